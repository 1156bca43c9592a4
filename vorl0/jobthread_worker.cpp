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
} // namespace

bool CThreadPool::Start(const ThreadPoolStartParams_t& params)
{
    return Start(params, nullptr);
}

bool CThreadPool::Start(const ThreadPoolStartParams_t& params, const char* name)
{
    const bool spew = CommandLine_Get()->HasOption("-spew_detailed_cpu_info");
    m_bWorkersOnly = (params.m_nFlags & THREADPOOL_FLAG_WORKERS_ONLY) ? 1 : 0;
    if (GetWorkerCount() > 0)
    {
        if (Logging_IsChannelEnabled(LOG_GENERAL, LS_ERROR))
        {
            LogSourceLocation_t location;
            Logging_Log(LOG_GENERAL, LS_ERROR, &location.Init(kJobthreadFile, 1364, "CThreadPool::Start"),
                        "CThreadPool::Start called and it was already initialized.");
        }
        Plat_FatalExit();
    }
    const char* poolName = name ? name : "CmpJob";
    int64_t threads = params.m_nThreads;
    if (threads < 0)
        threads = static_cast<int64_t>(CpuInfo_Build()->m_nPhysicalProcessors) - 1;
    const int32_t n = ClampInt(threads, 0, INT32_MAX);
    if (spew)
        Logging_GeneralMessage("Thread pool %s requested %d threads, using %u\n", poolName, params.m_nThreads,
                               static_cast<unsigned>(n));
    if (n < 1)
        return true;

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
        m_Workers.AddToTail(worker);
        CBufferStringN<80> workerName;
        workerName.Format("%s/%d", poolName, i);
        worker->SetName(workerName.Get());
        worker->Start(stackSize, priority); // a worker that fails to start stays without a thread
    }
    m_bQueuesOpen.store(1, std::memory_order_release);
    if (m_bFibersEnabled)
        g_pFiberJobPool->RegisterWorkerPool(this);
    return true;
}

bool CThreadPool::Stop()
{
    // A pool never started, started without workers or stopped already has no queue or
    // semaphore to touch, and was never registered with the fiber scheduler.
    if (!WasStarted())
        return true;
    if (m_bFibersEnabled)
        g_pFiberJobPool->UnregisterWorkerPool(this);
    // From here on, producers run their jobs themselves and helpers stop helping.
    CloseQueues();

    // Held until the workers are gone, and workers are told to leave only under it: a Suspend under
    // way (it holds the mutex until every worker has parked) never waits for one that leaves
    // instead of parking, and a later Suspend or Resume finds no worker to read.
    m_SuspendMutex.Lock();
    const int32_t workers = GetWorkerCount();
    if (workers > 0)
    {
        for (int32_t i = 0; i < workers; ++i)
            m_Workers[i]->m_bExitRequest.store(1, std::memory_order_release);
        // Parked workers must wake to see the request.
        if (m_nSuspendCount > 0)
        {
            m_nSuspendCount = 0;
            for (int32_t i = 0; i < workers; ++i)
            {
                if (m_Workers[i]->GetThreadHandle())
                    m_Workers[i]->Resume();
            }
        }
        m_pWorkSemaphore->Signal(workers);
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
    }

    m_Workers.RemoveAll();
    m_SuspendMutex.Unlock();

    // Serial jobs are left to their executor: one that is still queued is cancelled with the job
    // queues below and cancels them; one running on another thread (a helper, or a producer since
    // the queues closed) runs them. Emptying the serial queues and zeroing the pending count here
    // would break the count for such an executor, and a later serial job would wait for ever.
    m_nIdleWorkers.exchange(0);

    if (JobQueue_t** queues = m_pJobQueues.exchange(nullptr, std::memory_order_acq_rel))
    {
        DrainQueues(queues);
        Allocator()->Free(queues);
    }
    // The work semaphore stays for the next Start and goes with the pool: a producer that queued
    // just before the way closed may still be signalling it, and a helper may still take from it
    // (and gives the unit back when it finds the way closed).
    return true;
}

bool CThreadPool::IsWorkerThread()
{
    // The calling thread's own record answers: the workers array may be emptied and its workers
    // deleted meanwhile by a Stop on another thread.
    const auto* worker = dynamic_cast<const CJobThread*>(CThread::GetCurrent());
    return worker && worker->m_pPool == this;
}

uint32_t CThreadPool::Suspend()
{
    m_SuspendMutex.Lock();
    if (m_nSuspendCount == 0)
    {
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
    const uint32_t before = m_nSuspendCount++;
    m_SuspendMutex.Unlock();
    return before;
}

uint32_t CThreadPool::Resume()
{
    m_SuspendMutex.Lock();
    const uint32_t before = m_nSuspendCount;
    // Unpaired: wrapping the count would keep the next Suspend from parking anybody.
    if (before == 0)
    {
        m_SuspendMutex.Unlock();
        return 0;
    }
    m_nSuspendCount = before - 1;
    if (before == 1)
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
