// The daemon's CPU per recorded frame with its consumers on, measured from outside the process
// against the daemon recording alone, in alternating runs of one invocation.
//
// Every run starts the real zudaZezede executable in a fresh home on /dev/shm (a tmpfs, so that
// the speed of a disk does not hide the daemon's own work) with four replay cameras of the same
// 1280x720 Motion-JPEG clip at 30 frames a second, each recording in JPG form (frames mode) into
// a main directory and two backups. The clip is made once by ffmpeg (testsrc2 with a little
// noise, about 130 KB a frame) and turned into what a UVC camera sends: the AVI1 APP0 in place of
// JFIF and no Huffman tables, so the daemon converts every frame as it does a real camera's.
//
//   A  recording alone: no viewer, no QivoLock, [AutoBrightness] Active=0
//   B  all consumers: a live viewer per camera (GET /cameraN, read as fast as it comes), the
//      shared-frame lock /QivoLock present (made here as a reader makes it, so every frame is
//      published), auto-brightness on Cam1 every 1000 ms with a backlight folder to steer
//   V, L, R (--variants)  the viewers only, the lock only, the brightness only
//   S  not the daemon: this program sends parts of the viewers' size at their rate over loopback
//      (after each round with viewers), the kernel's price of the sends B must make
//
// The live view stays active in every run: an idle listener is part of recording alone. The
// ring is 3 s long (LongOfRecordPerSec=3, parts of 30 frames), so it has wrapped before the
// window opens and the files are rewritten in place, as on a car after its first minutes.
//
// The window opens and closes at rewrites of the daemon's metrics file (every 5 s), whose frame
// counters are exact; at each edge the CPU time of the process (utime + stime of all threads in
// /proc/PID/stat) and of each thread (/proc/PID/task/TID/schedstat) is read at once. Threads are
// named from one gdb backtrace taken during the warm-up (--no-threads skips it). --perf PREFIX
// records each window with `perf record` into PREFIX-<round><run>.data, with DWARF call graphs:
// the release build keeps no frame pointers, and at a few percent of a core the daemon gives
// few samples. perf's sampling adds to the CPU measured, so the figures of a profiled run are
// not the daemon's own. The ratios are reported, never judged: the program fails only when
// something could not run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Daemon.h"
#include "shm/zz_shared_frame.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int KCameras = 4;
constexpr int KWidth = 1280, KHeight = 720, KRate = 30;
constexpr int KClipFrames = 90;
constexpr int KDirsPerCamera = 3; // main + Backup1 + Backup2
constexpr auto KMetricsPeriod = 5s;

struct TKind {
    char Id;
    const char* Name;
    bool Viewers, Lock, Brightness;
};

constexpr TKind KAlone{'A', "recording alone", false, false, false};
constexpr TKind KAll{'B', "all consumers", true, true, true};
constexpr TKind KVariants[] = {{'V', "viewers only", true, false, false},
                               {'L', "QivoLock only", false, true, false},
                               {'R', "brightness only", false, false, true}};

struct TOptions {
    int Rounds = 3;
    int Periods = 4; // metrics periods in the window
    int WarmUpSeconds = 4;
    std::string Kinds = "AB"; // the runs of a round, in order
    bool Threads = true;
    std::string Perf; // prefix of the perf data files; empty: no perf
    bool Keep = false;
};

[[noreturn]] void Fail(const std::string& message) {
    throw std::runtime_error(message);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush())
        Fail("cannot write " + path);
}

// Waits for a child for at most limit; false when it is still running.
bool Reap(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
    const auto deadline = TClock::now() + limit;
    for (;;) {
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) == pid) {
            if (status != nullptr)
                *status = raw;
            return true;
        }
        if (TClock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

int RunProgram(const std::vector<std::string>& argv, const std::string& output,
               std::chrono::milliseconds limit) {
    const pid_t pid = zz::test::SpawnProgram(argv, output);
    int status = 0;
    if (!Reap(pid, limit, &status)) {
        ::kill(pid, SIGKILL);
        Reap(pid, 5s);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- The clip ------------------------------------------------------------------------------

// The frames of a concatenated JPEG stream: each from its SOI to the first EOI after its SOS
// (entropy-coded data stuffs every FF, so no EOI hides in it).
std::vector<std::vector<uint8_t>> SplitFrames(const std::string& stream) {
    std::vector<std::vector<uint8_t>> frames;
    std::size_t at = 0;
    while ((at = stream.find("\xFF\xD8", at)) != std::string::npos) {
        const std::size_t sos = stream.find("\xFF\xDA", at);
        const std::size_t eoi = sos == std::string::npos ? sos : stream.find("\xFF\xD9", sos);
        if (eoi == std::string::npos)
            break;
        frames.emplace_back(stream.begin() + long(at), stream.begin() + long(eoi + 2));
        at = eoi + 2;
    }
    return frames;
}

// A JFIF frame as a UVC camera sends it: the AVI1 APP0 in place of JFIF, without the Huffman
// tables (the encoder was told to use the standard ones, which the daemon puts back) and
// without comments.
std::vector<uint8_t> UvcForm(const std::vector<uint8_t>& jfif) {
    std::vector<uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'A', 'V', 'I', '1',
                                0,    0,    0,    0,    0,    0,    0,   0,   0,   0};
    std::size_t at = 2;
    while (at + 4 <= jfif.size() && jfif[at] == 0xFF) {
        const uint8_t marker = jfif[at + 1];
        const std::size_t length = std::size_t(jfif[at + 2]) << 8 | jfif[at + 3];
        if (marker == 0xDA) {
            out.insert(out.end(), jfif.begin() + long(at), jfif.end());
            return out;
        }
        if (at + 2 + length > jfif.size())
            break;
        if (marker != 0xE0 && marker != 0xC4 && marker != 0xFE)
            out.insert(out.end(), jfif.begin() + long(at), jfif.begin() + long(at + 2 + length));
        at += 2 + length;
    }
    Fail("ffmpeg wrote a frame without a scan");
}

// Makes the clip in dir and returns the replay file and the mean frame size.
std::string MakeClip(const std::string& dir, std::size_t& meanSize) {
    const std::string raw = dir + "/clip-jfif.mjpeg", clip = dir + "/clip-uvc.mjpeg";
    const std::string size = std::to_string(KWidth) + "x" + std::to_string(KHeight);
    if (RunProgram(
            {"/usr/bin/env",
             "ffmpeg",
             "-nostdin",
             "-v",
             "error",
             "-y",
             "-f",
             "lavfi",
             "-i",
             "testsrc2=size=" + size + ":rate=" + std::to_string(KRate) + ",noise=alls=8:allf=t",
             "-frames:v",
             std::to_string(KClipFrames),
             "-c:v",
             "mjpeg",
             "-q:v",
             "5",
             "-huffman",
             "default",
             "-pix_fmt",
             "yuvj422p",
             "-f",
             "mjpeg",
             raw},
            dir + "/ffmpeg.txt", 120s) != 0)
        Fail("ffmpeg could not make the clip (is it installed?): " + ReadFile(dir + "/ffmpeg.txt"));
    const auto frames = SplitFrames(ReadFile(raw));
    if (frames.size() != std::size_t(KClipFrames))
        Fail("the clip holds " + std::to_string(frames.size()) + " frames");
    std::string stream;
    for (const auto& frame : frames) {
        const std::vector<uint8_t> uvc = UvcForm(frame);
        stream.append(uvc.begin(), uvc.end());
    }
    WriteFile(clip, stream);
    meanSize = stream.size() / frames.size();
    return clip;
}

// ---- The process seen from outside ----------------------------------------------------------

// utime + stime in clock ticks of a /proc stat file; -1 when it cannot be read.
long long StatTicks(const std::string& path) {
    const std::string stat = ReadFile(path);
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    long long utime = -1, stime = -1;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14)
            utime = std::atoll(field.c_str());
        if (n == 15)
            stime = std::atoll(field.c_str());
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// Time on a CPU of every thread now alive, in nanoseconds (the first field of schedstat): the
// ticks of each thread's stat would lose up to one tick per thread.
std::map<int, long long> ThreadNanoseconds(pid_t pid) {
    std::map<int, long long> times;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
        const std::string schedstat = ReadFile(it->path().string() + "/schedstat");
        if (!schedstat.empty())
            times[std::atoi(it->path().filename().c_str())] = std::atoll(schedstat.c_str());
    }
    return times;
}

// The role of every thread, from one backtrace of all of them. The daemon names no thread, so
// each is known by the functions it is in.
std::map<int, std::string> NameThreads(pid_t pid, const std::string& dir) {
    std::map<int, std::string> roles;
    const std::string out = dir + "/gdb.txt";
    if (RunProgram({"/usr/bin/env", "gdb", "-p", std::to_string(pid), "-batch", "-nx", "-ex",
                    "set pagination off", "-ex", "thread apply all bt"},
                   out, 120s) < 0)
        return roles;
    std::istringstream lines(ReadFile(out));
    std::string line, stack;
    int tid = -1;
    const auto classify = [&] {
        if (tid < 0)
            return;
        struct TRule {
            const char* Word;
            const char* Role;
        };
        static const TRule rules[] = {
            {"TBrightnessThread", "brightness actuator"},
            {"Repair", "repair of old parts"},
            {"MJPEGServer", "live view loop"},
            {"asio::", "live view loop"},
            {"Stream(", "camera streaming x4"},
            {"VirtualCamera", "camera streaming x4"},
            {"TServiceThread", "service control"},
            {"GPS", "GPS reader"},
        };
        std::string role = tid == pid ? "main (event loop, brightness measurement)" : "other";
        for (const TRule& rule : rules)
            if (tid != pid && stack.find(rule.Word) != std::string::npos) {
                role = rule.Role;
                break;
            }
        roles[tid] = role;
    };
    while (std::getline(lines, line)) {
        if (line.rfind("Thread ", 0) == 0) {
            classify();
            const std::size_t lwp = line.find("(LWP ");
            tid = lwp == std::string::npos ? -1 : std::atoi(line.c_str() + lwp + 5);
            stack.clear();
        } else {
            stack += line;
        }
    }
    classify();
    return roles;
}

struct TMetrics {
    double CameraFrames = 0, RecordFrames = 0, Failed = 0, Parts = 0;
};

double SumFamily(const std::string& text, const std::string& family) {
    double sum = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(family + "{", 0) == 0)
            sum += std::atof(line.c_str() + line.rfind(' ') + 1);
    return sum;
}

TMetrics ParseMetrics(const std::string& text) {
    return {SumFamily(text, "zudazezede_camera_frames_total"),
            SumFamily(text, "zudazezede_record_frames_total"),
            SumFamily(text, "zudazezede_record_frames_failed_total"),
            SumFamily(text, "zudazezede_live_parts_sent_total")};
}

// What one edge of the window saw.
struct TSample {
    TClock::time_point At;
    long long Ticks = 0;
    std::map<int, long long> Threads; // nanoseconds by thread id
    TMetrics Metrics;
};

// Waits for the next rewrite of the metrics file (it is replaced by a rename, so its inode or
// its time changes) and samples the process at once.
TSample NextRewrite(const std::string& metrics, pid_t pid, zz::test::TDaemon& daemon) {
    struct stat first {};
    ::stat(metrics.c_str(), &first);
    const auto deadline = TClock::now() + 3 * KMetricsPeriod;
    for (;;) {
        struct stat now {};
        if (::stat(metrics.c_str(), &now) == 0 &&
            (now.st_ino != first.st_ino || now.st_mtim.tv_nsec != first.st_mtim.tv_nsec ||
             now.st_mtim.tv_sec != first.st_mtim.tv_sec)) {
            TSample sample;
            sample.At = TClock::now();
            sample.Ticks = StatTicks("/proc/" + std::to_string(pid) + "/stat");
            sample.Threads = ThreadNanoseconds(pid);
            sample.Metrics = ParseMetrics(ReadFile(metrics));
            return sample;
        }
        if (!daemon.Running())
            Fail("the daemon ended during the run:\n" + daemon.Output());
        if (TClock::now() > deadline)
            Fail("the metrics file " + metrics + " was not rewritten for " +
                 std::to_string(3 * KMetricsPeriod.count()) + " s");
        std::this_thread::sleep_for(5ms);
    }
}

// ---- The consumers ---------------------------------------------------------------------------

int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        Fail("cannot find a free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// A live viewer per camera, all on one thread: each reads its stream as fast as it comes and
// throws it away. Their CPU is this program's, not the daemon's.
class TViewers {
  public:
    TViewers(int port, int count) {
        const auto deadline = TClock::now() + 20s;
        for (int i = 0; i < count; ++i) {
            int fd = -1;
            while (fd < 0) {
                fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(uint16_t(port));
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                    ::close(fd);
                    fd = -1;
                    if (TClock::now() > deadline)
                        Fail("the live view does not accept on port " + std::to_string(port));
                    std::this_thread::sleep_for(50ms);
                }
            }
            const std::string request =
                "GET /camera" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
                Fail("cannot send the viewer's request");
            FSockets.push_back(fd);
        }
        FThread = std::jthread([this](std::stop_token stop) { Read(stop); });
    }
    ~TViewers() {
        FThread.request_stop();
        FThread.join();
        for (int fd : FSockets)
            ::close(fd);
    }

  private:
    void Read(std::stop_token stop) {
        std::vector<pollfd> fds;
        for (int fd : FSockets)
            fds.push_back({fd, POLLIN, 0});
        std::vector<char> buffer(1 << 18);
        while (!stop.stop_requested()) {
            if (::poll(fds.data(), fds.size(), 100) <= 0)
                continue;
            for (pollfd& p : fds)
                if (p.revents != 0) {
                    const ssize_t n = ::recv(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                        p.fd = -1; // the daemon closed it; poll skips it from now on
                }
        }
    }

    std::vector<int> FSockets;
    std::jthread FThread; // last: it reads the sockets above
};

// The kernel's share of a viewer's send, measured apart from the daemon: the same number of
// parts of the same size a second, sent by one thread of this program over loopback TCP to a
// reader like the viewers above. On loopback the sender's system call also runs the receiving
// side's TCP input and wakes the reader, so this is what any server pays per part before its
// own work; the daemon's live view cannot cost less. The sending thread's CPU time per part.
double BareSendUsPerPart(std::size_t partBytes, int partsPerSecond, std::chrono::seconds length) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, KCameras) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        Fail("cannot listen on loopback");
    std::vector<int> senders;
    // The readers connect and send a request line as the viewers do; the accepted sockets are
    // the senders.
    std::optional<TViewers> readers;
    std::thread accepting([&] {
        for (int i = 0; i < KCameras; ++i) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                break;
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            senders.push_back(fd);
        }
    });
    readers.emplace(ntohs(address.sin_port), KCameras);
    accepting.join();
    ::close(listener);
    if (senders.size() != std::size_t(KCameras))
        Fail("cannot accept the loopback readers");

    const std::vector<char> part(partBytes, '\x55');
    const auto period = std::chrono::nanoseconds(1'000'000'000 / partsPerSecond);
    timespec cpuFrom{}, cpuTo{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuFrom);
    const auto from = TClock::now();
    auto next = from;
    long long parts = 0;
    while (TClock::now() - from < length) {
        const int fd = senders[std::size_t(parts % KCameras)];
        for (std::size_t sent = 0; sent < part.size();) {
            const ssize_t n = ::send(fd, part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EINTR)
                Fail(std::string("loopback send: ") + std::strerror(errno));
            if (n > 0)
                sent += std::size_t(n);
        }
        ++parts;
        next += period;
        std::this_thread::sleep_until(next);
    }
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuTo);
    for (int fd : senders)
        ::shutdown(fd, SHUT_WR);
    readers.reset();
    for (int fd : senders)
        ::close(fd);
    const double cpu =
        double(cpuTo.tv_sec - cpuFrom.tv_sec) + double(cpuTo.tv_nsec - cpuFrom.tv_nsec) / 1e9;
    return parts > 0 ? cpu * 1e6 / double(parts) : 0;
}

// /QivoLock, made as a reader makes it; removed again when the run ends, so that the next
// run that wants none finds none.
class TLockPresent {
  public:
    TLockPresent() {
        char name[ZZ_SHM_NAME_SIZE];
        const char* prefix = zz_shm_prefix();
        if (prefix == nullptr || zz_shm_name(name, sizeof name, prefix, nullptr, 0) < 0)
            Fail("bad ZZ_SHM_PREFIX");
        FName = name;
        if (const int error = zz_qivolock_open(name, 1, &FFd); error < 0)
            Fail("cannot make " + FName + ": " + std::strerror(-error));
    }
    ~TLockPresent() {
        zz_qivolock_close(FFd);
        ::shm_unlink(FName.c_str());
    }

  private:
    std::string FName;
    int FFd = -1;
};

// ---- A run -----------------------------------------------------------------------------------

struct TRun {
    const TKind* Kind = nullptr;
    int Round = 0;
    double Seconds = 0, CpuSeconds = 0, Frames = 0, RecordFrames = 0, Failed = 0, Parts = 0;
    std::map<std::string, double> ThreadCpu; // seconds by role

    double UsPerFrame() const { return Frames > 0 ? CpuSeconds * 1e6 / Frames : 0; }
};

std::string Config(const TKind& kind, const std::string& home, int port) {
    std::string text = "[WEBAccess]\nActive=1\nPort=" + std::to_string(port) +
                       "\n[AutoBrightness]\nActive=" + (kind.Brightness ? "1" : "0") +
                       "\nSource=Cam1\nInterval=1000\n";
    for (int c = 1; c <= KCameras; ++c) {
        const std::string name = "Cam" + std::to_string(c), dir = home + "/Records/" + name;
        text += "[" + name +
                "]\nActive=1\nOutputType=JPG\nDVRType=FRAMES\nLongOfRecordPerSec=3\nPartSize=30\n"
                "DirForRecords=" +
                dir + "/main\nBackup1=" + dir + "/backup1\nBackup2=" + dir + "/backup2\n";
        for (const char* sub : {"/main", "/backup1", "/backup2"})
            fs::create_directories(dir + sub);
    }
    return text;
}

std::string BlockName(int camera) {
    const std::string name = "Cam" + std::to_string(camera);
    const char* prefix = zz_shm_prefix();
    char block[ZZ_SHM_NAME_SIZE];
    if (prefix == nullptr ||
        zz_shm_name(block, sizeof block, prefix, name.c_str(), name.size()) < 0)
        Fail("bad ZZ_SHM_PREFIX");
    return block;
}

// The frames a camera's block says were published (its FrameCounter, little-endian at offset 8),
// -1 without a block: whether the daemon took the lock as it should.
int64_t PublishedFrames(int camera) {
    const std::string header = ReadFile("/dev/shm" + BlockName(camera)).substr(0, ZZ_SF_FRAME);
    if (header.size() < ZZ_SF_FRAME)
        return -1;
    int64_t counter = 0;
    for (int i = 3; i >= 0; --i)
        counter = counter << 8 | uint8_t(header[ZZ_SF_FRAME_COUNTER + i]);
    return counter;
}

void RemoveBlocks() {
    for (int c = 1; c <= KCameras; ++c)
        ::shm_unlink(BlockName(c).c_str());
}

TRun Measure(const TKind& kind, int round, const std::string& work, const std::string& clip,
             const TOptions& options) {
    TRun run;
    run.Kind = &kind;
    run.Round = round;
    const std::string home = work + "/run-" + std::to_string(round) + kind.Id;
    fs::remove_all(home);
    fs::create_directories(home + "/panel");
    WriteFile(home + "/panel/max_brightness", "255\n");
    WriteFile(home + "/panel/type", "raw\n");
    WriteFile(home + "/panel/brightness", "0\n");
    const int port = FreePort();
    WriteFile(home + "/config.ini", Config(kind, home, port));
    const std::string metrics = home + "/metrics.prom";

    std::optional<TLockPresent> lock;
    if (kind.Lock)
        lock.emplace();
    std::vector<std::string> arguments{"--home", home,          "--no-v4l2",    "--metrics-file",
                                       metrics,  "--backlight", home + "/panel"};
    for (int c = 1; c <= KCameras; ++c) {
        arguments.push_back("--virtual-camera");
        arguments.push_back("Cam" + std::to_string(c) + "=replay:" + clip + "@" +
                            std::to_string(KRate));
    }
    {
        zz::test::TDaemon daemon(home, arguments);
        if (!zz::test::WaitFor([&] { return fs::exists(metrics) || !daemon.Running(); }, 30s) ||
            !daemon.Running())
            Fail("the daemon did not start:\n" + daemon.Output());
        std::fprintf(stderr, "  daemon pid %d, home %s\n", int(daemon.Pid()), home.c_str());
        std::optional<TViewers> viewers;
        if (kind.Viewers)
            viewers.emplace(port, KCameras);
        std::map<int, std::string> roles;
        if (options.Threads)
            roles = NameThreads(daemon.Pid(), home);
        std::this_thread::sleep_for(std::chrono::seconds(options.WarmUpSeconds));

        const TSample from = NextRewrite(metrics, daemon.Pid(), daemon);
        pid_t perf = -1;
        if (!options.Perf.empty())
            perf = zz::test::SpawnProgram(
                {"/usr/bin/env", "perf", "record", "-F", "2999", "--call-graph", "dwarf,8192", "-q",
                 "-p", std::to_string(daemon.Pid()), "-o",
                 options.Perf + "-" + std::to_string(round) + kind.Id + ".data"},
                home + "/perf.txt");
        TSample to = from;
        for (int p = 0; p < options.Periods; ++p)
            to = NextRewrite(metrics, daemon.Pid(), daemon);
        if (perf > 0) {
            ::kill(perf, SIGINT);
            if (!Reap(perf, 60s)) {
                ::kill(perf, SIGKILL);
                Reap(perf, 5s);
            }
        }
        viewers.reset();
        for (int c = 1; c <= KCameras; ++c)
            if ((PublishedFrames(c) > 0) != kind.Lock)
                Fail("camera " + std::to_string(c) + " published " +
                     std::to_string(PublishedFrames(c)) + " shared frames with" +
                     (kind.Lock ? "" : "out") + " the lock present");
        const int status = daemon.Stop();
        if (status != 0)
            Fail("the daemon's stop ended with status " + std::to_string(status) + ":\n" +
                 daemon.Output());

        const double tick = double(::sysconf(_SC_CLK_TCK));
        run.Seconds = std::chrono::duration<double>(to.At - from.At).count();
        run.CpuSeconds = double(to.Ticks - from.Ticks) / tick;
        run.Frames = to.Metrics.CameraFrames - from.Metrics.CameraFrames;
        run.RecordFrames = to.Metrics.RecordFrames - from.Metrics.RecordFrames;
        run.Failed = to.Metrics.Failed - from.Metrics.Failed;
        run.Parts = to.Metrics.Parts - from.Metrics.Parts;
        for (const auto& [tid, nanoseconds] : to.Threads) {
            const auto before = from.Threads.find(tid);
            const auto role = roles.find(tid);
            const std::string name = role != roles.end() ? role->second
                                     : options.Threads   ? "other"
                                                         : "all threads";
            run.ThreadCpu[name] +=
                double(nanoseconds - (before != from.Threads.end() ? before->second : 0)) / 1e9;
        }
    }
    lock.reset();
    RemoveBlocks();
    if (run.Frames <= 0)
        Fail("no frame was recorded in the window");
    if ((run.Parts > 0) != kind.Viewers)
        Fail("the live view sent " + std::to_string(run.Parts) + " pictures in the window");
    if (!options.Keep)
        fs::remove_all(home);
    return run;
}

// ---- The report ------------------------------------------------------------------------------

double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

const TRun* Baseline(const std::vector<TRun>& runs, int round) {
    for (const TRun& run : runs)
        if (run.Round == round && run.Kind->Id == 'A')
            return &run;
    return nullptr;
}

void Report(const std::vector<TRun>& runs, const std::vector<const TKind*>& kinds,
            std::size_t frameSize, const std::vector<double>& bareSends) {
    std::printf("\nzudaZezede CPU per recorded frame: %d replay cameras %dx%d@%d (UVC-form frames "
                "of %zu KB), JPG form, main + 2 backups on /dev/shm\n",
                KCameras, KWidth, KHeight, KRate, frameSize / 1024);
    std::printf("\n%-5s %-20s %7s %8s %8s %9s %9s %7s\n", "round", "run", "frames", "fps", "CPU %",
                "us/frame", "vs A", "parts/s");
    for (const TRun& run : runs) {
        const TRun* a = Baseline(runs, run.Round);
        std::printf("%-5d %c %-18s %7.0f %8.1f %8.1f %9.1f %8.2fx %7.1f", run.Round, run.Kind->Id,
                    run.Kind->Name, run.Frames, run.Frames / run.Seconds,
                    100 * run.CpuSeconds / run.Seconds, run.UsPerFrame(),
                    a ? run.UsPerFrame() / a->UsPerFrame() : 0, run.Parts / run.Seconds);
        if (run.Failed > 0 || run.RecordFrames != KDirsPerCamera * run.Frames)
            std::printf("  (%.0f of %.0f directory writes failed)", run.Failed,
                        KDirsPerCamera * run.Frames);
        std::printf("\n");
    }
    // A round's A can be caught by a burst of load on a shared machine and throw its own ratios
    // off; the median CPU per frame of each kind over the rounds is steadier.
    const auto usPerFrame = [&](const TKind* kind) {
        std::vector<double> values;
        for (const TRun& run : runs)
            if (run.Kind == kind)
                values.push_back(run.UsPerFrame());
        return Median(values);
    };
    std::printf("\n%-20s %9s %9s %14s\n", "median of rounds", "us/frame", "vs A", "round ratios");
    for (const TKind* kind : kinds) {
        std::vector<double> ratios;
        for (const TRun& run : runs)
            if (run.Kind == kind)
                if (const TRun* a = Baseline(runs, run.Round))
                    ratios.push_back(run.UsPerFrame() / a->UsPerFrame());
        const double a = usPerFrame(&KAlone);
        std::printf("%c %-18s %9.1f %8.2fx", kind->Id, kind->Name, usPerFrame(kind),
                    a > 0 ? usPerFrame(kind) / a : 0);
        if (kind->Id != 'A' && !ratios.empty())
            std::printf("  %.2fx-%.2fx (median %.2fx)",
                        *std::min_element(ratios.begin(), ratios.end()),
                        *std::max_element(ratios.begin(), ratios.end()), Median(ratios));
        std::printf("\n");
    }

    // The viewers' sends at the kernel's price: what B cannot shed. B's ratio to A with it.
    if (!bareSends.empty()) {
        std::printf("\nS bare loopback sends    %9.1f us per part of the viewers' size and rate, "
                    "sent by this program (rounds %.1f-%.1f)\n",
                    Median(bareSends), *std::min_element(bareSends.begin(), bareSends.end()),
                    *std::max_element(bareSends.begin(), bareSends.end()));
        std::vector<double> ratios;
        for (const TRun& run : runs)
            if (run.Kind == &KAll && run.Round <= int(bareSends.size()))
                if (const TRun* a = Baseline(runs, run.Round))
                    ratios.push_back(run.UsPerFrame() /
                                     (a->UsPerFrame() + bareSends[std::size_t(run.Round - 1)]));
        if (!ratios.empty())
            std::printf("B against A + S          %9s %8.2fx  %.2fx-%.2fx (the daemon's cost "
                        "beyond recording and the kernel's send)\n",
                        "", Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                        *std::max_element(ratios.begin(), ratios.end()));
    }

    // By thread: CPU per frame over all rounds of a kind.
    std::vector<std::string> roles;
    for (const TRun& run : runs)
        for (const auto& [role, cpu] : run.ThreadCpu)
            if (std::find(roles.begin(), roles.end(), role) == roles.end())
                roles.push_back(role);
    std::sort(roles.begin(), roles.end());
    if (roles.size() == 1) // not named: the sum below says it all
        roles.clear();
    roles.push_back("threads alive at both edges");
    roles.push_back("process (/proc/PID/stat)");
    std::printf("\nCPU per frame by thread, us (all rounds):\n%-44s", "thread");
    for (const TKind* kind : kinds)
        std::printf(" %8c", kind->Id);
    const bool difference = std::count(kinds.begin(), kinds.end(), &KAlone) > 0 &&
                            std::count(kinds.begin(), kinds.end(), &KAll) > 0;
    std::printf(difference ? " %8s\n" : "%s\n", difference ? "B-A" : "");
    for (const std::string& role : roles) {
        std::printf("%-44s", role.c_str());
        std::map<char, double> perFrame;
        for (const TKind* kind : kinds) {
            double cpu = 0, frames = 0;
            for (const TRun& run : runs)
                if (run.Kind == kind) {
                    frames += run.Frames;
                    if (role == roles.back())
                        cpu += run.CpuSeconds;
                    else if (role == roles[roles.size() - 2])
                        for (const auto& [name, seconds] : run.ThreadCpu)
                            cpu += seconds;
                    else if (const auto it = run.ThreadCpu.find(role); it != run.ThreadCpu.end())
                        cpu += it->second;
                }
            perFrame[kind->Id] = frames > 0 ? cpu * 1e6 / frames : 0;
            std::printf(" %8.1f", perFrame[kind->Id]);
        }
        if (difference)
            std::printf(" %8.1f", perFrame['B'] - perFrame['A']);
        std::printf("\n");
    }
    std::printf("\n(threads: /proc/PID/task/*/schedstat, in ns; the process: utime + stime in "
                "ticks of %ld Hz, threads that ended included)\n",
                ::sysconf(_SC_CLK_TCK));
}

int Usage() {
    std::fprintf(stderr,
                 "usage: daemon_cpu [--rounds N] [--periods N] [--warmup SEC] [--variants]\n"
                 "                  [--kinds LETTERS] [--no-threads] [--perf PREFIX] [--keep]\n"
                 "  --rounds N     rounds of A B (and V L R with --variants); default 3\n"
                 "  --periods N    metrics periods (5 s) in each window; default 4\n"
                 "  --warmup SEC   seconds before the window opens; default 4\n"
                 "  --variants     also the viewers only (V), the lock only (L), the brightness "
                 "only (R)\n"
                 "  --kinds LETTERS  the runs of a round, in order, e.g. BBB to profile B\n"
                 "  --no-threads   no gdb backtrace to name the threads\n"
                 "  --perf PREFIX  perf record of every window into PREFIX-<round><run>.data\n"
                 "  --keep         keep the homes and records under /dev/shm\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    TOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--rounds" && hasValue)
            options.Rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--periods" && hasValue)
            options.Periods = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--warmup" && hasValue)
            options.WarmUpSeconds = std::max(0, std::atoi(argv[++i]));
        else if (arg == "--perf" && hasValue)
            options.Perf = fs::absolute(argv[++i]).string();
        else if (arg == "--variants")
            options.Kinds = "ABVLR";
        else if (arg == "--kinds" && hasValue)
            options.Kinds = argv[++i];
        else if (arg == "--no-threads")
            options.Threads = false;
        else if (arg == "--keep")
            options.Keep = true;
        else
            return Usage();
    }
    std::vector<const TKind*> kinds;
    for (const char id : options.Kinds) {
        const TKind* kind = id == 'A' ? &KAlone : id == 'B' ? &KAll : nullptr;
        for (const TKind& variant : KVariants)
            if (variant.Id == id)
                kind = &variant;
        if (kind == nullptr)
            return Usage();
        kinds.push_back(kind);
    }
    // Blocks of their own, away from a recorder running on this machine; no X display for the
    // gamma ramp: the backlight folder takes the levels.
    const std::string prefix = "zzdaemoncpu" + std::to_string(::getpid()) + ".";
    ::setenv(ZZ_SHM_PREFIX_ENV, prefix.c_str(), 1);
    ::unsetenv("DISPLAY");

    const std::string work = "/dev/shm/zz-daemon-cpu-" + std::to_string(::getpid());
    int status = 0;
    try {
        if (!fs::exists(zz::test::DaemonPath()))
            Fail("no daemon at " + zz::test::DaemonPath() + ": build it first");
        fs::create_directories(work);
        std::size_t frameSize = 0;
        const std::string clip = MakeClip(work, frameSize);
        std::vector<TRun> runs;
        std::vector<double> bareSends;
        const bool viewers = std::any_of(kinds.begin(), kinds.end(),
                                         [](const TKind* kind) { return kind->Viewers; });
        for (int round = 1; round <= options.Rounds; ++round) {
            for (const TKind* kind : kinds) {
                std::fprintf(stderr, "round %d, %c (%s)...\n", round, kind->Id, kind->Name);
                runs.push_back(Measure(*kind, round, work, clip, options));
            }
            if (viewers) {
                std::fprintf(stderr, "round %d, S (bare loopback sends)...\n", round);
                // A part: the standalone JPEG (the UVC frame with its Huffman tables) and its
                // multipart head.
                bareSends.push_back(BareSendUsPerPart(frameSize + 420 + 220, KCameras * KRate,
                                                      std::chrono::seconds(10)));
            }
        }
        Report(runs, kinds, frameSize, bareSends);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "daemon_cpu: %s\n", e.what());
        status = 1;
    }
    RemoveBlocks();
    if (!options.Keep)
        fs::remove_all(work);
    return status;
}
