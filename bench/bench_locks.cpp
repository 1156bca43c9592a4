// Locks and the lock-free list, uncontended and with 2, 4 and 8 contending threads, beside
// std::mutex and (when present) Boost.Lockfree's stack. The uncontended locks run twice: first,
// while the process has no other thread (std::mutex then skips its atomic operations, and so
// do ours), and again after the contended runs, once it has had threads. Events pass a turn
// between two threads beside C++20's binary semaphore.
#include <benchmark/benchmark.h>

#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "bench_report.h"
#include "vorl0/threadtools.h"
#include "vorl0/tslist.h"

#if defined(VORL0_HAVE_BOOST)
#include <boost/lockfree/stack.hpp>
#endif

namespace
{

// A short critical section, the same for every lock.
// Every lock and the shared word on a cache line of its own, so no pair compares layouts.
alignas(64) uint64_t g_Shared = 0;

void Work()
{
    ++g_Shared;
    benchmark::DoNotOptimize(g_Shared);
}

alignas(64) CThreadOwnedSpinLock g_SpinLock;
alignas(64) CThreadRecursiveMutex g_RecursiveMutex("bench");
alignas(64) std::mutex g_StdMutex;

// Says in the report which case a run measured.
void LabelProcess(benchmark::State& state)
{
    state.SetLabel(os::IsSingleThreaded() ? "process alone" : "process has threads");
}

void BM_OwnedSpinLock(benchmark::State& state)
{
    LabelProcess(state);
    for (auto _ : state)
    {
        g_SpinLock.Lock(__FILE__, __LINE__);
        Work();
        g_SpinLock.Unlock();
    }
}

void BM_RecursiveMutex(benchmark::State& state)
{
    LabelProcess(state);
    for (auto _ : state)
    {
        g_RecursiveMutex.Lock();
        Work();
        g_RecursiveMutex.Unlock();
    }
}

void BM_StdMutex(benchmark::State& state)
{
    LabelProcess(state);
    for (auto _ : state)
    {
        std::lock_guard<std::mutex> guard(g_StdMutex);
        Work();
    }
}

// ---- events: two threads hand a turn back and forth, each waking the other -----------------------

// Each side waits for its own signal and gives the other's: a wait that is already under way when
// the signal comes (spinning or asleep) is what every round measures. Signal 0 is the first
// thread's to give, signal 1 the second's.
template <typename Give, typename Take>
void PassTurns(benchmark::State& state, const Give& give, const Take& take)
{
    const int self = state.thread_index() == 0 ? 0 : 1;
    for (auto _ : state)
    {
        if (self == 0)
            give(0);
        take(1 - self);
        if (self == 1)
            give(1);
    }
}

CThreadSyncEvent g_TurnEvents[2];
std::binary_semaphore g_TurnSemaphores[2] = {std::binary_semaphore(0), std::binary_semaphore(0)};

void BM_EventPingPong(benchmark::State& state)
{
    PassTurns(
        state, [](int i) { g_TurnEvents[i].Set(); }, [](int i) { g_TurnEvents[i].Wait(); });
}

void BM_BinarySemaphorePingPong(benchmark::State& state)
{
    PassTurns(
        state, [](int i) { g_TurnSemaphores[i].release(); }, [](int i) { g_TurnSemaphores[i].acquire(); });
}

// ---- LIFO lists: each iteration pushes the node it holds and pops one back ------------------

constexpr int kSeedNodes = 64; // never empty: at most 8 nodes are held outside at once
constexpr int kMaxThreads = 8;

struct ListNode
{
    TSLNodeBase_t m_Link;
    uint64_t m_Payload;
};

CTSListBase g_List;
std::vector<ListNode> g_ListNodes(kSeedNodes + kMaxThreads);

void SeedList()
{
    while (g_List.Pop())
    {
    }
    for (ListNode& node : g_ListNodes)
        g_List.Push(&node.m_Link);
}

void BM_TSListPushPop(benchmark::State& state)
{
    if (state.thread_index() == 0)
        SeedList();
    TSLNodeBase_t* held = nullptr;
    for (auto _ : state)
    {
        if (!held)
            held = g_List.Pop();
        g_List.Push(held);
        held = g_List.Pop();
        benchmark::DoNotOptimize(held);
    }
    if (held)
        g_List.Push(held);
}

std::mutex g_StackMutex;
std::vector<void*> g_MutexStack;

void BM_StdMutexStackPushPop(benchmark::State& state)
{
    if (state.thread_index() == 0)
    {
        std::lock_guard<std::mutex> guard(g_StackMutex);
        g_MutexStack.assign(g_ListNodes.size(), nullptr);
        for (size_t i = 0; i < g_ListNodes.size(); ++i)
            g_MutexStack[i] = &g_ListNodes[i];
    }
    void* held = nullptr;
    for (auto _ : state)
    {
        {
            std::lock_guard<std::mutex> guard(g_StackMutex);
            if (held)
                g_MutexStack.push_back(held);
        }
        std::lock_guard<std::mutex> guard(g_StackMutex);
        held = g_MutexStack.back();
        g_MutexStack.pop_back();
        benchmark::DoNotOptimize(held);
    }
    std::lock_guard<std::mutex> guard(g_StackMutex);
    g_MutexStack.push_back(held);
}

#if defined(VORL0_HAVE_BOOST)
boost::lockfree::stack<void*, boost::lockfree::capacity<kSeedNodes + kMaxThreads>> g_BoostStack;

void BM_BoostLockfreeStackPushPop(benchmark::State& state)
{
    if (state.thread_index() == 0)
    {
        void* drained = nullptr;
        while (g_BoostStack.pop(drained))
        {
        }
        for (ListNode& node : g_ListNodes)
            g_BoostStack.push(&node);
    }
    void* held = nullptr;
    for (auto _ : state)
    {
        if (held)
            g_BoostStack.push(held);
        g_BoostStack.pop(held);
        benchmark::DoNotOptimize(held);
    }
    if (held)
        g_BoostStack.push(held);
}
#endif

} // namespace

// Registration order is run order: the uncontended locks first, before any run made a thread.
BENCHMARK(BM_OwnedSpinLock)->Name("BM_OwnedSpinLock/alone")->UseRealTime();
BENCHMARK(BM_RecursiveMutex)->Name("BM_RecursiveMutex/alone")->UseRealTime();
BENCHMARK(BM_StdMutex)->Name("BM_StdMutex/alone")->UseRealTime();
BENCHMARK(BM_OwnedSpinLock)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_RecursiveMutex)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_StdMutex)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_OwnedSpinLock)->Name("BM_OwnedSpinLock/with_threads")->UseRealTime();
BENCHMARK(BM_RecursiveMutex)->Name("BM_RecursiveMutex/with_threads")->UseRealTime();
BENCHMARK(BM_StdMutex)->Name("BM_StdMutex/with_threads")->UseRealTime();
BENCHMARK(BM_TSListPushPop)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_StdMutexStackPushPop)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
#if defined(VORL0_HAVE_BOOST)
BENCHMARK(BM_BoostLockfreeStackPushPop)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
#endif
BENCHMARK(BM_EventPingPong)->Threads(2)->UseRealTime();
BENCHMARK(BM_BinarySemaphorePingPong)->Threads(2)->UseRealTime();

int main(int argc, char** argv)
{
    std::vector<BenchPair_t> pairs = {
        {"CThreadOwnedSpinLock uncontended, process alone, vs std::mutex", "BM_OwnedSpinLock/alone/real_time",
         "BM_StdMutex/alone/real_time", EBetter::Lower, 1.0},
        {"CThreadRecursiveMutex uncontended, process alone, vs std::mutex",
         "BM_RecursiveMutex/alone/real_time", "BM_StdMutex/alone/real_time", EBetter::Lower, 1.0},
        {"CThreadOwnedSpinLock uncontended, process has threads, vs std::mutex",
         "BM_OwnedSpinLock/with_threads/real_time", "BM_StdMutex/with_threads/real_time", EBetter::Lower,
         1.0},
        {"CThreadRecursiveMutex uncontended, process has threads, vs std::mutex",
         "BM_RecursiveMutex/with_threads/real_time", "BM_StdMutex/with_threads/real_time", EBetter::Lower,
         1.0},
    };
    static const char* const kThreads[] = {"2", "4", "8"};
    static std::vector<std::string> names; // the pairs keep pointers into it
    names.reserve(64);
    const auto name = [](std::string text) { return names.emplace_back(std::move(text)).c_str(); };
    for (const char* threads : kThreads)
    {
        const std::string suffix = std::string("/real_time/threads:") + threads;
        pairs.push_back({name(std::string("CThreadOwnedSpinLock, ") + threads + " threads, vs std::mutex"),
                         name("BM_OwnedSpinLock" + suffix), name("BM_StdMutex" + suffix), EBetter::Lower, 0});
        pairs.push_back({name(std::string("CThreadRecursiveMutex, ") + threads + " threads, vs std::mutex"),
                         name("BM_RecursiveMutex" + suffix), name("BM_StdMutex" + suffix), EBetter::Lower,
                         0});
    }
    for (const char* threads : {"1", "2", "4", "8"})
    {
        const std::string suffix = std::string("/real_time/threads:") + threads;
#if defined(VORL0_HAVE_BOOST)
        pairs.push_back(
            {name(std::string("CTSListBase push+pop, ") + threads + " threads, vs Boost.Lockfree stack"),
             name("BM_TSListPushPop" + suffix), name("BM_BoostLockfreeStackPushPop" + suffix), EBetter::Lower,
             0});
#endif
        pairs.push_back(
            {name(std::string("CTSListBase push+pop, ") + threads + " threads, vs std::mutex stack"),
             name("BM_TSListPushPop" + suffix), name("BM_StdMutexStackPushPop" + suffix), EBetter::Lower, 0});
    }
    pairs.push_back({"CThreadSyncEvent ping-pong, 2 threads, vs std::binary_semaphore",
                     "BM_EventPingPong/real_time/threads:2", "BM_BinarySemaphorePingPong/real_time/threads:2",
                     EBetter::Lower, 0});
    return RunBenchmarksWithRatios(argc, argv, std::move(pairs));
}
