// The job system beside oneTBB, and the fixed-block pools beside malloc. Each pair prints the
// ratio of our throughput to the peer's (above 1: ours is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "vorl0/mempool.h"

namespace
{

// ---- pool alloc/free beside malloc/free: each iteration takes a few blocks and gives them back --

constexpr int kBlocksPerIteration = 8;
constexpr size_t kBlockBytes = 64;

CUtlMemoryPoolMT g_BenchPool(kBlockBytes, 256, 8, POOL_GROW_FIXED, "bench", 0);

void BM_PoolAllocFree_Ours(benchmark::State& state)
{
    void* blocks[kBlocksPerIteration];
    for (auto _ : state)
    {
        for (void*& block : blocks)
            block = g_BenchPool.Alloc();
        benchmark::DoNotOptimize(blocks);
        for (void* block : blocks)
            g_BenchPool.Free(block);
    }
    state.SetItemsProcessed(state.iterations() * kBlocksPerIteration);
}
BENCHMARK(BM_PoolAllocFree_Ours)->ThreadRange(1, 8)->UseRealTime();

void BM_PoolAllocFree_Malloc(benchmark::State& state)
{
    void* blocks[kBlocksPerIteration];
    for (auto _ : state)
    {
        for (void*& block : blocks)
            block = std::malloc(kBlockBytes);
        benchmark::DoNotOptimize(blocks);
        for (void* block : blocks)
            std::free(block);
    }
    state.SetItemsProcessed(state.iterations() * kBlocksPerIteration);
}
BENCHMARK(BM_PoolAllocFree_Malloc)->ThreadRange(1, 8)->UseRealTime();

// Keeps each run's items per second to compare the pairs at the end.
class CRatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
        {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            const auto found = run.counters.find("items_per_second");
            if (found != run.counters.end())
                m_Speed[run.run_name.str()] = found->second.value;
        }
    }

    void PrintRatio(const std::string& ours, const std::string& peer, const char* label) const
    {
        const auto a = m_Speed.find(ours);
        const auto b = m_Speed.find(peer);
        if (a != m_Speed.end() && b != m_Speed.end() && b->second > 0)
            std::printf("ratio %s: %.2f\n", label, a->second / b->second);
    }

private:
    std::map<std::string, double> m_Speed;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* threads : {"1", "8"})
    {
        const std::string suffix = std::string("/real_time/threads:") + threads;
        const std::string label = std::string("ours/malloc pool alloc+free, ") + threads + " thread(s)";
        reporter.PrintRatio("BM_PoolAllocFree_Ours" + suffix, "BM_PoolAllocFree_Malloc" + suffix,
                            label.c_str());
    }
    benchmark::Shutdown();
    return 0;
}
