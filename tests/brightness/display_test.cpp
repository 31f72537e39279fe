// The brightness actuator: the panel level and gamma ramp of a level, the sysfs backlight in a
// temporary folder (which device, which level, what counts as no panel), the backlight-first
// order, and the thread stepping one level per 50 ms toward its target.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <mutex>

#include "Backlight.h"
#include "Daemon.h"
#include "FakeCapture.h"
#include "brightness/BrightnessThread.h"
#include "brightness/Display.h"

namespace zz::test {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

struct TPanelCase {
    uint16_t level;
    int32_t levels;
    int32_t panel;
};

TEST(PanelLevel, ScalesTheLevelToThePanelsLevels) {
    for (const TPanelCase& c :
         std::vector<TPanelCase>{{100, 101, 40},
                                 {199, 101, 79},
                                 {0, 101, 0},
                                 {100, 11, 4},
                                 {199, 938, 732},
                                 // Never above the panel's top: on/off panels have 1 or 2 levels.
                                 {199, 2, 1},
                                 {199, 1, 0},
                                 {100, 0, 0}})
        EXPECT_EQ(PanelLevel(c.level, c.levels), c.panel) << c.level << " of " << c.levels;
}

TEST(GammaRamp, IsTheIdentityAt128AndSaturatesAbove) {
    const TGammaRamp identity = GammaRampOf(128), half = GammaRampOf(0), bright = GammaRampOf(199);
    for (uint32_t k = 0; k < 256; ++k) {
        EXPECT_EQ(identity[k], 256 * k) << k;
        EXPECT_EQ(half[k], 128 * k) << k;
        EXPECT_EQ(bright[k], k <= 200 ? 327 * k : 65535) << k;
    }
}

// A sysfs class directory in a temporary folder.
class SysfsBacklight : public ::testing::Test {
  protected:
    std::string Class() { return Root / "backlight"; }
    void SetUp() override { ::mkdir(Class().c_str(), 0755); }
    TTempDir Root;
};

struct TWriteCase {
    int32_t max;
    uint16_t level;
    const char* written;
};

TEST_F(SysfsBacklight, WritesThePanelLevelIntoTheDeviceNamed) {
    TBacklightFolder panel(Class() + "/panel", 0);
    auto backlight = MakeSysfsBacklight(panel.Path());
    for (const TWriteCase& c : std::vector<TWriteCase>{
             {100, 100, "40\n"}, {100, 199, "79\n"}, {10, 100, "4\n"}, {100, 0, "0\n"}}) {
        WriteText(panel.Path() + "/max_brightness", std::to_string(c.max) + "\n");
        EXPECT_TRUE(backlight->SetLevel(c.level));
        EXPECT_EQ(panel.Brightness(), c.written) << c.level << " of " << c.max + 1;
    }
}

struct TDevice {
    const char* name;
    const char* type; // nullptr: no type file
};

struct TChoiceCase {
    const char* legend;
    std::vector<TDevice> devices;
    const char* chosen;
};

class SysfsBacklightChoice : public SysfsBacklight,
                             public ::testing::WithParamInterface<TChoiceCase> {};

TEST_P(SysfsBacklightChoice, TakesTheFirstDeviceOfTheBestType) {
    for (const TDevice& device : GetParam().devices) {
        TBacklightFolder folder(Class() + "/" + device.name, 100, device.type ? device.type : "");
        if (!device.type)
            std::filesystem::remove(folder.Path() + "/type");
    }
    ::mkdir((Class() + "/aaa-not-a-device").c_str(), 0755); // no max_brightness: not a device
    ASSERT_TRUE(MakeSysfsBacklight(Class())->SetLevel(199));
    for (const TDevice& device : GetParam().devices)
        EXPECT_EQ(ReadText(Class() + "/" + device.name + "/brightness"),
                  std::string(device.name) == GetParam().chosen ? "79\n" : "0\n")
            << device.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SysfsBacklightChoice,
    ::testing::Values(
        TChoiceCase{"single", {{"intel_backlight", "raw"}}, "intel_backlight"},
        TChoiceCase{"firmwareFirst",
                    {{"intel_backlight", "raw"}, {"acpi_video0", "firmware"}, {"pwm", "platform"}},
                    "acpi_video0"},
        TChoiceCase{"platformBeforeRaw", {{"amdgpu_bl0", "raw"}, {"pwm", "platform"}}, "pwm"},
        TChoiceCase{"nameOrderWithinAType",
                    {{"acpi_video1", "firmware"}, {"acpi_video0", "firmware"}},
                    "acpi_video0"},
        TChoiceCase{"unknownTypeLast", {{"a", nullptr}, {"b", "raw"}}, "b"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// Each leaves the gamma ramp to do the work: there is no panel the recorder can set.
TEST_F(SysfsBacklight, CountsAsNoPanelWhenItCannotBeFoundReadOrWritten) {
    EXPECT_FALSE(MakeSysfsBacklight(Class())->SetLevel(100)) << "empty class";
    EXPECT_FALSE(MakeSysfsBacklight(Root / "missing")->SetLevel(100)) << "no such path";

    TBacklightFolder panel(Class() + "/panel", 100);
    for (const char* max : {"", "abc\n", "-1\n", "12x\n", "2147483647\n"}) {
        WriteText(panel.Path() + "/max_brightness", max);
        EXPECT_FALSE(MakeSysfsBacklight(panel.Path())->SetLevel(100)) << "max " << max;
    }
    WriteText(panel.Path() + "/max_brightness", "100\n");
    std::filesystem::remove(panel.Path() + "/brightness");
    ::mkdir((panel.Path() + "/brightness").c_str(), 0755); // cannot be opened for writing
    EXPECT_FALSE(MakeSysfsBacklight(panel.Path())->SetLevel(100)) << "not writable";
}

std::size_t OpenDescriptors() {
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir))
            ++n;
        ::closedir(dir);
    }
    return n;
}

TEST_F(SysfsBacklight, ClosesThePanelAfterEveryCall) {
    TBacklightFolder panel(Class() + "/panel", 100);
    auto backlight = MakeSysfsBacklight(Class());
    const std::size_t before = OpenDescriptors();
    for (uint16_t level = 0; level < 20; ++level)
        backlight->SetLevel(level);
    EXPECT_EQ(OpenDescriptors(), before);
}

// What the fakes saw, in order; shared by the test and the thread.
struct TDisplayLog {
    std::mutex Lock; // guards everything below
    std::vector<uint16_t> Backlight;
    std::vector<TClock::time_point> When;
    std::vector<TGammaRamp> Ramps;

    std::size_t Count() {
        std::lock_guard lock(Lock);
        return Backlight.size() + Ramps.size();
    }
};

class TFakeBacklight final : public IBacklight {
  public:
    TFakeBacklight(std::shared_ptr<TDisplayLog> log, bool panel) : FLog(log), FPanel(panel) {}
    bool SetLevel(uint16_t level) override {
        std::lock_guard lock(FLog->Lock);
        FLog->Backlight.push_back(level);
        FLog->When.push_back(TClock::now());
        return FPanel;
    }

  private:
    std::shared_ptr<TDisplayLog> FLog;
    bool FPanel;
};

class TFakeGamma final : public IGammaRamp {
  public:
    TFakeGamma(std::shared_ptr<TDisplayLog> log, bool accept) : FLog(log), FAccept(accept) {}
    bool SetRamp(const TGammaRamp& ramp) override {
        std::lock_guard lock(FLog->Lock);
        FLog->Ramps.push_back(ramp);
        return FAccept;
    }

  private:
    std::shared_ptr<TDisplayLog> FLog;
    bool FAccept;
};

struct TOrderCase {
    const char* legend;
    bool backlight; // a backlight seam exists
    bool panel;     // and it finds a panel
    bool gamma;     // a gamma seam exists
    bool accept;    // and the display accepts the ramp
    bool result;
    std::size_t ramps;
};

class DisplayOrder : public ::testing::TestWithParam<TOrderCase> {};

TEST_P(DisplayOrder, BacklightFirstGammaRampOtherwise) {
    const TOrderCase& c = GetParam();
    auto log = std::make_shared<TDisplayLog>();
    TDisplayControls display;
    if (c.backlight)
        display.Backlight = std::make_unique<TFakeBacklight>(log, c.panel);
    if (c.gamma)
        display.Gamma = std::make_unique<TFakeGamma>(log, c.accept);
    TBrightnessThread thread(std::move(display)); // at its target: it steps nothing itself
    EXPECT_EQ(thread.SetDisplayBrightness(150), c.result);
    std::lock_guard lock(log->Lock);
    EXPECT_EQ(log->Backlight, c.backlight ? std::vector<uint16_t>{150} : std::vector<uint16_t>{});
    ASSERT_EQ(log->Ramps.size(), c.ramps);
    if (c.ramps > 0) {
        EXPECT_EQ(log->Ramps[0], GammaRampOf(150));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayOrder,
    ::testing::Values(TOrderCase{"panelTakesIt", true, true, true, true, true, 0},
                      TOrderCase{"noPanelRampAccepted", true, false, true, true, true, 1},
                      TOrderCase{"noPanelRampRefused", true, false, true, false, false, 1},
                      TOrderCase{"noBacklightSeam", false, false, true, true, true, 1},
                      TOrderCase{"nothingToSet", false, false, false, false, false, 0}),
    [](const auto& tc) { return std::string(tc.param.legend); });

// Waits until the thread made a few more passes: long enough for a step that should not come to
// have come.
void FewPasses(const TBrightnessThread& thread) {
    const int64_t passes = thread.Passes();
    ASSERT_TRUE(WaitFor([&] { return thread.Passes() >= passes + 4; }));
}

class BrightnessThread : public ::testing::Test {
  protected:
    std::unique_ptr<TBrightnessThread> Start(int32_t current, bool panel = true) {
        return std::make_unique<TBrightnessThread>(
            TDisplayControls{std::make_unique<TFakeBacklight>(Log, panel), nullptr}, current);
    }
    std::shared_ptr<TDisplayLog> Log = std::make_shared<TDisplayLog>();
};

TEST_F(BrightnessThread, NothingMovesBeforeTheFirstMeasurement) {
    auto thread = Start(100);
    FewPasses(*thread);
    EXPECT_EQ(thread->Target(), 100);
    EXPECT_EQ(thread->Current(), 100);
    EXPECT_EQ(Log->Count(), 0u);
}

TEST_F(BrightnessThread, StepsOneLevelPer50msUpToTheTargetThenStops) {
    auto thread = Start(100);
    thread->SetTarget(150);
    ASSERT_TRUE(WaitFor([&] { return Log->Count() >= 50; }, 60s));
    FewPasses(*thread);
    EXPECT_EQ(thread->Current(), 150);
    std::lock_guard lock(Log->Lock);
    ASSERT_EQ(Log->Backlight.size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(Log->Backlight[i], 101 + i);
        // A load can only make the steps slower, never faster.
        if (i > 0) {
            EXPECT_GE(Log->When[i] - Log->When[i - 1], 49ms) << i;
        }
    }
}

TEST_F(BrightnessThread, StepsDownAndKeepsStepsWhenThePanelRefuses) {
    auto thread = Start(10, false); // no panel, no gamma: every step fails
    thread->SetTarget(5);
    ASSERT_TRUE(WaitFor([&] { return Log->Count() >= 5; }));
    FewPasses(*thread);
    std::lock_guard lock(Log->Lock);
    EXPECT_EQ(Log->Backlight, (std::vector<uint16_t>{9, 8, 7, 6, 5}));
}

TEST_F(BrightnessThread, StopLeavesTheLastLevelApplied) {
    auto thread = Start(0);
    thread->SetTarget(199);
    ASSERT_TRUE(WaitFor([&] { return Log->Count() >= 3; }));
    thread.reset(); // returns once a step under way is done
    // Every call was a step toward the target: none jumped to it, none restored a level.
    std::lock_guard lock(Log->Lock);
    for (std::size_t i = 0; i < Log->Backlight.size(); ++i)
        EXPECT_EQ(Log->Backlight[i], i + 1);
    EXPECT_LT(Log->Backlight.size(), 199u);
}

// The thread and the real sysfs backlight: a FIFO as brightness shows every level written.
TEST(BrightnessThreadOnSysfs, WritesEveryStepsPanelLevelInOrder) {
    TTempDir root;
    TBacklightFolder panel(root / "panel", 100, "raw", true);
    TBrightnessThread thread(TDisplayControls{MakeSysfsBacklight(panel.Path()), nullptr}, 100);
    thread.SetTarget(110);
    // 101 / 255 x 101 = 40.0, 102 -> 40.4, 103 -> 40.8, ... 110 -> 43.6
    EXPECT_EQ(panel.WaitForLevels(10),
              (std::vector<int32_t>{40, 40, 41, 41, 42, 42, 42, 43, 43, 44}));
    FewPasses(thread);
    EXPECT_EQ(panel.Levels().size(), 10u);
}

} // namespace
} // namespace zz::test
