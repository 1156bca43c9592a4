// The thread pool: lock-free job queues, the work semaphore, queueing and waking, waits that help
// run jobs, serial jobs, per-frame jobs and the parallel call. Its workers are in
// jobthread_worker.cpp.
#include <cstring>
#include <new>

#include "vorl0/bufferstring.h"
#include "vorl0/commandline.h"
#include "vorl0/cpu.h"
#include "vorl0/dbg.h"
#include "vorl0/fibertools.h"
#include "vorl0/jobthread.h"
#include "vorl0/jobthread_internal.h"
#include "vorl0/logging.h"
#include "vorl0/memalloc.h"
#include "vorl0/memalloc_internal.h"
#include "vorl0/platform.h"
#include "vorl0/spin_backoff.h"

namespace
{

constexpr char kJobthreadFile[] = "vorl0/jobthread";
constexpr int32_t kMaxWaitHandles = 63;
constexpr int32_t kMultiWorkerInPlace = 48;
// A blocking take watches the count this many times (some tens of microseconds) before it sleeps,
// eight pauses between looks, the time slice given up on every 64th.
constexpr uint32_t kWatchPasses = 512;
constexpr SpinCounts_t kWatchSpinCounts{8, 8, 64, 0};

std::atomic<int32_t> s_nCompletedJobReports{0};

} // namespace

// ---- WorkSemaphore_t -----------------------------------------------------------------------------

void WorkSemaphore_t::Signal(int32_t count)
{
    const int32_t before = m_nCount.fetch_add(count, std::memory_order_acq_rel);
    if (before < 0)
        m_Semaphore.Release(count < -before ? count : -before);
}

bool WorkSemaphore_t::TryTake()
{
    int32_t count = m_nCount.load(std::memory_order_acquire);
    while (count >= 1)
    {
        if (m_nCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel))
            return true;
        Spin_Pause();
    }
    return false;
}

void WorkSemaphore_t::TakeBlocking()
{
    // The count is watched for a while before this thread commits to sleeping: in a busy pool the
    // next unit comes within microseconds, and a unit taken here costs neither side a round
    // through the OS semaphore (which a committed sleeper makes every Signal take). Now and then
    // the time slice is offered up: on a loaded machine the thread that is to queue the work may
    // be waiting for a processor.
    // Spaced reads: every read takes the line from the producer, whose next Signal must then win
    // it back.
    CSpinBackoff watch(kWatchSpinCounts);
    for (uint32_t pass = 1; pass <= kWatchPasses; ++pass)
    {
        if (TryTake())
            return;
        watch.Pause(Thread_Yield);
    }
    if (m_nCount.fetch_sub(1, std::memory_order_acq_rel) > 0)
        return;
    while (!Thread_WaitHandle(m_Semaphore.GetHandle(), TT_INFINITE))
    {
    }
}

// ---- construction and destruction ------------------------------------------------------------

CThreadPool::CThreadPool(bool fibersEnabled)
    : m_PerFrameJobListMutex("CThreadPool::m_PerFrameJobListMutex"), m_nIdleWorkers(0),
      m_nSerialPending(0), m_SerialQueues{}, m_nQueueUsers(0), m_nHelpingWaiters(0), m_PoolEvent(false),
      m_bQueuesOpen(0), m_pJobQueues(nullptr), m_pWorkSemaphore(nullptr),
      m_SuspendMutex("CThreadPool::m_SuspendMutex"), m_nSuspendCount(0), m_bWorkersOnly(0),
      m_bFibersEnabled(fibersEnabled ? 1 : 0), m_bParking(0), m_bWorkersLeaving(0),
      m_StartStopMutex("CThreadPool::m_StartStopMutex")
{
    MakeQueues(m_SerialQueues);
    // The fiber scheduler outlives every pool that may register with it.
    FiberJobPool_Acquire();
    m_PerFrameJobs.Memory().EnsureCapacity(2048);
}

CThreadPool::~CThreadPool()
{
    Destroy();
}

void CThreadPool::Destroy()
{
    // Freed under a job on one of its own workers, the pool would be pulled from under them.
    if (!CThreadPool::Stop())
        Plat_FatalErrorMsg("%s: the last reference was released by a job on one of the pool's own workers\n",
                           "CThreadPool::Destroy");
    FiberJobPool_Release();
    m_Workers.Memory().Purge();
    if (JobQueue_t** queues = m_pJobQueues.exchange(nullptr))
    {
        DrainQueues(queues);
        Allocator()->Free(queues);
    }
    if (m_SerialQueues[0])
    {
        DrainQueues(m_SerialQueues);
        for (JobQueue_t*& queue : m_SerialQueues)
            queue = nullptr;
    }
    // Each entry holds a reference that FinishPerFrameJobs never got to drop.
    m_PerFrameJobListMutex.Lock();
    for (int i = 0; i < m_PerFrameJobs.Count(); ++i)
        m_PerFrameJobs[i]->Release();
    m_PerFrameJobs.RemoveAll();
    m_PerFrameJobs.Memory().Purge();
    m_PerFrameJobListMutex.Unlock();
    delete m_pWorkSemaphore;
    m_pWorkSemaphore = nullptr;
}

void* CThreadPool::operator new(size_t size)
{
    return MemAlloc_RetryOrReport(size, [size] { return AlignedAlloc(size, 64); });
}

void CThreadPool::operator delete(void* block)
{
    AlignedFree(block);
}

void CThreadPool::MakeQueues(JobQueue_t** queues)
{
    for (int i = 0; i < kJobPriorities; ++i)
    {
        void* block =
            MemAlloc_RetryOrReport(sizeof(JobQueue_t), [] { return AlignedAlloc(sizeof(JobQueue_t), 64); });
        queues[i] = new (block) JobQueue_t;
    }
}

CThreadedJob* ThreadPoolInternals::TakeFromQueues(JobQueue_t* const* queues)
{
    for (int priority = kJobPriorities - 1; priority >= 0; --priority)
    {
        if (CThreadedJob* job = queues[priority]->Take())
            return job;
    }
    return nullptr;
}

void ThreadPoolInternals::CancelOrRelease(CThreadedJob* job)
{
    if (job->IsPending())
        job->Cancel();
    job->Release();
}

void CThreadPool::DrainQueues(JobQueue_t** queues)
{
    while (CThreadedJob* job = ThreadPoolInternals::TakeFromQueues(queues))
        ThreadPoolInternals::CancelOrRelease(job);
    for (int i = 0; i < kJobPriorities; ++i)
    {
        queues[i]->~JobQueue_t();
        AlignedFree(queues[i]);
    }
}

// ---- the way into the queues ----------------------------------------------------------------------

bool CThreadPool::EnterQueues()
{
    // A look first: once Stop has closed the way, callers stay out without adding to the count
    // that it waits on.
    if (!AreQueuesOpen())
        return false;
    // Counted in, then the flag again; Stop clears the flag, then reads the count. In the single
    // order of these four, either this call sees the flag cleared or Stop sees it counted.
    m_nQueueUsers.fetch_add(1, std::memory_order_seq_cst);
    if (m_bQueuesOpen.load(std::memory_order_seq_cst))
        return true;
    LeaveQueues();
    return false;
}

void CThreadPool::CloseQueues()
{
    m_bQueuesOpen.store(0, std::memory_order_seq_cst);
    // Those inside are a few queue operations from leaving; none runs a job there.
    while (m_nQueueUsers.load(std::memory_order_seq_cst) != 0)
        Thread_Yield();
}

// ---- queueing -------------------------------------------------------------------------------

bool CThreadPool::InsertQueued(CThreadedJob* job)
{
    if (!EnterQueues())
        return false;
    job->AddRef();
    JobQueue_t** queues = m_pJobQueues.load(std::memory_order_acquire);
    queues[JobPriority_Clamp(job->m_nPriority)]->Push(job);
    LeaveQueues();
    // Outside: the semaphore outlives a Stop that begins now, and a waiter about to help takes the
    // unit no later than it would have without the count.
    WakeForPushed(1);
    return true;
}

void CThreadPool::WakeForPushed(int32_t count)
{
    if (m_pWorkSemaphore && count > 0)
        m_pWorkSemaphore->Signal(count);
    if (m_nHelpingWaiters.load(std::memory_order_acquire) != 0 &&
        m_nIdleWorkers.load(std::memory_order_acquire) == 0)
        m_PoolEvent.Set();
}

void CThreadPool::InsertJob(CThreadedJob* job)
{
    // A pool stopping since the caller looked runs the job here, as a pool without workers does.
    if (!(job->m_nFlags & JOBFLAG_SERIAL))
    {
        if (!InsertQueued(job))
            job->Execute();
        return;
    }
    job->AddRef();
    m_SerialQueues[JobPriority_Clamp(job->m_nPriority)]->Push(job);
    if (m_nSerialPending.fetch_add(1, std::memory_order_acq_rel) != 0)
        return; // an executor is on its way and will take this job too
    auto* executor = new CSerialJobExecutor;
    executor->m_pPool = this;
    executor->m_nStatus.store(JOBSTATUS_QUEUED, std::memory_order_release);
    if (!InsertQueued(executor))
        executor->Execute(); // no workers: this thread runs the serial jobs, still one at a time
    executor->Release();
}

void CThreadPool::QueueJob(CThreadedJob* job)
{
    if (!job)
        return;
    const bool serial = (job->m_nFlags & JOBFLAG_SERIAL) != 0;
    // Only a look: InsertQueued settles whether the queues are still there.
    if (!AreQueuesOpen() && !serial)
    {
        job->Execute();
        return;
    }
    bool raisePriority = false;
    if (!serial && !IsWorkersOnly() && !(job->m_nFlags & JOBFLAG_NO_INLINE))
    {
        if (GetIdleWorkerCount() == 0)
        {
            job->Execute();
            return;
        }
        raisePriority = true;
    }
    // Only the caller that moves the job out of unqueued may queue it: a job in a queue has one
    // link and cannot be in a second queue.
    uint32_t status = JOBSTATUS_UNQUEUED;
    if (!job->m_nStatus.compare_exchange_strong(status, JOBSTATUS_QUEUED, std::memory_order_acq_rel))
    {
        if (status != JOBSTATUS_QUEUED && s_nCompletedJobReports.load(std::memory_order_relaxed) < 1)
        {
            s_nCompletedJobReports.fetch_add(1, std::memory_order_relaxed);
            Logging_ReportWarning("Attempted to add job to job queue that has already been completed\n");
        }
        return;
    }
    if (raisePriority)
        job->m_nPriority = 2;
    job->m_pPool = this;
    InsertJob(job);
}

void CThreadPool::QueuePerFrameJob(CThreadedJob* job)
{
    m_PerFrameJobListMutex.Lock();
    job->AddRef();
    m_PerFrameJobs.AddToTail(job);
    m_PerFrameJobListMutex.Unlock();
    QueueJob(job);
}

bool CThreadPool::FinishPerFrameJobs()
{
    bool result = false;
    CUtlGrowableArray<CThreadedJob*> batch;
    for (;;)
    {
        m_PerFrameJobListMutex.Lock();
        const int count = m_PerFrameJobs.Count();
        if (count == 0)
        {
            m_PerFrameJobListMutex.Unlock();
            break;
        }
        CUtlMemory<CThreadedJob*>::InsertWithGrow(batch, 0, count);
        std::memcpy(batch.Base(), m_PerFrameJobs.Base(), sizeof(CThreadedJob*) * static_cast<size_t>(count));
        m_PerFrameJobs.RemoveAll();
        m_PerFrameJobListMutex.Unlock();

        result = YieldWait(batch.Base(), count, true, TT_INFINITE);
        for (int i = 0; i < count; ++i)
            batch[i]->Release();
        batch.RemoveAll();
    }
    return result;
}

void CThreadPool::QueueStdFunction(const std::function<void()>& function, CThreadedJob** outJob,
                                   const char* name, uint8_t flags, int8_t priority)
{
    auto* job = new CPooledStdFunctionJob(function);
    job->m_nPriority = JobPriority_Clamp(priority);
    job->SetDescription(name);
    job->m_nFlags = flags;
    if (flags & JOBFLAG_PER_FRAME)
        QueuePerFrameJob(job);
    else
        QueueJob(job);
    if (outJob)
        *outJob = job;
    else
        job->Release();
}

void CThreadPool::WakeWorker()
{
    if (m_pWorkSemaphore)
        m_pWorkSemaphore->Signal(1);
}

// ---- taking and running ---------------------------------------------------------------------------

bool CThreadPool::WaitForWork(CThreadedJob** out, int32_t /*workerIndex*/, bool block)
{
    *out = nullptr;
    if (block)
        m_pWorkSemaphore->TakeBlocking();
    else if (!m_pWorkSemaphore->TryTake())
        return false;
    *out = ThreadPoolInternals::TakeFromQueues(m_pJobQueues.load(std::memory_order_acquire));
    return *out != nullptr;
}

void ThreadPoolInternals::RunTakenJob(CThreadedJob* job)
{
    // A job whose lock is busy is being executed or cancelled elsewhere.
    if (job->IsPending() && job->m_Mutex.TryLock())
    {
        job->Execute();
        job->m_Mutex.Unlock();
    }
    job->Release();
}

bool CThreadPool::TryExecuteOne()
{
    // The semaphore, once made, lives as long as the pool; the queues only while counted in. A
    // helper that meets a stopping pool stops helping, and the job it took runs outside, so Stop
    // never waits for a job body.
    if (!AreQueuesOpen() || !m_pWorkSemaphore->TryTake())
        return false;
    CThreadedJob* job = nullptr;
    const bool entered = EnterQueues();
    if (entered)
    {
        job = ThreadPoolInternals::TakeFromQueues(m_pJobQueues.load(std::memory_order_acquire));
        LeaveQueues();
    }
    if (!job)
    {
        // A unit without a job may be the wake-up of a fiber made ready, which only a worker can
        // run, or one that a stopping pool sent a worker to see its exit request: it goes on to
        // the workers instead of ending here.
        if (m_bFibersEnabled || !entered)
            m_pWorkSemaphore->Signal(1);
        return false;
    }
    ThreadPoolInternals::RunTakenJob(job);
    return true;
}

void CThreadPool::CSerialJobExecutor::ExecuteBody()
{
    RunQueue(m_pPool, this);
}

void CThreadPool::CSerialJobExecutor::CleanupBody()
{
    // Cancelled before it ran (drained by Stop, or held by a worker told to leave): the serial
    // jobs it was on its way to run are cancelled in its place. Only the executor takes them and
    // lowers the pending count, so an executor running elsewhere meanwhile, or the next serial
    // job, always finds the count and the queues in step.
    if (GetStatus() != JOBSTATUS_EXECUTING)
        TakeQueue(m_pPool, false);
}

void CThreadPool::CSerialJobExecutor::RunQueue(CThreadPool* pool, CSerialJobExecutor* /*executor*/)
{
    TakeQueue(pool, true);
}

void CThreadPool::CSerialJobExecutor::TakeQueue(CThreadPool* pool, bool run)
{
    do
    {
        if (CThreadedJob* job = ThreadPoolInternals::TakeFromQueues(pool->m_SerialQueues))
        {
            if (run)
                ThreadPoolInternals::RunTakenJob(job);
            else
                ThreadPoolInternals::CancelOrRelease(job);
        }
    } while (pool->m_nSerialPending.fetch_sub(1, std::memory_order_acq_rel) > 1);
}

static_assert(sizeof(CThreadPool::CSerialJobExecutor) <= 144, "one object per block of its pool");

void* CThreadPool::CSerialJobExecutor::operator new(size_t size)
{
    return JobPool_Alloc(g_SerialJobExecutorPool, size);
}

void CThreadPool::CSerialJobExecutor::operator delete(void* block)
{
    g_SerialJobExecutorPool.Free(block);
}

// ---- waiting --------------------------------------------------------------------------------------

bool CThreadPool::YieldWaitForObjects(const HANDLE* handles, const uint32_t* kinds, int32_t count,
                                      bool waitAll, uint32_t timeoutMs, ThreadHandleList_t** cache)
{
    if (count > kMaxWaitHandles)
        return false;
    const uint64_t start = (timeoutMs != 0 && timeoutMs != TT_INFINITE) ? Plat_GetTicks() : 0;
    const bool useCache = timeoutMs != 0 && (count == 1 || !waitAll) && cache && AreQueuesOpen();

    HANDLE localHandles[kMaxWaitHandles + 1];
    uint32_t localKinds[kMaxWaitHandles + 1];
    if (!(useCache && *cache))
    {
        for (int32_t i = 0; i < count; ++i)
        {
            localHandles[i] = handles[i];
            localKinds[i] = kinds[i];
        }
    }

    const bool helping = timeoutMs != 0 && !IsWorkersOnly();
    int32_t n = count;
    uint32_t flags = 0;
    if (helping)
    {
        m_nHelpingWaiters.fetch_add(1, std::memory_order_acq_rel);
        localHandles[count] = m_PoolEvent.GetHandle();
        localKinds[count] = m_PoolEvent.GetKind();
        n = count + 1;
    }
    else if (waitAll)
    {
        flags = TT_WAIT_ALL;
    }
    if (useCache && !*cache)
        *cache = CThreadMultiWaitEvent::CreateHandleList(localHandles, localKinds, n);
    const ThreadHandleList_t* list = useCache ? *cache : nullptr;

    bool result = false;
    uint32_t remaining = timeoutMs;
    bool useTimeout = true;
    for (;;)
    {
        if (helping)
            useTimeout = !TryExecuteOne();
        uint64_t mask = 0;
        const int64_t waited = Thread_WaitForHandles(list, localHandles, static_cast<uint32_t>(n), flags,
                                                     &mask, useTimeout ? remaining : 0);
        if (waited < 0)
            break;
        if (waited > 0)
        {
            const uint64_t callers = count >= 64 ? ~0ull : (1ull << count) - 1;
            if (!waitAll && (mask & callers))
            {
                result = true;
                break;
            }
            if (waitAll)
            {
                if ((mask & callers) == callers)
                {
                    result = true;
                    break;
                }
                if (count > 1 && (mask & callers))
                {
                    // The wait-any reported one caller handle (and consumed it): wait for the rest.
                    int32_t kept = 0;
                    for (int32_t i = 0; i < n; ++i)
                    {
                        if (i < count && (mask >> i & 1))
                            continue;
                        localHandles[kept] = localHandles[i];
                        localKinds[kept] = localKinds[i];
                        ++kept;
                    }
                    const int32_t removed = n - kept;
                    count -= removed;
                    n = kept;
                }
            }
        }
        if (timeoutMs == TT_INFINITE)
            continue;
        if (timeoutMs == 0)
            break;
        const uint64_t elapsed = Plat_TicksToMilliseconds(start, Plat_GetTicks());
        if (elapsed >= timeoutMs)
            break;
        remaining = timeoutMs - static_cast<uint32_t>(elapsed);
    }
    if (helping)
        m_nHelpingWaiters.fetch_sub(1, std::memory_order_acq_rel);
    return result;
}

bool CThreadPool::YieldWait(CThreadedJob** jobs, int32_t count, bool waitAll, uint32_t timeoutMs)
{
    // Nothing to wait for: the settling loop below would otherwise spin until its fatal limit.
    if (count <= 0)
        return true;
    if (count >= kMaxWaitHandles)
    {
        if (!waitAll)
            return false;
        for (int32_t i = 0; i < count; ++i)
        {
            if (jobs[i]->IsPending())
                g_pThreadPool->YieldWait(&jobs[i], 1, true, TT_INFINITE);
        }
        return true;
    }

    auto doneTest = [&]
    {
        int32_t done = 0;
        for (int32_t i = 0; i < count; ++i)
            done += jobs[i]->IsPending() ? 0 : 1;
        return waitAll ? done == count : done > 0;
    };
    if (doneTest())
        return true;
    // A waiter that may help runs what is queued before it sets up events to wait on: the jobs
    // waited for are often among those queued, and once they are done no event is taken, set or
    // waited on. Only an unlimited wait does so, since a helper does not look at the clock.
    if (timeoutMs == TT_INFINITE && !IsWorkersOnly())
    {
        while (TryExecuteOne())
        {
            if (doneTest())
                return true;
        }
    }

    for (int32_t i = 0; i < count; ++i)
    {
        if (jobs[i]->IsPending())
            jobs[i]->EnsureCompletionEvent();
    }
    JobStoreLoadBarrier();

    HANDLE handles[kMaxWaitHandles];
    uint32_t kinds[kMaxWaitHandles];
    int32_t collected = 0;
    for (int32_t i = 0; i < count; ++i)
    {
        if (!jobs[i]->IsPending())
            continue;
        CThreadMultiWaitEvent* event = jobs[i]->GetCompletionEvent();
        handles[collected] = event->GetHandle();
        kinds[collected] = event->GetKind();
        ++collected;
    }
    if (collected && !YieldWaitForObjects(handles, kinds, collected, waitAll, timeoutMs, nullptr))
        return false;

    // The events are set at signalling; the final status follows right after.
    uint64_t startTicks = 0;
    bool first = true;
    for (;;)
    {
        if (doneTest())
            return true;
        Spin_Pause();
        JobStoreLoadBarrier();
        const uint64_t now = Plat_GetTicks();
        if (first)
        {
            startTicks = now;
            first = false;
            continue;
        }
        const uint64_t elapsed = Plat_TicksToMilliseconds(startTicks, now);
        if (elapsed > 1000)
        {
            if (Logging_IsChannelEnabled(LOG_GENERAL, LS_ERROR))
            {
                LogSourceLocation_t location;
                Logging_Log(LOG_GENERAL, LS_ERROR,
                            &location.Init(kJobthreadFile, 1024, "CThreadPool::YieldWait"),
                            "%s: Unable to progress %d jobs to finished state (%llums elapsed)\n",
                            "CThreadPool::YieldWait", count, static_cast<unsigned long long>(elapsed));
            }
            Plat_FatalExit();
        }
        if (elapsed >= 50)
            Thread_Yield();
    }
}

// ---- the parallel call --------------------------------------------------------------------------

void CThreadPool::ExecuteMultiWorker(IMultiWorkerCallable* callable, int32_t count, const char* name,
                                     int8_t priority)
{
    // Stopping counts as no workers. Counted in, the workers and the queues stay until it leaves.
    if (!EnterQueues())
    {
        callable->Run(0);
        return;
    }
    JobQueue_t** queues = m_pJobQueues.load(std::memory_order_acquire);
    const int32_t shares = count >= 1 ? count - 1 : GetWorkerCount();
    const int8_t queuePriority = JobPriority_Clamp(priority);

    CExecMultiWorkerJob* inPlace[kMultiWorkerInPlace];
    CUtlGrowableArray<CExecMultiWorkerJob*> jobs;
    jobs.Memory().SetGrowableExternalBuffer(inPlace, kMultiWorkerInPlace);
    for (int32_t share = 1; share <= shares; ++share)
    {
        auto* job = new CExecMultiWorkerJob(callable, share);
        job->m_nPriority = queuePriority;
        job->SetDescription(name);
        job->AddRef(); // the creation reference becomes the queue's
        jobs.AddToTail(job);
        job->m_pPool = this;
        job->m_nStatus.store(JOBSTATUS_QUEUED, std::memory_order_release);
        queues[queuePriority]->Push(job);
    }
    LeaveQueues();
    WakeForPushed(shares);

    callable->Run(0);

    // Shares nobody started are cancelled: the shares that ran did the work among themselves.
    for (int32_t i = 0; i < jobs.Count(); ++i)
    {
        CExecMultiWorkerJob* job = jobs[i];
        if (job->IsPending())
            job->Cancel();
        job->Release();
    }
}

// ---- counts ----------------------------------------------------------------------------------------

int32_t CThreadPool::GetWorkerCount()
{
    return m_Workers.Count();
}

int32_t CThreadPool::GetIdleWorkerCount()
{
    return m_nIdleWorkers.load(std::memory_order_acquire);
}
static_assert(alignof(CThreadPool) == 64, "the pool starts a cache line");
