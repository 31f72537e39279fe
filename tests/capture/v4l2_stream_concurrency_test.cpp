// Concurrency test of V4L2 streaming: repeated start/stop and unplug while frames arrive.
#include <linux/videodev2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/CaptureDevice.h"
#include "capture/Utils.h"
#include "capture/v4l2/V4L2Device.h"
#include "support/FakeV4L2.h"

namespace zz {
namespace {

using test::TFakeNode;
using test::TFakeV4L2;
using test::TFrameSink;

std::vector<uint8_t> Frame(int number) {
    std::vector<uint8_t> bytes(400 + 97 * static_cast<std::size_t>(number),
                               static_cast<uint8_t>(number));
    bytes[0] = 0xFF;
    bytes[1] = 0xD8;
    return bytes;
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
    TFakeNode node = test::UvcCameraNode("/dev/video0", "HWTruth UVC Test Camera");
    node.Frames = {Frame(0), Frame(1), Frame(2)};
    TFakeV4L2 fake({node});
    std::vector<TMoniker> devices = EnumerateV4L2Devices(fake);
    ASSERT_EQ(devices.size(), 1u);
    std::unique_ptr<ICaptureDevice> device = devices[0]->Bind();
    ASSERT_NE(device, nullptr);
    TMediaType mjpg;
    mjpg.Subtype = MEDIASUBTYPE_MJPG;
    mjpg.Width = 640;
    mjpg.Height = 480;
    mjpg.BitCount = 24;
    mjpg.AvgTimePerFrame = 333333;
    ASSERT_EQ(device->SetFormat(mjpg), 0);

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
                         [](const testing::TestParamInfo<TRoundsCase>& item) {
                             return std::string(item.param.Legend);
                         });

TEST(V4L2StreamConcurrencyTest, UnplugFromAnotherThreadWhileStreaming) {
    TFakeNode node = test::UvcCameraNode("/dev/video0", "HWTruth UVC Test Camera");
    node.Frames = {Frame(0), Frame(1)};
    TFakeV4L2 fake({node});
    std::vector<TMoniker> devices = EnumerateV4L2Devices(fake);
    ASSERT_EQ(devices.size(), 1u);
    std::unique_ptr<ICaptureDevice> device = devices[0]->Bind();
    ASSERT_NE(device, nullptr);
    TMediaType mjpg;
    mjpg.Subtype = MEDIASUBTYPE_MJPG;
    mjpg.Width = 640;
    mjpg.Height = 480;
    ASSERT_EQ(device->SetFormat(mjpg), 0);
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

} // namespace
} // namespace zz
