// Jobs: the status machine, the completion events and the pooled job classes; and the job
// system's static objects, in the order the process builds them.
#include "vorl0/jobthread.h"
#include "vorl0/jobthread_internal.h"

#include <new>

#include "vorl0/memalloc.h"
#include "vorl0/memalloc_internal.h"
#include "vorl0/startup_internal.h"
#include "vorl0/startup_rows.h"
#include "vorl0/strtools.h"

// ---- statics, built at their start-up rows in this order and destroyed at their thunks ---------

namespace
{
// Each of these is constant-initialised storage that its _StaticInit function below constructs in
// place and its at-exit thunk destroys. The g_ references that follow name that storage, so each
// global may be used only between its StaticInit call and its thunk.
constinit CStartupGlobal<CUtlMemoryPoolMT> s_PooledStdFunctionJobPool;
constinit CStartupGlobal<CompletionEventPool> s_CompletionEventPool;
constinit CStartupGlobal<CUtlMemoryPoolMT> s_ExecMultiWorkerJobPool;
constinit CStartupGlobal<CUtlMemoryPoolMT> s_SerialJobExecutorPool;
constinit CStartupGlobal<CGlobalThreadPool> s_GlobalThreadPool;
constinit CStartupGlobal<CAsyncScheduledFunctionManager> s_AsyncScheduledFunctionManager;
} // namespace

CUtlMemoryPoolMT& g_PooledStdFunctionJobPool =
    reinterpret_cast<CUtlMemoryPoolMT&>(s_PooledStdFunctionJobPool);
CompletionEventPool& g_CompletionEventPool = reinterpret_cast<CompletionEventPool&>(s_CompletionEventPool);
CUtlMemoryPoolMT& g_ExecMultiWorkerJobPool = reinterpret_cast<CUtlMemoryPoolMT&>(s_ExecMultiWorkerJobPool);
CUtlMemoryPoolMT& g_SerialJobExecutorPool = reinterpret_cast<CUtlMemoryPoolMT&>(s_SerialJobExecutorPool);
CGlobalThreadPool& g_GlobalThreadPool = reinterpret_cast<CGlobalThreadPool&>(s_GlobalThreadPool);
// This points at the same object as g_GlobalThreadPool, seen through the IThreadPool interface.
IThreadPool* g_pThreadPool = &reinterpret_cast<CGlobalThreadPool&>(s_GlobalThreadPool);
CAsyncScheduledFunctionManager& g_AsyncScheduledFunctionManager =
    reinterpret_cast<CAsyncScheduledFunctionManager&>(s_AsyncScheduledFunctionManager);

void PooledStdFunctionJobPool_StaticInit()
{
    // The block size 208 and the static_assert on sizeof(CPooledStdFunctionJob) must change
    // together, since each job takes exactly one block; 52 pairs with 160 and 58 with 144 in the
    // same way.
    s_PooledStdFunctionJobPool.Construct(208, 128, 8, POOL_GROW_FIXED, "CPooledStdFunctionJob CUtlMemoryPool",
                                         2);
    Startup_AtExit([] { s_PooledStdFunctionJobPool.Destroy(); });
}

void CompletionEventPool_StaticInit()
{
    s_CompletionEventPool.Construct();
    Startup_AtExit([] { s_CompletionEventPool.Destroy(); });
}

void ExecMultiWorkerJobPool_StaticInit()
{
    s_ExecMultiWorkerJobPool.Construct(160, 32, 8, POOL_GROW_FIXED, "CExecMultiWorkerJob CUtlMemoryPool", 2);
    Startup_AtExit([] { s_ExecMultiWorkerJobPool.Destroy(); });
}

void SerialJobExecutorPool_StaticInit()
{
    s_SerialJobExecutorPool.Construct(144, 4, 8, POOL_GROW_FIXED,
                                      "CThreadPool::CSerialJobExecutor CUtlMemoryPoolMT", 2);
    Startup_AtExit([] { s_SerialJobExecutorPool.Destroy(); });
}

// Constructed, not started.
void GlobalThreadPool_StaticInit()
{
    s_GlobalThreadPool.Construct();
    Startup_AtExit([] { s_GlobalThreadPool.Destroy(); });
}

void AsyncScheduledFunctionManager_StaticInit()
{
    s_AsyncScheduledFunctionManager.Construct();
    Startup_AtExit([] { s_AsyncScheduledFunctionManager.Destroy(); });
}

// ---- CThreadedJob ---------------------------------------------------------------------------

CThreadedJob::CThreadedJob()
    : m_nStatus(JOBSTATUS_UNQUEUED), m_pQueueNext(nullptr), m_Mutex(nullptr), m_nFlags(0), m_nPriority(0),
      m_pPool(nullptr), m_pCompletionEvent(nullptr)
{
    // The mutex keeps a pointer to the description buffer rather than a copy, so its name follows
    // every later SetDescription.
    m_Mutex.m_pszName = m_szDescription;
    Str_strncpy(m_szDescription, "CThreadedJob", kDescriptionSize);
}

CThreadedJob::~CThreadedJob()
{
    // A job that ever had a completion event hands it back to g_CompletionEventPool here.
    if (CThreadMultiWaitEvent* event = m_pCompletionEvent.load(std::memory_order_acquire))
        ReleaseCompletionEvent(event);
}

const char* CThreadedJob::GetDescription() const
{
    // An empty description, which SetDescription(nullptr) produces, reads as "Job".
    return m_szDescription[0] ? m_szDescription : "Job";
}

void CThreadedJob::SetDescription(const char* name)
{
    if (!name)
    {
        m_szDescription[0] = '\0';
        return;
    }
    Str_strncpy(m_szDescription, name, kDescriptionSize);
}

namespace
{
// Unlocks on every way out, an exception from a job's body included: a job left locked would
// block every later Execute and Cancel of it for ever.
class CJobLock
{
public:
    explicit CJobLock(CThreadRecursiveMutex& mutex) : m_Mutex(mutex) { m_Mutex.Lock(); }
    ~CJobLock() { m_Mutex.Unlock(); }
    CJobLock(const CJobLock&) = delete;
    CJobLock& operator=(const CJobLock&) = delete;

private:
    CThreadRecursiveMutex& m_Mutex;
};
} // namespace

void CThreadedJob::Signal(uint32_t finalStatus)
{
    // A waiter installs its event, fences, then reads the status again: either this reads the
    // new event and sets it, or the waiter sees the job done.
    m_nStatus.store(JOBSTATUS_SIGNALLING, std::memory_order_release);
    JobStoreLoadBarrier();
    if (CThreadMultiWaitEvent* event = m_pCompletionEvent.load(std::memory_order_acquire))
        event->Set();
    // The final status is stored only after the event is set, so a waiter woken by the event can
    // still see SIGNALLING for a moment; YieldWait spins for that reason.
    m_nStatus.store(finalStatus, std::memory_order_release);
    JobStoreLoadBarrier();
}

uint32_t CThreadedJob::Execute()
{
    // This is an unlocked first look so that finished or running jobs return without taking the
    // mutex. The status is read again under the lock, because another thread may have executed or
    // cancelled the job in between.
    uint32_t status = m_nStatus.load(std::memory_order_acquire);
    if (!IsPendingStatus(status))
        return status;
    CJobLock lock(m_Mutex);
    status = m_nStatus.load(std::memory_order_acquire);
    // Execute returns 0 only when it ran the body; otherwise it returns the status it found, such
    // as EXECUTING when a body calls Execute on its own job through the recursive mutex.
    if (status != JOBSTATUS_QUEUED && status != JOBSTATUS_UNQUEUED)
        return status;
    m_nStatus.store(JOBSTATUS_EXECUTING, std::memory_order_release);
    ExecuteBody();
    CleanupBody();
    Signal(JOBSTATUS_FINISHED);
    return 0;
}

void CThreadedJob::Cancel()
{
    // Whichever of Execute and Cancel takes the lock first while the status is QUEUED or UNQUEUED
    // runs CleanupBody and signals. The other one then finds a later status and returns, so
    // cleanup runs once.
    CJobLock lock(m_Mutex);
    const uint32_t status = m_nStatus.load(std::memory_order_acquire);
    if (status != JOBSTATUS_QUEUED && status != JOBSTATUS_UNQUEUED)
        return;
    CleanupBody();
    Signal(JOBSTATUS_ABORTED);
}

void CThreadedJob::EnsureCompletionEvent()
{
    if (m_pCompletionEvent.load(std::memory_order_acquire))
        return;
    // Two threads may both get here; the one that loses the compare-exchange gives its freshly
    // taken event straight back to the pool.
    CThreadMultiWaitEvent* event = g_CompletionEventPool.Take();
    CThreadMultiWaitEvent* expected = nullptr;
    if (!m_pCompletionEvent.compare_exchange_strong(expected, event, std::memory_order_acq_rel))
        ReleaseCompletionEvent(event);
}

void CThreadedJob::ReleaseCompletionEvent(CThreadMultiWaitEvent* event)
{
    g_CompletionEventPool.Give(event);
}

// ---- the job classes --------------------------------------------------------------------------

void CStdFunctionJob::ExecuteBody()
{
    m_Function();
}

void* JobPool_Alloc(CUtlMemoryPoolMT& pool, size_t size)
{
    return MemAlloc_RetryOrReport(size, [&pool] { return pool.Alloc(); });
}

// Each pooled class must fit the block size its pool was constructed with.
static_assert(sizeof(CPooledStdFunctionJob) <= 208, "one object per block of its pool");
static_assert(sizeof(CExecMultiWorkerJob) <= 160, "one object per block of its pool");

void* CPooledStdFunctionJob::operator new(size_t size)
{
    return JobPool_Alloc(g_PooledStdFunctionJobPool, size);
}

void CPooledStdFunctionJob::operator delete(void* block)
{
    g_PooledStdFunctionJobPool.Free(block);
}

void CExecMultiWorkerJob::ExecuteBody()
{
    // Share indices run from 1 upwards, because ExecuteMultiWorker queues shares 1..n and runs
    // share 0 itself.
    m_pCallable->Run(m_nShareIndex);
}

void* CExecMultiWorkerJob::operator new(size_t size)
{
    return JobPool_Alloc(g_ExecMultiWorkerJobPool, size);
}

void CExecMultiWorkerJob::operator delete(void* block)
{
    g_ExecMultiWorkerJobPool.Free(block);
}

// ---- CompletionEventPool -------------------------------------------------------------------------

CompletionEventPool::CompletionEventPool() : m_nPooled(0) {}

CompletionEventPool::~CompletionEventPool()
{
    // Nodes on the free list hold constructed events, so each event is destroyed before its memory
    // is freed; spare nodes hold no event and are only freed.
    while (TSLNodeBase_t* link = m_FreeList.Pop())
    {
        auto* node = reinterpret_cast<CompletionEventNode_t*>(link);
        node->m_Event.~CThreadMultiWaitEvent();
        ::operator delete(node);
    }
    m_nPooled.store(0, std::memory_order_relaxed);
    while (TSLNodeBase_t* link = m_SpareNodes.Pop())
        ::operator delete(link);
}

// A pooled event is reused as it is. Otherwise a spare node, or failing that new memory, gets an
// event constructed in place in it.
CThreadMultiWaitEvent* CompletionEventPool::Take()
{
    if (TSLNodeBase_t* link = m_FreeList.Pop())
    {
        m_nPooled.fetch_sub(1, std::memory_order_relaxed);
        return &reinterpret_cast<CompletionEventNode_t*>(link)->m_Event;
    }
    void* node = m_SpareNodes.Pop();
    if (!node)
        node = ::operator new(sizeof(CompletionEventNode_t));
    auto* fresh = static_cast<CompletionEventNode_t*>(node);
    new (&fresh->m_Event) CThreadMultiWaitEvent(true);
    return &fresh->m_Event;
}

void CompletionEventPool::Give(CThreadMultiWaitEvent* event)
{
    // The event is reset so the next Take never returns one that is already set.
    event->Reset();
    CompletionEventNode_t* node = NodeOf(event);
    // A slot is reserved first and then checked. For example, with kMaxPooled events already
    // pooled, the add gives kMaxPooled + 1, so the reservation is undone and the event is
    // destroyed. Its node memory is kept on the spare list for a later Take.
    if (m_nPooled.fetch_add(1, std::memory_order_relaxed) + 1 <= kMaxPooled)
    {
        m_FreeList.Push(&node->m_Link);
        return;
    }
    m_nPooled.fetch_sub(1, std::memory_order_relaxed);
    event->~CThreadMultiWaitEvent();
    m_SpareNodes.Push(&node->m_Link);
}
