// Benchmark main: runs the registered benchmarks, then reports each one as a ratio against the
// baseline of its group measured in the same run. Benchmarks are named Group_variant[/args];
// the baseline of a group is Group_baseline with the same args. Machines here are shared and
// noisy, so only the ratio means something, never the absolute time. Run with
// --benchmark_repetitions=N to take the fastest of N runs of each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

struct TRun {
    std::string Group, Variant, Args;
    double CpuPerIteration;
    double RealPerIteration;
};

class TCollector : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            std::string name = run.benchmark_name();
            std::string args;
            if (auto slash = name.find('/'); slash != std::string::npos) {
                args = name.substr(slash);
                name.resize(slash);
            }
            auto underscore = name.find('_');
            if (underscore == std::string::npos)
                continue;
            // With --benchmark_repetitions the fastest repetition counts: noise only adds time.
            TRun measured{name.substr(0, underscore), name.substr(underscore + 1), args,
                          run.GetAdjustedCPUTime(), run.GetAdjustedRealTime()};
            bool merged = false;
            for (auto& known : Runs)
                if (known.Group == measured.Group && known.Variant == measured.Variant &&
                    known.Args == measured.Args) {
                    known.RealPerIteration =
                        std::min(known.RealPerIteration, measured.RealPerIteration);
                    known.CpuPerIteration =
                        std::min(known.CpuPerIteration, measured.CpuPerIteration);
                    merged = true;
                }
            if (!merged)
                Runs.push_back(measured);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::vector<TRun> Runs;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    std::map<std::pair<std::string, std::string>, const TRun*> baselines;
    for (const auto& run : collector.Runs)
        if (run.Variant == "baseline")
            baselines[{run.Group, run.Args}] = &run;
    std::printf("\nRatios against the baseline of the same run (real time per iteration):\n");
    for (const auto& run : collector.Runs) {
        if (run.Variant == "baseline")
            continue;
        auto it = baselines.find({run.Group, run.Args});
        if (it == baselines.end() || it->second->RealPerIteration <= 0)
            continue;
        std::printf("  %-40s %6.3fx  (%s)\n", (run.Group + "_" + run.Variant + run.Args).c_str(),
                    run.RealPerIteration / it->second->RealPerIteration,
                    (run.Group + "_baseline" + run.Args).c_str());
    }
    return 0;
}
