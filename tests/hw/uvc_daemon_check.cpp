// Runs inside the hwtruth guest: records from the real uvcvideo driver with the real daemon.
//
//   uvc_daemon_check DAEMON [record] [replug]      (no section named: both)
//
// record:
// 1. A first start lists the camera in config.ini (Active=0) and records nothing.
// 2. Enabled without a wanted format, the camera keeps its default YUYV format, which cannot
//    be connected: the start fails with the connection message and exit status 1.
// 3. Enabled with Type=MJPG at 640x480, it records: index.dat advances, every frame file is
//    byte for byte one of the frames the camera sends (uvcvideo delivers them unchanged), the
//    converted frames decode, and the focus range of the camera is written back.
// replug:
// 4. While the daemon records, the camera is unplugged for a few seconds and plugged in again,
//    twice: the same daemon records on into the same ring, the frames after each return are
//    byte for byte frames the camera sends, the time between the frames around each return is
//    the time the camera was away, the log says lost and back, and the metrics file counts two
//    reconnections.
// Exit status 0 when all holds; the reason on stderr otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/Settings.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string Home = "/opt/user/zz-home";
std::string Daemon;

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "uvc_daemon_check: FAIL: %s\n", why.c_str());
    std::exit(1);
}

std::vector<uint8_t> Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Text(const std::string& path) {
    auto bytes = Read(path);
    return {bytes.begin(), bytes.end()};
}

// Starts the daemon with more arguments; its stderr goes to log when one is named.
pid_t Spawn(std::vector<std::string> more = {}, const std::string& log = "") {
    std::vector<std::string> argv{Daemon, "--home", Home};
    argv.insert(argv.end(), more.begin(), more.end());
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!log.empty())
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    pid_t pid;
    const int result = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
        Fail("cannot start " + Daemon);
    return pid;
}

int Wait(pid_t pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            Fail("the daemon hung");
        }
        std::this_thread::sleep_for(20ms);
    }
}

template <typename F> bool WaitFor(F condition, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

int32_t Index(const std::string& dir) {
    auto b = Read(dir + "/index.dat");
    if (b.size() != 4)
        return -1;
    return int32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
}

std::vector<std::string> Files(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > suffix.size() && name.ends_with(suffix))
                names.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    return names;
}

const char* const Card = "HWTruth UVC Test Camera";

// The frames the camera sends at 640x480.
std::set<std::vector<uint8_t>> SentFrames() {
    std::set<std::vector<uint8_t>> sent;
    const char* framesDir = std::getenv("HWT_FRAMES_DIR");
    for (const auto& path :
         Files(std::string(framesDir ? framesDir : "/frames") + "/uvc/640x480", ".jpg"))
        sent.insert(Read(path));
    return sent;
}

// The frame files of a ring with parts, by frame number.
std::map<int32_t, std::string> FrameFiles(const std::string& dir) {
    std::map<int32_t, std::string> frames;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).starts_with("Part"))
                for (const auto& path : Files(dir + "/" + e->d_name, ".jpg"))
                    frames[std::stoi(path.substr(path.rfind('/') + 1))] = path;
        closedir(d);
    }
    return frames;
}

// Every frame is one the camera sent, byte for byte, as a UVC camera sends it.
void CheckFrames(const std::vector<std::string>& paths, std::size_t& matched) {
    static const std::set<std::vector<uint8_t>> sent = SentFrames();
    for (const auto& path : paths) {
        auto bytes = Read(path);
        matched += sent.count(bytes);
        if (bytes.size() < 10 || bytes[6] != 'A' || bytes[7] != 'V' || bytes[8] != 'I')
            Fail(path + " is not a UVC-style frame");
        if (!sent.empty() && sent.count(bytes) == 0)
            Fail(path + " differs from every frame the camera sent");
    }
}

void Stop(pid_t pid, const char* what) {
    kill(pid, SIGTERM);
    if (int status = Wait(pid, 30s); status != 0)
        Fail(std::string(what) + " exit status " + std::to_string(status));
}

double Seconds(std::chrono::steady_clock::duration time) {
    return std::chrono::duration<double>(time).count();
}

// The modification time of a file in seconds.
double ModifiedAt(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        Fail("cannot stat " + path);
    return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
}

// Runs a guest command; its first line of output.
std::string Run(const char* command) {
    FILE* pipe = popen(command, "r");
    if (pipe == nullptr)
        Fail(std::string("cannot run ") + command);
    char line[256] = "";
    if (std::fgets(line, sizeof line, pipe) == nullptr)
        line[0] = 0;
    while (std::fgetc(pipe) != EOF) {
    }
    if (pclose(pipe) != 0)
        Fail(std::string(command) + " failed");
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// The camera listed in config.ini by a first start (Active=0, nothing recorded).
void FirstStart(const std::string& config) {
    pid_t pid = Spawn();
    if (!WaitFor(
            [&] { return Text(config).find(std::string("[") + Card + "]") != std::string::npos; },
            60s))
        Fail("config.ini never listed the camera:\n" + Text(config));
    Stop(pid, "first stop");
}

void ConfigureMJPG(zz::TSettings& ini) {
    ini.WriteString(Card, "Active", "1");
    ini.WriteString(Card, "PartSize", "20");
    ini.WriteString(Card, "Type", "MJPG");
    ini.WriteString(Card, "Width", "640");
    ini.WriteString(Card, "Height", "480");
    ini.WriteString(Card, "BitCount", "24");
}

void RecordSection(const std::string& config) {
    // 1. First start: the device's section appears with Active=0.
    FirstStart(config);

    // 2. Enabled, no wanted format: uvcvideo's default is YUYV, which cannot be connected.
    zz::TSettings ini(config);
    ini.WriteString(Card, "Active", "1");
    ini.WriteString(Card, "PartSize", "20");
    pid_t pid = Spawn();
    if (int status = Wait(pid, 60s); status != 1)
        Fail("a YUYV camera should fail the start, exit status " + std::to_string(status));
    if (ini.ReadString(Card, "Type", "") != "YUY2")
        Fail("Type written back as \"" + ini.ReadString(Card, "Type", "") + "\"");

    // 3. Motion-JPEG at 640x480: recording.
    ConfigureMJPG(ini);
    const std::string dir = ini.ReadString(Card, "DirForRecords", "");
    const int32_t before = Index(dir); // the failed start moved the ring on already
    pid = Spawn();
    if (!WaitFor([&] { return Index(dir) >= before + 45; }, 90s))
        Fail("index.dat did not advance: " + std::to_string(Index(dir)));
    Stop(pid, "stop");
    if (Index(dir) % 20 != 1)
        Fail("index.dat not moved to the next part: " + std::to_string(Index(dir)));
    for (const char* key : {"AF_Min", "AF_Max", "AF_SteppingDelta"})
        std::printf("%s=%s\n", key, ini.ReadString(Card, key, "").c_str());
    if (ini.ReadString(Card, "AF_Max", "") != "250" ||
        ini.ReadString(Card, "AF_SteppingDelta", "") != "5")
        Fail("focus range not written back");

    // Every recorded frame is one of the frames the camera sends, byte for byte.
    std::vector<std::string> paths;
    for (const auto& [number, path] : FrameFiles(dir))
        paths.push_back(path);
    std::size_t matched = 0;
    CheckFrames(paths, matched);
    std::printf("frames recorded: %zu, identical to a sent frame: %zu (of %zu sent)\n",
                paths.size(), matched, SentFrames().size());
    if (paths.size() < 40)
        Fail("too few frames recorded");
}

// 4. The camera unplugged and plugged in again twice while the daemon records.
void ReplugSection(const std::string& config) {
    const char* unplug = std::getenv("HWT_UVC_UNPLUG");
    const char* replug = std::getenv("HWT_UVC_REPLUG");
    if (unplug == nullptr || *unplug == 0 || replug == nullptr || *replug == 0)
        Fail("HWT_UVC_UNPLUG / HWT_UVC_REPLUG not set: the uvc section must run");
    if (Text(config).find(std::string("[") + Card + "]") == std::string::npos)
        FirstStart(config);
    zz::TSettings ini(config);
    ConfigureMJPG(ini);
    ini.WriteString(Card, "LongOfRecordPerSec", "600"); // no wrap of the ring in this run
    const std::string dir = ini.ReadString(Card, "DirForRecords", "");
    const std::string log = Home + "/daemon.log", metrics = Home + "/zz.prom";

    pid_t pid = Spawn({"--metrics-file", metrics}, log);
    const int32_t start = Index(dir);
    if (!WaitFor([&] { return Index(dir) >= start + 30; }, 90s))
        Fail("index.dat did not advance: " + std::to_string(Index(dir)));
    constexpr auto KAway = 4s;
    for (int round = 1; round <= 2; ++round) {
        const auto unplugStart = std::chrono::steady_clock::now();
        Run(unplug);
        const auto unplugged = std::chrono::steady_clock::now();
        // Frames stop: the last one is written within a moment of the unplug.
        std::this_thread::sleep_for(1s);
        const int32_t last = Index(dir);
        std::this_thread::sleep_for(KAway - 1s);
        if (Index(dir) != last)
            Fail("frames recorded while the camera was away");
        if (waitpid(pid, nullptr, WNOHANG) != 0)
            Fail("the daemon ended when the camera went away:\n" + Text(log));
        const std::string node = Run(replug);
        const auto back = std::chrono::steady_clock::now();
        if (!WaitFor([&] { return Index(dir) > last; }, 60s))
            Fail("recording did not resume after the camera came back as " + node + ":\n" +
                 Text(log));
        const auto resumed = std::chrono::steady_clock::now();
        if (!WaitFor([&] { return Index(dir) >= last + 30; }, 60s))
            Fail("recording stopped again after the camera came back:\n" + Text(log));
        // The frames around the return: the gap between them is the time the camera was away.
        const auto files = FrameFiles(dir);
        const auto before = files.find(last), after = files.find(last + 1);
        if (before == files.end() || after == files.end())
            Fail("frame files " + std::to_string(last) + " and " + std::to_string(last + 1) +
                 " missing");
        const double gap = ModifiedAt(after->second) - ModifiedAt(before->second);
        const double away = Seconds(back - unplugStart);
        std::printf("replug %d: unplugged in %.1f s, away %.1f s, back as %s, first frame %.2f "
                    "s after the node appeared, frames %d|%d %.1f s apart\n",
                    round, Seconds(unplugged - unplugStart), away, node.c_str(),
                    Seconds(resumed - back), last, last + 1, gap);
        if (gap < Seconds(KAway) || gap > away + 10)
            Fail("the gap in the recording is not the time the camera was away");
        std::vector<std::string> resumedFrames;
        for (auto it = after; it != files.end(); ++it)
            resumedFrames.push_back(it->second);
        std::size_t matched = 0;
        CheckFrames(resumedFrames, matched);
        std::printf("replug %d: %zu frames after the return, identical to a sent frame: %zu\n",
                    round, resumedFrames.size(), matched);
    }
    Stop(pid, "stop after the replugs");

    const std::string said = Text(log);
    std::printf("daemon log:\n%s", said.c_str());
    const std::string camera = std::string("zudaZezede: camera ") + Card + ": ";
    std::size_t lost = 0, returned = 0;
    for (std::size_t at = said.find(camera + "lost ("); at != std::string::npos;
         at = said.find(camera + "lost (", at + 1))
        ++lost;
    for (std::size_t at = said.find(camera + "recording (back as "); at != std::string::npos;
         at = said.find(camera + "recording (back as ", at + 1))
        ++returned;
    if (lost != 2 || returned != 2)
        Fail("the log does not say lost and back twice");
    const std::string counted = Text(metrics);
    std::printf("metrics:\n%s", counted.c_str());
    if (counted.find(std::string("zudazezede_camera_reconnections_total{camera=\"") + Card +
                     "\"} 2\n") == std::string::npos)
        Fail("the metrics do not count two reconnections");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        Fail("usage: uvc_daemon_check DAEMON [record] [replug]");
    Daemon = argv[1];
    std::set<std::string> sections(argv + 2, argv + argc);
    if (sections.empty())
        sections = {"record", "replug"};
    mkdir(Home.c_str(), 0755);
    const std::string config = Home + "/config.ini";
    if (sections.count("record") != 0)
        RecordSection(config);
    if (sections.count("replug") != 0)
        ReplugSection(config);
    std::printf("uvc_daemon_check: PASS\n");
    return 0;
}
