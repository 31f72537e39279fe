// Tests of the virtual cameras: the --virtual-camera option, the pattern camera's formats, focus,
// UVC-style frames and pacing, and the replay camera over AVI files, .jpg directories and
// concatenated .mjpeg streams, good and bad.
#include "capture/virtual/VirtualCamera.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Error.h"
#include "capture/CaptureDevice.h"
#include "capture/Utils.h"
#include "media/mjpegtojpeg.h"
#include "support/FakeCapture.h"
#include "support/Fixtures.h"
#include "support/JpegTestUtil.h"
#include "support/RiffBuilder.h"

namespace zz {
namespace {

using namespace std::chrono_literals;
using namespace test;
using TKind = TVirtualCameraConfig::TKind;

// Turns a case's Legend into the last part of the test's name. GoogleTest accepts only letters,
// digits and underscores there and wants each name once per suite, so a new row needs a Legend of
// its own without spaces or dashes.
template <class TCase> std::string LegendOf(const testing::TestParamInfo<TCase>& item) {
    return item.param.Legend;
}

// Collects what a device streams; keeps the first Limit frames with their arrival times.
class TCollector : public ISampleGrabberCB {
  public:
    // The limit bounds the memory a fast stream can take. It also bounds what can be waited for:
    // WaitFor with a count above the limit can only time out.
    explicit TCollector(std::size_t limit = 200) : FLimit(limit) {}

    int32_t SampleCB(double, void*) override { return 0; }
    // Runs on the device's streaming thread while the test thread reads, so everything happens
    // under the lock. The bytes are copied into a vector of the collector's own, which the test
    // can examine after the stream has stopped.
    int32_t BufferCB(double, const uint8_t* buffer, int32_t length) override {
        std::lock_guard guard(FLock);
        ++FCalls;
        // Frame and time are stored together, so Times()[i] belongs to Frames()[i]. With a limit
        // of 76, the 77th call raises FCalls to 77 and leaves both vectors at 76.
        if (FFrames.size() < FLimit) {
            FFrames.emplace_back(buffer, buffer + length);
            FTimes.push_back(std::chrono::steady_clock::now());
        }
        FChanged.notify_all();
        return 0;
    }
    // Waits (a generous while, for loaded machines) until count frames were kept.
    bool WaitFor(std::size_t count, std::chrono::seconds timeout = 60s) {
        std::unique_lock guard(FLock);
        // The predicate is checked before sleeping and after each wake, so frames that came before
        // the call count and a spurious wake does no harm. Gives false if the frames did not come
        // in time.
        return FChanged.wait_for(guard, timeout, [&] { return FFrames.size() >= count; });
    }
    // Returns a copy made under the lock, since a reference would be read while the streaming
    // thread may still be appending to the vector.
    std::vector<Bytes> Frames() {
        std::lock_guard guard(FLock);
        return FFrames;
    }
    std::vector<std::chrono::steady_clock::time_point> Times() {
        std::lock_guard guard(FLock);
        return FTimes;
    }
    // Counts frames beyond the limit too, so it shows whether anything at all was delivered, which
    // the size of Frames() cannot once the limit is reached.
    std::size_t Calls() {
        std::lock_guard guard(FLock);
        return FCalls;
    }

  private:
    const std::size_t FLimit;
    std::mutex FLock; // guards everything below
    std::condition_variable FChanged;
    std::vector<Bytes> FFrames;
    std::vector<std::chrono::steady_clock::time_point> FTimes;
    std::size_t FCalls = 0;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// parse the test is marked failed but goes on with whatever the config then holds.
TVirtualCameraConfig Parsed(const std::string& text) {
    TVirtualCameraConfig cameraOption;
    std::string error;
    EXPECT_TRUE(ParseVirtualCamera(text, cameraOption, error)) << error;
    return cameraOption;
}

// The local moniker handle goes away on return, so the tests use the device without holding on to
// the moniker that made it.
std::unique_ptr<ICaptureDevice> BindCamera(const std::string& option) {
    TMoniker moniker = MakeVirtualCamera(Parsed(option));
    std::unique_ptr<ICaptureDevice> device;
    EXPECT_EQ(moniker->Bind(device), 0);
    return device;
}

// Starts the device, waits for count frames and stops it.
std::vector<Bytes> Stream(ICaptureDevice& device, std::size_t count) {
    // The limit equals the awaited count, so the result never holds more than count frames,
    // however many more arrive before Stop takes effect.
    TCollector collector(count);
    EXPECT_EQ(device.Start(collector), 0);
    EXPECT_TRUE(collector.WaitFor(count)) << "only " << collector.Frames().size() << " frames";
    // Stop must come before the collector goes out of scope, because the streaming thread calls
    // into it until then. The checks above are EXPECTs so that a timeout still reaches this line.
    device.Stop();
    return collector.Frames();
}

// JPEG stores its lengths and sizes high byte first: 00 21 gives 0 * 256 + 33 = 33. The caller
// makes sure that at + 1 lies inside the bytes.
std::size_t BigEndian16(const Bytes& b, std::size_t at) {
    return std::size_t(b[at]) << 8 | b[at + 1];
}

// The markers of a JPEG image up to and including SOS, each with its segment.
struct TSegment {
    uint8_t Marker;
    Bytes Data; // after the length field
};
// Walks from segment to segment by their lengths instead of searching for FF bytes, so marker-like
// bytes inside a segment are not mistaken for markers. On malformed or cut input it returns what
// it has read so far; a caller who needs the whole header checks that the last marker is SOS (DA).
std::vector<TSegment> HeaderSegments(const Bytes& jpeg) {
    std::vector<TSegment> segments;
    // Skips the two bytes of SOI, which has no length field.
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        // The length counts its own two bytes but not the marker. An APP0 at offset 2 with length
        // 33 holds 31 data bytes, from 6 to 36, and the next marker is at 2 + 2 + 33 = 37.
        const std::size_t length = BigEndian16(jpeg, at + 2);
        if (at + 2 + length > jpeg.size())
            break;
        segments.push_back({jpeg[at + 1], Bytes(jpeg.begin() + std::ptrdiff_t(at + 4),
                                                jpeg.begin() + std::ptrdiff_t(at + 2 + length))});
        // Entropy-coded data follows SOS. It has no segment lengths, so the walk cannot go on past
        // it.
        if (jpeg[at + 1] == 0xDA)
            break;
        at += 2 + length;
    }
    return segments;
}

// Different seeds give different pictures, so frames of one size can be told apart.
// FrameWithEoiInsideApp computes an offset from the same 33; change the two together.
Bytes UvcFrame(int width, int height, int seed) {
    return test::MakeUvcFrame(
        test::EncodeJpeg(test::TestPicture(width, height, seed), width, height, 80), 33);
}

// =============================================================================================
// The option

struct TGoodOption {
    const char* Legend;
    const char* Text;
    const char* Name;
    TKind Kind;
    // Compared for pattern cameras only; the replay rows leave them 0.
    int32_t Width, Height;
    double Fps;
    const char* Path;
    // Tells a rate written in the option from one left out. In the rows where it is false, Fps is
    // expected to be 0.
    bool FpsGiven;
};
// GoogleTest finds this by argument-dependent lookup and uses it when it prints the parameter.
// Without it a failure or a test listing would show the raw bytes of the struct.
void PrintTo(const TGoodOption& c, std::ostream* os) {
    *os << c.Legend;
}

class GoodOptionTest : public testing::TestWithParam<TGoodOption> {};

TEST_P(GoodOptionTest, GivesTheConfig) {
    const TGoodOption& c = GetParam();
    TVirtualCameraConfig cameraOption;
    std::string error;
    // An ASSERT, since the comparisons below mean nothing if the option was refused.
    ASSERT_TRUE(ParseVirtualCamera(c.Text, cameraOption, error)) << error;
    EXPECT_EQ(cameraOption.Name, c.Name);
    EXPECT_EQ(cameraOption.Kind, c.Kind);
    // Only the fields that belong to the kind are compared: a size for a pattern, a path for a
    // replay.
    if (c.Kind == TKind::vkPattern) {
        EXPECT_EQ(cameraOption.Width, c.Width);
        EXPECT_EQ(cameraOption.Height, c.Height);
    } else {
        EXPECT_EQ(cameraOption.Path, c.Path);
    }
    EXPECT_DOUBLE_EQ(cameraOption.Fps, c.Fps);
    EXPECT_EQ(cameraOption.FpsGiven, c.FpsGiven);
}

constexpr TKind P = TKind::vkPattern;
constexpr TKind R = TKind::vkReplay;

// The rows fix where the text is split. The first '=' ends the name, so "a:b@c" is a name and
// "/tmp/x=y.mjpeg" a path. In a replay path only the last '@' can start a rate, and only if a
// plain decimal number follows: "/a@5/b.avi@10" is the path "/a@5/b.avi" at 10 frames per second,
// while "/frames@1e3" stays a path as a whole, with no rate given.
INSTANTIATE_TEST_SUITE_P(
    VirtualOption, GoodOptionTest,
    testing::Values(
        TGoodOption{"PatternVga", "front=pattern:640x480@25", "front", P, 640, 480, 25, "", true},
        TGoodOption{"FractionalRate", "Cam 1=pattern:1280x720@29.97", "Cam 1", P, 1280, 720, 29.97,
                    "", true},
        TGoodOption{"LargestSizeAndRate", "big=pattern:7680x4320@1000", "big", P, 7680, 4320, 1000,
                    "", true},
        TGoodOption{"OddTinySlow", "odd=pattern:641x1@0.5", "odd", P, 641, 1, 0.5, "", true},
        TGoodOption{"KindAndXInAnyCase", "k=PATTERN:320X240@30", "k", P, 320, 240, 30, "", true},
        TGoodOption{"NameWithColonAndAt", "a:b@c=pattern:2x2@1", "a:b@c", P, 2, 2, 1, "", true},
        TGoodOption{"ReplayOwnRate", "r=replay:/data/clip.avi", "r", R, 0, 0, 0, "/data/clip.avi",
                    false},
        TGoodOption{"ReplayWithRate", "r=replay:/data/clip.avi@12.5", "r", R, 0, 0, 12.5,
                    "/data/clip.avi", true},
        TGoodOption{"FirstEqualsSplits", "r=replay:/tmp/x=y.mjpeg", "r", R, 0, 0, 0,
                    "/tmp/x=y.mjpeg", false},
        TGoodOption{"AtNotFollowedByNumberIsPath", "r=replay:/data/clip@night.avi", "r", R, 0, 0, 0,
                    "/data/clip@night.avi", false},
        TGoodOption{"OnlyTheLastAtCounts", "r=replay:/a@5/b.avi@10", "r", R, 0, 0, 10, "/a@5/b.avi",
                    true},
        TGoodOption{"ExponentIsNoNumber", "r=replay:/frames@1e3", "r", R, 0, 0, 0, "/frames@1e3",
                    false},
        TGoodOption{"PathWithColons", "r=replay:c:/x:y", "r", R, 0, 0, 0, "c:/x:y", false}),
    LegendOf<TGoodOption>);

struct TBadOption {
    const char* Legend;
    const char* Text;
    const char* Says; // what the sentence after the option must contain
};
void PrintTo(const TBadOption& c, std::ostream* os) {
    *os << c.Legend;
}

class BadOptionTest : public testing::TestWithParam<TBadOption> {};

// Checks three things of a refusal: the error begins with the option quoted as it was typed, it
// contains the row's text, and the config passed in keeps its name.
TEST_P(BadOptionTest, IsRefusedWithASentenceNamingTheOption) {
    const TBadOption& c = GetParam();
    TVirtualCameraConfig cameraOption;
    // A marker value: if the parser wrote the name before finding the fault further on, the last
    // check would see it.
    cameraOption.Name = "untouched";
    std::string error;
    EXPECT_FALSE(ParseVirtualCamera(c.Text, cameraOption, error));
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // test: 0 if the prefix is there, npos otherwise.
    EXPECT_EQ(error.rfind(std::string("--virtual-camera \"") + c.Text + "\": ", 0), 0u) << error;
    EXPECT_THAT(error, testing::HasSubstr(c.Says));
    EXPECT_EQ(cameraOption.Name, "untouched");
}

// These four are looked for as substrings, so each may be just a part of the full sentence.
// RateRange stops before its closing bracket, which leaves the wording after 1000 open.
constexpr const char* PatternForm = "expected NAME=pattern:WIDTHxHEIGHT@FPS";
constexpr const char* ReplayForm = "expected NAME=replay:PATH[@FPS]";
constexpr const char* SizeRange = "out of range (1x1 to 7680x4320)";
constexpr const char* RateRange = "out of range (above 0, at most 1000";

// The rows separate text that does not have the right form from numbers that do but lie out of
// range. "+640", "1e2", "inf" and a width too large for an int get the sentence about the form; 0,
// 7681 and 1000.5 are read as numbers and get the range. "x=replay:@25" is refused for its form
// because nothing is left as a path once the rate is taken off.
INSTANTIATE_TEST_SUITE_P(
    VirtualOption, BadOptionTest,
    testing::Values(TBadOption{"Empty", "", PatternForm},
                    TBadOption{"NoEquals", "pattern:640x480@25", "or NAME=replay:PATH[@FPS]"},
                    TBadOption{"EmptyName", "=pattern:640x480@25", "non-empty NAME"},
                    TBadOption{"UnknownSource", "x=camera:/dev/video0",
                               "unknown source \"camera\""},
                    TBadOption{"PatternWithoutRate", "x=pattern:640x480", PatternForm},
                    TBadOption{"PatternWithoutColon", "x=pattern", PatternForm},
                    TBadOption{"NoX", "x=pattern:640480@25", PatternForm},
                    TBadOption{"NoWidth", "x=pattern:x480@25", PatternForm},
                    TBadOption{"NoHeight", "x=pattern:640x@25", PatternForm},
                    TBadOption{"EmptyRate", "x=pattern:640x480@", PatternForm},
                    TBadOption{"SignedWidth", "x=pattern:+640x480@25", PatternForm},
                    TBadOption{"NegativeRate", "x=pattern:640x480@-25", PatternForm},
                    TBadOption{"RateWithUnit", "x=pattern:640x480@25fps", PatternForm},
                    TBadOption{"RateInf", "x=pattern:640x480@inf", PatternForm},
                    TBadOption{"RateExponent", "x=pattern:640x480@1e2", PatternForm},
                    TBadOption{"WidthBeyondInt", "x=pattern:99999999999x480@25", PatternForm},
                    TBadOption{"ZeroWidth", "x=pattern:0x480@25", SizeRange},
                    TBadOption{"TooWide", "x=pattern:7681x4320@25", SizeRange},
                    TBadOption{"TooHigh", "x=pattern:7680x4321@25", SizeRange},
                    TBadOption{"ZeroRate", "x=pattern:640x480@0", RateRange},
                    TBadOption{"RateAbove1000", "x=pattern:640x480@1000.5", RateRange},
                    TBadOption{"ReplayWithoutColon", "x=replay", ReplayForm},
                    TBadOption{"ReplayEmptyPath", "x=replay:", ReplayForm},
                    TBadOption{"ReplayOnlyRate", "x=replay:@25", ReplayForm},
                    TBadOption{"ReplayZeroRate", "x=replay:/a.avi@0", RateRange}),
    LegendOf<TBadOption>);

// A camera described in code, without the parser (as a caller that builds cameras itself does),
// meets the same limits: MakeVirtualCamera refuses it with the sentence the parser gives the
// option.
struct TOutOfRangeConfig {
    // Config and Option must describe the same camera, both named "x", since the test compares the
    // two refusals word for word.
    const char* Legend;
    TVirtualCameraConfig Config;
    const char* Option; // the same camera as an option
};
void PrintTo(const TOutOfRangeConfig& c, std::ostream* os) {
    *os << c.Legend;
}

class OutOfRangeConfigTest : public testing::TestWithParam<TOutOfRangeConfig> {};

// Takes the parser's message, cuts off the part that quotes the option, and expects
// MakeVirtualCamera to raise the remainder behind its own prefix. The wording of the limits thus
// appears nowhere in this test, and a change made in only one of the two places fails it.
TEST_P(OutOfRangeConfigTest, MakeRefusesItAsTheParserDoes) {
    const TOutOfRangeConfig& c = GetParam();
    TVirtualCameraConfig unused;
    std::string parsed;
    ASSERT_FALSE(ParseVirtualCamera(c.Option, unused, parsed));
    const std::string prefix = std::string("--virtual-camera \"") + c.Option + "\": ";
    ASSERT_EQ(parsed.rfind(prefix, 0), 0u) << parsed;
    try {
        MakeVirtualCamera(c.Config);
        // Reached only if nothing was thrown. FAIL records the failure and returns from the test
        // body; a TException goes to the handler below.
        FAIL() << "made";
    } catch (const TException& e) {
        EXPECT_EQ(e.what(), "virtual camera \"x\": " + parsed.substr(prefix.size()));
    }
}

// Builds the config field by field, as a caller without the parser would. The name is fixed to "x"
// because the test expects it in the message, and a path is set only for a replay, whose width and
// height the rows pass as 0.
TVirtualCameraConfig ConfigOf(TKind kind, int32_t width, int32_t height, double fps) {
    TVirtualCameraConfig config;
    config.Name = "x";
    config.Kind = kind;
    config.Width = width;
    config.Height = height;
    config.Fps = fps;
    config.FpsGiven = true;
    if (kind == TKind::vkReplay)
        config.Path = "/a.avi";
    return config;
}

// Each row breaks one limit only, so the message can come from just one check. The replay row
// expects the sentence about the rate, so the rate has to be refused before any complaint about
// the file /a.avi.
INSTANTIATE_TEST_SUITE_P(
    VirtualOption, OutOfRangeConfigTest,
    testing::Values(
        TOutOfRangeConfig{"TooWide", ConfigOf(TKind::vkPattern, 7681, 4320, 25),
                          "x=pattern:7681x4320@25"},
        TOutOfRangeConfig{"NoHeight", ConfigOf(TKind::vkPattern, 640, 0, 25), "x=pattern:640x0@25"},
        TOutOfRangeConfig{"PatternTooFast", ConfigOf(TKind::vkPattern, 640, 480, 1000.5),
                          "x=pattern:640x480@1000.5"},
        TOutOfRangeConfig{"PatternStill", ConfigOf(TKind::vkPattern, 640, 480, 0),
                          "x=pattern:640x480@0"},
        TOutOfRangeConfig{"ReplayTooFast", ConfigOf(TKind::vkReplay, 0, 0, 2000),
                          "x=replay:/a.avi@2000"}),
    LegendOf<TOutOfRangeConfig>);

// Compares the whole sentence, where the table above looks only for a part of it; extra words
// before or after the form are caught here.
TEST(VirtualOption, MessageForAMissingRateIsTheDesignedSentence) {
    TVirtualCameraConfig cameraOption;
    std::string error;
    EXPECT_FALSE(ParseVirtualCamera("x=pattern:640x480", cameraOption, error));
    EXPECT_EQ(error, "--virtual-camera \"x=pattern:640x480\": expected "
                     "NAME=pattern:WIDTHxHEIGHT@FPS");
}

// =============================================================================================
// The pattern camera: formats and focus

struct TCapRow {
    // The name as SubtypeToName gives it, so a failure prints "MJPG" or "YUY2" and not an
    // identifier.
    const char* Subtype;
    int32_t Width, Height;
    uint16_t BitCount;
};

// One camera option with the complete list of formats it must offer. The rate is the same for the
// whole list, so it is given once.
struct TCapsCase {
    const char* Legend;
    const char* Option;
    int64_t AvgTimePerFrame;
    std::vector<TCapRow> Caps; // in the order the device lists them; the first is in force
};
void PrintTo(const TCapsCase& c, std::ostream* os) {
    *os << c.Legend;
}

class PatternCapsTest : public testing::TestWithParam<TCapsCase> {};

// Reads the list entry by entry and compares it in order, then asks for the indexes just outside
// it (-1 and the size), which must both give -EINVAL. The format read at the end has not been set
// by anyone, so it shows what a newly bound device starts with.
TEST_P(PatternCapsTest, ListsMjpgThenYuy2AtTheGivenAndCommonSizes) {
    const TCapsCase& c = GetParam();
    TMoniker moniker = MakeVirtualCamera(Parsed(c.Option));
    EXPECT_EQ(moniker->FriendlyName(), Parsed(c.Option).Name);
    std::unique_ptr<ICaptureDevice> device;
    ASSERT_EQ(moniker->Bind(device), 0);
    // An ASSERT, because the loop below asks for as many entries as the row lists.
    ASSERT_EQ(device->GetNumberOfCapabilities(), int(c.Caps.size()));
    for (std::size_t i = 0; i < c.Caps.size(); ++i) {
        TMediaType type;
        ASSERT_EQ(device->GetStreamCaps(int(i), type), 0);
        EXPECT_EQ(SubtypeToName(type.Subtype), c.Caps[i].Subtype) << i;
        EXPECT_EQ(type.Width, c.Caps[i].Width) << i;
        EXPECT_EQ(type.Height, c.Caps[i].Height) << i;
        EXPECT_EQ(type.BitCount, c.Caps[i].BitCount) << i;
        EXPECT_EQ(type.AvgTimePerFrame, c.AvgTimePerFrame) << i;
    }
    TMediaType type;
    EXPECT_EQ(device->GetStreamCaps(int(c.Caps.size()), type), -EINVAL);
    EXPECT_EQ(device->GetStreamCaps(-1, type), -EINVAL);

    TMediaType inForce;
    ASSERT_EQ(device->GetFormat(inForce), 0);
    EXPECT_EQ(inForce.Subtype, MEDIASUBTYPE_MJPG);
    EXPECT_EQ(inForce.Width, c.Caps[0].Width);
    EXPECT_EQ(inForce.Height, c.Caps[0].Height);
    EXPECT_EQ(inForce.BitCount, 24);
    EXPECT_EQ(inForce.AvgTimePerFrame, c.AvgTimePerFrame);
}

// AvgTimePerFrame counts units of 100 ns, so it is 10,000,000 divided by the rate: 30 gives
// 333333, 25 gives 400000, and 29.97 gives 333667 after rounding. The option's own size comes
// first, then those of 320x240, 640x480 and 1280x720 that differ from it, and the whole list is
// repeated for YUY2. 800x600 thus gives 2 * 4 = 8 entries and 640x480 gives 2 * 3 = 6.
INSTANTIATE_TEST_SUITE_P(VirtualPattern, PatternCapsTest,
                         testing::Values(TCapsCase{"OwnSize800x600",
                                                   "p=pattern:800x600@30",
                                                   333333,
                                                   {{"MJPG", 800, 600, 24},
                                                    {"MJPG", 320, 240, 24},
                                                    {"MJPG", 640, 480, 24},
                                                    {"MJPG", 1280, 720, 24},
                                                    {"YUY2", 800, 600, 16},
                                                    {"YUY2", 320, 240, 16},
                                                    {"YUY2", 640, 480, 16},
                                                    {"YUY2", 1280, 720, 16}}},
                                         TCapsCase{"CommonSizeNotListedTwice",
                                                   "p=pattern:640x480@25",
                                                   400000,
                                                   {{"MJPG", 640, 480, 24},
                                                    {"MJPG", 320, 240, 24},
                                                    {"MJPG", 1280, 720, 24},
                                                    {"YUY2", 640, 480, 16},
                                                    {"YUY2", 320, 240, 16},
                                                    {"YUY2", 1280, 720, 16}}},
                                         TCapsCase{"NtscRateRounded",
                                                   "p=pattern:1280x720@29.97",
                                                   333667,
                                                   {{"MJPG", 1280, 720, 24},
                                                    {"MJPG", 320, 240, 24},
                                                    {"MJPG", 640, 480, 24},
                                                    {"YUY2", 1280, 720, 16},
                                                    {"YUY2", 320, 240, 16},
                                                    {"YUY2", 640, 480, 16}}}),
                         LegendOf<TCapsCase>);

// First applies what the device itself lists, then formats that each differ from a listed one in
// size, bit count, subtype or rate.
TEST(VirtualPattern, SetFormatAppliesEveryCapabilityAndRefusesAnythingElse) {
    auto device = BindCamera("p=pattern:800x600@30");
    // Runs from the last entry down so that entry 0 stays in force, a known format against which
    // the refusals below are checked.
    for (int i = device->GetNumberOfCapabilities() - 1; i >= 0; --i) {
        TMediaType cap, inForce;
        ASSERT_EQ(device->GetStreamCaps(i, cap), 0);
        ASSERT_EQ(device->SetFormat(cap), 0) << i;
        ASSERT_EQ(device->GetFormat(inForce), 0);
        EXPECT_EQ(inForce.Subtype, cap.Subtype);
        EXPECT_EQ(inForce.Width, cap.Width);
        EXPECT_EQ(inForce.Height, cap.Height);
        EXPECT_EQ(inForce.BitCount, cap.BitCount);
    }
    // Now MJPG 800x600 is in force (index 0 was applied last).
    const TMediaType refused[] = {
        {MEDIASUBTYPE_MJPG, 1920, 1080, 24, 333333}, // size not offered
        {MEDIASUBTYPE_MJPG, 640, 480, 16, 333333},   // bit count of another subtype
        {MEDIASUBTYPE_YUY2, 640, 480, 24, 333333},
        {SubtypeFromName("RGB24"), 640, 480, 24, 333333},
        {MEDIASUBTYPE_MJPG, 640, 480, 24, 5000}, // faster than 1000 frames per second
        {MEDIASUBTYPE_MJPG, 640, 480, 24, -400000},
    };
    // A refusal must leave the earlier format whole, rate included. The row with 5000 units asks
    // for 10,000,000 / 5000 = 2000 frames per second, twice the limit; the row with a negative
    // time has an otherwise valid size and bit count.
    for (const TMediaType& type : refused) {
        EXPECT_EQ(device->SetFormat(type), -EINVAL) << type.Width << "x" << type.Height;
        TMediaType inForce;
        ASSERT_EQ(device->GetFormat(inForce), 0);
        EXPECT_EQ(inForce.Subtype, MEDIASUBTYPE_MJPG);
        EXPECT_EQ(inForce.Width, 800);
        EXPECT_EQ(inForce.Height, 600);
        EXPECT_EQ(inForce.AvgTimePerFrame, 333333);
    }
}

// The device was made at 30 frames per second (333333); 666667 asks for 15. Size and rate are both
// read back, which shows that one call changes them together.
TEST(VirtualPattern, SetFormatTakesTheRateFromAvgTimePerFrame) {
    auto device = BindCamera("p=pattern:640x480@30");
    ASSERT_EQ(device->SetFormat({MEDIASUBTYPE_MJPG, 1280, 720, 24, 666667}), 0);
    TMediaType inForce;
    ASSERT_EQ(device->GetFormat(inForce), 0);
    EXPECT_EQ(inForce.Width, 1280);
    EXPECT_EQ(inForce.AvgTimePerFrame, 666667);
}

// YUY2 is listed and can be set, but only MJPG can be streamed, so the refusal comes from Start
// and not from SetFormat.
TEST(VirtualPattern, StartRefusesYuy2AndStreamsNothing) {
    auto device = BindCamera("p=pattern:640x480@100");
    ASSERT_EQ(device->SetFormat({MEDIASUBTYPE_YUY2, 640, 480, 16, 100000}), 0);
    TCollector collector;
    EXPECT_EQ(device->Start(collector), -EINVAL);
    // Stop is allowed after a Start that failed. The SetFormat that follows succeeds, so the
    // failed Start did not leave the device busy.
    device->Stop();
    EXPECT_EQ(collector.Calls(), 0u);
    // Back on MJPG it streams.
    ASSERT_EQ(device->SetFormat({MEDIASUBTYPE_MJPG, 640, 480, 24, 100000}), 0);
    EXPECT_EQ(Stream(*device, 1).size(), 1u);
}

// Tries both ends of the range and the first value beyond each: 0 and 250 are taken, 251 and -1
// refused.
TEST(VirtualPattern, FocusControlReportsItsRangeAndKeepsValuesWithinIt) {
    auto device = BindCamera("p=pattern:320x240@25");
    ICameraControl* focus = device->CameraControl();
    ASSERT_NE(focus, nullptr);
    TFocusRange range;
    ASSERT_EQ(focus->GetFocusRange(range), 0);
    EXPECT_EQ(range.Min, 0);
    EXPECT_EQ(range.Max, 250);
    EXPECT_EQ(range.SteppingDelta, 5);
    EXPECT_EQ(range.Default, 0);
    EXPECT_EQ(range.CapsFlags, CameraControl_Flags_Auto | CameraControl_Flags_Manual);
    EXPECT_EQ(focus->SetFocus(120, CameraControl_Flags_Auto), 0);
    EXPECT_EQ(focus->SetFocus(0, CameraControl_Flags_Manual), 0);
    EXPECT_EQ(focus->SetFocus(250, CameraControl_Flags_Manual), 0);
    EXPECT_EQ(focus->SetFocus(251, CameraControl_Flags_Manual), -EINVAL);
    // The value is checked even when the flags ask for automatic focus.
    EXPECT_EQ(focus->SetFocus(-1, CameraControl_Flags_Auto), -EINVAL);
    // The flags must name exactly one mode: 3 has both the auto and the manual bit set, the 0
    // below has neither, and both are refused although 10 is within the range.
    EXPECT_EQ(focus->SetFocus(10, 3), -EINVAL);
    EXPECT_EQ(focus->SetFocus(10, 0), -EINVAL);
}

// =============================================================================================
// The pattern camera: frames

struct TFrameCase {
    const char* Legend;
    const char* Option;
    int32_t Width, Height; // the format put in force before streaming (0: the one at start)
    bool Moves;            // false: too small for moving bars or any text to show
};
void PrintTo(const TFrameCase& c, std::ostream* os) {
    *os << c.Legend;
}

class PatternFrameTest : public testing::TestWithParam<TFrameCase> {};

// Checks each frame at two levels: first the bytes, segment by segment, as a UVC camera would send
// them, then the picture, by converting the frame to an ordinary JPEG and decoding it. The
// expected size is read back from the device, so the rows without a size of their own test the one
// in the option.
TEST_P(PatternFrameTest, FramesAreUvcStyleAndDecodeToTheSizeInForce) {
    const TFrameCase& c = GetParam();
    auto device = BindCamera(c.Option);
    if (c.Width != 0) {
        ASSERT_EQ(device->SetFormat({MEDIASUBTYPE_MJPG, c.Width, c.Height, 24, 0}), 0);
    }
    TMediaType inForce;
    ASSERT_EQ(device->GetFormat(inForce), 0);
    const std::vector<Bytes> frames = Stream(*device, 3);
    ASSERT_EQ(frames.size(), 3u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Bytes& frame = frames[i];
        // Makes sure that the fixed offsets below, at the start and at the end of the frame, lie
        // inside it.
        ASSERT_GT(frame.size(), 40u);
        // SOI, then APP0 "AVI1" of length 33 where a JFIF header would be.
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 10),
                  (Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x21, 'A', 'V', 'I', '1'}));
        EXPECT_EQ(frame[frame.size() - 2], 0xFF);
        EXPECT_EQ(frame[frame.size() - 1], 0xD9);
        const std::vector<TSegment> segments = HeaderSegments(frame);
        ASSERT_FALSE(segments.empty());
        // If the walk ended early because of a wrong length, the last marker would not be SOS and
        // the counts below would cover only part of the header.
        EXPECT_EQ(segments.back().Marker, 0xDA) << "no SOS found by walking the segments";
        int sof = 0, dqt = 0, app0 = 0;
        for (const TSegment& s : segments) {
            // The frame itself carries no Huffman tables before its scan, which is why it goes
            // through WriteMJPEGAsJPEG below before it is decoded.
            EXPECT_NE(s.Marker, 0xC4) << "a DHT before the scan";
            dqt += s.Marker == 0xDB;
            app0 += s.Marker == 0xE0;
            if (s.Marker == 0xC0) {
                ++sof;
                // A baseline frame header holds one byte of precision, two of height, two of
                // width, one with the number of components and three for each component: 6 + 3 * 3
                // = 15. Height is therefore at offset 1, width at 3, and the sampling factors at
                // 7, 10 and 13.
                ASSERT_EQ(s.Data.size(), 15u);
                EXPECT_EQ(int32_t(BigEndian16(s.Data, 1)), inForce.Height);
                EXPECT_EQ(int32_t(BigEndian16(s.Data, 3)), inForce.Width);
                EXPECT_EQ(s.Data[5], 3);
                // The high half of the byte is the horizontal factor and the low half the vertical
                // one. Luma with 2x1 and both chroma components with 1x1 halve the colour
                // resolution across the width only.
                EXPECT_EQ(s.Data[7], 0x21) << "luma sampled 2x1: 4:2:2";
                EXPECT_EQ(s.Data[10], 0x11);
                EXPECT_EQ(s.Data[13], 0x11);
            }
        }
        EXPECT_EQ(sof, 1);
        // One DQT segment may hold several tables, so the number of segments is not fixed, only
        // that there is at least one.
        EXPECT_GE(dqt, 1);
        EXPECT_EQ(app0, 1) << "only the AVI1 segment, no JFIF";

        Bytes jpeg;
        WriteMJPEGAsJPEG(jpeg, frame.data(), int32_t(frame.size()));
        Bytes pixels;
        int width = 0, height = 0, components = 0;
        ASSERT_TRUE(test::DecodeJpeg(jpeg, pixels, width, height, components));
        EXPECT_EQ(width, inForce.Width);
        EXPECT_EQ(height, inForce.Height);
        EXPECT_EQ(components, 3);
        // The first frame has none before it to compare with, and a picture of one pixel may look
        // the same twice.
        if (i > 0 && c.Moves) {
            EXPECT_NE(frame, frames[i - 1]) << "frame " << i << " repeats the one before";
        }
    }
}

// 4:2:2 is coded in blocks of 16x8 pixels, so 321x17 needs padding to 336x24. The row checks that
// the header and the decoded picture still give 321x17. 1x1 is the same case at its smallest.
INSTANTIATE_TEST_SUITE_P(VirtualPattern, PatternFrameTest,
                         testing::Values(TFrameCase{"Vga", "p=pattern:640x480@100", 0, 0, true},
                                         TFrameCase{"Hd720AfterSetFormat", "p=pattern:640x480@100",
                                                    1280, 720, true},
                                         TFrameCase{"OddSize", "p=pattern:321x17@100", 0, 0, true},
                                         TFrameCase{"OnePixel", "p=pattern:1x1@100", 0, 0, false}),
                         LegendOf<TFrameCase>);

// The picture itself: frame 0 shows the eight 75 % bars in order from the left.
TEST(VirtualPatternPicture, ShowsColourBarsInOrder) {
    constexpr int W = 640, H = 480;
    TPatternRenderer renderer(W, H);
    const std::span<const uint8_t> frame = renderer.Render(0, std::chrono::system_clock::now());
    Bytes jpeg;
    WriteMJPEGAsJPEG(jpeg, frame.data(), int32_t(frame.size()));
    Bytes rgb;
    int width = 0, height = 0, components = 0;
    ASSERT_TRUE(test::DecodeJpeg(jpeg, rgb, width, height, components));
    ASSERT_EQ(components, 3);
    // 75 % of 255 is 191, so every channel of a bar is either 191 or 0. The order is white,
    // yellow, cyan, green, magenta, red, blue, black.
    const int bars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                            {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
    for (int bar = 0; bar < 8; ++bar) {
        // Samples the middle of each bar, away from the edges that JPEG blurs: a bar is 640 / 8 =
        // 80 pixels wide, so bar 3 is read at 240 + 40 = 280. Row 20 is near the top, far from the
        // text band. The tolerance of 12 leaves room for lossy coding.
        const int x = bar * W / 8 + W / 16, y = 20;
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(rgb[std::size_t((y * W + x) * 3 + k)], bars[bar][k], 12)
                << "bar " << bar << " channel " << k;
    }
    // The text band at the bottom holds ink and paper.
    int ink = 0, paper = 0;
    for (int y = H - 20; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Green alone is enough to tell the two apart. The bars reach at most about 191, so a
            // value above 200 must come from the text and not from a bar.
            const uint8_t g = rgb[std::size_t((y * W + x) * 3 + 1)];
            ink += g > 200;
            paper += g < 40;
        }
    EXPECT_GT(ink, 100);
    EXPECT_GT(paper, 1000);
}

// Only the changed characters are drawn again, so a frame must not keep strokes of the text
// before it: the same frame number at the same second is the same frame, whatever came between.
TEST(VirtualPatternPicture, SameCounterAndTimeGiveTheSameFrameWhateverCameBetween) {
    TPatternRenderer renderer(640, 480);
    // The time is taken once and passed in, so between two renders the clock in the picture moves
    // only as far as the test says.
    const auto t = std::chrono::system_clock::now();
    auto render = [&](uint32_t n, std::chrono::system_clock::time_point when) {
        const auto frame = renderer.Render(n, when);
        // Render returns a view, so the bytes are copied here; the result of one call is compared
        // after later calls on the same renderer.
        return Bytes(frame.begin(), frame.end());
    };
    const Bytes first = render(7, t);
    const Bytes later = render(88888888 + 7, t + 3600s + 59s); // every digit differs
    EXPECT_EQ(render(7, t), first);
    EXPECT_NE(later, first);
    // The counter is drawn: 160 frames on, the bars have scrolled one whole period (640 pixels
    // at 4 per frame) and only the counter differs.
    EXPECT_NE(render(7 + 160, t), first);
    // The clock is drawn.
    EXPECT_NE(render(7, t + 1s), first);
}

// 76 frames span 75 intervals, which take 3 seconds at 25 frames per second. The tolerance of 5
// accepts anything from 2.5 to 3.75 seconds, as the times are those of arrival and include the
// delays of a loaded machine.
TEST(VirtualPatternStream, DeliversFramesAtTheRateOnTheSteadyClock) {
    auto device = BindCamera("p=pattern:640x480@25");
    constexpr std::size_t count = 76; // three seconds at 25 frames per second
    TCollector collector(count);
    ASSERT_EQ(device->Start(collector), 0);
    ASSERT_TRUE(collector.WaitFor(count));
    device->Stop();
    // Stop has returned by now and the collector kept exactly count frames, so the first and the
    // last time are count - 1 intervals apart.
    const auto times = collector.Times();
    const double seconds = std::chrono::duration<double>(times.back() - times.front()).count();
    const double rate = double(count - 1) / seconds;
    EXPECT_NEAR(rate, 25.0, 5.0) << count << " frames in " << seconds << " s";
}

// A callback that takes its time while Stop is asked: Stop waits for it to return, and no
// callback runs afterwards.
class TSlowCollector : public ISampleGrabberCB {
  public:
    int32_t SampleCB(double, void*) override { return 0; }
    // Raises InCallback before counting, so a thread that sees the new count finds a callback
    // under way or just ended. The sleep of 30 ms is long against the period of 1 ms that the
    // tests ask for, so Stop very likely arrives in the middle of a callback.
    int32_t BufferCB(double, const uint8_t*, int32_t) override {
        InCallback = true;
        ++Calls;
        std::this_thread::sleep_for(30ms);
        InCallback = false;
        return 0;
    }
    // Atomic because the streaming thread writes them while the test thread reads them without a
    // lock.
    std::atomic<bool> InCallback{false};
    std::atomic<int> Calls{0};
};

// Takes a stream through its whole life: running, refusing a second Start and a new format,
// stopped, stopped again, and started anew.
TEST(VirtualPatternStream, StopReturnsOnlyWhenNoCallbackRunsAndCanBeRepeated) {
    auto device = BindCamera("p=pattern:320x240@1000");
    TSlowCollector slow;
    ASSERT_EQ(device->Start(slow), 0);
    while (slow.Calls < 3)
        std::this_thread::sleep_for(1ms);
    TCollector other;
    // While a stream runs the device gives -EBUSY both to another Start and to a format that it
    // would accept when stopped. The first stream is not disturbed by either.
    EXPECT_EQ(device->Start(other), -EBUSY);
    EXPECT_EQ(device->SetFormat({MEDIASUBTYPE_MJPG, 640, 480, 24, 0}), -EBUSY);
    device->Stop();
    EXPECT_FALSE(slow.InCallback);
    const int calls = slow.Calls;
    // Long enough for about three callbacks of 30 ms, so a thread that was still alive would show
    // up in the count.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(slow.Calls, calls);
    device->Stop();
    // A stopped device starts again.
    EXPECT_EQ(Stream(*device, 2).size(), 2u);
}

// A handler that throws (an allocation that fails) on the device's streaming thread costs that
// frame only: the stream goes on.
TEST(VirtualPatternStream, HandlerThatThrowsCostsOneFrame) {
    class TThrowOnce : public TCollector {
      public:
        int32_t BufferCB(double time, const uint8_t* buffer, int32_t length) override {
            // exchange returns the old value: false on the first call, which throws, and true from
            // then on. The throw comes before the base class is called, so the lost frame is
            // neither kept nor counted.
            if (!std::exchange(FThrown, true))
                throw std::bad_alloc();
            return TCollector::BufferCB(time, buffer, length);
        }

      private:
        bool FThrown = false; // only the streaming thread touches it
    } collector;
    auto device = BindCamera("p=pattern:64x48@200");
    ASSERT_EQ(device->Start(collector), 0);
    // Three kept frames need at least four callbacks, so the stream must have survived the
    // exception.
    EXPECT_TRUE(collector.WaitFor(3));
    device->Stop();
}

TEST(VirtualPatternStream, StopWakesAWaitingThreadAtOnce) {
    // One frame every 100 seconds: Stop must not wait out the period.
    auto device = BindCamera("p=pattern:64x48@0.01");
    TCollector collector;
    ASSERT_EQ(device->Start(collector), 0);
    // WaitFor gives up after 60 seconds, less than the period of 100, so this passes only if the
    // first frame is sent without waiting a period for it.
    ASSERT_TRUE(collector.WaitFor(1));
    const auto asked = std::chrono::steady_clock::now();
    device->Stop();
    // The bound is generous for a loaded machine and still far below the 100 seconds that a Stop
    // without a wake-up would take.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    EXPECT_EQ(collector.Calls(), 1u);
}

// No Stop is called here: the device's destructor has to end the stream and wait for the callback.
// The collector is declared outside the block so that it outlives the device that calls it.
TEST(VirtualPatternStream, DestroyingAStreamingDeviceStopsIt) {
    TSlowCollector slow;
    {
        auto device = BindCamera("p=pattern:320x240@1000");
        ASSERT_EQ(device->Start(slow), 0);
        while (slow.Calls < 2)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(slow.InCallback);
    const int calls = slow.Calls;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(slow.Calls, calls);
}

// =============================================================================================
// Replay sources

// Frames of different sizes and pictures; the second has an odd size, so a pad byte follows it.
std::vector<Bytes> AviFrames() {
    // Three seeds make three different frames, so the replay test can notice one that is skipped,
    // repeated or out of order.
    std::vector<Bytes> frames{UvcFrame(64, 48, 1), UvcFrame(64, 48, 2), UvcFrame(64, 48, 3)};
    if (frames[1].size() % 2 == 0)
        frames[1].push_back(0x00); // bytes after EOI are the camera's; they go out as stored
    return frames;
}

// A frame whose APP segment holds FF D9, which must not end it.
Bytes FrameWithEoiInsideApp() {
    Bytes frame = UvcFrame(32, 24, 9);
    // An APP5 segment of length 8: the two length bytes and six bytes of data, of which the last
    // four imitate an end and a new start.
    const Bytes app = {0xFF, 0xE5, 0x00, 0x08, 'z', 'z', 0xFF, 0xD9, 0xFF, 0xD8};
    // Inserted right behind APP0: 2 bytes of SOI, 2 of the marker and the 33 that its length
    // counts make offset 37. The new segment lies between two whole segments, so the frame remains
    // a well-formed JPEG.
    frame.insert(frame.begin() + 2 + 2 + 33, app.begin(), app.end());
    return frame;
}

struct TReplayCase {
    const char* Legend;
    // Writes the source into dir; returns the option's PATH part and the frames it must give.
    std::function<std::string(const test::TTempDir& dir, std::vector<Bytes>& frames)> Make;
    const char* Rate;      // "" or "@FPS" appended to the option
    // Frames in one source may differ in size; the device reports that of the first.
    int32_t Width, Height; // of the first frame
    int64_t AvgTimePerFrame;
};
void PrintTo(const TReplayCase& c, std::ostream* os) {
    *os << c.Legend;
}

class ReplayCameraTest : public testing::TestWithParam<TReplayCase> {};

// Checks the format the device reports, then streams beyond the end of the source twice, so that
// both the order and the return to the first frame are seen. Frames are compared byte for byte:
// the device must not repair, pad or trim what is stored.
TEST_P(ReplayCameraTest, DeliversEveryFrameAsStoredInOrderLooping) {
    const TReplayCase& c = GetParam();
    test::TTempDir dir;
    std::vector<Bytes> expected;
    std::string path;
    ZZ_WITH_FIXTURES(path = c.Make(dir, expected));
    // Without this an empty list would lead to a division by zero in the modulo below.
    ASSERT_FALSE(expected.empty());
    TMoniker moniker = MakeVirtualCamera(Parsed("replay cam=replay:" + path + c.Rate));
    EXPECT_EQ(moniker->FriendlyName(), "replay cam");
    std::unique_ptr<ICaptureDevice> device;
    ASSERT_EQ(moniker->Bind(device), 0);
    // A recording has no lens to move, so callers must expect a null focus control from a replay
    // camera.
    EXPECT_EQ(device->CameraControl(), nullptr);
    ASSERT_EQ(device->GetNumberOfCapabilities(), 1);
    TMediaType cap, inForce;
    ASSERT_EQ(device->GetStreamCaps(0, cap), 0);
    ASSERT_EQ(device->GetFormat(inForce), 0);
    for (const TMediaType& type : {cap, inForce}) {
        EXPECT_EQ(type.Subtype, MEDIASUBTYPE_MJPG);
        EXPECT_EQ(type.Width, c.Width);
        EXPECT_EQ(type.Height, c.Height);
        EXPECT_EQ(type.BitCount, 24);
        EXPECT_EQ(type.AvgTimePerFrame, c.AvgTimePerFrame);
    }
    // Two and a half laps, streamed faster so the test does not wait for the source's rate.
    ASSERT_EQ(device->SetFormat({MEDIASUBTYPE_MJPG, c.Width, c.Height, 24, 10000}), 0);
    // A number of frames, not of laps: two and a half times the source, rounded up. Three frames
    // give (15 + 1) / 2 = 8, four give 10 and a single one gives 3, so even that one is seen to
    // repeat.
    const std::size_t laps = (expected.size() * 5 + 1) / 2;
    const std::vector<Bytes> frames = Stream(*device, laps);
    ASSERT_EQ(frames.size(), laps);
    // The modulo starts each lap anew: with three frames in the source, frame 3 must equal frame 0
    // and frame 7 must equal frame 1.
    for (std::size_t i = 0; i < laps; ++i)
        EXPECT_EQ(frames[i], expected[i % expected.size()]) << "frame " << i;
}

std::string WriteFile(const test::TTempDir& dir, const std::string& name, const Bytes& bytes) {
    test::WriteBytes(dir / name, bytes);
    return dir / name;
}

std::string JpgDirectory(const test::TTempDir& dir, std::vector<Bytes>& frames) {
    // Written out of name order; a .txt file and a directory beside them are not frames.
    const std::string folder = dir / "frames";
    std::filesystem::create_directory(folder);
    // Both UVC-style frames and ordinary JPEG files are used, and one name ends in .JPG, so the
    // suffix has to be matched in either case.
    const std::pair<const char*, Bytes> files[] = {
        {"frame_03.jpg", test::EncodeJpeg(test::TestPicture(80, 60, 3), 80, 60)},
        {"frame_01.jpg", UvcFrame(80, 60, 1)},
        {"frame_04.JPG", test::EncodeJpeg(test::TestPicture(80, 60, 4), 80, 60, 50)},
        {"frame_02.jpg", UvcFrame(80, 60, 2)},
    };
    for (const auto& [name, bytes] : files)
        test::WriteBytes(folder + "/" + name, bytes);
    test::WriteText(folder + "/notes.txt", "not a frame");
    // A directory whose name ends in .jpg: choosing entries by name alone would take it for a
    // frame.
    std::filesystem::create_directory(folder + "/sub.jpg");
    // The expected order is by name: entries 1, 3, 0 and 2 of the table are frame_01 to frame_04.
    frames = {files[1].second, files[3].second, files[0].second, files[2].second};
    return folder;
}

std::string MjpegStream(const test::TTempDir& dir, std::vector<Bytes>& frames) {
    // The frames are written one behind the other with nothing between them. The one with the
    // false EOI stands in the middle, so a wrong cut would spoil it and the frame after it.
    frames = {UvcFrame(48, 32, 5), FrameWithEoiInsideApp(),
              test::ReadFixture("mjpeg/usb_camera.jpg")};
    return WriteFile(dir, "clip.mjpeg", Concat({frames[0], frames[1], frames[2]}));
}

// Without a rate in the option or the source, 25 frames per second apply (400000). An AVI header
// gives microseconds per frame, ten times the unit used here: 20000 becomes 200000. A rate in the
// option wins over both, so "@10" gives 1000000 for that same 20000, and "@12.5" gives 800000 for
// a directory.
INSTANTIATE_TEST_SUITE_P(
    VirtualReplay, ReplayCameraTest,
    testing::Values(TReplayCase{"JpgDirectoryInNameOrder", JpgDirectory, "", 80, 60, 400000},
                    TReplayCase{"JpgDirectoryAtGivenRate", JpgDirectory, "@12.5", 80, 60, 800000},
                    TReplayCase{"AviAtItsOwnRate",
                                [](const test::TTempDir& dir, std::vector<Bytes>& frames) {
                                    frames = AviFrames();
                                    return WriteFile(dir, "clip.avi", MakeAvi(frames, 20000));
                                },
                                "", 64, 48, 200000},
                    TReplayCase{"AviRateOverridden",
                                [](const test::TTempDir& dir, std::vector<Bytes>& frames) {
                                    frames = AviFrames();
                                    // The file name has an '@' and a digit of its own; with "@10"
                                    // appended, only the last '@' may be taken for the rate.
                                    return WriteFile(dir, "clip@2.avi", MakeAvi(frames, 20000));
                                },
                                "@10", 64, 48, 1000000},
                    TReplayCase{"AviLeftUnfinished",
                                [](const test::TTempDir& dir, std::vector<Bytes>& frames) {
                                    frames = AviFrames();
                                    // The header says 40000 microseconds, which comes to the same
                                    // 400000 as the default rate; what this row adds is that an
                                    // AVI left unfinished still plays all its frames.
                                    return WriteFile(dir, "cut.avi",
                                                     MakeUnfinishedAvi(frames, 40000));
                                },
                                "", 64, 48, 400000},
                    TReplayCase{"MjpegStreamWithEoiInsideAnAppSegment", MjpegStream, "", 48, 32,
                                400000},
                    TReplayCase{"MjpegStreamAtGivenRate", MjpegStream, "@50", 48, 32, 200000},
                    TReplayCase{"SingleJpegFile",
                                [](const test::TTempDir& dir, std::vector<Bytes>& frames) {
                                    frames = {test::ReadFixture("mjpeg/mjpeg.jpg")};
                                    return WriteFile(dir, "one.jpg", frames[0]);
                                },
                                "", 960, 720, 400000}),
    LegendOf<TReplayCase>);

struct TBadSource {
    const char* Legend;
    // Writes the bad source into dir, which the test keeps until the end, and returns its path.
    std::function<std::string(const test::TTempDir& dir)> Make; // the PATH
    const char* Says;
};
void PrintTo(const TBadSource& c, std::ostream* os) {
    *os << c.Legend;
}

class ReplayBadSourceTest : public testing::TestWithParam<TBadSource> {};

// The error must come from MakeVirtualCamera, before anything is bound or started, so a bad path
// shows up when the camera is set up. The message has to name the path as given as well as the
// reason.
TEST_P(ReplayBadSourceTest, RaisesAtMakeWithAMessageNamingThePath) {
    const TBadSource& c = GetParam();
    test::TTempDir dir;
    const std::string path = c.Make(dir);
    try {
        MakeVirtualCamera(Parsed("bad=replay:" + path));
        FAIL() << "no exception";
    } catch (const TException& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("replay source \"" + path + "\": "));
        EXPECT_THAT(e.what(), testing::HasSubstr(c.Says));
    }
}

// Takes the bytes by value, so the caller's own stay whole. The size must not exceed the present
// one, as resize would then append zeros instead of cutting.
Bytes CutAt(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// The rows go from a path that does not exist, through sources with nothing to play, to files
// whose contents are damaged or of another kind. Every one of them is refused as a whole; none is
// expected to play the part that is still good.
INSTANTIATE_TEST_SUITE_P(
    VirtualReplay, ReplayBadSourceTest,
    testing::Values(
        TBadSource{"MissingPath", [](const test::TTempDir& d) { return d / "nothing-here"; },
                   "No such file or directory"},
        TBadSource{"EmptyDirectory",
                   [](const test::TTempDir& d) {
                       std::filesystem::create_directory(d / "empty");
                       return d / "empty";
                   },
                   "no .jpg file"},
        TBadSource{"DirectoryWithoutJpg",
                   [](const test::TTempDir& d) {
                       test::WriteText(d / "a.txt", "x");
                       return d.Path().string();
                   },
                   "no .jpg file"},
        TBadSource{"JpgThatIsNotAJpeg",
                   [](const test::TTempDir& d) {
                       // The name makes it a frame, the contents do not. The message must name the
                       // file inside the directory, since the path alone would not tell which one
                       // is at fault.
                       test::WriteText(d / "a.jpg", "hello");
                       return d.Path().string();
                   },
                   "a.jpg is not a JPEG file"},
        TBadSource{"EmptyFile", [](const test::TTempDir& d) { return WriteFile(d, "e.avi", {}); },
                   "empty"},
        TBadSource{"Garbage",
                   [](const test::TTempDir& d) {
                       return WriteFile(d, "g.mjpeg", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
                   },
                   "not a Motion-JPEG stream"},
        TBadSource{"TruncatedAvi",
                   [](const test::TTempDir& d) {
                       const Bytes avi = MakeAvi(AviFrames(), 40000);
                       // Takes 300 bytes off the end while the sizes in the headers stay as
                       // written, so they promise more than the file holds.
                       return WriteFile(d, "t.avi", CutAt(avi, avi.size() - 300));
                   },
                   "truncated AVI"},
        TBadSource{"AviWithoutFrames",
                   [](const test::TTempDir& d) {
                       return WriteFile(
                           d, "n.avi",
                           List("RIFF", "AVI ",
                                Concat({List("LIST", "hdrl", Avih(40000, 0)),
                                        List("LIST", "movi", Chunk("01wb", Bytes(8, 1)))})));
                   },
                   "no video frame"},
        TBadSource{"AviOfAnotherCodec",
                   [](const test::TTempDir& d) {
                       return WriteFile(
                           d, "h.avi",
                           List("RIFF", "AVI ",
                                List("LIST", "movi", Chunk("00dc", {0, 0, 0, 1, 0x67, 0x42}))));
                   },
                   "not a JPEG image"},
        TBadSource{"AviFasterThan1000Fps",
                   [](const test::TTempDir& d) {
                       // 500 microseconds per frame are 2000 frames per second, above the limit of
                       // 1000. The frames themselves are good, so the message points to the rate
                       // in the option as the way to play the file.
                       return WriteFile(d, "f.avi", MakeAvi(AviFrames(), 500));
                   },
                   "give the rate with @FPS"},
        TBadSource{"MjpegCutBeforeEoi",
                   [](const test::TTempDir& d) {
                       const Bytes two = Concat({UvcFrame(32, 24, 1), UvcFrame(32, 24, 2)});
                       // Removes the last two bytes, the EOI of the second frame. The first is
                       // whole, so the refusal shows that the stream is checked to its end when
                       // the camera is made and not only at its first frame.
                       return WriteFile(d, "c.mjpeg", CutAt(two, two.size() - 2));
                   },
                   "cut short before its EOI"},
        TBadSource{"MjpegWithoutFrameHeader",
                   [](const test::TTempDir& d) {
                       return WriteFile(
                           d, "s.mjpeg",
                           Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34, 0xFF, 0xD9});
                   },
                   "no frame header"}),
    LegendOf<TBadSource>);

} // namespace
} // namespace zz
