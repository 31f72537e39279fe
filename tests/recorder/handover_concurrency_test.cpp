// The latest-frame hand-over under load: readers hammer it while frames arrive, then the
// camera is torn down with its stream still running.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>

#include "FakeCapture.h"
#include "recorder/Camera.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;

// A frame that tells whether it is whole: its length and every payload byte derive from the
// sequence number written into it.
std::vector<uint8_t> SequencedFrame(uint32_t sequence) {
    std::vector<uint8_t> frame(64 + sequence % 512, static_cast<uint8_t>(sequence));
    frame[0] = 0xFF;
    frame[1] = 0xD8;
    std::memcpy(frame.data() + 2, &sequence, sizeof sequence);
    return frame;
}

bool Whole(const std::vector<uint8_t>& frame) {
    if (frame.size() < 6)
        return false;
    uint32_t sequence;
    std::memcpy(&sequence, frame.data() + 2, sizeof sequence);
    return frame == SequencedFrame(sequence);
}

class HandOver : public ::testing::Test {
  protected:
    HandOver() : Ini(Home / "config.ini"), Device(std::make_shared<TFakeDevice>()) {
        fs::create_directory(Home / "rec");
        Ini.WriteString("Cam", "DirForRecords", Home / "rec");
        Ini.WriteInteger("Cam", "PartSize", 50);
        Ini.WriteInteger("Cam", "LongOfRecordPerSec", 4); // 100 frames: the ring wraps often
        Device->Stream = [this](ISampleGrabberCB& callback, std::stop_token stop) {
            for (uint32_t sequence = 1; !stop.stop_requested(); ++sequence) {
                auto frame = SequencedFrame(sequence);
                callback.BufferCB(0, frame.data(), static_cast<int32_t>(frame.size()));
                Delivered.store(sequence);
            }
        };
    }

    TTempDir Home;
    TSettings Ini;
    std::shared_ptr<TFakeDevice> Device;
    std::atomic<uint32_t> Delivered{0};
};

TEST_F(HandOver, ReadersNeverSeeTornFrames) {
    auto camera =
        std::make_unique<TCameraClass>("Cam", Ini, nullptr, nullptr, FakeSessionFactory(Device));
    camera->StartCamera();

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, taken{0};
    std::vector<std::jthread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            TLatestFrame& frames = camera->Frames();
            int32_t lastSent = -1;
            while (!stop.load()) {
                // A viewer: take the frame when ready and new, "send" it, then release.
                if (auto got = frames.Take(); got.Frame && got.Number != lastSent) {
                    if (!Whole(*got.Frame))
                        ++torn;
                    lastSent = frames.Number();
                    ++taken;
                    frames.Release(got.Frame);
                }
                // The brightness measurement reads without the handshake, from its copy.
                if (r == 0) {
                    auto latest = frames.Latest();
                    if (latest && !latest->empty() && !Whole(*latest))
                        ++torn;
                    frames.RequestCopy();
                    auto copy = frames.Copy();
                    if (copy && !Whole(*copy))
                        ++torn;
                }
            }
        });
    }
    while (taken.load() < 2000 || Delivered.load() < 2000)
        std::this_thread::yield();
    stop = true;
    readers.clear();

    // Teardown with the stream still delivering: it must wait for the call under way, then
    // end the stream, and no call may touch the camera afterwards.
    camera.reset();
    EXPECT_EQ(Device->Sessions, 0);
    EXPECT_EQ(torn.load(), 0);
}

// A GPS source that holds the handler inside its call until told to go on.
class TBlockingGPS : public IGPSSource {
  public:
    bool LatestSentence(std::string& sentence) const override {
        std::unique_lock lock(FLock);
        FInside = true;
        FChanged.notify_all();
        FChanged.wait(lock, [&] { return FGo; });
        sentence = "$GPRMC,1";
        return true;
    }
    void WaitInside() {
        std::unique_lock lock(FLock);
        FChanged.wait(lock, [&] { return FInside; });
    }
    void Go() {
        std::lock_guard lock(FLock);
        FGo = true;
        FChanged.notify_all();
    }

  private:
    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    mutable bool FInside = false;
    bool FGo = false;
};

TEST_F(HandOver, TeardownWaitsForTheHandlerCallUnderWay) {
    Device->Stream = nullptr;
    Ini.WriteInteger("Cam", "LongOfRecordPerSec", 60);
    TBlockingGPS gps;
    auto camera =
        std::make_unique<TCameraClass>("Cam", Ini, nullptr, &gps, FakeSessionFactory(Device));
    camera->StartCamera();
    std::jthread handler([&] {
        auto frame = SequencedFrame(1);
        camera->BufferCB(0, frame.data(), static_cast<int32_t>(frame.size()));
    });
    gps.WaitInside();
    std::jthread teardown([&] { camera.reset(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gps.Go();
    teardown.join();
    handler.join();
    // Frame 1 was finished before teardown advanced the ring: part 0 -> next part, frame 51.
    auto bytes = ReadBytes(Home / "rec/index.dat");
    EXPECT_EQ(bytes, (std::vector<uint8_t>{51, 0, 0, 0}));
    EXPECT_EQ(ReadText(Home / "rec/Part0000000000/0000000001.gps"), "$GPRMC,1");
}

} // namespace
} // namespace zz::test
