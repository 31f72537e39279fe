// How long the service takes to stop with four cameras recording, against a stop with none.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdlib.h>
#include <thread>

#include "capture/virtual/VirtualCamera.h"
#include "service/main.h"

namespace {

using namespace zz;

void Stop(benchmark::State& state, int cameras) {
    char pattern[] = "/tmp/zz-stop-bench-XXXXXX";
    const std::string home = ::mkdtemp(pattern);
    std::string config;
    std::vector<TMoniker> devices;
    for (int i = 0; i < cameras; ++i) {
        TVirtualCameraSpec cameraOption;
        std::string error, name = "Cam" + std::to_string(i);
        ParseVirtualCamera(name + "=pattern:640x480@25", cameraOption, error);
        devices.push_back(MakeVirtualCamera(cameraOption));
        config += "[" + name + "]\nActive=1\nPartSize=250\n";
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(home + "/Records");
        {
            FILE* file = std::fopen((home + "/config.ini").c_str(), "w");
            std::fputs(config.c_str(), file);
            std::fclose(file);
        }
        TServiceParts parts;
        parts.Devices = {false, devices};
        TzudaZezede service(home, std::move(parts));
        service.ServiceStart();
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // recording in full swing
        state.ResumeTiming();
        service.ServiceStop();
    }
    std::filesystem::remove_all(home);
}

void Stop_baseline(benchmark::State& state) {
    Stop(state, 0);
}
void Stop_fourCameras(benchmark::State& state) {
    Stop(state, 4);
}

} // namespace

BENCHMARK(Stop_baseline)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(Stop_fourCameras)->Unit(benchmark::kMillisecond)->Iterations(10);
