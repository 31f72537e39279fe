// The Motion-JPEG AVI writer byte for byte: the headers, the text and JUNK chunks, frame chunks
// with their pad bytes, the idx1 index, the counts Close fills in, and the OpenDML layout a
// file takes past its RIFF size.
#include "media/mjpegutils.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include "base/Error.h"
#include "media/MJPEGReader.h"
#include "support/FakeCapture.h"
#include "support/RiffBuilder.h"

namespace zz {
namespace {

using namespace test;

// Mon Mar 02 14:05:09 2009, the date of the worked example.
std::tm ExampleDate() {
    // Fields left out of the assignments stay zero. tm_year counts from 1900, tm_mon from 0 (2 is
    // March) and tm_wday from Sunday as 0 (1 is Monday).
    std::tm date{};
    date.tm_year = 2009 - 1900;
    date.tm_mon = 2;
    date.tm_mday = 2;
    date.tm_wday = 1;
    date.tm_hour = 14;
    date.tm_min = 5;
    date.tm_sec = 9;
    return date;
}

// That date in the local time zone: what the tests put in IDIT.
std::time_t FixedTime() {
    // tm_isdst = -1 makes mktime find out whether daylight saving time holds on that date. With
    // the 0 from ExampleDate, a zone that has it in March would give a time that reads back an
    // hour later, and IDIT would no longer say 14:05:09.
    std::tm local = ExampleDate();
    local.tm_isdst = -1;
    return std::mktime(&local);
}

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Reads a little-endian 32-bit field. at() throws when the file is too short, so a truncated file
// fails the test instead of being read past its end.
uint32_t At32(const Bytes& file, std::size_t offset) {
    return uint32_t(file.at(offset)) | uint32_t(file.at(offset + 1)) << 8 |
           uint32_t(file.at(offset + 2)) << 16 | uint32_t(file.at(offset + 3)) << 24;
}

// The four bytes at offset must lie inside the file; unlike At32, nothing here checks it.
std::string CodeAt(const Bytes& file, std::size_t offset) {
    return std::string(file.begin() + long(offset), file.begin() + long(offset) + 4);
}

// Opens with FF D8 when there is room and repeats the tag after that, so frames can be told apart
// in the file. It holds no decodable picture. The size must be at least 1, because the first byte
// is stored unconditionally.
Bytes Frame(uint8_t tag, std::size_t size) {
    Bytes frame(size, tag);
    frame[0] = 0xFF;
    if (size > 1)
        frame[1] = 0xD8;
    return frame;
}

// The file as the table of the writer's layout describes it, built independently of the writer:
// 640x480, 24 bits, 40000 us per frame.
struct TExpected {
    // The defaults equal those of AVIWriter::Write, so a test that changes only the frames can
    // name Frames alone. AVIWriterTexts fills the fields by position, so their order matters.
    std::string Software = "QIVO", Subject = "3", Junk = "1";
    std::vector<Bytes> Frames;

    // Builds the file from the inside out, since each list needs its finished content to know its
    // size. The picture size and period must match what Write passes to Open.
    Bytes File() const {
        const uint32_t us = 40000, width = 640, height = 480;
        Bytes texts = Chunk("IDIT", Text("Mon Mar 02 14:05:09 2009"));
        if (!Software.empty())
            texts = Concat({texts, Chunk("ISFT", Text(Software))});
        if (!Subject.empty())
            texts = Concat({texts, Chunk("ISBJ", Text(Subject))});
        Bytes junk = Text(Junk);
        // The junk text is stored with a closing zero and filled up to at least 100 bytes: "1"
        // gives 100, a text of 150 characters gives 151, which then needs a pad byte.
        junk.resize(std::max<std::size_t>(Junk.size() + 1, 100), 0);
        // Offset of the movi code. 220 is RIFF header 12 + hdrl header 12 + avih 64 + strl header
        // 12 + strh 72 + strf 48. With the default texts: 220 + 54 + 108 + 8 = 390.
        const std::size_t moviPos = 220 + texts.size() + Chunk("JUNK", junk).size() + 8;
        Bytes movi, index;
        uint64_t total = 0;
        for (const Bytes& frame : Frames) {
            // The index entry must be made before the chunk is appended, while movi.size() is
            // still the distance to this chunk. The size entered is the frame's own, without its
            // pad byte.
            index =
                Concat({index, Code("00db"), Le32(0x10), Le32(uint32_t(moviPos + 4 + movi.size())),
                        Le32(uint32_t(frame.size()))});
            movi = Concat({movi, Chunk("00db", frame)});
            total += frame.size();
        }
        const auto frames = uint32_t(Frames.size());
        // Average bytes per frame times frames per second; no frames gives 0 and avoids dividing
        // by zero. For frames of 41, 40 and 7 bytes: 88 / 3 * 25 = 733.3, stored as 733. nearbyint
        // rounds ties to even in the default rounding mode.
        const uint32_t maxBytes =
            frames == 0 ? 0 : uint32_t(std::nearbyint(double(total) / frames * 1000000.0 / us));
        Bytes avih = Concat({Le32(us), Le32(maxBytes), Le32(0), Le32(0x10010), Le32(frames),
                             Le32(0), Le32(1), Le32(0), Le32(width), Le32(height), Bytes(16, 0)});
        // The rate is kept as the fraction 1000000 / us, here 25 frames per second, so no period
        // in whole microseconds is rounded.
        Bytes strh =
            Concat({Code("vids"), Code("MJPG"), Le32(0), Le32(0), Le32(0), Le32(us), Le32(1000000),
                    Le32(0), Le32(frames), Le32(0), Le32(10000), Le32(0), Bytes(16, 0)});
        // The four literal bytes are two 16-bit fields, 1 plane and 24 bits per pixel. The image
        // size that follows is that of the uncompressed picture, 640 * 480 * 3 = 921600.
        Bytes strf = Concat({Le32(40), Le32(width), Le32(height), Bytes{1, 0, 24, 0}, Code("MJPG"),
                             Le32(width * height * 3), Bytes(16, 0)});
        // The texts belong to hdrl and count in its size, while JUNK stands between hdrl and movi.
        Bytes hdrl =
            List("LIST", "hdrl",
                 Concat({Chunk("avih", avih),
                         List("LIST", "strl", Concat({Chunk("strh", strh), Chunk("strf", strf)})),
                         texts}));
        Bytes body = Concat({hdrl, Chunk("JUNK", junk), List("LIST", "movi", movi)});
        if (!Frames.empty())
            body = Concat({body, Chunk("idx1", index)});
        return List("RIFF", "AVI ", body);
    }
};

class AVIWriter : public ::testing::Test {
  protected:
    // Records one whole file and returns its path once it is closed. WriteFrame results are not
    // looked at here; a lost frame shows up when the caller compares the bytes. Calling it again
    // reuses the same Writer, which must then start from fresh counts.
    std::string Write(const std::vector<Bytes>& frames, const std::string& software = "QIVO",
                      const std::string& subject = "3", const std::string& junk = "1",
                      const std::string& name = "part.avi") {
        const std::string path = Dir / name;
        Writer.SetClock(FixedTime);
        Writer.Open(path, 640, 480, 40000, 24, junk, software, subject);
        for (const Bytes& frame : frames)
            Writer.WriteFrame(frame.data(), int32_t(frame.size()));
        Writer.Close();
        return path;
    }

    // Declared before Writer, so it is destroyed after it: a file that a test leaves open is
    // finished while the directory object still exists.
    TTempDir Dir;
    TAVIContainer Writer;
};

TEST_F(AVIWriter, WorkedExampleLaysOutTheFileAsTheTableSays) {
    // Odd and even sizes, so chunks with and without a pad byte are both laid out.
    const std::vector<Bytes> frames{Frame(1, 41), Frame(2, 40), Frame(3, 7)};
    const Bytes file = ReadBytes(Write(frames));
    EXPECT_EQ(file, TExpected{.Frames = frames}.File());

    // The offsets of the worked example.
    EXPECT_EQ(CodeAt(file, 220), "IDIT");
    // Each offset is the previous one plus 8 and the padded text: 220 + 8 + 24 = 252, then + 8 + 4
    // = 264, then + 8 + 1 + 1 = 274. That makes hdrl 274 - 20 = 254 bytes.
    EXPECT_EQ(CodeAt(file, 252), "ISFT");
    EXPECT_EQ(CodeAt(file, 264), "ISBJ");
    EXPECT_EQ(At32(file, 16), 254u); // hdrl
    EXPECT_EQ(CodeAt(file, 274), "JUNK");
    EXPECT_EQ(At32(file, 278), 100u);
    EXPECT_EQ(CodeAt(file, 382), "LIST");
    EXPECT_EQ(CodeAt(file, 390), "movi");
    EXPECT_EQ(CodeAt(file, 394), "00db");
    // An odd frame is followed by one pad byte; its size field does not count it.
    EXPECT_EQ(At32(file, 398), 41u);
    EXPECT_EQ(file[394 + 8 + 41], 0);
    EXPECT_EQ(CodeAt(file, 394 + 8 + 42), "00db");
    // Found from the end of the file: an 8-byte chunk header and three entries of 16 bytes. The
    // chunks take 50 + 48 + 16 bytes, so it comes to 394 + 114 = 508.
    const std::size_t index = file.size() - 8 - 3 * 16;
    EXPECT_EQ(CodeAt(file, index), "idx1");
    EXPECT_EQ(At32(file, index + 8 + 8), 394u);           // dwOffset: absolute
    EXPECT_EQ(At32(file, index + 8 + 16 + 8), 394u + 50); // the next chunk, at an even offset
    EXPECT_EQ(At32(file, 4), file.size() - 8);
    EXPECT_EQ(At32(file, 386), index - 390); // movi: up to where the index begins
}

// The first file has more and larger frames than the second, so a count, byte total or index entry
// carried over from it would change the second file.
TEST_F(AVIWriter, SecondFileOfTheSameContainerCountsItsOwnFramesOnly) {
    Write({Frame(1, 100), Frame(2, 300), Frame(3, 500)}, "QIVO", "3", "1", "first.avi");
    const std::vector<Bytes> second{Frame(4, 11)};
    EXPECT_EQ(ReadBytes(Write(second, "QIVO", "3", "1", "second.avi")),
              TExpected{.Frames = second}.File());
}

// The movi size of 4 covers just the code itself, and the file ends right behind it at 390 + 4 =
// 394.
TEST_F(AVIWriter, FileClosedWithoutFramesHasNoIndexAndAMoviSizeOfFour) {
    const Bytes file = ReadBytes(Write({}));
    EXPECT_EQ(file, TExpected{}.File());
    EXPECT_EQ(At32(file, 386), 4u);
    EXPECT_EQ(file.size(), 394u);
    EXPECT_EQ(At32(file, 36), 0u); // dwMaxBytesPerSec
}

// Only the software text has a separate stored form; subject and junk are expected as given.
struct TTextCase {
    const char* legend;
    std::string software, subject, junk;
    std::string storedSoftware; // as the chunk holds it
};

class AVIWriterTexts : public AVIWriter, public ::testing::WithParamInterface<TTextCase> {};

TEST_P(AVIWriterTexts, TextChunksAreCutTrimmedOrLeftOut) {
    const auto& c = GetParam();
    const std::vector<Bytes> frames{Frame(9, 20)};
    TExpected expected{c.storedSoftware, c.subject, c.junk, frames};
    EXPECT_EQ(ReadBytes(Write(frames, c.software, c.subject, c.junk)), expected.File());
}

const std::string K1023(1023, 'a');

// The 1023-character case keeps its leading blank, so trimming applies only to a text that was
// cut. In the longer one the cut comes first: it leaves tab, blank, 1019 letters and two blanks,
// and trimming then removes both ends; trimmed first, the final x would have protected the blanks
// before it. The zero-byte case needs an explicit length of 5, or the string would already end at
// the zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, AVIWriterTexts,
    ::testing::Values(TTextCase{"emptySoftware", "", "3", "1", ""},
                      TTextCase{"emptySubject", "QIVO", "", "1", "QIVO"},
                      TTextCase{"bothEmpty", "", "", "1", ""},
                      TTextCase{"exactly1023Whole", " " + K1023.substr(1), "3", "1",
                                " " + K1023.substr(1)},
                      // 1024 characters: cut to 1023, then blanks and control characters trimmed.
                      TTextCase{"of1024CutAndTrimmed", "\t " + std::string(1019, 'b') + "  \x01x",
                                "3", "1", std::string(1019, 'b')},
                      TTextCase{"zeroByteEndsIt", std::string("QI\0VO", 5), "3", "1", "QI"},
                      TTextCase{"longJunkText", "QIVO", "3", std::string(150, 'j'), "QIVO"},
                      TTextCase{"oddJunkText", "QIVO", "3", std::string(120, 'j'), "QIVO"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

struct TRateCase {
    const char* legend;
    int frames;
    std::size_t totalBytes;
    int32_t microSecPerFrame;
    uint32_t maxBytesPerSec;
};

class AVIWriterRate : public AVIWriter, public ::testing::WithParamInterface<TRateCase> {};

TEST_P(AVIWriterRate, MaxBytesPerSecIsTheAverageRoundedHalfToEven) {
    const auto& c = GetParam();
    const std::string path = Dir / "rate.avi";
    Writer.Open(path, 64, 48, c.microSecPerFrame, 24, "1", "QIVO", "3");
    // Splits the total so that the last frame takes the remainder: 5 bytes in 2 frames become 2
    // and 3. The header fields read below do not depend on the date, so no clock is set.
    const std::size_t each = c.totalBytes / std::size_t(c.frames);
    const Bytes frame(each, 0x55), last(c.totalBytes - each * std::size_t(c.frames - 1), 0x55);
    for (int i = 0; i < c.frames; ++i) {
        const Bytes& f = i + 1 < c.frames ? frame : last;
        Writer.WriteFrame(f.data(), int32_t(f.size()));
    }
    Writer.Close();
    const Bytes file = ReadBytes(path);
    EXPECT_EQ(At32(file, 36), c.maxBytesPerSec);
    EXPECT_EQ(At32(file, 48), uint32_t(c.frames));  // dwTotalFrames
    EXPECT_EQ(At32(file, 140), uint32_t(c.frames)); // dwLength
}

// The first case is 30000 bytes per frame at 25 frames per second. The ties run at one frame per
// second, averaging 2.5 and 3.5, which go to 2 and 4. A period of 0 must give rate 0 instead of a
// division by zero.
INSTANTIATE_TEST_SUITE_P(Cases, AVIWriterRate,
                         ::testing::Values(TRateCase{"example", 300, 9000000, 40000, 750000},
                                           TRateCase{"tieRoundsDownToEven", 2, 5, 1000000, 2},
                                           TRateCase{"tieRoundsUpToEven", 2, 7, 1000000, 4},
                                           TRateCase{"noPeriodNoRate", 2, 7, 0, 0}),
                         [](const auto& tc) { return std::string(tc.param.legend); });

TEST(AVIChunks, InfoJunkAndFourCC) {
    std::vector<uint8_t> stream;
    WriteInfoChunk(stream, StrToFourCC("ISFT"), "abc");
    EXPECT_EQ(stream, Concat({Code("ISFT"), Le32(3), Text("abc"), Bytes{0}}));
    stream.clear();
    // An empty text still makes a chunk of size 0 here, so leaving the chunk out of a file is the
    // decision of whoever calls this.
    WriteInfoChunk(stream, StrToFourCC("ISBJ"), "");
    EXPECT_EQ(stream, Concat({Code("ISBJ"), Le32(0)}));
    stream.clear();
    // Of the two zeros at the end, the first closes the text and is counted in the size of 3; the
    // second is the pad byte and is not.
    WriteJunkChunk(stream, "xy", 0);
    EXPECT_EQ(stream, Concat({Code("JUNK"), Le32(3), Text("xy"), Bytes{0, 0}}));
    stream.clear();
    WriteJunkChunk(stream, "1", 101);
    EXPECT_EQ(stream.size(), 8u + 102u);
    EXPECT_EQ(At32(stream, 4), 101u);
    // The first character goes into the lowest byte (M is 0x4D), characters after the fourth are
    // ignored, and a shorter code is filled up with blanks.
    EXPECT_EQ(StrToFourCC("MJPG and more"), 0x47504A4Du);
    EXPECT_EQ(StrToFourCC("AVI"), StrToFourCC("AVI "));
}

TEST(AVIDate, EnglishNamesTwoDigitFieldsAndFourDigitYear) {
    std::tm t = ExampleDate();
    EXPECT_EQ(AVIDateText(t), "Mon Mar 02 14:05:09 2009");
    t.tm_mon = 11;
    t.tm_mday = 31;
    // The weekday is printed as the field gives it, not worked out from the date: 31 December 1999
    // was a Friday, yet Sun is expected.
    t.tm_wday = 0;
    t.tm_hour = 0;
    t.tm_year = 1999 - 1900;
    EXPECT_EQ(AVIDateText(t), "Sun Dec 31 00:05:09 1999");
}

TEST_F(AVIWriter, FileThatCannotBeCreatedLeavesTheContainerOpenWithoutAFile) {
    // The parent directory does not exist, so creating the file fails.
    const std::string path = Dir / "missing/part.avi";
    try {
        Writer.Open(path, 640, 480, 40000, 24, "1", "QIVO", "3");
        FAIL() << "Open did not raise";
    } catch (const TException& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    // After the failed Open the container still counts as open and keeps its name; frames are
    // refused with -EIO, and it takes Close to clear this state.
    EXPECT_TRUE(Writer.IsOpen());
    EXPECT_EQ(Writer.FileName(), path);
    EXPECT_FALSE(Writer.HasFile());
    const Bytes frame = Frame(1, 10);
    EXPECT_EQ(Writer.WriteFrame(frame.data(), 10), -EIO);
    Writer.Close();
    EXPECT_FALSE(Writer.IsOpen());
    EXPECT_EQ(Writer.FileName(), "");
}

TEST_F(AVIWriter, FailedWriteIsReportedAndCostsOnlyItsFrame) {
    const std::string path = Dir / "part.avi";
    Writer.SetClock(FixedTime);
    Writer.Open(path, 640, 480, 40000, 24, "1", "QIVO", "3");
    const Bytes first = Frame(1, 10), large = Frame(2, 3000), last = Frame(3, 11);
    EXPECT_EQ(Writer.WriteFrame(first.data(), int32_t(first.size())), 0);
    // A file size limit stops the write part way, as a full disk does.
    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process; ignored, it lets the write fail with EFBIG. Only the
    // soft limit is lowered, so it can be raised again without privileges.
    auto* savedHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = ReadBytes(path).size() + 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The result is kept and checked only after the limit and the handler are restored, so a
    // failing check cannot leave them in place for later tests.
    const int error = Writer.WriteFrame(large.data(), int32_t(large.size()));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, savedHandler);
    EXPECT_EQ(error, -EFBIG);
    EXPECT_EQ(Writer.FrameCount(), 1);

    EXPECT_EQ(Writer.WriteFrame(last.data(), int32_t(last.size())), 0);
    Writer.Close();
    // The last chunk and the index need only 20 + 40 bytes, fewer than the 1000 the limit let
    // through, so torn bytes must be cut away and not merely overwritten.
    EXPECT_EQ(ReadBytes(path), (TExpected{.Frames = {first, last}}.File()));
}

TEST_F(AVIWriter, ExistingFileIsReplacedButOneLockedByAnotherWriterIsLeftAlone) {
    const std::string path = Dir / "part.avi";
    // Longer than the new file (394 + 18 + 24 = 436 bytes), so any old bytes left behind would
    // show.
    WriteBytes(path, Bytes(5000, 0xEE));
    EXPECT_EQ(ReadBytes(Write({Frame(1, 10)})), TExpected{.Frames = {Frame(1, 10)}}.File());

    WriteBytes(path, Bytes(5000, 0xEE));
    // flock belongs to the open file description, so this second descriptor conflicts with the
    // writer even inside one process, and a read-only one is enough for an exclusive lock.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_THROW(Writer.Open(path, 640, 480, 40000, 24, "1", "QIVO", "3"), TException);
    ::close(fd);
    // Open must find the lock before it empties the file, or these bytes would be gone.
    EXPECT_EQ(ReadBytes(path), Bytes(5000, 0xEE));
}

TEST_F(AVIWriter, DestroyingAnOpenContainerFinishesItsFile) {
    const std::string path = Dir / "part.avi";
    {
        TAVIContainer writer;
        writer.SetClock(FixedTime);
        writer.Open(path, 640, 480, 40000, 24, "1", "QIVO", "3");
        const Bytes frame = Frame(5, 30);
        writer.WriteFrame(frame.data(), 30);
    }
    EXPECT_EQ(ReadBytes(path), TExpected{.Frames = {Frame(5, 30)}}.File());
}

// ---------------------------------------------------------------------------------------------
// Past the RIFF size (small limits here, 1 GiB in use).

struct TRiffWalk {
    // Start is the offset of the RIFF code, End the offset just past the last byte, so the
    // difference includes the 8-byte header.
    struct TRiff {
        std::string Type;
        std::size_t Start, End;
    };
    std::vector<TRiff> Riffs;
};

// Goes from one RIFF to the next by their size fields. It steps at least 8 bytes each time, so a
// wrong size cannot hang it; ending anywhere but at the end of the file is reported as a failure.
TRiffWalk WalkRiffs(const Bytes& file) {
    TRiffWalk walk;
    std::size_t at = 0;
    while (at + 12 <= file.size()) {
        EXPECT_EQ(CodeAt(file, at), "RIFF") << at;
        const std::size_t end = at + 8 + At32(file, at + 4);
        walk.Riffs.push_back({CodeAt(file, at + 8), at, end});
        at = end;
    }
    EXPECT_EQ(at, file.size());
    return walk;
}

// Twelve chunks of 1008 to 1020 bytes cannot fit into two RIFFs of 4096 bytes, so the file must go
// on twice or more.
TEST_F(AVIWriter, PastTheRiffSizeTheFileGoesOnAsOpenDML) {
    TAVIContainer writer({.RiffSize = 4096});
    writer.SetClock(FixedTime);
    const std::string path = Dir / "big.avi";
    writer.Open(path, 640, 480, 40000, 24, "1", "QIVO", "3");
    std::vector<Bytes> frames;
    for (int i = 0; i < 12; ++i) {
        frames.push_back(Frame(uint8_t(i), 1000 + std::size_t(i)));
        writer.WriteFrame(frames.back().data(), int32_t(frames.back().size()));
    }
    writer.Close();
    const Bytes file = ReadBytes(path);

    const TRiffWalk walk = WalkRiffs(file);
    ASSERT_GE(walk.Riffs.size(), 3u);
    EXPECT_EQ(walk.Riffs[0].Type, "AVI ");
    for (std::size_t i = 1; i < walk.Riffs.size(); ++i)
        EXPECT_EQ(walk.Riffs[i].Type, "AVIX") << i;
    // The last RIFF is left out of this check; only those before it are held to the limit.
    for (std::size_t i = 0; i + 1 < walk.Riffs.size(); ++i)
        EXPECT_LE(walk.Riffs[i].End - walk.Riffs[i].Start, 4096u) << i;

    // The first RIFF alone is an AVI 1.0 file of its own frames, with its idx1.
    const std::size_t firstEnd = walk.Riffs[0].End;
    // The total in avih counts the first RIFF only, as a reader that knows just AVI 1.0 sees it,
    // while dwLength in strh covers the whole file.
    const uint32_t inFirst = At32(file, 48);
    EXPECT_GT(inFirst, 0u);
    EXPECT_LT(inFirst, 12u);
    EXPECT_EQ(CodeAt(file, firstEnd - 8 - 16 * inFirst), "idx1");
    EXPECT_EQ(At32(file, 140), 12u); // dwLength: every frame

    // The header names the OpenDML indexes: strl with indx, then odml with dmlh, then texts.
    EXPECT_EQ(At32(file, 92), 124u + 8 + 24 + 3 * 16);
    // The indx chunk takes 8 + 24 + 3 * 16 = 80 bytes and the odml list 28, together 108. That is
    // exactly the JUNK chunk of 8 + 100 bytes they replace: the texts move to 328 and end at 382,
    // so the movi list and the frames already written need not move.
    EXPECT_EQ(CodeAt(file, 220), "indx");
    EXPECT_EQ(At32(file, 220 + 8 + 4), 1u);          // nEntriesInUse: one window
    // Reads the low half of a 64-bit offset, enough for a file this small.
    const std::size_t ix = At32(file, 220 + 8 + 24); // qwOffset of the ix00
    EXPECT_EQ(At32(file, 220 + 8 + 24 + 12), 12u);   // dwDuration
    const std::size_t odml = 220 + 8 + 24 + 3 * 16;
    EXPECT_EQ(CodeAt(file, odml + 8), "odml");
    EXPECT_EQ(At32(file, odml + 20), 12u); // dmlh dwTotalFrames
    EXPECT_EQ(CodeAt(file, odml + 28), "IDIT");
    EXPECT_EQ(At32(file, 16), odml + 28 + 54 - 20); // hdrl ends after the texts
    EXPECT_EQ(CodeAt(file, 382), "LIST");           // the movi list stays where it was
    EXPECT_EQ(CodeAt(file, 390), "movi");

    // The standard index gives each frame's data and size.
    EXPECT_EQ(CodeAt(file, ix), "ix00");
    EXPECT_EQ(At32(file, ix + 12), 12u);
    // The entries begin at ix + 32, 8 bytes each, and are relative to this base. They point at the
    // frame data, not at the chunk header as idx1 does.
    const std::size_t base = At32(file, ix + 20);
    for (std::size_t i = 0; i < 12; ++i) {
        const std::size_t data = base + At32(file, ix + 32 + 8 * i);
        EXPECT_EQ(At32(file, ix + 32 + 8 * i + 4), frames[i].size()) << i;
        EXPECT_EQ(Bytes(file.begin() + long(data), file.begin() + long(data + frames[i].size())),
                  frames[i])
            << i;
    }
    int64_t period = 0;
    EXPECT_EQ(ParseMJPEGAvi(file, period).size(), 12u);
}

// An index span smaller than one frame must have no effect here, because the 2450 bytes of this
// file stay below the RIFF size and no OpenDML index is written.
TEST_F(AVIWriter, FileBelowTheRiffSizeIsTheSameWhateverTheLimits) {
    const std::vector<Bytes> frames{Frame(1, 1000), Frame(2, 999)};
    TAVIContainer writer({.RiffSize = 4096, .IndexSpan = 100});
    writer.SetClock(FixedTime);
    const std::string path = Dir / "small.avi";
    writer.Open(path, 640, 480, 40000, 24, "1", "QIVO", "3");
    for (const Bytes& frame : frames)
        writer.WriteFrame(frame.data(), int32_t(frame.size()));
    writer.Close();
    EXPECT_EQ(ReadBytes(path), TExpected{.Frames = frames}.File());
}

TEST_F(AVIWriter, IndexWindowsBeyondTheSuperIndexLeaveOnlyTheTailUnindexed) {
    // Chunks are 1008 bytes long, so two data offsets fit within a span of 1500 and a third, 2016
    // away, does not. Three slots therefore index at most 6 of the 20 frames.
    TAVIContainer writer({.RiffSize = 4096, .IndexSpan = 1500});
    writer.SetClock(FixedTime);
    const std::string path = Dir / "windows.avi";
    writer.Open(path, 640, 480, 40000, 24, "1", "QIVO", "3");
    const Bytes frame = Frame(7, 1000);
    for (int i = 0; i < 20; ++i) // about 20 KB: windows of one or two frames
        writer.WriteFrame(frame.data(), int32_t(frame.size()));
    writer.Close();
    const Bytes file = ReadBytes(path);
    // Called for its own checks; the list it returns is not needed.
    WalkRiffs(file);
    EXPECT_EQ(At32(file, 220 + 8 + 4), 3u); // every slot of the super index used
    uint32_t indexed = 0;
    for (std::size_t slot = 0; slot < 3; ++slot) {
        const std::size_t entry = 220 + 8 + 24 + 16 * slot;
        const std::size_t ix = At32(file, entry);
        EXPECT_EQ(CodeAt(file, ix), "ix00");
        const uint32_t count = At32(file, entry + 12);
        // The size in the super index includes the chunk header: 8 + 24 bytes before the entries,
        // then 8 for each frame.
        EXPECT_EQ(At32(file, entry + 8), 32u + 8 * count); // dwSize
        EXPECT_EQ(At32(file, ix + 12), count);
        const std::size_t base = At32(file, ix + 20);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t data = base + At32(file, ix + 32 + 8 * i);
            EXPECT_LE(data - base, 1500u);
            EXPECT_EQ(At32(file, ix + 32 + 8 * i + 4), 1000u);
            EXPECT_EQ(CodeAt(file, data - 8), "00db");
        }
        indexed += count;
    }
    EXPECT_GE(indexed, 3u);
    EXPECT_LT(indexed, 20u);
    int64_t period = 0;
    // The reader must still find the frames that no index window covers.
    EXPECT_EQ(ParseMJPEGAvi(file, period).size(), 20u);
}

} // namespace
} // namespace zz
