// Cost of the brightness measurement: against the measurement through a whole decode (row by
// row, libjpeg's own upsampling and colour conversion) of the same camera frame, and against the
// recording of one frame of that camera by the frame handler. At the default Interval of
// 1000 ms one measurement is made per second of recording, so the second ratio is what auto-
// brightness adds to each second, counted in frames recorded.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "UvcFrame.h"
#include "brightness/Measurement.h"
#include "media/mjpegtojpeg.h"
#include "recorder/Camera.h"

namespace {

using namespace zz;

// The latest frame of a camera of that size, a standalone JPEG as the camera keeps it (4:2:2,
// as UVC cameras send it).
std::vector<uint8_t> LatestFrame(int width, int height) {
    const std::vector<uint8_t> frame = bench::UvcFrame(width, height);
    std::vector<uint8_t> jpeg;
    WriteMJPEGAsJPEG(jpeg, frame.data(), int32_t(frame.size()));
    return jpeg;
}

// The same picture in 4:2:0, as some cameras and most encoders make it.
std::vector<uint8_t> Frame420(int width, int height) {
    std::vector<uint8_t> rgb(std::size_t(width) * std::size_t(height) * 3);
    tjhandle decoder = tjInitDecompress();
    const std::vector<uint8_t> jpeg = LatestFrame(width, height);
    tjDecompress2(decoder, jpeg.data(), static_cast<unsigned long>(jpeg.size()), rgb.data(), width,
                  0, height, TJPF_RGB, 0);
    tjDestroy(decoder);
    tjhandle encoder = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(encoder, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
    std::vector<uint8_t> frame(out, out + size);
    tjFree(out);
    tjDestroy(encoder);
    return frame;
}

// One measurement without its 1 ms pauses (those spread the work; they cost no CPU).
void RunMeasurement(benchmark::State& state, const std::vector<uint8_t>& jpeg, bool sparse) {
    for (auto _ : state) {
        const TBrightnessMeasurement measured =
            sparse ? MeasureBrightness(jpeg, {}) : MeasureBrightnessFullDecode(jpeg, {});
        if (!measured.Level) {
            state.SkipWithError("no level");
            break;
        }
        benchmark::DoNotOptimize(measured.Sum);
    }
}

// The measurement as it was: a whole decode, row by row.
void Measure_baseline(benchmark::State& state) {
    RunMeasurement(state, LatestFrame(int(state.range(0)), int(state.range(1))), false);
}

void Measure_sampled(benchmark::State& state) {
    RunMeasurement(state, LatestFrame(int(state.range(0)), int(state.range(1))), true);
}

// TurboJPEG decoding the same frame whole into a reused buffer, for scale.
void Measure_turboWhole(benchmark::State& state) {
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

void Measure420_baseline(benchmark::State& state) {
    RunMeasurement(state, Frame420(int(state.range(0)), int(state.range(1))), false);
}

void Measure420_sampled(benchmark::State& state) {
    RunMeasurement(state, Frame420(int(state.range(0)), int(state.range(1))), true);
}

// A camera that records into a directory in memory, so that the disk's speed does not count.
struct TFakeSession : TCameraSessionBase {
    using TCameraSessionBase::TCameraSessionBase;
    void BuildGraph() override {
        FWidth = 1280;
        FHeight = 720;
        FBitCount = 24;
        FFrameRate = 25;
        FAvgTimePerFrame = 400000;
    }
};

// One frame recorded by the frame handler in frames mode, one record directory, the ring's
// files already there (a recorder that has run for a while).
void Recording_baseline(benchmark::State& state) {
    char pattern[] = "/dev/shm/zz-bench-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    const std::vector<uint8_t> frame = bench::UvcFrame(1280, 720);
    std::filesystem::create_directory(root + "/main");
    {
        TSettings ini(root + "/config.ini");
        ini.WriteString("Cam", "DirForRecords", root + "/main");
        ini.WriteInteger("Cam", "LongOfRecordPerSec", 10);
        TCameraClass camera("Cam", ini, nullptr, nullptr,
                            [](const TSessionContext&, const TCameraSettings& settings) {
                                return std::make_unique<TFakeSession>(settings);
                            });
        camera.StartCamera();
        for (int i = 0; i < 10 * 25; ++i)
            camera.BufferCB(0, frame.data(), int32_t(frame.size()));
        for (auto _ : state)
            camera.BufferCB(0, frame.data(), int32_t(frame.size()));
    }
    std::filesystem::remove_all(root);
}

void Recording_measurement(benchmark::State& state) {
    RunMeasurement(state, LatestFrame(1280, 720), true);
}

void Recording_oldMeasurement(benchmark::State& state) {
    RunMeasurement(state, LatestFrame(1280, 720), false);
}

} // namespace

BENCHMARK(Measure_baseline)->Args({640, 480})->Args({1280, 720})->Args({1920, 1080});
BENCHMARK(Measure_sampled)->Args({640, 480})->Args({1280, 720})->Args({1920, 1080});
BENCHMARK(Measure_turboWhole)->Args({640, 480})->Args({1280, 720})->Args({1920, 1080});
BENCHMARK(Measure420_baseline)->Args({1280, 720});
BENCHMARK(Measure420_sampled)->Args({1280, 720});
BENCHMARK(Recording_baseline);
BENCHMARK(Recording_measurement);
BENCHMARK(Recording_oldMeasurement);
