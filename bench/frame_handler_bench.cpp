// Cost of the frame handler per frame with every consumer on, and in video mode, each against a
// loop that makes the same system calls on the same files and nothing else; the same handler
// while an event copies its frames out of the ring, or while the uploader sends the ring's
// closed parts and large event files to a store, against it without; and the cost of a
// snapshot of the latest frame, its buffer reused or allocated afresh.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "UvcFrame.h"
#include "base/Thread.h"
#include "events/Events.h"
#include "media/mjpegtojpeg.h"
#include "recorder/Camera.h"
#include "shm/zz_shared_frame.h"
#include "upload/Uploader.h"

namespace {

namespace fs = std::filesystem;
using namespace zz;

constexpr int KSeconds = 60, KRate = 25, KPartSize = 100, KRing = KSeconds * KRate;

// The shared objects of this run, under a prefix of its own so that a recorder on the machine
// never meets them: QivoLock as a reader makes it, and the camera's block. Removed at the end.
class TBenchObjects {
  public:
    TBenchObjects() : FPrefix("zzbench" + std::to_string(::getpid()) + ".") {
        ::setenv(ZZ_SHM_PREFIX_ENV, FPrefix.c_str(), 1);
        zz_qivolock_open(Name(nullptr, 0).c_str(), 1, &FLockFd);
        zz_shm_path(FLockPath, sizeof FLockPath, Name(nullptr, 0).c_str());
    }
    ~TBenchObjects() {
        zz_qivolock_close(FLockFd);
        ::shm_unlink(Name(nullptr, 0).c_str());
        ::shm_unlink(Name(KCamera, std::strlen(KCamera)).c_str());
    }
    int LockFd() const { return FLockFd; }
    const char* LockPath() const { return FLockPath; }
    static constexpr const char* KCamera = "Cam";

  private:
    std::string Name(const char* camera, std::size_t length) const {
        char name[ZZ_SHM_NAME_SIZE];
        zz_shm_name(name, sizeof name, FPrefix.c_str(), camera, length);
        return name;
    }
    std::string FPrefix;
    int FLockFd = -1;
    char FLockPath[ZZ_SHM_PATH_SIZE] = "";
};

TBenchObjects& Objects() {
    static TBenchObjects objects;
    return objects;
}

// Page faults of this thread so far: a buffer allocated afresh for every frame shows here when
// malloc maps it and the kernel faults its pages in.
long MinorFaults() {
    struct rusage usage {};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

void CountFaults(benchmark::State& state, long before) {
    state.counters["faults_per_frame"] =
        double(MinorFaults() - before) / double(std::max<int64_t>(state.iterations(), 1));
}

struct TFakeSession : TCameraSessionBase {
    using TCameraSessionBase::TCameraSessionBase;
    void BuildGraph() override {
        FWidth = 640;
        FHeight = 480;
        FBitCount = 24;
        FFrameRate = KRate;
        FAvgTimePerFrame = 400000;
    }
};

struct TSetup {
    std::string Root;
    std::vector<std::string> Dirs;
    std::vector<uint8_t> Frame = zz::bench::UvcFrame(640, 480);

    TSetup() {
        char pattern[] = "/dev/shm/zz-bench-XXXXXX";
        Root = ::mkdtemp(pattern);
        for (const char* name : {"main", "backup1", "backup2"}) {
            Dirs.push_back(Root + "/" + name);
            fs::create_directory(Dirs.back());
        }
    }
    ~TSetup() { fs::remove_all(Root); }
};

// The far end of an upload, as little of a store as the uploader needs: every object and part
// taken (its MD5 as its ETag), an upload id for every multipart upload, and HEAD forbidden, as
// a write-only fleet policy makes it (the uploader then takes the upload's answer as the
// confirmation). It runs at the uploader's low priority: on a vehicle the store is elsewhere.
class TStoreSink {
  public:
    TStoreSink() {
        FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(FListener, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(FListener, 16);
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &size);
        FPort = ntohs(address.sin_port);
        FAccept = std::jthread([this](std::stop_token stop) {
            LowerThisThreadPriority(10);
            while (!stop.stop_requested()) {
                const int fd = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                FConnections.emplace_back([this, fd](std::stop_token) { Serve(fd); });
            }
        });
    }
    ~TStoreSink() {
        ::shutdown(FListener, SHUT_RDWR);
        FAccept.request_stop();
        FAccept.join();
        ::close(FListener);
    }
    int Port() const { return FPort; }
    uint64_t Bytes() const { return FBytes.load(); }

  private:
    void Serve(int fd) {
        LowerThisThreadPriority(10);
        std::string head;
        std::vector<uint8_t> body;
        char buffer[1 << 16];
        while (true) {
            std::size_t end;
            while ((end = head.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ::close(fd);
                    return;
                }
                head.append(buffer, std::size_t(n));
            }
            std::string rest = head.substr(end + 4);
            head.resize(end + 4);
            std::size_t length = 0;
            if (const std::size_t at = head.find("Content-Length: "); at != std::string::npos)
                length = std::strtoull(head.c_str() + at + 16, nullptr, 10);
            if (head.find("Expect: 100-continue") != std::string::npos)
                ::send(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
            body.assign(rest.begin(), rest.end());
            while (body.size() < length) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ::close(fd);
                    return;
                }
                body.insert(body.end(), buffer, buffer + n);
            }
            rest.assign(body.begin() + std::ptrdiff_t(length), body.end());
            body.resize(length);
            FBytes += length;
            std::string answer;
            if (head.starts_with("HEAD "))
                answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
            else if (head.find("?uploads=") != std::string::npos) {
                const std::string xml = "<InitiateMultipartUploadResult><UploadId>bench" +
                                        std::to_string(++FUploads) +
                                        "</UploadId></InitiateMultipartUploadResult>";
                answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(xml.size()) +
                         "\r\n\r\n" + xml;
            } else {
                answer = "HTTP/1.1 200 OK\r\nETag: \"" + Md5Hex(body) +
                         "\"\r\nContent-Length: 0\r\n\r\n";
            }
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            head = rest;
        }
    }

    int FListener = -1;
    int FPort = 0;
    std::atomic<uint64_t> FBytes{0};
    std::atomic<int> FUploads{0};
    std::vector<std::jthread> FConnections; // the accepting thread's
    std::jthread FAccept;
};

// What the handler has to do besides recording.
struct TConsumers {
    bool Viewer = false; // a live viewer takes and releases every frame
    int CopyEvery = 0;   // the brightness copy is asked every n frames (0: never)
    bool Jpeg = false;   // frame files in JPG form
    bool Video = false;  // video mode instead of frame files
    bool Event = false;  // an event open all along, its thread copying every frame recorded
    bool Upload = false; // the uploader sending the ring's closed parts and large event files
};

// The uploader sending, as fast as the link takes it, the camera's closed parts and eight event
// files of 24 MiB (in parts of 8 MiB) to the sink: at its own priority, as the daemon runs it.
struct TUploading {
    TUploading(const std::string& root, const TCameraClass& camera) {
        const std::string event = root + "/Events/20261217T114500Z";
        fs::create_directories(event);
        std::vector<uint8_t> bytes(24 << 20);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 2654435761u >> 24);
        for (int i = 0; i < 8; ++i) {
            FILE* file = std::fopen((event + "/Cam" + std::to_string(i) + ".avi").c_str(), "wb");
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
        }
        FILE* manifest = std::fopen((event + "/event.json").c_str(), "wb");
        std::fputs("{\"state\": \"complete\"}\n", manifest);
        std::fclose(manifest);
        const std::string credentials = root + "/credentials";
        FILE* file = std::fopen(credentials.c_str(), "wb");
        std::fputs("[default]\naws_access_key_id = bench\naws_secret_access_key = bench\n", file);
        std::fclose(file);
        ::chmod(credentials.c_str(), 0600);
        TUploadSettings settings;
        settings.Target = {"http://127.0.0.1:" + std::to_string(Sink.Port()), "bench", "us-east-1",
                           false, ""};
        settings.Vehicle = "bench";
        settings.CredentialsFile = credentials;
        settings.StateDir = root + "/Upload";
        TUploadSources sources;
        sources.EventsDir = root + "/Events";
        sources.Cameras.push_back({camera.Layout(), &camera.Times()});
        Uploader = std::make_unique<TUploader>(settings, sources, Health);
    }
    TStoreSink Sink;
    std::shared_ptr<TUploadHealth> Health = std::make_shared<TUploadHealth>();
    std::unique_ptr<TUploader> Uploader; // last: stopped before the sink goes
};

void Handler(benchmark::State& state, TConsumers with) {
    Objects(); // a reader's QivoLock is there: the shared block gets every frame
    TSetup setup;
    TSettings ini(setup.Root + "/config.ini");
    ini.WriteString("Cam", "DirForRecords", setup.Dirs[0]);
    ini.WriteString("Cam", "Backup1", setup.Dirs[1]);
    ini.WriteString("Cam", "Backup2", setup.Dirs[2]);
    ini.WriteInteger("Cam", "LongOfRecordPerSec", KSeconds);
    ini.WriteInteger("Cam", "PartSize", KPartSize);
    if (with.Jpeg)
        ini.WriteString("Cam", "OutputType", "JPG");
    if (with.Video)
        ini.WriteString("Cam", "DVRType", "VIDEO");
    TCameraClass camera(TBenchObjects::KCamera, ini, nullptr, nullptr,
                        [](const TSessionContext&, const TCameraSettings& settings) {
                            return std::make_unique<TFakeSession>(settings);
                        });
    camera.StartCamera();
    TLatestFrame& frames = camera.Frames();
    const auto* data = setup.Frame.data();
    const auto length = static_cast<int32_t>(setup.Frame.size());
    int n = 0;
    auto step = [&] {
        if (with.CopyEvery > 0 && ++n % with.CopyEvery == 0)
            frames.RequestCopy();
        camera.BufferCB(0, data, length);
        if (with.Viewer)
            frames.Release(frames.Take().Frame);
    };
    for (int i = 0; i < KRing; ++i) // the first lap creates the files; measure the reuse
        step();
    if (with.CopyEvery > 0 && !frames.Copy())
        state.SkipWithError("no copy was made");
    // An event whose window began before the lap above and stays open: its thread reads the
    // frames back and writes them into the event's file while the handler records.
    std::unique_ptr<TEvents> events;
    const auto eventHealth = std::make_shared<TEventsHealth>();
    if (with.Event) {
        events = std::make_unique<TEvents>(
            TEventSettings{.Before = KSeconds - 1, .After = 3600, .Dir = setup.Root + "/Events"},
            std::vector<TEventCamera>{{camera.Layout(), &camera.Times()}}, eventHealth);
        if (const TMarkAnswer answer = events->Mark({}, nullptr); !answer.Ok)
            state.SkipWithError(answer.Message.c_str());
    }
    std::unique_ptr<TUploading> uploading;
    if (with.Upload) {
        uploading = std::make_unique<TUploading>(setup.Root, camera);
        // Under way before the measurement begins.
        for (int i = 0; i < 1000 && uploading->Sink.Bytes() < (8u << 20); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (uploading->Sink.Bytes() < (8u << 20))
            state.SkipWithError("the uploader sent nothing");
    }
    const long faults = MinorFaults();
    const uint64_t sentBefore = uploading ? uploading->Sink.Bytes() : 0;
    for (auto _ : state)
        step();
    CountFaults(state, faults);
    events.reset();
    // What the store received while the handler ran.
    if (uploading) {
        state.counters["uploaded_MB"] = double(uploading->Sink.Bytes() - sentBefore) / (1 << 20);
        uploading.reset();
    }
    // The frames the event copied while the handler ran (the lap before it included).
    if (with.Event)
        state.counters["event_frames"] = double(eventHealth->Frames.Get());
    state.SetBytesProcessed(int64_t(state.iterations()) * length);
    state.counters["frame_bytes"] = double(length);
}

// Every consumer on: a viewer releasing every frame, a reader of the shared block, the
// brightness copy asked for every frame, frame files in JPG form in main + 2 backups.
void Handler_allOn(benchmark::State& state) {
    Handler(state, {.Viewer = true, .CopyEvery = 1, .Jpeg = true});
}
// The same with the copy asked once a second, as the brightness timer does.
void Handler_allOnCopyPerSecond(benchmark::State& state) {
    Handler(state, {.Viewer = true, .CopyEvery = KRate, .Jpeg = true});
}
// Nobody watching live and no copy: the latest frame stays as it is, the block still gets
// every frame.
void Handler_noViewer(benchmark::State& state) {
    Handler(state, {.Jpeg = true});
}
void HandlerVideo_threeDirs(benchmark::State& state) {
    Handler(state, {.Video = true});
}
// Every consumer on, without and with an event open (a bounded number of frames: the event's
// file holds every one of them).
void HandlerEvent_baseline(benchmark::State& state) {
    Handler(state, {.Viewer = true, .CopyEvery = KRate, .Jpeg = true});
}
void HandlerEvent_open(benchmark::State& state) {
    Handler(state, {.Viewer = true, .CopyEvery = KRate, .Jpeg = true, .Event = true});
}
void HandlerEventVideo_baseline(benchmark::State& state) {
    Handler(state, {.Video = true});
}
void HandlerEventVideo_open(benchmark::State& state) {
    Handler(state, {.Video = true, .Event = true});
}
// Video mode, the parts of the ring and event files being uploaded all along.
void HandlerUpload_baseline(benchmark::State& state) {
    Handler(state, {.Video = true});
}
void HandlerUpload_sending(benchmark::State& state) {
    Handler(state, {.Video = true, .Upload = true});
}

// The system calls of a publication besides its copy: the lstat by which it checks that the
// reader's lock is still the file it opened, the lock taken and given back, and the fstat by
// which it checks that its block is still whole.
void PublishCalls(int lock, const char* lockPath) {
    struct stat st;
    benchmark::DoNotOptimize(::lstat(lockPath, &st));
    benchmark::DoNotOptimize(::flock(lock, LOCK_EX | LOCK_NB));
    benchmark::DoNotOptimize(::fstat(lock, &st));
    benchmark::DoNotOptimize(::flock(lock, LOCK_UN));
}

// The same system calls on the same files as Handler_allOn: per directory open, fstat, writev of
// the standalone JPEG's three pieces, ftruncate, close; a mkdir at each part change; the calls of
// the shared block's publication (PublishCalls); the 4-byte rewrite of index.dat. None of the
// handler's copies.
void Handler_baseline(benchmark::State& state) {
    TSetup setup;
    const auto& frame = setup.Frame;
    const TJPEGPieces jpeg = MJPEGAsJPEGPieces(frame.data(), int32_t(frame.size()));
    struct iovec pieces[3];
    for (int i = 0; i < jpeg.Count; ++i)
        pieces[i] = {const_cast<uint8_t*>(jpeg.Piece[i].data()), jpeg.Piece[i].size()};
    std::vector<std::vector<std::string>> paths(setup.Dirs.size());
    for (std::size_t d = 0; d < setup.Dirs.size(); ++d)
        for (int f = 1; f <= KRing; ++f) {
            char name[64];
            std::snprintf(name, sizeof name, "/Part%.10d/%.10d.jpg", f / KPartSize, f);
            paths[d].push_back(setup.Dirs[d] + name);
        }
    const int lock = Objects().LockFd();
    int index = ::open((setup.Dirs[0] + "/index.dat").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    int32_t number = 0;
    auto step = [&] {
        number = number + 1 > KRing ? 1 : number + 1;
        PublishCalls(lock, Objects().LockPath());
        for (std::size_t d = 0; d < setup.Dirs.size(); ++d) {
            const std::string& path = paths[d][std::size_t(number - 1)];
            if (number % KPartSize == 0 || number == 1) {
                std::string part = path.substr(0, path.rfind('/'));
                ::mkdir(part.c_str(), 0755);
            }
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                            0644);
            struct stat st;
            benchmark::DoNotOptimize(::fstat(fd, &st)); // a regular file, nothing planted
            benchmark::DoNotOptimize(::writev(fd, pieces, jpeg.Count));
            benchmark::DoNotOptimize(::ftruncate(fd, off_t(jpeg.Size())));
            ::close(fd);
        }
        benchmark::DoNotOptimize(::pwrite(index, &number, 4, 0));
    };
    for (int i = 0; i < KRing; ++i)
        step();
    for (auto _ : state)
        step();
    ::close(index);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
    state.counters["frame_bytes"] = double(frame.size());
}

// The system calls of video mode: per directory one writev of the chunk header and the frame
// into the part's file; at each part change, per directory, the index and three header patches
// of the file that ends, and the open, lock, truncate and header write of the next; the calls of
// the shared block's publication; the 4-byte rewrite of index.dat.
void HandlerVideo_baseline(benchmark::State& state) {
    TSetup setup;
    const auto& frame = setup.Frame;
    std::vector<int> files(setup.Dirs.size(), -1);
    std::vector<uint8_t> head(394, 0), index;
    uint8_t chunk[8] = {'0', '0', 'd', 'b'};
    const auto size = uint32_t(frame.size());
    std::memcpy(chunk + 4, &size, 4);
    const int lock = Objects().LockFd();
    int fd = ::open((setup.Dirs[0] + "/index.dat").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    int32_t number = 0;
    int inPart = 0;
    auto step = [&] {
        number = number + 1 > KRing ? 1 : number + 1;
        PublishCalls(lock, Objects().LockPath());
        const bool newPart = number % KPartSize == 0 || number == 1;
        for (std::size_t d = 0; d < setup.Dirs.size(); ++d) {
            if (newPart) {
                if (files[d] >= 0) {
                    index.assign(8 + 16 * std::size_t(inPart), 0);
                    benchmark::DoNotOptimize(::write(files[d], index.data(), index.size()));
                    benchmark::DoNotOptimize(::pwrite(files[d], head.data(), 88, 0));
                    benchmark::DoNotOptimize(::pwrite(files[d], head.data(), 92, 88));
                    benchmark::DoNotOptimize(::pwrite(files[d], head.data(), 8, 382));
                    ::close(files[d]);
                }
                char name[32];
                std::snprintf(name, sizeof name, "/Part%.10d.avi", number / KPartSize);
                files[d] = ::open((setup.Dirs[d] + name).c_str(),
                                  O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
                struct stat st;
                benchmark::DoNotOptimize(::fstat(files[d], &st));
                ::flock(files[d], LOCK_EX | LOCK_NB);
                benchmark::DoNotOptimize(::ftruncate(files[d], 0));
                benchmark::DoNotOptimize(::write(files[d], head.data(), head.size()));
            }
            struct iovec pieces[2] = {{chunk, sizeof chunk},
                                      {const_cast<uint8_t*>(frame.data()), frame.size()}};
            benchmark::DoNotOptimize(::writev(files[d], pieces, 2));
        }
        inPart = newPart ? 1 : inPart + 1;
        benchmark::DoNotOptimize(::pwrite(fd, &number, 4, 0));
    };
    for (int i = 0; i < KRing; ++i)
        step();
    for (auto _ : state)
        step();
    for (int file : files)
        ::close(file);
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
    state.counters["frame_bytes"] = double(frame.size());
}

// A snapshot of the latest frame per frame, as the hand-over makes it for a viewer that
// releases every frame: its buffer reused, against a buffer allocated for every frame as a
// fresh vector (what malloc maps anew and the kernel page-faults in, above its mmap threshold).
// The baseline copies the same pieces into one buffer that is kept.
std::vector<uint8_t> SnapshotFrame(const benchmark::State& state) {
    return zz::bench::UvcFrame(int(state.range(0)), int(state.range(1)));
}

void Snapshot_baseline(benchmark::State& state) {
    const auto frame = SnapshotFrame(state);
    std::vector<uint8_t> out;
    for (auto _ : state) {
        const TJPEGPieces jpeg = MJPEGAsJPEGPieces(frame.data(), int32_t(frame.size()));
        out.clear();
        for (int i = 0; i < jpeg.Count; ++i)
            out.insert(out.end(), jpeg.Piece[i].begin(), jpeg.Piece[i].end());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["frame_bytes"] = double(out.size());
}

void Snapshot_reused(benchmark::State& state) {
    const auto frame = SnapshotFrame(state);
    TLatestFrame frames;
    int32_t number = 0;
    const long faults = MinorFaults();
    for (auto _ : state) {
        frames.Offer(++number, MJPEGAsJPEGPieces(frame.data(), int32_t(frame.size())));
        const TLatestFrame::TTaken taken = frames.Take();
        benchmark::DoNotOptimize(taken.Frame->data());
        frames.Release(taken.Frame);
    }
    CountFaults(state, faults);
}

void Snapshot_fresh(benchmark::State& state) {
    const auto frame = SnapshotFrame(state);
    TFrameSnapshot latest;
    const long faults = MinorFaults();
    for (auto _ : state) {
        auto fresh = std::make_shared<std::vector<uint8_t>>();
        WriteMJPEGAsJPEG(*fresh, frame.data(), int32_t(frame.size()));
        latest = std::move(fresh); // the one before is freed, as when a viewer let it go
        benchmark::DoNotOptimize(latest->data());
    }
    CountFaults(state, faults);
}

} // namespace

BENCHMARK(Handler_baseline)->MinTime(1.0);
BENCHMARK(Handler_allOn)->MinTime(1.0);
BENCHMARK(Handler_allOnCopyPerSecond)->MinTime(1.0);
BENCHMARK(Handler_noViewer)->MinTime(1.0);
BENCHMARK(HandlerVideo_baseline)->MinTime(1.0);
BENCHMARK(HandlerVideo_threeDirs)->MinTime(1.0);
BENCHMARK(HandlerEvent_baseline)->Iterations(20000);
BENCHMARK(HandlerEvent_open)->Iterations(20000);
BENCHMARK(HandlerEventVideo_baseline)->Iterations(20000);
BENCHMARK(HandlerEventVideo_open)->Iterations(20000);
BENCHMARK(HandlerUpload_baseline)->Iterations(20000);
BENCHMARK(HandlerUpload_sending)->Iterations(20000);
BENCHMARK(Snapshot_baseline)->Args({640, 480})->Args({1280, 720})->Args({1920, 1080});
BENCHMARK(Snapshot_reused)->Args({640, 480})->Args({1280, 720})->Args({1920, 1080});
BENCHMARK(Snapshot_fresh)->Args({640, 480})->Args({1280, 720})->Args({1920, 1080});
