/*
 * Tests CThreadedJob's status machine, reference count, description and completion event, the job
 * classes that run a std::function, the memory pools behind pooled jobs, and CompletionEventPool's
 * cap of 100 pooled events. Tests outside the concurrency section force a status by writing
 * m_nStatus directly and check what Execute and Cancel return and leave behind. The pool tests
 * check how many events are pooled, how many nodes are spare, and that a node read by a stalled
 * pop stays readable. The concurrency tests race EnsureCompletionEvent, Execute, Cancel, Take and
 * Give from several threads through testsupport::RunOnThreads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/spin_barrier.h"
#include "vorl0/jobthread.h"

namespace
{

// Records the status its body sees and counts body and cleanup runs; the counters are atomic so
// racing executors and cancellers are all counted.
class CountingJob : public CThreadedJob
{
public:
    void ExecuteBody() override
    {
        statusInBody = GetStatus();
        executed.fetch_add(1);
    }
    void CleanupBody() override { cleaned.fetch_add(1); }

    uint32_t statusInBody = 99;
    std::atomic<int> executed{0};
    std::atomic<int> cleaned{0};
};

// A zero timeout makes this a poll, and a null event counts as unsignalled, so a job that never
// made an event reads as false.
bool IsSignalled(CThreadMultiWaitEvent* event)
{
    return event && Thread_WaitHandle(event->GetHandle(), 0);
}

TEST(Jobs, ConstructionAndDescription)
{
    // A new job holds one reference, is unqueued, has no pool or event, and its mutex is named by
    // the job's own description buffer, the same pointer.
    auto* job = new CountingJob;
    EXPECT_EQ(job->GetRefCount(), 1u);
    EXPECT_EQ(job->GetStatus(), static_cast<uint32_t>(JOBSTATUS_UNQUEUED));
    EXPECT_EQ(job->m_pQueueNext.load(), nullptr);
    EXPECT_EQ(job->m_pPool, nullptr);
    EXPECT_EQ(job->GetCompletionEvent(), nullptr);
    EXPECT_STREQ(job->GetDescription(), "CThreadedJob");
    EXPECT_EQ(job->m_Mutex.GetName(), job->m_szDescription);

    const struct
    {
        const char* name;
        const char* expected;
    } cases[] = {
        {nullptr, "Job"},
        {"", "Job"},
        {"render shadows", "render shadows"},
        {"0123456789012345678901234567890123456789", "0123456789012345678901234567890"},
    };
    // Null and empty names fall back to "Job", and the 40-character name comes back as its first
    // 31 characters.
    for (const auto& c : cases)
    {
        job->SetDescription(c.name);
        EXPECT_STREQ(job->GetDescription(), c.expected);
    }
    // AddRef and Release return the new count; once Release returns 0 the job must not be touched
    // again.
    EXPECT_EQ(job->AddRef(), 2);
    EXPECT_EQ(job->Release(), 1);
    EXPECT_EQ(job->Release(), 0);
}

// The state machine: what Execute and Cancel do from each status.
TEST(Jobs, ExecuteAndCancelFromEveryStatus)
{
    // Only QUEUED and UNQUEUED run anything: Execute runs the body and cleanup and ends FINISHED,
    // while Cancel runs only cleanup and ends ABORTED. FINISHED returns 0 untouched, and the other
    // three statuses are returned unchanged.
    const struct
    {
        uint32_t from;
        uint32_t executeResult;
        uint32_t afterExecute;
        int bodies;
        uint32_t afterCancel;
        int cleanups;
    } cases[] = {
        {JOBSTATUS_FINISHED, 0, JOBSTATUS_FINISHED, 0, JOBSTATUS_FINISHED, 0},
        {JOBSTATUS_QUEUED, 0, JOBSTATUS_FINISHED, 1, JOBSTATUS_ABORTED, 1},
        {JOBSTATUS_EXECUTING, JOBSTATUS_EXECUTING, JOBSTATUS_EXECUTING, 0, JOBSTATUS_EXECUTING, 0},
        {JOBSTATUS_ABORTED, JOBSTATUS_ABORTED, JOBSTATUS_ABORTED, 0, JOBSTATUS_ABORTED, 0},
        {JOBSTATUS_UNQUEUED, 0, JOBSTATUS_FINISHED, 1, JOBSTATUS_ABORTED, 1},
        {JOBSTATUS_SIGNALLING, JOBSTATUS_SIGNALLING, JOBSTATUS_SIGNALLING, 0, JOBSTATUS_SIGNALLING, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.from);
        auto* executed = new CountingJob;
        // Writing the status directly puts the job in each state without queueing it.
        executed->m_nStatus = c.from;
        EXPECT_EQ(executed->Execute(), c.executeResult);
        EXPECT_EQ(executed->GetStatus(), c.afterExecute);
        EXPECT_EQ(executed->executed.load(), c.bodies);
        // On Execute the cleanup runs exactly as often as the body, so bodies serves as the
        // expected count for both.
        EXPECT_EQ(executed->cleaned.load(), c.bodies);
        if (c.bodies)
        {
            EXPECT_EQ(executed->statusInBody, static_cast<uint32_t>(JOBSTATUS_EXECUTING));
        }
        // Done for good: a second Execute runs nothing.
        executed->Execute();
        EXPECT_EQ(executed->executed.load(), c.bodies);
        executed->Release();

        auto* cancelled = new CountingJob;
        cancelled->m_nStatus = c.from;
        // The event exists before Cancel, so the check below can tell whether Cancel set it; only
        // a cancel that ran cleanup signals it.
        cancelled->EnsureCompletionEvent();
        cancelled->Cancel();
        EXPECT_EQ(cancelled->GetStatus(), c.afterCancel);
        EXPECT_EQ(cancelled->cleaned.load(), c.cleanups);
        EXPECT_EQ(cancelled->executed.load(), 0);
        EXPECT_EQ(IsSignalled(cancelled->GetCompletionEvent()), c.cleanups == 1);
        // An owner id of 0 shows Cancel released the job's mutex whatever status it started from.
        EXPECT_EQ(cancelled->m_Mutex.GetOwnerId(), 0u);
        cancelled->Release();
    }
}

TEST(Jobs, CompletionEventIsSetWhenTheJobEnds)
{
    auto* job = new CountingJob;
    job->EnsureCompletionEvent();
    CThreadMultiWaitEvent* event = job->GetCompletionEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetKind(), static_cast<uint32_t>(CThreadMultiWaitEvent::KIND_MANUAL_RESET));
    // A second call keeps the first event rather than making another.
    job->EnsureCompletionEvent();
    EXPECT_EQ(job->GetCompletionEvent(), event);
    EXPECT_FALSE(IsSignalled(event));
    EXPECT_EQ(job->Execute(), 0u);
    EXPECT_TRUE(IsSignalled(event));
    EXPECT_TRUE(IsSignalled(event)); // manual-reset: every later waiter sees it
    job->Release();
}

TEST(Jobs, BodyExceptionLeavesTheJobUnlocked)
{
    // An empty std::function throws std::bad_function_call from the body, and Execute passes it on
    // to the caller.
    auto* job = new CStdFunctionJob(std::function<void()>());
    EXPECT_THROW(job->Execute(), std::bad_function_call);
    // Both owner and lock count must be zero; the mutex keeps a lock count, so a lock left held by
    // this thread might not show up in a TryLock made here.
    EXPECT_EQ(job->m_Mutex.GetOwnerId(), 0u);
    EXPECT_EQ(job->m_Mutex.GetLockCount(), 0u);
    // Another thread's Execute and Cancel come back instead of waiting for the lock for ever.
    bool locked = false;
    uint32_t result = 99;
    // TryLock runs on another thread so that it would fail if the throwing thread still held the
    // mutex.
    std::thread other(
        [&]
        {
            locked = job->m_Mutex.TryLock();
            if (locked)
            {
                job->m_Mutex.Unlock();
                // The throw left the status at EXECUTING, so this Execute returns that status
                // without running the body again.
                result = job->Execute();
                job->Cancel();
            }
        });
    other.join();
    EXPECT_TRUE(locked);
    EXPECT_EQ(result, static_cast<uint32_t>(JOBSTATUS_EXECUTING));
    job->Release();
}

TEST(Jobs, StdFunctionJobsRunTheirFunction)
{
    int calls = 0;
    auto* job = new CStdFunctionJob([&calls] { ++calls; });
    EXPECT_EQ(job->Execute(), 0u);
    EXPECT_EQ(calls, 1);
    job->Release();
}

TEST(Jobs, PooledJobsLiveInTheirPool)
{
    CUtlMemoryPoolMT& pool = g_PooledStdFunctionJobPool;
    // Pins the block size and grow count of the three global pools, so a change in the size of the
    // pooled job classes shows up here.
    EXPECT_EQ(pool.BlockSize(), 208u);
    EXPECT_EQ(pool.GrowCount(), 128);
    EXPECT_EQ(g_ExecMultiWorkerJobPool.BlockSize(), 160u);
    EXPECT_EQ(g_ExecMultiWorkerJobPool.GrowCount(), 32);
    EXPECT_EQ(g_SerialJobExecutorPool.BlockSize(), 144u);
    EXPECT_EQ(g_SerialJobExecutorPool.GrowCount(), 4);

    const uint32_t before = pool.BlocksInUse();
    int calls = 0;
    CThreadedJob* job = new CPooledStdFunctionJob([&calls] { ++calls; });
    // The address is kept to recognise the block when the pool hands it out again.
    void* const block = job;
    EXPECT_EQ(pool.BlocksInUse(), before + 1);
    job->Execute();
    EXPECT_EQ(calls, 1);
    job->Release();
    EXPECT_EQ(pool.BlocksInUse(), before);
    // The block is handed out again once the blocks freed before it are.
    std::vector<CThreadedJob*> jobs;
    bool reused = false;
    // One more allocation than the current blobs hold can ever be needed; with 2 blobs that is up
    // to 257 jobs, and the loop stops at the first reuse.
    for (uint32_t i = 0; i <= pool.NumBlobs() * 128u && !reused; ++i)
    {
        jobs.push_back(new CPooledStdFunctionJob([] {}));
        reused = jobs.back() == block;
    }
    EXPECT_TRUE(reused);
    // Destroying without freeing keeps the block.
    const uint32_t held = pool.BlocksInUse();
    auto* kept = static_cast<CPooledStdFunctionJob*>(jobs.back());
    jobs.pop_back();
    // Running the destructor alone leaves the count unchanged, so only Free returns the block,
    // here called by hand.
    kept->~CPooledStdFunctionJob();
    EXPECT_EQ(pool.BlocksInUse(), held);
    pool.Free(kept);
    for (CThreadedJob* j : jobs)
        j->Release();
    EXPECT_EQ(pool.BlocksInUse(), before);
}

TEST(CompletionEvents, PoolKeepsAtMostOneHundred)
{
    // 101 events are taken, one past the cap; giving all 101 back pools 100 and closes the last,
    // whose node is kept spare.
    CompletionEventPool pool;
    std::vector<CThreadMultiWaitEvent*> events;
    for (int i = 0; i < 101; ++i)
        events.push_back(pool.Take());
    EXPECT_EQ(pool.PooledCount(), 0);
    for (CThreadMultiWaitEvent* event : events)
    {
        event->Set();
        pool.Give(event);
    }
    EXPECT_EQ(pool.PooledCount(), 100);
    // The 101st was closed; its node waits for the next event that must be made.
    EXPECT_EQ(pool.SpareNodeCount(), 1);

    events.clear();
    for (int i = 0; i < 101; ++i)
    {
        CThreadMultiWaitEvent* event = pool.Take();
        // Given back reset, and still a working manual-reset event.
        EXPECT_FALSE(IsSignalled(event));
        event->Set();
        EXPECT_TRUE(IsSignalled(event));
        EXPECT_TRUE(IsSignalled(event));
        events.push_back(event);
    }
    EXPECT_EQ(pool.PooledCount(), 0);
    EXPECT_EQ(pool.SpareNodeCount(), 0);
    for (CThreadMultiWaitEvent* event : events)
        pool.Give(event);
}

// A pop that read the head and then stalled may still read that node's link, so a node whose event
// is closed past the cap must stay allocated as a spare.
TEST(CompletionEvents, NodeReadByALatePopStaysReadable)
{
    CompletionEventPool pool;
    std::vector<CThreadMultiWaitEvent*> events;
    for (int i = 0; i < 101; ++i)
        events.push_back(pool.Take());
    for (int i = 0; i < 100; ++i)
        pool.Give(events[i]);
    // A pop on another thread reads the top and stalls before its exchange ...
    TSLNodeBase_t* const seenTop = pool.FreeList().ReadHead().m_pTop;
    // ... while the top is taken, the pool fills up again and the event comes back past the cap.
    CThreadMultiWaitEvent* taken = pool.Take();
    ASSERT_EQ(&CompletionEventPool::NodeOf(taken)->m_Link, seenTop);
    pool.Give(events[100]);
    pool.Give(taken);
    EXPECT_EQ(pool.PooledCount(), 100);
    // The stalled pop now reads the link of the node it saw (the leak and address checkers watch
    // this read).
    TSLNodeBase_t* const link = __atomic_load_n(&seenTop->m_pNext, __ATOMIC_RELAXED);
    EXPECT_EQ(pool.SpareNodeCount(), 1);
    (void)link;
}

// ---- concurrency ----------------------------------------------------------------------------

TEST(JobsConcurrent, RacingEnsuresInstallOneEvent)
{
    // Two events in the pool, so both racers take one from it.
    {
        // Two events seeded into the pool let both racers take from it, so the pooled count drops
        // by exactly one for the winner.
        CThreadMultiWaitEvent* a = g_CompletionEventPool.Take();
        CThreadMultiWaitEvent* b = g_CompletionEventPool.Take();
        g_CompletionEventPool.Give(a);
        g_CompletionEventPool.Give(b);
    }
    for (int round = 0; round < 100; ++round)
    {
        const int32_t pooled = g_CompletionEventPool.PooledCount();
        auto* job = new CountingJob;
        // Both threads race to install an event; the loser gives its event back, and Release gives
        // the winner's back too.
        testsupport::RunOnThreads(2, [job](int) { job->EnsureCompletionEvent(); });
        ASSERT_NE(job->GetCompletionEvent(), nullptr);
        // The loser's event went back to the pool.
        EXPECT_EQ(g_CompletionEventPool.PooledCount(), pooled - 1);
        job->Release();
        EXPECT_EQ(g_CompletionEventPool.PooledCount(), pooled);
    }
}

// Two threads execute and two cancel; exactly one of them wins, the body runs only if an executor
// won, cleanup runs once, and the event is set either way.
TEST(JobsRace, BodyRunsAtMostOnceAmongExecutorsAndCancellers)
{
    constexpr int kThreads = 4;
    for (int round = 0; round < 200; ++round)
    {
        auto* job = new CountingJob;
        job->EnsureCompletionEvent();
        testsupport::RunOnThreads(kThreads,
                                  [job](int thread)
                                  {
                                      if (thread % 2)
                                          job->Cancel();
                                      else
                                          job->Execute();
                                  });
        const uint32_t status = job->GetStatus();
        ASSERT_TRUE(status == JOBSTATUS_FINISHED || status == JOBSTATUS_ABORTED) << status;
        EXPECT_EQ(job->executed.load(), status == JOBSTATUS_FINISHED ? 1 : 0);
        EXPECT_EQ(job->cleaned.load(), 1);
        EXPECT_TRUE(IsSignalled(job->GetCompletionEvent()));
        job->Release();
    }
}

TEST(CompletionEventsStress, EventsGoingPastTheCapStayUsable)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    constexpr int kHeld = 20; // 160 at once: past the cap of 100
    CompletionEventPool pool;
    std::atomic<int> failures{0};
    testsupport::RunOnThreads(kThreads,
                              [&](int thread)
                              {
                                  CThreadMultiWaitEvent* held[kHeld];
                                  for (int round = 0; round < kRounds; ++round)
                                  {
                                      // Each thread holds between 1 and kHeld events; round 3 on
                                      // thread 5 gives (21 + 5) % 20 = 6, so 7 events.
                                      const int count = 1 + (round * 7 + thread) % kHeld;
                                      for (int i = 0; i < count; ++i)
                                      {
                                          held[i] = pool.Take();
                                          // An event handed out already signalled was pooled
                                          // without being reset.
                                          if (IsSignalled(held[i]))
                                              failures.fetch_add(1);
                                          held[i]->Set();
                                      }
                                      for (int i = 0; i < count; ++i)
                                          pool.Give(held[i]);
                                  }
                              });
    EXPECT_EQ(failures.load(), 0);
    // However the gives interleave, the pool never keeps more than its cap, and at least one event
    // is still pooled after every give.
    EXPECT_LE(pool.PooledCount(), CompletionEventPool::kMaxPooled);
    EXPECT_GE(pool.PooledCount(), 1);
}

} // namespace
