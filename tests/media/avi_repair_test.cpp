// Repair of AVI files left unfinished: what a crash leaves at any point of a recording is
// finished byte for byte as Close would have finished it with the frames that survived, and a
// file that is complete, locked, foreign or damaged beyond repair is left as it is.
#include "media/AVIRepair.h"

#include <gtest/gtest.h>

#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "base/Endian.h"
#include "media/MJPEGReader.h"
#include "media/mjpegutils.h"
#include "support/AviReaders.h"
#include "support/FakeCapture.h"
#include "support/RiffBuilder.h"

namespace zz {
namespace {

using namespace test;
using TOutcome = TAVIRepairResult::TOutcome;

std::time_t FixedTime() {
    return 1236002709;
}

// A frame that decodes, of exactly size bytes.
Bytes Frame(uint8_t tag, std::size_t size) {
    Bytes frame = TaggedFrame(tag, size);
    EXPECT_EQ(frame.size(), size);
    return frame;
}

std::vector<Bytes> Frames(int count, std::size_t size = 1001) {
    std::vector<Bytes> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back(Frame(uint8_t(i + 1), size + std::size_t(i % 2)));
    return frames;
}

class AVIRepair : public ::testing::Test {
  protected:
    // The bytes a writer leaves on disk after the frames, as a crash finds them; closed: as
    // Close leaves them.
    Bytes Record(const std::vector<Bytes>& frames, bool close, TAVILimits limits = {}) {
        const std::string path = Dir / ("record" + std::to_string(++Runs) + ".avi");
        TAVIContainer writer(limits);
        writer.SetClock(FixedTime);
        writer.Open(path, 320, 240, 33333, 24, "1", "QIVO", "3");
        for (const Bytes& frame : frames)
            writer.WriteFrame(frame.data(), int32_t(frame.size()));
        Bytes bytes = ReadBytes(path);
        if (close) {
            writer.Close();
            bytes = ReadBytes(path);
        }
        return bytes;
    }

    std::string Place(const Bytes& bytes) {
        const std::string path = Dir / "part.avi";
        WriteBytes(path, bytes);
        return path;
    }

    TTempDir Dir;
    int Runs = 0;
};

// Where the crash cut the recording of five frames of 1001 and 1002 bytes: chunks of 1010
// bytes, the last one of an odd frame with its pad byte.
struct TCutCase {
    const char* legend;
    long cut;      // bytes lost from the end of what was written (0: none)
    int survivors; // frames the repaired file holds
};

class AVIRepairCut : public AVIRepair, public ::testing::WithParamInterface<TCutCase> {};

TEST_P(AVIRepairCut, FinishesTheFileAsCloseWouldHaveWithTheWholeFrames) {
    const auto& c = GetParam();
    const auto frames = Frames(5);
    Bytes crashed = Record(frames, false);
    ASSERT_EQ(LoadLE32(crashed.data() + 4), 0u); // sizes 0 while recording
    crashed.resize(crashed.size() - std::size_t(c.cut));
    const std::string path = Place(crashed);
    EXPECT_EQ(CheckAVIFile(path), TAVIState::asUnfinished);

    const TAVIRepairResult result = RepairAVIFile(path);
    EXPECT_EQ(result.Outcome, TOutcome::roRepaired) << result.Message;
    EXPECT_EQ(result.Frames, c.survivors);
    const std::vector<Bytes> kept(frames.begin(), frames.begin() + c.survivors);
    EXPECT_EQ(ReadBytes(path), Record(kept, true));
    EXPECT_EQ(CheckAVIFile(path), TAVIState::asComplete);
}

INSTANTIATE_TEST_SUITE_P(Cases, AVIRepairCut,
                         ::testing::Values(TCutCase{"everyFrameWhole", 0, 5},
                                           TCutCase{"padByteMissing", 1, 5},
                                           TCutCase{"lastFrameTorn", 500, 4},
                                           TCutCase{"lastChunkHeaderTorn", 1010 - 4, 4},
                                           TCutCase{"exactlyAfterAChunk", 1010, 4},
                                           TCutCase{"onlyTheHeader", 5 * 1010, 0}),
                         [](const auto& tc) { return std::string(tc.param.legend); });

// What a power cut leaves of five frames (chunks of 1010 bytes from offset 394): the length of
// the file reached the disk, some of its data did not and reads as zeros.
constexpr std::size_t KNone = ~std::size_t(0);

struct TZeroTailCase {
    const char* legend;
    std::size_t zeroFrom; // first byte zeroed, or KNone
    bool keepHeaders;     // the chunk headers in the zeroed range survive (only data is lost)
    std::size_t appended; // zero bytes added after the last chunk
    int survivors;
};

class AVIRepairZeroTail : public AVIRepair, public ::testing::WithParamInterface<TZeroTailCase> {};

TEST_P(AVIRepairZeroTail, CutsBeforeTheFirstChunkThatIsNoFrame) {
    const auto& c = GetParam();
    const auto frames = Frames(5);
    Bytes crashed = Record(frames, false);
    for (std::size_t at = c.zeroFrom; at < crashed.size(); ++at) {
        const bool header = at >= 394 && (at - 394) % 1010 < 8;
        if (!(c.keepHeaders && header))
            crashed[at] = 0;
    }
    crashed.insert(crashed.end(), c.appended, 0);
    const std::string path = Place(crashed);

    const TAVIRepairResult result = RepairAVIFile(path);
    ASSERT_EQ(result.Outcome, TOutcome::roRepaired) << result.Message;
    EXPECT_EQ(result.Frames, c.survivors);
    const std::vector<Bytes> kept(frames.begin(), frames.begin() + c.survivors);
    EXPECT_EQ(ReadBytes(path), Record(kept, true));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AVIRepairZeroTail,
    ::testing::Values(TZeroTailCase{"zerosAfterTheLastChunk", KNone, false, 8192, 5},
                      TZeroTailCase{"lastTwoChunksZeroed", 394 + 3 * 1010, false, 0, 3},
                      TZeroTailCase{"dataOfLastTwoZeroedHeadersKept", 394 + 3 * 1010, true, 0, 3},
                      TZeroTailCase{"everyChunkZeroed", 394, false, 0, 0},
                      TZeroTailCase{"everyFrameDataZeroed", 394, true, 4096, 0}),
    [](const auto& tc) { return std::string(tc.param.legend); });

TEST_F(AVIRepair, CompleteLockedForeignAndTornHeaderFilesAreLeftAsTheyAre) {
    struct TCase {
        const char* legend;
        Bytes bytes;
        TOutcome outcome;
    };
    const auto frames = Frames(3);
    const Bytes crashed = Record(frames, false);
    const TCase cases[] = {
        {"complete", Record(frames, true), TOutcome::roComplete},
        {"foreignUnfinished", MakeUnfinishedAvi(frames, 40000), TOutcome::roFailed},
        {"foreignComplete", MakeAvi(frames, 40000), TOutcome::roComplete},
        {"notAnAvi", Bytes(3000, 'x'), TOutcome::roFailed},
        {"headerTorn", Bytes(crashed.begin(), crashed.begin() + 300), TOutcome::roFailed},
        {"empty", Bytes(), TOutcome::roFailed},
    };
    for (const TCase& c : cases) {
        const std::string path = Place(c.bytes);
        const TAVIRepairResult result = RepairAVIFile(path);
        EXPECT_EQ(result.Outcome, c.outcome) << c.legend << ": " << result.Message;
        EXPECT_FALSE(result.Message.empty()) << c.legend;
        EXPECT_EQ(ReadBytes(path), c.bytes) << c.legend;
    }

    const std::string path = Place(crashed);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0); // a writer at work
    const TAVIRepairResult locked = RepairAVIFile(path);
    EXPECT_EQ(locked.Outcome, TOutcome::roFailed);
    EXPECT_NE(locked.Message.find("in use"), std::string::npos) << locked.Message;
    ::close(fd);
    EXPECT_EQ(ReadBytes(path), crashed);

    bool asked = false;
    const TAVIRepairResult cancelled = RepairAVIFile(path, [&] { return asked = true; });
    EXPECT_TRUE(asked);
    EXPECT_EQ(cancelled.Outcome, TOutcome::roFailed);
    EXPECT_EQ(ReadBytes(path), crashed);
}

TEST_F(AVIRepair, CrashInsideCloseIsFinishedAgain) {
    const auto frames = Frames(4);
    const Bytes closed = Record(frames, true);
    Bytes half = closed;
    StoreLE32(half.data() + 4, 0); // idx1 written, sizes not yet
    StoreLE32(half.data() + 386, 0);
    const std::string path = Place(half);
    EXPECT_EQ(RepairAVIFile(path).Outcome, TOutcome::roRepaired);
    EXPECT_EQ(ReadBytes(path), closed);
    EXPECT_EQ(RepairAVIFile(path).Outcome, TOutcome::roComplete); // a second run finds nothing
}

TEST_F(AVIRepair, DamagedBytesInTheMiddleCostOnlyTheirFrame) {
    const auto frames = Frames(5);
    Bytes crashed = Record(frames, false);
    // The third frame's chunk header and the start of its data are destroyed.
    const std::size_t third = 394 + 2 * 1010;
    std::fill(crashed.begin() + long(third), crashed.begin() + long(third + 40), 0xA5);
    const std::string path = Place(crashed);
    const TAVIRepairResult result = RepairAVIFile(path);
    ASSERT_EQ(result.Outcome, TOutcome::roRepaired) << result.Message;
    EXPECT_EQ(result.Frames, 4);
    const Bytes file = ReadBytes(path);
    EXPECT_EQ(std::string(file.begin() + long(third), file.begin() + long(third) + 4), "JUNK");
    int64_t period = 0;
    const auto found = ParseMJPEGAvi(file, period);
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(Bytes(found[2].begin(), found[2].end()), frames[3]);
    EXPECT_EQ(Bytes(found[3].begin(), found[3].end()), frames[4]);
}

// Past the RIFF size (small here): the first RIFF was finished when the file went on, the
// last AVIX is open. Repaired, the file is the one Close makes of the frames that survived.
TEST_F(AVIRepair, OpenDMLFileIsFinishedWithItsIndexes) {
    const TAVILimits limits{.RiffSize = 4096};
    const auto frames = Frames(12);
    for (long cut : {0L, 300L}) {
        Bytes crashed = Record(frames, false, limits);
        crashed.resize(crashed.size() - std::size_t(cut));
        const std::string path = Place(crashed);
        EXPECT_EQ(CheckAVIFile(path), TAVIState::asUnfinished);
        const TAVIRepairResult result = RepairAVIFile(path);
        EXPECT_EQ(result.Outcome, TOutcome::roRepaired) << result.Message;
        const int survivors = cut == 0 ? 12 : 11;
        EXPECT_EQ(result.Frames, survivors);
        const std::vector<Bytes> kept(frames.begin(), frames.begin() + survivors);
        EXPECT_EQ(ReadBytes(path), Record(kept, true, limits)) << cut;
    }
}

// Frame chunks that hold no picture: a power cut kept a frame's start and lost its end (zeros
// over its last 200 bytes, its EOI among them). Five frames, chunks of 1010 bytes from 394.
struct TUndecodableCase {
    const char* legend;
    std::vector<int> damaged; // the frames cut so
    std::vector<int> kept;    // the frames the repaired file holds, in order
    bool sameAsClosed;        // byte for byte what Close makes of the kept frames
};

class AVIRepairUndecodable : public AVIRepair,
                             public ::testing::WithParamInterface<TUndecodableCase> {};

TEST_P(AVIRepairUndecodable, KeepsOnlyFramesThatDecode) {
    const auto& c = GetParam();
    const auto frames = Frames(5);
    Bytes crashed = Record(frames, false);
    for (int k : c.damaged) {
        const std::size_t end = 394 + std::size_t(k) * 1010 + 8 + frames[std::size_t(k)].size();
        std::fill(crashed.begin() + long(end - 200), crashed.begin() + long(end), 0);
    }
    const std::string path = Place(crashed);

    const TAVIRepairResult result = RepairAVIFile(path);
    ASSERT_EQ(result.Outcome, TOutcome::roRepaired) << result.Message;
    EXPECT_EQ(result.Frames, int(c.kept.size()));
    EXPECT_EQ(result.Undecodable, int(c.damaged.size()));
    std::vector<Bytes> kept;
    for (int k : c.kept)
        kept.push_back(frames[std::size_t(k)]);
    const Bytes file = ReadBytes(path);
    int64_t period = 0;
    std::vector<Bytes> found;
    for (const auto& frame : ParseMJPEGAvi(file, period))
        found.emplace_back(frame.begin(), frame.end());
    EXPECT_EQ(found, kept);
    EXPECT_EQ(CheckAVIFile(path), TAVIState::asComplete);
    if (c.sameAsClosed) {
        EXPECT_EQ(file, Record(kept, true));
    }
    for (int k : c.damaged) {
        if (k < c.kept.back()) { // between whole frames: wrapped, so the frames behind are kept
            EXPECT_EQ(std::string(file.begin() + 394 + k * 1010, file.begin() + 398 + k * 1010),
                      "JUNK");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AVIRepairUndecodable,
    ::testing::Values(TUndecodableCase{"lastTwoCutOffWithTheTail", {3, 4}, {0, 1, 2}, true},
                      TUndecodableCase{"secondWrappedInJunk", {1}, {0, 2, 3, 4}, false},
                      TUndecodableCase{"firstAndFourthWrappedLastCut", {0, 3, 4}, {1, 2}, false}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// What the fuzzer built: a recording whose eight frame chunks open with FF D8 and hold no JPEG
// at all (ffmpeg: "No JPEG data found in image"). No frame decodes: it is no recording to
// finish, and is left as it is, saying why; so is one whose every real frame lost its end.
TEST_F(AVIRepair, FileWithoutADecodableFrameIsLeftAsItIs) {
    std::vector<Bytes> notJpeg;
    for (uint8_t tag = 'A'; tag < 'A' + 8; ++tag)
        notJpeg.push_back({0xFF, 0xD8, tag, tag, tag, tag, tag, tag});
    Bytes everyFrameCut = Record(Frames(2), false);
    std::fill(everyFrameCut.end() - 100, everyFrameCut.end(), 0);
    std::fill(everyFrameCut.end() - 1110, everyFrameCut.end() - 1010, 0);
    const struct {
        const char* legend;
        Bytes bytes;
        const char* says;
    } cases[] = {
        {"noJpegAtAll", Record(notJpeg, false), "none of its 8 frames decodes"},
        {"everyFrameCut", everyFrameCut, "none of its 2 frames decodes"},
    };
    for (const auto& c : cases) {
        const std::string path = Place(c.bytes);
        const TAVIRepairResult result = RepairAVIFile(path);
        EXPECT_EQ(result.Outcome, TOutcome::roFailed) << c.legend;
        EXPECT_NE(result.Message.find(c.says), std::string::npos)
            << c.legend << ": " << result.Message;
        EXPECT_EQ(ReadBytes(path), c.bytes) << c.legend;
    }
}

// Bytes this process has read from files (read and pread), from /proc/self/io.
int64_t BytesRead() {
    std::ifstream io("/proc/self/io");
    std::string name;
    int64_t value = 0;
    while (io >> name >> value)
        if (name == "rchar:")
            return value;
    return -1;
}

// A long damaged tail (sectors of something else after the last frames): the scan looks through
// it for the next frame, asking the caller every few megabytes; a stop asked meanwhile ends the
// scan long before the end of the file, and nothing is written.
TEST_F(AVIRepair, CancellationEndsTheScanOfALongDamagedTail) {
    Bytes crashed = Record(Frames(3), false);
    const std::size_t tail = 48 << 20;
    crashed.resize(crashed.size() + tail, 0xA5);
    const std::string path = Place(crashed);

    int asked = 0;
    const int64_t before = BytesRead();
    const TAVIRepairResult cancelled = RepairAVIFile(path, [&] { return ++asked == 2; });
    const int64_t read = BytesRead() - before;
    EXPECT_EQ(cancelled.Outcome, TOutcome::roFailed);
    EXPECT_NE(cancelled.Message.find("cancelled"), std::string::npos) << cancelled.Message;
    EXPECT_EQ(asked, 2); // once at the start, once inside the tail
    EXPECT_LT(read, int64_t(tail / 4));
    EXPECT_EQ(ReadBytes(path), crashed);

    asked = 0;
    const TAVIRepairResult repaired = RepairAVIFile(path, [&] { return ++asked < 0; });
    EXPECT_EQ(repaired.Outcome, TOutcome::roRepaired) << repaired.Message;
    EXPECT_EQ(repaired.Frames, 3);
    EXPECT_GE(asked, int(tail >> 22)); // every 4 MB of the tail
}

TEST_F(AVIRepair, CheckTellsCompleteUnfinishedAndNotAVI) {
    const auto frames = Frames(2);
    const Bytes closed = Record(frames, true);
    Bytes trailing = closed;
    trailing.resize(trailing.size() + 10, 0);
    Bytes noIndex = closed;
    noIndex.resize(noIndex.size() - 8 - 32);
    StoreLE32(noIndex.data() + 4, uint32_t(noIndex.size() - 8));
    const struct {
        const char* legend;
        Bytes bytes;
        TAVIState state;
    } cases[] = {
        {"closed", closed, TAVIState::asComplete},
        {"recording", Record(frames, false), TAVIState::asUnfinished},
        {"cutShort", Bytes(closed.begin(), closed.end() - 20), TAVIState::asUnfinished},
        {"trailingBytes", trailing, TAVIState::asUnfinished},
        {"noIndex", noIndex, TAVIState::asUnfinished},
        {"text", Bytes(100, 'a'), TAVIState::asNotAVI},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(CheckAVIFile(Place(c.bytes), &why), c.state) << c.legend << ": " << why;
        EXPECT_FALSE(why.empty()) << c.legend;
    }
    EXPECT_EQ(CheckAVIFile(Dir / "missing.avi"), TAVIState::asNotAVI);
}

} // namespace
} // namespace zz
