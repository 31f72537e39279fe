// Tests of the V4L2 capture device over the fake kernel layer and of the real layer's wrappers.
#include <linux/videodev2.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/EventFd.h"
#include "capture/CaptureDevice.h"
#include "capture/Utils.h"
#include "capture/v4l2/V4L2Device.h"
#include "support/FakeV4L2.h"

namespace zz {
namespace {

using test::TFakeFocus;
using test::TFakeNode;
using test::TFakeStats;
using test::TFakeV4L2;
using test::TFrameSink;

constexpr char Card[] = "HWTruth UVC Test Camera";

template <class TCase> std::string LegendOf(const testing::TestParamInfo<TCase>& item) {
    return item.param.Legend;
}

const TGUID GREY = TGUID::FromFourCC("GREY");

// avg is the time per frame in units of 100 ns, so 333333 stands for 30 frames a second; 0 means
// that no interval is known or asked for. bits is 0 for a pixel format whose bit count is not
// known.
TMediaType Media(const TGUID& subtype, int32_t width, int32_t height, uint16_t bits, int64_t avg) {
    TMediaType type;
    type.Subtype = subtype;
    type.Width = width;
    type.Height = height;
    type.BitCount = bits;
    type.AvgTimePerFrame = avg;
    return type;
}

// A media type as one line, compared whole and readable in a failed expectation.
std::string Describe(const TMediaType& type) {
    // Gives for example {47504A4D-0000-0010-8000-00AA00389B71} 640x480 bits 24 avg 333333. A field
    // that is not written here is not compared by the tests that use this text, so a field added
    // to TMediaType has to be added here too.
    return type.Subtype.ToString() + " " + std::to_string(type.Width) + "x" +
           std::to_string(type.Height) + " bits " + std::to_string(type.BitCount) + " avg " +
           std::to_string(type.AvgTimePerFrame);
}

std::vector<std::string> Describe(const std::vector<TMediaType>& types) {
    std::vector<std::string> lines;
    for (const TMediaType& type : types)
        lines.push_back(Describe(type));
    return lines;
}

// A Motion-JPEG-looking frame, different in length and content for every number.
std::vector<uint8_t> Frame(int number) {
    // Frame(0) has 700 bytes, Frame(1) 831 and Frame(5) 1355, so a frame mixed up with another
    // shows in its length alone. The content differs too: byte 2 is 14 in Frame(0) and 45 in
    // Frame(1).
    std::vector<uint8_t> bytes(700 + 131 * static_cast<std::size_t>(number));
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + static_cast<std::size_t>(number) * 31);
    bytes[0] = 0xFF;
    bytes[1] = 0xD8;
    bytes[bytes.size() - 2] = 0xFF;
    bytes[bytes.size() - 1] = 0xD9;
    return bytes;
}

// The one capture device of a fake holding the given node (and anything else listed after it).
std::unique_ptr<ICaptureDevice> BindFirst(TFakeV4L2& fake) {
    // The fake must outlive the returned device, which uses it until its destructor has closed the
    // node.
    std::vector<TMoniker> devices = EnumerateV4L2Devices(fake);
    std::unique_ptr<ICaptureDevice> device;
    // An empty list gives a null device, which callers catch with ASSERT_NE. The check inside is
    // an EXPECT because ASSERT only works in functions that return void.
    if (!devices.empty()) {
        EXPECT_EQ(devices.front()->Bind(device), 0);
    }
    return device;
}

// Nothing of a device is left in the kernel once it is gone.
void ExpectReleased(const TFakeV4L2& fake) {
    // Call it after the device is destroyed: the three numbers tell what is held at the moment,
    // not totals, and a live device still holds its open node.
    const TFakeStats stats = fake.Stats();
    EXPECT_EQ(stats.OpenFds, 0);
    EXPECT_EQ(stats.Mappings, 0);
    EXPECT_EQ(stats.AllocatedBuffers, 0);
}

// ---------------------------------------------------------------------------------------------
// Enumeration: capture nodes by device_caps, named by their card.

struct TEnumerationCase {
    const char* Legend;
    std::vector<TFakeNode> Nodes;
    std::vector<std::string> Names;
};

TFakeNode WithOpenError(TFakeNode node, int error) {
    node.OpenError = error;
    return node;
}

TFakeNode WithCaps(TFakeNode node, uint32_t capabilities, uint32_t deviceCaps) {
    node.Capabilities = capabilities;
    node.DeviceCaps = deviceCaps;
    return node;
}

TFakeNode WithCard(TFakeNode node, std::string card) {
    node.Card = std::move(card);
    return node;
}

// The V4L2 card field has 32 bytes with its terminating NUL, so 31 characters is the longest name
// it can carry.
const std::string Card31(31, 'c');

std::vector<TEnumerationCase> EnumerationCases() {
    using test::LoopbackNode;
    using test::UvcCameraNode;
    using test::UvcMetadataNode;
    using test::VividNode;
    // A node is listed when it can be opened and its capabilities include both video capture and
    // streaming. They are taken from device_caps if the driver sets V4L2_CAP_DEVICE_CAPS and from
    // capabilities otherwise: the old driver's device_caps says metadata, yet the camera must be
    // listed. Names are expected in node order, and an empty list is a valid result.
    return {
        {"MetadataNodeOfTheSameCameraIsLeftOut",
         {UvcCameraNode("/dev/video0", Card), UvcMetadataNode("/dev/video1", Card)},
         {Card}},
        {"EveryDriverInNodeOrder",
         {UvcCameraNode("/dev/video0", Card), UvcMetadataNode("/dev/video1", Card),
          LoopbackNode("/dev/video10"), VividNode("/dev/video20")},
         {Card, "HWT-Loopback", "vivid"}},
        {"NodeThatCannotBeOpenedIsSkipped",
         {WithOpenError(UvcCameraNode("/dev/video0", "Locked Camera"), EACCES),
          UvcMetadataNode("/dev/video1", "Locked Camera"), UvcCameraNode("/dev/video2", "Free")},
         {"Free"}},
        {"LoopbackBeforeItsProducerIsOutputOnly",
         {WithCaps(LoopbackNode("/dev/video10"),
                   V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS,
                   V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING)},
         {}},
        {"CaptureWithoutStreamingIsLeftOut",
         {WithCaps(UvcCameraNode("/dev/video0", Card),
                   V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE | V4L2_CAP_DEVICE_CAPS,
                   V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE)},
         {}},
        // Without V4L2_CAP_DEVICE_CAPS the device_caps field means nothing.
        {"OldDriverWithoutDeviceCapsIsJudgedByCapabilities",
         {WithCaps(UvcCameraNode("/dev/video0", "Old Camera"),
                   V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, V4L2_CAP_META_CAPTURE)},
         {"Old Camera"}},
        {"CardOfThirtyOneCharactersIsKeptWhole",
         {WithCard(UvcCameraNode("/dev/video0", ""), Card31)},
         {Card31}},
        {"NoNodes", {}, {}},
    };
}

class EnumerationTest : public testing::TestWithParam<TEnumerationCase> {};

TEST_P(EnumerationTest, ListsCaptureNodesByCardAndClosesThem) {
    TFakeV4L2 fake(GetParam().Nodes);
    std::vector<std::string> names;
    for (const TMoniker& device : EnumerateV4L2Devices(fake))
        names.push_back(device->FriendlyName());
    EXPECT_EQ(names, GetParam().Names);
    EXPECT_EQ(fake.Stats().OpenFds, 0);
}

INSTANTIATE_TEST_SUITE_P(V4L2, EnumerationTest, testing::ValuesIn(EnumerationCases()),
                         LegendOf<TEnumerationCase>);

TEST(V4L2BindTest, DescriptorBindsTheNodeItNamesAndClosesItWithTheDevice) {
    TFakeV4L2 fake({test::VividNode("/dev/video0"), test::UvcCameraNode("/dev/video1", Card)});
    std::vector<TMoniker> devices = EnumerateV4L2Devices(fake);
    ASSERT_EQ(devices.size(), 2u);
    {
        std::unique_ptr<ICaptureDevice> device;
        ASSERT_EQ(devices[1]->Bind(device), 0);
        ASSERT_NE(device, nullptr);
        // Both descriptors are still alive here, so a count of one shows that they hold no node
        // open themselves and that Bind opened just the node it names.
        EXPECT_EQ(fake.Stats().OpenFds, 1);
        // The camera's node, not vivid's: it has focus control.
        EXPECT_NE(device->CameraControl(), nullptr);
    }
    EXPECT_EQ(fake.Stats().OpenFds, 0);
}

TEST(V4L2BindTest, BindOfACameraUnpluggedSinceEnumerationFailsWithMinusErrno) {
    TFakeV4L2 fake({test::UvcCameraNode("/dev/video0", Card)});
    std::vector<TMoniker> devices = EnumerateV4L2Devices(fake);
    ASSERT_EQ(devices.size(), 1u);
    // The descriptor was made while the node existed and opens it again only at Bind, so a camera
    // pulled out in between shows up there as -ENOENT, with the caller's pointer left null.
    fake.Unplug("/dev/video0");
    std::unique_ptr<ICaptureDevice> device;
    EXPECT_EQ(devices[0]->Bind(device), -ENOENT);
    EXPECT_EQ(device, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The real kernel layer: -errno results, and the poll on a device and a stop eventfd.

struct TSystemPollCase {
    const char* Legend;
    bool DeviceReady;
    bool StopReady;
    bool WithStopFd;
    // The number of ready descriptors, as poll() returns it: 0 for a timeout, 2 when both are
    // ready. A stop signal shows only here, since DeviceEvents covers the device alone.
    int Result;
    short DeviceEvents;
};

constexpr TSystemPollCase SystemPollCases[] = {
    {"NothingReadyTimesOut", false, false, true, 0, 0},
    {"DeviceReady", true, false, true, 1, POLLIN},
    {"StopSignalled", false, true, true, 1, 0},
    {"BothReady", true, true, true, 2, POLLIN},
    {"DeviceReadyWithoutStopFd", true, false, false, 1, POLLIN},
};

class SystemPollTest : public testing::TestWithParam<TSystemPollCase> {};

TEST_P(SystemPollTest, ReportsTheDeviceAndTheStopEvent) {
    const TSystemPollCase& row = GetParam();
    // An eventfd stands in for a device that becomes readable when written.
    TEventFd device;
    TEventFd stop;
    if (row.DeviceReady)
        device.Signal();
    if (row.StopReady)
        stop.Signal();
    // Starts at a value no row expects, so a Poll that leaves events unwritten fails even where 0
    // is expected.
    short events = -1;
    EXPECT_EQ(SystemV4L2Kernel().Poll(device.Get(), row.WithStopFd ? stop.Get() : -1, 0, events),
              row.Result);
    EXPECT_EQ(events, row.DeviceEvents);
}

INSTANTIATE_TEST_SUITE_P(V4L2, SystemPollTest, testing::ValuesIn(SystemPollCases),
                         LegendOf<TSystemPollCase>);

TEST(V4L2SystemKernelTest, FailuresComeBackAsMinusErrno) {
    IV4L2Kernel& kernel = SystemV4L2Kernel();
    EXPECT_EQ(kernel.Open("/nonexistent/video0"), -ENOENT);
    EXPECT_EQ(kernel.Close(-1), -EBADF);
    // /dev/null can be opened but is no V4L2 device, so the ioctl reaches the kernel on a valid
    // descriptor and is refused there with ENOTTY.
    const int fd = kernel.Open("/dev/null");
    ASSERT_GE(fd, 0);
    v4l2_capability capability{};
    EXPECT_EQ(kernel.Ioctl(fd, VIDIOC_QUERYCAP, &capability), -ENOTTY);
    // The system's mmap reports failure as MAP_FAILED, which is not null; the wrapper must turn
    // that into a result code and leave address null.
    void* address = nullptr;
    EXPECT_EQ(kernel.Mmap(4096, -1, 0, address), -EBADF);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(kernel.Close(fd), 0);
}

// ---------------------------------------------------------------------------------------------
// Pixel formats as media types.

struct TPixelFormatCase {
    const char* Legend;
    uint32_t PixelFormat;
    const char* Subtype;
    uint16_t BitCount;
};

// The first group is the V4L2 pixel format code itself, so H264 gives 34363248 although its bit
// count is unknown and reported as 0. YUYV is the exception: its own code is 56595559, but it has
// to become YUY2, 32595559. Formats with subsampled chroma count the average per pixel, which
// makes 12 bits for NV12, YU12 and YV12: 8 for luma and 4 for chroma.
constexpr TPixelFormatCase PixelFormatCases[] = {
    {"YUYV_IsYUY2", V4L2_PIX_FMT_YUYV, "{32595559-0000-0010-8000-00AA00389B71}", 16},
    {"MJPG", V4L2_PIX_FMT_MJPEG, "{47504A4D-0000-0010-8000-00AA00389B71}", 24},
    {"JPEG", V4L2_PIX_FMT_JPEG, "{4745504A-0000-0010-8000-00AA00389B71}", 24},
    {"UYVY", V4L2_PIX_FMT_UYVY, "{59565955-0000-0010-8000-00AA00389B71}", 16},
    {"YVYU", V4L2_PIX_FMT_YVYU, "{55595659-0000-0010-8000-00AA00389B71}", 16},
    {"NV12", V4L2_PIX_FMT_NV12, "{3231564E-0000-0010-8000-00AA00389B71}", 12},
    {"YU12", V4L2_PIX_FMT_YUV420, "{32315559-0000-0010-8000-00AA00389B71}", 12},
    {"YV12", V4L2_PIX_FMT_YVU420, "{32315659-0000-0010-8000-00AA00389B71}", 12},
    {"RGB24", V4L2_PIX_FMT_RGB24, "{33424752-0000-0010-8000-00AA00389B71}", 24},
    {"BGR24", V4L2_PIX_FMT_BGR24, "{33524742-0000-0010-8000-00AA00389B71}", 24},
    {"RGB32", V4L2_PIX_FMT_RGB32, "{34424752-0000-0010-8000-00AA00389B71}", 32},
    {"BGR32", V4L2_PIX_FMT_BGR32, "{34524742-0000-0010-8000-00AA00389B71}", 32},
    {"XRGB32", V4L2_PIX_FMT_XRGB32, "{34325842-0000-0010-8000-00AA00389B71}", 32},
    {"ABGR32", V4L2_PIX_FMT_ABGR32, "{34325241-0000-0010-8000-00AA00389B71}", 32},
    {"GREY", V4L2_PIX_FMT_GREY, "{59455247-0000-0010-8000-00AA00389B71}", 8},
    {"H264_Unknown", V4L2_PIX_FMT_H264, "{34363248-0000-0010-8000-00AA00389B71}", 0},
    {"NV16_Unknown", V4L2_PIX_FMT_NV16, "{3631564E-0000-0010-8000-00AA00389B71}", 0},
};

class PixelFormatTest : public testing::TestWithParam<TPixelFormatCase> {};

TEST_P(PixelFormatTest, SubtypeAndBitCountAndBackAgain) {
    const TPixelFormatCase& row = GetParam();
    EXPECT_EQ(SubtypeOfPixelFormat(row.PixelFormat).ToString(), row.Subtype);
    EXPECT_EQ(BitCountOfPixelFormat(row.PixelFormat), row.BitCount);
    EXPECT_EQ(PixelFormatOfSubtype(SubtypeOfPixelFormat(row.PixelFormat)), row.PixelFormat);
}

INSTANTIATE_TEST_SUITE_P(V4L2, PixelFormatTest, testing::ValuesIn(PixelFormatCases),
                         LegendOf<TPixelFormatCase>);

TEST(V4L2SubtypeTest, SubtypesThatAreNoFourCCHaveNoPixelFormat) {
    // 0 stands for no pixel format. The first group alone is not enough to decide: RGB24's
    // E436EB7D is a number like any other, and only its different tail shows that it is no FourCC.
    EXPECT_EQ(PixelFormatOfSubtype(GUID_NULL), 0u);
    EXPECT_EQ(PixelFormatOfSubtype(SubtypeFromName("RGB24")), 0u); // E436EB7D-524F-...
    // Windows' own "YUYV" subtype is the V4L2 format of the same name, like YUY2.
    EXPECT_EQ(PixelFormatOfSubtype(SubtypeFromName("YUYV")), V4L2_PIX_FMT_YUYV);
}

struct TIntervalCase {
    const char* Legend;
    uint32_t Numerator;
    uint32_t Denominator;
    int64_t TimePerFrame;
};

// The time is numerator * 10,000,000 / denominator, rounded to the nearest whole unit: 1/30 gives
// 333333.3 and so 333333, 1/15 gives 666666.7 and so 666667. A zero denominator gives 0 instead of
// a division by zero. The last row needs a 64-bit product, since 4294967295 * 10,000,000 is far
// beyond 32 bits.
constexpr TIntervalCase IntervalCases[] = {
    {"Fps30", 1, 30, 333333},
    {"Fps15", 1, 15, 666667},
    {"Fps5", 1, 5, 2000000},
    {"TwoOver25", 2, 25, 800000},
    {"NtscRate", 1001, 30000, 333667},
    {"Fps60", 1, 60, 166667},
    {"ZeroDenominator", 1, 0, 0},
    {"OneSecond", 1, 1, 10000000},
    {"LargestNumerator", 0xFFFFFFFFu, 1, 42949672950000000},
};

class IntervalTest : public testing::TestWithParam<TIntervalCase> {};

TEST_P(IntervalTest, IsTimePerFrameIn100NsRounded) {
    const TIntervalCase& row = GetParam();
    EXPECT_EQ(TimePerFrameOfInterval(row.Numerator, row.Denominator), row.TimePerFrame);
}

INSTANTIATE_TEST_SUITE_P(V4L2, IntervalTest, testing::ValuesIn(IntervalCases),
                         LegendOf<TIntervalCase>);

// ---------------------------------------------------------------------------------------------
// Capabilities: one per pixel format and size, at the fastest interval of that size.

struct TCapabilitiesCase {
    const char* Legend;
    TFakeNode Node;
    std::vector<TMediaType> Capabilities;
};

std::vector<TMediaType> VividCapabilities() {
    // vivid lists its intervals slowest first; 2/25 lies between 1/10 and 1/15.
    const struct {
        int32_t Width, Height;
        int64_t Fastest;
    } sizes[] = {{320, 180, 166667}, {640, 360, 250000}, {640, 480, 333333}, {1280, 720, 666667}};
    // RGB3 is the code of V4L2's RGB24 and BX24 that of its XRGB32. NV16 stays in the list with
    // bit count 0, because a format of unknown depth is still a capability.
    const struct {
        TGUID Subtype;
        uint16_t Bits;
    } formats[] = {{MEDIASUBTYPE_YUY2, 16},         {TGUID::FromFourCC("UYVY"), 16},
                   {TGUID::FromFourCC("NV12"), 12}, {TGUID::FromFourCC("RGB3"), 24},
                   {TGUID::FromFourCC("BX24"), 32}, {GREY, 8},
                   {TGUID::FromFourCC("NV16"), 0}};
    std::vector<TMediaType> result;
    // Formats are the outer loop and sizes the inner one, which is the order expected from the
    // device: 7 formats with 4 sizes each make 28 capabilities.
    for (const auto& format : formats) {
        for (const auto& size : sizes)
            result.push_back(
                Media(format.Subtype, size.Width, size.Height, format.Bits, size.Fastest));
    }
    return result;
}

TFakeNode WithoutIntervals(TFakeNode node) {
    for (test::TFakePixelFormat& format : node.Formats) {
        for (test::TFakeFrameSize& size : format.Sizes)
            size.Intervals.clear();
    }
    return node;
}

std::vector<TCapabilitiesCase> CapabilitiesCases() {
    const TGUID& MJPG = MEDIASUBTYPE_MJPG;
    const TGUID& YUY2 = MEDIASUBTYPE_YUY2;
    // Each size appears once per format, however many intervals it has. For the camera's 1280x720
    // that is 1000000, or 10 frames a second, as YUY2 but 333333 as MJPG. A range gives two
    // entries, the largest size first, and a size without intervals is still listed, with a time
    // per frame of 0.
    return {
        {"UvcCamera",
         test::UvcCameraNode("/dev/video0", Card),
         {Media(YUY2, 640, 480, 16, 333333), Media(YUY2, 1280, 720, 16, 1000000),
          Media(MJPG, 640, 480, 24, 333333), Media(MJPG, 1280, 720, 24, 333333),
          Media(MJPG, 1920, 1080, 24, 333333)}},
        {"Vivid", test::VividNode("/dev/video0"), VividCapabilities()},
        {"Loopback", test::LoopbackNode("/dev/video0"), {Media(MJPG, 640, 480, 24, 333333)}},
        // Ranges give their largest and smallest size, at the range's shortest interval.
        {"StepwiseAndContinuousRanges",
         test::StepwiseNode("/dev/video0", "Step Camera"),
         {Media(GREY, 1920, 1080, 8, 166667), Media(GREY, 160, 120, 8, 166667),
          Media(MJPG, 1280, 720, 24, 400000), Media(MJPG, 320, 240, 24, 400000)}},
        {"SizesWithoutIntervals",
         WithoutIntervals(test::UvcCameraNode("/dev/video0", Card)),
         {Media(YUY2, 640, 480, 16, 0), Media(YUY2, 1280, 720, 16, 0), Media(MJPG, 640, 480, 24, 0),
          Media(MJPG, 1280, 720, 24, 0), Media(MJPG, 1920, 1080, 24, 0)}},
    };
}

class CapabilitiesTest : public testing::TestWithParam<TCapabilitiesCase> {};

TEST_P(CapabilitiesTest, OnePerFormatAndSizeAtItsFastestInterval) {
    TFakeV4L2 fake({GetParam().Node});
    std::unique_ptr<ICaptureDevice> device = BindFirst(fake);
    ASSERT_NE(device, nullptr);
    std::vector<TMediaType> capabilities;
    const int count = device->GetNumberOfCapabilities();
    for (int i = 0; i < count; ++i) {
        TMediaType type;
        ASSERT_EQ(device->GetStreamCaps(i, type), 0) << i;
        capabilities.push_back(type);
    }
    EXPECT_EQ(Describe(capabilities), Describe(GetParam().Capabilities));
    // Valid indexes run from 0 to count - 1; the first one past the end and a negative one must
    // both be refused.
    TMediaType untouched;
    EXPECT_EQ(device->GetStreamCaps(count, untouched), -EINVAL);
    EXPECT_EQ(device->GetStreamCaps(-1, untouched), -EINVAL);
}

INSTANTIATE_TEST_SUITE_P(V4L2, CapabilitiesTest, testing::ValuesIn(CapabilitiesCases()),
                         LegendOf<TCapabilitiesCase>);

// ---------------------------------------------------------------------------------------------
// SetFormat then GetFormat: S_FMT and S_PARM in, G_FMT and G_PARM out.

struct TFormatCase {
    const char* Legend;
    TFakeNode Node;
    TMediaType Asked;
    bool Accepted;
    TMediaType InForce;
};

TFakeNode WithoutTimePerFrame(TFakeNode node) {
    node.TimePerFrame = false;
    return node;
}

std::vector<TFormatCase> FormatCases() {
    const TGUID& MJPG = MEDIASUBTYPE_MJPG;
    const TGUID& YUY2 = MEDIASUBTYPE_YUY2;
    const TFakeNode uvc = test::UvcCameraNode("/dev/video0", Card);
    // SetFormat fails when the driver's answer has another subtype or size than asked for, but a
    // different interval is no failure: 400000 asked, 333333 in force, result 0. After a refusal
    // the driver may have moved to its own choice, such as 640x480 for 800x600, so the format has
    // to be read back to be known. A request with no pixel format or with zero size ends with YUY2
    // 640x480 in force.
    return {
        {"UvcMjpgAt15", uvc, Media(MJPG, 1280, 720, 24, 666667), true,
         Media(MJPG, 1280, 720, 24, 666667)},
        {"UvcYuy2IsSetAsYuyv", uvc, Media(YUY2, 1280, 720, 16, 2000000), true,
         Media(YUY2, 1280, 720, 16, 2000000)},
        {"UvcPicksTheNearestInterval", uvc, Media(MJPG, 1920, 1080, 24, 400000), true,
         Media(MJPG, 1920, 1080, 24, 333333)},
        {"NoTimePerFrameKeepsTheDriversInterval", uvc, Media(MJPG, 640, 480, 24, 0), true,
         Media(MJPG, 640, 480, 24, 333333)},
        {"UvcAnswersAnUnofferedSizeWithTheNearest", uvc, Media(MJPG, 800, 600, 24, 333333), false,
         Media(MJPG, 640, 480, 24, 333333)},
        {"VividAnswersMjpgWithYuyv", test::VividNode("/dev/video0"),
         Media(MJPG, 640, 480, 24, 333333), false, Media(YUY2, 640, 480, 16, 10000000)},
        {"LoopbackKeepsItsOnlyFormat", test::LoopbackNode("/dev/video0"),
         Media(YUY2, 640, 480, 16, 333333), false, Media(MJPG, 640, 480, 24, 333333)},
        // Without frame-rate control the fastest enumerated interval stands in.
        {"DriverWithoutFrameRateControl", WithoutTimePerFrame(uvc),
         Media(MJPG, 1280, 720, 24, 1000000), true, Media(MJPG, 1280, 720, 24, 333333)},
        {"SubtypeThatIsNoFourCC", uvc, Media(SubtypeFromName("RGB24"), 640, 480, 24, 333333), false,
         Media(YUY2, 640, 480, 16, 333333)},
        {"ZeroSize", uvc, Media(MJPG, 0, 0, 24, 333333), false, Media(YUY2, 640, 480, 16, 333333)},
        {"StepwiseSizeInRange", test::StepwiseNode("/dev/video0", "Step Camera"),
         Media(GREY, 800, 600, 8, 333333), true, Media(GREY, 800, 600, 8, 333333)},
    };
}

class FormatTest : public testing::TestWithParam<TFormatCase> {};

TEST_P(FormatTest, GetFormatTellsWhatTheDriverPutInForce) {
    const TFormatCase& row = GetParam();
    TFakeV4L2 fake({row.Node});
    std::unique_ptr<ICaptureDevice> device = BindFirst(fake);
    ASSERT_NE(device, nullptr);
    const int result = device->SetFormat(row.Asked);
    if (row.Accepted)
        EXPECT_EQ(result, 0);
    else
        EXPECT_LT(result, 0);
    TMediaType inForce;
    ASSERT_EQ(device->GetFormat(inForce), 0);
    EXPECT_EQ(Describe(inForce), Describe(row.InForce));
}

INSTANTIATE_TEST_SUITE_P(V4L2, FormatTest, testing::ValuesIn(FormatCases()), LegendOf<TFormatCase>);

TEST(V4L2FormatTest, GetFormatOfANodeWithoutVideoFormatsFails) {
    // A metadata node bound by hand: G_FMT for video capture is refused.
    TFakeNode meta = test::UvcMetadataNode("/dev/video1", Card);
    // Enumeration would leave a plain metadata node out, and BindFirst would give null, so capture
    // is added to its capabilities. Bind then works, but there is no format to list as a
    // capability or to report from GetFormat.
    meta.DeviceCaps |= V4L2_CAP_VIDEO_CAPTURE;
    TFakeV4L2 fake({meta});
    std::unique_ptr<ICaptureDevice> device = BindFirst(fake);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetNumberOfCapabilities(), 0);
    TMediaType type;
    EXPECT_EQ(device->GetFormat(type), -EINVAL);
}

// ---------------------------------------------------------------------------------------------
// Focus: range and modes from Focus, Absolute and Focus, Automatic Continuous.

struct TFocusRangeCase {
    const char* Legend;
    std::optional<TFakeFocus> Focus;
    bool HasControl;
    TFocusRange Range;
};

TFakeFocus MakeFocus(bool absolute, bool automatic, int32_t min = 0, int32_t max = 250,
                     int32_t step = 5, int32_t defaultValue = 0) {
    TFakeFocus focus;
    focus.Absolute = absolute;
    focus.Auto = automatic;
    focus.Min = min;
    focus.Max = max;
    focus.Step = step;
    focus.Default = defaultValue;
    return focus;
}

// CapsFlags is 1 for automatic focus, 2 for manual and 3 for both, following which of the two
// controls exist. AutoOnly is built with the default range up to 250 but must report zeros,
// because without the absolute control there is no position to set.
const TFocusRangeCase FocusRangeCases[] = {
    {"UvcCamera", MakeFocus(true, true), true, {0, 250, 5, 0, 3}},
    {"AnotherRange", MakeFocus(true, true, 10, 1000, 2, 500), true, {10, 1000, 2, 500, 3}},
    {"AbsoluteOnly", MakeFocus(true, false, 0, 255, 5, 68), true, {0, 255, 5, 68, 2}},
    {"AutoOnly", MakeFocus(false, true), true, {0, 0, 0, 0, 1}},
    {"NoFocusControls", std::nullopt, false, {}},
};

class FocusRangeTest : public testing::TestWithParam<TFocusRangeCase> {};

TEST_P(FocusRangeTest, RangeAndModesFromTheControls) {
    const TFocusRangeCase& row = GetParam();
    TFakeNode node = test::UvcCameraNode("/dev/video0", Card);
    node.Focus = row.Focus;
    TFakeV4L2 fake({node});
    std::unique_ptr<ICaptureDevice> device = BindFirst(fake);
    ASSERT_NE(device, nullptr);
    ICameraControl* control = device->CameraControl();
    ASSERT_EQ(control != nullptr, row.HasControl);
    if (control == nullptr)
        return;
    // Filled with -1 so that a field GetFocusRange leaves untouched is caught, also in the row
    // that expects zeros.
    TFocusRange range{-1, -1, -1, -1, -1};
    ASSERT_EQ(control->GetFocusRange(range), 0);
    EXPECT_EQ(range.Min, row.Range.Min);
    EXPECT_EQ(range.Max, row.Range.Max);
    EXPECT_EQ(range.SteppingDelta, row.Range.SteppingDelta);
    EXPECT_EQ(range.Default, row.Range.Default);
    EXPECT_EQ(range.CapsFlags, row.Range.CapsFlags);
}

INSTANTIATE_TEST_SUITE_P(V4L2, FocusRangeTest, testing::ValuesIn(FocusRangeCases),
                         LegendOf<TFocusRangeCase>);

TEST(V4L2FocusTest, VividHasNoFocusControl) {
    TFakeV4L2 fake({test::VividNode("/dev/video0")});
    std::unique_ptr<ICaptureDevice> device = BindFirst(fake);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->CameraControl(), nullptr);
}

// Steps applied in order to one camera; after each, the result and both controls.
struct TFocusStep {
    const char* Legend;
    int32_t Value;
    int32_t Flags;
    int Result;
    int32_t Auto;     // V4L2_CID_FOCUS_AUTO afterwards
    int32_t Absolute; // V4L2_CID_FOCUS_ABSOLUTE afterwards
};

struct TFocusSetCase {
    const char* Legend;
    TFakeFocus Focus;
    std::vector<TFocusStep> Steps;
};

// A position is limited to the range and brought onto the step: 1000 becomes 250, and 62 with step
// 5 becomes 60. The value given with the auto flag is ignored, so 40 leaves the position at 0.
// Just one of the two flags must be set; otherwise the result is -EINVAL and both controls stay as
// they were. A mode whose control is missing gives -ENOTTY, and in AutoOnly the failed manual call
// must leave automatic focus on.
const TFocusSetCase FocusSetCases[] = {
    {"UvcCameraAutoThenManual",
     MakeFocus(true, true),
     {
         {"auto", 40, CameraControl_Flags_Auto, 0, 1, 0},
         // Auto focus goes off first, or uvcvideo refuses the position with EACCES.
         {"manual 125", 125, CameraControl_Flags_Manual, 0, 0, 125},
         {"manual beyond the range is clamped", 1000, CameraControl_Flags_Manual, 0, 0, 250},
         {"manual off the step is rounded", 62, CameraControl_Flags_Manual, 0, 0, 60},
         {"auto again keeps the position", 0, CameraControl_Flags_Auto, 0, 1, 60},
         {"manual 0 after auto", 0, CameraControl_Flags_Manual, 0, 0, 0},
         {"both flags", 10, CameraControl_Flags_Auto | CameraControl_Flags_Manual, -EINVAL, 0, 0},
         {"no flag", 10, 0, -EINVAL, 0, 0},
     }},
    {"AbsoluteOnly",
     MakeFocus(true, false),
     {
         {"auto is not there", 0, CameraControl_Flags_Auto, -ENOTTY, 0, 0},
         {"manual 100", 100, CameraControl_Flags_Manual, 0, 0, 100},
     }},
    {"AutoOnly",
     MakeFocus(false, true),
     {
         {"manual is not there", 100, CameraControl_Flags_Manual, -ENOTTY, 1, 0},
         {"auto", 0, CameraControl_Flags_Auto, 0, 1, 0},
     }},
};

class FocusSetTest : public testing::TestWithParam<TFocusSetCase> {};

TEST_P(FocusSetTest, ModesReachTheControls) {
    TFakeNode node = test::UvcCameraNode("/dev/video0", Card);
    node.Focus = GetParam().Focus;
    TFakeV4L2 fake({node});
    std::unique_ptr<ICaptureDevice> device = BindFirst(fake);
    ASSERT_NE(device, nullptr);
    ICameraControl* control = device->CameraControl();
    ASSERT_NE(control, nullptr);
    for (const TFocusStep& step : GetParam().Steps) {
        SCOPED_TRACE(step.Legend);
        EXPECT_EQ(control->SetFocus(step.Value, step.Flags), step.Result);
        // Only on or off is compared for automatic focus, while the position must match exactly.
        // Both are read from the fake and not through the device, so they show what reached the
        // driver.
        EXPECT_EQ(fake.ControlValue("/dev/video0", V4L2_CID_FOCUS_AUTO) != 0, step.Auto != 0);
        EXPECT_EQ(fake.ControlValue("/dev/video0", V4L2_CID_FOCUS_ABSOLUTE), step.Absolute);
    }
}

INSTANTIATE_TEST_SUITE_P(V4L2, FocusSetTest, testing::ValuesIn(FocusSetCases),
                         LegendOf<TFocusSetCase>);

// ---------------------------------------------------------------------------------------------
// Start: only Motion-JPEG streams.

struct TStartCase {
    const char* Legend;
    TFakeNode Node;
    std::optional<TMediaType> Format; // set before Start, when given
    int Result;
};

TFakeNode JpegNode() {
    TFakeNode node = test::LoopbackNode("/dev/video0");
    node.Formats.front().PixelFormat = V4L2_PIX_FMT_JPEG;
    node.Formats.front().Description = "JFIF JPEG";
    return node;
}

std::vector<TStartCase> StartCases() {
    // What counts is the format in force when Start is called. The camera starts out in YUYV and
    // is refused until SetFormat has chosen MJPG, while the loopback node is in MJPG already and
    // needs no SetFormat. V4L2 has separate codes for MJPEG and JPEG, and both must stream.
    return {
        {"UvcDefaultYuyvIsRefused", test::UvcCameraNode("/dev/video0", Card), std::nullopt,
         -EINVAL},
        {"VividIsRefused", test::VividNode("/dev/video0"), std::nullopt, -EINVAL},
        {"UvcMjpgStreams", test::UvcCameraNode("/dev/video0", Card),
         Media(MEDIASUBTYPE_MJPG, 1280, 720, 24, 666667), 0},
        {"LoopbackMjpgStreams", test::LoopbackNode("/dev/video0"), std::nullopt, 0},
        {"JpegStreams", JpegNode(), std::nullopt, 0},
    };
}

class StartTest : public testing::TestWithParam<TStartCase> {};

TEST_P(StartTest, StreamsOnlyMotionJpeg) {
    const TStartCase& row = GetParam();
    TFakeV4L2 fake({row.Node});
    {
        std::unique_ptr<ICaptureDevice> device = BindFirst(fake);
        ASSERT_NE(device, nullptr);
        if (row.Format) {
            ASSERT_EQ(device->SetFormat(*row.Format), 0);
        }
        // Declared after the device, so it is destroyed first; the Stop() at the end of the block
        // makes sure that no callback comes once the sink is gone.
        TFrameSink sink;
        EXPECT_EQ(device->Start(sink), row.Result);
        if (row.Result == 0) {
            EXPECT_EQ(fake.Stats().StreamOns, 1);
            EXPECT_EQ(fake.Stats().Mappings, 4);
        } else {
            // Refused before any buffer was asked for.
            EXPECT_EQ(fake.Stats().ReqBufs, 0);
        }
        device->Stop();
    }
    ExpectReleased(fake);
}

INSTANTIATE_TEST_SUITE_P(V4L2, StartTest, testing::ValuesIn(StartCases()), LegendOf<TStartCase>);

// ---------------------------------------------------------------------------------------------
// Streaming.

// A uvcvideo camera set to MJPG 640x480 at 30 frames a second, streaming the given frames.
class V4L2StreamTest : public testing::Test {
  protected:
    // errorFrames holds positions in frames, not frame numbers. excessBytesUsed is added to the
    // length the driver reports for a buffer, to get a length beyond the buffer's end.
    void Open(std::vector<std::vector<uint8_t>> frames, std::vector<std::size_t> errorFrames = {},
              uint32_t excessBytesUsed = 0) {
        TFakeNode node = test::UvcCameraNode("/dev/video0", Card);
        node.Frames = std::move(frames);
        node.ErrorFrames = std::move(errorFrames);
        node.ExcessBytesUsed = excessBytesUsed;
        Fake = std::make_unique<TFakeV4L2>(std::vector<TFakeNode>{node});
        Device = BindFirst(*Fake);
        ASSERT_NE(Device, nullptr);
        ASSERT_EQ(Device->SetFormat(Media(MEDIASUBTYPE_MJPG, 640, 480, 24, 333333)), 0);
    }

    // Runs after each test of the fixture, so each one also checks that nothing is left behind.
    // The device has to go first: it gives its node and buffers back through the fake, and a live
    // device would still count as holding them. Fake is null if Open was never reached.
    void TearDown() override {
        Device.reset();
        if (Fake)
            ExpectReleased(*Fake);
    }

    // Members are destroyed in reverse order, Sink first and Fake last. Device would then outlive
    // the sink it calls, so TearDown destroys it earlier, which also ends its streaming thread.
    std::unique_ptr<TFakeV4L2> Fake;
    std::unique_ptr<ICaptureDevice> Device;
    TFrameSink Sink;
};

struct TStreamCase {
    const char* Legend;
    std::vector<int> Frames;              // frame numbers the camera sends, in a loop; -1: empty
    std::vector<std::size_t> ErrorFrames; // positions in Frames that come back error-flagged
    std::vector<int> Delivered;           // frame numbers the callback gets first, in order
};

// Delivered is longer than Frames to cover the loop. In the second row position 1 is flagged and
// position 2 is empty, so of 0, 1, empty, 3 only 0 and 3 arrive, then 0 and 3 again.
const TStreamCase StreamCases[] = {
    {"FramesByteForByteInOrder", {0, 1, 2}, {}, {0, 1, 2, 0, 1, 2, 0}},
    {"ErrorFlaggedAndEmptyBuffersAreSkipped", {0, 1, -1, 3}, {1}, {0, 3, 0, 3, 0}},
};

class StreamTest : public V4L2StreamTest, public testing::WithParamInterface<TStreamCase> {};

TEST_P(StreamTest, CallbackGetsEachGoodFrame) {
    const TStreamCase& row = GetParam();
    std::vector<std::vector<uint8_t>> frames;
    for (int number : row.Frames)
        frames.push_back(number < 0 ? std::vector<uint8_t>{} : Frame(number));
    Open(frames, row.ErrorFrames);
    ASSERT_EQ(Device->Start(Sink), 0);
    ASSERT_TRUE(Sink.WaitForFrames(row.Delivered.size()));
    Device->Stop();
    const std::vector<std::vector<uint8_t>> got = Sink.Frames();
    // More frames than asked for may have come in before Stop took effect, so the count is a lower
    // bound and only the first ones are compared.
    ASSERT_GE(got.size(), row.Delivered.size());
    for (std::size_t i = 0; i < row.Delivered.size(); ++i)
        EXPECT_EQ(got[i], Frame(row.Delivered[i])) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(V4L2, StreamTest, testing::ValuesIn(StreamCases), LegendOf<TStreamCase>);

TEST_F(V4L2StreamTest, FrameIsCopiedOutBeforeTheDriverWritesOverItsBuffer) {
    Open({Frame(0), Frame(1)});
    // v4l2loopback's producer writes into buffers the reader has dequeued.
    Sink.OnFrame = [this](std::size_t) { Fake->OverwriteBuffers(0xEE); };
    ASSERT_EQ(Device->Start(Sink), 0);
    // Each callback fills the buffers with 0xEE, so four frames also cover buffers overwritten in
    // an earlier round. The frames received must still be 0, 1, 0, 1 byte for byte, which holds
    // only if the copy is made before the overwrite.
    ASSERT_TRUE(Sink.WaitForFrames(4));
    Device->Stop();
    const std::vector<std::vector<uint8_t>> got = Sink.Frames();
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(got[i], Frame(static_cast<int>(i % 2))) << "frame " << i;
}

TEST_F(V4L2StreamTest, BytesUsedBeyondTheBufferIsCutToTheBuffer) {
    Open({Frame(5)}, {}, 1u << 24);
    ASSERT_EQ(Device->Start(Sink), 0);
    ASSERT_TRUE(Sink.WaitForFrames(2));
    Device->Stop();
    const std::vector<uint8_t> expected = Frame(5);
    const std::vector<uint8_t> got = Sink.Frames().front();
    // The length is cut to the whole buffer and not to the frame's own 1355 bytes, as the reported
    // length, 16777216 too high, does not tell the true one. What follows the frame in the buffer
    // is left out of the comparison.
    ASSERT_EQ(got.size(), Fake->Format("/dev/video0").sizeimage);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
}

TEST_F(V4L2StreamTest, UnplugMidStreamEndsTheStreamQuietly) {
    Open({Frame(0), Frame(1), Frame(2)});
    // number counts delivered frames from 0, so the camera goes away during the third callback.
    // That frame is still kept, and none may follow it.
    Sink.OnFrame = [this](std::size_t number) {
        if (number == 2)
            Fake->Unplug("/dev/video0");
    };
    ASSERT_EQ(Device->Start(Sink), 0);
    // Error-flagged empty buffers, then POLLERR|POLLHUP: the streaming thread leaves.
    ASSERT_TRUE(Fake->WaitFor([](const TFakeStats& stats) { return stats.HangupAnswers >= 1; }));
    // The streaming thread leaves by itself in this test; Stop must still clean up after it, and
    // the second call must find nothing left to do.
    Device->Stop();
    Device->Stop();
    const std::vector<std::vector<uint8_t>> got = Sink.Frames();
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], Frame(static_cast<int>(i))) << "frame " << i;
    // Told once that the device is gone, it did not keep asking.
    EXPECT_LE(Fake->Stats().HangupAnswers, 2);
}

// The handler runs on the device's streaming thread: what it throws (an allocation that fails)
// costs that frame only, never the stream or the process.
TEST_F(V4L2StreamTest, HandlerThatThrowsCostsOneFrame) {
    Open({Frame(0), Frame(1), Frame(2)});
    bool thrown = false;
    Sink.OnFrame = [&](std::size_t number) {
        // std::exchange makes the handler throw a single time, even if a later call brings number
        // 1 again.
        if (number == 1 && !std::exchange(thrown, true))
            throw std::bad_alloc();
    };
    ASSERT_EQ(Device->Start(Sink), 0);
    ASSERT_TRUE(Sink.WaitForFrames(4));
    Device->Stop();
    const std::vector<std::vector<uint8_t>> got = Sink.Frames();
    // Frame 1 of the first round is the one lost; 2 follows at once, and in the second round frame
    // 1 arrives as usual.
    const int expected[] = {0, 2, 0, 1};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(got[i], Frame(expected[i])) << "frame " << i;
}

TEST_F(V4L2StreamTest, StopWhileNoFrameIsDueWakesTheWait) {
    Open({}); // a camera that sends nothing
    ASSERT_EQ(Device->Start(Sink), 0);
    // Waits until the streaming thread has called Poll, so that Stop meets a thread in its waiting
    // loop and not one that is still starting up.
    ASSERT_TRUE(Fake->WaitFor([](const TFakeStats& stats) { return stats.PollCalls >= 1; }));
    Device->Stop();
    // The wait must end through the stop event; a stream that merely ran into a poll timeout would
    // stop too, only later.
    EXPECT_GE(Fake->Stats().StopWakeups, 1);
    EXPECT_EQ(Sink.Count(), 0u);
    EXPECT_EQ(Fake->Stats().AllocatedBuffers, 0);
}

TEST_F(V4L2StreamTest, StopTwiceAndStartAgain) {
    Open({Frame(0), Frame(1)});
    ASSERT_EQ(Device->Start(Sink), 0);
    // A second Start is refused and must leave the running stream alone; the frame awaited next
    // comes from the first one.
    EXPECT_EQ(Device->Start(Sink), -EBUSY);
    ASSERT_TRUE(Sink.WaitForFrames(1));
    Device->Stop();
    Device->Stop();
    EXPECT_EQ(Fake->Stats().Mappings, 0);
    EXPECT_EQ(Fake->Stats().AllocatedBuffers, 0);
    // The sink keeps the frames of both streams. Read after Stop, this count no longer changes, so
    // it is the index of the new stream's first frame.
    const std::size_t before = Sink.Count();
    ASSERT_EQ(Device->Start(Sink), 0);
    ASSERT_TRUE(Sink.WaitForFrames(before + 1));
    Device->Stop();
    // The new stream starts again at the camera's first frame.
    EXPECT_EQ(Sink.Frames()[before], Frame(0));
}

TEST_F(V4L2StreamTest, DestroyingAStreamingDeviceStopsIt) {
    Open({Frame(0)});
    ASSERT_EQ(Device->Start(Sink), 0);
    ASSERT_TRUE(Sink.WaitForFrames(1));
    // No Stop comes before this: the destructor has to end the streaming thread and release the
    // buffers while the sink it calls still exists. TearDown later finds Device empty.
    Device.reset();
    ExpectReleased(*Fake);
}

} // namespace
} // namespace zz
