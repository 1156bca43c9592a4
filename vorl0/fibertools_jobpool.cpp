// The fiber job pool (the scheduler of ready fibers), the fiber-aware mutex and the pool of waiter
// nodes for threads without a fiber record.
#include <new>

#include "vorl0/fibertools.h"
#include "vorl0/fibertools_internal.h"
#include "vorl0/jobthread.h"
#include "vorl0/memalloc.h"
#include "vorl0/memalloc_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace
{

// Waiter nodes of threads without a fiber record; they are recycled, never freed.
constinit FiberQueue_t g_WaiterPool;
constexpr uint64_t kWaiterBlockBytes =
    sizeof(uint64_t) + FIBER_WAITER_BLOCK_NODES * sizeof(FiberWaiterNode_t);
static_assert(kWaiterBlockBytes == 520);

FiberRecord_t* AsRecord(void* node)
{
    return static_cast<FiberRecord_t*>(node);
}

// Takes queue's chain and unlinks the first record that match accepts; the records before it are
// relinked in place, in their order, and the rest of the chain joins behind them. A record pushed
// meanwhile ends up behind the relinked ones.
template <typename Match>
FiberRecord_t* UnlinkFirst(FiberQueue_t& queue, const Match& match)
{
    void* const first = queue.TakeChain();
    if (!first)
        return nullptr;
    FiberRecord_t* kept = nullptr; // the last record passed over
    for (FiberRecord_t* record = AsRecord(first);;)
    {
        if (!match(record))
        {
            void* next = queue.NextInChain(record);
            if (!next || next == FIBER_LINK_CLOSED)
            {
                queue.m_pHead.store(first); // nothing taken: the chain goes back whole
                return nullptr;
            }
            kept = record;
            record = AsRecord(next);
            continue;
        }

        void* rest = record->m_pNext.load();
        if (!rest)
        {
            // Possibly the tail: move the tail back to the last kept record, whose link must be
            // clear before a pusher can find it.
            FiberLink_t* newTail = kept ? &kept->m_pNext : &queue.m_pHead;
            if (kept)
                kept->m_pNext.store(nullptr);
            FiberLink_t* expected = &record->m_pNext;
            if (queue.m_pTail.compare_exchange_strong(expected, newTail))
            {
                if (kept)
                    queue.m_pHead.store(first);
                return record;
            }
            // A pusher got in behind it: its link is coming.
            CSpinBackoff backoff(kFiberSpinCounts);
            while ((rest = record->m_pNext.load()) == nullptr)
                backoff.Pause(Thread_Yield);
        }
        if (kept)
        {
            kept->m_pNext.store(rest);
            queue.m_pHead.store(first);
        }
        else
        {
            queue.m_pHead.store(rest);
        }
        record->m_pNext.store(nullptr);
        return record;
    }
}

// Waits until a queued node's link is set (its successor has finished linking itself).
void* WaitForLink(FiberLink_t* link)
{
    CSpinBackoff backoff(kFiberSpinCounts);
    void* next;
    while ((next = link->load()) == nullptr)
        backoff.Pause(Thread_Yield);
    return next;
}

// Pop-head of the fiber-aware mutex: the first waiter leaves the queue as its owner, with the
// next waiter (if any) standing in the lock word.
void PopFirstWaiter(FiberAwareMutex_t& mutex, FiberWaiterNode_t* first)
{
    FiberLink_t* expected = &first->m_pNext;
    if (mutex.m_pTail.compare_exchange_strong(expected, &mutex.m_LockWord))
    {
        // No successor, unless one arrived right now and already stands in the lock word.
        void* self = first;
        mutex.m_LockWord.compare_exchange_strong(self, FIBER_MUTEX_HELD);
    }
    else
    {
        mutex.m_LockWord.store(WaitForLink(&first->m_pNext));
    }
    first->m_pNext.store(nullptr);
}

} // namespace

// ---- waiter nodes ----------------------------------------------------------------------------------

FiberWaiterNode_t* FiberWaiter_Create()
{
    if (void* node = g_WaiterPool.Take())
        return static_cast<FiberWaiterNode_t*>(node);
    void* block = Allocator()->Alloc(kWaiterBlockBytes);
    if (!block)
        return nullptr;
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(block);
#endif
    *static_cast<uint64_t*>(block) = FIBER_WAITER_BLOCK_NODES;
    auto* nodes = reinterpret_cast<FiberWaiterNode_t*>(static_cast<uint8_t*>(block) + sizeof(uint64_t));
    for (uint32_t i = 0; i < FIBER_WAITER_BLOCK_NODES; ++i)
        ::new (&nodes[i]) FiberWaiterNode_t;
    for (uint32_t i = 1; i + 1 < FIBER_WAITER_BLOCK_NODES; ++i)
        nodes[i].m_pNext.store(&nodes[i + 1], std::memory_order_relaxed);
    g_WaiterPool.PushChain(&nodes[1], &nodes[FIBER_WAITER_BLOCK_NODES - 1]);
    return &nodes[0];
}

FiberWaiterNode_t* FiberWaiter_Take(FiberRecord_t* current)
{
    if (current)
        return current->WaiterNode();
    return MemAlloc_RetryOrReport(kWaiterBlockBytes, [] { return FiberWaiter_Create(); });
}

void FiberWaiter_Free(FiberWaiterNode_t* node)
{
    g_WaiterPool.Push(node);
}

bool FiberWaiter_IsSignalled(void* event)
{
    return static_cast<CThreadSyncEvent*>(event)->Check();
}

void FiberWaiter_Wait(FiberRecord_t* current, FiberWaiterNode_t* node)
{
    if (current)
        Fiber_WaitUntil(current, &FiberWaiter_IsSignalled, &node->m_Event);
    // Fiber_WaitUntil returns at once off the fiber's own stack: the hand-off still has to come.
    node->m_Event.Wait(TT_INFINITE);
    node->m_Event.Reset();
}

// ---- the fiber-aware mutex ---------------------------------------------------------------------------

void FiberAwareMutex_t::Lock()
{
    FiberRecord_t* current = Fiber_GetCurrent();
    FiberWaiterNode_t* node = FiberWaiter_Take(current);
    node->m_pNext.store(nullptr);

    void* expected = nullptr;
    if (!m_LockWord.compare_exchange_strong(expected, FIBER_MUTEX_HELD))
    {
        FiberLink_t* previous = m_pTail.exchange(&node->m_pNext);
        void* before = previous->exchange(node);
        if (previous == &m_LockWord && before == nullptr)
        {
            // Released in between: this node now stands in the free lock word, so the lock is
            // ours; it only has to leave the queue.
            PopFirstWaiter(*this, node);
        }
        else
        {
            // The unlocker hands the lock over and then sets the event.
            FiberWaiter_Wait(current, node);
        }
    }
    if (!current)
        FiberWaiter_Free(node);
}

void FiberAwareMutex_t::Unlock()
{
    void* expected = FIBER_MUTEX_HELD;
    if (m_LockWord.compare_exchange_strong(expected, nullptr))
        return;
    // The first waiter owns the lock from here; it wakes holding it.
    auto* first = static_cast<FiberWaiterNode_t*>(expected);
    PopFirstWaiter(*this, first);
    first->m_Event.Set();
}

// ---- CFiberJobPool ---------------------------------------------------------------------------------------

void CFiberJobPool::PushReady(FiberRecord_t* fiber)
{
    if (fiber->m_nFlags.load() & FIBER_FLAG_STARTED)
        m_StartedQueue.Push(fiber);
    else
        m_NewQueue.Push(fiber);
}

void CFiberJobPool::WakeWorkerPools()
{
    // No pool registered when the wake began: none is owed it.
    if (m_nWorkerPools.load() == 0)
        return;
    // The slots are read without the mutex; counting this wake as under way lets an unregistration
    // wait for it, and any wake that counts itself after the unregistration looked sees its slots.
    std::atomic<int32_t>& underWay = m_nWakesUnderWay[m_nWakePhase.load() & 1];
    underWay.fetch_add(1);
    // Read from the last slot down: an unregistration copies the last pool into the slot it frees
    // before it clears the last, so a pool that moves meanwhile is met in one of its two slots.
    IFiberThreadWorkerPool* pools[4];
    for (int32_t i = 3; i >= 0; --i)
        pools[i] = m_WorkerPools[i].load();
    for (int32_t i = 0; i < 4; ++i)
    {
        bool metBefore = !pools[i];
        for (int32_t j = 0; j < i && !metBefore; ++j)
            metBefore = pools[j] == pools[i];
        if (!metBefore)
            pools[i]->WakeWorker();
    }
    underWay.fetch_sub(1);
}

void CFiberJobPool::MakeFiberReady(FiberRecord_t* fiber, bool alreadyReferenced)
{
    if (!alreadyReferenced)
        fiber->m_nRefCount.fetch_add(1);
    PushReady(fiber);
    WakeWorkerPools();
}

FiberRecord_t* CFiberJobPool::FindRunnableFiber(bool* anyWaiting)
{
    if (anyWaiting)
        *anyWaiting = false;
    // Claimed while its predicate is tested, so no two threads test one record at once; a record
    // claimed elsewhere is being resumed or tested and is passed over.
    const auto runnable = [anyWaiting](FiberRecord_t* record)
    {
        bool result = false;
        if (!Fiber_Claim(record))
        {
            bool (*const predicate)(void*) = record->m_pfnWaitPredicate;
            result = !predicate || predicate(record->m_pWaitArg);
            Fiber_Unclaim(record);
        }
        if (!result && anyWaiting)
            *anyWaiting = true;
        return result;
    };
    if (FiberRecord_t* fiber = UnlinkFirst(m_StartedQueue, runnable))
        return fiber;
    FiberRecord_t* fiber = UnlinkFirst(m_NewQueue, runnable);
    if (fiber)
        fiber->m_nFlags.fetch_or(FIBER_FLAG_STARTED);
    return fiber;
}

bool CFiberJobPool::RemoveReadyFiber(FiberRecord_t* fiber)
{
    const auto same = [fiber](FiberRecord_t* record) { return record == fiber; };
    bool found = false;
    if (!(fiber->m_nFlags.load() & FIBER_FLAG_STARTED))
        found = UnlinkFirst(m_NewQueue, same) != nullptr;
    if (!found)
        found = UnlinkFirst(m_StartedQueue, same) != nullptr;
    if (found)
        Fiber_Release(fiber);
    return found;
}

void CFiberJobPool::RegisterWorkerPool(IFiberThreadWorkerPool* pool)
{
    m_Mutex.Lock();
    const int32_t count = m_nWorkerPools.load();
    if (count < 4)
    {
        m_WorkerPools[count].store(pool);
        m_nWorkerPools.store(count + 1);
    }
    m_Mutex.Unlock();
}

void CFiberJobPool::UnregisterWorkerPool(IFiberThreadWorkerPool* pool)
{
    m_Mutex.Lock();
    const int32_t count = m_nWorkerPools.load();
    for (int32_t i = 0; i < count; ++i)
    {
        if (m_WorkerPools[i].load() != pool)
            continue;
        m_WorkerPools[i].store(m_WorkerPools[count - 1].load());
        m_WorkerPools[count - 1].store(nullptr);
        m_nWorkerPools.store(count - 1);
        // A wake that read the slot before may still be calling the pool: its owner is about to
        // tear it down.
        WaitOutWakes();
        break;
    }
    m_Mutex.Unlock();
}

void CFiberJobPool::WaitOutWakes()
{
    for (int32_t half = 0; half < 2; ++half)
    {
        // New wakes count in the other half from here; those counted in this one are finite.
        std::atomic<int32_t>& underWay = m_nWakesUnderWay[m_nWakePhase.fetch_add(1) & 1];
        CSpinBackoff backoff(kFiberSpinCounts);
        while (underWay.load() != 0)
            backoff.Pause(Thread_Yield);
    }
}
