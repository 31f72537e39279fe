// The cost of the GPS reader's line rules per byte of a line that has no end yet: a receiver at a
// wrong bit rate, a binary protocol, or a fuzzer's input keeps the pending text long. Every run
// feeds the same 256 KB, as lines of 1 KB (the baseline), of 4 KB (the longest the rules keep
// pending) and of 64 KB (dropped past that bound until its LF), each a "$GPRMC," sentence ended
// by CR LF, in reads of the given size (1 byte: a fuzzer's worst; 66: the reader's). Linear rules
// cost the same per byte for every line length: the ratios stay near 1.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "gps/NMEALines.h"

namespace {

using namespace zz;

constexpr std::size_t KTotal = 256 * 1024;

std::string Stream(std::size_t lineLength) {
    std::string stream;
    while (stream.size() < KTotal) {
        std::string line = "$GPRMC,";
        line.resize(lineLength - 2, '7');
        stream += line + "\r\n";
    }
    stream.resize(KTotal);
    return stream;
}

void Feed(benchmark::State& state, std::size_t lineLength) {
    const std::string stream = Stream(lineLength);
    const std::size_t read = std::size_t(state.range(0));
    for (auto _ : state) {
        TNMEALines lines;
        for (std::size_t at = 0; at < stream.size(); at += read)
            lines.Feed(std::string_view(stream).substr(at, read));
        benchmark::DoNotOptimize(lines.Taken());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}

void PendingLine_baseline(benchmark::State& state) {
    Feed(state, 1024);
}
void PendingLine_line4KB(benchmark::State& state) {
    Feed(state, TNMEALines::KMaxPending);
}
void PendingLine_line64KB(benchmark::State& state) {
    Feed(state, 64 * 1024);
}

} // namespace

BENCHMARK(PendingLine_baseline)->Arg(1)->Arg(66)->Unit(benchmark::kMicrosecond);
BENCHMARK(PendingLine_line4KB)->Arg(1)->Arg(66)->Unit(benchmark::kMicrosecond);
BENCHMARK(PendingLine_line64KB)->Arg(1)->Arg(66)->Unit(benchmark::kMicrosecond);
