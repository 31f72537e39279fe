// The real daemon in a temporary home with virtual cameras: first start, recording, stop and
// resume, failed starts, pause and continue, INSTALL and UNINSTALL.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "Daemon.h"
#include "FakeCapture.h"
#include "JpegTestUtil.h"
#include "media/mjpegtojpeg.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture for tests that run the daemon as a separate process and judge it from outside: by exit
// status, output and the files it leaves in Home. A test normally writes config.ini, starts a
// TDaemon with Args(), polls until the files show the expected progress, and calls Stop() before
// it checks the final state.
class Daemon : public ::testing::Test {
  protected:
    std::vector<std::string> Args(std::vector<std::string> cameras) {
        // One camera spec gives five arguments: --home, its path, --no-v4l2, --virtual-camera and
        // the spec. FirstStart compares the whole config.ini, so it relies on no other device
        // being listed.
        std::vector<std::string> args{"--home", Home.Path().string(), "--no-v4l2"};
        for (auto& c : cameras) {
            args.push_back("--virtual-camera");
            args.push_back(c);
        }
        return args;
    }
    // Stops the daemon with SIGTERM and returns its exit status (-1: it hung).
    int Stop(TDaemon& daemon) {
        daemon.Signal(SIGTERM);
        int status = -1;
        // The ASSERT macros return without a value and cannot be used in a function returning int,
        // so a timeout becomes -1, which fails the callers' comparison with 0.
        if (!daemon.WaitExit(20s, status))
            return -1;
        return status;
    }
    // Reads the file anew at every call, so a WaitFor condition sees it change.
    std::string Config() { return ReadText(Home / "config.ini"); }

    // gtest builds a new fixture for each test, so no test sees another's files. A TDaemon local
    // to the test body is destroyed before this member.
    TTempDir Home;
};

TEST_F(Daemon, FirstStartWritesGlobalSectionsAndOneInactiveSectionPerDevice) {
    TDaemon daemon(Home.Path(), Args({"Front=pattern:320x240@10", "Rear=pattern:320x240@10"}));
    // The exists() check keeps Config() from reading a file not yet there. [Rear] is the last
    // section expected, so a stop sent after it appears cannot cut the list short.
    ASSERT_TRUE(WaitFor([&] {
        return fs::exists(Home / "config.ini") && Config().find("[Rear]") != std::string::npos;
    }));
    EXPECT_EQ(Stop(daemon), 0) << daemon.Output();
    EXPECT_EQ(Config(), "[WEBAccess]\nActive=1\nPort=1979\n"
                        "[GPS]\nActive=0\nPORT=\nBitRate=4200\n"
                        "[AutoBrightness]\nActive=0\nInterval=1000\nSource=NONE\n"
                        "[Front]\nActive=0\n[Rear]\nActive=0\n");
    // Both cameras were entered with Active=0, so nothing may have been recorded.
    EXPECT_FALSE(fs::exists(Home / "Records"));
}

TEST_F(Daemon, RecordsTheRingAndResumesAfterTheInterruptedPart) {
    // Only Front has a PartSize: its frame 11 lies in directory Part0000000001 (11 / 10 = 1),
    // while Rear's frame 1 lies directly in its record directory.
    WriteText(Home / "config.ini", "[Front]\nActive=1\nPartSize=10\n"
                                   "[Rear]\nActive=1\nOutputType=JPG\n");
    const std::string front = Home / "Records/Front", rear = Home / "Records/Rear";
    int32_t stored;
    {
        TDaemon daemon(Home.Path(), Args({"Front=pattern:320x240@25", "Rear=pattern:160x120@25"}));
        // Index 15 puts Front past frame 11, and index 5 puts Rear past frame 1, the two files
        // decoded below. It also means the stop comes in part 1 or later.
        ASSERT_TRUE(WaitFor([&] { return ReadIndex(front) >= 15 && ReadIndex(rear) >= 5; }))
            << daemon.Output();
        ASSERT_EQ(Stop(daemon), 0) << daemon.Output();
        // Read only after the exit, because the teardown itself changes the index. A stop at frame
        // 17 in part 1 (10 to 19) leaves 21: the first number of part 2, plus one.
        stored = ReadIndex(front);
    }
    // The stop moved the ring to the part after the interrupted one.
    EXPECT_EQ(stored % 10, 1);
    EXPECT_GT(stored, 11);

    // Frames decode after conversion (Front keeps them as delivered, Rear stores JPEGs).
    for (const auto& path : {front + "/Part0000000001/0000000011.jpg", rear + "/0000000001.jpg"}) {
        auto frame = ReadBytes(path);
        std::vector<uint8_t> jpeg;
        WriteMJPEGAsJPEG(jpeg, frame.data(), int32_t(frame.size()));
        std::vector<uint8_t> pixels;
        int width, height, components;
        ASSERT_TRUE(DecodeJpeg(jpeg, pixels, width, height, components)) << path;
        EXPECT_EQ(width, path.find("Front") != std::string::npos ? 320 : 160) << path;
    }
    // In a JFIF file the start marker, the APP0 marker and the segment length take two bytes each,
    // so the identifier begins at offset 6.
    EXPECT_EQ(ReadBytes(rear + "/0000000001.jpg")[6], 'J'); // JFIF: stored as standalone JPEG

    char next[64];
    // The first frame after the restart is stored + 1: with 21 stored it is
    // /Part0000000002/0000000022.jpg. The check that it is absent before the second start proves
    // that the new run wrote it.
    std::snprintf(next, sizeof next, "/Part%.10d/%.10d.jpg", (stored + 1) / 10, stored + 1);
    ASSERT_FALSE(fs::exists(front + next));
    TDaemon again(Home.Path(), Args({"Front=pattern:320x240@25", "Rear=pattern:160x120@25"}));
    EXPECT_TRUE(WaitFor([&] { return fs::exists(front + next); })) << again.Output();
    EXPECT_EQ(Stop(again), 0);
}

TEST_F(Daemon, SecondCameraFailingEndsTheStartAndTheFirstIsTornDown) {
    // The directory "missing" is never created, so Rear's index.dat cannot be written there, and
    // the output must name that path.
    WriteText(Home / "config.ini", "[Front]\nActive=1\nPartSize=100\n"
                                   "[Rear]\nActive=1\nDirForRecords=" +
                                       (Home / "missing") + "\n");
    TDaemon daemon(Home.Path(), Args({"Front=pattern:320x240@25", "Rear=pattern:320x240@25"}));
    int status = -1;
    ASSERT_TRUE(daemon.WaitExit(20s, status));
    EXPECT_EQ(status, 1);
    EXPECT_NE(daemon.Output().find(Home / "missing/index.dat"), std::string::npos)
        << daemon.Output();
    // Front's teardown ran at process end: its ring moved on to part 1 at least.
    EXPECT_GE(ReadIndex(Home / "Records/Front"), 101);
}

TEST_F(Daemon, UnwritableConfigFailsTheStartNamingTheFile) {
    fs::create_directory(Home / "config.ini"); // a directory cannot be replaced by a file
    TDaemon daemon(Home.Path(), Args({"Front=pattern:320x240@25"}));
    int status = -1;
    ASSERT_TRUE(daemon.WaitExit(20s, status));
    EXPECT_EQ(status, 1);
    EXPECT_NE(daemon.Output().find(Home / "config.ini"), std::string::npos) << daemon.Output();
}

// The operator made config.ini read-only: the first write-back fails the start, naming the
// file, and the file stays as it was.
TEST_F(Daemon, ReadOnlyConfigFailsTheStartNamingTheFile) {
    const std::string config = Home / "config.ini";
    WriteText(config, "[Front]\nActive=1\n");
    ASSERT_EQ(::chmod(config.c_str(), 0444), 0);
    TDaemon daemon(Home.Path(), Args({"Front=pattern:320x240@25"}));
    int status = -1;
    ASSERT_TRUE(daemon.WaitExit(20s, status));
    EXPECT_EQ(status, 1);
    EXPECT_NE(daemon.Output().find("Cannot write settings file " + config), std::string::npos)
        << daemon.Output();
    // The unchanged text shows that no partial write-back took place, and the absent Records
    // directory that the start ended before recording.
    EXPECT_EQ(ReadText(config), "[Front]\nActive=1\n");
    EXPECT_FALSE(fs::exists(Home / "Records"));
}

TEST_F(Daemon, PauseAndContinueKeepRecording) {
    WriteText(Home / "config.ini", "[Front]\nActive=1\n");
    const std::string front = Home / "Records/Front";
    TDaemon daemon(Home.Path(), Args({"Front=pattern:160x120@25"}));
    ASSERT_TRUE(WaitFor([&] { return ReadIndex(front) >= 3; })) << daemon.Output();
    // By default SIGUSR1 and SIGUSR2 end a process, so an index that keeps growing also shows that
    // the daemon handles them.
    daemon.Signal(SIGUSR1);
    int32_t paused = ReadIndex(front);
    // Ten more frames take about 0.4 s at 25 a second.
    EXPECT_TRUE(WaitFor([&] { return ReadIndex(front) >= paused + 10; }));
    daemon.Signal(SIGUSR2);
    int32_t resumed = ReadIndex(front);
    EXPECT_TRUE(WaitFor([&] { return ReadIndex(front) >= resumed + 10; }));
    EXPECT_EQ(Stop(daemon), 0);
}

// One faulty command line: legend becomes the test name's suffix, so it must be unique and
// alphanumeric; mentioned is the text the output must contain.
struct TBadOption {
    const char* legend;
    std::vector<std::string> args;
    const char* mentioned;
};

// Daemon already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DaemonBadOption : public Daemon, public ::testing::WithParamInterface<TBadOption> {};

TEST_P(DaemonBadOption, ExitsWithStatusTwoNamingTheOption) {
    // The arguments go in as they stand, without those Args() adds. Status 2 sets a bad command
    // line apart from a failed start, which exits with 1.
    TDaemon daemon(Home.Path(), GetParam().args);
    int status = -1;
    ASSERT_TRUE(daemon.WaitExit(20s, status));
    EXPECT_EQ(status, 2);
    EXPECT_NE(daemon.Output().find(GetParam().mentioned), std::string::npos) << daemon.Output();
    EXPECT_FALSE(fs::exists(Home / "config.ini"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonBadOption,
    ::testing::Values(
        TBadOption{"badPattern", {"--virtual-camera", "x=pattern:640by480@25"}, "--virtual-camera"},
        TBadOption{"noName", {"--virtual-camera", "=pattern:640x480@25"}, "--virtual-camera"},
        TBadOption{"missingReplay",
                   {"--virtual-camera", "x=replay:/nonexistent.mjpeg"},
                   "--virtual-camera"},
        TBadOption{"unknownOption", {"--frobnicate"}, "--frobnicate"},
        TBadOption{"repairWithoutFiles", {"--repair"}, "--repair"}),
    [](const auto& tc) { return std::string(tc.param.legend); });

TEST_F(Daemon, InstallThenUninstallWritesAndRemovesAValidUnit) {
    const std::string units = Home / "units";
    fs::create_directory(units);
    {
        // The spaces in "rec home" and "Cam 1" make quoting matter: unquoted, systemd would split
        // each into two arguments.
        TDaemon install(Home.Path(), {"/install", "--unit-dir", units, "--home", Home / "rec home",
                                      "--virtual-camera", "Cam 1=pattern:320x240@25"});
        int status = -1;
        ASSERT_TRUE(install.WaitExit(20s, status));
        EXPECT_EQ(status, 0) << install.Output();
        EXPECT_NE(install.Output().find("installed"), std::string::npos);
    }
    const std::string unit = units + "/zudaZezede.service";
    ASSERT_TRUE(fs::exists(unit));
    const std::string text = ReadText(unit);
    EXPECT_NE(text.find("Type=notify"), std::string::npos);
    EXPECT_NE(text.find("SupplementaryGroups=video dialout"), std::string::npos);
    EXPECT_NE(text.find("\"--home\" \"" + (Home / "rec home") + "\""), std::string::npos) << text;
    if (fs::exists("/usr/bin/systemd-analyze")) {
        // verify wants the executable to exist, which it does.
        std::string command = "systemd-analyze verify '" + unit + "' 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string out;
        char buffer[256];
        // Reads to the end before pclose, so the child cannot block on a full pipe; out then
        // explains a failure.
        while (pipe && std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        // pclose returns the wait status, which is 0 only for a normal exit with 0. A pipe that
        // could not be opened counts as a failure through -1.
        int verdict = pipe ? ::pclose(pipe) : -1;
        EXPECT_EQ(verdict, 0) << out;
    }
    {
        // The switches are given here as /install, -UNINSTALL and /Uninstall, so the test also
        // covers both prefixes and mixed case.
        TDaemon uninstall(Home.Path(), {"-UNINSTALL", "--SILENT", "--unit-dir", units});
        int status = -1;
        ASSERT_TRUE(uninstall.WaitExit(20s, status));
        EXPECT_EQ(status, 0) << uninstall.Output();
        EXPECT_EQ(uninstall.Output(), ""); // SILENT
    }
    EXPECT_FALSE(fs::exists(unit));
    TDaemon again(Home.Path(), {"/Uninstall", "--unit-dir", units});
    int status = -1;
    ASSERT_TRUE(again.WaitExit(20s, status));
    EXPECT_NE(status, 0); // nothing to remove: a failure is always reported
    EXPECT_NE(again.Output().find(unit), std::string::npos);
}

} // namespace
} // namespace zz::test
