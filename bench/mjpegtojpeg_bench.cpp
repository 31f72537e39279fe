// Benchmark of the Motion-JPEG to JPEG conversion against a plain copy of the same frame.
#include "media/mjpegtojpeg.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// A camera frame of the given size as a Logitech webcam opens it (AVI1 segment of length 33);
// the converter never looks past the first segment, so the rest is filler.
std::vector<uint8_t> CameraFrame(std::size_t size) {
    std::vector<uint8_t> frame{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x21, 'A', 'V', 'I', '1'};
    frame.resize(size);
    for (std::size_t i = 10; i < size; ++i)
        frame[i] = uint8_t(i * 2654435761u >> 13);
    return frame;
}

// What the conversion cannot beat: copying the frame's bytes into a buffer that is reused.
void Conversion_baseline(benchmark::State& state) {
    const std::vector<uint8_t> frame = CameraFrame(std::size_t(state.range(0)));
    std::vector<uint8_t> out(frame.size());
    for (auto _ : state) {
        std::memcpy(out.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}

// The frame handler's use: the latest-frame buffer cleared and refilled for every frame.
void Conversion_convert(benchmark::State& state) {
    const std::vector<uint8_t> frame = CameraFrame(std::size_t(state.range(0)));
    std::vector<uint8_t> out;
    for (auto _ : state) {
        out.clear();
        zz::WriteMJPEGAsJPEG(out, frame.data(), int32_t(frame.size()));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}

} // namespace

BENCHMARK(Conversion_baseline)->Arg(16 << 10)->Arg(50 << 10)->Arg(256 << 10);
BENCHMARK(Conversion_convert)->Arg(16 << 10)->Arg(50 << 10)->Arg(256 << 10);
