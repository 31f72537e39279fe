// Auto-brightness in the real daemon: a virtual camera with a bright picture drives a temporary
// backlight folder named by --backlight, step by step; Interval=0 leaves it alone; a stop in the
// middle of the measurements is clean; the option goes into the systemd unit.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>

#include "Backlight.h"
#include "Daemon.h"
#include "FakeCapture.h"
#include "JpegTestUtil.h"

namespace zz::test {
namespace {

using namespace std::chrono_literals;

class BrightnessDaemon : public ::testing::Test {
  protected:
    // No X display for the daemon: where the backlight fails, nothing else may change.
    void SetUp() override { ::unsetenv("DISPLAY"); }

    // A replay camera "Bright" showing a white picture of that size, its config and the
    // backlight folder.
    std::vector<std::string> Args(int width, int height, int32_t interval, int32_t partSize = 0) {
        std::filesystem::create_directory(Home / "picture");
        WriteBytes(Home / "picture/0000000001.jpg",
                   EncodeJpeg(std::vector<uint8_t>(std::size_t(width) * height * 3, 255), width,
                              height, 90));
        WriteText(Home / "config.ini",
                  "[AutoBrightness]\nActive=1\nInterval=" + std::to_string(interval) +
                      "\nSource=Bright\n[Bright]\nActive=1\nPartSize=" + std::to_string(partSize) +
                      "\n");
        return {"--home",
                Home.Path().string(),
                "--no-v4l2",
                "--virtual-camera",
                "Bright=replay:" + (Home / "picture") + "@25",
                "--backlight",
                Home / "panel"};
    }
    int Stop(TDaemon& daemon) {
        daemon.Signal(SIGTERM);
        int status = -1;
        return daemon.WaitExit(20s, status) ? status : -1;
    }

    TTempDir Home;
};

TEST_F(BrightnessDaemon, TheBacklightStepsUpToTheLevelOfTheBrightPicture) {
    TBacklightFolder panel(Home / "panel", 100, "raw", true);
    TDaemon daemon(Home.Path(), Args(320, 240, 200));
    // From 100 to 199 (white) in 99 steps of one level: on a panel of 101 levels 40 up to 79.
    const std::vector<int32_t> levels = panel.WaitForLevels(99, 60s);
    ASSERT_EQ(levels.size(), 99u) << daemon.Output();
    EXPECT_EQ(levels.front(), 40);
    EXPECT_EQ(levels.back(), 79);
    for (std::size_t i = 1; i < levels.size(); ++i)
        EXPECT_TRUE(levels[i] == levels[i - 1] || levels[i] == levels[i - 1] + 1) << i;
    EXPECT_EQ(Stop(daemon), 0) << daemon.Output();
    EXPECT_EQ(panel.Levels().size(), 99u); // at the target it stays; the stop restores nothing
}

// The timer never fires with an interval of 0: nothing is measured and, with the target starting
// where the display is, the backlight is never touched.
TEST_F(BrightnessDaemon, IntervalZeroLeavesTheBacklightUntouched) {
    TBacklightFolder panel(Home / "panel", 100);
    TDaemon daemon(Home.Path(), Args(320, 240, 0));
    // 40 frames at 25 a second: time for 30 steps of 50 ms, had the display been moving.
    ASSERT_TRUE(WaitFor([&] { return ReadIndex(Home / "Records/Bright") >= 40; }))
        << daemon.Output();
    EXPECT_EQ(panel.Brightness(), "0\n");
    EXPECT_EQ(Stop(daemon), 0) << daemon.Output();
    EXPECT_EQ(panel.Brightness(), "0\n");
}

// Measurements of a 1920x1080 picture (108 sampled rows, each followed by 1 ms) one after the
// other: the stop meets one under way, gives it up and tears the camera down in order.
TEST_F(BrightnessDaemon, StopDuringMeasurementsIsClean) {
    TBacklightFolder panel(Home / "panel", 100, "raw", true);
    TDaemon daemon(Home.Path(), Args(1920, 1080, 1, 10));
    ASSERT_EQ(panel.WaitForLevels(3, 60s).size(), 3u) << daemon.Output(); // measured and moving
    EXPECT_EQ(Stop(daemon), 0) << daemon.Output();
    EXPECT_EQ(ReadIndex(Home / "Records/Bright") % 10, 1); // moved on to the next part
}

// The unit runs the daemon from another directory: a relative --backlight goes into it absolute;
// an empty one is refused before anything starts.
TEST_F(BrightnessDaemon, BacklightOptionGoesIntoTheUnitAbsolute) {
    std::filesystem::create_directory(Home / "units");
    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(Home.Path());
    int status = -1;
    {
        TDaemon install(Home.Path(), {"/install", "--unit-dir", Home / "units", "--backlight",
                                      "panels/../panel/"});
        EXPECT_TRUE(install.WaitExit(20s, status));
    }
    std::filesystem::current_path(here);
    EXPECT_EQ(status, 0);
    EXPECT_NE(ReadText(Home / "units/zudaZezede.service")
                  .find("\"--backlight\" \"" + (Home / "panel") + "\""),
              std::string::npos)
        << ReadText(Home / "units/zudaZezede.service");

    TDaemon empty(Home.Path(), {"--home", Home.Path().string(), "--backlight", ""});
    ASSERT_TRUE(empty.WaitExit(20s, status));
    EXPECT_EQ(status, 2);
    EXPECT_NE(empty.Output().find("--backlight"), std::string::npos) << empty.Output();
}

} // namespace
} // namespace zz::test
