// The job system beside oneTBB, and the fixed-block pools beside malloc. Both sides of a pair do
// the same work per iteration with the same number of threads: our pool has one worker fewer
// than the processors, the caller being the last, and oneTBB is held to as many threads as there
// are processors.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "vorl0/jobthread.h"
#include "vorl0/mempool.h"

#if defined(VORL0_HAVE_TBB)
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>
#endif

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

// ---- jobs: one pool of ours and oneTBB's arena, both with as many threads as processors ---------

int WorkerThreads()
{
    static const int s_nThreads = static_cast<int>(std::thread::hardware_concurrency());
    return s_nThreads;
}

CThreadPool* BenchPool()
{
    static CThreadPool* s_pPool = []
    {
        auto* pool = new CThreadPool(false);
        ThreadPoolStartParams_t params{};
        params.m_nThreads = WorkerThreads() - 1; // the caller is the last one
        pool->Start(params, "Bench");
        return pool;
    }();
    return s_pPool;
}

// One empty job queued and waited for, again and again, with each side's default rules: the
// waiter may run the job itself (task_group's wait takes it back from its own deque; ours helps
// from the queue), or a worker runs it.
void BM_EmptyJobRoundTrip_Ours(benchmark::State& state)
{
    CThreadPool* pool = BenchPool();
    for (auto _ : state)
    {
        CThreadedJob* job = nullptr;
        pool->QueueStdFunction([] {}, &job, nullptr, 0, 1);
        pool->YieldWait(&job, 1, true, TT_INFINITE);
        job->Release();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmptyJobRoundTrip_Ours)->UseRealTime();

// Batches of empty jobs from each producer thread: every job is queued and forgotten, then the
// producer waits (running queued jobs itself) until its batch has run.
constexpr int kBatch = 256;

void BM_EmptyJobThroughput_Ours(benchmark::State& state)
{
    CThreadPool* pool = BenchPool();
    std::atomic<int> ran{0};
    for (auto _ : state)
    {
        ran.store(0, std::memory_order_relaxed);
        for (int i = 0; i < kBatch; ++i)
            pool->QueueStdFunction([&ran] { ran.fetch_add(1, std::memory_order_relaxed); }, nullptr, nullptr,
                                   0, 1);
        while (ran.load(std::memory_order_acquire) != kBatch)
        {
            if (!pool->TryExecuteOne())
                Thread_Yield();
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_EmptyJobThroughput_Ours)->ThreadRange(1, 8)->UseRealTime();

// A sum over a large array, split into chunks that the shares take until none is left.
constexpr int kElements = 1 << 22;
constexpr int kChunk = 1 << 12;
std::vector<uint32_t> g_Elements(kElements, 3);

class CChunkedSum : public IMultiWorkerCallable
{
public:
    void Run(int32_t) override
    {
        uint64_t local = 0;
        for (;;)
        {
            const int chunk = m_nNext.fetch_add(1, std::memory_order_relaxed);
            if (chunk * kChunk >= kElements)
                break;
            for (int i = chunk * kChunk; i < (chunk + 1) * kChunk; ++i)
                local += g_Elements[i];
        }
        m_nSum.fetch_add(local, std::memory_order_relaxed);
    }
    std::atomic<int> m_nNext{0};
    std::atomic<uint64_t> m_nSum{0};
};

void BM_ParallelSum_Ours(benchmark::State& state)
{
    CThreadPool* pool = BenchPool();
    for (auto _ : state)
    {
        CChunkedSum sum;
        pool->ExecuteMultiWorker(&sum, 0, "sum", 1);
        benchmark::DoNotOptimize(sum.m_nSum.load());
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_ParallelSum_Ours)->UseRealTime();

#if defined(VORL0_HAVE_TBB)
void BM_EmptyJobRoundTrip_TBB(benchmark::State& state)
{
    tbb::task_group group;
    for (auto _ : state)
    {
        group.run([] {});
        group.wait();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmptyJobRoundTrip_TBB)->UseRealTime();

void BM_EmptyJobThroughput_TBB(benchmark::State& state)
{
    tbb::task_group group;
    std::atomic<int> ran{0};
    for (auto _ : state)
    {
        ran.store(0, std::memory_order_relaxed);
        for (int i = 0; i < kBatch; ++i)
            group.run([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
        group.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_EmptyJobThroughput_TBB)->ThreadRange(1, 8)->UseRealTime();

void BM_ParallelSum_TBB(benchmark::State& state)
{
    for (auto _ : state)
    {
        std::atomic<uint64_t> total{0};
        tbb::parallel_for(tbb::blocked_range<int>(0, kElements, kChunk),
                          [&total](const tbb::blocked_range<int>& range)
                          {
                              uint64_t local = 0;
                              for (int i = range.begin(); i < range.end(); ++i)
                                  local += g_Elements[i];
                              total.fetch_add(local, std::memory_order_relaxed);
                          });
        benchmark::DoNotOptimize(total.load());
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_ParallelSum_TBB)->UseRealTime();
#endif

} // namespace

int main(int argc, char** argv)
{
#if defined(VORL0_HAVE_TBB)
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, WorkerThreads());
#endif
    return RunBenchmarksWithRatios(
        argc, argv,
        {
            {"empty-job round trip vs task_group", "BM_EmptyJobRoundTrip_Ours/real_time",
             "BM_EmptyJobRoundTrip_TBB/real_time", EBetter::Lower, 0},
            {"empty-job throughput, 1 producer vs task_group",
             "BM_EmptyJobThroughput_Ours/real_time/threads:1",
             "BM_EmptyJobThroughput_TBB/real_time/threads:1", EBetter::Higher, 1.0},
            {"empty-job throughput, 2 producers vs task_group",
             "BM_EmptyJobThroughput_Ours/real_time/threads:2",
             "BM_EmptyJobThroughput_TBB/real_time/threads:2", EBetter::Higher, 1.0},
            {"empty-job throughput, 4 producers vs task_group",
             "BM_EmptyJobThroughput_Ours/real_time/threads:4",
             "BM_EmptyJobThroughput_TBB/real_time/threads:4", EBetter::Higher, 1.0},
            {"empty-job throughput, 8 producers vs task_group",
             "BM_EmptyJobThroughput_Ours/real_time/threads:8",
             "BM_EmptyJobThroughput_TBB/real_time/threads:8", EBetter::Higher, 1.0},
            {"ExecuteMultiWorker vs parallel_for", "BM_ParallelSum_Ours/real_time",
             "BM_ParallelSum_TBB/real_time", EBetter::Lower, 0},
            {"pool alloc+free, 1 thread vs malloc", "BM_PoolAllocFree_Ours/real_time/threads:1",
             "BM_PoolAllocFree_Malloc/real_time/threads:1", EBetter::Lower, 0},
            {"pool alloc+free, 2 threads vs malloc", "BM_PoolAllocFree_Ours/real_time/threads:2",
             "BM_PoolAllocFree_Malloc/real_time/threads:2", EBetter::Lower, 0},
            {"pool alloc+free, 4 threads vs malloc", "BM_PoolAllocFree_Ours/real_time/threads:4",
             "BM_PoolAllocFree_Malloc/real_time/threads:4", EBetter::Lower, 0},
            {"pool alloc+free, 8 threads vs malloc", "BM_PoolAllocFree_Ours/real_time/threads:8",
             "BM_PoolAllocFree_Malloc/real_time/threads:8", EBetter::Lower, 0},
        });
}
