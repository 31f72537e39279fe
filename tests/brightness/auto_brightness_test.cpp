// Auto-brightness as one object, on a clock of the test's own: which camera it measures, whether
// its timer runs, when each tick is due, and the settings it writes back.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "FakeCapture.h"
#include "JpegTestUtil.h"
#include "brightness/AutoBrightness.h"

namespace zz::test {
namespace {

using namespace std::chrono_literals;
using TClock = TAutoBrightness::TClock;

struct TTickCase {
    const char* legend;
    const char* config; // the [AutoBrightness] section's lines; nullptr: no config.ini
    std::vector<std::string> cameras; // offered, in order
    bool source;                      // a camera was taken (and asked for a frame)
    bool enabled;                     // the timer, and with it the actuator
    std::optional<int> due;           // ms after the start, and after the end of each measurement
    const char* written;              // Active, Interval and Source as the file then holds them
};

class AutoBrightnessTicks : public ::testing::TestWithParam<TTickCase> {
  protected:
    // A camera whose frame is white: 24 sampled rows at 320x240.
    TFrameSource Camera(const std::string& name) {
        return {name, [this] { return Frame; }, [this] { ++Wanted; }};
    }
    std::string Written(TSettings& ini) {
        return std::to_string(ini.ReadInteger("AutoBrightness", "Active", -1)) + " " +
               std::to_string(ini.ReadInteger("AutoBrightness", "Interval", -1)) + " " +
               ini.ReadString("AutoBrightness", "Source", "?");
    }

    TTempDir Home;
    TClock::time_point Now = TClock::time_point(24h);
    int Wanted = 0;
    std::shared_ptr<const std::vector<uint8_t>> Frame =
        std::make_shared<const std::vector<uint8_t>>(
            EncodeJpeg(std::vector<uint8_t>(320 * 240 * 3, 255), 320, 240, 100, false, ss444));
};

TEST_P(AutoBrightnessTicks, FollowsItsSettings) {
    const TTickCase& c = GetParam();
    if (c.config)
        WriteText(Home / "config.ini", std::string("[AutoBrightness]\n") + c.config);
    TSettings ini(Home / "config.ini");
    TAutoBrightness brightness(nullptr, [this] { return Now; });
    brightness.ReadSettings(ini);
    EXPECT_EQ(Written(ini), c.written);
    for (const std::string& name : c.cameras)
        brightness.OfferCamera(ini, Camera(name));
    const TClock::time_point start = Now;
    brightness.Start(ini);

    EXPECT_EQ(brightness.SourceName(), c.source ? c.cameras.back() : "");
    EXPECT_EQ(Wanted, c.source ? 1 : 0); // a frame for the first measurement
    EXPECT_EQ(brightness.Enabled(), c.enabled);
    ASSERT_EQ(brightness.Thread() != nullptr, c.enabled);
    const auto due = [&](TClock::time_point from) {
        return c.due ? std::optional(from + std::chrono::milliseconds(*c.due)) : std::nullopt;
    };
    EXPECT_EQ(brightness.NextTick(), due(start));

    // A tick when it is due (or, with no due time, when one comes all the same); each sampled
    // row's pause lasts 1 ms.
    Now = start + 5s;
    int pauses = 0;
    brightness.tmrBrightnessTimer([&] {
        Now += 1ms;
        ++pauses;
        return true;
    });
    EXPECT_EQ(pauses, c.enabled ? 24 : 0);
    EXPECT_EQ(brightness.NextTick(), due(start + 5s + 24ms)); // from the end of the measurement
    if (c.enabled) {
        EXPECT_EQ(brightness.Thread()->Target(), 199);
        EXPECT_EQ(Wanted, 2); // and the next frame asked for
    }

    brightness.Stop();
    EXPECT_FALSE(brightness.Enabled());
    EXPECT_EQ(brightness.Thread(), nullptr);
    EXPECT_EQ(brightness.NextTick(), std::nullopt);
    EXPECT_EQ(brightness.SourceName(), "");
    EXPECT_EQ(Written(ini), c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoBrightnessTicks,
    ::testing::Values(
        TTickCase{"noConfig", nullptr, {"Cam"}, false, false, std::nullopt, "0 1000 NONE"},
        TTickCase{
            "active", "Active=1\nSource=Cam\n", {"Other", "Cam"}, true, true, 1000, "1 1000 Cam"},
        TTickCase{"interval250",
                  "Active=1\nInterval=250\nSource=Cam\n",
                  {"Cam"},
                  true,
                  true,
                  250,
                  "1 250 Cam"},
        TTickCase{"intervalInHex",
                  "Active=1\nInterval=0x7D\nSource=Cam\n",
                  {"Cam"},
                  true,
                  true,
                  125,
                  "1 125 Cam"},
        // The timer counts as enabled and the actuator runs, but no tick is ever due.
        TTickCase{"intervalZero",
                  "Active=1\nInterval=0\nSource=Cam\n",
                  {"Cam"},
                  true,
                  true,
                  std::nullopt,
                  "1 0 Cam"},
        TTickCase{"intervalNegative",
                  "Active=1\nInterval=-5\nSource=Cam\n",
                  {"Cam"},
                  true,
                  true,
                  std::nullopt,
                  "1 -5 Cam"},
        TTickCase{"activeOff",
                  "Active=0\nSource=Cam\n",
                  {"Cam"},
                  true,
                  false,
                  std::nullopt,
                  "0 1000 Cam"},
        TTickCase{"activeAsAWord",
                  "Active=yes\nSource=Cam\n",
                  {"Cam"},
                  true,
                  false,
                  std::nullopt,
                  "0 1000 Cam"},
        TTickCase{"noSuchCamera",
                  "Active=1\nSource=Cam\n",
                  {"Other"},
                  false,
                  false,
                  std::nullopt,
                  "1 1000 Cam"},
        TTickCase{
            "noCameras", "Active=1\nSource=Cam\n", {}, false, false, std::nullopt, "1 1000 Cam"},
        TTickCase{"otherLetterCase",
                  "Active=1\nSource=cam\n",
                  {"Cam"},
                  false,
                  false,
                  std::nullopt,
                  "1 1000 cam"},
        TTickCase{"sourceAbsentCameraNamedNone",
                  "Active=1\n",
                  {"NONE"},
                  true,
                  true,
                  1000,
                  "1 1000 NONE"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// No level (no frame yet, or a damaged one): the actuator keeps its target, and the next tick is
// still due an interval after the end of this one.
TEST(AutoBrightness, WithoutALevelTheTargetStaysAndTheTimerGoesOn) {
    TTempDir home;
    WriteText(home / "config.ini", "[AutoBrightness]\nActive=1\nInterval=300\nSource=Cam\n");
    TSettings ini(home / "config.ini");
    TClock::time_point now = TClock::time_point(1h);
    TAutoBrightness brightness(nullptr, [&] { return now; });
    brightness.ReadSettings(ini);
    std::shared_ptr<const std::vector<uint8_t>> frame;
    brightness.OfferCamera(ini, {"Cam", [&] { return frame; }, nullptr});
    brightness.Start(ini);
    for (const auto& bytes : {std::vector<uint8_t>(), std::vector<uint8_t>{0xFF, 0xD8, 0xFF}}) {
        frame = bytes.empty() ? nullptr : std::make_shared<const std::vector<uint8_t>>(bytes);
        now += 1s;
        brightness.tmrBrightnessTimer(nullptr);
        EXPECT_EQ(brightness.Thread()->Target(), 100); // where the display started
        EXPECT_EQ(brightness.NextTick(), now + 300ms);
    }
}

} // namespace
} // namespace zz::test
