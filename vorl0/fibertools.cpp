// Fibers: records and their pool, converting threads, switching in and out, cooperative waits and
// the large stack, over the stack-switch layer (fibertools_stack). The job pool and the
// fiber-aware mutex are in fibertools_jobpool.cpp.
#include "vorl0/fibertools.h"

#include <new>

#include "vorl0/fibertools_internal.h"
#include "vorl0/fibertools_stack_internal.h"
#include "vorl0/memalloc.h"
#include "vorl0/memalloc_internal.h"
#include "vorl0/platform.h"
#include "vorl0/startup_rows.h"
#include "vorl0/threadtools.h"
#include "vorl0/threadtools_thread.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

static_assert(offsetof(FiberRecord_t, m_pNext) == 0, "records queue through their first word");
static_assert(offsetof(FiberRecord_t, m_pWaiterNext) == 8);
static_assert(offsetof(FiberRecord_t, m_Event) == 24);
static_assert(offsetof(FiberWaiterNode_t, m_Event) == 16);
static_assert(offsetof(FiberRecord_t, m_Event) - offsetof(FiberRecord_t, m_pWaiterNext) ==
                  offsetof(FiberWaiterNode_t, m_Event),
              "a record's second to fourth fields are its waiter node");
static_assert(sizeof(FiberWaiterNode_t) == 32);

namespace
{

constexpr const char kSourceFile[] = "vorl0/fibertools";
constexpr uint32_t kRecordPoolLockLine = 407;
// Room left on the thread's own stack under the point where it switched into a fiber.
constexpr uint64_t kLargeStackGap = 1464;

// ---- per-thread state -------------------------------------------------------------------------

struct FiberThreadState_t
{
    FiberRecord_t* m_pCurrent;
    FiberStackDesc_t* m_pLargeStack; // set while running a fiber entered from the native record
    void* m_pThreadStateStatic;
};

thread_local FiberThreadState_t t_FiberState = {};

// Code on a fiber may continue on another thread after any switch, and both compilers (and mingw's
// emulated TLS) treat a thread-local's address as fixed within a function. Every use therefore
// asks anew through this call, which is never inlined and never assumed to give the same answer.
#if defined(__clang__)
__attribute__((noinline))
#else
__attribute__((noinline, noipa))
#endif
FiberThreadState_t*
FiberThreadState()
{
    FiberThreadState_t* state = &t_FiberState;
    asm volatile("" : "+r"(state));
    return state;
}

uint64_t StackPosition()
{
    return reinterpret_cast<uint64_t>(__builtin_frame_address(0));
}

// Record and waiter blocks live for the whole process; at exit the pool's storage is zeroed
// while records may still be in use, so the leak checker must not count them.
void KeepForProcess(void* block)
{
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(block);
#endif
    static_cast<void>(block);
}

// ---- ordered statics ----------------------------------------------------------------------------

void InitNativeRecord(FiberRecord_t* record);

struct FiberPoolStatePolicy
{
    static void Resolve(COrderedStatic<CFiberPoolState, FiberPoolStatePolicy>& self,
                        OrderedStaticCallback_t**)
    {
        // The main record becomes the constructing (main) thread's current fiber.
        InitNativeRecord(&ORDERED_CONSTRUCT(self)->m_MainRecord);
    }
};

struct FiberJobPoolPolicy
{
    static void Resolve(COrderedStatic<CFiberJobPool, FiberJobPoolPolicy>& self, OrderedStaticCallback_t**)
    {
        g_pFiberJobPool = ORDERED_CONSTRUCT(self);
    }
};

// The two words no operation reads; the constructing thread keeps their address.
struct FiberThreadStateStatic_t
{
    uint64_t m_Words[2];
};

struct FiberThreadStateStaticPolicy
{
    static void Resolve(COrderedStatic<FiberThreadStateStatic_t, FiberThreadStateStaticPolicy>& self,
                        OrderedStaticCallback_t**)
    {
        FiberThreadState()->m_pThreadStateStatic = ORDERED_CONSTRUCT(self);
    }
};

constinit COrderedStatic<CFiberPoolState, FiberPoolStatePolicy> g_FiberPoolState;
constinit COrderedStatic<CFiberJobPool, FiberJobPoolPolicy> g_FiberJobPool;
constinit COrderedStatic<FiberSpareRecord_t> g_SpareFiberRecord;
constinit COrderedStatic<FiberThreadStateStatic_t, FiberThreadStateStaticPolicy> g_FiberThreadStateStatic;

// ---- records ----------------------------------------------------------------------------------------

// A native record describes the thread's own stack, widened to what the environment block says
// was reserved (and guaranteed) for it.
void InitNativeRecord(FiberRecord_t* record)
{
    FiberThreadState()->m_pCurrent = record;
    const PlatTebHead_t* teb = Plat_GetTeb();
    record->m_nStackLow = teb->m_StackLimit;
    record->m_nStackHigh = teb->m_StackBase;
    PlatTebStackFields_t fields;
    Plat_SwapTebStackFields(false, &fields);
    if (fields.m_DeallocationStack < record->m_nStackLow)
        record->m_nStackLow = fields.m_DeallocationStack;
    if (fields.m_GuaranteedStackBytes != 0 &&
        fields.m_DeallocationStack + fields.m_GuaranteedStackBytes > record->m_nStackHigh)
        record->m_nStackHigh = fields.m_DeallocationStack + fields.m_GuaranteedStackBytes;
    record->m_nFlags.fetch_or(FIBER_FLAG_NATIVE);
    record->m_nOwnerThreadId = Thread_GetCurrentThreadId();
}

// A thread's conversion has no failure result, and a started thread waits on its record: a
// pool that cannot grow ends in the out-of-memory report.
FiberRecord_t* ConvertCallingThread()
{
    FiberRecord_t* record =
        MemAlloc_RetryOrReport(FIBER_RECORD_BLOCK_BYTES, [] { return Fiber_Create(0, 0); });
    InitNativeRecord(record);
    return record;
}

// A record taken for a new use starts clean, whatever its last use left behind.
void ResetForUse(FiberRecord_t* record)
{
    record->m_nFlags.store(record->m_nFlags.load() & FIBER_FLAG_POOLED);
    record->m_pSavedContext = nullptr;
    record->m_pResumerContext = nullptr;
    record->m_pStackChainAtEntry = nullptr;
    record->m_pfnEntry = nullptr;
    record->m_pEntryArg = nullptr;
    record->m_pfnWaitPredicate = nullptr;
    record->m_pWaitArg = nullptr;
    record->m_nStackLow = 0;
    record->m_nStackHigh = 0;
    record->m_pPrevious = nullptr;
    record->m_nOwnerThreadId = 0;
    record->m_nPaintStride = 0;
}

// Paints [low, end), or, with belowHere, up to below this function's own frame. Nothing here may
// call out once the stack pointer is read, and no sanitizer call may write into what is painted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize("address", "thread")))
#endif
__attribute__((noinline)) void
PaintWords(uint64_t low, uint64_t end, uint64_t strideWords, bool belowHere)
{
    if (belowHere)
    {
        uint64_t stackPointer;
        asm volatile("movq %%rsp, %0" : "=r"(stackPointer));
        constexpr uint64_t kRedZone = 128;
        if (stackPointer < low + kRedZone)
            return;
        end = stackPointer - kRedZone;
    }
    // A stride wider than the stack paints the first word alone; the step itself may wrap.
    const uint64_t step = strideWords * sizeof(uint32_t);
    for (uint64_t word = low; word + sizeof(uint32_t) <= end; word += step)
    {
        *reinterpret_cast<volatile uint32_t*>(word) = FIBER_PAINT_VALUE;
        if (strideWords > (end - word) / sizeof(uint32_t))
            break;
    }
}

// Step 5 of a switch that saw the entry return: every waiter that entered the queue before the
// chain was taken (also one still linking itself) is woken once; later arrivals wait for the next
// finish. A node's link is read before its event is set: the woken owner may reuse the node.
void WakeCompletionWaiters(FiberQueue_t& queue)
{
    void* first = queue.TakeChain();
    if (!first)
        return;
    FiberLink_t* last = queue.m_pTail.exchange(&queue.m_pHead);
    last->store(FIBER_LINK_CLOSED);
    CSpinBackoff backoff(kFiberSpinCounts);
    for (auto* node = static_cast<FiberWaiterNode_t*>(first);;)
    {
        void* next;
        while ((next = node->m_pNext.load()) == nullptr)
            backoff.Pause(Thread_Yield);
        node->m_pNext.store(nullptr);
        node->m_Event.Set();
        if (next == FIBER_LINK_CLOSED)
            break;
        node = static_cast<FiberWaiterNode_t*>(next);
    }
}

void ReleaseClaim(FiberRecord_t* record)
{
    record->m_nFlags.fetch_and(~FIBER_FLAG_CLAIMED);
}

} // namespace

IFiberJobPool* g_pFiberJobPool = nullptr;

// ---- the queue ------------------------------------------------------------------------------------

void FiberQueue_t::Push(void* node)
{
    auto* link = static_cast<FiberLink_t*>(node);
    link->store(nullptr, std::memory_order_relaxed);
    FiberLink_t* previous = m_pTail.exchange(link);
    previous->store(node);
}

void FiberQueue_t::PushChain(void* first, void* last)
{
    static_cast<FiberLink_t*>(last)->store(nullptr, std::memory_order_relaxed);
    FiberLink_t* previous = m_pTail.exchange(static_cast<FiberLink_t*>(last));
    previous->store(first);
}

void* FiberQueue_t::TakeChain()
{
    CSpinBackoff backoff(kFiberSpinCounts);
    for (;;)
    {
        if (void* first = m_pHead.exchange(nullptr))
            return first;
        // A null head with the tail elsewhere: a pusher has not linked yet, or another taker
        // holds the chain.
        if (m_pTail.load() == &m_pHead)
            return nullptr;
        backoff.Pause(Thread_Yield);
    }
}

void* FiberQueue_t::NextInChain(void* node)
{
    auto* link = static_cast<FiberLink_t*>(node);
    CSpinBackoff backoff(kFiberSpinCounts);
    for (;;)
    {
        if (void* next = link->load())
            return next;
        if (m_pTail.load() == link)
            return nullptr;
        backoff.Pause(Thread_Yield); // a pusher between its two steps
    }
}

void* FiberQueue_t::Take()
{
    void* first = TakeChain();
    if (!first)
        return nullptr;
    auto* link = static_cast<FiberLink_t*>(first);
    FiberLink_t* expected = link;
    if (m_pTail.compare_exchange_strong(expected, &m_pHead))
        return first; // it was the only node: the queue is empty again
    CSpinBackoff backoff(kFiberSpinCounts);
    void* next;
    while ((next = link->load()) == nullptr)
        backoff.Pause(Thread_Yield);
    m_pHead.store(next);
    link->store(nullptr);
    return first;
}

// ---- the record pool ---------------------------------------------------------------------------------

CFiberPoolState::CFiberPoolState()
{
    m_MainRecord.m_nRefCount.store(1);
}

CFiberPoolState::~CFiberPoolState()
{
    if (m_MainRecord.m_nRefCount.load() != 0)
        Fiber_Release(&m_MainRecord);
    // No thread may keep a current fiber that is about to be zeroed.
    FiberThreadState_t* state = FiberThreadState();
    if (state->m_pCurrent == &m_MainRecord)
        state->m_pCurrent = nullptr;
    m_MainRecord.m_nStackLow = 0;
    m_MainRecord.m_nStackHigh = 0;
}

FiberSpareRecord_t::~FiberSpareRecord_t()
{
    if (m_Record.m_nRefCount.load() != 0)
        Fiber_Release(&m_Record);
    m_Record.m_nStackLow = 0;
    m_Record.m_nStackHigh = 0;
}

FiberRecord_t* CFiberPoolState::TakeRecord(COrderedStatic<FiberSpareRecord_t>& spare)
{
    if (void* record = m_FreeRecords.Take())
        return static_cast<FiberRecord_t*>(record);
    m_Lock.Lock(kSourceFile, kRecordPoolLockLine);
    auto* record = static_cast<FiberRecord_t*>(m_FreeRecords.Take());
    if (!record)
    {
        if (IMemAlloc* allocator = g_pAllocator)
        {
            if (void* block = allocator->Alloc(FIBER_RECORD_BLOCK_BYTES))
            {
                KeepForProcess(block);
                constexpr size_t kCount = FIBER_RECORD_BLOCK_BYTES / sizeof(FiberRecord_t);
                auto* records = static_cast<FiberRecord_t*>(block);
                for (size_t i = 0; i < kCount; ++i)
                    ::new (&records[i]) FiberRecord_t;
                for (size_t i = 0; i < kCount; ++i)
                    records[i].m_nFlags.store(FIBER_FLAG_POOLED);
                for (size_t i = 0; i + 1 < kCount; ++i)
                    m_FreeRecords.Push(&records[i]);
                record = &records[kCount - 1];
            }
        }
        else if (OrderedStatic::NeverConstructed(spare.State()))
        {
            spare.Acquire();
            record = &spare.Storage()->m_Record;
            record->m_nRefCount.store(0);
        }
        else
        {
            // Before the allocator exists only a freed record can serve.
            CSpinBackoff backoff(kFiberSpinCounts);
            while ((record = static_cast<FiberRecord_t*>(m_FreeRecords.Take())) == nullptr)
                backoff.Pause(Thread_Yield);
        }
    }
    m_Lock.Unlock();
    return record;
}

CFiberPoolState* FiberPoolState_Get()
{
    return g_FiberPoolState.Get();
}

void Fiber_GetJobPool(OrderedStaticCallback_t** list)
{
    ORDERED_DEPEND_ON(g_FiberPoolState, list);
    ORDERED_DEPEND_ON(g_FiberJobPool, list);
}

void Fiber_GetThreadStateStatic(OrderedStaticCallback_t** list)
{
    ORDERED_DEPEND_ON(g_FiberThreadStateStatic, list);
}

CFiberJobPool* FiberJobPool_Get()
{
    return g_FiberJobPool.Get();
}

CFiberJobPool* FiberJobPool_Acquire()
{
    g_FiberJobPool.Acquire();
    return g_FiberJobPool.Storage();
}

void FiberJobPool_Release()
{
    g_FiberJobPool.Release();
}

// ---- records and threads ---------------------------------------------------------------------------

FiberRecord_t* Fiber_GetCurrent()
{
    return FiberThreadState()->m_pCurrent;
}

void Fiber_EnsureThreadRecord(FiberRecord_t** out)
{
    *out = nullptr;
    // The pool first: on the main thread its construction makes the main record current.
    FiberPoolState_Get();
    if (Fiber_GetCurrent())
        return;
    *out = ConvertCallingThread();
}

void Fiber_OnThreadAttach(ThreadRecord_t*, bool attach)
{
    if (attach)
    {
        FiberPoolState_Get();
        if (FiberRecord_t* current = Fiber_GetCurrent())
            current->m_nRefCount.fetch_add(1);
        else
            ConvertCallingThread();
        return;
    }
    if (FiberRecord_t* current = Fiber_GetCurrent())
        Fiber_Release(current);
}

FiberRecord_t* Fiber_Create(int sizeClass, size_t paintBytes)
{
    if (sizeClass < 0 || sizeClass > FIBER_STACK_CLASS_MAX)
        return nullptr;
    FiberRecord_t* record = FiberPoolState_Get()->TakeRecord(g_SpareFiberRecord);
    if (!record)
        return nullptr;
    ResetForUse(record);
    record->m_nRefCount.fetch_add(1);
    record->m_pNext.store(nullptr);
    if (sizeClass == 0)
        return record;
    const uint64_t size = FiberStackBytes(sizeClass);
    void* stack = Allocator()->Alloc(size);
    if (!stack)
    {
        Fiber_Release(record);
        return nullptr;
    }
    record->m_nStackLow = reinterpret_cast<uint64_t>(stack);
    record->m_nStackHigh = record->m_nStackLow + size;
    // Whole words, a remainder counting as one; no paint size wraps to "no painting".
    record->m_nPaintStride = paintBytes / 4 + (paintBytes % 4 != 0);
    if (record->m_nPaintStride != 0)
        Fiber_PaintStack(record, reinterpret_cast<void*>(record->m_nStackHigh));
    record->m_nFlags.fetch_or(FIBER_FLAG_OWNS_STACK);
    return record;
}

void Fiber_PaintStack(FiberRecord_t* record, void* top)
{
    const uint64_t stride = record->m_nPaintStride;
    const uint64_t low = record->m_nStackLow;
    const uint64_t high = record->m_nStackHigh;
    if (stride == 0 || low >= high)
        return;
    if (top)
    {
        const uint64_t end = reinterpret_cast<uint64_t>(top);
        PaintWords(low, end < high ? end : high, stride, false);
        return;
    }
    // Only code running on this stack knows which part of it is free.
    const uint64_t position = StackPosition();
    if (position >= low && position < high)
        PaintWords(low, position, stride, true);
}

void Fiber_Release(FiberRecord_t* record)
{
    if (record && record->m_nRefCount.fetch_sub(1) == 1)
        Fiber_FreeRecord(record);
}

void Fiber_FreeRecord(FiberRecord_t* record)
{
    if (record->m_nFlags.load() & FIBER_FLAG_NATIVE)
    {
        FiberThreadState_t* state = FiberThreadState();
        // Only the thread's own record is its current fiber; a last reference dropped elsewhere
        // leaves that thread alone.
        if (state->m_pCurrent == record)
            state->m_pCurrent = nullptr;
        record->m_nStackLow = 0;
        record->m_nStackHigh = 0;
        record->m_nFlags.fetch_and(~FIBER_FLAG_NATIVE);
        record->m_nOwnerThreadId = 0;
    }
    const uint32_t flags = record->m_nFlags.load();
    if (!(flags & FIBER_FLAG_POOLED))
        return;
    if (flags & FIBER_FLAG_OWNS_STACK)
    {
        record->m_nFlags.fetch_and(~FIBER_FLAG_OWNS_STACK);
        Allocator()->Free(reinterpret_cast<void*>(record->m_nStackLow));
        record->m_nStackLow = 0;
        record->m_nStackHigh = 0;
        record->m_pSavedContext = nullptr;
        record->m_pStackChainAtEntry = nullptr;
        record->m_nPaintStride = 0;
    }
    FiberPoolState_Get()->m_FreeRecords.Push(record);
}

bool Fiber_SetEntry(FiberRecord_t* record, FiberEntry_t entry, void* arg)
{
    if (!(record->m_nFlags.load() & FIBER_FLAG_OWNS_STACK))
        return false;
    record->m_pfnEntry = entry;
    record->m_pEntryArg = arg;
    record->m_nFlags.fetch_and(~FIBER_FLAG_ENTRY_TAKES_VALUE);
    return true;
}

bool Fiber_SetEntryWithValue(FiberRecord_t* record, FiberEntryWithValue_t entry, void* arg)
{
    if (!Fiber_SetEntry(record, nullptr, arg))
        return false;
    // One field holds either form; the flag says which.
    record->m_pfnEntry = reinterpret_cast<FiberEntry_t>(reinterpret_cast<void (*)()>(entry));
    record->m_nFlags.fetch_or(FIBER_FLAG_ENTRY_TAKES_VALUE);
    return true;
}

// ---- running and waiting ------------------------------------------------------------------------------

bool Fiber_Claim(FiberRecord_t* record)
{
    return (record->m_nFlags.fetch_or(FIBER_FLAG_CLAIMED) & FIBER_FLAG_CLAIMED) != 0;
}

void Fiber_Unclaim(FiberRecord_t* record)
{
    ReleaseClaim(record);
}

uint64_t Fiber_RunEntry(void* argument)
{
    const auto* args = static_cast<const FiberEntryArgs_t*>(argument);
    FiberRecord_t* const record = args->m_pRecord;
    const uint64_t value = args->m_nValue;
    FiberThreadState(); // this thread's thread-local data exists before the entry runs
    record->m_pStackChainAtEntry = FiberStack_GetCurrentHeader();
    if (record->m_nFlags.load() & FIBER_FLAG_ENTRY_TAKES_VALUE)
        reinterpret_cast<FiberEntryWithValue_t>(reinterpret_cast<void (*)()>(record->m_pfnEntry))(
            record->m_pEntryArg, value);
    else
        record->m_pfnEntry(record->m_pEntryArg);
    return 0;
}

uint64_t Fiber_SwitchToInternal(FiberRecord_t* record, uint64_t value)
{
    FiberThreadState_t* state = FiberThreadState();
    FiberRecord_t* const previous = state->m_pCurrent;
    record->m_pPrevious = previous;
    state->m_pCurrent = record;

    // From the native record, deep code of the fiber may run on this thread's own stack below
    // this frame.
    alignas(16) FiberStackDesc_t largeStack;
    const bool fromNative = previous && (previous->m_nFlags.load() & FIBER_FLAG_NATIVE);
    if (fromNative)
    {
        largeStack.m_nLow = previous->m_nStackLow;
        largeStack.m_nHigh = reinterpret_cast<uint64_t>(&largeStack) - kLargeStackGap;
        state->m_pLargeStack = &largeStack;
    }

    uint64_t result;
    if (record->m_pSavedContext)
    {
        result = Fiber_SwitchContext(record->m_pSavedContext, &record->m_pResumerContext, value);
    }
    else
    {
        const uint64_t arg = reinterpret_cast<uint64_t>(record->m_pEntryArg);
        const bool argOnStack = arg >= record->m_nStackLow && arg < record->m_nStackHigh;
        const FiberStackDesc_t stack = {record->m_nStackLow, argOnStack ? arg : record->m_nStackHigh};
        FiberEntryArgs_t args = {record, value};
        result = Fiber_CallOnStack(&stack, &Fiber_RunEntry, &args, &record->m_pResumerContext);
    }

    state = FiberThreadState();
    record->m_pResumerContext = nullptr;
    if (fromNative)
        state->m_pLargeStack = nullptr;
    state->m_pCurrent = record->m_pPrevious;
    record->m_pPrevious = nullptr;

    if (result == 0)
    {
        record->m_pfnEntry = nullptr;
        record->m_pEntryArg = nullptr;
        record->m_pStackChainAtEntry = nullptr;
        WakeCompletionWaiters(record->m_CompletionQueue);
        record->m_nFlags.fetch_and(~FIBER_FLAG_STARTED);
    }
    return result;
}

void Fiber_SwitchOut(FiberRecord_t* record)
{
    Fiber_SwitchContext(record->m_pResumerContext, &record->m_pSavedContext, 1);
    record->m_pSavedContext = nullptr;
}

bool Fiber_Resume(FiberRecord_t* record, uint64_t value)
{
    // A thread without a record becomes a fiber for the time of the call: the fiber then has this
    // thread's stack to run deep code on.
    FiberRecord_t* converted = nullptr;
    Fiber_EnsureThreadRecord(&converted);

    while (Fiber_Claim(record))
        Thread_Yield();
    bool finished = true;
    if (record->m_pSavedContext || record->m_pfnEntry)
        finished = Fiber_SwitchToInternal(record, value) == 0;
    ReleaseClaim(record);

    if (converted)
        Fiber_Release(converted);
    return finished;
}

bool Fiber_IsRunnable(FiberRecord_t* record)
{
    if (Fiber_Claim(record))
        return false;
    bool (*const predicate)(void*) = record->m_pfnWaitPredicate;
    const bool runnable = !predicate || predicate(record->m_pWaitArg);
    ReleaseClaim(record);
    return runnable;
}

void Fiber_WaitUntil(FiberRecord_t* record, bool (*predicate)(void*), void* arg)
{
    if (!(record->m_nFlags.load() & FIBER_FLAG_NATIVE))
    {
        // Not on the fiber's own stack (on the large stack, or not the fiber at all): nothing to
        // suspend here.
        const uint64_t position = StackPosition();
        if (position < record->m_nStackLow || position >= record->m_nStackHigh)
            return;
        record->m_pfnWaitPredicate = predicate;
        record->m_pWaitArg = arg;
        // Whoever resumes it has found the predicate true.
        Fiber_SwitchOut(record);
        record->m_pfnWaitPredicate = nullptr;
        record->m_pWaitArg = nullptr;
        return;
    }

    if (!predicate || predicate(arg))
        return;
    // A thread on its own stack runs ready fibers while it waits, holding at most one that
    // yielded back to it.
    CFiberJobPool* pool = FiberJobPool_Get();
    FiberRecord_t* held = nullptr;
    do
    {
        if (held && !Fiber_IsRunnable(held))
        {
            pool->PushReady(held);
            pool->WakeWorkerPools();
            held = nullptr;
        }
        if (!held)
            held = pool->FindRunnableFiber(nullptr);
        if (!held)
            Thread_Yield();
        else if (Fiber_Resume(held, 0))
        {
            Fiber_Release(held);
            held = nullptr;
        }
    } while (!predicate(arg));
    // Done waiting: a fiber still held goes back to the ready queues, not astray.
    if (held)
    {
        pool->PushReady(held);
        pool->WakeWorkerPools();
    }
}

void Fiber_Join(FiberRecord_t* record)
{
    // The claim keeps the fiber from running, and so from finishing, while the waiter enters its
    // completion queue: the finish either saw the waiter or happened before it looked.
    CSpinBackoff backoff(kFiberSpinCounts);
    while (Fiber_Claim(record))
        backoff.Pause(Thread_Yield);
    if (!record->m_pSavedContext && !record->m_pfnEntry)
    {
        ReleaseClaim(record);
        return;
    }
    FiberRecord_t* current = Fiber_GetCurrent();
    FiberWaiterNode_t* node = FiberWaiter_Take(current);
    record->m_CompletionQueue.Push(node);
    ReleaseClaim(record);
    FiberWaiter_Wait(current, node);
    if (!current)
        FiberWaiter_Free(node);
}

// ---- the large stack -------------------------------------------------------------------------------------

bool Fiber_IsOnLargeStack()
{
    FiberThreadState_t* state = FiberThreadState();
    const FiberRecord_t* current = state->m_pCurrent;
    return !current || (current->m_nFlags.load(std::memory_order_relaxed) & FIBER_FLAG_NATIVE) ||
           !state->m_pLargeStack;
}

uint64_t Fiber_RunOnLargeStack(uint64_t (*fn)(void*), void* arg)
{
    FiberThreadState_t* state = FiberThreadState();
    FiberStackDesc_t* const largeStack = state->m_pLargeStack;
    if (!largeStack)
        return fn(arg);
    // Calls nested inside run in place.
    state->m_pLargeStack = nullptr;
    FiberContextFrame_t* resumeSlot = nullptr;
    const uint64_t result = Fiber_CallOnStack(largeStack, fn, arg, &resumeSlot);
    FiberThreadState()->m_pLargeStack = largeStack;
    return result;
}

// ---- start-up --------------------------------------------------------------------------------------------

// The fiber globals' start-up rows: the record hook, the record pool, the job pool, the spare
// record and the per-thread static; each gives back its hold at exit.
namespace
{
ThreadHook_t g_FiberRecordHook;
} // namespace

void FiberRecordHook_StaticInit()
{
    ThreadHook_Register(&g_FiberRecordHook, &Fiber_OnThreadAttach);
    Startup_AtExit([] { ThreadHook_Unregister(&g_FiberRecordHook); });
}

ORDERED_STATIC_ROW(FiberPoolState_StaticInit, g_FiberPoolState)
ORDERED_STATIC_ROW(FiberJobPool_StaticInit, g_FiberJobPool)
ORDERED_STATIC_ROW(SpareFiberRecord_StaticInit, g_SpareFiberRecord)
ORDERED_STATIC_ROW(FiberThreadStateStatic_StaticInit, g_FiberThreadStateStatic)
