// What the pool's sources (and its tests) share beyond the public header: the job queues, the
// work semaphore and the workers.
#pragma once

#include <atomic>
#include <cstdint>

#include "vorl0/intrusive_fifo.h"
#include "vorl0/jobthread.h"
#include "vorl0/threadtools.h"
#include "vorl0/threadtools_thread.h"

struct JobQueue_t;

// The store-load barrier between a job's signaller and its waiters: each stores its own word, then
// reads the other's. The thread sanitizer does not model stand-alone fences, so under it the
// barrier is a read-modify-write of one shared word; the second thread there reads from the first,
// which orders their stores before the other's loads just as the fence does.
inline void JobStoreLoadBarrier()
{
#if defined(__SANITIZE_THREAD__)
    static std::atomic<uint32_t> s_nWord{0};
    s_nWord.fetch_add(0, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Jobs are linked through their queue links; the queue's sentinel is its own head-link word.
struct JobQueueLinks_t
{
    using Queue = JobQueue_t;
    using Node = CThreadedJob;
    using Link = std::atomic<CThreadedJob*>;
    static Link* LinkOf(CThreadedJob* job) { return &job->m_pQueueNext; }
    static Link& Next(Link* link) { return *link; }
    static inline std::atomic<Link*>& Tail(JobQueue_t& queue);
    static inline Link* Sentinel(JobQueue_t& queue);
};

// An intrusive queue of jobs. The tail is the link word of the last job, or the queue's own head
// link when it is empty. Each end has a cache line of its own: producers push at the tail while
// workers take at the head.
struct alignas(64) JobQueue_t
{
    using Fifo = CIntrusiveFifo<JobQueueLinks_t>;

    std::atomic<std::atomic<CThreadedJob*>*> m_pTail;
    alignas(64) std::atomic<CThreadedJob*> m_pHeadLink;

    JobQueue_t() { Fifo::Init(*this); }
    // Lock-free for any number of producers; the job must not be in a queue.
    void Push(CThreadedJob* job) { Fifo::Push(*this, job); }
    // The first job, or null when the queue is empty.
    CThreadedJob* Take() { return Fifo::Take(*this); }
    bool IsEmpty() { return Fifo::IsEmpty(*this); }
};

inline std::atomic<JobQueueLinks_t::Link*>& JobQueueLinks_t::Tail(JobQueue_t& queue)
{
    return queue.m_pTail;
}

inline JobQueueLinks_t::Link* JobQueueLinks_t::Sentinel(JobQueue_t& queue)
{
    return &queue.m_pHeadLink;
}

// A counting semaphore with a user-mode count: positive, the units that can be taken without
// blocking; negative, minus the threads blocked (or about to block) on the OS semaphore.
struct WorkSemaphore_t
{
    std::atomic<int32_t> m_nCount{0};
    CThreadCountingSemaphore m_Semaphore{0, 0x7fffffff};

    void Signal(int32_t count);
    bool TryTake();
    void TakeBlocking();
};

// One worker of a pool; its Run is the worker loop: jobs first, and, in a pool with fibers
// enabled, ready fibers of the fiber scheduler while no job is there.
class VORL0_API CJobThread : public CThread
{
public:
    CJobThread(CThreadPool* pool, int32_t workerIndex, bool fibersEnabled)
        : m_pPool(pool), m_nWorkerIndex(workerIndex), m_bExitRequest(0), m_bSuspendRequest(0),
          m_bFibersEnabled(fibersEnabled ? 1 : 0)
    {
    }
    int32_t Run() override;

    // Signalled while the worker runs; reset once it has parked itself.
    bool IsSuspendEventSignalled() { return m_SuspendEvent.Check(); }

    CThreadPool* m_pPool;
    int32_t m_nWorkerIndex; // 1 upwards
    std::atomic<uint8_t> m_bExitRequest;
    std::atomic<uint8_t> m_bSuspendRequest;
    uint8_t m_bFibersEnabled;
};

// The pool's insides beyond its class: shared by the pool's sources, and read by its tests.
struct ThreadPoolInternals
{
    // Takes from three queues, priority 2 first.
    static CThreadedJob* TakeFromQueues(JobQueue_t* const* queues);
    // Runs a taken job unless another thread holds it, then drops the queue's reference.
    static void RunTakenJob(CThreadedJob* job);
    // Cancels a pending job, then drops the queue's reference.
    static void CancelOrRelease(CThreadedJob* job);

    static CJobThread* GetWorker(CThreadPool& pool, int32_t i) { return pool.m_Workers[i]; }
    static uint32_t GetSuspendCount(const CThreadPool& pool) { return pool.m_nSuspendCount.load(); }
    static bool IsWorkersOnly(const CThreadPool& pool) { return pool.IsWorkersOnly(); }
    static int32_t GetHelpingWaiterCount(const CThreadPool& pool)
    {
        return pool.m_nHelpingWaiters.load(std::memory_order_relaxed);
    }
    static JobQueue_t** GetJobQueues(const CThreadPool& pool)
    {
        return pool.m_pJobQueues.load(std::memory_order_acquire);
    }
    static WorkSemaphore_t* GetWorkSemaphore(const CThreadPool& pool) { return pool.m_pWorkSemaphore; }
    static int32_t GetPerFrameJobCount(const CThreadPool& pool) { return pool.m_PerFrameJobs.Count(); }
};

struct AsyncScheduledFunctionsInternals
{
    // A copy of a record, read under the lock.
    static CAsyncScheduledFunctionManager::scheduled_call_t GetRecord(CAsyncScheduledFunctionManager& manager,
                                                                      int32_t index);
};
