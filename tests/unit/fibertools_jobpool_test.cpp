/*
 * Exercises the fiber scheduler with plain records and threads. CFiberJobPool holds ready fibers
 * in a started queue, scanned first, and a new queue; FindRunnableFiber passes over claimed fibers
 * and those whose wait predicate is false, and making a fiber ready wakes the registered worker
 * pools, at most four. FiberAwareMutex_t parks contended lockers behind its lock word and hands
 * the lock over in arrival order. Single-threaded tests read heads, tails and reference counts
 * directly to pin order and ownership; race and stress tests check that nothing is lost, repeated,
 * woken late or owned twice.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/spin_barrier.h"
#include "vorl0/fibertools.h"
#include "vorl0/jobthread.h"
#include "vorl0/spin_backoff.h"

namespace
{

// ---- the job pool ----------------------------------------------------------------------------------

// Records without stacks: the scheduler looks only at their flags, predicates and links.
class FiberJobPoolTest : public testing::Test
{
protected:
    // Fiber_Create(0, 0) yields a record holding one reference, as the counts below show; a
    // started record goes to the started queue when made ready, and a predicate makes it runnable
    // only while *predicate is true at the time of a scan.
    FiberRecord_t* NewRecord(bool started = false, bool* predicate = nullptr)
    {
        FiberRecord_t* record = Fiber_Create(0, 0);
        if (started)
            record->m_nFlags.fetch_or(FIBER_FLAG_STARTED);
        if (predicate)
        {
            // A captureless lambda converts to the plain function pointer the record stores; it
            // reads a bool the test owns, so flipping that bool makes the fiber runnable at the
            // next scan.
            record->m_pfnWaitPredicate = [](void* arg) { return *static_cast<bool*>(arg); };
            record->m_pWaitArg = predicate;
        }
        // Kept so TearDown can free every record a test made, whether it is still queued or not.
        m_Records.push_back(record);
        return record;
    }

    // Order matters: predicates are cleared and claims dropped first so every queued record
    // becomes runnable, the loop then drains both queues, and only then are the records released;
    // releasing one still linked in a queue would leave the queue pointing at freed memory.
    void TearDown() override
    {
        for (FiberRecord_t* record : m_Records)
        {
            record->m_pfnWaitPredicate = nullptr;
            Fiber_Unclaim(record);
        }
        while (m_Pool.FindRunnableFiber(nullptr))
        {
        }
        for (FiberRecord_t* record : m_Records)
        {
            // Drained records still carry the queue's reference that FindRunnableFiber handed to
            // its caller, so the count is reset to one and the single release drops the last
            // reference whatever the test left.
            record->m_nRefCount.store(1);
            Fiber_Release(record);
        }
    }

    CFiberJobPool m_Pool;
    std::vector<FiberRecord_t*> m_Records;
};

TEST_F(FiberJobPoolTest, StartedFibersComeFirstAndANewOneBecomesStarted)
{
    bool anyWaiting = true;
    // On empty queues the result is null and anyWaiting is written false, so the out flag is set
    // even when nothing is found.
    EXPECT_EQ(m_Pool.FindRunnableFiber(&anyWaiting), nullptr);
    EXPECT_FALSE(anyWaiting);

    FiberRecord_t* fresh = NewRecord();
    FiberRecord_t* ran = NewRecord(true);
    // A count of 2 here and of 1 after MakeFiberReady(ran, true) show that false makes the queue
    // take a reference of its own while true hands it the caller's; the STARTED flag alone picks
    // the queue.
    m_Pool.MakeFiberReady(fresh, false);
    EXPECT_EQ(fresh->m_nRefCount.load(), 2u) << "the queue's reference";
    m_Pool.MakeFiberReady(ran, true);
    EXPECT_EQ(ran->m_nRefCount.load(), 1u);
    EXPECT_EQ(m_Pool.m_NewQueue.m_pHead.load(), fresh);
    EXPECT_EQ(m_Pool.m_StartedQueue.m_pHead.load(), ran);

    // Started fibers are scanned before new ones: ran was queued second but comes out first.
    EXPECT_EQ(m_Pool.FindRunnableFiber(&anyWaiting), ran);
    EXPECT_FALSE(anyWaiting);
    // Taking from the new queue sets STARTED, unlinks the record and leaves it unclaimed, with the
    // queue's reference passed to the caller.
    EXPECT_EQ(m_Pool.FindRunnableFiber(nullptr), fresh);
    EXPECT_NE(fresh->m_nFlags.load() & FIBER_FLAG_STARTED, 0u);
    EXPECT_EQ(fresh->m_nFlags.load() & FIBER_FLAG_CLAIMED, 0u) << "returned unclaimed";
    EXPECT_EQ(fresh->m_pNext.load(), nullptr);
    EXPECT_EQ(fresh->m_nRefCount.load(), 2u) << "the caller now holds the queue's reference";

    // A finished fiber (started cleared) made ready again is new again.
    fresh->m_nFlags.fetch_and(~FIBER_FLAG_STARTED);
    // With STARTED cleared the record goes back to the new queue, and the started queue stays
    // empty.
    m_Pool.MakeFiberReady(fresh, true);
    EXPECT_EQ(m_Pool.m_NewQueue.m_pHead.load(), fresh);
    EXPECT_EQ(m_Pool.m_StartedQueue.m_pHead.load(), nullptr);
}

TEST_F(FiberJobPoolTest, TheFirstRunnableWinsAndThePassedOverKeepTheirOrder)
{
    bool no = false;
    bool yes = true;
    bool later = false;
    FiberRecord_t* a = NewRecord(true, &no);
    FiberRecord_t* b = NewRecord(true, &later);
    FiberRecord_t* c = NewRecord(true, &yes);
    FiberRecord_t* d = NewRecord(true);
    FiberRecord_t* claimed = NewRecord(true);
    // Queue order a, b, claimed, c, d; the claim is taken only after queuing, so the scan meets
    // that record claimed.
    for (FiberRecord_t* record : {a, b, claimed, c, d})
        m_Pool.MakeFiberReady(record, true);
    Fiber_Claim(claimed);

    bool anyWaiting = false;
    // a and b fail their predicates, claimed is skipped and c passes; the three passed over go
    // back in front in their order with d joined behind them, and anyWaiting reports that fibers
    // remain.
    EXPECT_EQ(m_Pool.FindRunnableFiber(&anyWaiting), c);
    EXPECT_TRUE(anyWaiting);
    EXPECT_EQ(m_Pool.FindRunnableFiber(&anyWaiting), d) << "d was joined behind the kept ones";
    EXPECT_EQ(m_Pool.FindRunnableFiber(&anyWaiting), nullptr);
    EXPECT_TRUE(anyWaiting) << "fibers are still waiting";
    // Every fiber was passed over, so the scan relinks a, b and claimed and leaves the tail at the
    // link of the last of them.
    EXPECT_EQ(m_Pool.m_StartedQueue.m_pTail.load(), &claimed->m_pNext) << "the tail moved back";

    later = true;
    Fiber_Unclaim(claimed);
    // a still waits, so b is the first runnable one; the now unclaimed record follows, and a stays
    // until its own flag turns true.
    EXPECT_EQ(m_Pool.FindRunnableFiber(nullptr), b);
    EXPECT_EQ(m_Pool.FindRunnableFiber(nullptr), claimed);
    EXPECT_EQ(m_Pool.FindRunnableFiber(&anyWaiting), nullptr);
    EXPECT_TRUE(anyWaiting);
    no = true;
    EXPECT_EQ(m_Pool.FindRunnableFiber(&anyWaiting), a);
    EXPECT_EQ(m_Pool.m_StartedQueue.m_pHead.load(), nullptr);
    // An empty queue has a null head and a tail pointing back at its own head field.
    EXPECT_EQ(m_Pool.m_StartedQueue.m_pTail.load(), &m_Pool.m_StartedQueue.m_pHead) << "empty again";
}

// A predicate that makes another fiber ready while the scan holds the chain.
struct PushDuringScan
{
    CFiberJobPool* pool;
    FiberRecord_t* pushed;
    bool answer;
    // Makes the push happen once, on the first call, so later scans only read answer.
    bool done = false;
};

bool PushAndAnswer(void* arg)
{
    auto* push = static_cast<PushDuringScan*>(arg);
    if (!push->done)
    {
        push->done = true;
        // Runs inside FindRunnableFiber while the scan holds the chain; the test checks that the
        // scan joins its kept fibers with the pushed one instead of losing it.
        push->pool->MakeFiberReady(push->pushed, true);
    }
    return push->answer;
}

TEST_F(FiberJobPoolTest, AFiberPushedDuringAScanIsNotLost)
{
    const struct
    {
        const char* name;
        bool tailRunnable;
    } cases[] = {{"the scanned tail waits", false}, {"the scanned tail is taken", true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // first is claimed, so the scan keeps it in front; tail's predicate pushes pushed during
        // the scan and answers as the case says.
        FiberRecord_t* first = NewRecord(true);
        FiberRecord_t* tail = NewRecord(true);
        FiberRecord_t* pushed = NewRecord(true);
        PushDuringScan push{&m_Pool, pushed, c.tailRunnable};
        tail->m_pfnWaitPredicate = &PushAndAnswer;
        tail->m_pWaitArg = &push;
        Fiber_Claim(first); // passed over: kept in front
        m_Pool.MakeFiberReady(first, true);
        m_Pool.MakeFiberReady(tail, true);

        FiberRecord_t* found = m_Pool.FindRunnableFiber(nullptr);
        // When tail waits, pushed, which arrived during the scan, is returned; when tail is taken,
        // pushed stays queued behind first.
        EXPECT_EQ(found, c.tailRunnable ? tail : pushed);
        // In the waiting case first is still claimed and tail still answers false, so nothing is
        // runnable.
        EXPECT_EQ(m_Pool.FindRunnableFiber(nullptr), c.tailRunnable ? pushed : nullptr);
        Fiber_Unclaim(first);
        // The record kept in front survived the push, so nothing was dropped from the front of the
        // queue.
        EXPECT_EQ(m_Pool.FindRunnableFiber(nullptr), first);
        if (!c.tailRunnable)
        {
            push.answer = true;
            EXPECT_EQ(m_Pool.FindRunnableFiber(nullptr), tail);
        }
        // Both queues are drained, so each of the three came out once.
        EXPECT_EQ(m_Pool.FindRunnableFiber(nullptr), nullptr);
    }
}

TEST_F(FiberJobPoolTest, RemovingAReadyFiberKeepsTheOthersInOrder)
{
    FiberRecord_t* a = NewRecord();
    FiberRecord_t* b = NewRecord();
    FiberRecord_t* c = NewRecord();
    FiberRecord_t* elsewhere = NewRecord(true);
    // a, b and c wait in the new queue in that order, each with the queue's own reference.
    for (FiberRecord_t* record : {a, b, c})
        m_Pool.MakeFiberReady(record, false);

    // elsewhere sits in no queue: the call returns false and its reference count is untouched.
    EXPECT_FALSE(m_Pool.RemoveReadyFiber(elsewhere));
    EXPECT_EQ(elsewhere->m_nRefCount.load(), 1u);
    EXPECT_TRUE(m_Pool.RemoveReadyFiber(b));
    EXPECT_EQ(b->m_nRefCount.load(), 1u) << "the queue's reference dropped";
    // A second removal of the same record finds nothing.
    EXPECT_FALSE(m_Pool.RemoveReadyFiber(b));
    // Its started flag says nothing of where it waits: a new fiber marked started is found too.
    c->m_nFlags.fetch_or(FIBER_FLAG_STARTED);
    EXPECT_FALSE(m_Pool.RemoveReadyFiber(c)) << "looked for in the started queue only";
    c->m_nFlags.fetch_and(~FIBER_FLAG_STARTED);
    EXPECT_TRUE(m_Pool.RemoveReadyFiber(c));
    // Removing the last record moves the tail back to the link of the one before it, so a later
    // push appends after a.
    EXPECT_EQ(m_Pool.m_NewQueue.m_pTail.load(), &a->m_pNext);
    EXPECT_EQ(m_Pool.FindRunnableFiber(nullptr), a);
    EXPECT_EQ(m_Pool.FindRunnableFiber(nullptr), nullptr);
}

// Appends its id to the shared order vector on each wake, so the vector shows which pools a wake
// reached and in what order.
struct CountingWorkerPool : IFiberThreadWorkerPool
{
    void WakeWorker() override { order->push_back(id); }
    int id;
    std::vector<int>* order;
};

TEST_F(FiberJobPoolTest, ReadyFibersWakeEveryRegisteredPoolInSlotOrder)
{
    std::vector<int> order;
    CountingWorkerPool pools[5];
    for (int i = 0; i < 5; ++i)
    {
        pools[i].id = i;
        pools[i].order = &order;
        m_Pool.RegisterWorkerPool(&pools[i]);
    }
    // Four slots: the fifth RegisterWorkerPool returns without registering the pool.
    EXPECT_EQ(m_Pool.m_nWorkerPools.load(), 4) << "a fifth is ignored";
    m_Pool.MakeFiberReady(NewRecord(), true);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));

    // Freeing slot 1 moves the last registered pool, from slot 3, into the hole, so the wake order
    // becomes 0, 3, 2.
    m_Pool.UnregisterWorkerPool(&pools[1]);
    m_Pool.UnregisterWorkerPool(&pools[4]); // not registered: nothing
    EXPECT_EQ(m_Pool.m_nWorkerPools.load(), 3);
    order.clear();
    m_Pool.MakeFiberReady(NewRecord(), true);
    EXPECT_EQ(order, (std::vector<int>{0, 3, 2})) << "the last took the freed slot";
    // The pool's own mutex is free again after the registrations, unregistrations and wakes.
    EXPECT_EQ(m_Pool.m_Mutex.m_LockWord.load(), nullptr);
}

// A pool that knows whether it is registered and counts the wakes each waking thread gave it.
constexpr int kWakers = 6;
// Set by each waker thread to its own index, so WakeWorker counts the wake in that thread's slot
// of wakes and a change there can come only from that thread.
thread_local int t_WakerIndex = 0;

struct WatchedWorkerPool : IFiberThreadWorkerPool
{
    void WakeWorker() override
    {
        // A real wake takes a while (it signals the pool's semaphore): one still under way when the
        // unregistration returns reaches a pool that its owner may be tearing down.
        for (int i = 0; i < 64; ++i)
            Spin_Pause();
        // unregistered is set only after UnregisterWorkerPool returns, so seeing it here means the
        // wake reached the pool too late.
        if (unregistered.load())
            lateWakes.fetch_add(1);
        wakes[t_WakerIndex].fetch_add(1);
    }

    // sequence goes from odd to even only after registration has finished, so an even value means
    // the pool holds a slot.
    void Register(CFiberJobPool& pool)
    {
        unregistered.store(false);
        pool.RegisterWorkerPool(this);
        sequence.fetch_add(1);
    }

    // sequence turns odd before the unregistration starts, so a waker that reads the same even
    // value before and after its wake knows the pool stayed registered throughout.
    void Unregister(CFiberJobPool& pool)
    {
        sequence.fetch_add(1);
        pool.UnregisterWorkerPool(this);
        unregistered.store(true);
    }

    std::atomic<bool> unregistered{true};
    std::atomic<int> lateWakes{0};
    // One counter per waker thread, indexed by t_WakerIndex.
    std::atomic<uint64_t> wakes[kWakers] = {};
    std::atomic<uint32_t> sequence{1}; // even while registered, odd while not or changing
};

// Pools come and go while other threads wake them: no wake reaches a pool once its unregistration
// has returned, and a pool registered for the whole of a wake gets it, even when it moves to the
// slot that a leaving pool freed.
TEST(FiberJobPoolRace, WakesReachEveryPoolRegisteredThroughoutAndNoneAfterItLeft)
{
    constexpr int kMaxCycles = 20000;
    constexpr auto kTime = std::chrono::seconds(1);
    CFiberJobPool pool;
    WatchedWorkerPool moving[2]; // each in turn leaves and comes back behind the other
    for (WatchedWorkerPool& watched : moving)
        watched.Register(pool);
    std::atomic<bool> stop{false};
    std::atomic<int> missed{0};
    std::vector<std::thread> wakers;
    for (int t = 0; t < kWakers; ++t)
    {
        wakers.emplace_back(
            [&, t]
            {
                t_WakerIndex = t;
                while (!stop.load())
                {
                    // The sequences and this thread's wake counts are read before the wake; a pool
                    // whose sequence was even and unchanged across it must show one more wake from
                    // this thread.
                    uint32_t before[2];
                    uint64_t wakesBefore[2];
                    for (int i = 0; i < 2; ++i)
                    {
                        before[i] = moving[i].sequence.load();
                        wakesBefore[i] = moving[i].wakes[t].load();
                    }
                    pool.WakeWorkerPools();
                    for (int i = 0; i < 2; ++i)
                    {
                        // An even value read both before and after means no Register or Unregister
                        // overlapped this wake.
                        const bool registeredThroughout =
                            before[i] % 2 == 0 && moving[i].sequence.load() == before[i];
                        if (registeredThroughout && moving[i].wakes[t].load() == wakesBefore[i])
                            missed.fetch_add(1);
                    }
                }
            });
    }
    // cycles is the count RepeatRounds returns, printed only in the failure messages.
    const int cycles = testsupport::RepeatRounds(kMaxCycles, kTime,
                                                 [&](int)
                                                 {
                                                     // The first in the slots leaves: the other moves into
                                                     // its slot, then the first comes back.
                                                     for (int first = 0; first < 2; ++first)
                                                     {
                                                         moving[first].Unregister(pool);
                                                         moving[first].Register(pool);
                                                     }
                                                     return true;
                                                 });
    // The wakers are joined before the final unregistration, so no wake is under way when the
    // pools leave for good.
    stop.store(true);
    for (std::thread& waker : wakers)
        waker.join();
    for (WatchedWorkerPool& watched : moving)
        watched.Unregister(pool);
    EXPECT_EQ(moving[0].lateWakes.load() + moving[1].lateWakes.load(), 0)
        << "wakes that reached a pool after its unregistration returned, in " << cycles << " cycles";
    EXPECT_EQ(missed.load(), 0) << "wakes that missed a pool registered all along, in " << cycles
                                << " cycles";
    // Both pools left, so every slot is empty.
    EXPECT_EQ(pool.m_nWorkerPools.load(), 0);
}

// ---- the fiber-aware mutex ------------------------------------------------------------------------------

TEST(FiberMutexTest, WithoutContentionTheWaiterQueueIsNeverTouched)
{
    // Lock on a free mutex stores FIBER_MUTEX_HELD and Unlock with no waiter puts null back;
    // m_pTail stays at the lock word both times.
    FiberAwareMutex_t mutex;
    for (int i = 0; i < 2; ++i)
    {
        mutex.Lock();
        EXPECT_EQ(mutex.m_LockWord.load(), FIBER_MUTEX_HELD);
        EXPECT_EQ(mutex.m_pTail.load(), &mutex.m_LockWord);
        mutex.Unlock();
        EXPECT_EQ(mutex.m_LockWord.load(), nullptr);
        EXPECT_EQ(mutex.m_pTail.load(), &mutex.m_LockWord);
    }
}

// Waits until the mutex's tail has moved from where it was.
FiberLink_t* WaitForTailChange(FiberAwareMutex_t& mutex, FiberLink_t* from)
{
    // The tail moves when a waiter appends its link, so the new tail tells the caller that waiter
    // has queued and is where the next wait starts.
    FiberLink_t* tail;
    while ((tail = mutex.m_pTail.load()) == from)
        std::this_thread::yield();
    return tail;
}

TEST(FiberMutexTest, UnlockHandsTheLockToTheWaitersInArrivalOrder)
{
    for (const bool onRecords : {false, true})
    {
        SCOPED_TRACE(onRecords ? "waiters with fiber records" : "waiters on pool nodes");
        FiberAwareMutex_t mutex;
        mutex.Lock();
        std::vector<int> order;
        std::atomic<int> inside{0};
        std::vector<std::thread> threads;
        // Tail of an empty waiter queue; each arrival moves it on.
        FiberLink_t* tail = &mutex.m_LockWord;
        for (int i = 0; i < 2; ++i)
        {
            threads.emplace_back(
                [&, i]
                {
                    FiberRecord_t* own = nullptr;
                    if (onRecords)
                        Fiber_EnsureThreadRecord(&own);
                    mutex.Lock();
                    // Counts owners inside the section; a second owner finds the count nonzero.
                    if (inside.fetch_add(1) != 0)
                        ADD_FAILURE() << "two owners";
                    // order is guarded only by the mutex under test.
                    order.push_back(i);
                    inside.fetch_sub(1);
                    mutex.Unlock();
                    Fiber_Release(own);
                });
            // The next thread is started only after this one has queued, so thread 0 is ahead of
            // thread 1 and the handoff order can be checked exactly.
            tail = WaitForTailChange(mutex, tail);
        }
        EXPECT_NE(mutex.m_LockWord.load(), FIBER_MUTEX_HELD) << "the first waiter stands in the lock word";
        // Passes the lock to waiter 0, whose Unlock passes it to waiter 1; the last Unlock finds
        // no waiter and resets both fields.
        mutex.Unlock();
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(order, (std::vector<int>{0, 1}));
        EXPECT_EQ(mutex.m_LockWord.load(), nullptr);
        EXPECT_EQ(mutex.m_pTail.load(), &mutex.m_LockWord);
    }
}

struct LargeStackLocker
{
    FiberAwareMutex_t* mutex;
    // Set only after Lock returns, so it shows whether the fiber got the lock early.
    std::atomic<bool> owns{false};
};

uint64_t LockOnTheLargeStack(void* arg)
{
    auto* locker = static_cast<LargeStackLocker*>(arg);
    locker->mutex->Lock();
    locker->owns.store(true);
    locker->mutex->Unlock();
    return 0;
}

// The fiber's entry: Lock runs on the large stack, not on the fiber's own.
uint64_t FiberLockingFromTheLargeStack(void* arg)
{
    return Fiber_RunOnLargeStack(&LockOnTheLargeStack, arg);
}

TEST(FiberMutexTest, AFiberWaitingOffItsOwnStackBlocksUntilTheLockIsHandedToIt)
{
    FiberAwareMutex_t mutex;
    LargeStackLocker locker{&mutex};
    mutex.Lock();
    // Fiber_Resume on the runner returns true once the entry has returned, so the runner stays
    // inside it while the fiber waits for the lock.
    FiberRecord_t* fiber = Fiber_Create(1, 0);
    ASSERT_TRUE(Fiber_SetEntry(fiber, &FiberLockingFromTheLargeStack, &locker));
    std::thread runner([&] { EXPECT_TRUE(Fiber_Resume(fiber, 0)); });
    // The tail leaving the lock word means the fiber has queued; the 50 ms sleep gives it time to
    // take the lock wrongly before owns is read.
    WaitForTailChange(mutex, &mutex.m_LockWord);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(locker.owns.load()) << "no owner beside the owner";
    // Hands the lock to the fiber, which locks, unlocks and returns, ending the runner's Resume.
    mutex.Unlock();
    runner.join();
    EXPECT_TRUE(locker.owns.load());
    EXPECT_EQ(mutex.m_LockWord.load(), nullptr);
    Fiber_Release(fiber);
}

// ---- under load ----------------------------------------------------------------------------------------

struct MutexWork
{
    FiberAwareMutex_t* mutex;
    uint64_t* shared; // guarded by the mutex; a race here is what the sanitizer looks for
    std::atomic<int>* inside;
    std::atomic<int>* violations;
    // Lock steps per fiber; the plain threads pass 0 and loop kPlainRounds times themselves.
    int rounds;
    // The fiber's own record, needed by Fiber_SwitchOut; null for the plain threads.
    FiberRecord_t* self;
};

void GuardedStep(MutexWork& work)
{
    work.mutex->Lock();
    if (work.inside->fetch_add(1) != 0)
        work.violations->fetch_add(1);
    // Read and write are separate steps, so two owners at once lose an increment and the final
    // count shows it.
    const uint64_t value = *work.shared;
    *work.shared = value + 1;
    work.inside->fetch_sub(1);
    work.mutex->Unlock();
}

uint64_t MutexFiber(void* arg)
{
    auto* work = static_cast<MutexWork*>(arg);
    for (int i = 0; i < work->rounds; ++i)
    {
        GuardedStep(*work);
        // Yields at i = 0, 4, 8 and so on, 50 times in 200 rounds, to be resumed later by
        // whichever worker takes the fiber.
        if (i % 4 == 0)
            Fiber_SwitchOut(work->self); // a plain yield: back to the ready queue
    }
    return 0;
}

TEST(FiberMutexStress, ManyFibersOnSeveralThreadsExcludeEachOther)
{
    constexpr int kFibers = 24;
    constexpr int kFiberRounds = 200;
    constexpr int kWorkers = 4;
    constexpr int kPlainThreads = 2;
    constexpr int kPlainRounds = 1000;
    FiberAwareMutex_t mutex;
    uint64_t shared = 0;
    std::atomic<int> inside{0};
    std::atomic<int> violations{0};
    std::atomic<int> finished{0};
    CFiberJobPool* pool = FiberJobPool_Get();

    // works is sized once and never grows, because each fiber holds a pointer to its element.
    std::vector<MutexWork> works(kFibers,
                                 MutexWork{&mutex, &shared, &inside, &violations, kFiberRounds, nullptr});
    for (MutexWork& work : works)
    {
        work.self = Fiber_Create(5, 0);
        ASSERT_TRUE(Fiber_SetEntry(work.self, &MutexFiber, &work));
        // true hands the creation reference to the queue; the worker that sees the fiber finish
        // drops it with Fiber_Release.
        pool->MakeFiberReady(work.self, true);
    }

    // The deadline bounds the worker loops, so a lost or stuck fiber fails the ASSERT on finished
    // instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::thread> threads;
    for (int t = 0; t < kWorkers; ++t)
    {
        threads.emplace_back(
            [&]
            {
                // A worker loop in small: run what is runnable, hand back what yielded.
                FiberRecord_t* own = nullptr;
                Fiber_EnsureThreadRecord(&own);
                while (finished.load() < kFibers && std::chrono::steady_clock::now() < deadline)
                {
                    bool anyWaiting = false;
                    FiberRecord_t* fiber = pool->FindRunnableFiber(&anyWaiting);
                    if (!fiber)
                    {
                        std::this_thread::yield();
                        continue;
                    }
                    // true means the entry returned; false means the fiber switched out, and it is
                    // queued again with the reference the worker was holding.
                    if (Fiber_Resume(fiber, 0))
                    {
                        finished.fetch_add(1);
                        Fiber_Release(fiber);
                    }
                    else
                    {
                        pool->MakeFiberReady(fiber, true);
                    }
                }
                Fiber_Release(own);
            });
    }
    // Plain threads lock from outside any fiber, so fibers and threads contend for the same mutex.
    for (int t = 0; t < kPlainThreads; ++t)
    {
        threads.emplace_back(
            [&]
            {
                MutexWork work{&mutex, &shared, &inside, &violations, 0, nullptr};
                for (int i = 0; i < kPlainRounds; ++i)
                    GuardedStep(work);
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_EQ(finished.load(), kFibers) << "timed out";
    EXPECT_EQ(violations.load(), 0);
    // 24 × 200 + 2 × 1000 = 6800 increments in all.
    EXPECT_EQ(shared, static_cast<uint64_t>(kFibers * kFiberRounds + kPlainThreads * kPlainRounds));
    EXPECT_EQ(mutex.m_LockWord.load(), nullptr);
    // Every fiber finished, so no ready fiber remains in the shared pool.
    EXPECT_EQ(pool->FindRunnableFiber(nullptr), nullptr);
}

TEST(FiberQueueRace, ConcurrentPushesAndTakesLoseAndRepeatNothing)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    struct Node
    {
        // Node begins with its link, so the address given to Push is the one Take hands back.
        FiberLink_t link{nullptr};
        // Each node must be taken once.
        std::atomic<int> taken{0};
    };
    std::vector<Node> nodes(kProducers * kPerProducer);
    FiberQueue_t queue;
    std::atomic<int> takenCount{0};
    std::atomic<int> producersDone{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
    {
        threads.emplace_back(
            [&, p]
            {
                for (int i = 0; i < kPerProducer; ++i)
                    queue.Push(&nodes[p * kPerProducer + i]);
                producersDone.fetch_add(1);
            });
    }
    for (int c = 0; c < 2; ++c)
    {
        threads.emplace_back(
            [&]
            {
                // Consumers run until every producer is done and the tail is back at the head
                // field, the empty state.
                while (producersDone.load() < kProducers || queue.m_pTail.load() != &queue.m_pHead)
                {
                    if (auto* node = static_cast<Node*>(queue.Take()))
                    {
                        node->taken.fetch_add(1);
                        takenCount.fetch_add(1);
                    }
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(takenCount.load(), kProducers * kPerProducer);
    int wrong = 0;
    for (const Node& node : nodes)
        wrong += node.taken.load() != 1;
    EXPECT_EQ(wrong, 0);
    // Drained: the head ends null.
    EXPECT_EQ(queue.m_pHead.load(), nullptr);
}

} // namespace
