// Jobs and the thread pool that runs them.
//
// A job (CThreadedJob) is a reference-counted unit of work with a status machine: unqueued (4)
// -> queued (1) -> executing (2) -> signalling (5) -> finished (0), or, cancelled before its body
// ran, -> signalling (5) -> aborted (3). It is executed or cancelled under its own mutex, so its
// body runs at most once. Threads that wait for a job block on a completion event that the job
// takes from a process-wide pool only when somebody waits for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "vorl0/mempool.h"
#include "vorl0/threadtools.h"
#include "vorl0/threadtools_thread.h"
#include "vorl0/tslist.h"
#include "vorl0/utlmemory.h"
#include "vorl0/vorl0_api.h"

// ---- reference counting -------------------------------------------------------------------

// An intrusively reference-counted object; the Release that reaches 0 destroys it.
class IRefCounted
{
public:
    virtual ~IRefCounted() {}
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
};

// Selects atomic count updates.
struct CRefMT
{
};

template <class Threading>
class CRefCountServiceBase
{
protected:
    std::atomic<uint32_t> m_nRefCount{1}; // the creator's reference
};

// AddRef and Release of an interface derived from IRefCounted, over the count placed right
// after the interface's table.
template <class Interface, class RefCountService = CRefCountServiceBase<CRefMT>>
class CRefCounted1 : public Interface, protected RefCountService
{
public:
    int32_t AddRef() override
    {
        return static_cast<int32_t>(this->m_nRefCount.fetch_add(1, std::memory_order_relaxed) + 1);
    }

    int32_t Release() override
    {
        const uint32_t count = this->m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (count == 0)
            delete this;
        return static_cast<int32_t>(count);
    }

    uint32_t GetRefCount() const { return this->m_nRefCount.load(std::memory_order_relaxed); }
};

// ---- jobs -----------------------------------------------------------------------------------

enum JobStatus_t : uint32_t
{
    JOBSTATUS_FINISHED = 0,
    JOBSTATUS_QUEUED = 1,
    JOBSTATUS_EXECUTING = 2,
    JOBSTATUS_ABORTED = 3,
    JOBSTATUS_UNQUEUED = 4,
    JOBSTATUS_SIGNALLING = 5,
};

enum JobFlags_t : uint8_t
{
    JOBFLAG_SERIAL = 1 << 0,    // serial queues; never run inline by QueueJob
    JOBFLAG_NO_INLINE = 1 << 1, // QueueJob never runs it on the calling thread
    JOBFLAG_PER_FRAME = 1 << 2, // QueueStdFunction queues it as a per-frame job
};

class CThreadPool;

class VORL0_API CThreadedJob : public CRefCounted1<IRefCounted>
{
public:
    static constexpr int kDescriptionSize = 32;

    // Reference count 1, unqueued, described as "CThreadedJob".
    CThreadedJob();
    // Gives the completion event, if any, back to the completion-event pool.
    ~CThreadedJob() override;
    CThreadedJob(const CThreadedJob&) = delete;
    CThreadedJob& operator=(const CThreadedJob&) = delete;

    // "Job" when the description is empty.
    virtual const char* GetDescription() const;
    // Null empties it; longer names keep their first 31 characters.
    virtual void SetDescription(const char* name);
    virtual void ExecuteBody() = 0;
    // After ExecuteBody, and alone when the job is cancelled.
    virtual void CleanupBody() {}

    // Runs the job on this thread when it is pending: 0 when this call ran it, else the status
    // found. An exception from the body leaves with the job's mutex released.
    uint32_t Execute();
    // Cancels a job that has not run: CleanupBody, then aborted; waits for a running one.
    void Cancel();
    // Gives the job a completion event (from the pool) unless it has one.
    void EnsureCompletionEvent();
    static void ReleaseCompletionEvent(CThreadMultiWaitEvent* event);

    // Queued, executing or unqueued: not yet done.
    static bool IsPendingStatus(uint32_t status)
    {
        return status == JOBSTATUS_QUEUED || status == JOBSTATUS_EXECUTING || status == JOBSTATUS_UNQUEUED;
    }
    uint32_t GetStatus() const { return m_nStatus.load(std::memory_order_acquire); }
    bool IsPending() const { return IsPendingStatus(GetStatus()); }
    CThreadMultiWaitEvent* GetCompletionEvent() const
    {
        return m_pCompletionEvent.load(std::memory_order_acquire);
    }

    std::atomic<uint32_t> m_nStatus;
    // The next job of the queue that holds this one; null when not queued.
    std::atomic<CThreadedJob*> m_pQueueNext;
    CThreadRecursiveMutex m_Mutex; // named by the description field
    uint8_t m_nFlags;
    int8_t m_nPriority; // 0 low, 1 normal, 2 high
    CThreadPool* m_pPool;
    std::atomic<CThreadMultiWaitEvent*> m_pCompletionEvent;
    char m_szDescription[kDescriptionSize];

private:
    // Marks the job done: signalling, the completion event set, then the final status.
    void Signal(uint32_t finalStatus);
};

// A job that calls a function; an empty function throws std::bad_function_call.
class VORL0_API CStdFunctionJob : public CThreadedJob
{
public:
    explicit CStdFunctionJob(const std::function<void()>& function) : m_Function(function) {}
    void ExecuteBody() override;

    std::function<void()> m_Function;
};

// Builds a pooled job's storage: a block of its class's pool (out of memory is reported, as for
// operator new). Destroying one with the global convention's bit 2 (an explicit destructor
// call) keeps the block; delete returns it to the pool.
VORL0_API void* JobPool_Alloc(CUtlMemoryPoolMT& pool, size_t size);

class VORL0_API CPooledStdFunctionJob : public CStdFunctionJob
{
public:
    using CStdFunctionJob::CStdFunctionJob;
    static void* operator new(size_t size);
    static void operator delete(void* block);
};

// The interface that ExecuteMultiWorker spreads over the workers; share 0 runs on the caller.
class IMultiWorkerCallable
{
public:
    virtual ~IMultiWorkerCallable() {}
    virtual void Run(int32_t shareIndex) = 0;
};

class VORL0_API CExecMultiWorkerJob : public CThreadedJob
{
public:
    CExecMultiWorkerJob(IMultiWorkerCallable* callable, int32_t shareIndex)
        : m_pCallable(callable), m_nShareIndex(shareIndex)
    {
    }
    void ExecuteBody() override;
    static void* operator new(size_t size);
    static void operator delete(void* block);

    IMultiWorkerCallable* m_pCallable;
    int32_t m_nShareIndex; // 1 upwards
};

// The pools of the job classes.
extern VORL0_API CUtlMemoryPoolMT& g_PooledStdFunctionJobPool;
extern VORL0_API CUtlMemoryPoolMT& g_ExecMultiWorkerJobPool;
extern VORL0_API CUtlMemoryPoolMT& g_SerialJobExecutorPool;

// ---- the completion-event pool ---------------------------------------------------------------

struct CompletionEventNode_t
{
    TSLNodeBase_t m_Link;
    CThreadMultiWaitEvent m_Event; // manual-reset
};

// Recycles manual-reset events through a lock-free list of at most kMaxPooled. A node that has
// been on the list is never freed while the pool lives, since a pop that read it as the top may
// still read its link: an event given back beyond the cap is closed and its node kept aside for
// the next event that must be made.
class VORL0_API CompletionEventPool
{
public:
    static constexpr int32_t kMaxPooled = 100;

    CompletionEventPool();
    // Closes every pooled event and frees every node.
    ~CompletionEventPool();
    CompletionEventPool(const CompletionEventPool&) = delete;
    CompletionEventPool& operator=(const CompletionEventPool&) = delete;

    CThreadMultiWaitEvent* Take();
    void Give(CThreadMultiWaitEvent* event);

    int32_t PooledCount() const { return m_nPooled.load(std::memory_order_relaxed); }
    int32_t SpareNodeCount() const { return m_SpareNodes.Count(); }
    const CTSListBase& FreeList() const { return m_FreeList; }

    static CompletionEventNode_t* NodeOf(CThreadMultiWaitEvent* event)
    {
        return reinterpret_cast<CompletionEventNode_t*>(reinterpret_cast<char*>(event) -
                                                        offsetof(CompletionEventNode_t, m_Event));
    }

private:
    CTSListBase m_FreeList;
    std::atomic<int32_t> m_nPooled;
    CTSListBase m_SpareNodes; // nodes without an event
};

extern VORL0_API CompletionEventPool& g_CompletionEventPool;

// ---- the thread pool ---------------------------------------------------------------------------

// The caller's start record; only the thread count, stack size, priority and flag bit 1 are read.
struct ThreadPoolStartParams_t
{
    int32_t m_nThreads; // negative: the physical processor count less one
    uint8_t m_Unused0[4];
    int32_t m_nStackSize; // negative: the default
    int32_t m_nPriority;  // -2..2; any other value runs the workers at 0
    uint8_t m_Unused1[520];
    uint32_t m_nFlags;
    uint8_t m_Unused2[4];
};
static_assert(sizeof(ThreadPoolStartParams_t) == 544);

enum : uint32_t
{
    THREADPOOL_FLAG_WORKERS_ONLY = 1u << 1, // no job runs outside the workers
};

class IThreadPool : public IRefCounted
{
public:
    virtual bool Start(const ThreadPoolStartParams_t& params) = 0;
    virtual bool Start(const ThreadPoolStartParams_t& params, const char* name) = 0;
    virtual bool Stop() = 0;
    virtual int32_t GetWorkerCount() = 0;
    virtual int32_t GetIdleWorkerCount() = 0;
    virtual bool IsWorkerThread() = 0;
    virtual uint32_t Suspend() = 0;
    virtual uint32_t Resume() = 0;
    // Waits until all of the jobs (waitAll) or one of them is done, helping with queued jobs on
    // an unlimited wait; false when the time runs out. A wait for any of 63 or more jobs is not
    // offered (one wait cannot watch that many): it returns false at once, even with a job done.
    virtual bool YieldWait(CThreadedJob** jobs, int32_t count, bool waitAll, uint32_t timeoutMs) = 0;
    virtual bool YieldWaitForObjects(const HANDLE* handles, const uint32_t* kinds, int32_t count,
                                     bool waitAll, uint32_t timeoutMs, ThreadHandleList_t** cache) = 0;
    virtual bool TryExecuteOne() = 0;
    virtual void QueueJob(CThreadedJob* job) = 0;
    virtual void QueuePerFrameJob(CThreadedJob* job) = 0;
    virtual bool FinishPerFrameJobs() = 0;
    virtual void ExecuteMultiWorker(IMultiWorkerCallable* callable, int32_t count, const char* name,
                                    int8_t priority) = 0;
    virtual void QueueStdFunction(const std::function<void()>& function, CThreadedJob** outJob,
                                  const char* name, uint8_t flags, int8_t priority) = 0;
};

// How the fiber scheduler wakes a worker when a fiber becomes ready.
class IFiberThreadWorkerPool
{
public:
    virtual void WakeWorker() = 0;
};

// The pool's insides (vorl0/jobthread_internal.h): a job queue per priority, the work semaphore
// that wakes the workers, and the workers.
struct JobQueue_t;
struct WorkSemaphore_t;
class CJobThread;

inline constexpr int kJobPriorities = 3;

class VORL0_API CThreadPool : public CRefCounted1<IThreadPool>, public IFiberThreadWorkerPool
{
public:
    explicit CThreadPool(bool fibersEnabled);
    // Stops the pool and frees what it holds. Reached from a job on one of its own workers (the
    // last Release made there), it is fatal: the pool cannot be stopped under that job.
    ~CThreadPool() override;
    CThreadPool(const CThreadPool&) = delete;
    CThreadPool& operator=(const CThreadPool&) = delete;

    // 64-byte aligned storage from the allocator.
    static void* operator new(size_t size);
    static void operator delete(void* block);

    // Start, Stop, Suspend and Resume may be called from any thread, several at once; calls from
    // a job are covered below. Start and Stop take effect one after the other, whole: the pool is
    // either started (workers and queues) or stopped (neither), never half of each.
    //
    // Starts the workers. Start on a started pool is fatal, and so is Start from a job on one of
    // the pool's own workers (for that job the pool is started).
    bool Start(const ThreadPoolStartParams_t& params) override;
    bool Start(const ThreadPoolStartParams_t& params, const char* name) override;
    // Ends the workers and returns once the pool is stopped: every job queued before it has run or
    // been cancelled (its event set), and so has every job queued meanwhile (from then on a job is
    // run by the queuing thread, as in a pool without workers). A second Stop on another thread
    // returns only then too. Jobs running on the workers finish first; a job waiting for jobs it
    // queued gets them run or cancelled, so fork-join on the workers never keeps Stop waiting.
    // From a job on one of the pool's own workers, which would wait for itself to end, it is
    // refused: a warning is logged on "General", the pool keeps running, and the answer is false.
    // Otherwise true. A job still running on a thread that is not a worker (a helping waiter)
    // may outlive Stop; the pool must outlive it.
    bool Stop() override;
    int32_t GetWorkerCount() override;
    int32_t GetIdleWorkerCount() override;
    bool IsWorkerThread() override;
    // Parks every worker (a worker in a job finishes it first) and returns the count before; it
    // nests. From a job on one of the pool's own workers, which would wait for itself to park, it
    // is refused: a warning is logged on "General", nothing changes, and the answer is the
    // current count. A Stop ends a suspension that came before it; one that comes during or after
    // it parks nobody and still pairs with its Resume.
    uint32_t Suspend() override;
    // Undoes one Suspend and returns the count before; the last one wakes the workers. Unpaired, it
    // answers 0 and changes nothing. It never waits for a worker, so a job may call it: while
    // another thread's first Suspend is parking the workers, a job's Resume comes before that
    // Suspend (it answers 0).
    uint32_t Resume() override;
    bool YieldWait(CThreadedJob** jobs, int32_t count, bool waitAll, uint32_t timeoutMs) override;
    bool YieldWaitForObjects(const HANDLE* handles, const uint32_t* kinds, int32_t count, bool waitAll,
                             uint32_t timeoutMs, ThreadHandleList_t** cache) override;
    bool TryExecuteOne() override;
    void QueueJob(CThreadedJob* job) override;
    void QueuePerFrameJob(CThreadedJob* job) override;
    bool FinishPerFrameJobs() override;
    void ExecuteMultiWorker(IMultiWorkerCallable* callable, int32_t count, const char* name,
                            int8_t priority) override;
    void QueueStdFunction(const std::function<void()>& function, CThreadedJob** outJob, const char* name,
                          uint8_t flags, int8_t priority) override;
    // One work unit for the workers. A pool with fibers enabled is registered with the fiber
    // scheduler from the end of Start to the beginning of Stop, and is woken only then.
    void WakeWorker() override;

    // The destructor's body: stops the pool and frees what it holds.
    void Destroy();
    // Queues a job whose status is already queued and whose pool is set.
    void InsertJob(CThreadedJob* job);
    // Takes a work unit (blocking or not), then a job, priority 2 first.
    bool WaitForWork(CThreadedJob** out, int32_t workerIndex, bool block);
    // Cancels or releases every job of the three queues and frees them; the array itself stays
    // the caller's.
    static void DrainQueues(JobQueue_t** queues);

    // Runs serial jobs one at a time, on whichever thread runs it; an ordinary job of priority 1.
    // Cancelled before it ran, it cancels them instead.
    class VORL0_API CSerialJobExecutor : public CThreadedJob
    {
    public:
        CSerialJobExecutor() { m_nPriority = 1; }
        void ExecuteBody() override;
        void CleanupBody() override;
        static void RunQueue(CThreadPool* pool, CSerialJobExecutor* executor);
        static void* operator new(size_t size);
        static void operator delete(void* block);

    private:
        // Takes serial jobs until none is pending, running or cancelling each.
        static void TakeQueue(CThreadPool* pool, bool run);
    };

private:
    friend class CJobThread;
    friend struct ThreadPoolInternals;

    // Pushes a queued job on its job queue and wakes a worker or a helping waiter; false, with
    // nothing done, when the pool is not started or is stopping.
    bool InsertQueued(CThreadedJob* job);
    // After count jobs were pushed on the job queues: a unit for each, and the helping waiters
    // roused when no worker is idle to take them.
    void WakeForPushed(int32_t count);
    // Fills the caller's array with three empty queues, each on its own cache line.
    static void MakeQueues(JobQueue_t** queues);
    bool WasStarted() const { return m_pJobQueues.load(std::memory_order_acquire) != nullptr; }
    bool IsWorkersOnly() const { return m_bWorkersOnly.load(std::memory_order_relaxed) != 0; }
    // Producers and helpers are counted in while they touch the job queues: Stop closes the way
    // in and waits for those inside before it detaches the queues. False (nobody counted) when
    // the pool is not started or is stopping.
    bool EnterQueues();
    void LeaveQueues() { m_nQueueUsers.fetch_sub(1, std::memory_order_release); }
    bool AreQueuesOpen() const { return m_bQueuesOpen.load(std::memory_order_acquire) != 0; }
    void CloseQueues();
    // Takes m_SuspendMutex. False, without it, for a job on one of the workers while a first
    // Suspend parks them: that Suspend holds the mutex until this very worker has parked.
    bool LockSuspendState();
    // True, with a warning logged, when the calling thread is one of this pool's workers, for
    // which function would wait for itself.
    bool RefusedOnOwnWorker(const char* function, const char* consequence);

    alignas(64) CThreadRecursiveMutex m_PerFrameJobListMutex;
    CUtlGrowableArray<CThreadedJob*> m_PerFrameJobs;
    alignas(64) std::atomic<int32_t> m_nIdleWorkers;
    alignas(64) std::atomic<int32_t> m_nSerialPending;
    JobQueue_t* m_SerialQueues[kJobPriorities];
    // Alone on its line: the workers never touch it, so counting a producer in and out costs no
    // line that a worker has just read.
    alignas(64) std::atomic<int32_t> m_nQueueUsers;
    alignas(64) std::atomic<int32_t> m_nHelpingWaiters;
    CThreadMultiWaitEvent m_PoolEvent;  // auto-reset
    std::atomic<uint8_t> m_bQueuesOpen; // from the end of Start to the beginning of Stop
    std::atomic<JobQueue_t**> m_pJobQueues;
    WorkSemaphore_t* m_pWorkSemaphore; // made by the first Start, freed with the pool
    CUtlGrowableArray<CJobThread*> m_Workers;
    CThreadRecursiveMutex m_SuspendMutex;
    std::atomic<uint32_t> m_nSuspendCount; // changed under m_SuspendMutex
    std::atomic<uint8_t> m_bWorkersOnly;
    uint8_t m_bFibersEnabled;
    // Set under m_SuspendMutex while a first Suspend waits for the workers to park.
    std::atomic<uint8_t> m_bParking;
    // Set under m_SuspendMutex once Stop has told the workers to leave: Suspend and Resume leave
    // them alone from then on.
    uint8_t m_bWorkersLeaving;
    // Held by Start and Stop from beginning to end, so that they take effect one after the other.
    CThreadRecursiveMutex m_StartStopMutex;
};

// The most workers "-threads" can ask of the global pool, above any player's or server's machine.
// A count a caller passes to Start itself is not bounded.
inline constexpr int32_t kGlobalThreadPoolMaxWorkersFromOption = 1024;

// The process's pool: fibers enabled, started by nobody in the launcher, stopped at exit.
class VORL0_API CGlobalThreadPool : public CThreadPool
{
public:
    CGlobalThreadPool() : CThreadPool(true) {}
    using CThreadPool::Start;
    // "-threads" N gives N - 1 workers (at most kGlobalThreadPoolMaxWorkersFromOption); then
    // starts as "GlobPool".
    bool Start(const ThreadPoolStartParams_t& params) override;
};

extern VORL0_API CGlobalThreadPool& g_GlobalThreadPool;
extern VORL0_API IThreadPool* g_pThreadPool;

// Clamps a job priority into the queues' range.
inline int8_t JobPriority_Clamp(int8_t priority)
{
    return priority < 0 ? 0 : (priority >= kJobPriorities ? kJobPriorities - 1 : priority);
}

// ---- async scheduled functions -----------------------------------------------------------------

// A function called with its context; returns the delay in seconds until its next call, or a
// value that is not positive to go quiet.
struct ScheduledFunctionCallback_t
{
    void* m_pContext;
    float (*m_pfnFunction)(void* context);
};

struct ScheduledFunctionHandle_t
{
    uint32_t m_nIndex;
};

inline constexpr uint32_t kInvalidScheduledFunctionIndex = 0xFFFFFFFF;

class IAsyncScheduledFunctions
{
public:
    virtual ~IAsyncScheduledFunctions() {}
    virtual void Init() = 0;
    virtual void Shutdown() = 0;
    virtual ScheduledFunctionHandle_t AddScheduledFunction(const ScheduledFunctionCallback_t& callback,
                                                           double dueTime) = 0;
    virtual bool Schedule(ScheduledFunctionHandle_t handle, double dueTime) = 0;
    virtual bool RemoveScheduledFunction(ScheduledFunctionHandle_t handle) = 0;
};

// A request posted by Schedule, applied by the scheduler thread.
struct ScheduledCallRequest_t
{
    TSLNodeBase_t m_Link;
    uint32_t m_nIndex;
    double m_flDueTime;
};

// Calls registered functions at their due times (seconds of Plat_GetSecondsSinceStart) on one
// thread, "AsyncScheduledFunctions", started by the first registration. Rescheduling and removal
// are lock-free and never block; they are applied by the thread, in the order posted.
class VORL0_API CAsyncScheduledFunctionManager : public IAsyncScheduledFunctions
{
public:
    struct scheduled_call_t
    {
        double m_flDueTime; // > 0 active, -1 quiet, kFreeDueTime free
        ScheduledFunctionCallback_t m_Callback;
    };

    // -1e24 in single precision, widened.
    static constexpr double kFreeDueTime = static_cast<double>(-1e24f);
    static constexpr double kQuietDueTime = -1.0;
    static constexpr uint32_t kThreadStackSize = 0x10000;
    static constexpr uint32_t kLongestWaitMs = 0xFFFFFFFE;

    CAsyncScheduledFunctionManager();
    ~CAsyncScheduledFunctionManager() override;
    CAsyncScheduledFunctionManager(const CAsyncScheduledFunctionManager&) = delete;
    CAsyncScheduledFunctionManager& operator=(const CAsyncScheduledFunctionManager&) = delete;

    void Init() override;
    // Stops the thread and, unless called on it, joins it.
    void Shutdown() override;
    ScheduledFunctionHandle_t AddScheduledFunction(const ScheduledFunctionCallback_t& callback,
                                                   double dueTime) override;
    bool Schedule(ScheduledFunctionHandle_t handle, double dueTime) override;
    bool RemoveScheduledFunction(ScheduledFunctionHandle_t handle) override;

    void Destroy();
    static uint32_t ThreadProc(void* manager);
    void ThreadLoop();
    void FreeLists();

    // The scheduler's choice over the records at time now: true with *index when a record is due
    // (within 1 ms); else false with the wait in *waitMs (0xFFFFFFFF: no active record).
    static bool ChooseCall(const scheduled_call_t* records, int32_t count, double now, int32_t* index,
                           uint32_t* waitMs);

    HANDLE GetThreadHandle() const { return m_hThread; }
    int32_t GetRecordCount() const { return m_Calls.Count(); }

private:
    friend struct AsyncScheduledFunctionsInternals;
    void ApplyRequests();

    HANDLE m_hThread;
    std::atomic<uint8_t> m_bExit;
    CThreadSyncEvent m_WakeEvent; // auto-reset
    CThreadRecursiveMutex m_callMutex;
    CUtlGrowableArray<scheduled_call_t> m_Calls;
    CTSListBase m_PendingRequests;
    CTSListBase m_FreeRequests;
    uint32_t m_nThreadId; // the scheduler thread's OS id, so that it never joins itself
};

template <>
struct CUtlMemoryInstanceName<CAsyncScheduledFunctionManager::scheduled_call_t>
{
    static constexpr const char* kGrowFunction =
        "CUtlMemory<CAsyncScheduledFunctionManager::scheduled_call_t,int>::Grow";
};

extern VORL0_API CAsyncScheduledFunctionManager& g_AsyncScheduledFunctionManager;
