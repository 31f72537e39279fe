// Cost of TAVIContainer::WriteFrame per frame, against appending the same bytes (chunk header
// and frame) to the same kind of file with one writev, and nothing else.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "media/mjpegutils.h"

namespace {

using namespace zz;

// Frames per file: both variants start a new file as often, the writer with its index and
// header at every Close.
constexpr int KFramesPerFile = 1000;

struct TSetup {
    std::string Root;
    std::vector<uint8_t> Frame;

    explicit TSetup(std::size_t frameBytes) : Frame(frameBytes, 0x5A) {
        char pattern[] = "/dev/shm/zz-avi-bench-XXXXXX";
        Root = ::mkdtemp(pattern);
        Frame[0] = 0xFF;
        Frame[1] = 0xD8;
    }
    ~TSetup() { std::filesystem::remove_all(Root); }
};

void WriteFrame_baseline(benchmark::State& state) {
    TSetup setup(std::size_t(state.range(0)));
    const std::string path = setup.Root + "/bare.avi";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    uint8_t header[8] = {'0', '0', 'd', 'b'};
    const auto size = uint32_t(setup.Frame.size());
    std::memcpy(header + 4, &size, 4);
    int written = 0;
    for (auto _ : state) {
        struct iovec pieces[2] = {{header, sizeof header}, {setup.Frame.data(), size}};
        benchmark::DoNotOptimize(::writev(fd, pieces, 2));
        if (++written == KFramesPerFile) {
            written = 0;
            ::close(fd);
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
    }
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void WriteFrame_container(benchmark::State& state) {
    TSetup setup(std::size_t(state.range(0)));
    const std::string path = setup.Root + "/part.avi";
    TAVIContainer writer;
    writer.Open(path, 640, 480, 40000, 24, "1", "QIVO", "3");
    const auto size = int32_t(setup.Frame.size());
    int written = 0;
    for (auto _ : state) {
        writer.WriteFrame(setup.Frame.data(), size);
        if (++written == KFramesPerFile) {
            written = 0;
            writer.Close();
            writer.Open(path, 640, 480, 40000, 24, "1", "QIVO", "3");
        }
    }
    writer.Close();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

} // namespace

// A 640x480 camera frame is about 40 KB; 1 KB shows the cost per call.
BENCHMARK(WriteFrame_baseline)->Arg(1024)->Arg(40000)->MinTime(1.0);
BENCHMARK(WriteFrame_container)->Arg(1024)->Arg(40000)->MinTime(1.0);
