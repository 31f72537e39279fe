// How long the service takes to stop with four cameras recording, against a stop with none.
#include "ServiceStop.h"

namespace {

void Stop_baseline(benchmark::State& state) {
    zz::bench::MeasureServiceStop(state, 0);
}
void Stop_fourCameras(benchmark::State& state) {
    zz::bench::MeasureServiceStop(state, 4);
}

} // namespace

BENCHMARK(Stop_baseline)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(Stop_fourCameras)->Unit(benchmark::kMillisecond)->Iterations(10);
