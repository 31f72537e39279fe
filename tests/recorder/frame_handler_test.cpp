// The frame handler: ring numbering, parts, slot reuse, sidecars, backups, latest frame.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "CameraHome.h"
#include "Fixtures.h"
#include "media/mjpegtojpeg.h"
#include "recorder/Camera.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;

// Feeds frames to a camera one at a time and checks what reaches the disk, the health counters and
// the latest-frame hand-over. A test first writes settings, the device format or a starting index,
// then calls Start, and only then feeds frames, since the camera works from what it finds at that
// point. Frames are told apart by their fill byte behind a two-byte JPEG start marker, so
// comparing a file with a rebuilt frame shows which feed wrote it. Handler calls run on the test's
// own thread, so results can be read as soon as Feed returns.
std::vector<uint8_t> Frame(uint8_t tag, std::size_t size = 16) {
    std::vector<uint8_t> frame(size, tag);
    frame[0] = 0xFF;
    frame[1] = 0xD8;
    return frame;
}

// A real UVC camera frame: AVI1 APP0 and no Huffman tables.
std::vector<uint8_t> UvcFrame() {
    return test::ReadFixture("mjpeg/usb_camera.jpg");
}

// Shared base of the plain and the parameterised tests. It talks to the camera through BufferCB
// and to index.dat through the raw bytes, so the file's layout is checked independently of the
// recorder's own reader.
class FrameHandler : public TCameraHome {
  protected:
    // index.dat rewritten after every frame, as these tests read it: no sync thread.
    FrameHandler() { Ini.WriteInteger("Cam", "SyncInterval", 0); }
    // Writes the four bytes lowest first: 1500 is 0x5DC and becomes DC 05 00 00. The top byte goes
    // through uint32_t so that a negative value such as -5 is stored as its two's complement
    // pattern, FB FF FF FF.
    void SetIndex(int32_t value) {
        WriteBytes(Main + "/index.dat", {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                                         uint8_t(uint32_t(value) >> 24)});
    }
    void Feed(const std::vector<uint8_t>& frame) {
        Camera->BufferCB(0, frame.data(), static_cast<int32_t>(frame.size()));
    }
    // Reverses SetIndex and needs at least four bytes in the file. The top byte is made unsigned
    // before the shift, because as an int a value of 128 or more would be shifted into the sign
    // bit.
    int32_t Index() {
        auto b = ReadBytes(Main + "/index.dat");
        return static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
    }
};

// One second at 5 frames a second gives a ring of 5 slots. Seven frames with tags 0 to 6 therefore
// take 1 to 5 and then 1 and 2, which leaves tag 5 in slot 1 and tag 4 in slot 5.
TEST_F(FrameHandler, RingWrapsToOneAfterItsLength) {
    Ini.WriteInteger("Cam", "LongOfRecordPerSec", 1);
    Device->Format.FrameRate = 5;
    Start();
    std::vector<int32_t> numbers;
    for (int i = 0; i < 7; ++i) {
        Feed(Frame(uint8_t(i)));
        numbers.push_back(Camera->FrameNumber());
        EXPECT_EQ(Index(), numbers.back());
    }
    EXPECT_EQ(numbers, (std::vector<int32_t>{1, 2, 3, 4, 5, 1, 2}));
    EXPECT_EQ(ReadBytes(Main + "/0000000001.jpg"), Frame(5)); // the second lap overwrote it
    EXPECT_EQ(ReadBytes(Main + "/0000000005.jpg"), Frame(4));
    EXPECT_FALSE(fs::exists(Main + "/0000000006.jpg"));
}

struct TRingCase {
    const char* legend;
    // The ring length is seconds times rate. A partSize of 0 means no part directories, and
    // indexBefore is the last number used, so the next frame normally gets one more.
    int32_t seconds, rate, partSize, indexBefore;
    int32_t frame;    // number of the next frame
    const char* file; // where it goes, relative to the main directory
};

class FrameHandlerRing : public FrameHandler, public ::testing::WithParamInterface<TRingCase> {};

TEST_P(FrameHandlerRing, NextFrameGoesToItsSlot) {
    const auto& c = GetParam();
    Ini.WriteInteger("Cam", "LongOfRecordPerSec", c.seconds);
    Ini.WriteInteger("Cam", "PartSize", c.partSize);
    Device->Format.FrameRate = c.rate;
    SetIndex(c.indexBefore);
    Start();
    Feed(Frame(7));
    EXPECT_EQ(Camera->FrameNumber(), c.frame);
    EXPECT_EQ(ReadBytes(Main + "/" + c.file), Frame(7));
}

// The length is 60 * 25 = 1500, and the part is the frame number divided by partSize, rounded
// down. With numbering from 1, part 0 holds only 99 frames (99 / 100 = 0, 100 / 100 = 1) and 1500
// falls alone into part 15. When either factor is 0 the length is 0 and the frame number stays 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameHandlerRing,
    ::testing::Values(
        TRingCase{"freshCamera", 60, 25, 0, 0, 1, "0000000001.jpg"},
        TRingCase{"partZeroHoldsOneTo99", 60, 25, 100, 98, 99, "Part0000000000/0000000099.jpg"},
        TRingCase{"hundredStartsPartOne", 60, 25, 100, 99, 100, "Part0000000001/0000000100.jpg"},
        TRingCase{"lastFrameAloneInPart15", 60, 25, 100, 1499, 1500,
                  "Part0000000015/0000001500.jpg"},
        TRingCase{"afterLastBackToPartZero", 60, 25, 100, 1500, 1, "Part0000000000/0000000001.jpg"},
        TRingCase{"zeroLengthRingAlwaysOne", 0, 25, 0, 41, 1, "0000000001.jpg"},
        TRingCase{"zeroRateAlwaysOne", 60, 0, 0, 7, 1, "0000000001.jpg"},
        // Counting up from a negative number, the ring would no longer bound the disk.
        TRingCase{"negativeIndexStartsTheRingAgain", 60, 25, 0, -5, 1, "0000000001.jpg"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// The old files are longer than the new ones on purpose: 5000 bytes against 10, and 300 against 8.
// Overwriting without cutting would leave the old tail behind the new bytes, and the exact
// comparison would fail.
TEST_F(FrameHandler, LongerSlotFromEarlierLapIsCutToTheNewFrame) {
    WriteBytes(Main + "/0000000001.jpg", std::vector<uint8_t>(5000, 0xAA));
    WriteBytes(Main + "/0000000001.gps", std::vector<uint8_t>(300, 'x'));
    TFakeGPS gps;
    gps.Set("$GPRMC,1");
    Start(&gps);
    Feed(Frame(3, 10));
    EXPECT_EQ(ReadBytes(Main + "/0000000001.jpg"), Frame(3, 10));
    EXPECT_EQ(ReadText(Main + "/0000000001.gps"), "$GPRMC,1");
}

// With a reader present but no sentence yet, no sidecar appears at all, not even an empty one.
TEST_F(FrameHandler, SidecarsOnlyAfterTheFirstSentenceThenOnEveryFrame) {
    TFakeGPS gps;
    Start(&gps);
    Feed(Frame(1));
    EXPECT_FALSE(fs::exists(Main + "/0000000001.gps"));
    gps.Set("$GPRMC,081836,A,3751.65,S,14507.36,E,000.0,360.0,130998,011.3,E*62");
    Feed(Frame(2));
    Feed(Frame(3)); // no new sentence: the latest is stored again
    EXPECT_EQ(ReadText(Main + "/0000000002.gps"),
              "$GPRMC,081836,A,3751.65,S,14507.36,E,000.0,360.0,130998,011.3,E*62");
    EXPECT_EQ(ReadText(Main + "/0000000003.gps"), ReadText(Main + "/0000000002.gps"));
}

TEST_F(FrameHandler, NoGpsReaderNoSidecars) {
    Start();
    Feed(Frame(1));
    EXPECT_TRUE(fs::exists(Main + "/0000000001.jpg"));
    EXPECT_FALSE(fs::exists(Main + "/0000000001.gps"));
}

// Backup2 names a directory that is never made. The handler creates part directories below an
// existing root but must not create the root itself, which the check on "gone" confirms.
TEST_F(FrameHandler, MissingBackupCostsOnlyThatDirectory) {
    const std::string b1 = Home / "b1", b3 = Home / "b3";
    fs::create_directory(b1);
    fs::create_directory(b3);
    Ini.WriteString("Cam", "Backup1", b1);
    Ini.WriteString("Cam", "Backup2", Home / "gone");
    Ini.WriteString("Cam", "Backup3", b3);
    Ini.WriteInteger("Cam", "PartSize", 10);
    Start();
    for (int i = 0; i < 12; ++i)
        Feed(Frame(uint8_t(i)));
    // Frame i gets number i + 1, so tag 8 is in frame 9. With a part size of 10, frame 9 lies in
    // part 0 and frame 12 in part 1, so the loop covers both sides of a part change.
    for (const auto& dir : {Main, b1, b3}) {
        EXPECT_EQ(ReadBytes(dir + "/Part0000000000/0000000009.jpg"), Frame(8)) << dir;
        EXPECT_EQ(ReadBytes(dir + "/Part0000000001/0000000012.jpg"), Frame(11)) << dir;
    }
    EXPECT_FALSE(fs::exists(Home / "gone"));
    EXPECT_EQ(Index(), 12);
}

// What the operator sees of each directory: the one that fails is counted and shown failing
// with the system's reason, once, and recovers when it comes back; the others go on untouched.
// With parts the failure is the part directory's, without them the frame file's.
struct TFailingDirCase {
    const char* legend;
    int32_t partSize;
    const char* fourthFrame; // where frame 4 goes once the directory is back
};

class FrameHandlerFailingDir : public FrameHandler,
                               public ::testing::WithParamInterface<TFailingDirCase> {};

TEST_P(FrameHandlerFailingDir, IsCountedAndShownAloneAndRecovers) {
    const std::string late = Home / "late";
    Ini.WriteString("Cam", "Backup1", late);
    Ini.WriteInteger("Cam", "PartSize", GetParam().partSize);
    TFakeGPS gps;
    gps.Set("$GPRMC,1");
    Start(&gps);
    // The main directory comes first and Backup1 second. The size is asserted before the two
    // references are bound, as indexing a shorter list would be undefined.
    const auto dirs = Camera->Health()->Dirs();
    ASSERT_EQ(dirs.size(), 2u);
    const TRecordDirHealth &main = *dirs[0], &backup = *dirs[1];

    for (int i = 0; i < 3; ++i)
        Feed(Frame(uint8_t(i), 20));
    auto state = backup.State.Read();
    EXPECT_EQ(state.State, int(TDirState::dsFailing));
    EXPECT_EQ(state.Reason, "No such file or directory");
    EXPECT_EQ(state.Changes, 1u) << "the same failure again changes nothing";
    // Failures count frames, not files: each of the three frames had a picture and a sidecar to
    // store, yet the count is 3.
    EXPECT_EQ(backup.Failed.Get(), 3u);
    EXPECT_EQ(backup.Frames.Get(), 0u);
    EXPECT_EQ(backup.Bytes.Get(), 0u);
    EXPECT_EQ(main.State.Read().Changes, 0u);
    EXPECT_EQ(main.Frames.Get(), 3u);
    EXPECT_EQ(main.Failed.Get(), 0u);
    // "$GPRMC,1" is 8 characters, so each frame adds 28 bytes and three make 84.
    EXPECT_EQ(main.Bytes.Get(), 3u * (20 + 8)); // frame and sidecar

    fs::create_directory(late);
    Feed(Frame(3, 20));
    // The state read earlier is a copy, so it has to be read again to show the recovery. Frames
    // lost meanwhile are not made up for: the backup counts 1 frame while the main directory
    // counts 4.
    state = backup.State.Read();
    EXPECT_EQ(state.State, int(TDirState::dsRecording));
    EXPECT_EQ(state.Reason, "recovered");
    EXPECT_EQ(backup.Frames.Get(), 1u);
    EXPECT_EQ(backup.Bytes.Get(), 28u);
    EXPECT_EQ(ReadBytes(late + "/" + GetParam().fourthFrame), Frame(3, 20));
    EXPECT_EQ(main.Frames.Get(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameHandlerFailingDir,
                         ::testing::Values(TFailingDirCase{"frameFile", 0, "0000000004.jpg"},
                                           TFailingDirCase{"partDirectory", 10,
                                                           "Part0000000000/0000000004.jpg"}),
                         [](const auto& tc) { return std::string(tc.param.legend); });

// Frame 2 belongs to the same part as frame 1 (2 / 100 = 0), so no change of part prompts the
// directory's creation. The handler must notice the loss on the write itself.
TEST_F(FrameHandler, PartDirectoryRemovedMeanwhileIsMadeAgain) {
    Ini.WriteInteger("Cam", "PartSize", 100);
    Start();
    Feed(Frame(1));
    fs::remove_all(Main + "/Part0000000000");
    Feed(Frame(2));
    EXPECT_EQ(ReadBytes(Main + "/Part0000000000/0000000002.jpg"), Frame(2));
}

TEST_F(FrameHandler, OutputTypeChoosesStoredForm) {
    std::vector<uint8_t> uvc;
    ZZ_WITH_FIXTURES(uvc = UvcFrame());
    std::vector<uint8_t> converted;
    WriteMJPEGAsJPEG(converted, uvc.data(), static_cast<int32_t>(uvc.size()));
    // If conversion left the fixture unchanged, the two stored forms could not be told apart and
    // the checks below would prove nothing.
    ASSERT_NE(converted, uvc);

    Start();
    Feed(uvc);
    EXPECT_EQ(ReadBytes(Main + "/0000000001.jpg"), uvc);
    // The first camera is gone before the setting changes. The second carries on from the stored
    // index, so its frame goes to slot 2.
    Camera.reset();

    Ini.WriteString("Cam", "OutputType", "jpg");
    Start();
    Feed(uvc);
    EXPECT_EQ(ReadBytes(Main + "/0000000002.jpg"), converted);
}

// The index must advance even though no picture file is written.
TEST_F(FrameHandler, VideoModeWithoutPartsRecordsNothingButAdvances) {
    Ini.WriteString("Cam", "DVRType", "VIDEO");
    Start();
    Feed(Frame(1));
    Feed(Frame(2));
    EXPECT_EQ(Index(), 2);
    EXPECT_FALSE(fs::exists(Main + "/0000000001.jpg"));
}

// Readers get the converted form although the file on disk keeps the camera's bytes by default.
TEST_F(FrameHandler, LatestFrameIsConvertedAndKeptUntilReleased) {
    std::vector<uint8_t> uvc;
    ZZ_WITH_FIXTURES(uvc = UvcFrame());
    std::vector<uint8_t> converted;
    WriteMJPEGAsJPEG(converted, uvc.data(), static_cast<int32_t>(uvc.size()));
    Start();
    TLatestFrame& frames = Camera->Frames();
    EXPECT_FALSE(frames.Ready());

    Feed(uvc);
    ASSERT_TRUE(frames.Ready());
    EXPECT_EQ(*frames.Latest(), converted);

    Feed(Frame(9)); // nobody released: the buffer keeps the first frame
    EXPECT_EQ(*frames.Latest(), converted);
    EXPECT_TRUE(frames.Ready());

    auto taken = frames.Take();
    // Take pairs the held frame with the current ring number: the bytes are those of frame 1, but
    // the second feed has already moved the number to 2.
    EXPECT_EQ(taken.Number, 2);
    frames.Release(taken.Frame);
    frames.Release(taken.Frame); // a second release of the same frame changes nothing
    EXPECT_FALSE(frames.Ready());
    Feed(Frame(9));
    EXPECT_EQ(*frames.Latest(), Frame(9));
    EXPECT_EQ(*taken.Frame, converted); // a reader's snapshot never changes under it
}

// Whoever may write the record directory can plant something at a frame's path before the ring
// reaches it: a FIFO would hang the handler's open for ever, a link would have the frame written
// wherever it points. Each costs that frame only; nothing outside is touched.
class FrameHandlerForeignPath : public FrameHandler,
                                public ::testing::WithParamInterface<const char*> {};

// The object is planted in slot 1 after Start and before the first frame. Frame 1 fails and is
// counted, frame 2 finds a free path, hence one failure and one recorded frame.
TEST_P(FrameHandlerForeignPath, CostsThatFrameOnlyAndIsNeitherWaitedForNorFollowed) {
    Start();
    const std::string kind = GetParam(), path = Main + "/0000000001.jpg";
    const std::string outside = Home / "outside";
    WriteBytes(outside, {'k', 'e', 'e', 'p'});
    if (kind == "fifo")
        ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    else
        fs::create_symlink(outside, path);
    Feed(Frame(1));
    Feed(Frame(2));
    EXPECT_EQ(ReadBytes(outside), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(ReadBytes(Main + "/0000000002.jpg"), Frame(2));
    const auto dirs = Camera->Health()->Dirs();
    ASSERT_FALSE(dirs.empty());
    EXPECT_EQ(dirs[0]->Failed.Get(), 1u);
    EXPECT_EQ(dirs[0]->Frames.Get(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FrameHandlerForeignPath, ::testing::Values("fifo", "symlink"));

// The empty frame still uses up slot 1 and leaves a file of zero bytes. It does not occupy the
// hand-over, so the next frame with bytes becomes ready without any release.
TEST_F(FrameHandler, EmptyFrameIsRecordedButNotOfferedToReaders) {
    Start();
    Feed({});
    EXPECT_FALSE(Camera->Frames().Ready());
    EXPECT_TRUE(fs::exists(Main + "/0000000001.jpg"));
    EXPECT_EQ(fs::file_size(Main + "/0000000001.jpg"), 0u);
    Feed(Frame(4));
    EXPECT_TRUE(Camera->Frames().Ready());
}

} // namespace
} // namespace zz::test
