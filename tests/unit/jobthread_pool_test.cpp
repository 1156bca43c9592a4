#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/allocator_swap.h"
#include "support/death.h"
#include "support/hooks.h"
#include "support/os_probe.h"
#include "support/spin_barrier.h"
#include "support/watchdog.h"
#include "vorl0/commandline.h"
#include "vorl0/cpu.h"
#include "vorl0/fibertools.h"
#include "vorl0/jobthread.h"
#include "vorl0/jobthread_internal.h"
#include "vorl0/memalloc.h"
#include "vorl0/os/os_hooks.h"
#include "vorl0/os/os_thread.h"

namespace
{

ThreadPoolStartParams_t Params(int32_t threads, uint32_t flags = 0, int32_t priority = 0)
{
    ThreadPoolStartParams_t params;
    std::memset(&params, 0, sizeof(params));
    params.m_nThreads = threads;
    params.m_nPriority = priority;
    params.m_nFlags = flags;
    return params;
}

// A job that records where and how often it ran.
class ProbeJob : public CThreadedJob
{
public:
    explicit ProbeJob(uint8_t flags = 0, int8_t priority = 1)
    {
        m_nFlags = flags;
        m_nPriority = priority;
    }
    void ExecuteBody() override
    {
        threadId.store(Thread_GetCurrentThreadId());
        onWorker.store(m_pPool && m_pPool->IsWorkerThread());
        executed.fetch_add(1);
    }
    void CleanupBody() override { cleaned.fetch_add(1); }

    std::atomic<uint32_t> threadId{0};
    std::atomic<bool> onWorker{false};
    std::atomic<int> executed{0};
    std::atomic<int> cleaned{0};
};

// A pool of its own for each test, released at the end.
struct PoolHolder
{
    explicit PoolHolder(bool fibers = false) : pool(new CThreadPool(fibers)) {}
    ~PoolHolder() { pool->Release(); }
    CThreadPool* operator->() const { return pool; }
    CThreadPool& operator*() const { return *pool; }
    CThreadPool* pool;
};

void WaitUntilIdle(CThreadPool* pool, int32_t idle)
{
    while (pool->GetIdleWorkerCount() != idle)
        std::this_thread::yield();
}

bool IsSignalled(CThreadMultiWaitEvent* event)
{
    return event && Thread_WaitHandle(event->GetHandle(), 0);
}

// ---- start, names and counts --------------------------------------------------------------------

TEST(ThreadPoolConcurrent, StartNamesWorkersAndStopEndsThem)
{
    const int32_t physical = CpuInfo_Build()->m_nPhysicalProcessors;
    const struct
    {
        int32_t requested;
        const char* name;
        int32_t expected;
        const char* prefix;
    } cases[] = {
        {-1, nullptr, std::max(physical - 1, 0), "CmpJob/"},
        {3, "Tst", 3, "Tst/"},
        {0, "Tst", 0, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.requested);
        PoolHolder pool;
        EXPECT_TRUE(pool->Start(Params(c.requested), c.name));
        ASSERT_EQ(pool->GetWorkerCount(), c.expected);
        EXPECT_EQ(ThreadPoolInternals::GetJobQueues(*pool) != nullptr, c.expected > 0);
        for (int32_t i = 0; i < c.expected; ++i)
        {
            CJobThread* worker = ThreadPoolInternals::GetWorker(*pool, i);
            EXPECT_EQ(worker->m_nWorkerIndex, i + 1);
            EXPECT_EQ(std::string(worker->GetName()), c.prefix + std::to_string(i));
            EXPECT_NE(worker->GetThreadHandle(), nullptr);
        }
        EXPECT_FALSE(pool->IsWorkerThread());
        EXPECT_TRUE(pool->Stop());
        EXPECT_EQ(pool->GetWorkerCount(), 0);
        EXPECT_EQ(ThreadPoolInternals::GetJobQueues(*pool), nullptr);
        EXPECT_TRUE(pool->Stop()); // stopped already: nothing left to touch
    }
}

// Thread creation that fails for all but every 250th call.
std::atomic<int> g_nThreadCreations{0};

void* CreateEvery250thThread(uint32_t stackSize, uint32_t (*entry)(void*), void* arg, uint32_t* outOsId)
{
    if (g_nThreadCreations.fetch_add(1) % 250 != 0)
        return nullptr;
    return os::kDefaultHooks.CreateThread(stackSize, entry, arg, outOsId);
}

// Every worker asked for is made, however many; one whose thread did not start stays in the array
// without a thread, and Stop still joins and deletes them all.
TEST(ThreadPoolConcurrent, EveryWorkerAskedForIsMadeAndThoseWithoutThreadsStopCleanly)
{
    g_nThreadCreations = 0;
    const auto saved = os::g_Hooks.CreateThread;
    os::g_Hooks.CreateThread = &CreateEvery250thThread;
    PoolHolder pool;
    const bool started = pool->Start(Params(1000), "Big");
    os::g_Hooks.CreateThread = saved;
    EXPECT_TRUE(started);
    ASSERT_EQ(pool->GetWorkerCount(), 1000);
    int withThread = 0;
    for (int32_t i = 0; i < 1000; ++i)
    {
        CJobThread* worker = ThreadPoolInternals::GetWorker(*pool, i);
        EXPECT_EQ(worker->m_nWorkerIndex, i + 1);
        EXPECT_EQ(std::string(worker->GetName()), "Big/" + std::to_string(i));
        EXPECT_EQ(worker->GetThreadHandle() != nullptr, i % 250 == 0) << i;
        withThread += worker->GetThreadHandle() != nullptr;
    }
    EXPECT_EQ(withThread, 4);

    // The workers that did start take jobs.
    auto* job = new ProbeJob(JOBFLAG_NO_INLINE);
    pool->QueueJob(job);
    CThreadedJob* wait[] = {job};
    EXPECT_TRUE(pool->YieldWait(wait, 1, true, TT_INFINITE));
    EXPECT_EQ(job->executed.load(), 1);
    job->Release();

    EXPECT_TRUE(pool->Stop());
    EXPECT_EQ(pool->GetWorkerCount(), 0);
}

// The priority is used only inside -2..2; outside it the workers run at the normal priority.
// Polled, not waited for: a wait would fill process-wide caches (completion events) as the
// timing of the moment asks, and those would pass for leaks.
void RunOneJob(CThreadPool& pool)
{
    auto* job = new ProbeJob(JOBFLAG_NO_INLINE);
    pool.QueueJob(job);
    EXPECT_TRUE(testsupport::YieldUntil([&] { return job->executed.load() == 1; }));
    job->Release();
}

using ThreadPoolOutOfMemory = testsupport::AllocatorSwapFixture<testsupport::CountdownFailingAlloc>;

// Every request of a start fails in turn, under a debugger (so that a report returns): a worker
// whose start is refused stays without a thread, anything else is reported and tried again. The
// pool starts, runs a job, stops and gives back everything either way.
TEST_F(ThreadPoolOutOfMemory, EachRequestOfAStartFailsInTurn)
{
    // A first round fills the process-wide caches of a start; a second one counts the requests of
    // a start.
    int requests = 0;
    for (int round = 0; round < 2; ++round)
    {
        PoolHolder pool;
        m_Recorder.Arm(INT_MAX);
        ASSERT_TRUE(pool->Start(Params(2), "Oom"));
        requests = m_Recorder.Counted();
        m_Recorder.Disarm();
        RunOneJob(*pool);
        pool->Stop();
    }

    int withoutThread = 0;
    int reported = 0;
    for (int n = 1; n <= requests; ++n)
    {
        SCOPED_TRACE(n);
        const int64_t liveBefore = m_Recorder.Live();
        {
            testsupport::ScopedHooks hooks;
            hooks.PretendDebugger(true);
            PoolHolder pool;
            m_Recorder.Arm(n);
            ASSERT_TRUE(pool->Start(Params(2), "Oom"));
            m_Recorder.Disarm();
            EXPECT_EQ(m_Recorder.Failed(), 1);
            ASSERT_EQ(pool->GetWorkerCount(), 2);
            int threadless = 0;
            for (int32_t i = 0; i < 2; ++i)
                threadless += ThreadPoolInternals::GetWorker(*pool, i)->GetThreadHandle() == nullptr;
            withoutThread += threadless;
            // A request of the runtime's own, which copes with null, gives neither.
            EXPECT_LE(hooks.m_Breaks, threadless ? 0 : 1);
            reported += hooks.m_Breaks;

            RunOneJob(*pool);
            EXPECT_TRUE(pool->Stop());
        }
        EXPECT_EQ(m_Recorder.Live(), liveBefore) << "nothing leaked";
    }
    EXPECT_EQ(withoutThread, 2) << "each worker's init block";
    EXPECT_GE(reported, 5) << "the queue array, and each new thread's record and native stack header";
}

TEST(ThreadPoolConcurrent, PriorityOutsideTheNormalRangeRunsWorkersAtNormal)
{
    const struct
    {
        int32_t asked;
        int expected;
    } cases[] = {{-3, 0}, {-2, -2}, {0, 0}, {2, 2}, {3, 0}, {100, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.asked);
        PoolHolder pool;
        ASSERT_TRUE(pool->Start(Params(2, 0, c.asked), "Prio"));
        ASSERT_EQ(pool->GetWorkerCount(), 2);
        // Set by each worker before it signals that it started.
        for (int32_t i = 0; i < 2; ++i)
            EXPECT_EQ(os::GetThreadPriority(ThreadPoolInternals::GetWorker(*pool, i)->GetThreadHandle()),
                      c.expected)
                << i;
        pool->Stop();
    }
}

TEST(ThreadPool, StopOnAPoolNeverStartedTouchesNothing)
{
    PoolHolder pool;
    EXPECT_TRUE(pool->Stop());
    EXPECT_TRUE(pool->Stop());
    // And it still works as a pool without workers.
    auto* job = new ProbeJob;
    pool->QueueJob(job);
    EXPECT_EQ(job->executed.load(), 1);
    job->Release();
}

TEST(ThreadPoolDeathTest, SecondStartIsFatal)
{
    EXPECT_EXIT(
        {
            testsupport::StdoutToStderr();
            auto* pool = new CThreadPool(false);
            pool->Start(Params(1), "Twice");
            pool->Start(Params(1), "Twice");
        },
        testing::ExitedWithCode(1), "CThreadPool::Start called and it was already initialized.");
}

TEST(ThreadPoolConcurrent, GlobalPoolReadsThreadsOption)
{
    ICommandLine* commandLine = CommandLine_Get();
    const std::string saved = commandLine->GetCommandLineString() ? commandLine->GetCommandLineString() : "";
    const char* const kNoValue = ""; // the option last, with nothing after it
    const struct
    {
        const char* value; // null: no option
        int32_t paramThreads;
        int32_t expected;
    } cases[] = {
        {"4", 1, 3},
        {"1", 2, 0},
        {"0", 2, 2},
        {"-3", 2, 2},
        {nullptr, 2, 2},
        {kNoValue, 2, 2},
        {"-2147483648", 1, 1},
        // A user's count beyond any machine is bounded; a caller's own count is not.
        {"1025", 1, kGlobalThreadPoolMaxWorkersFromOption},
        {"100000", 1, kGlobalThreadPoolMaxWorkersFromOption},
        {"2147483647", 1, kGlobalThreadPoolMaxWorkersFromOption},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(!c.value ? "(none)" : c.value == kNoValue ? "(no value)" : c.value);
        if (c.value == kNoValue)
            commandLine->CreateFromString((saved + " -threads").c_str());
        else
            commandLine->CreateFromString(saved.c_str());
        if (c.value && c.value != kNoValue)
            commandLine->SetOption("-threads", c.value);
        CGlobalThreadPool pool;
        EXPECT_TRUE(pool.Start(Params(c.paramThreads)));
        EXPECT_EQ(pool.GetWorkerCount(), c.expected);
        if (c.expected > 0)
        {
            EXPECT_STREQ(ThreadPoolInternals::GetWorker(pool, 0)->GetName(), "GlobPool/0");
        }
        pool.Stop();
    }
    commandLine->CreateFromString(saved.c_str());
    EXPECT_EQ(g_pThreadPool, static_cast<IThreadPool*>(&g_GlobalThreadPool));
    EXPECT_EQ(g_GlobalThreadPool.GetWorkerCount(), 0); // nothing starts it
}

// ---- QueueJob ---------------------------------------------------------------------------------------

// Where QueueJob puts a job: run inline on the caller, or queued (and run by a worker later).
TEST(ThreadPoolConcurrent, QueueJobDecisions)
{
    enum PoolState
    {
        NoWorkers,
        Suspended, // one worker, parked: none idle
        SuspendedWorkersOnly,
        Idle, // one worker waiting for work
    };
    const struct
    {
        const char* label;
        PoolState state;
        uint8_t flags;
        int8_t priority;
        bool inlineRun;
        int8_t queuedPriority;
    } cases[] = {
        {"no workers", NoWorkers, 0, 0, true, 0},
        {"no workers, no-inline", NoWorkers, JOBFLAG_NO_INLINE, 0, true, 0},
        {"no workers, serial", NoWorkers, JOBFLAG_SERIAL, 0, true, 0},
        {"none idle", Suspended, 0, 0, true, 0},
        {"none idle, no-inline", Suspended, JOBFLAG_NO_INLINE, 0, false, 0},
        {"none idle, serial", Suspended, JOBFLAG_SERIAL, 1, false, 1},
        {"workers only", SuspendedWorkersOnly, 0, 0, false, 0},
        {"idle worker", Idle, 0, 0, false, 2},
        {"idle worker, no-inline", Idle, JOBFLAG_NO_INLINE, 1, false, 1},
    };
    const uint32_t self = Thread_GetCurrentThreadId();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        PoolHolder pool;
        if (c.state != NoWorkers)
            pool->Start(Params(1, c.state == SuspendedWorkersOnly ? THREADPOOL_FLAG_WORKERS_ONLY : 0u), "Q");
        if (c.state == Suspended || c.state == SuspendedWorkersOnly)
            pool->Suspend();
        if (c.state == Idle)
            WaitUntilIdle(pool.pool, 1);
        auto* job = new ProbeJob(c.flags, c.priority);
        pool->QueueJob(job);
        if (c.inlineRun)
        {
            EXPECT_EQ(job->executed.load(), 1);
            EXPECT_EQ(job->threadId.load(), self);
            EXPECT_EQ(job->GetStatus(), static_cast<uint32_t>(JOBSTATUS_FINISHED));
        }
        else
        {
            EXPECT_EQ(job->m_pPool, pool.pool);
            EXPECT_EQ(job->m_nPriority, c.queuedPriority);
            if (c.state != Idle)
            {
                EXPECT_EQ(job->GetStatus(), static_cast<uint32_t>(JOBSTATUS_QUEUED));
                EXPECT_EQ(job->executed.load(), 0);
                pool->Resume();
            }
            CThreadedJob* wait[] = {job};
            EXPECT_TRUE(pool->YieldWait(wait, 1, true, TT_INFINITE));
            EXPECT_EQ(job->executed.load(), 1);
            // Helping waiters may run it too, unless only workers may.
            if (c.state == SuspendedWorkersOnly)
            {
                EXPECT_TRUE(job->onWorker.load());
            }
        }
        pool->Stop();
        EXPECT_EQ(job->GetRefCount(), 1u); // every queue reference was dropped
        job->Release();
    }
}

TEST(ThreadPool, QueueingAFinishedJobWarnsOnce)
{
    PoolHolder pool;
    auto* job = new ProbeJob;
    pool->QueueJob(job); // no workers: runs at once
    ASSERT_EQ(job->executed.load(), 1);
    // A pool with workers reaches the status check.
    pool->Start(Params(1, THREADPOOL_FLAG_WORKERS_ONLY), "W");
    testing::internal::CaptureStderr();
    pool->QueueJob(job);
    pool->QueueJob(job);
    const std::string out = testing::internal::GetCapturedStderr();
    // The count is the process's: a repeat of this test in the same process sees only silence.
    static bool s_bWarnedBefore = false;
    const std::string warning = "Attempted to add job to job queue that has already been completed\n";
    EXPECT_EQ(out, s_bWarnedBefore ? std::string() : warning);
    s_bWarnedBefore = true;
    EXPECT_EQ(job->executed.load(), 1);
    EXPECT_EQ(job->GetStatus(), static_cast<uint32_t>(JOBSTATUS_FINISHED));
    EXPECT_EQ(job->GetRefCount(), 1u);
    pool->Stop();
    job->Release();
}

TEST(ThreadPoolConcurrent, OutOfRangePrioritiesAreClamped)
{
    PoolHolder pool;
    pool->Start(Params(1, THREADPOOL_FLAG_WORKERS_ONLY, 9), "P");
    const int8_t priorities[] = {-100, -1, 3, 100};
    for (int8_t priority : priorities)
    {
        std::atomic<int> ran{0};
        CThreadedJob* job = nullptr;
        pool->QueueStdFunction([&ran] { ran.fetch_add(1); }, &job, "clamped", 0, priority);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->m_nPriority, priority < 0 ? 0 : 2);
        EXPECT_TRUE(pool->YieldWait(&job, 1, true, TT_INFINITE));
        EXPECT_EQ(ran.load(), 1);
        EXPECT_STREQ(job->GetDescription(), "clamped");
        job->Release();
    }
    pool->Stop();
}

// ---- suspension --------------------------------------------------------------------------------------

TEST(ThreadPoolConcurrent, SuspendAndResumeNest)
{
    PoolHolder pool;
    pool->Start(Params(2, THREADPOOL_FLAG_WORKERS_ONLY), "S");
    // Unpaired: nothing to undo, and the next Suspend still parks the workers.
    EXPECT_EQ(pool->Resume(), 0u);
    EXPECT_EQ(ThreadPoolInternals::GetSuspendCount(*pool), 0u);
    EXPECT_EQ(pool->Suspend(), 0u);
    EXPECT_EQ(pool->Suspend(), 1u);
    for (int32_t i = 0; i < 2; ++i)
        EXPECT_FALSE(ThreadPoolInternals::GetWorker(*pool, i)->IsSuspendEventSignalled());
    auto* job = new ProbeJob(JOBFLAG_NO_INLINE);
    pool->QueueJob(job);
    EXPECT_EQ(pool->Resume(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(job->executed.load(), 0); // still parked
    EXPECT_EQ(pool->Resume(), 1u);
    CThreadedJob* wait[] = {job};
    EXPECT_TRUE(pool->YieldWait(wait, 1, true, TT_INFINITE));
    EXPECT_EQ(job->executed.load(), 1);
    job->Release();
    pool->Stop();
}

// A worker whose thread is gone (as one that failed to start) never parks: Suspend passes it by.
TEST(ThreadPoolConcurrent, SuspendSkipsAWorkerWithoutAThread)
{
    PoolHolder pool;
    pool->Start(Params(2, THREADPOOL_FLAG_WORKERS_ONLY), "S");
    CJobThread* gone = ThreadPoolInternals::GetWorker(*pool, 0);
    gone->m_bExitRequest.store(1);
    while (!Thread_WaitHandle(gone->GetThreadHandle(), 10))
        pool->WakeWorker();
    gone->Join();
    ASSERT_EQ(gone->GetThreadHandle(), nullptr);
    EXPECT_EQ(pool->Suspend(), 0u);
    EXPECT_FALSE(ThreadPoolInternals::GetWorker(*pool, 1)->IsSuspendEventSignalled());
    EXPECT_EQ(pool->Resume(), 1u);
    auto* job = new ProbeJob(JOBFLAG_NO_INLINE);
    pool->QueueJob(job);
    CThreadedJob* wait[] = {job};
    EXPECT_TRUE(pool->YieldWait(wait, 1, true, TT_INFINITE));
    job->Release();
    EXPECT_TRUE(pool->Stop());
}

TEST(ThreadPoolRace, WorkerNeverParksWithATakenJob)
{
    for (int round = 0; round < 50; ++round)
    {
        PoolHolder pool;
        pool->Start(Params(1, THREADPOOL_FLAG_WORKERS_ONLY), "S");
        WaitUntilIdle(pool.pool, 1);
        auto* job = new ProbeJob(JOBFLAG_NO_INLINE);
        job->EnsureCompletionEvent();
        pool->QueueJob(job);
        pool->Suspend();
        // The worker wakes for the job and meets the suspension: it ran the job before parking.
        EXPECT_EQ(job->GetStatus(), static_cast<uint32_t>(JOBSTATUS_FINISHED));
        pool->Resume();
        pool->Stop();
        job->Release();
        if (HasFailure())
            return;
    }
}

TEST(ThreadPoolConcurrent, StopWakesSuspendedWorkersAndCancelsQueuedJobs)
{
    PoolHolder pool;
    pool->Start(Params(2, THREADPOOL_FLAG_WORKERS_ONLY), "S");
    pool->Suspend();
    std::vector<ProbeJob*> jobs;
    for (int i = 0; i < 5; ++i)
    {
        jobs.push_back(new ProbeJob(i % 2 ? JOBFLAG_SERIAL : JOBFLAG_NO_INLINE, static_cast<int8_t>(i % 3)));
        jobs.back()->EnsureCompletionEvent();
        pool->QueueJob(jobs.back());
    }
    EXPECT_TRUE(pool->Stop());
    EXPECT_EQ(pool->GetWorkerCount(), 0);
    EXPECT_EQ(ThreadPoolInternals::GetSuspendCount(*pool), 0u);
    for (ProbeJob* job : jobs)
    {
        EXPECT_EQ(job->GetStatus(), static_cast<uint32_t>(JOBSTATUS_ABORTED));
        EXPECT_EQ(job->cleaned.load(), 1);
        EXPECT_EQ(job->executed.load(), 0);
        EXPECT_TRUE(IsSignalled(job->GetCompletionEvent()));
        EXPECT_EQ(job->GetRefCount(), 1u);
        job->Release();
    }
}

// ---- waiting ---------------------------------------------------------------------------------------

TEST(ThreadPool, YieldWaitOnDoneOrNoJobs)
{
    PoolHolder pool;
    // No jobs: nothing to wait for, at once.
    EXPECT_TRUE(pool->YieldWait(nullptr, 0, true, TT_INFINITE));
    EXPECT_TRUE(pool->YieldWait(nullptr, 0, false, TT_INFINITE));

    auto* done = new ProbeJob;
    done->Execute();
    auto* pending = new ProbeJob;
    CThreadedJob* both[] = {done, pending};
    EXPECT_TRUE(pool->YieldWait(both, 1, true, TT_INFINITE));
    EXPECT_TRUE(pool->YieldWait(both, 2, false, TT_INFINITE)); // one done is enough
    EXPECT_EQ(done->GetCompletionEvent(), nullptr);
    EXPECT_EQ(pending->GetCompletionEvent(), nullptr);
    // A single poll on a pending job.
    EXPECT_FALSE(pool->YieldWait(both + 1, 1, true, 0));
    EXPECT_NE(pending->GetCompletionEvent(), nullptr);
    done->Release();
    pending->Release();

    CThreadedJob* many[63] = {};
    EXPECT_FALSE(pool->YieldWait(many, 63, false, TT_INFINITE));
}

TEST(ThreadPoolConcurrent, YieldWaitForObjectsWaitsForAllOneAfterTheOther)
{
    PoolHolder pool;
    pool->Start(Params(1), "W");
    CThreadMultiWaitEvent first(false), second(false);
    const HANDLE handles[] = {first.GetHandle(), second.GetHandle()};
    const uint32_t kinds[] = {first.GetKind(), second.GetKind()};
    std::thread setter(
        [&]
        {
            // Each signal comes to a wait asleep on it where the objects say so: the first to the
            // wait on both (a set ends a sleeper's wait at once, so a later sleeper on the second
            // is the wait for the rest).
            EXPECT_TRUE(testsupport::AwaitSleepingWaits(first.GetHandle(), 1));
            first.Set();
            EXPECT_TRUE(testsupport::AwaitSleepingWaits(second.GetHandle(), 1));
            second.Set();
        });
    EXPECT_TRUE(pool->YieldWaitForObjects(handles, kinds, 2, true, 5000, nullptr));
    setter.join();
    EXPECT_EQ(ThreadPoolInternals::GetHelpingWaiterCount(*pool), 0);

    // Time-outs, and more handles than a wait takes.
    EXPECT_FALSE(pool->YieldWaitForObjects(handles, kinds, 2, false, 0, nullptr));
    EXPECT_FALSE(pool->YieldWaitForObjects(handles, kinds, 1, true, 30, nullptr));
    HANDLE tooMany[64] = {};
    uint32_t tooManyKinds[64] = {};
    EXPECT_FALSE(pool->YieldWaitForObjects(tooMany, tooManyKinds, 64, false, TT_INFINITE, nullptr));

    // A cached handle list is built once and reused.
    ThreadHandleList_t* cache = nullptr;
    first.Set();
    EXPECT_TRUE(pool->YieldWaitForObjects(handles, kinds, 1, false, 1000, &cache));
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->m_nCount, 2); // the caller's handle and the pool's event
    EXPECT_EQ(cache->m_pIndices[0], first.GetKind());
    ThreadHandleList_t* const built = cache;
    second.Set(); // the list's handles stand, whatever the arrays say
    first.Set();
    EXPECT_TRUE(pool->YieldWaitForObjects(handles + 1, kinds + 1, 1, false, 1000, &cache));
    EXPECT_EQ(cache, built);
    EXPECT_TRUE(Thread_WaitHandle(second.GetHandle(), 0));
    Allocator()->Free(cache->m_pHandles);
    Allocator()->Free(cache->m_pIndices);
    Allocator()->Free(cache);
    pool->Stop();
}

// A waiter whose jobs sit behind a busy worker runs them itself.
TEST(ThreadPoolConcurrent, WaitersHelpRunQueuedJobs)
{
    PoolHolder pool;
    pool->Start(Params(1), "H");
    CThreadSyncEvent release(true);
    std::atomic<bool> blocking{false};
    CThreadedJob* blocker = nullptr;
    WaitUntilIdle(pool.pool, 1);
    pool->QueueStdFunction(
        [&]
        {
            blocking.store(true);
            release.Wait(TT_INFINITE);
        },
        &blocker, "blocker", JOBFLAG_NO_INLINE, 1);
    while (!blocking.load())
        std::this_thread::yield();
    auto* helped = new ProbeJob(JOBFLAG_NO_INLINE);
    pool->QueueJob(helped);
    CThreadedJob* wait[] = {helped};
    EXPECT_TRUE(pool->YieldWait(wait, 1, true, 10000));
    EXPECT_EQ(helped->threadId.load(), Thread_GetCurrentThreadId());
    // An unlimited wait runs what is queued before it sets up events: no event was taken.
    auto* helpedFirst = new ProbeJob(JOBFLAG_NO_INLINE);
    pool->QueueJob(helpedFirst);
    CThreadedJob* waitFirst[] = {helpedFirst};
    EXPECT_TRUE(pool->YieldWait(waitFirst, 1, true, TT_INFINITE));
    EXPECT_EQ(helpedFirst->threadId.load(), Thread_GetCurrentThreadId());
    EXPECT_EQ(helpedFirst->GetCompletionEvent(), nullptr);
    helpedFirst->Release();
    release.Set();
    EXPECT_TRUE(pool->YieldWait(&blocker, 1, true, TT_INFINITE));
    blocker->Release();
    helped->Release();

    // Workers-only: the waiter never runs a job.
    pool->Stop();
    pool->Start(Params(1, THREADPOOL_FLAG_WORKERS_ONLY), "H");
    auto* onWorker = new ProbeJob;
    pool->QueueJob(onWorker);
    CThreadedJob* waitWorker[] = {onWorker};
    EXPECT_TRUE(pool->YieldWait(waitWorker, 1, true, TT_INFINITE));
    EXPECT_TRUE(onWorker->onWorker.load());
    onWorker->Release();
    pool->Stop();
}

// ---- per-frame jobs, the parallel call, functions ------------------------------------------------------

TEST(ThreadPoolConcurrent, PerFrameJobsFinishTogether)
{
    PoolHolder pool;
    EXPECT_FALSE(pool->FinishPerFrameJobs());
    pool->Start(Params(2), "F");
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i)
        pool->QueueStdFunction([&ran] { ran.fetch_add(1); }, nullptr, "frame",
                               JOBFLAG_PER_FRAME | JOBFLAG_NO_INLINE, 1);
    EXPECT_EQ(ThreadPoolInternals::GetPerFrameJobCount(*pool), 20);
    EXPECT_TRUE(pool->FinishPerFrameJobs());
    EXPECT_EQ(ran.load(), 20);
    EXPECT_EQ(ThreadPoolInternals::GetPerFrameJobCount(*pool), 0);
    pool->Stop();
}

TEST(ThreadPool, DestroyingThePoolReleasesPerFrameJobs)
{
    auto* job = new ProbeJob;
    {
        PoolHolder pool;
        pool->QueuePerFrameJob(job); // runs at once (no workers) and stays listed
        EXPECT_EQ(job->executed.load(), 1);
        EXPECT_EQ(job->GetRefCount(), 2u);
    }
    EXPECT_EQ(job->GetRefCount(), 1u);
    job->Release();
}

// Shares take work items until none is left.
class CountingCallable : public IMultiWorkerCallable
{
public:
    explicit CountingCallable(int items) : m_nRemaining(items) {}
    void Run(int32_t shareIndex) override
    {
        shares.fetch_or(1u << shareIndex);
        while (m_nRemaining.fetch_sub(1) > 0)
            done.fetch_add(1);
    }
    std::atomic<uint32_t> shares{0};
    std::atomic<int> done{0};

private:
    std::atomic<int> m_nRemaining;
};

TEST(ThreadPoolConcurrent, ExecuteMultiWorkerSharesTheWork)
{
    PoolHolder pool;
    {
        CountingCallable alone(10);
        pool->ExecuteMultiWorker(&alone, 4, "mw", 1); // no workers: share 0 only
        EXPECT_EQ(alone.shares.load(), 1u);
        EXPECT_EQ(alone.done.load(), 10);
    }
    pool->Start(Params(3, THREADPOOL_FLAG_WORKERS_ONLY), "M");
    {
        CountingCallable one(10);
        pool->ExecuteMultiWorker(&one, 1, "mw", 1);
        EXPECT_EQ(one.shares.load(), 1u);
    }
    {
        // Parked workers start no share: shares 1 to 3 are cancelled, their Run never called.
        pool->Suspend();
        const uint32_t inUse = g_ExecMultiWorkerJobPool.BlocksInUse();
        CountingCallable parked(10);
        pool->ExecuteMultiWorker(&parked, 0, "mw", 1);
        EXPECT_EQ(parked.shares.load(), 1u);
        EXPECT_EQ(parked.done.load(), 10);
        pool->Resume();
        // The queue's references go when the workers skip the aborted shares.
        CountingCallable flush(0);
        pool->ExecuteMultiWorker(&flush, 4, "flush", 1);
        while (g_ExecMultiWorkerJobPool.BlocksInUse() > inUse)
            std::this_thread::yield();
    }
    {
        CountingCallable big(200000);
        pool->ExecuteMultiWorker(&big, 0, "mw", 7);
        EXPECT_EQ(big.done.load(), 200000);
        EXPECT_EQ(big.shares.load() & 1u, 1u);
    }
    pool->Stop();
}

// ---- fibers on the workers ---------------------------------------------------------------------------

// Polls until done() holds; false when that takes longer than any healthy run.
template <typename Done>
bool EventuallyHolds(const Done& done)
{
    return testsupport::YieldUntil(done, std::chrono::seconds(30));
}

bool IsSet(void* flag)
{
    return static_cast<std::atomic<bool>*>(flag)->load();
}

bool Always(void*)
{
    return true;
}

// A fiber that notes where its two halves run, waiting in between until it is let go.
struct HalvesFiber
{
    CThreadPool* pool = nullptr;
    FiberRecord_t* self = nullptr;
    std::atomic<bool> letGo{false};
    std::atomic<int> halves{0};
    std::atomic<bool> firstOnWorker{false};
    std::atomic<bool> secondOnWorker{false};
};

uint64_t RunHalves(void* arg)
{
    auto* state = static_cast<HalvesFiber*>(arg);
    state->firstOnWorker.store(state->pool->IsWorkerThread());
    state->halves.fetch_add(1);
    Fiber_WaitUntil(Fiber_GetCurrent(), &IsSet, &state->letGo);
    state->secondOnWorker.store(state->pool->IsWorkerThread());
    state->halves.fetch_add(1);
    return 0;
}

// A fiber that keeps yielding, runnable each time, until it is let go.
uint64_t YieldUntilLetGo(void* arg)
{
    auto* state = static_cast<HalvesFiber*>(arg);
    state->halves.store(1);
    while (!state->letGo.load())
        Fiber_WaitUntil(Fiber_GetCurrent(), &Always, nullptr);
    state->halves.store(2);
    return 0;
}

// A fiber that yields a number of times, runnable each time, then ends.
struct TurnsFiber
{
    int turnsWanted = 0;
    std::atomic<int> turns{0};
    FiberRecord_t* self = nullptr;
};

uint64_t TakeTurns(void* arg)
{
    auto* state = static_cast<TurnsFiber*>(arg);
    for (int turn = 0; turn < state->turnsWanted; ++turn)
    {
        state->turns.fetch_add(1);
        Fiber_WaitUntil(Fiber_GetCurrent(), &Always, nullptr);
    }
    return 0;
}

void StartTurnsFiber(TurnsFiber& fiber, int turns)
{
    fiber.turnsWanted = turns;
    fiber.self = Fiber_Create(5, 0);
    ASSERT_TRUE(Fiber_SetEntry(fiber.self, &TakeTurns, &fiber));
    FiberJobPool_Get()->MakeFiberReady(fiber.self, false);
}

// Idle workers sleep until the scheduler wakes one; a started pool registers for that, a stopped
// one no longer. The worker that finishes a fiber drops the queue's reference.
TEST(ThreadPoolConcurrent, ReadyFibersRunOnTheWorkersOfARegisteredPool)
{
    CFiberJobPool* scheduler = FiberJobPool_Get();
    const int32_t registered = scheduler->m_nWorkerPools.load();
    PoolHolder pool(true);
    EXPECT_EQ(scheduler->m_nWorkerPools.load(), registered) << "only Start registers";
    pool->Start(Params(2), "Fib");
    EXPECT_EQ(scheduler->m_nWorkerPools.load(), registered + 1);
    WaitUntilIdle(pool.pool, 2);

    HalvesFiber state;
    state.pool = pool.pool;
    state.self = Fiber_Create(5, 0);
    ASSERT_TRUE(Fiber_SetEntry(state.self, &RunHalves, &state));
    scheduler->MakeFiberReady(state.self, false);
    ASSERT_TRUE(EventuallyHolds([&] { return state.halves.load() == 1; })) << "no worker woke for it";
    EXPECT_TRUE(state.firstOnWorker.load());
    // It waits now; once its predicate holds a worker resumes it.
    state.letGo.store(true);
    ASSERT_TRUE(EventuallyHolds([&] { return state.self->m_nRefCount.load() == 1; }));
    EXPECT_EQ(state.halves.load(), 2);
    EXPECT_TRUE(state.secondOnWorker.load());
    Fiber_Release(state.self);

    pool->Stop();
    EXPECT_EQ(scheduler->m_nWorkerPools.load(), registered);
}

// A worker holds a fiber that yielded back to it. Parked by Suspend or ended by Stop, it would
// keep that fiber from everybody: it hands it back to the scheduler first.
TEST(ThreadPoolRace, AWorkerNeverParksOrLeavesHoldingAFiber)
{
    CFiberJobPool* scheduler = FiberJobPool_Get();
    for (int round = 0; round < 20; ++round)
    {
        const bool stop = round % 2 != 0;
        PoolHolder pool(true);
        pool->Start(Params(1), "Held");
        HalvesFiber state;
        state.pool = pool.pool;
        state.self = Fiber_Create(5, 0);
        ASSERT_TRUE(Fiber_SetEntry(state.self, &YieldUntilLetGo, &state));
        scheduler->MakeFiberReady(state.self, false);
        ASSERT_TRUE(EventuallyHolds([&] { return state.halves.load() == 1; }));
        // The worker resumes it again and again, holding it between the turns.
        if (stop)
            pool->Stop();
        else
            pool->Suspend();
        EXPECT_TRUE(scheduler->RemoveReadyFiber(state.self)) << (stop ? "Stop" : "Suspend");
        state.letGo.store(true);
        while (!Fiber_Resume(state.self, 0))
        {
        }
        EXPECT_EQ(state.halves.load(), 2);
        if (!stop)
        {
            pool->Resume();
            pool->Stop();
        }
        EXPECT_EQ(state.self->m_nRefCount.load(), 1u);
        Fiber_Release(state.self);
        if (HasFailure())
            return;
    }
}

// The work unit that a fiber made ready sends may reach a helping waiter, which runs jobs but
// not fibers: it passes the unit on to the workers.
TEST(ThreadPoolConcurrent, AHelpingWaiterPassesAFibersWakeUpOn)
{
    CFiberJobPool* scheduler = FiberJobPool_Get();
    PoolHolder pool(true);
    pool->Start(Params(1), "Pass");
    pool->Suspend(); // the worker is parked, not waiting for units
    WorkSemaphore_t* units = ThreadPoolInternals::GetWorkSemaphore(*pool);
    const int32_t before = units->m_nCount.load();
    HalvesFiber state;
    state.pool = pool.pool;
    state.self = Fiber_Create(5, 0);
    ASSERT_TRUE(Fiber_SetEntry(state.self, &RunHalves, &state));
    state.letGo.store(true);
    scheduler->MakeFiberReady(state.self, false);
    EXPECT_EQ(units->m_nCount.load(), before + 1);
    EXPECT_FALSE(pool->TryExecuteOne()) << "no job to run";
    EXPECT_EQ(units->m_nCount.load(), before + 1) << "the wake-up ended with the waiter";
    pool->Resume();
    ASSERT_TRUE(EventuallyHolds([&] { return state.self->m_nRefCount.load() == 1; }));
    EXPECT_EQ(state.halves.load(), 2);
    EXPECT_TRUE(state.secondOnWorker.load());
    Fiber_Release(state.self);
    pool->Stop();
}

// One worker, two fibers made ready: while it runs the first, its takes use up the second's
// wake-up. When the first ends it looks for the second before it sleeps.
TEST(ThreadPoolConcurrent, AWorkerLooksForMoreFibersWhenOneEnds)
{
    PoolHolder pool(true);
    pool->Start(Params(1), "More");
    WaitUntilIdle(pool.pool, 1);
    TurnsFiber first, second;
    StartTurnsFiber(first, 20);
    StartTurnsFiber(second, 1);
    EXPECT_TRUE(EventuallyHolds([&] { return first.self->m_nRefCount.load() == 1; }));
    EXPECT_TRUE(EventuallyHolds([&] { return second.self->m_nRefCount.load() == 1; })) << "stranded";
    EXPECT_EQ(first.turns.load(), 20);
    EXPECT_EQ(second.turns.load(), 1);
    pool->Stop();
    Fiber_Release(first.self);
    Fiber_Release(second.self);
}

// Fibers that yield over and over and jobs from two producers share three workers: a worker
// holding a fiber hands it back when a job comes. Every job runs once and every fiber ends.
TEST(ThreadPoolStress, FibersAndJobsShareTheWorkers)
{
    constexpr int kFibers = 12;
    constexpr int kTurns = 60;
    constexpr int kJobsEach = 400;
    PoolHolder pool(true);
    pool->Start(Params(3), "Mixed");

    std::vector<TurnsFiber> fibers(kFibers);
    for (TurnsFiber& fiber : fibers)
        StartTurnsFiber(fiber, kTurns);
    std::vector<std::atomic<int>> runs(2 * kJobsEach);
    std::vector<CThreadedJob*> jobs(2 * kJobsEach);
    testsupport::RunOnThreads(2,
                              [&](int producer)
                              {
                                  for (int i = 0; i < kJobsEach; ++i)
                                  {
                                      const int index = producer * kJobsEach + i;
                                      pool->QueueStdFunction([&runs, index] { runs[index].fetch_add(1); },
                                                             &jobs[index], "mixed", JOBFLAG_NO_INLINE, 1);
                                  }
                              });
    for (int i = 0; i < 2 * kJobsEach; i += 50)
        EXPECT_TRUE(pool->YieldWait(&jobs[i], std::min(50, 2 * kJobsEach - i), true, TT_INFINITE));
    for (TurnsFiber& fiber : fibers)
        ASSERT_TRUE(EventuallyHolds([&] { return fiber.self->m_nRefCount.load() == 1; }))
            << "a fiber stranded after " << fiber.turns.load() << " turns";
    pool->Stop();
    for (int i = 0; i < 2 * kJobsEach; ++i)
    {
        EXPECT_EQ(runs[i].load(), 1) << i;
        jobs[i]->Release();
    }
    for (TurnsFiber& fiber : fibers)
    {
        EXPECT_EQ(fiber.turns.load(), kTurns);
        Fiber_Release(fiber.self);
    }
}

// ---- stopping while other threads use the pool ---------------------------------------------------------

// A job that only counts, after a nap when given one: it asks the pool nothing, so the races it
// meets are the pool's own.
class CountingJob : public CThreadedJob
{
public:
    CountingJob(uint8_t flags, int8_t priority, std::chrono::microseconds nap = {}) : m_Nap(nap)
    {
        m_nFlags = flags;
        m_nPriority = priority;
        EnsureCompletionEvent();
    }
    void ExecuteBody() override
    {
        if (m_Nap.count())
            std::this_thread::sleep_for(m_Nap);
        executed.fetch_add(1);
    }
    void CleanupBody() override { cleaned.fetch_add(1); }

    const std::chrono::microseconds m_Nap;
    std::atomic<int> executed{0};
    std::atomic<int> cleaned{0};
};

// Each job ended once, run or cancelled, its waiters released and every queue's reference dropped;
// the jobs are released.
void ExpectEachEndedOnceAndRelease(const std::vector<CountingJob*>& jobs)
{
    for (CountingJob* job : jobs)
    {
        const uint32_t status = job->GetStatus();
        EXPECT_TRUE(status == JOBSTATUS_FINISHED || status == JOBSTATUS_ABORTED)
            << "status " << status << ", flags " << static_cast<int>(job->m_nFlags);
        EXPECT_EQ(job->executed.load(), status == JOBSTATUS_FINISHED ? 1 : 0);
        EXPECT_EQ(job->cleaned.load(), 1);
        EXPECT_TRUE(IsSignalled(job->GetCompletionEvent()));
        EXPECT_EQ(job->GetRefCount(), 1u);
        job->Release();
    }
}

// Rounds of a race end within this time, however slow the build; a round that hangs ends the run.
constexpr std::chrono::milliseconds kRaceTime{1500};
constexpr std::chrono::seconds kHangLimit{60};

// Waiters that help run jobs while another thread stops the pool: no helper touches the queues
// that Stop frees, and the waiters return once their jobs have run or Stop has cancelled them.
TEST(ThreadPoolRace, HelpersMeetingStopLeaveWhatItFreesAlone)
{
    constexpr int kHelpers = 4;
    constexpr int kJobs = 48;
    const auto round = [](int)
    {
        PoolHolder pool;
        pool->Start(Params(2), "Help");
        std::vector<CountingJob*> jobs;
        for (int i = 0; i < kJobs; ++i)
        {
            jobs.push_back(new CountingJob(JOBFLAG_NO_INLINE, static_cast<int8_t>(i % 3)));
            pool->QueueJob(jobs.back());
        }
        std::atomic<bool> stopped{false};
        testsupport::RunOnThreads(kHelpers + 1,
                                  [&](int index)
                                  {
                                      if (index == kHelpers)
                                      {
                                          pool->Stop();
                                          stopped.store(true);
                                          return;
                                      }
                                      while (!stopped.load())
                                          pool->TryExecuteOne();
                                      std::vector<CThreadedJob*> waited(jobs.begin(), jobs.end());
                                      EXPECT_TRUE(pool->YieldWait(waited.data(), kJobs, true, TT_INFINITE));
                                  });
        ExpectEachEndedOnceAndRelease(jobs);
        return !HasFailure();
    };
    testsupport::Watchdog watchdog(kHangLimit, "helping waiters racing Stop");
    testsupport::RepeatRounds(300, kRaceTime, round);
}

// Producers that queue while another thread stops the pool: no job reaches a queue that Stop has
// detached; each runs (on a worker or on the producer) or is cancelled, exactly once.
TEST(ThreadPoolRace, JobsQueuedWhileThePoolStopsRunOrAreCancelledOnce)
{
    constexpr int kProducers = 3;
    constexpr int kMostJobsEach = 400;
    constexpr uint8_t kFlags[] = {JOBFLAG_NO_INLINE, 0, JOBFLAG_SERIAL, JOBFLAG_NO_INLINE};
    const auto round = [&](int)
    {
        PoolHolder pool;
        pool->Start(Params(2), "Stop");
        std::vector<CountingJob*> jobs[kProducers];
        std::atomic<bool> stopped{false};
        const auto produce = [&](int producer)
        {
            // Until one job after the Stop returned.
            for (int i = 0; i < kMostJobsEach; ++i)
            {
                const bool last = stopped.load();
                jobs[producer].push_back(
                    new CountingJob(kFlags[i % std::size(kFlags)], static_cast<int8_t>(i % 3)));
                pool->QueueJob(jobs[producer].back());
                if (producer == 0 && i % 8 == 0)
                {
                    CountingCallable parts(6);
                    pool->ExecuteMultiWorker(&parts, 3, "parts", 1);
                    EXPECT_EQ(parts.done.load(), 6);
                }
                if (last)
                    break;
            }
        };
        testsupport::RunOnThreads(kProducers + 1,
                                  [&](int index)
                                  {
                                      if (index < kProducers)
                                          return produce(index);
                                      pool->Stop();
                                      stopped.store(true);
                                  });
        for (const auto& list : jobs)
            ExpectEachEndedOnceAndRelease(list);
        return !HasFailure();
    };
    testsupport::Watchdog watchdog(kHangLimit, "producers racing Stop");
    testsupport::RepeatRounds(300, kRaceTime, round);
}

// Suspend and Stop called at once from two threads both return, in either order; a third thread
// asking whether it is a worker never reads a worker that Stop deleted.
TEST(ThreadPoolRace, SuspendAndStopFromTwoThreadsBothReturn)
{
    const auto round = [](int)
    {
        PoolHolder pool;
        pool->Start(Params(3, THREADPOOL_FLAG_WORKERS_ONLY), "Park");
        std::atomic<bool> stopped{false};
        std::atomic<int> claimed{0};
        uint32_t suspendedBefore = 99;
        testsupport::RunOnThreads(3,
                                  [&](int index)
                                  {
                                      if (index == 0)
                                      {
                                          suspendedBefore = pool->Suspend();
                                          return;
                                      }
                                      if (index == 1)
                                      {
                                          pool->Stop();
                                          stopped.store(true);
                                          return;
                                      }
                                      while (!stopped.load())
                                          claimed.fetch_add(pool->IsWorkerThread() ? 1 : 0);
                                  });
        EXPECT_EQ(suspendedBefore, 0u);
        EXPECT_EQ(claimed.load(), 0);
        EXPECT_EQ(pool->GetWorkerCount(), 0);
        // Stop undid a suspension that came first; one that came after still pairs.
        EXPECT_LE(pool->Resume(), 1u);
        EXPECT_EQ(ThreadPoolInternals::GetSuspendCount(*pool), 0u);
        return !HasFailure();
    };
    testsupport::Watchdog watchdog(kHangLimit, "Suspend and Stop from two threads");
    testsupport::RepeatRounds(300, kRaceTime, round);
}

// A job on a worker that does its part beside a call the test thread makes (a call that waits for
// that worker): it begins once the call is about to be made, late enough for the call to be waiting.
class JobBesideACall
{
public:
    // The job, whose reference the caller owns.
    template <typename Part>
    CThreadedJob* Queue(CThreadPool& pool, Part part)
    {
        CThreadedJob* job = nullptr;
        pool.QueueStdFunction(
            [this, part]
            {
                m_bRunning.store(true);
                while (!m_bCalling.load())
                    std::this_thread::yield();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                part();
            },
            &job, "beside", JOBFLAG_NO_INLINE, 1);
        return job;
    }
    // Once the job runs: the call comes next. False when the job never ran.
    bool BeginCall()
    {
        const bool running = testsupport::YieldUntil([this] { return m_bRunning.load(); });
        m_bCalling.store(true);
        return running;
    }

private:
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bCalling{false};
};

// A job on the pool's only worker queues children and waits for them while another thread stops
// the pool: the children run (the parent helping, where it may) or are cancelled, the parent's
// wait ends and Stop returns. Without helping, only Stop can end the children.
TEST(ThreadPoolRace, AForkJoinJobOnAWorkerNeverKeepsStopWaiting)
{
    constexpr int kChildren = 60;
    for (const uint32_t flags : {0u, uint32_t{THREADPOOL_FLAG_WORKERS_ONLY}})
    {
        SCOPED_TRACE(flags ? "workers only" : "waiters help");
        const auto round = [&](int)
        {
            PoolHolder pool;
            pool->Start(Params(1, flags), "Fork");
            std::vector<CountingJob*> children;
            for (int i = 0; i < kChildren; ++i)
                children.push_back(new CountingJob(JOBFLAG_NO_INLINE, 1, std::chrono::microseconds(100)));
            std::atomic<bool> waiting{false};
            std::atomic<bool> waited{false};
            CThreadedJob* parent = nullptr;
            pool->QueueStdFunction(
                [&]
                {
                    std::vector<CThreadedJob*> forked(children.begin(), children.end());
                    for (CThreadedJob* child : forked)
                        pool->QueueJob(child);
                    waiting.store(true);
                    waited.store(pool->YieldWait(forked.data(), kChildren, true, TT_INFINITE));
                },
                &parent, "parent", JOBFLAG_NO_INLINE, 1);
            EXPECT_TRUE(testsupport::YieldUntil([&] { return waiting.load(); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_TRUE(pool->Stop());
            EXPECT_EQ(parent->GetStatus(), static_cast<uint32_t>(JOBSTATUS_FINISHED));
            EXPECT_TRUE(waited.load());
            parent->Release();
            ExpectEachEndedOnceAndRelease(children);
            return !HasFailure();
        };
        testsupport::Watchdog watchdog(kHangLimit, "Stop beside a fork-join job on a worker");
        testsupport::RepeatRounds(20, kRaceTime, round);
    }
}

// A job on a worker calls Resume, unpaired, while another thread's Stop or first Suspend waits for
// that job's worker to end or to park: the Resume answers 0 at once, as it would without the
// other call, and that call returns.
TEST(ThreadPoolRace, AJobsResumeNeverWaitsForAStopOrSuspendOnAnotherThread)
{
    for (const bool suspend : {false, true})
    {
        SCOPED_TRACE(suspend ? "Suspend" : "Stop");
        const auto round = [&](int)
        {
            PoolHolder pool;
            pool->Start(Params(2, THREADPOOL_FLAG_WORKERS_ONLY), "Resume");
            std::atomic<uint32_t> resumed{99};
            JobBesideACall beside;
            CThreadedJob* job = beside.Queue(*pool, [&] { resumed.store(pool->Resume()); });
            EXPECT_TRUE(beside.BeginCall());
            if (suspend)
            {
                EXPECT_EQ(pool->Suspend(), 0u);
                EXPECT_EQ(pool->Resume(), 1u);
            }
            else
            {
                EXPECT_TRUE(pool->Stop());
            }
            EXPECT_TRUE(pool->YieldWait(&job, 1, true, TT_INFINITE));
            EXPECT_EQ(resumed.load(), 0u);
            job->Release();
            EXPECT_TRUE(pool->Stop());
            return !HasFailure();
        };
        testsupport::Watchdog watchdog(kHangLimit, "a job's Resume beside Stop or Suspend");
        testsupport::RepeatRounds(20, kRaceTime, round);
    }
}

// Start on one thread and Stop on another take effect one after the other: the pool ends started
// (workers and queues: a job that may not run inline runs on a worker) or stopped (neither: it runs
// on the queuing thread), and a later Stop ends whatever was started. In every other round the Stop
// waits until the Start has begun making the pool (its queues are there); in every other pair of
// rounds the pool has fibers, whose registration comes and goes with the workers.
TEST(ThreadPoolRace, StartAndStopOnTwoThreadsLeaveThePoolWhole)
{
    const auto round = [](int index)
    {
        PoolHolder pool((index & 2) != 0);
        const bool stopWhileStarting = (index & 1) != 0;
        std::atomic<bool> startReturned{false};
        std::atomic<bool> stopped{false};
        testsupport::RunOnThreads(2,
                                  [&](int thread)
                                  {
                                      if (thread == 0)
                                      {
                                          EXPECT_TRUE(
                                              pool->Start(Params(2, THREADPOOL_FLAG_WORKERS_ONLY), "Both"));
                                          startReturned.store(true);
                                          return;
                                      }
                                      while (stopWhileStarting && !ThreadPoolInternals::GetJobQueues(*pool) &&
                                             !startReturned.load())
                                          std::this_thread::yield();
                                      stopped.store(pool->Stop());
                                  });
        EXPECT_TRUE(stopped.load());
        const bool started = ThreadPoolInternals::GetJobQueues(*pool) != nullptr;
        EXPECT_EQ(pool->GetWorkerCount(), started ? 2 : 0);
        auto* job = new ProbeJob(JOBFLAG_NO_INLINE);
        pool->QueueJob(job);
        CThreadedJob* wait[] = {job};
        EXPECT_TRUE(pool->YieldWait(wait, 1, true, TT_INFINITE));
        EXPECT_EQ(job->executed.load(), 1);
        EXPECT_EQ(job->onWorker.load(), started);
        job->Release();
        EXPECT_TRUE(pool->Stop());
        EXPECT_EQ(pool->GetWorkerCount(), 0);
        EXPECT_EQ(ThreadPoolInternals::GetJobQueues(*pool), nullptr);
        return !HasFailure();
    };
    testsupport::Watchdog watchdog(kHangLimit, "Start and Stop from two threads");
    testsupport::RepeatRounds(300, kRaceTime, round);
}

// Two Stops at once: each returns only once the pool is stopped, with every job queued before it
// run or cancelled (the workers are parked, so the jobs wait in the queues for a Stop to end them).
TEST(ThreadPoolRace, EachOfTwoStopsAtOnceReturnsWithEveryQueuedJobEnded)
{
    constexpr int kJobs = 1500;
    const auto round = [](int)
    {
        PoolHolder pool;
        pool->Start(Params(2, THREADPOOL_FLAG_WORKERS_ONLY), "Twice");
        pool->Suspend();
        std::vector<CountingJob*> jobs;
        for (int i = 0; i < kJobs; ++i)
        {
            jobs.push_back(new CountingJob(JOBFLAG_NO_INLINE, static_cast<int8_t>(i % 3)));
            pool->QueueJob(jobs.back());
        }
        std::atomic<int> pendingAtReturn{0};
        testsupport::RunOnThreads(2,
                                  [&](int)
                                  {
                                      EXPECT_TRUE(pool->Stop());
                                      for (CountingJob* job : jobs)
                                          pendingAtReturn.fetch_add(job->IsPending() ? 1 : 0);
                                  });
        EXPECT_EQ(pendingAtReturn.load(), 0);
        EXPECT_EQ(pool->Resume(), 0u) << "Stop ended the suspension";
        ExpectEachEndedOnceAndRelease(jobs);
        return !HasFailure();
    };
    testsupport::Watchdog watchdog(kHangLimit, "two Stops at once");
    testsupport::RepeatRounds(100, kRaceTime, round);
}

// Stop and Suspend from a job on one of the pool's own workers would wait for that worker: they
// are refused with a warning and the pool runs on. From a worker of another pool they take effect.
TEST(ThreadPoolConcurrent, StopAndSuspendFromAJobRefuseOnlyTheJobsOwnPool)
{
    const struct
    {
        const char* name;
        bool suspend;
        bool ownPool;
    } kCases[] = {
        {"Stop from its own worker", false, true},
        {"Stop from another pool's worker", false, false},
        {"Suspend from its own worker", true, true},
        {"Suspend from another pool's worker", true, false},
    };
    testsupport::Watchdog watchdog(kHangLimit, "Stop or Suspend from a job");
    for (const auto& c : kCases)
    {
        SCOPED_TRACE(c.name);
        PoolHolder pool;
        PoolHolder other;
        pool->Start(Params(1, THREADPOOL_FLAG_WORKERS_ONLY), "Own");
        other->Start(Params(1, THREADPOOL_FLAG_WORKERS_ONLY), "Other");
        CThreadPool* runner = c.ownPool ? pool.pool : other.pool;
        std::atomic<uint32_t> answer{99};
        CThreadedJob* job = nullptr;
        testing::internal::CaptureStderr();
        runner->QueueStdFunction([&]
                                 { answer.store(c.suspend ? pool->Suspend() : (pool->Stop() ? 1u : 0u)); },
                                 &job, "control", JOBFLAG_NO_INLINE, 1);
        EXPECT_TRUE(runner->YieldWait(&job, 1, true, TT_INFINITE));
        job->Release();
        const std::string out = testing::internal::GetCapturedStderr();
        const std::string refusal =
            std::string(c.suspend ? "CThreadPool::Suspend" : "CThreadPool::Stop") +
            ": called from a job on one of the pool's own workers, which would wait for itself; " +
            (c.suspend ? "the pool is not suspended\n" : "the pool keeps running\n");
        EXPECT_EQ(out, c.ownPool ? refusal : std::string());
        if (c.ownPool)
        {
            EXPECT_EQ(answer.load(), 0u);
            EXPECT_EQ(ThreadPoolInternals::GetSuspendCount(*pool), 0u);
            ASSERT_EQ(pool->GetWorkerCount(), 1);
            auto* next = new ProbeJob(JOBFLAG_NO_INLINE);
            pool->QueueJob(next);
            CThreadedJob* wait[] = {next};
            EXPECT_TRUE(pool->YieldWait(wait, 1, true, TT_INFINITE));
            EXPECT_TRUE(next->onWorker.load()) << "the pool runs on";
            next->Release();
        }
        else if (c.suspend)
        {
            EXPECT_EQ(answer.load(), 0u);
            EXPECT_EQ(pool->Resume(), 1u);
        }
        else
        {
            EXPECT_EQ(answer.load(), 1u);
            EXPECT_EQ(pool->GetWorkerCount(), 0);
        }
        EXPECT_TRUE(pool->Stop());
        EXPECT_TRUE(other->Stop());
    }
}

// For a job on one of its workers the pool is started: Start from it is the fatal error of a
// second Start, also while another thread's Stop waits for that job's worker.
TEST(ThreadPoolDeathTest, StartFromAJobOnItsOwnWorkerIsFatalBesideAStop)
{
    EXPECT_EXIT(
        {
            testsupport::StdoutToStderr();
            testsupport::Watchdog watchdog(kHangLimit, "Start from a job beside Stop");
            auto* pool = new CThreadPool(false);
            pool->Start(Params(1, THREADPOOL_FLAG_WORKERS_ONLY), "Again");
            JobBesideACall beside;
            beside.Queue(*pool, [pool] { pool->Start(Params(1), "Again"); });
            beside.BeginCall();
            pool->Stop();
            std::_Exit(2);
        },
        testing::ExitedWithCode(1), "CThreadPool::Start called and it was already initialized.");
}

// A job on one of its workers that drops the pool's last reference cannot have the pool stopped
// under it, nor freed: that is a fatal error, not a hang or a use after free.
TEST(ThreadPoolDeathTest, ReleasingThePoolsLastReferenceFromItsOwnJobIsFatal)
{
    EXPECT_EXIT(
        {
            testsupport::StdoutToStderr();
            testsupport::Watchdog watchdog(kHangLimit, "the last Release from a job on the pool's worker");
            auto* pool = new CThreadPool(false);
            pool->Start(Params(1, THREADPOOL_FLAG_WORKERS_ONLY), "Last");
            pool->QueueStdFunction([pool] { pool->Release(); }, nullptr, "release", JOBFLAG_NO_INLINE, 1);
            std::this_thread::sleep_for(kHangLimit);
        },
        testing::ExitedWithCode(1),
        "CThreadPool::Destroy: the last reference was released by a job on one of the pool's own workers");
}

// A worker is its own pool's worker only; other threads, and workers of another pool, are not.
TEST(ThreadPoolConcurrent, IsWorkerThreadAnswersForItsOwnWorkersOnly)
{
    PoolHolder mine;
    PoolHolder other;
    mine->Start(Params(1, THREADPOOL_FLAG_WORKERS_ONLY), "Mine");
    other->Start(Params(1), "Other");
    std::atomic<int> answers{-1};
    CThreadedJob* job = nullptr;
    mine->QueueStdFunction(
        [&] { answers.store((mine->IsWorkerThread() ? 1 : 0) | (other->IsWorkerThread() ? 2 : 0)); }, &job,
        "ask", JOBFLAG_NO_INLINE, 1);
    ASSERT_TRUE(mine->YieldWait(&job, 1, true, TT_INFINITE));
    job->Release();
    EXPECT_EQ(answers.load(), 1);
    EXPECT_FALSE(mine->IsWorkerThread());
    EXPECT_FALSE(other->IsWorkerThread());
    mine->Stop();
    other->Stop();
}

// ---- stress -------------------------------------------------------------------------------------------

TEST(ThreadPoolStress, EveryJobRunsOnceInOrderPerProducer)
{
    constexpr int kProducers = 4;
    constexpr int kJobsEach = 1500;
    PoolHolder pool;
    pool->Start(Params(1, THREADPOOL_FLAG_WORKERS_ONLY), "FIFO");
    std::vector<std::atomic<int>> runs(kProducers * kJobsEach);
    std::atomic<int> lastSeen[kProducers];
    std::atomic<int> outOfOrder{0};
    for (auto& last : lastSeen)
        last.store(-1);
    testsupport::RunOnThreads(kProducers,
                              [&](int producer)
                              {
                                  for (int i = 0; i < kJobsEach; ++i)
                                  {
                                      pool->QueueStdFunction(
                                          [&, producer, i]
                                          {
                                              runs[producer * kJobsEach + i].fetch_add(1);
                                              if (lastSeen[producer].exchange(i) != i - 1)
                                                  outOfOrder.fetch_add(1);
                                          },
                                          nullptr, "fifo", JOBFLAG_NO_INLINE, 1);
                                  }
                              });
    // A last job per producer's queue; when it has run, all before it have.
    CThreadedJob* last = nullptr;
    pool->QueueStdFunction([] {}, &last, "last", JOBFLAG_NO_INLINE, 1);
    EXPECT_TRUE(pool->YieldWait(&last, 1, true, TT_INFINITE));
    last->Release();
    for (int i = 0; i < kProducers * kJobsEach; ++i)
        ASSERT_EQ(runs[i].load(), 1) << i;
    EXPECT_EQ(outOfOrder.load(), 0);
    pool->Stop();
}

TEST(ThreadPoolStress, NoWakeUpIsLost)
{
    PoolHolder pool;
    pool->Start(Params(2, THREADPOOL_FLAG_WORKERS_ONLY), "Wake");
    for (int round = 0; round < 2000; ++round)
    {
        CThreadedJob* job = nullptr;
        pool->QueueStdFunction([] {}, &job, "wake", 0, static_cast<int8_t>(round % 3));
        ASSERT_TRUE(pool->YieldWait(&job, 1, true, TT_INFINITE));
        job->Release();
    }
    pool->Stop();
}

TEST(ThreadPoolRace, QueueingOneJobFromTwoThreadsQueuesItOnce)
{
    PoolHolder pool;
    pool->Start(Params(1, THREADPOOL_FLAG_WORKERS_ONLY), "Twice");
    for (int round = 0; round < 200; ++round)
    {
        pool->Suspend();
        auto* job = new ProbeJob(JOBFLAG_NO_INLINE);
        testsupport::RunOnThreads(2, [&](int) { pool->QueueJob(job); });
        EXPECT_EQ(job->GetRefCount(), 2u); // the creator's and one queue's
        pool->Resume();
        CThreadedJob* wait[] = {job};
        ASSERT_TRUE(pool->YieldWait(wait, 1, true, TT_INFINITE));
        EXPECT_EQ(job->executed.load(), 1);
        while (job->GetRefCount() != 1)
            std::this_thread::yield();
        job->Release();
    }
    pool->Stop();
}

// Serial jobs of one pool never overlap, with workers or run inline by the queueing threads.
TEST(ThreadPoolConcurrent, SerialJobsNeverOverlap)
{
    for (int workers : {0, 3})
    {
        SCOPED_TRACE(workers);
        PoolHolder pool;
        pool->Start(Params(workers), "Serial");
        std::atomic<int> active{0};
        std::atomic<int> overlaps{0};
        std::atomic<int> ran{0};
        std::vector<CThreadedJob*> jobs(4 * 40);
        testsupport::RunOnThreads(4,
                                  [&](int thread)
                                  {
                                      for (int i = 0; i < 40; ++i)
                                      {
                                          pool->QueueStdFunction(
                                              [&]
                                              {
                                                  if (active.fetch_add(1) != 0)
                                                      overlaps.fetch_add(1);
                                                  for (int spin = 0; spin < 200; ++spin)
                                                      std::atomic_signal_fence(std::memory_order_seq_cst);
                                                  ran.fetch_add(1);
                                                  active.fetch_sub(1);
                                              },
                                              &jobs[thread * 40 + i], "serial", JOBFLAG_SERIAL,
                                              static_cast<int8_t>(i % 3));
                                      }
                                  });
        for (size_t i = 0; i < jobs.size(); i += 40)
            EXPECT_TRUE(pool->YieldWait(&jobs[i], 40, true, TT_INFINITE));
        EXPECT_EQ(ran.load(), 160);
        EXPECT_EQ(overlaps.load(), 0);
        for (CThreadedJob* job : jobs)
            job->Release();
        pool->Stop();
    }
}

TEST(ThreadPoolStress, SuspendResumeAndStopWhileJobsArrive)
{
    for (int round = 0; round < 6; ++round)
    {
        PoolHolder pool;
        pool->Start(Params(3), "Churn");
        std::atomic<bool> producing{true};
        std::vector<CThreadedJob*> jobs[2];
        std::thread suspender(
            [&]
            {
                while (producing.load())
                {
                    pool->Suspend();
                    std::this_thread::yield();
                    pool->Resume();
                }
            });
        testsupport::RunOnThreads(2,
                                  [&](int producer)
                                  {
                                      for (int i = 0; i < 300; ++i)
                                      {
                                          CThreadedJob* job = nullptr;
                                          pool->QueueStdFunction([] {}, &job, "churn",
                                                                 i % 4 == 0 ? JOBFLAG_SERIAL
                                                                            : JOBFLAG_NO_INLINE,
                                                                 static_cast<int8_t>(i % 3));
                                          jobs[producer].push_back(job);
                                      }
                                  });
        producing.store(false);
        suspender.join();
        if (round % 2)
            pool->Suspend(); // stopped while parked: Stop must wake the workers
        pool->Stop();
        for (auto& list : jobs)
        {
            EXPECT_TRUE(pool->YieldWait(list.data(), static_cast<int32_t>(list.size()), true, TT_INFINITE));
            for (CThreadedJob* job : list)
            {
                const uint32_t status = job->GetStatus();
                EXPECT_TRUE(status == JOBSTATUS_FINISHED || status == JOBSTATUS_ABORTED) << status;
                job->Release();
            }
        }
    }
}

} // namespace
