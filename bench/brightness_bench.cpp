// Benchmark of the brightness measurement against libjpeg-turbo decoding the same camera frame
// whole into a reused buffer: what a measurement cannot beat, since it decodes every row.
#include "UvcFrame.h"
#include "brightness/Measurement.h"
#include "media/mjpegtojpeg.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdint>
#include <vector>

namespace {

// The latest frame of a camera of that size, a standalone JPEG as the camera keeps it.
std::vector<uint8_t> LatestFrame(int width, int height) {
    const std::vector<uint8_t> frame = zz::bench::UvcFrame(width, height);
    std::vector<uint8_t> jpeg;
    zz::WriteMJPEGAsJPEG(jpeg, frame.data(), int32_t(frame.size()));
    return jpeg;
}

void Measure_baseline(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const std::vector<uint8_t> jpeg = LatestFrame(width, height);
    std::vector<uint8_t> rgb(std::size_t(width) * std::size_t(height) * 3);
    tjhandle decoder = tjInitDecompress();
    for (auto _ : state) {
        if (tjDecompress2(decoder, jpeg.data(), static_cast<unsigned long>(jpeg.size()), rgb.data(),
                          width, 0, height, TJPF_RGB, 0) != 0) {
            state.SkipWithError(tjGetErrorStr2(decoder));
            break;
        }
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
    }
    tjDestroy(decoder);
}

// One measurement without its 1 ms pauses (those spread the work; they cost no CPU).
void Measure_sampled(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const std::vector<uint8_t> jpeg = LatestFrame(width, height);
    for (auto _ : state) {
        const zz::TBrightnessMeasurement measured = zz::MeasureBrightness(jpeg, {});
        if (!measured.Level) {
            state.SkipWithError("no level");
            break;
        }
        benchmark::DoNotOptimize(measured.Sum);
    }
}

} // namespace

BENCHMARK(Measure_baseline)->Args({640, 480})->Args({1280, 720})->Args({1920, 1080});
BENCHMARK(Measure_sampled)->Args({640, 480})->Args({1280, 720})->Args({1920, 1080});
