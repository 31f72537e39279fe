// Concurrency test of V4L2 streaming: repeated start/stop, unplug while frames arrive, and a
// camera that comes back or stalls while the stream runs.
#include <linux/videodev2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Health.h"
#include "capture/CaptureDevice.h"
#include "capture/Utils.h"
#include "capture/v4l2/V4L2Device.h"
#include "support/Daemon.h"
#include "support/FakeV4L2.h"

namespace zz {
namespace {

using test::TFakeNode;
using test::TFakeV4L2;
using test::TFrameSink;

const char* const KCard = "HWTruth UVC Test Camera";

std::vector<uint8_t> Frame(int number) {
    std::vector<uint8_t> bytes(400 + 97 * static_cast<std::size_t>(number),
                               static_cast<uint8_t>(number));
    bytes[0] = 0xFF;
    bytes[1] = 0xD8;
    return bytes;
}

template <class TCase> std::string LegendOf(const testing::TestParamInfo<TCase>& item) {
    return item.param.Legend;
}

// Motion-JPEG at 640x480, as the recorder asks a UVC camera for it.
TMediaType Mjpeg640x480(int64_t timePerFrame) {
    TMediaType mjpg;
    mjpg.Subtype = MEDIASUBTYPE_MJPG;
    mjpg.Width = 640;
    mjpg.Height = 480;
    mjpg.BitCount = 24;
    mjpg.AvgTimePerFrame = timePerFrame;
    return mjpg;
}

struct TRoundsCase {
    const char* Legend;
    int Rounds;
    std::size_t FramesPerRound; // frames awaited before Stop; 0: Stop at once
};

const TRoundsCase RoundsCases[] = {
    {"StopAfterAFrame", 20, 1},
    {"StopAfterSeveralFrames", 8, 5},
    {"StopRightAfterStart", 20, 0},
};

class StreamRoundsTest : public testing::TestWithParam<TRoundsCase> {};

TEST_P(StreamRoundsTest, EveryRoundStopsCleanlyAndDeliversWholeFrames) {
    TFakeNode node = test::UvcCameraNode("/dev/video0", KCard);
    node.Frames = {Frame(0), Frame(1), Frame(2)};
    TFakeV4L2 fake({node});
    std::vector<TMoniker> devices = EnumerateV4L2Devices(fake);
    ASSERT_EQ(devices.size(), 1u);
    std::unique_ptr<ICaptureDevice> device;
    ASSERT_EQ(devices[0]->Bind(device), 0);
    ASSERT_EQ(device->SetFormat(Mjpeg640x480(333333)), 0);

    TFrameSink sink;
    std::size_t awaited = 0;
    for (int round = 0; round < GetParam().Rounds; ++round) {
        ASSERT_EQ(device->Start(sink), 0) << "round " << round;
        awaited = std::max(awaited, sink.Count()) + GetParam().FramesPerRound;
        ASSERT_TRUE(sink.WaitForFrames(awaited)) << "round " << round;
        device->Stop();
        // Once Stop has returned no callback runs: the count stays put.
        awaited = sink.Count();
        EXPECT_EQ(fake.Stats().Mappings, 0) << "round " << round;
    }
    device->Stop();
    EXPECT_EQ(sink.Count(), awaited);
    for (const std::vector<uint8_t>& got : sink.Frames()) {
        const bool known = got == Frame(0) || got == Frame(1) || got == Frame(2);
        EXPECT_TRUE(known) << "a frame of " << got.size() << " bytes";
    }
    device.reset();
    EXPECT_EQ(fake.Stats().OpenFds, 0);
    EXPECT_EQ(fake.Stats().AllocatedBuffers, 0);
}

INSTANTIATE_TEST_SUITE_P(V4L2, StreamRoundsTest, testing::ValuesIn(RoundsCases),
                         LegendOf<TRoundsCase>);

TEST(V4L2StreamConcurrencyTest, UnplugFromAnotherThreadWhileStreaming) {
    TFakeNode node = test::UvcCameraNode("/dev/video0", KCard);
    node.Frames = {Frame(0), Frame(1)};
    TFakeV4L2 fake({node});
    std::vector<TMoniker> devices = EnumerateV4L2Devices(fake);
    ASSERT_EQ(devices.size(), 1u);
    std::unique_ptr<ICaptureDevice> device;
    ASSERT_EQ(devices[0]->Bind(device), 0);
    ASSERT_EQ(device->SetFormat(Mjpeg640x480(0)), 0); // at the driver's own rate
    TFrameSink sink;
    ASSERT_EQ(device->Start(sink), 0);
    ASSERT_TRUE(sink.WaitForFrames(3));
    fake.Unplug("/dev/video0");
    ASSERT_TRUE(
        fake.WaitFor([](const test::TFakeStats& stats) { return stats.HangupAnswers >= 1; }));
    device->Stop();
    device.reset();
    EXPECT_EQ(fake.Stats().OpenFds, 0);
    EXPECT_EQ(fake.Stats().Mappings, 0);
}

// ---------------------------------------------------------------------------------------------
// A camera that goes away and comes back, a stream that stalls.

TFakeNode Camera(const std::string& path, const std::string& card = KCard,
                 const std::string& busInfo = "usb-dummy_hcd.0-1") {
    TFakeNode node = test::UvcCameraNode(path, card);
    node.BusInfo = busInfo;
    node.Frames = {Frame(0), Frame(1), Frame(2)};
    return node;
}

// One camera streaming Motion-JPEG 640x480 at 15 fps with its focus set by hand, reporting to
// its health; the recovery's pauses short so that a test does not wait for seconds.
class CameraComesBack {
  public:
    explicit CameraComesBack(const TV4L2Recovery& recovery = Quick())
        : Fake({Camera("/dev/video0")}) {
        std::vector<TMoniker> devices = EnumerateV4L2Devices(Fake, recovery);
        EXPECT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices.at(0)->Bind(Device), 0);
        EXPECT_EQ(Device->SetFormat(Mjpeg640x480(666666)), 0);
        EXPECT_EQ(Device->CameraControl()->SetFocus(100, CameraControl_Flags_Manual), 0);
        Device->SetHealth(Health);
    }
    ~CameraComesBack() {
        Device->Stop();
        Device.reset();
        const test::TFakeStats stats = Fake.Stats();
        EXPECT_EQ(stats.OpenFds, 0);
        EXPECT_EQ(stats.OpenWatches, 0);
        EXPECT_EQ(stats.Mappings, 0);
        EXPECT_EQ(stats.AllocatedBuffers, 0);
    }

    static TV4L2Recovery Quick() {
        TV4L2Recovery recovery;
        recovery.MinStall = std::chrono::milliseconds(300);
        recovery.StallIntervals = 2;
        recovery.FirstPause = std::chrono::milliseconds(20);
        recovery.MaxPause = std::chrono::milliseconds(2000);
        return recovery;
    }

    void Start() { ASSERT_EQ(Device->Start(Sink), 0); }
    // Starts the stream (and sees frames flow, unless told not to wait for them), then
    // unplugs /dev/video0 and sees the device wait for the camera to come back.
    void StreamThenUnplug(bool waitForFrames = true) {
        Start();
        if (waitForFrames) {
            ASSERT_TRUE(FramesFlow());
        }
        Fake.Unplug("/dev/video0");
        ASSERT_TRUE(WaitsForTheCamera());
    }
    // The device waits on its watch of /dev for the camera to come back.
    bool WaitsForTheCamera() {
        const int polls = Fake.Stats().WatchPolls;
        return Fake.WaitFor([&](const test::TFakeStats& stats) {
            return stats.OpenWatches == 1 && stats.WatchPolls > polls;
        });
    }
    TCameraState State() const { return TCameraState(Health->State.State()); }
    std::string Reason() const { return Health->State.Read().Reason; }
    // Frames flow (again): more than there were.
    bool FramesFlow() { return Sink.WaitForFrames(Sink.Count() + 3); }
    // The camera at path has the format, rate and focus put in force before it went away.
    void ExpectSettingsInForce(const std::string& path) {
        const v4l2_pix_format format = Fake.Format(path);
        EXPECT_EQ(format.pixelformat, V4L2_PIX_FMT_MJPEG) << path;
        EXPECT_EQ(format.width, 640u) << path;
        EXPECT_EQ(format.height, 480u) << path;
        const v4l2_fract interval = Fake.Interval(path);
        EXPECT_EQ(interval.numerator * 15, interval.denominator) << path;
        EXPECT_EQ(Fake.ControlValue(path, V4L2_CID_FOCUS_AUTO), 0) << path;
        EXPECT_EQ(Fake.ControlValue(path, V4L2_CID_FOCUS_ABSOLUTE), 100) << path;
    }

    TFakeV4L2 Fake;
    std::unique_ptr<ICaptureDevice> Device;
    std::shared_ptr<TCameraHealth> Health = std::make_shared<TCameraHealth>("Front");
    TFrameSink Sink;
};

struct TReturnCase {
    const char* Legend;
    bool BeforeFirstFrame; // unplugged before the stream delivered anything
    const char* ReturnsAs; // the node name it comes back under
};

const TReturnCase ReturnCases[] = {
    {"MidStreamSameNode", false, "/dev/video0"},
    {"MidStreamOtherNode", false, "/dev/video2"},
    {"BeforeFirstFrameSameNode", true, "/dev/video0"},
    {"BeforeFirstFrameOtherNode", true, "/dev/video3"},
};

class CameraReturnTest : public testing::TestWithParam<TReturnCase> {};

TEST_P(CameraReturnTest, FramesFlowAgainWithTheSettingsInForce) {
    CameraComesBack camera;
    if (GetParam().BeforeFirstFrame)
        camera.Fake.Stall("/dev/video0", -1); // nothing comes before the unplug
    ASSERT_NO_FATAL_FAILURE(camera.StreamThenUnplug(!GetParam().BeforeFirstFrame));
    EXPECT_EQ(camera.State(), TCameraState::csLost);
    EXPECT_EQ(camera.Reason(), "/dev/video0 went away");
    const std::size_t before = camera.Sink.Count();

    camera.Fake.Plug(Camera(GetParam().ReturnsAs));
    ASSERT_TRUE(camera.FramesFlow());
    EXPECT_GT(camera.Sink.Count(), before);
    EXPECT_EQ(camera.State(), TCameraState::csRecording);
    EXPECT_EQ(camera.Reason(), std::string("back as ") + GetParam().ReturnsAs);
    EXPECT_EQ(camera.Health->Reconnections.Get(), 1u);
    camera.ExpectSettingsInForce(GetParam().ReturnsAs);
    for (const std::vector<uint8_t>& got : camera.Sink.Frames()) {
        EXPECT_TRUE(got == Frame(0) || got == Frame(1) || got == Frame(2));
    }

    // And once more: a loose cable comes and goes.
    camera.Fake.Unplug(GetParam().ReturnsAs);
    ASSERT_TRUE(camera.WaitsForTheCamera());
    camera.Fake.Plug(Camera("/dev/video5"));
    ASSERT_TRUE(camera.FramesFlow());
    EXPECT_EQ(camera.Health->Reconnections.Get(), 2u);
    camera.ExpectSettingsInForce("/dev/video5");
}

INSTANTIATE_TEST_SUITE_P(V4L2, CameraReturnTest, testing::ValuesIn(ReturnCases),
                         LegendOf<TReturnCase>);

struct TStrangerCase {
    const char* Legend;
    const char* Card;
    const char* BusInfo;
};

const TStrangerCase StrangerCases[] = {
    {"OtherCard", "Another Camera", "usb-dummy_hcd.0-1"},
    {"SameModelOnAnotherPort", KCard, "usb-dummy_hcd.0-2"},
};

class CameraStrangerTest : public testing::TestWithParam<TStrangerCase> {};

TEST_P(CameraStrangerTest, AnotherDeviceIsNotTakenForTheCamera) {
    CameraComesBack camera;
    ASSERT_NO_FATAL_FAILURE(camera.StreamThenUnplug());
    const std::size_t before = camera.Sink.Count();
    const int streamOns = camera.Fake.Stats().StreamOns;

    // The stranger is looked at (the watch fires) and left alone.
    camera.Fake.Plug(Camera("/dev/video2", GetParam().Card, GetParam().BusInfo));
    ASSERT_TRUE(camera.WaitsForTheCamera());
    EXPECT_EQ(camera.Fake.Stats().StreamOns, streamOns);
    EXPECT_EQ(camera.Sink.Count(), before);
    EXPECT_EQ(camera.State(), TCameraState::csLost);
    EXPECT_EQ(camera.Health->Reconnections.Get(), 0u);

    // The camera itself is.
    camera.Fake.Plug(Camera("/dev/video3"));
    ASSERT_TRUE(camera.FramesFlow());
    EXPECT_EQ(camera.Reason(), "back as /dev/video3");
}

INSTANTIATE_TEST_SUITE_P(V4L2, CameraStrangerTest, testing::ValuesIn(StrangerCases),
                         LegendOf<TStrangerCase>);

TEST(V4L2RecoveryTest, StopWhileTheCameraIsAwayEndsTheWait) {
    CameraComesBack camera;
    ASSERT_NO_FATAL_FAILURE(camera.StreamThenUnplug());
    // A camera that never comes back: the wait is on the watch alone (no timeout, no rescans).
    const int polls = camera.Fake.Stats().WatchPolls;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(camera.Fake.Stats().WatchPolls, polls);
    camera.Device->Stop(); // returns: the stop event ends the wait
    EXPECT_EQ(camera.Fake.Stats().OpenWatches, 0);
}

TEST(V4L2RecoveryTest, UnplugDuringAStopLeavesNothingBehind) {
    for (int round = 0; round < 10; ++round) {
        // The destructor checks that no fd, watch, mapping or buffer is left.
        CameraComesBack camera;
        camera.Start();
        // Stopped before or after the first frame, the unplug racing the stop.
        std::jthread unplug([&] { camera.Fake.Unplug("/dev/video0"); });
        if (round % 2 == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        camera.Device->Stop();
        unplug.join();
        EXPECT_EQ(camera.Fake.Stats().OpenWatches, 0) << "round " << round;
        EXPECT_EQ(camera.Fake.Stats().Mappings, 0) << "round " << round;
    }
}

TEST(V4L2RecoveryTest, AStallWithoutAnErrorRestartsTheStream) {
    CameraComesBack camera;
    camera.Start();
    ASSERT_TRUE(camera.FramesFlow());
    camera.Fake.Stall("/dev/video0", 0); // this stream only
    ASSERT_TRUE(
        test::WaitFor([&] { return camera.Health->Stalls.Get() == 1; }, std::chrono::seconds(30)));
    ASSERT_TRUE(camera.FramesFlow());
    EXPECT_EQ(camera.State(), TCameraState::csRecording);
    EXPECT_EQ(camera.Reason(), "stream restarted");
    // Stalled, then recording again (the recorder, not the device, says the first recording).
    EXPECT_EQ(camera.Health->State.Read().Changes, 2u);
    EXPECT_EQ(camera.Fake.Stats().StreamOns, 2);
    EXPECT_EQ(camera.Health->Reconnections.Get(), 0u);
}

TEST(V4L2RecoveryTest, ADeviceThatKeepsFailingIsRestartedWithGrowingPausesAndReopened) {
    const TV4L2Recovery recovery = CameraComesBack::Quick();
    CameraComesBack camera(recovery);
    camera.Start();
    ASSERT_TRUE(camera.FramesFlow());
    const int opens = camera.Fake.Stats().Opens;
    camera.Fake.Stall("/dev/video0", -1);
    constexpr int KRestarts = 6;
    ASSERT_TRUE(camera.Fake.WaitFor(
        [](const test::TFakeStats& stats) { return stats.StreamOns >= 1 + KRestarts; }));
    const test::TFakeStats stats = camera.Fake.Stats();
    // Between two stream starts at least the stall time and the pause, which doubles.
    for (int restart = 1; restart <= KRestarts; ++restart) {
        const auto gap = stats.StreamOnTimes[std::size_t(restart)] -
                         stats.StreamOnTimes[std::size_t(restart - 1)];
        EXPECT_GE(gap, recovery.MinStall + RestartPause(recovery, restart)) << restart;
    }
    EXPECT_EQ(RestartPause(recovery, 1), recovery.FirstPause);
    EXPECT_EQ(RestartPause(recovery, 2), 2 * recovery.FirstPause);
    EXPECT_EQ(RestartPause(recovery, 30), recovery.MaxPause);
    // Every third restart in a row opens the device again.
    EXPECT_GE(camera.Health->Reconnections.Get(), 2u);
    EXPECT_GE(stats.Opens, opens + 2);
    EXPECT_EQ(camera.Health->Stalls.Get(), uint64_t(stats.StreamOns - 1));
    EXPECT_EQ(camera.State(), TCameraState::csStalled);
    // No busy loop: a poll per wait, not thousands.
    EXPECT_LT(stats.PollCalls, 100 * stats.StreamOns);
}

} // namespace
} // namespace zz
