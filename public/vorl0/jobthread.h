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
extern VORL0_API CUtlMemoryPoolMT g_PooledStdFunctionJobPool;
extern VORL0_API CUtlMemoryPoolMT g_ExecMultiWorkerJobPool;
extern VORL0_API CUtlMemoryPoolMT g_SerialJobExecutorPool;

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

extern VORL0_API CompletionEventPool g_CompletionEventPool;
