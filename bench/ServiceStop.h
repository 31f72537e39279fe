// A service stop measured with pattern cameras recording, for the stop benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

#include "capture/virtual/VirtualCamera.h"
#include "service/main.h"

namespace zz::bench {

// Times ServiceStop only: each iteration starts the service on a fresh home with the cameras
// (640x480 at 25 frames a second, parts of 250) and lets it record for 200 ms first.
// extraConfig is added to config.ini; addParts completes the service's parts.
inline void MeasureServiceStop(benchmark::State& state, int cameras,
                               const std::string& extraConfig = "",
                               const std::function<void(TServiceParts&)>& addParts = {}) {
    char pattern[] = "/tmp/zz-stop-bench-XXXXXX";
    const std::string home = ::mkdtemp(pattern);
    std::string config = extraConfig;
    std::vector<TMoniker> devices;
    for (int i = 0; i < cameras; ++i) {
        TVirtualCameraConfig cameraOption;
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
        if (addParts)
            addParts(parts);
        TzudaZezede service(home, std::move(parts));
        service.ServiceStart();
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // recording in full swing
        state.ResumeTiming();
        service.ServiceStop();
    }
    std::filesystem::remove_all(home);
}

} // namespace zz::bench
