// Cooperative fibers on OS threads: a FiberRecord_t is an execution context with its own stack
// bounds, an entry, a wait predicate and a reference count. A thread takes part through a native
// record that describes its own stack; from there it switches into fibers, which run until they
// finish or wait, and then switch back. A fiber that yielded may be resumed by another thread.
//
// Deep code (formatting into large stack buffers) asks Fiber_IsOnLargeStack whether it may run
// where it is and otherwise goes through Fiber_RunOnLargeStack, which runs it on the thread's own
// stack below the point where the thread switched into the current fiber.
//
// CFiberJobPool schedules ready fibers for the thread pool's workers and for threads that wait on
// their own stack; FiberAwareMutex_t is a first-come lock whose waiters on fibers yield instead of
// blocking their thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vorl0/fibertools_stack.h"
#include "vorl0/orderedstatic.h"
#include "vorl0/threadtools.h"

struct ThreadRecord_t;

// The link word of a queued node: its first word.
using FiberLink_t = std::atomic<void*>;

// A link value that marks the end of a chain that is being closed.
inline void* const FIBER_LINK_CLOSED = reinterpret_cast<void*>(1);

// An intrusive multi-producer queue linked through each node's first word. Empty: head null and
// tail pointing at the head word. Pushes are lock-free; a taker claims the whole chain by
// exchanging the head with null, so takers work one at a time.
struct VORL0_API FiberQueue_t
{
    constexpr FiberQueue_t() : m_pTail(&m_pHead), m_pHead(nullptr) {}
    FiberQueue_t(const FiberQueue_t&) = delete;
    FiberQueue_t& operator=(const FiberQueue_t&) = delete;

    void Push(void* node);
    // Pushes first..last, already linked in order, as one.
    void PushChain(void* first, void* last);
    // The first node, unlinked, or null when the queue is empty.
    void* Take();
    // Claims the whole chain (head exchanged with null), or null when the queue is empty. While
    // a chain is claimed other takers spin; the claimer puts back what it keeps with Restore.
    void* TakeChain();
    // Waits until a chain node's link is set, unless it is the tail; null for the tail.
    void* NextInChain(void* node);

    std::atomic<FiberLink_t*> m_pTail;
    FiberLink_t m_pHead;
};

// A waiter: link, a reserved word (0) and a manual-reset wake-up event. A record's own waiter node
// is its second to fourth fields; threads without a record take nodes from a process-wide pool.
struct FiberWaiterNode_t
{
    FiberLink_t m_pNext{nullptr};
    uint64_t m_nReserved = 0;
    CThreadSyncEvent m_Event{true};
};

using FiberEntry_t = uint64_t (*)(void* arg);
using FiberEntryWithValue_t = uint64_t (*)(void* arg, uint64_t value);

struct FiberRecord_t
{
    FiberLink_t m_pNext{nullptr}; // the free-record queue and the ready queues
    FiberLink_t m_pWaiterNext{nullptr};
    uint64_t m_nReserved = 0;
    CThreadSyncEvent m_Event{true}; // manual reset; also the start hand-shake of a suspended thread start
    FiberContextFrame_t* m_pSavedContext = nullptr;   // where it is suspended
    FiberContextFrame_t* m_pResumerContext = nullptr; // where it yields to
    FiberStackHeader_t* m_pStackChainAtEntry = nullptr;
    FiberEntry_t m_pfnEntry = nullptr; // FiberEntryWithValue_t with FIBER_FLAG_ENTRY_TAKES_VALUE
    void* m_pEntryArg = nullptr;       // inside the fiber's stack: the stack starts below it
    bool (*m_pfnWaitPredicate)(void*) = nullptr;
    void* m_pWaitArg = nullptr;
    FiberQueue_t m_CompletionQueue; // of FiberWaiterNode_t: threads waiting for it to finish
    uint64_t m_nStackLow = 0;       // stackLow <= used addresses < stackHigh
    uint64_t m_nStackHigh = 0;
    std::atomic<uint32_t> m_nFlags{0};
    std::atomic<uint32_t> m_nRefCount{0};
    FiberRecord_t* m_pPrevious = nullptr; // current on the thread before it was switched in
    uint32_t m_nOwnerThreadId = 0;        // native records
    uint64_t m_nPaintStride = 0;          // in 32-bit words; 0 = no painting

    FiberWaiterNode_t* WaiterNode() { return reinterpret_cast<FiberWaiterNode_t*>(&m_pWaiterNext); }
};

enum : uint32_t
{
    FIBER_FLAG_NATIVE = 1,     // describes a thread's own stack
    FIBER_FLAG_POOLED = 4,     // returns to the record pool when freed
    FIBER_FLAG_OWNS_STACK = 8, // the pool allocated the stack
    FIBER_FLAG_STARTED = 32,   // taken from the new-fiber queue; cleared when the entry returns
    FIBER_FLAG_CLAIMED = 64,   // a thread is examining or switching into it
    FIBER_FLAG_ENTRY_TAKES_VALUE = 128,
};

// Stack size classes of Fiber_Create: 0 no stack, 1..7 = 2 KB << (class - 1).
inline constexpr int FIBER_STACK_CLASS_MAX = 7;
inline constexpr uint64_t FiberStackBytes(int sizeClass)
{
    return sizeClass <= 0 ? 0 : 0x800ull << (sizeClass - 1);
}

inline constexpr uint32_t FIBER_PAINT_VALUE = 0xFFEEFFEE;
inline constexpr uint64_t FIBER_RECORD_BLOCK_BYTES = 65520;
inline constexpr uint32_t FIBER_WAITER_BLOCK_NODES = 16;

// ---- records and threads ------------------------------------------------------------------------

// The calling thread's current fiber; null until the thread is converted. Never inlined: a fiber
// may resume on another thread, and a cached thread-local address would be the old thread's.
VORL0_API FiberRecord_t* Fiber_GetCurrent();

// Converts the calling thread: *out receives the new native record (one reference, which the
// caller drops), or null when the thread already had a current fiber.
VORL0_API void Fiber_EnsureThreadRecord(FiberRecord_t** out);

// The thread hook: attach adds a reference to the thread's current fiber or converts the thread;
// detach releases the current fiber.
VORL0_API void Fiber_OnThreadAttach(ThreadRecord_t* record, bool attach);

// A pooled record with one reference; classes 1..7 get a stack of their size, painted every
// paintBytes (rounded up to whole 32-bit words) when that is not 0. Null for a class outside 0..7
// or when memory runs out.
VORL0_API FiberRecord_t* Fiber_Create(int sizeClass, size_t paintBytes);

// Writes FIBER_PAINT_VALUE into every paintStride-th word from stackLow up to top, within the
// record's stack. A null top is the caller's stack position when the caller runs on that stack,
// and paints nothing otherwise.
VORL0_API void Fiber_PaintStack(FiberRecord_t* record, void* top);

// Drops one reference; the last frees the record.
VORL0_API void Fiber_Release(FiberRecord_t* record);
// The freeing steps alone, for callers that decremented the count themselves.
VORL0_API void Fiber_FreeRecord(FiberRecord_t* record);

// What the fiber runs when it is next started; false (nothing set) for a record without a stack
// of its own. arg may point into the fiber's stack: the stack then starts below it.
VORL0_API bool Fiber_SetEntry(FiberRecord_t* record, FiberEntry_t entry, void* arg);
// The entry also receives the value of the resume that starts it.
VORL0_API bool Fiber_SetEntryWithValue(FiberRecord_t* record, FiberEntryWithValue_t entry, void* arg);

// ---- running and waiting ------------------------------------------------------------------------

// Claims the record and switches into it; returns when it yields (false) or finishes (true, also
// when it had nothing to run). A thread without a record is converted for the time of the call,
// so that the fiber has the thread's stack to run deep code on.
VORL0_API bool Fiber_Resume(FiberRecord_t* record, uint64_t value);
// The switch itself: the value the fiber's yield passed (1), or 0 when its entry returned.
VORL0_API uint64_t Fiber_SwitchToInternal(FiberRecord_t* record, uint64_t value);
// On a running fiber: resumes its resumer, passing 1; returns when resumed again.
VORL0_API void Fiber_SwitchOut(FiberRecord_t* record);

// Cooperative wait of the code running on record (the current fiber) until predicate(arg) holds.
// A fiber yields once and is resumed by whoever finds the predicate true; a thread on its native
// record runs ready fibers meanwhile. On a fiber, from code that does not run on the fiber's own
// stack (the large stack), it returns at once: the caller must wait another way.
VORL0_API void Fiber_WaitUntil(FiberRecord_t* record, bool (*predicate)(void*), void* arg);

// The record could be claimed and has no predicate or its predicate holds.
VORL0_API bool Fiber_IsRunnable(FiberRecord_t* record);

// Sets the claim; true when it was already set.
VORL0_API bool Fiber_Claim(FiberRecord_t* record);
VORL0_API void Fiber_Unclaim(FiberRecord_t* record);

// Waits until the fiber's entry has returned; at once when it has nothing left to run. A thread on
// a fiber record waits cooperatively, others block.
VORL0_API void Fiber_Join(FiberRecord_t* record);

// ---- the large stack -------------------------------------------------------------------------------

// False only while the thread runs a non-native fiber that it switched into from its native
// record: deep code then goes through Fiber_RunOnLargeStack.
VORL0_API bool Fiber_IsOnLargeStack();
// fn(arg) on the thread's large stack when one is set, else in place; returns fn's result.
VORL0_API uint64_t Fiber_RunOnLargeStack(uint64_t (*fn)(void*), void* arg);

struct FiberEntryArgs_t
{
    FiberRecord_t* m_pRecord;
    uint64_t m_nValue;
};
// What Fiber_SwitchToInternal runs on a fiber's fresh stack (argument: FiberEntryArgs_t).
VORL0_API uint64_t Fiber_RunEntry(void* args);

// ---- waiter nodes ------------------------------------------------------------------------------------

// A node from the process-wide pool, which grows by blocks of 16 and never shrinks.
VORL0_API FiberWaiterNode_t* FiberWaiter_Create();
VORL0_API void FiberWaiter_Free(FiberWaiterNode_t* node);
// Predicate over a CThreadSyncEvent: it is signalled.
VORL0_API bool FiberWaiter_IsSignalled(void* event);
// Waits until node's event is set, then resets it. current is the calling thread's current
// fiber: with one the wait is cooperative (Fiber_WaitUntil); where that returns at once (off the
// fiber's own stack) or without a fiber, the thread blocks.
VORL0_API void FiberWaiter_Wait(FiberRecord_t* current, FiberWaiterNode_t* node);

// ---- the record pool -----------------------------------------------------------------------------

struct FiberSpareRecord_t;

// The record pool: the main thread's record, the lock that serialises growing, and the free
// records. Records are carved from FIBER_RECORD_BLOCK_BYTES blocks and never given back.
class VORL0_API CFiberPoolState
{
public:
    CFiberPoolState();
    // Releases the main record when it is still referenced.
    ~CFiberPoolState();
    CFiberPoolState(const CFiberPoolState&) = delete;
    CFiberPoolState& operator=(const CFiberPoolState&) = delete;

    // A free record, from a new block when none is free; before the allocator exists, the spare
    // once, and afterwards whatever record is freed next.
    FiberRecord_t* TakeRecord(COrderedStatic<FiberSpareRecord_t>& spare);

    FiberRecord_t m_MainRecord; // not pooled; the main thread's current fiber from start-up
    CThreadOwnedSpinLock m_Lock;
    FiberQueue_t m_FreeRecords;
};

// The ordered-construction step of the fiber module: builds the record pool and the job pool and
// records their releases in list.
VORL0_API void Fiber_GetJobPool(OrderedStaticCallback_t** list);
// Builds the two-word per-thread fiber static and records its release in list.
VORL0_API void Fiber_GetThreadStateStatic(OrderedStaticCallback_t** list);

VORL0_API CFiberPoolState* FiberPoolState_Get();

// ---- the fiber job pool ------------------------------------------------------------------------------

// The thread pool's face for the scheduler (vorl0/jobthread.h).
class IFiberThreadWorkerPool;

// The scheduler of ready fibers; no base and no virtual destructor.
class IFiberJobPool
{
public:
    // Queues fiber (taking a reference unless alreadyReferenced) by its started flag and wakes one
    // worker of every registered pool.
    virtual void MakeFiberReady(FiberRecord_t* fiber, bool alreadyReferenced) = 0;
    // The first runnable ready fiber, unlinked, keeping the queue's reference and unclaimed;
    // started fibers first. *anyWaiting (may be null): some queued fiber was passed over.
    virtual FiberRecord_t* FindRunnableFiber(bool* anyWaiting) = 0;
    // Unlinks fiber and drops the queue's reference; false when it was not queued.
    virtual bool RemoveReadyFiber(FiberRecord_t* fiber) = 0;
    // At most 4 pools; a fifth is ignored.
    virtual void RegisterWorkerPool(IFiberThreadWorkerPool* pool) = 0;
    virtual void UnregisterWorkerPool(IFiberThreadWorkerPool* pool) = 0;
};

// First-come lock: the lock word is 0 free, 2 held without waiters, else the first waiter node.
// Unlock hands the lock to the first waiter. A waiter on a fiber record waits with
// Fiber_WaitUntil; from anywhere else it blocks on its node's event.
struct VORL0_API FiberAwareMutex_t
{
    constexpr FiberAwareMutex_t() : m_pTail(&m_LockWord), m_LockWord(nullptr) {}
    FiberAwareMutex_t(const FiberAwareMutex_t&) = delete;
    FiberAwareMutex_t& operator=(const FiberAwareMutex_t&) = delete;

    void Lock();
    void Unlock();

    std::atomic<FiberLink_t*> m_pTail; // the last waiter's link, or the lock word
    FiberLink_t m_LockWord;
};

inline void* const FIBER_MUTEX_HELD = reinterpret_cast<void*>(2);

class VORL0_API CFiberJobPool : public IFiberJobPool
{
public:
    CFiberJobPool() = default;
    CFiberJobPool(const CFiberJobPool&) = delete;
    CFiberJobPool& operator=(const CFiberJobPool&) = delete;

    void MakeFiberReady(FiberRecord_t* fiber, bool alreadyReferenced) override;
    FiberRecord_t* FindRunnableFiber(bool* anyWaiting) override;
    bool RemoveReadyFiber(FiberRecord_t* fiber) override;
    void RegisterWorkerPool(IFiberThreadWorkerPool* pool) override;
    void UnregisterWorkerPool(IFiberThreadWorkerPool* pool) override;

    // MakeFiberReady's push and wake without a reference of its own. A wake reaches every pool
    // registered for the whole of it, and no pool once its unregistration has returned.
    void PushReady(FiberRecord_t* fiber);
    void WakeWorkerPools();

    FiberQueue_t m_StartedQueue;
    FiberQueue_t m_NewQueue;
    std::atomic<IFiberThreadWorkerPool*> m_WorkerPools[4] = {};
    std::atomic<int32_t> m_nWorkerPools{0};
    FiberAwareMutex_t m_Mutex;
    // Wakes under way, counted in two halves: a wake counts itself in the half that the phase's
    // low bit names, and an unregistration waits each half out in turn while new wakes count in
    // the other, so that a steady stream of wakes cannot hold it up.
    std::atomic<uint32_t> m_nWakePhase{0};
    std::atomic<int32_t> m_nWakesUnderWay[2] = {};

private:
    void WaitOutWakes();
};

// The global fiber scheduler, published when the job pool is built.
extern VORL0_API IFiberJobPool* g_pFiberJobPool;

// The process's job pool, built on first use; Acquire and Release hold it for a user (the thread
// pool) that must outlive the start-up references.
VORL0_API CFiberJobPool* FiberJobPool_Get();
VORL0_API CFiberJobPool* FiberJobPool_Acquire();
VORL0_API void FiberJobPool_Release();
