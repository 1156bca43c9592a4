// Locks and the lock-free list, uncontended and with 2, 4 and 8 contending threads, beside
// std::mutex and (when present) Boost.Lockfree's stack.
#include <benchmark/benchmark.h>

#include <mutex>
#include <vector>

#include "vorl0/threadtools.h"
#include "vorl0/tslist.h"

#if defined(VORL0_HAVE_BOOST)
#include <boost/lockfree/stack.hpp>
#endif

namespace
{

// A short critical section, the same for every lock.
uint64_t g_Shared = 0;

void Work()
{
    ++g_Shared;
    benchmark::DoNotOptimize(g_Shared);
}

CThreadOwnedSpinLock g_SpinLock;
CThreadRecursiveMutex g_RecursiveMutex("bench");
std::mutex g_StdMutex;

void BM_OwnedSpinLock(benchmark::State& state)
{
    for (auto _ : state)
    {
        g_SpinLock.Lock(__FILE__, __LINE__);
        Work();
        g_SpinLock.Unlock();
    }
}

void BM_RecursiveMutex(benchmark::State& state)
{
    for (auto _ : state)
    {
        g_RecursiveMutex.Lock();
        Work();
        g_RecursiveMutex.Unlock();
    }
}

void BM_StdMutex(benchmark::State& state)
{
    for (auto _ : state)
    {
        std::lock_guard<std::mutex> guard(g_StdMutex);
        Work();
    }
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

BENCHMARK(BM_OwnedSpinLock)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_RecursiveMutex)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_StdMutex)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_TSListPushPop)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_StdMutexStackPushPop)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
#if defined(VORL0_HAVE_BOOST)
BENCHMARK(BM_BoostLockfreeStackPushPop)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
#endif

BENCHMARK_MAIN();
