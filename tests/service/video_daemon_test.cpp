// Video mode end to end: the real daemon with a virtual camera in DVRType=VIDEO records AVI
// parts in the main directory and a backup, replaces part 0 at the wrap, leaves every file
// valid after SIGTERM, and after kill -9 and a restart repairs the interrupted part and goes on
// in the next one. Real readers (ffprobe, ffmpeg, mediainfo) check the files; --repair too.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "AviReaders.h"
#include "Daemon.h"
#include "FakeCapture.h"
#include "base/Endian.h"
#include "media/AVIRepair.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> PartFiles(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".avi")
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// dwTotalFrames of a finished file.
int FramesOf(const std::string& path) {
    const auto bytes = ReadBytes(path);
    return bytes.size() >= 52 ? int(LoadLE32(bytes.data() + 48)) : -1;
}

class VideoDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string missing = MissingAviReaders(); !missing.empty())
            GTEST_SKIP() << missing;
    }
    std::unique_ptr<TDaemon> Run() {
        return std::make_unique<TDaemon>(
            Home.Path(), std::vector<std::string>{"--home", Home.Path().string(), "--no-v4l2",
                                                  "--virtual-camera", "Front=pattern:160x120@25"});
    }
    int Stop(TDaemon& daemon) {
        daemon.Signal(SIGTERM);
        int status = -1;
        return daemon.WaitExit(20s, status) ? status : -1;
    }

    TTempDir Home;
    const std::string Main = Home / "Records/Front";
    const std::string Backup = Home / "backup";
};

TEST_F(VideoDaemon, PartsRollOverTheWrapReplacesPartZeroAndSigtermLeavesEveryFileValid) {
    fs::create_directory(Backup);
    // index.dat rewritten after every frame (no sync thread): the test follows the ring by it.
    WriteText(Home / "config.ini", "[WEBAccess]\nActive=0\n[Front]\nActive=1\nDVRType=VIDEO\n"
                                   "PartSize=10\nLongOfRecordPerSec=2\nSyncInterval=0\nBackup1=" +
                                       Backup + "\n");
    auto daemon = Run();
    // The first lap: part 0 (frames 1 to 9) is finished once part 1 has begun.
    ASSERT_TRUE(WaitFor([&] { return ReadIndex(Main) >= 12; }, 30s)) << daemon->Output();
    ASSERT_EQ(CheckAVIFile(Main + "/Part0000000000.avi"), TAVIState::asComplete);
    const auto firstLap = ReadBytes(Main + "/Part0000000000.avi");
    // The ring of 50 frames wraps to 1, and part 0 is recorded anew.
    ASSERT_TRUE(WaitFor([&] { return ReadIndex(Main) < 10; }, 30s)) << daemon->Output();
    ASSERT_TRUE(WaitFor([&] { return ReadIndex(Main) >= 12 && ReadIndex(Main) < 20; }, 30s));
    ASSERT_EQ(Stop(*daemon), 0) << daemon->Output();

    for (const std::string& dir : {Main, Backup}) {
        const auto files = PartFiles(dir);
        EXPECT_EQ(files.size(), 6u) << dir; // parts 0 to 5 (frame 50 alone), nothing else
        for (const std::string& file : files) {
            std::string why;
            EXPECT_EQ(CheckAVIFile(file, &why), TAVIState::asComplete) << file << ": " << why;
        }
    }
    const auto secondLap = ReadBytes(Main + "/Part0000000000.avi");
    EXPECT_NE(secondLap, firstLap);
    EXPECT_EQ(FramesOf(Main + "/Part0000000000.avi"), 9);
    EXPECT_EQ(FramesOf(Main + "/Part0000000003.avi"), 10);
    EXPECT_EQ(FramesOf(Main + "/Part0000000005.avi"), 1);
    ExpectReadersAccept(Main + "/Part0000000000.avi", 9, "25/1");
    ExpectReadersAccept(Backup + "/Part0000000003.avi", 10, "25/1");
    // The part being recorded at the stop holds what it got.
    const int last = FramesOf(Main + "/Part0000000001.avi");
    EXPECT_GE(last, 1);
    ExpectReadersAccept(Backup + "/Part0000000001.avi", last, "25/1");
}

// index.dat rewritten after every frame (no sync thread), so it tells where the kill came.
TEST_F(VideoDaemon, AfterKillTheInterruptedPartPlaysAndRecordingGoesOnInTheNext) {
    WriteText(Home / "config.ini", "[WEBAccess]\nActive=0\n[Front]\nActive=1\nDVRType=VIDEO\n"
                                   "PartSize=20\nSyncInterval=0\n");
    int32_t killedAt;
    {
        auto daemon = Run();
        ASSERT_TRUE(WaitFor([&] { return ReadIndex(Main) >= 25; }, 30s)) << daemon->Output();
        daemon->Signal(SIGKILL);
        int status = -1;
        ASSERT_TRUE(daemon->WaitExit(20s, status));
        killedAt = ReadIndex(Main);
    }
    const std::string interrupted = Main + "/Part0000000001.avi";
    ASSERT_LT(killedAt, 40); // still in part 1
    ASSERT_EQ(CheckAVIFile(interrupted), TAVIState::asUnfinished);

    auto daemon = Run();
    // Recording goes on in part 2, from its third frame number as after an orderly stop.
    EXPECT_TRUE(WaitFor([&] { return ReadIndex(Main) >= 45; }, 30s)) << daemon->Output();
    EXPECT_TRUE(WaitFor([&] { return CheckAVIFile(interrupted) == TAVIState::asComplete; }));
    ASSERT_EQ(Stop(*daemon), 0) << daemon->Output();

    // The interrupted part holds frames 20 to the last one index.dat named, and one more when
    // the kill came between a frame and its index.dat write.
    const int held = FramesOf(interrupted);
    EXPECT_GE(held, killedAt - 19);
    EXPECT_LE(held, killedAt - 18);
    ExpectReadersAccept(interrupted, held, "25/1");
    const int next = FramesOf(Main + "/Part0000000002.avi"); // from frame 42 on, up to 59
    EXPECT_GE(next, 4);
    EXPECT_LE(next, 18);
    ExpectReadersAccept(Main + "/Part0000000002.avi", next, "25/1");
}

TEST_F(VideoDaemon, RepairCommandFinishesFilesAndSaysWhichAreValid) {
    WriteText(Home / "config.ini",
              "[WEBAccess]\nActive=0\n[Front]\nActive=1\nDVRType=VIDEO\nPartSize=1000\n");
    {
        auto daemon = Run();
        ASSERT_TRUE(WaitFor([&] { return ReadIndex(Main) >= 10; }, 30s)) << daemon->Output();
        daemon->Signal(SIGKILL);
        int status = -1;
        ASSERT_TRUE(daemon->WaitExit(20s, status));
    }
    const std::string crashed = Home / "crashed.avi";
    fs::copy_file(Main + "/Part0000000000.avi", crashed);
    const std::string text = Home / "notes.txt";
    WriteText(text, "not a video");

    TDaemon repair(Home.Path(), {"--repair", crashed});
    int status = -1;
    ASSERT_TRUE(repair.WaitExit(20s, status));
    EXPECT_EQ(status, 0) << repair.Output();
    EXPECT_NE(repair.Output().find(crashed + ": repaired"), std::string::npos) << repair.Output();
    ExpectReadersAccept(crashed, FramesOf(crashed), "25/1");

    TDaemon again(Home.Path(), {"--repair", crashed, text});
    ASSERT_TRUE(again.WaitExit(20s, status));
    EXPECT_EQ(status, 1);
    EXPECT_NE(again.Output().find(crashed + ": complete"), std::string::npos) << again.Output();
    EXPECT_NE(again.Output().find(text + ": not repaired"), std::string::npos) << again.Output();
}

} // namespace
} // namespace zz::test
