// Video mode of the frame handler and the camera: one AVI file per part in every record
// directory, replaced at the wrap, closed at teardown; the ring moved past a part a crash left
// unfinished, and that part repaired beside recording.
#include <gtest/gtest.h>

#include <filesystem>

#include "AviReaders.h"
#include "CameraHome.h"
#include "Daemon.h"
#include "base/Endian.h"
#include "media/AVIRepair.h"
#include "recorder/Camera.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;

// Frames decode: a repair keeps only such frames.
std::vector<uint8_t> Frame(int tag, std::size_t size = 301) {
    return TaggedFrame(uint8_t(tag), size + std::size_t(tag % 2));
}

class VideoMode : public TCameraHome {
  protected:
    VideoMode() { Ini.WriteString("Cam", "DVRType", "VIDEO"); }

    // Feeds frames tagged first, first + 1, ...
    void Feed(int first, int count) {
        for (int tag = first; tag < first + count; ++tag) {
            const auto frame = Frame(tag);
            Camera->BufferCB(0, frame.data(), int32_t(frame.size()));
        }
    }
    void Ring(int seconds, int rate, int partSize) {
        Ini.WriteInteger("Cam", "LongOfRecordPerSec", seconds);
        Ini.WriteInteger("Cam", "PartSize", partSize);
        Device->Format.FrameRate = rate;
    }
};

TEST_F(VideoMode, PartsRollOverInEveryDirectoryAndTheWrapReplacesPartZero) {
    const std::string b1 = Home / "b1", b2 = Home / "b2";
    fs::create_directory(b1);
    fs::create_directory(b2);
    Ini.WriteString("Cam", "Backup1", b1);
    Ini.WriteString("Cam", "Backup2", b2);
    Ini.WriteString("Cam", "OutputType", "JPG"); // video mode stores frames as delivered
    Ring(1, 10, 4); // ring of 10 frames: part 0 holds 1-3, part 1 4-7, part 2 8-10
    Start();
    Feed(1, 12); // frames 1 to 10, then 1 and 2 of the next lap
    for (const auto& dir : {Main, b1, b2}) {
        EXPECT_EQ(CheckAVIFile(dir + "/Part0000000001.avi"), TAVIState::asComplete) << dir;
        EXPECT_EQ(CheckAVIFile(dir + "/Part0000000002.avi"), TAVIState::asComplete) << dir;
        EXPECT_EQ(FrameTagsIn(dir + "/Part0000000001.avi"), (std::vector<int>{4, 5, 6, 7})) << dir;
        EXPECT_EQ(FrameTagsIn(dir + "/Part0000000002.avi"), (std::vector<int>{8, 9, 10})) << dir;
        // Part 0 is open, recording the new lap.
        EXPECT_EQ(CheckAVIFile(dir + "/Part0000000000.avi"), TAVIState::asUnfinished) << dir;
    }
    Camera.reset(); // teardown closes every open file
    for (const auto& dir : {Main, b1, b2}) {
        EXPECT_EQ(CheckAVIFile(dir + "/Part0000000000.avi"), TAVIState::asComplete) << dir;
        EXPECT_EQ(FrameTagsIn(dir + "/Part0000000000.avi"), (std::vector<int>{11, 12})) << dir;
        EXPECT_FALSE(fs::exists(dir + "/Part0000000003.avi"));
    }
    // The header describes the capture format: 640x480, 400000 x 100 ns = 40000 us.
    const auto bytes = ReadBytes(Main + "/Part0000000001.avi");
    EXPECT_EQ(LoadLE32(bytes.data() + 32), 40000u);
    EXPECT_EQ(LoadLE32(bytes.data() + 64), 640u);
    EXPECT_EQ(LoadLE32(bytes.data() + 68), 480u);
    EXPECT_EQ(ReadIndex(Main), 5); // the stop at frame 2 moved the ring on to part 1
}

TEST_F(VideoMode, RingShorterThanAPartStartsItsFileAnewAtEveryLap) {
    Ring(1, 5, 100);
    Start();
    Feed(1, 12);
    EXPECT_EQ(FrameTagsIn(Main + "/Part0000000000.avi"),
              (std::vector<int>{11, 12})); // the third lap
    EXPECT_EQ(CheckAVIFile(Main + "/Part0000000000.avi"), TAVIState::asUnfinished);
    Camera.reset();
    EXPECT_EQ(FrameTagsIn(Main + "/Part0000000000.avi"), (std::vector<int>{11, 12}));
}

TEST_F(VideoMode, WithoutPartsNothingIsRecordedWhileTheRingMoves) {
    Ring(60, 25, 0);
    Start();
    Feed(1, 3);
    Camera.reset();
    EXPECT_EQ(ReadIndex(Main), 3);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Main))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"index.dat"});
}

TEST_F(VideoMode, DirectoryWhoseFileCouldNotBeCreatedWaitsForTheNextPart) {
    const std::string late = Home / "late";
    Ini.WriteString("Cam", "Backup1", late);
    Ring(60, 25, 4);
    Start();
    Feed(1, 1); // part 0: no directory "late" yet
    fs::create_directory(late);
    Feed(2, 2); // 2 and 3 in part 0: not tried again
    // Counted as failed, with the reason the first one gave and no state change after it.
    const TRecordDirHealth& health = *Camera->Health()->Dirs()[1];
    auto state = health.State.Read();
    EXPECT_EQ(state.State, int(TDirState::dsFailing));
    EXPECT_EQ(state.Reason, "No such file or directory");
    EXPECT_EQ(state.Changes, 1u);
    EXPECT_EQ(health.Failed.Get(), 3u);
    Feed(4, 2); // 4 and 5 in part 1
    EXPECT_EQ(health.State.Read().Reason, "recovered");
    EXPECT_EQ(health.Frames.Get(), 2u);
    EXPECT_EQ(Camera->Health()->Dirs()[0]->Failed.Get(), 0u);
    Camera.reset();
    EXPECT_FALSE(fs::exists(late + "/Part0000000000.avi"));
    EXPECT_EQ(FrameTagsIn(late + "/Part0000000001.avi"), (std::vector<int>{4, 5}));
    EXPECT_EQ(FrameTagsIn(Main + "/Part0000000000.avi"), (std::vector<int>{1, 2, 3}));
}

// What kill -9 leaves: the open part file as far as it was written, index.dat naming the last
// frame, and nothing of the teardown.
TEST_F(VideoMode, AfterACrashTheInterruptedPartIsRepairedAndRecordingGoesOnInTheNext) {
    Ring(60, 25, 4);
    Start();
    Feed(1, 6); // part 1 open with frames 4, 5, 6
    const auto crashedPart = ReadBytes(Main + "/Part0000000001.avi");
    Camera.reset();
    WriteBytes(Main + "/Part0000000001.avi", crashedPart);
    WriteBytes(Main + "/index.dat", {6, 0, 0, 0});

    Start();
    EXPECT_EQ(ReadIndex(Main), 9); // as an orderly stop at frame 6 would have left it
    Feed(100, 1);
    EXPECT_EQ(Camera->FrameNumber(), 10);
    EXPECT_TRUE(WaitFor(
        [&] { return CheckAVIFile(Main + "/Part0000000001.avi") == TAVIState::asComplete; }));
    EXPECT_EQ(FrameTagsIn(Main + "/Part0000000001.avi"), (std::vector<int>{4, 5, 6}));
    Camera.reset();
    EXPECT_EQ(FrameTagsIn(Main + "/Part0000000002.avi"), (std::vector<int>{100}));

    // After an orderly stop the part index.dat points into is complete (or absent): no move.
    Start();
    Feed(200, 1);
    EXPECT_EQ(Camera->FrameNumber(), 14);
}

} // namespace
} // namespace zz::test
