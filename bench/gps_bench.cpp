// The GPS reader's costs: taking a receiver's text apart, against the least any line splitter
// does with the same reads; ending the reader while its receiver is silent, against ending a
// bare stoppable thread; and a service stop with such a receiver, against the same stop without
// GPS.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "ServiceStop.h"
#include "base/EventFd.h"
#include "gps/GPS.h"
#include "gps/NMEALines.h"

namespace {

using namespace zz;

// What a receiver sends: GGA, GSA, RMC and three GSV for each of 200 fixes.
std::string NMEAStream() {
    std::string stream;
    for (int i = 0; i < 200; ++i) {
        const std::string time = std::to_string(100000 + i) + ".000";
        stream +=
            "$GPGGA," + time + ",5546.9411,N,03737.2502,E,1,07,1.2,155.3,M,14.2,M,,0000*6C\r\n";
        stream += "$GPGSA,A,3,05,12,15,18,21,24,25,,,,,,2.1,1.2,1.7*3A\r\n";
        stream += "$GPRMC," + time + ",A,5546.9411,N,03737.2502,E,23.40,271.35,160524,,,A*6B\r\n";
        for (int k = 1; k <= 3; ++k)
            stream += "$GPGSV,3," + std::to_string(k) +
                      ",12,05,40,083,46,12,71,300,44,15,30,251,38,18,08,181,32*7A\r\n";
    }
    return stream;
}

// What any reader of lines does with the same 66-byte reads: keep the unfinished line, find
// each line end.
void Lines_baseline(benchmark::State& state) {
    const std::string stream = NMEAStream();
    for (auto _ : state) {
        std::string pending;
        std::size_t lines = 0;
        for (std::size_t at = 0; at < stream.size(); at += 66) {
            pending.append(stream, at, 66);
            std::size_t start = 0;
            while (const void* end =
                       std::memchr(pending.data() + start, '\n', pending.size() - start)) {
                start =
                    static_cast<std::size_t>(static_cast<const char*>(end) - pending.data()) + 1;
                ++lines;
            }
            pending.erase(0, start);
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}

void Feed(benchmark::State& state, const std::string& stream) {
    for (auto _ : state) {
        TNMEALines lines;
        for (std::size_t at = 0; at < stream.size(); at += 66)
            lines.Feed(std::string_view(stream).substr(at, 66));
        benchmark::DoNotOptimize(lines.LastRMC().data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}

void Lines_feed(benchmark::State& state) {
    Feed(state, NMEAStream());
}

// A receiver at a wrong bit rate, or one that sends no line ends: the pending text is looked
// through again on every read until its bound drops it.
void Lines_withoutLineEnds(benchmark::State& state) {
    Feed(state, std::string(NMEAStream().size(), 'x'));
}

// A pseudo-terminal that never says anything: the receiver that has fallen silent.
class TSilentPort {
  public:
    TSilentPort() {
        FMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[64];
        if (FMaster >= 0 && ::grantpt(FMaster) == 0 && ::unlockpt(FMaster) == 0 &&
            ::ptsname_r(FMaster, name, sizeof name) == 0)
            FPath = name;
    }
    ~TSilentPort() {
        if (FMaster >= 0)
            ::close(FMaster);
    }
    const std::string& Path() const { return FPath; }

  private:
    int FMaster = -1;
    std::string FPath;
};

// Four cameras recording, as in the service's own stop benchmark, with or without a GPS
// receiver that has the port open and says nothing.
void Stop(benchmark::State& state, bool silentGPS) {
    TSilentPort port;
    bench::MeasureServiceStop(state, 4,
                              silentGPS ? "[GPS]\nActive=1\nPORT=" + port.Path() + "\n" : "",
                              [](TServiceParts& parts) {
                                  parts.OpenGPS = [](const std::string& name, int32_t bitRate) {
                                      return std::make_shared<TGPSThread>(name, bitRate);
                                  };
                              });
}

void Stop_baseline(benchmark::State& state) {
    Stop(state, false);
}
void Stop_silentGPS(benchmark::State& state) {
    Stop(state, true);
}

// Ending the reader while its receiver says nothing, against ending the least thread that can
// be stopped while it waits: one that polls a stop eventfd.
void End_baseline(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        TEventFd stop;
        std::jthread waiter([&] {
            short events = 0;
            PollWithStop(-1, 0, stop.Get(), -1, events);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.ResumeTiming();
        stop.Signal();
        waiter.join();
    }
}

void End_silentReceiver(benchmark::State& state) {
    TSilentPort port;
    for (auto _ : state) {
        state.PauseTiming();
        auto gps = std::make_unique<TGPSThread>(port.Path(), 4200);
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the reader waits in its read
        state.ResumeTiming();
        gps.reset();
    }
}

} // namespace

BENCHMARK(Lines_baseline);
BENCHMARK(Lines_feed);
BENCHMARK(Lines_withoutLineEnds);
BENCHMARK(End_baseline)->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(End_silentReceiver)->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(Stop_baseline)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(Stop_silentGPS)->Unit(benchmark::kMillisecond)->Iterations(10);
