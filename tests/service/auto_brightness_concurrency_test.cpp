// Auto-brightness in the service object: the timer's tick, on a thread of its own as on the
// daemon's main thread, measures the brightness camera's latest frame and steers the brightness
// thread, which steps the display it was given; the stop takes both away, also in the middle of
// a measurement.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "CameraAt.h"
#include "Daemon.h"
#include "FakeCapture.h"
#include "JpegTestUtil.h"
#include "PushedDevice.h"
#include "capture/Guid.h"
#include "recorder/Camera.h"
#include "service/main.h"

namespace zz::test {
namespace {

// The levels handed to the panel, in order.
struct TPanelLog {
    std::mutex Lock; // guards Levels
    std::vector<uint16_t> Levels;

    std::vector<uint16_t> Get() {
        std::lock_guard lock(Lock);
        return Levels;
    }
};

class TLoggedBacklight final : public IBacklight {
  public:
    explicit TLoggedBacklight(std::shared_ptr<TPanelLog> log) : FLog(std::move(log)) {}
    bool SetLevel(uint16_t level) override {
        std::lock_guard lock(FLog->Lock);
        FLog->Levels.push_back(level);
        return true;
    }

  private:
    std::shared_ptr<TPanelLog> FLog;
};

// A camera frame of one colour, as a UVC camera sends it.
std::vector<uint8_t> Frame(uint8_t value) {
    return MakeUvcFrame(
        EncodeJpeg(std::vector<uint8_t>(320 * 240 * 3, value), 320, 240, 100, false, ss444));
}

class ServiceAutoBrightness : public ::testing::Test {
  protected:
    void Start(const std::string& config) {
        WriteText(Home / "config.ini", config);
        TServiceParts parts;
        parts.Devices = {false, {Camera.Moniker()}};
        parts.MakeDisplay = [log = Panel] {
            return TDisplayControls{std::make_unique<TLoggedBacklight>(log), nullptr};
        };
        Service = std::make_unique<TzudaZezede>(Home.Path().string(), std::move(parts));
        Service->ServiceStart();
    }
    // Delivers a frame and waits until the camera holds it as its latest frame.
    void Show(uint8_t value) {
        TCameraClass* camera = CameraAt(*Service, 0);
        ASSERT_NE(camera, nullptr);
        // As a viewer does, so that the next frame is taken in.
        camera->Frames().Release(camera->Frames().Take().Frame);
        Record(value);
        ASSERT_TRUE(camera->Frames().Ready());
    }
    // Delivers a frame and waits until the camera has recorded it; nobody releases the latest
    // frame, as when no viewer watches.
    void Record(uint8_t value) {
        TCameraClass* camera = CameraAt(*Service, 0);
        ASSERT_NE(camera, nullptr);
        const int32_t before = camera->FrameNumber();
        const std::vector<uint8_t> frame = Frame(value);
        ASSERT_TRUE(WaitFor([&] {
            return Camera.Push(frame.data(), frame.size()) && camera->FrameNumber() > before;
        }));
    }
    // One tick as the event loop runs it; the pauses it made.
    int Tick() {
        int pauses = 0;
        Service->AutoBrightness().tmrBrightnessTimer([&] { return ++pauses > 0; });
        return pauses;
    }

    TTempDir Home;
    TPushedDevice Camera{"Cam", TMediaType{MEDIASUBTYPE_MJPG, 320, 240, 24, 400000}};
    std::shared_ptr<TPanelLog> Panel = std::make_shared<TPanelLog>();
    std::unique_ptr<TzudaZezede> Service;
};

TEST_F(ServiceAutoBrightness, TickSetsTheTargetTheLatestFrameGivesAndTheDisplayFollows) {
    Start("[AutoBrightness]\nActive=1\nSource=Cam\n[Cam]\nActive=1\n");
    TBrightnessThread* thread = Service->AutoBrightness().Thread();
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->Current(), 100);
    EXPECT_EQ(thread->Target(), 100); // nothing moves before the first measurement

    EXPECT_EQ(Tick(), 0); // no frame yet: no level
    EXPECT_EQ(thread->Target(), 100);
    EXPECT_TRUE(Service->AutoBrightness().Enabled());

    Show(255);
    EXPECT_EQ(Tick(), 24); // one pause per sampled row of 240
    EXPECT_EQ(thread->Target(), 199);
    EXPECT_TRUE(Service->AutoBrightness().Enabled()); // enabled again after the measurement
    ASSERT_TRUE(WaitFor([&] { return Panel->Get().size() >= 3; }));
    EXPECT_EQ(Panel->Get()[0], 101);

    Show(0);
    Tick();
    EXPECT_EQ(thread->Target(), 0);

    Service->ServiceStop();
    EXPECT_EQ(Service->AutoBrightness().Thread(), nullptr);
    EXPECT_EQ(Service->AutoBrightness().SourceName(), "");
    EXPECT_EQ(Service->AutoBrightness().NextTick(), std::nullopt);
    EXPECT_FALSE(Service->AutoBrightness().Enabled());
    const std::size_t applied = Panel->Get().size();
    EXPECT_EQ(Tick(), 0); // a tick that comes late finds nothing to measure
    EXPECT_EQ(Panel->Get().size(), applied);
}

// Nobody watches the live view, so the latest frame stays the first one recorded; the
// measurement still follows the scene from one tick to the next.
TEST_F(ServiceAutoBrightness, WithoutViewersTheMeasurementFollowsTheScene) {
    Start("[AutoBrightness]\nActive=1\nSource=Cam\n[Cam]\nActive=1\n");
    TBrightnessThread* thread = Service->AutoBrightness().Thread();
    ASSERT_NE(thread, nullptr);
    Record(255);
    Tick();
    EXPECT_EQ(thread->Target(), 199);
    Record(0);
    Tick();
    EXPECT_EQ(thread->Target(), 0);
    Record(128);
    Record(128);
    Tick();
    EXPECT_EQ(thread->Target(), 100);
    Service->ServiceStop();
}

TEST_F(ServiceAutoBrightness, AnAbandonedMeasurementKeepsTheTarget) {
    Start("[AutoBrightness]\nActive=1\nSource=Cam\n[Cam]\nActive=1\n");
    Show(255);
    Service->AutoBrightness().tmrBrightnessTimer([] { return false; }); // a signal came: give up
    EXPECT_EQ(Service->AutoBrightness().Thread()->Target(), 100);
    EXPECT_TRUE(Service->AutoBrightness().Enabled());
    Service->ServiceStop();
}

TEST_F(ServiceAutoBrightness, SwitchedOffMakesNoThreadAndTheTickDoesNothing) {
    Start("[AutoBrightness]\nActive=0\nSource=Cam\n[Cam]\nActive=1\n");
    EXPECT_EQ(Service->AutoBrightness().Thread(), nullptr);
    EXPECT_FALSE(Service->AutoBrightness().Enabled());
    Show(255);
    EXPECT_EQ(Tick(), 0);
    Service->ServiceStop();
    EXPECT_TRUE(Panel->Get().empty());
}

// The stop comes while the tick's thread is in the middle of a measurement (slowed down to 5 ms a
// row, so that it is still under way): the stop waits for it before any camera goes, and ticks
// that come after find nothing to measure.
TEST_F(ServiceAutoBrightness, StopDuringAMeasurementWaitsForItAndEndsItEarly) {
    Start("[AutoBrightness]\nActive=1\nSource=Cam\n[Cam]\nActive=1\n");
    Show(255);
    std::promise<void> measuring;
    std::atomic<bool> done{false};
    std::atomic<int> measurements{0};
    std::jthread ticks([&] {
        while (!done.load()) {
            int rows = 0;
            Service->AutoBrightness().tmrBrightnessTimer([&] {
                if (++rows == 2 && measurements.load() == 0)
                    measuring.set_value();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return true;
            });
            ++measurements;
        }
    });
    measuring.get_future().wait();
    Service->ServiceStop();
    EXPECT_EQ(CameraAt(*Service, 0), nullptr);
    const int after = measurements.load();
    ASSERT_TRUE(WaitFor([&] { return measurements.load() > after + 10; }));
    done = true;
}

} // namespace
} // namespace zz::test
