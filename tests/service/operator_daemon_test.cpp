// What an operator reads of the real daemon: the STATUS line it sends systemd, its log lines of
// changes, and the metrics file read by Prometheus' own text-format parser, while a backup
// directory fails and comes back.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "Command.h"
#include "Daemon.h"
#include "FakeCapture.h"
#include "Output.h"
#include "base/FileHandle.h"

namespace zz::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The systemd side of sd_notify: a datagram socket whose messages are kept.
class TNotifySocket {
  public:
    explicit TNotifySocket(const std::string& path) : FPath(path) {
        FFd = TFileHandle(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(FFd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    // The STATUS= texts received so far, in order.
    const std::vector<std::string>& Statuses() {
        char message[4096];
        for (;;) {
            const ssize_t n = ::recv(FFd.Get(), message, sizeof message, 0);
            if (n <= 0)
                break;
            std::istringstream lines(std::string(message, std::size_t(n)));
            for (std::string line; std::getline(lines, line);) {
                FLines.push_back(line);
                if (line.rfind("STATUS=", 0) == 0)
                    FStatuses.push_back(line.substr(7));
            }
        }
        return FStatuses;
    }
    // Whether any line of any message assigned name (systemd reads every line of a message
    // as an assignment of its own).
    bool SawAssignment(const std::string& name) {
        Statuses();
        for (const std::string& line : FLines)
            if (line.rfind(name + "=", 0) == 0)
                return true;
        return false;
    }
    bool SawStatus(const std::string& part) {
        for (const std::string& status : Statuses())
            if (status.find(part) != std::string::npos)
                return true;
        return false;
    }
    std::string Last() {
        const auto& statuses = Statuses();
        return statuses.empty() ? "" : statuses.back();
    }

  private:
    std::string FPath;
    TFileHandle FFd;
    std::vector<std::string> FStatuses;
    std::vector<std::string> FLines; // every line of every message
};

// The samples of a metrics file as Prometheus' Python client parses it: "name{labels}" to value
// (labels sorted by name, as the parser gives them); empty when the parser is not there.
std::map<std::string, double> ParseMetrics(const std::string& file, std::string& error) {
    const std::string script =
        "import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families\n"
        "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
        "    for s in family.samples:\n"
        "        labels = ','.join('%s=%s' % kv for kv in sorted(s.labels.items()))\n"
        "        print('%s{%s} %r' % (s.name, labels, s.value))\n";
    std::string output;
    if (RunCommand("/usr/bin/python3 -c \"" + script + "\" " + Quoted(file), output) != 0) {
        error = output.empty() ? "cannot run python3" : output;
        return {};
    }
    std::map<std::string, double> samples;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

// The frame files of a ring without parts, and their bytes.
std::pair<std::size_t, uintmax_t> FrameFiles(const std::string& dir) {
    std::size_t files = 0;
    uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".jpg") {
            ++files;
            bytes += entry.file_size();
        }
    }
    return {files, bytes};
}

TEST(OperatorDaemon, ABackupThatFailsAndComesBackIsLoggedShownAndCounted) {
    if (std::system("/usr/bin/python3 -c 'import prometheus_client' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-prometheus-client is not installed (scripts/setup.sh)";
    TTempDir home;
    const std::string main = home / "Records/Front", backup = home / "Backup";
    const std::string away = home / "Backup.away", metrics = home / "zudazezede.prom";
    fs::create_directory(backup);
    WriteText(home / "config.ini", "[Front]\nActive=1\nBackup1=" + backup + "\n");
    TNotifySocket notify(home / "notify");

    ::setenv("NOTIFY_SOCKET", (home / "notify").c_str(), 1);
    TDaemon daemon(home.Path(), {"--home", home.Path().string(), "--no-v4l2", "--virtual-camera",
                                 "Front=pattern:320x240@10", "--metrics-file", metrics});
    ::unsetenv("NOTIFY_SOCKET");

    ASSERT_TRUE(WaitFor([&] { return notify.SawStatus("Front recording"); }, 30s))
        << daemon.Output();
    // The backup drive goes: its directory is a file now, which stops root as well.
    fs::rename(backup, away);
    WriteText(backup, "not a directory");
    const std::string failing = "/Backup failing: Not a directory";
    ASSERT_TRUE(WaitFor([&] { return notify.SawStatus(failing); }, 30s)) << daemon.Output();
    ASSERT_TRUE(WaitFor(
        [&] {
            return fs::exists(metrics) &&
                   ReadText(metrics).find("zudazezede_record_directory_"
                                          "failing{camera=\"Front\","
                                          "directory=\"" +
                                          backup + "\"} 1") != std::string::npos;
        },
        30s))
        << ReadText(metrics);
    // And comes back.
    fs::remove(backup);
    fs::rename(away, backup);
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string last = notify.Last();
            return last.find("Front recording") != std::string::npos &&
                   last.find("failing") == std::string::npos;
        },
        30s))
        << notify.Last();
    ASSERT_EQ(daemon.Stop(), 0) << daemon.Output();

    // One line each way.
    const std::string output = daemon.Output();
    const std::string subject = "zudaZezede: camera Front, directory " + backup + ": ";
    EXPECT_EQ(Occurrences(output, subject + "failing (Not a directory)\n"), 1u) << output;
    EXPECT_EQ(Occurrences(output, subject + "recording (recovered)\n"), 1u) << output;
    EXPECT_EQ(Occurrences(output, "directory " + main + ":"), 0u) << output;

    // The final metrics, after the stop, against the files on disk.
    std::string error;
    const std::map<std::string, double> samples = ParseMetrics(metrics, error);
    ASSERT_FALSE(samples.empty()) << error << ReadText(metrics);
    auto sample = [&](const std::string& key) {
        const auto found = samples.find(key);
        EXPECT_NE(found, samples.end()) << key << "\n" << ReadText(metrics);
        return found == samples.end() ? -1.0 : found->second;
    };
    const std::string mainLabels = "{camera=Front,directory=" + main + "}";
    const std::string backupLabels = "{camera=Front,directory=" + backup + "}";
    const double frames = sample("zudazezede_camera_frames_total{camera=Front}");
    const auto [mainFiles, mainBytes] = FrameFiles(main);
    const auto [backupFiles, backupBytes] = FrameFiles(backup);
    EXPECT_GT(frames, 0);
    // The main directory got every frame; the backup every frame but those it failed.
    EXPECT_EQ(sample("zudazezede_record_frames_total" + mainLabels), frames);
    EXPECT_EQ(sample("zudazezede_record_frames_total" + mainLabels), double(mainFiles));
    EXPECT_EQ(sample("zudazezede_record_frames_failed_total" + mainLabels), 0);
    EXPECT_EQ(sample("zudazezede_record_bytes_total" + mainLabels), double(mainBytes));
    EXPECT_EQ(sample("zudazezede_record_frames_total" + backupLabels), double(backupFiles));
    EXPECT_EQ(sample("zudazezede_record_bytes_total" + backupLabels), double(backupBytes));
    EXPECT_GT(sample("zudazezede_record_frames_failed_total" + backupLabels), 0);
    EXPECT_EQ(sample("zudazezede_record_frames_total" + backupLabels) +
                  sample("zudazezede_record_frames_failed_total" + backupLabels),
              frames);
    EXPECT_EQ(sample("zudazezede_record_directory_failing" + backupLabels), 0);
    EXPECT_EQ(sample("zudazezede_camera_state{camera=Front,state=stopped}"), 1);
    EXPECT_EQ(sample("zudazezede_camera_reconnections_total{camera=Front}"), 0);
    EXPECT_EQ(sample("zudazezede_live_viewers{camera=Front}"), 0);
}

// Video mode without parts records nothing: the camera says so and why, in STATUS and in one
// log line, and no directory counts frames it never got.
TEST(OperatorDaemon, VideoWithoutPartsSaysWhyNothingIsRecorded) {
    TTempDir home;
    const std::string main = home / "Records/Front", metrics = home / "zudazezede.prom";
    WriteText(home / "config.ini",
              "[WEBAccess]\nActive=0\n[Front]\nActive=1\nDVRType=VIDEO\nPartSize=0\n");
    TNotifySocket notify(home / "notify");
    ::setenv("NOTIFY_SOCKET", (home / "notify").c_str(), 1);
    TDaemon daemon(home.Path(), {"--home", home.Path().string(), "--no-v4l2", "--virtual-camera",
                                 "Front=pattern:160x120@25", "--metrics-file", metrics});
    ::unsetenv("NOTIFY_SOCKET");

    const std::string why = "DVRType=VIDEO records in parts only, and PartSize is 0: set "
                            "PartSize to 1 or more";
    ASSERT_TRUE(WaitFor([&] { return notify.SawStatus("Front not recording: " + why); }, 30s))
        << notify.Last() << daemon.Output();
    EXPECT_FALSE(notify.SawStatus("Front recording")) << notify.Last();
    ASSERT_EQ(daemon.Stop(), 0) << daemon.Output();

    const std::string output = daemon.Output();
    EXPECT_EQ(Occurrences(output, "zudaZezede: camera Front: not recording (" + why + ")\n"), 1u)
        << output;
    for (const auto& entry : fs::directory_iterator(main))
        EXPECT_EQ(entry.path().filename(), "index.dat") << "nothing but the ring's position";
    const std::string text = ReadText(metrics);
    EXPECT_NE(text.find("zudazezede_record_frames_total{camera=\"Front\",directory=\"" + main +
                        "\"} 0\n"),
              std::string::npos)
        << text;
}

// A camera's name is outside input (a USB descriptor): line feeds and escapes in it stay inside
// its STATUS text and its log lines, so no line of theirs is taken for another assignment
// ("WATCHDOG=trigger") or another log line.
TEST(OperatorDaemon, ACameraNameWithLineFeedsStaysInItsLines) {
    TTempDir home;
    const std::string name = "Cam\nWATCHDOG\x1b[2J";
    const std::vector<std::string> args{"--home", home.Path().string(), "--no-v4l2",
                                        "--virtual-camera", name + "=pattern:160x120@25"};
    WriteText(home / "config.ini", "[WEBAccess]\nActive=0\n");
    {
        TDaemon first(home.Path(), args); // writes the camera's section, inactive
        ASSERT_TRUE(WaitFor(
            [&] { return ReadText(home / "config.ini").find("WATCHDOG") != std::string::npos; },
            30s))
            << first.Output();
        ASSERT_EQ(first.Stop(), 0) << first.Output();
    }
    std::string config = ReadText(home / "config.ini");
    const std::size_t section = config.find("WATCHDOG");
    const std::size_t active = config.find("Active=0", section);
    ASSERT_NE(active, std::string::npos) << config;
    config.replace(active, 8, "Active=1");
    WriteText(home / "config.ini", config);

    TNotifySocket notify(home / "notify");
    ::setenv("NOTIFY_SOCKET", (home / "notify").c_str(), 1);
    TDaemon daemon(home.Path(), args);
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(WaitFor([&] { return notify.SawStatus(" recording"); }, 30s))
        << notify.Last() << daemon.Output();
    ASSERT_EQ(daemon.Stop(), 0) << daemon.Output();
    for (const std::string& status : notify.Statuses()) {
        EXPECT_EQ(status.find_first_of("\n\x1b"), std::string::npos) << status;
    }
    EXPECT_FALSE(notify.SawAssignment("WATCHDOG")) << notify.Last();
    std::istringstream lines(daemon.Output());
    bool named = false;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.rfind("zudaZezede: ", 0), 0u) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        named = named || line.find("WATCHDOG\\x1b[2J") != std::string::npos;
    }
    EXPECT_TRUE(named) << daemon.Output();
}

// An ordinary start and stop, however short: the camera was recording and then stopped, and
// the log says just that (two changes seen between two looks would read as a flap).
TEST(OperatorDaemon, AStopSoonAfterTheStartIsNoFlap) {
    TTempDir home;
    WriteText(home / "config.ini", "[WEBAccess]\nActive=0\n[Front]\nActive=1\n");
    TDaemon daemon(home.Path(), {"--home", home.Path().string(), "--no-v4l2", "--virtual-camera",
                                 "Front=pattern:160x120@25"});
    ASSERT_TRUE(WaitFor([&] { return fs::exists(home / "Records/Front/0000000001.jpg"); }, 30s))
        << daemon.Output();
    ASSERT_EQ(daemon.Stop(), 0) << daemon.Output();
    const std::string output = daemon.Output();
    EXPECT_EQ(Occurrences(output, "flapping"), 0u) << output;
    EXPECT_EQ(Occurrences(output, "zudaZezede: camera Front: recording\n"), 1u) << output;
    EXPECT_EQ(Occurrences(output, "zudaZezede: camera Front: stopped\n"), 1u) << output;
}

} // namespace
} // namespace zz::test
