// The pool's workers: start, stop, suspension and the worker loop.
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

namespace
{
constexpr char kJobthreadFile[] = "vorl0/jobthread";
// A helping waiter may take the unit that was meant to wake a worker; until the worker reacts,
// it is signalled again this often.
constexpr uint32_t kRewakeEveryYields = 64;
constexpr uint32_t kRewakeEveryMs = 10;

int32_t ClampInt(int64_t value, int64_t low, int64_t high)
{
    return static_cast<int32_t>(value < low ? low : (value > high ? high : value));
}

[[noreturn]] void StartedAlready()
{
    if (Logging_IsChannelEnabled(LOG_GENERAL, LS_ERROR))
    {
        LogSourceLocation_t location;
        Logging_Log(LOG_GENERAL, LS_ERROR, &location.Init(kJobthreadFile, 1364, "CThreadPool::Start"),
                    "CThreadPool::Start called and it was already initialized.");
    }
    Plat_FatalExit();
}
} // namespace

bool CThreadPool::Start(const ThreadPoolStartParams_t& params)
{
    return Start(params, nullptr);
}

bool CThreadPool::Start(const ThreadPoolStartParams_t& params, const char* name)
{
    const bool spew = CommandLine_Get()->HasOption("-spew_detailed_cpu_info");
    // For a job on one of the workers the pool is started; asked before the lock, which a Stop
    // holds while it waits for that job's worker.
    if (IsWorkerThread())
        StartedAlready();
    m_StartStopMutex.Lock();
    if (GetWorkerCount() > 0)
        StartedAlready();
    m_bWorkersOnly.store((params.m_nFlags & THREADPOOL_FLAG_WORKERS_ONLY) ? 1 : 0, std::memory_order_relaxed);
    const char* poolName = name ? name : "CmpJob";
    int64_t threads = params.m_nThreads;
    if (threads < 0)
        threads = static_cast<int64_t>(CpuInfo_Build()->m_nPhysicalProcessors) - 1;
    const int32_t n = ClampInt(threads, 0, INT32_MAX);
    if (spew)
        Logging_GeneralMessage("Thread pool %s requested %d threads, using %u\n", poolName, params.m_nThreads,
                               static_cast<unsigned>(n));
    if (n < 1)
    {
        m_StartStopMutex.Unlock();
        return true;
    }

    const uint32_t stackSize = params.m_nStackSize < 0 ? 0 : static_cast<uint32_t>(params.m_nStackSize);
    // Outside the normal range the workers keep the normal priority, not the nearest bound.
    const int32_t priority = params.m_nPriority >= -2 && params.m_nPriority <= 2 ? params.m_nPriority : 0;
    m_Workers.Memory().EnsureCapacity(n);
    auto** queues = static_cast<JobQueue_t**>(MemAlloc_AllocOrReport(sizeof(JobQueue_t*) * kJobPriorities));
    MakeQueues(queues);
    if (JobQueue_t** old = m_pJobQueues.exchange(queues, std::memory_order_acq_rel))
    {
        DrainQueues(old);
        Allocator()->Free(old);
    }
    // Made once and kept until the pool is destroyed (see Stop); units left from an earlier run
    // only wake a worker to find no job.
    if (!m_pWorkSemaphore)
        m_pWorkSemaphore = new WorkSemaphore_t;
    for (int32_t i = 0; i < n; ++i)
    {
        auto* worker = new CJobThread(this, i + 1, m_bFibersEnabled != 0);
        CBufferStringN<80> workerName;
        workerName.Format("%s/%d", poolName, i);
        worker->SetName(workerName.Get());
        worker->Start(stackSize, priority); // a worker that fails to start stays without a thread
        // Suspend and Resume read the workers under this mutex, each one whole once it is there.
        m_SuspendMutex.Lock();
        m_Workers.AddToTail(worker);
        m_SuspendMutex.Unlock();
    }
    m_bQueuesOpen.store(1, std::memory_order_release);
    if (m_bFibersEnabled)
        g_pFiberJobPool->RegisterWorkerPool(this);
    m_StartStopMutex.Unlock();
    return true;
}

bool CThreadPool::RefusedOnOwnWorker(const char* function, const char* consequence)
{
    if (!IsWorkerThread())
        return false;
    Logging_ReportWarning(
        "%s: called from a job on one of the pool's own workers, which would wait for itself; %s\n", function,
        consequence);
    return true;
}

bool CThreadPool::Stop()
{
    if (RefusedOnOwnWorker("CThreadPool::Stop", "the pool keeps running"))
        return false;
    // A second Stop waits here for the first to finish, and a Start for both.
    m_StartStopMutex.Lock();
    // A pool never started, started without workers or stopped already has no queue or
    // semaphore to touch, and was never registered with the fiber scheduler.
    if (!WasStarted())
    {
        m_StartStopMutex.Unlock();
        return true;
    }
    if (m_bFibersEnabled)
        g_pFiberJobPool->UnregisterWorkerPool(this);

    // The workers are told to leave under the suspend mutex, but it is not held while they go: a
    // job still running may call Resume. A Suspend under way holds the mutex until every worker
    // has parked, so none of them leaves instead of parking; Suspend and Resume after this point
    // leave the workers alone.
    m_SuspendMutex.Lock();
    const int32_t workers = GetWorkerCount();
    m_bWorkersLeaving = 1;
    for (int32_t i = 0; i < workers; ++i)
        m_Workers[i]->m_bExitRequest.store(1, std::memory_order_release);
    // Parked workers must wake to see the request.
    if (m_nSuspendCount.load(std::memory_order_relaxed) > 0)
    {
        m_nSuspendCount.store(0, std::memory_order_relaxed);
        for (int32_t i = 0; i < workers; ++i)
        {
            if (m_Workers[i]->GetThreadHandle())
                m_Workers[i]->Resume();
        }
    }
    m_SuspendMutex.Unlock();
    m_pWorkSemaphore->Signal(workers);

    // Only now is the way into the queues closed: until the workers were told to leave, a job
    // waiting for jobs it queued could still help run them (a Suspend under way waited for it).
    // From here on producers run their jobs themselves and helpers stop helping, so nothing more
    // reaches the queues; what is in them is cancelled at once, since a job on a worker may be
    // waiting for it and only a worker could still run it.
    CloseQueues();
    JobQueue_t** const queues = m_pJobQueues.load(std::memory_order_acquire);
    while (CThreadedJob* job = ThreadPoolInternals::TakeFromQueues(queues))
        ThreadPoolInternals::CancelOrRelease(job);

    for (int32_t i = 0; i < workers; ++i)
    {
        CJobThread* worker = m_Workers[i];
        if (HANDLE thread = worker->GetThreadHandle())
        {
            while (!Thread_WaitHandle(thread, kRewakeEveryMs))
                m_pWorkSemaphore->Signal(1);
        }
        worker->Join();
        delete worker;
    }
    m_SuspendMutex.Lock();
    m_Workers.RemoveAll();
    m_bWorkersLeaving = 0;
    m_SuspendMutex.Unlock();

    // Serial jobs are left to their executor: one that is still queued was cancelled above and
    // cancels them; one running on another thread (a helper, or a producer since the queues
    // closed) runs them. Emptying the serial queues and zeroing the pending count here would break
    // the count for such an executor, and a later serial job would wait for ever.
    m_nIdleWorkers.exchange(0);

    if (JobQueue_t** detached = m_pJobQueues.exchange(nullptr, std::memory_order_acq_rel))
    {
        DrainQueues(detached);
        Allocator()->Free(detached);
    }
    // The work semaphore stays for the next Start and goes with the pool: a producer that queued
    // just before the way closed may still be signalling it, and a helper may still take from it
    // (and gives the unit back when it finds the way closed).
    m_StartStopMutex.Unlock();
    return true;
}

bool CThreadPool::IsWorkerThread()
{
    // The calling thread's own record answers: the workers array may be emptied and its workers
    // deleted meanwhile by a Stop on another thread.
    const auto* worker = dynamic_cast<const CJobThread*>(CThread::GetCurrent());
    return worker && worker->m_pPool == this;
}

bool CThreadPool::LockSuspendState()
{
    if (!IsWorkerThread())
    {
        m_SuspendMutex.Lock();
        return true;
    }
    while (!m_SuspendMutex.TryLock())
    {
        if (m_bParking.load(std::memory_order_acquire))
            return false;
        Thread_Yield();
    }
    return true;
}

uint32_t CThreadPool::Suspend()
{
    if (RefusedOnOwnWorker("CThreadPool::Suspend", "the pool is not suspended"))
        return m_nSuspendCount.load(std::memory_order_relaxed);
    m_SuspendMutex.Lock();
    const uint32_t before = m_nSuspendCount.load(std::memory_order_relaxed);
    if (before == 0 && !m_bWorkersLeaving)
    {
        // Until it has counted, the pool is not suspended: a job's Resume meanwhile comes first.
        m_bParking.store(1, std::memory_order_release);
        const int32_t workers = GetWorkerCount();
        for (int32_t i = 0; i < workers; ++i)
            m_Workers[i]->m_bSuspendRequest.store(1, std::memory_order_release);
        if (m_pWorkSemaphore)
            m_pWorkSemaphore->Signal(workers);
        for (int32_t i = 0; i < workers; ++i)
        {
            CJobThread* worker = m_Workers[i];
            // A worker without a thread never parks.
            if (!worker->GetThreadHandle())
                continue;
            for (uint32_t yields = 1; worker->IsSuspendEventSignalled(); ++yields)
            {
                Thread_Yield();
                if (yields % kRewakeEveryYields == 0)
                    m_pWorkSemaphore->Signal(1);
            }
        }
    }
    m_nSuspendCount.store(before + 1, std::memory_order_relaxed);
    m_bParking.store(0, std::memory_order_release);
    m_SuspendMutex.Unlock();
    return before;
}

uint32_t CThreadPool::Resume()
{
    if (!LockSuspendState())
        return 0;
    const uint32_t before = m_nSuspendCount.load(std::memory_order_relaxed);
    // Unpaired: wrapping the count would keep the next Suspend from parking anybody.
    if (before == 0)
    {
        m_SuspendMutex.Unlock();
        return 0;
    }
    m_nSuspendCount.store(before - 1, std::memory_order_relaxed);
    if (before == 1 && !m_bWorkersLeaving)
    {
        for (int32_t i = 0; i < GetWorkerCount(); ++i)
        {
            if (m_Workers[i]->GetThreadHandle())
                m_Workers[i]->Resume();
        }
    }
    m_SuspendMutex.Unlock();
    return before;
}

namespace
{
// A fiber that yielded back to this worker goes back to the scheduler for whoever can run it.
void GiveBackFiber(FiberRecord_t*& fiber)
{
    if (!fiber)
        return;
    g_pFiberJobPool->MakeFiberReady(fiber, true);
    fiber = nullptr;
}
} // namespace

int32_t CJobThread::Run()
{
    CThreadPool* const pool = m_pPool;
    FiberRecord_t* fiber = nullptr; // the fiber that last yielded back to this worker
    bool blocking = true;
    for (;;)
    {
        bool keepTaking;
        do
        {
            CThreadedJob* job = nullptr;
            if (blocking)
            {
                pool->m_nIdleWorkers.fetch_add(1, std::memory_order_acq_rel);
                pool->WaitForWork(&job, m_nWorkerIndex, true);
                pool->m_nIdleWorkers.fetch_sub(1, std::memory_order_acq_rel);
            }
            else
            {
                pool->WaitForWork(&job, m_nWorkerIndex, false);
            }
            blocking = job == nullptr;
            keepTaking = job != nullptr;

            if (m_bExitRequest.load(std::memory_order_acquire))
            {
                // Dropping a taken job would leave its waiters waiting for ever, and a fiber
                // kept here would never be resumed.
                if (job)
                    ThreadPoolInternals::CancelOrRelease(job);
                GiveBackFiber(fiber);
                return 0;
            }
            if (m_bSuspendRequest.load(std::memory_order_acquire))
            {
                // Parking with a taken job or a held fiber would keep it from everybody until
                // Resume.
                if (job)
                {
                    ThreadPoolInternals::RunTakenJob(job);
                    job = nullptr;
                }
                GiveBackFiber(fiber);
                m_bSuspendRequest.store(0, std::memory_order_release);
                SuspendSelf();
                keepTaking = true;
            }
            if (job)
            {
                GiveBackFiber(fiber);
                ThreadPoolInternals::RunTakenJob(job);
            }
        } while (keepTaking);

        // The last take found nothing: the next one blocks, unless there are fibers to run. That
        // is asked also after a pass that ran jobs: its last take may have used up the wake-up
        // that a fiber made ready was sending, and no other worker would come for that fiber.
        if (!m_bFibersEnabled)
            continue;
        if (fiber && !Fiber_IsRunnable(fiber))
            GiveBackFiber(fiber);
        if (!fiber)
        {
            bool anyWaiting = false;
            fiber = g_pFiberJobPool->FindRunnableFiber(&anyWaiting);
            if (!fiber)
            {
                blocking = !anyWaiting;
                if (anyWaiting)
                    Thread_SleepMs(0);
                continue;
            }
            blocking = false;
        }
        // Either way the next pass must not block before it has looked for fibers again: while
        // this fiber ran, this worker's takes may have used up the wake-ups of others made ready.
        blocking = false;
        if (!Fiber_Resume(fiber, 0))
            continue; // it yielded: keep it
        if (fiber->m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            Fiber_FreeRecord(fiber);
        fiber = nullptr;
    }
}

bool CGlobalThreadPool::Start(const ThreadPoolStartParams_t& params)
{
    ThreadPoolStartParams_t copy = params;
    const int64_t threads = static_cast<int64_t>(CommandLine_Get()->OptionValue("-threads", -1)) - 1;
    // The option's value is the user's to type: a count no machine has would start that many
    // threads and exhaust the process.
    if (threads >= 0)
        copy.m_nThreads = ClampInt(threads, 0, kGlobalThreadPoolMaxWorkersFromOption);
    return CThreadPool::Start(copy, "GlobPool");
}
