// The console report of Google Benchmark, followed by a ratio line per pair of benchmarks.
// Pairs are compared by the median of their repetitions, which every program asks for unless
// its command line already chooses the repetitions.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ratio_line.h"

struct BenchPair_t
{
    const char* label;
    const char* ours; // the names as the console shows them, without the aggregate's suffix
    const char* peer;
    EBetter better; // Higher: compared by throughput (peer time / our time); Lower: by time
    double target;  // 0: none
};

class CRatioReporter : public benchmark::ConsoleReporter
{
public:
    // Colours only on a terminal, so that a log reads clean.
    explicit CRatioReporter(std::vector<BenchPair_t> pairs)
        : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular), m_Pairs(std::move(pairs))
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
        {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || !(median || run.run_type == Run::RT_Iteration))
                continue;
            m_Seconds[run.run_name.str()] =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const BenchPair_t& pair : m_Pairs)
        {
            const auto ours = m_Seconds.find(pair.ours);
            const auto peer = m_Seconds.find(pair.peer);
            if (ours == m_Seconds.end() || peer == m_Seconds.end() || ours->second <= 0 || peer->second <= 0)
                continue; // filtered out, or a peer that is not built here
            if (pair.better == EBetter::Higher)
                PrintRatioLine(pair.label, "throughput", peer->second / ours->second, pair.target,
                               pair.better);
            else
                PrintRatioLine(pair.label, "time", ours->second / peer->second, pair.target, pair.better);
        }
    }

private:
    std::vector<BenchPair_t> m_Pairs;
    std::map<std::string, double> m_Seconds;
};

// main() of a benchmark program: repetitions for stable medians unless the caller chose.
inline int RunBenchmarksWithRatios(int argc, char** argv, std::vector<BenchPair_t> pairs)
{
    std::vector<char*> args(argv, argv + argc);
    bool chosen = false;
    for (int i = 1; i < argc; ++i)
        chosen = chosen || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    char repetitions[] = "--benchmark_repetitions=5";
    char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    if (!chosen)
    {
        args.push_back(repetitions);
        args.push_back(aggregatesOnly);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    CRatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
