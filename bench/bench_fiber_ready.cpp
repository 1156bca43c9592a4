// The fiber scheduler's hand-off: a fiber made ready (queued, and every registered worker pool
// woken) and taken back by a thread looking for work, on 1 to 8 threads at once, beside the plain
// way to hand work to sleeping workers: a std::mutex-guarded queue with a condition variable.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "bench_report.h"
#include "vorl0/fibertools.h"
#include "vorl0/jobthread.h"

namespace
{

constexpr int kMaxThreads = 8;

// A registered pool whose workers all sleep: its wake is the call alone.
struct IdleWorkerPool : IFiberThreadWorkerPool
{
    void WakeWorker() override { benchmark::ClobberMemory(); }
};

struct Scheduler
{
    Scheduler()
    {
        pool.RegisterWorkerPool(&workers);
        for (FiberRecord_t*& record : records)
            record = Fiber_Create(0, 0); // no stack: the scheduler looks only at the record
    }

    CFiberJobPool pool;
    IdleWorkerPool workers;
    FiberRecord_t* records[kMaxThreads];
};

Scheduler& TheScheduler()
{
    static Scheduler* s_pScheduler = new Scheduler;
    return *s_pScheduler;
}

// Each thread makes one fiber ready and takes one back (not always its own).
void BM_MakeFiberReady(benchmark::State& state)
{
    Scheduler& scheduler = TheScheduler();
    FiberRecord_t* held = scheduler.records[state.thread_index()];
    for (auto _ : state)
    {
        scheduler.pool.MakeFiberReady(held, true);
        while (!(held = scheduler.pool.FindRunnableFiber(nullptr)))
        {
        }
    }
}
BENCHMARK(BM_MakeFiberReady)->ThreadRange(1, kMaxThreads)->UseRealTime();

struct StdReadyQueue
{
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<void*> queue;
};

StdReadyQueue g_StdQueue;
int g_Items[kMaxThreads];

void BM_StdReadyQueue(benchmark::State& state)
{
    void* held = &g_Items[state.thread_index()];
    for (auto _ : state)
    {
        {
            std::lock_guard<std::mutex> lock(g_StdQueue.mutex);
            g_StdQueue.queue.push_back(held);
        }
        g_StdQueue.ready.notify_one();
        for (held = nullptr; !held;)
        {
            std::lock_guard<std::mutex> lock(g_StdQueue.mutex);
            if (!g_StdQueue.queue.empty())
            {
                held = g_StdQueue.queue.front();
                g_StdQueue.queue.pop_front();
            }
        }
    }
}
BENCHMARK(BM_StdReadyQueue)->ThreadRange(1, kMaxThreads)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    std::vector<BenchPair_t> pairs;
    static std::vector<std::string> names; // the pairs keep pointers into it
    names.reserve(16);
    const auto name = [](std::string text) { return names.emplace_back(std::move(text)).c_str(); };
    for (const char* threads : {"1", "2", "4", "8"})
    {
        const std::string suffix = std::string("/real_time/threads:") + threads;
        pairs.push_back({name(std::string("MakeFiberReady + take back, ") + threads +
                              " threads, vs std::mutex queue with condition variable"),
                         name("BM_MakeFiberReady" + suffix), name("BM_StdReadyQueue" + suffix),
                         EBetter::Lower, 0});
    }
    return RunBenchmarksWithRatios(argc, argv, std::move(pairs));
}
