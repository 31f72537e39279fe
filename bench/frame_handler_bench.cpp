// Cost of the frame handler per frame in frames mode and in video mode, each against a loop that
// makes the same system calls on the same files and nothing else.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <filesystem>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "UvcFrame.h"
#include "recorder/Camera.h"

namespace {

namespace fs = std::filesystem;
using namespace zz;

constexpr int KSeconds = 60, KRate = 25, KPartSize = 100, KRing = KSeconds * KRate;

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

void Handler(benchmark::State& state, bool viewer, bool video = false) {
    TSetup setup;
    TSettings ini(setup.Root + "/config.ini");
    ini.WriteString("Cam", "DirForRecords", setup.Dirs[0]);
    ini.WriteString("Cam", "Backup1", setup.Dirs[1]);
    ini.WriteString("Cam", "Backup2", setup.Dirs[2]);
    ini.WriteInteger("Cam", "LongOfRecordPerSec", KSeconds);
    ini.WriteInteger("Cam", "PartSize", KPartSize);
    if (video)
        ini.WriteString("Cam", "DVRType", "VIDEO");
    TCameraClass camera("Cam", ini, nullptr, nullptr,
                        [](const TSessionContext&, const TCameraSettings& settings) {
                            return std::make_unique<TFakeSession>(settings);
                        });
    camera.StartCamera();
    const auto* data = setup.Frame.data();
    const auto length = static_cast<int32_t>(setup.Frame.size());
    for (int i = 0; i < KRing; ++i) // the first lap creates the files; measure the reuse
        camera.BufferCB(0, data, length);
    for (auto _ : state) {
        camera.BufferCB(0, data, length);
        if (viewer)
            camera.Frames().Release(camera.Frames().Take().Frame);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * length);
    state.counters["frame_bytes"] = double(length);
}

void Handler_frames(benchmark::State& state) {
    Handler(state, false);
}
void Handler_framesWithViewer(benchmark::State& state) {
    Handler(state, true);
}
void HandlerVideo_threeDirs(benchmark::State& state) {
    Handler(state, false, true);
}

// The same system calls on the same files: per directory open, write, ftruncate, close, a
// mkdir at each part change, and the 4-byte rewrite of index.dat.
void Handler_baseline(benchmark::State& state) {
    TSetup setup;
    const auto& frame = setup.Frame;
    std::vector<std::vector<std::string>> paths(setup.Dirs.size());
    for (std::size_t d = 0; d < setup.Dirs.size(); ++d)
        for (int f = 1; f <= KRing; ++f) {
            char name[64];
            std::snprintf(name, sizeof name, "/Part%.10d/%.10d.jpg", f / KPartSize, f);
            paths[d].push_back(setup.Dirs[d] + name);
        }
    std::vector<std::string> partDirs(setup.Dirs.size());
    int index = ::open((setup.Dirs[0] + "/index.dat").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    int32_t number = 0;
    auto step = [&] {
        number = number + 1 > KRing ? 1 : number + 1;
        for (std::size_t d = 0; d < setup.Dirs.size(); ++d) {
            const std::string& path = paths[d][std::size_t(number - 1)];
            if (number % KPartSize == 0 || number == 1) {
                std::string part = path.substr(0, path.rfind('/'));
                ::mkdir(part.c_str(), 0755);
            }
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            benchmark::DoNotOptimize(::write(fd, frame.data(), frame.size()));
            benchmark::DoNotOptimize(::ftruncate(fd, off_t(frame.size())));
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
// of the file that ends, and the open, lock, truncate and header write of the next; the 4-byte
// rewrite of index.dat.
void HandlerVideo_baseline(benchmark::State& state) {
    TSetup setup;
    const auto& frame = setup.Frame;
    std::vector<int> files(setup.Dirs.size(), -1);
    std::vector<uint8_t> head(394, 0), index;
    uint8_t chunk[8] = {'0', '0', 'd', 'b'};
    const auto size = uint32_t(frame.size());
    std::memcpy(chunk + 4, &size, 4);
    int fd = ::open((setup.Dirs[0] + "/index.dat").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    int32_t number = 0;
    int inPart = 0;
    auto step = [&] {
        number = number + 1 > KRing ? 1 : number + 1;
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
                files[d] =
                    ::open((setup.Dirs[d] + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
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

} // namespace

BENCHMARK(Handler_baseline)->MinTime(1.0);
BENCHMARK(Handler_frames)->MinTime(1.0);
BENCHMARK(Handler_framesWithViewer)->MinTime(1.0);
BENCHMARK(HandlerVideo_baseline)->MinTime(1.0);
BENCHMARK(HandlerVideo_threeDirs)->MinTime(1.0);
