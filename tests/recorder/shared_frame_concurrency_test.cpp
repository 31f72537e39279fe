// Readers that keep QivoLock, or die holding it, while cameras record on their own threads:
// every frame is still recorded, and publication comes back once the lock is free again.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "Command.h"
#include "Daemon.h"
#include "FakeCapture.h"
#include "JpegTestUtil.h"
#include "SharedMemory.h"
#include "recorder/Camera.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t FrameFiles(const std::string& dir) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        count += entry.path().extension() == ".jpg";
    return count;
}

// Two cameras, each fed by a device thread of its own at 25 frames a second, from the moment
// the camera has started: a given number of frames, or (-1) until stopped.
class ReaderStalls : public ::testing::Test {
  protected:
    ReaderStalls() : Ini(Home / "config.ini") {}

    void StartCameras(int frames) {
        for (int i = 0; i < 2; ++i) {
            auto& c = Cameras[i];
            c.Name = i == 0 ? "Front" : "Rear";
            c.Dir = Home / c.Name;
            fs::create_directory(c.Dir);
            Ini.WriteString(c.Name, "DirForRecords", c.Dir);
            Ini.WriteInteger(c.Name, "SyncInterval", 0); // index.dat follows every frame
            c.Device = std::make_shared<TFakeDevice>();
            c.Device->Format = {160, 120, 24, 25, 400000};
            c.Device->Stream = [frames, &c](ISampleGrabberCB& callback, std::stop_token stop) {
                const auto frame = MakeUvcFrame(EncodeJpeg(TestPicture(32, 24, 1), 32, 24));
                // Frames that come before the camera has started are not recorded, by design.
                while (!c.Started.load() && !stop.stop_requested())
                    std::this_thread::sleep_for(1ms);
                for (int n = 0; (frames < 0 || n < frames) && !stop.stop_requested(); ++n) {
                    callback.BufferCB(0, frame.data(), static_cast<int32_t>(frame.size()));
                    c.Delivered.store(n + 1);
                    std::this_thread::sleep_for(40ms);
                }
            };
            c.Camera = std::make_unique<TCameraClass>(c.Name, Ini, nullptr, nullptr,
                                                      FakeSessionFactory(c.Device));
            c.Camera->StartCamera();
            c.Started.store(true);
        }
    }
    int32_t Counter(int i) {
        return ReadHeader(MapObject(Names.BlockName(Cameras[i].Name))).FrameCounter;
    }

    struct TRecordingCamera {
        std::string Name, Dir;
        std::shared_ptr<TFakeDevice> Device;
        std::atomic<bool> Started{false};
        std::atomic<int> Delivered{0};
        std::unique_ptr<TCameraClass> Camera;
    };

    TShmNamespace Names; // set before any thread starts
    TTempDir Home;
    TSettings Ini;
    TRecordingCamera Cameras[2];
    // Declared last: a reader that still holds the lock is killed first, so that a camera
    // that waits for it (the fault these tests look for) cannot hang the teardown.
    std::unique_ptr<TPeer> Holder;
};

TEST_F(ReaderStalls, ReaderHoldingTheLockForSecondsCostsNoRecordedFrame) {
    Holder = StartLockHolder(Names.LockName()); // forked before any camera thread runs
    std::string line;
    ASSERT_TRUE(Holder->ReadLine(line));
    ASSERT_EQ(line, "locked");

    const int frames = 75; // three seconds at 25 frames a second, the lock held throughout
    StartCameras(frames);
    for (auto& c : Cameras)
        ASSERT_TRUE(WaitFor([&] { return c.Delivered.load() == frames; }, 60s))
            << c.Name << " stalled after " << c.Delivered.load() << " frames";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(FrameFiles(Cameras[i].Dir), std::size_t(frames)) << Cameras[i].Name;
        EXPECT_EQ(ReadIndex(Cameras[i].Dir), frames) << Cameras[i].Name;
        EXPECT_EQ(Counter(i), 0) << "published while the reader held the lock";
    }

    Holder->Tell("release");
    ASSERT_TRUE(Holder->ReadLine(line));
    const auto frame = MakeUvcFrame(EncodeJpeg(TestPicture(32, 24, 2), 32, 24));
    for (int i = 0; i < 2; ++i) {
        Cameras[i].Camera->BufferCB(0, frame.data(), static_cast<int32_t>(frame.size()));
        EXPECT_EQ(Counter(i), 1) << Cameras[i].Name;
    }
}

TEST_F(ReaderStalls, ReaderKilledHoldingTheLockCostsNothingAfter) {
    Holder = StartLockHolder(Names.LockName());
    std::string line;
    ASSERT_TRUE(Holder->ReadLine(line));
    ASSERT_EQ(line, "locked");
    StartCameras(-1);
    for (auto& c : Cameras)
        ASSERT_TRUE(WaitFor([&] { return ReadIndex(c.Dir) >= 10; }, 60s)) << c.Name;
    EXPECT_EQ(Counter(0), 0);

    Holder->Kill();
    // The kernel gave the lock back when its holder died: the cameras publish again.
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(WaitFor([&] { return Counter(i) >= 5; }, 60s)) << Cameras[i].Name;

    // And the next reader takes frames as usual.
    const std::string out = Home / "taken";
    fs::create_directory(out);
    std::string output;
    EXPECT_EQ(RunCommand(std::string(ZZ_BINARY_DIR) + "/zzframes -q -n 3 -t 20 -o " + Quoted(out) +
                             " Front",
                         output),
              0)
        << output;
    EXPECT_EQ(FrameFiles(out), 3u) << output;
    for (auto& c : Cameras)
        c.Camera.reset();
}

} // namespace
} // namespace zz::test
