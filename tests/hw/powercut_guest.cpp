// Runs inside the hwtruth guest, the card mounted at /disk, for the power-cut tests.
//
//   powercut_guest record DAEMON CLIP MODE [SYNC_MS]
//   powercut_guest check  DAEMON CLIP MODE [SYNC_MS] [dump]
//   powercut_guest measure DAEMON CLIP MODE [SYNC_MS] SECONDS
//
// MODE is frames or video; CLIP a directory of .jpg files the replay camera sends in name order,
// every one distinct, so a frame on the card tells by its bytes which clip frame it is.
//
// record: starts the daemon recording the clip onto the card and prints each frame as it is
// completed (a frame file closed, a whole chunk in an AVI part; index.dat follows the syncs, so
// it cannot tell), with the guest's monotonic time in ms, until the power cut ends everything:
//     PC-FRAME t=15234 n=17 clip=123    frame 17 of the ring holds clip frame 123 (-1: unread)
//     PC-BEAT t=15300                    every 100 ms, so the last line dates the cut
// check: the next boot, as the next start sees the card. It prints the kernel's file-system
// errors and whether /disk is read-only, every frame file or AVI part as the cut left it
// (phase=before), starts the daemon for a few seconds and stops it, and prints them again
// (phase=after), with the first frame the new start recorded. With dump, the main directory's
// AVI parts follow in base64, for a host that cannot read the card's file system itself.
// measure: records for SECONDS after a warm-up and prints what the card was sent for them
// (/sys/block/DEV/stat: sectors written, flushes, from a sync() before to a sync() after the
// daemon stopped), the frames recorded and the daemon's metrics lines about syncing:
//     PC-MEASURE secs=20.0 frames=291 sectors=40960 writes=512 flushes=0
// The host (run_powercut.sh, powercut_judge.py) judges; this program only reports.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Bytes = std::string;

// The ring: 10 s at 15 fps in parts of 50 frames, so that a run of 15-30 s wraps it. Its exact
// length is the daemon's business (its frame rate is a whole number of frames per second); the
// frame numbers seen tell it.
constexpr int FramesPerSecond = 15;
constexpr int RingSeconds = 10;
constexpr int PartSize = 50;

const std::string Home = "/opt/user/zz-home";
const std::string MainDir = "/disk/main";
const std::string BackupDir = "/disk/backup";

bool Video = false;

long long Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One console line in one write, so that the daemon's own output never splits it.
void Say(const std::string& line) {
    std::string text = line + "\n";
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(1, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += std::size_t(n);
    }
}

Bytes Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Clip frame by content.
std::map<Bytes, int> Clip;

void LoadClip(const std::string& dir) {
    int index = 0;
    for (const auto& name : Names(dir))
        if (name.ends_with(".jpg"))
            Clip.emplace(Read(dir + "/" + name), index++);
    if (Clip.empty()) {
        Say("PC-ERROR no clip frames in " + dir);
        std::exit(2);
    }
}

int ClipIndex(const Bytes& frame) {
    auto it = Clip.find(frame);
    return it == Clip.end() ? -1 : it->second;
}

// What a frame file holds: a whole JPEG, nothing, zeros where its end should be (the size
// reached the disk before the data), or a JPEG cut short.
std::string FrameState(const Bytes& b) {
    if (b.empty())
        return "empty";
    if (b.back() == 0)
        return "zero";
    if (b.size() < 4 || uint8_t(b[0]) != 0xFF || uint8_t(b[1]) != 0xD8 ||
        uint8_t(b[b.size() - 2]) != 0xFF || uint8_t(b[b.size() - 1]) != 0xD9)
        return "torn";
    return "ok";
}

uint32_t Le32(const Bytes& b, std::size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
           uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

int32_t Index(const std::string& dir) {
    Bytes b = Read(dir + "/index.dat");
    return b.size() == 4 ? int32_t(Le32(b, 0)) : -1;
}

// An AVI part as a reader walking its chunks finds it:
//     RIFF <size> AVI  LIST <size> hdrl ... LIST <size> movi 00db <size> <jpeg> ... idx1 ...
// An unfinished file has 0 in its RIFF and movi sizes; the walk then runs to the end of the
// file and says how the tail ends.
struct TAviWalk {
    std::vector<int> FClips;  // clip frame of every 00db chunk, -1 for a frame not in the clip
    int FBadFrames = 0;       // 00db chunks that are not a whole JPEG
    bool FFinished = false;   // sizes written and an idx1 index present
    std::string FTail = "ok"; // ok, zero (zero-filled) or torn (a chunk runs past the end)
};

void WalkChunks(const Bytes& b, std::size_t at, std::size_t end, TAviWalk& walk) {
    while (at + 8 <= end) {
        const std::string id = b.substr(at, 4);
        const uint32_t size = Le32(b, at + 4);
        if (id == std::string(4, '\0')) {
            walk.FTail = "zero";
            return;
        }
        if (id == "RIFF" || id == "LIST") {
            const std::size_t inner = size == 0 ? end : std::min<std::size_t>(end, at + 8 + size);
            WalkChunks(b, at + 12, inner, walk);
            if (walk.FTail != "ok")
                return;
            at = inner + (size & 1);
            continue;
        }
        if (at + 8 + std::size_t(size) > end) {
            walk.FTail = "torn";
            return;
        }
        if (id == "00db" || id == "00dc") {
            Bytes frame = b.substr(at + 8, size);
            walk.FClips.push_back(ClipIndex(frame));
            walk.FBadFrames += FrameState(frame) != "ok";
        } else if (id == "idx1") {
            walk.FFinished = Le32(b, 4) != 0;
        }
        at += 8 + size + (size & 1);
    }
    if (at < end && walk.FTail == "ok")
        walk.FTail = "torn";
}

TAviWalk WalkAvi(const Bytes& b) {
    TAviWalk walk;
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0) {
        walk.FTail = b.empty() ? "empty" : "torn";
        return walk;
    }
    WalkChunks(b, 0, b.size(), walk);
    return walk;
}

const std::string Metrics = "/tmp/zz-metrics.prom";

pid_t StartDaemon(const std::string& daemon, const std::string& clip, const std::string& log) {
    std::vector<std::string> argv{daemon,
                                  "--home",
                                  Home,
                                  "--no-v4l2",
                                  "--metrics-file",
                                  Metrics,
                                  "--virtual-camera",
                                  "cam=replay:" + clip + "@" + std::to_string(FramesPerSecond)};
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int result = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        Say("PC-ERROR cannot start " + daemon + ": " + std::strerror(result));
        std::exit(2);
    }
    return pid;
}

void WriteConfig(const std::string& sync) {
    for (const auto& dir : {Home, MainDir, BackupDir})
        mkdir(dir.c_str(), 0755);
    std::ofstream out(Home + "/config.ini");
    out << "[WEBAccess]\nActive=0\n[cam]\nActive=1\nDirForRecords=" << MainDir
        << "\nBackup1=" << BackupDir << "\nLongOfRecordPerSec=" << RingSeconds
        << "\nPartSize=" << PartSize
        << "\nOutputType=Original\nDVRType=" << (Video ? "VIDEO" : "FRAMES") << "\n";
    if (!sync.empty() && sync != "-")
        out << "SyncInterval=" << sync << "\n";
}

void ShowLog(const std::string& log) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        Say("PC-DAEMON-LOG " + line);
}

void SayFrame(int n, int clipIndex) {
    Say("PC-FRAME t=" + std::to_string(Now()) + " n=" + std::to_string(n) +
        " clip=" + std::to_string(clipIndex));
}

// Frames mode: a frame is complete when its file is closed after writing. The Part directories
// are watched as they appear; what a new one already holds is taken at once.
class TFrameWatch {
  public:
    TFrameWatch() : FFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        inotify_add_watch(FFd, MainDir.c_str(), IN_CREATE | IN_MOVED_TO);
    }
    ~TFrameWatch() { ::close(FFd); }

    void Poll() {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(FFd, buffer, sizeof buffer);
            if (got <= 0)
                return;
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + e->len);
                const std::string name = e->len ? e->name : "";
                if ((e->mask & IN_ISDIR) && name.starts_with("Part")) {
                    const std::string dir = MainDir + "/" + name;
                    FDirs[inotify_add_watch(FFd, dir.c_str(), IN_CLOSE_WRITE)] = dir;
                    for (const auto& frame : Names(dir))
                        Frame(dir, frame);
                } else if (e->mask & IN_CLOSE_WRITE) {
                    if (auto it = FDirs.find(e->wd); it != FDirs.end())
                        Frame(it->second, name);
                }
            }
        }
    }

  private:
    static void Frame(const std::string& dir, const std::string& name) {
        if (name.ends_with(".jpg"))
            SayFrame(std::atoi(name.c_str()), ClipIndex(Read(dir + "/" + name)));
    }

    int FFd;
    std::map<int, std::string> FDirs; // watch -> Part directory
};

// Video mode: a frame is complete when its whole chunk is in the part file. The parts are
// walked whenever their size changes; a part that got shorter was begun anew (a new lap).
class TPartWatch {
  public:
    void Poll() {
        for (const auto& name : Names(MainDir)) {
            if (!name.starts_with("Part") || !name.ends_with(".avi"))
                continue;
            const int part = std::atoi(name.c_str() + 4);
            struct stat st {};
            if (stat((MainDir + "/" + name).c_str(), &st) != 0 || st.st_size == FSize[part])
                continue;
            FSize[part] = st.st_size;
            const TAviWalk walk = WalkAvi(Read(MainDir + "/" + name));
            std::size_t& seen = FSeen[part];
            if (walk.FClips.size() < seen)
                seen = 0;
            // Part 0 starts at frame 1: the ring has no frame 0.
            for (; seen < walk.FClips.size(); ++seen)
                SayFrame(part * PartSize + int(seen) + (part == 0 ? 1 : 0), walk.FClips[seen]);
        }
    }

  private:
    std::map<int, off_t> FSize;
    std::map<int, std::size_t> FSeen;
};

int Record(const std::string& daemon, const std::string& clip) {
    const std::string log = "/tmp/zz-record.log";
    TFrameWatch frames;
    TPartWatch parts;
    pid_t pid = StartDaemon(daemon, clip, log);
    Say("PC-START t=" + std::to_string(Now()));
    long long nextBeat = Now();
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            Say("PC-ERROR the daemon ended before the cut, status " + std::to_string(status));
            ShowLog(log);
            return 1;
        }
        if (Video)
            parts.Poll();
        else
            frames.Poll();
        if (Now() >= nextBeat) {
            Say("PC-BEAT t=" + std::to_string(Now()));
            nextBeat += 100;
        }
        std::this_thread::sleep_for(5ms);
    }
}

void Report(const std::string& phase) {
    for (const auto& [tag, dir] : {std::pair{"main", MainDir}, std::pair{"backup", BackupDir}}) {
        Say("PC-INDEX phase=" + phase + " dir=" + tag + " n=" + std::to_string(Index(dir)));
        for (const auto& name : Names(dir)) {
            if (!name.starts_with("Part"))
                continue;
            const std::string path = dir + "/" + name;
            if (name.ends_with(".avi")) {
                Bytes b = Read(path);
                TAviWalk walk = WalkAvi(b);
                std::string clips;
                for (int c : walk.FClips)
                    clips += (clips.empty() ? "" : ",") + std::to_string(c);
                Say("PC-AVI phase=" + phase + " dir=" + tag +
                    " part=" + std::to_string(std::stoi(name.substr(4))) + " size=" +
                    std::to_string(b.size()) + " frames=" + std::to_string(walk.FClips.size()) +
                    " bad=" + std::to_string(walk.FBadFrames) +
                    " finished=" + std::to_string(walk.FFinished) + " tail=" + walk.FTail +
                    " clips=" + (clips.empty() ? "-" : clips));
                continue;
            }
            for (const auto& frame : Names(path)) {
                if (!frame.ends_with(".jpg"))
                    continue;
                Bytes b = Read(path + "/" + frame);
                Say("PC-FILE phase=" + phase + " dir=" + tag +
                    " n=" + std::to_string(std::stoi(frame)) + " size=" + std::to_string(b.size()) +
                    " clip=" + std::to_string(ClipIndex(b)) + " state=" + FrameState(b));
            }
        }
    }
}

std::string Base64(const Bytes& b) {
    static const char* const digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < b.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(b[i])) << 16;
        if (i + 1 < b.size())
            v |= uint32_t(uint8_t(b[i + 1])) << 8;
        if (i + 2 < b.size())
            v |= uint8_t(b[i + 2]);
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += i + 1 < b.size() ? digits[v >> 6 & 63] : '=';
        out += i + 2 < b.size() ? digits[v & 63] : '=';
    }
    return out;
}

void Dump() {
    for (const auto& name : Names(MainDir)) {
        if (!name.ends_with(".avi"))
            continue;
        Say("PC-B64 " + name);
        const std::string text = Base64(Read(MainDir + "/" + name));
        for (std::size_t i = 0; i < text.size(); i += 76)
            Say(text.substr(i, 76));
        Say("PC-B64-END " + name);
    }
}

int Check(const std::string& daemon, const std::string& clip, bool dump) {
    if (FILE* p = popen("dmesg", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, p))
            if (std::strstr(line, "FAT-fs") || std::strstr(line, "exFAT-fs") ||
                (std::strstr(line, "EXT4-fs") && std::strstr(line, "rror")))
                Say(std::string("PC-FS-LOG ") + std::string(line, std::strcspn(line, "\n")));
        pclose(p);
    }
    {
        std::ifstream mounts("/proc/mounts");
        for (std::string line; std::getline(mounts, line);)
            if (line.find(" /disk ") != std::string::npos) {
                const std::size_t opts = line.find(' ', line.find(" /disk ") + 7) + 1;
                const std::string options = line.substr(opts, line.find(' ', opts) - opts);
                const bool readOnly = options == "ro" || options.starts_with("ro,");
                Say(std::string("PC-MOUNT ro=") + (readOnly ? "1" : "0") + " opts=" + options);
            }
    }
    Report("before");

    const std::string log = "/tmp/zz-check.log";
    const int before = Index(MainDir);
    pid_t pid = StartDaemon(daemon, clip, log);
    // The first frame of the new start: index.dat moves to it.
    int first = -1;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 5s) {
        const int index = Index(MainDir);
        if (first < 0 && index >= 0 && index != before)
            first = index;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            Say("PC-ERROR the daemon ended on its own, status " + std::to_string(status));
            ShowLog(log);
            pid = -1;
            break;
        }
        std::this_thread::sleep_for(first < 0 ? 2ms : 50ms);
    }
    Say("PC-RESTART first=" + std::to_string(first));
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) != pid; ++i)
            std::this_thread::sleep_for(50ms);
        Say("PC-STOP status=" + std::to_string(status));
        ShowLog(log);
    }
    Report("after");
    if (dump)
        Dump();
    Say("PC-END");
    return 0;
}

// The block device's counters: sectors written, write requests, flushes (fields 7, 5, 16 of
// /sys/block/DEV/stat).
struct TDiskCounters {
    long long FSectors = 0, FWrites = 0, FFlushes = 0;
};

TDiskCounters DiskCounters() {
    const char* dev = std::getenv("HWT_DISK_DEV");
    std::string name = dev ? dev : "";
    name = name.substr(name.rfind('/') + 1);
    std::ifstream in("/sys/block/" + name + "/stat");
    std::vector<long long> f;
    for (long long v; in >> v;)
        f.push_back(v);
    TDiskCounters c;
    if (f.size() >= 7) {
        c.FWrites = f[4];
        c.FSectors = f[6];
    }
    if (f.size() >= 16)
        c.FFlushes = f[15];
    return c;
}

void ShowSyncMetrics(const std::string& when) {
    std::ifstream in(Metrics);
    for (std::string line; std::getline(in, line);)
        if (line.find("sync") != std::string::npos && !line.starts_with("#"))
            Say("PC-METRIC " + when + " " + line);
}

int Measure(const std::string& daemon, const std::string& clip, int seconds) {
    const std::string log = "/tmp/zz-measure.log";
    pid_t pid = StartDaemon(daemon, clip, log);
    std::this_thread::sleep_for(3s);
    // Without syncs the kernel writes frames back tens of seconds later: both ends of the
    // window flush everything, so that each side counts what its own seconds of recording cost.
    ::sync();
    const TDiskCounters a = DiskCounters();
    const int firstIndex = Index(MainDir);
    ShowSyncMetrics("start");
    const auto start = std::chrono::steady_clock::now();
    int frames = 0, last = firstIndex, highest = firstIndex;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
        std::this_thread::sleep_for(20ms);
        const int index = Index(MainDir);
        if (index > 0 && index != last) {
            highest = std::max(highest, index);
            frames += index > last ? index - last : highest - last + index;
            last = index;
        }
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ShowSyncMetrics("end");
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ::sync();
    const TDiskCounters b = DiskCounters();
    char line[256];
    std::snprintf(line, sizeof line,
                  "PC-MEASURE secs=%.2f frames=%d sectors=%lld writes=%lld flushes=%lld", secs,
                  frames, b.FSectors - a.FSectors, b.FWrites - a.FWrites, b.FFlushes - a.FFlushes);
    Say(line);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s record|check DAEMON CLIP frames|video [SYNC_MS] [dump]\n",
                     argv[0]);
        return 2;
    }
    const std::string what = argv[1], daemon = argv[2], clip = argv[3];
    Video = std::string(argv[4]) == "video";
    WriteConfig(argc > 5 ? argv[5] : "");
    LoadClip(clip);
    Say("PC-CONFIG mode=" + std::string(Video ? "video" : "frames") +
        " part=" + std::to_string(PartSize));
    if (what == "record")
        return Record(daemon, clip);
    if (what == "measure")
        return Measure(daemon, clip, argc > 6 ? std::atoi(argv[6]) : 20);
    return Check(daemon, clip, argc > 6 && std::string(argv[6]) == "dump");
}
