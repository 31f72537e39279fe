// Benchmark of the pattern camera's frame (draw and encode) against libjpeg-turbo encoding the
// same picture alone at the same size, quality and subsampling.
#include "capture/virtual/VirtualCamera.h"
#include "media/mjpegtojpeg.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

constexpr int Quality = 80;

// The pattern camera's first frame as packed RGB, decoded by libjpeg-turbo.
std::vector<uint8_t> PatternPicture(int width, int height) {
    zz::TPatternRenderer renderer(width, height);
    const auto frame = renderer.Render(0, std::chrono::system_clock::now());
    std::vector<uint8_t> jpeg;
    zz::WriteMJPEGAsJPEG(jpeg, frame.data(), int32_t(frame.size()));
    std::vector<uint8_t> rgb(std::size_t(width) * std::size_t(height) * 3);
    tjhandle decoder = tjInitDecompress();
    const int result = tjDecompress2(decoder, jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                                     rgb.data(), width, 0, height, TJPF_RGB, 0);
    tjDestroy(decoder);
    if (result != 0)
        throw std::runtime_error("cannot decode the pattern");
    return rgb;
}

// What a frame cannot beat: one 4:2:2 encode of the whole picture from RGB, with a reused
// handle and output buffer.
void Pattern_baseline(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const std::vector<uint8_t> rgb = PatternPicture(width, height);
    tjhandle encoder = tjInitCompress();
    unsigned long capacity = tjBufSize(width, height, TJSAMP_422);
    std::vector<uint8_t> out(capacity);
    unsigned char* buffer = out.data();
    for (auto _ : state) {
        unsigned long size = capacity;
        if (tjCompress2(encoder, rgb.data(), width, 0, height, TJPF_RGB, &buffer, &size, TJSAMP_422,
                        Quality, TJFLAG_NOREALLOC) != 0) {
            state.SkipWithError(tjGetErrorStr2(encoder));
            break;
        }
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
    tjDestroy(encoder);
}

// One frame of the pattern camera: the counter and clock drawn, the picture encoded. The
// counter shows the share of one core the camera takes at 30 frames per second.
void Pattern_frame(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    zz::TPatternRenderer renderer(width, height);
    uint32_t frameNumber = 0;
    for (auto _ : state) {
        const auto frame = renderer.Render(frameNumber++, std::chrono::system_clock::now());
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.counters["core_at_30fps"] = benchmark::Counter(
        double(state.iterations()) / 30, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(Pattern_baseline)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK(Pattern_frame)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond);
