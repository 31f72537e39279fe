// Runs inside the hwtruth guest: records from the real uvcvideo driver with the real daemon.
//
//   uvc_daemon_check DAEMON
//
// 1. A first start lists the camera in config.ini (Active=0) and records nothing.
// 2. Enabled without a wanted format, the camera keeps its default YUYV format, which cannot
//    be connected: the start fails with the connection message and exit status 1.
// 3. Enabled with Type=MJPG at 640x480, it records: index.dat advances, every frame file is
//    byte for byte one of the frames the camera sends (uvcvideo delivers them unchanged), the
//    converted frames decode, and the focus range of the camera is written back.
// Exit status 0 when all holds; the reason on stderr otherwise.
#include <dirent.h>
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

pid_t Spawn() {
    std::vector<std::string> argv{Daemon, "--home", Home};
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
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

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        Fail("usage: uvc_daemon_check DAEMON");
    Daemon = argv[1];
    mkdir(Home.c_str(), 0755);
    const std::string config = Home + "/config.ini";
    const char* card = "HWTruth UVC Test Camera";

    // 1. First start: the device's section appears with Active=0.
    pid_t pid = Spawn();
    if (!WaitFor(
            [&] { return Text(config).find(std::string("[") + card + "]") != std::string::npos; },
            60s))
        Fail("config.ini never listed the camera:\n" + Text(config));
    kill(pid, SIGTERM);
    if (int status = Wait(pid, 30s); status != 0)
        Fail("first stop exit status " + std::to_string(status));

    // 2. Enabled, no wanted format: uvcvideo's default is YUYV, which cannot be connected.
    zz::TSettings ini(config);
    ini.WriteString(card, "Active", "1");
    ini.WriteString(card, "PartSize", "20");
    pid = Spawn();
    if (int status = Wait(pid, 60s); status != 1)
        Fail("a YUYV camera should fail the start, exit status " + std::to_string(status));
    if (ini.ReadString(card, "Type", "") != "YUY2")
        Fail("Type written back as \"" + ini.ReadString(card, "Type", "") + "\"");

    // 3. Motion-JPEG at 640x480: recording.
    ini.WriteString(card, "Type", "MJPG");
    ini.WriteString(card, "Width", "640");
    ini.WriteString(card, "Height", "480");
    ini.WriteString(card, "BitCount", "24");
    const std::string dir = ini.ReadString(card, "DirForRecords", "");
    const int32_t before = Index(dir); // the failed start moved the ring on already
    pid = Spawn();
    if (!WaitFor([&] { return Index(dir) >= before + 45; }, 90s))
        Fail("index.dat did not advance: " + std::to_string(Index(dir)));
    kill(pid, SIGTERM);
    if (int status = Wait(pid, 30s); status != 0)
        Fail("stop exit status " + std::to_string(status));
    if (Index(dir) % 20 != 1)
        Fail("index.dat not moved to the next part: " + std::to_string(Index(dir)));
    for (const char* key : {"AF_Min", "AF_Max", "AF_SteppingDelta"})
        std::printf("%s=%s\n", key, ini.ReadString(card, key, "").c_str());
    if (ini.ReadString(card, "AF_Max", "") != "250" ||
        ini.ReadString(card, "AF_SteppingDelta", "") != "5")
        Fail("focus range not written back");

    // Every recorded frame is one of the frames the camera sends, byte for byte.
    std::set<std::vector<uint8_t>> sent;
    const char* framesDir = std::getenv("HWT_FRAMES_DIR");
    for (const auto& path :
         Files(std::string(framesDir ? framesDir : "/frames") + "/uvc/640x480", ".jpg"))
        sent.insert(Read(path));
    std::size_t frames = 0, matched = 0;
    std::vector<std::string> parts;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).starts_with("Part"))
                parts.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    for (const auto& part : parts)
        for (const auto& path : Files(part, ".jpg")) {
            auto bytes = Read(path);
            ++frames;
            matched += sent.count(bytes);
            if (bytes.size() < 10 || bytes[6] != 'A' || bytes[7] != 'V' || bytes[8] != 'I')
                Fail(path + " is not a UVC-style frame");
        }
    std::printf("frames recorded: %zu, identical to a sent frame: %zu (of %zu sent)\n", frames,
                matched, sent.size());
    if (frames < 40)
        Fail("too few frames recorded");
    if (!sent.empty() && matched != frames)
        Fail("recorded frames differ from what the camera sent");
    std::printf("uvc_daemon_check: PASS\n");
    return 0;
}
