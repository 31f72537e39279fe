// Cost of the sync thread per second of recording: a camera records 25 frames a second, paced
// as a real camera delivers them, into frame files on a real disk (not /dev/shm, where a sync
// costs nothing), with SyncInterval 1000 and 100 ms against the same recording without syncs.
// The time reported is the whole process's CPU time per second of recording (the sync thread's
// included), so the ratio is the CPU price of syncing; syncs_per_s counts the syncs.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "UvcFrame.h"
#include "recorder/Camera.h"

namespace {

namespace fs = std::filesystem;
using namespace zz;

constexpr int KRate = 25;

struct TFakeSession : TCameraSessionBase {
    using TCameraSessionBase::TCameraSessionBase;
    void BuildGraph() override {
        FWidth = 640;
        FHeight = 480;
        FBitCount = 24;
        FFrameRate = KRate;
        FAvgTimePerFrame = 10000000 / KRate;
    }
};

double ProcessCpuSeconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// A directory on a disk: /var/tmp outlives reboots and so is never a tmpfs.
std::string DiskDirectory() {
    std::string pattern = "/var/tmp/zz-sync-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

void Recording(benchmark::State& state, int syncInterval) {
    const std::string root = DiskDirectory();
    if (root.empty()) {
        state.SkipWithError("no directory in /var/tmp");
        return;
    }
    fs::create_directory(root + "/main");
    const std::vector<uint8_t> frame = zz::bench::UvcFrame(640, 480);
    {
        TSettings ini(root + "/config.ini");
        ini.WriteString("Cam", "DirForRecords", root + "/main");
        ini.WriteInteger("Cam", "LongOfRecordPerSec", 60);
        ini.WriteInteger("Cam", "PartSize", 100);
        ini.WriteInteger("Cam", "SyncInterval", syncInterval);
        TCameraClass camera("Cam", ini, nullptr, nullptr,
                            [](const TSessionContext&, const TCameraSettings& settings) {
                                return std::make_unique<TFakeSession>(settings);
                            });
        camera.StartCamera();
        auto next = std::chrono::steady_clock::now();
        // One iteration is one second of recording.
        for (auto _ : state) {
            const double cpu = ProcessCpuSeconds();
            for (int i = 0; i < KRate; ++i) {
                camera.BufferCB(0, frame.data(), int32_t(frame.size()));
                next += std::chrono::microseconds(1000000 / KRate);
                std::this_thread::sleep_until(next);
            }
            state.SetIterationTime(ProcessCpuSeconds() - cpu);
        }
        const double seconds = double(state.iterations());
        state.counters["syncs_per_s"] = double(camera.Health()->Syncs.Get()) / seconds;
        state.counters["late_syncs"] = double(camera.Health()->LateSyncs.Get());
        state.counters["ms_syncing_per_s"] =
            double(camera.Health()->SyncMicroseconds.Get()) / 1000.0 / seconds;
    }
    fs::remove_all(root);
}

void SyncedRecording_baseline(benchmark::State& state) {
    Recording(state, 0);
}
void SyncedRecording_every1000ms(benchmark::State& state) {
    Recording(state, 1000);
}
void SyncedRecording_every100ms(benchmark::State& state) {
    Recording(state, 100);
}

BENCHMARK(SyncedRecording_baseline)
    ->MeasureProcessCPUTime()
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SyncedRecording_every1000ms)
    ->MeasureProcessCPUTime()
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SyncedRecording_every100ms)
    ->MeasureProcessCPUTime()
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

} // namespace
