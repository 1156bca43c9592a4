// Cooperative fibers on OS threads: a FiberRecord_t is an execution context with its own stack
// bounds, an entry, a wait predicate and a reference count. A thread takes part through a native
// record that describes its own stack.
#pragma once

#include <atomic>
#include <cstdint>

#include "vorl0/fibertools_stack.h"
#include "vorl0/threadtools.h"

struct ThreadRecord_t;

// An intrusive multi-producer queue linked through each node's first word. Empty: head null and
// tail pointing at the head word.
struct FiberQueue_t
{
    std::atomic<void*> m_pTail;
    std::atomic<void*> m_pHead;
};

struct FiberRecord_t
{
    FiberRecord_t* m_pNext = nullptr;
    void* m_pWaiterNext = nullptr;
    uint64_t m_nReserved = 0;
    CThreadSyncEvent m_Event{true}; // manual reset; also the start hand-shake of a suspended thread start
    FiberContextFrame_t* m_pSavedContext = nullptr;
    FiberContextFrame_t* m_pResumerContext = nullptr;
    FiberStackHeader_t* m_pStackChainAtEntry = nullptr;
    void* m_pfnEntry = nullptr;
    void* m_pEntryArg = nullptr;
    bool (*m_pfnWaitPredicate)(void*) = nullptr;
    void* m_pWaitArg = nullptr;
    FiberQueue_t m_CompletionQueue{nullptr, nullptr};
    uint64_t m_nStackLow = 0;
    uint64_t m_nStackHigh = 0;
    std::atomic<uint32_t> m_nFlags{0};
    std::atomic<uint32_t> m_nRefCount{0};
    FiberRecord_t* m_pPrevious = nullptr;
    uint32_t m_nOwnerThreadId = 0;
    uint64_t m_nPaintStride = 0;
};

enum : uint32_t
{
    FIBER_FLAG_NATIVE = 1,
    FIBER_FLAG_POOLED = 4,
    FIBER_FLAG_OWNS_STACK = 8,
    FIBER_FLAG_STARTED = 32,
    FIBER_FLAG_CLAIMED = 64,
    FIBER_FLAG_ENTRY_TAKES_VALUE = 128,
};

// The calling thread's current fiber; null until the thread is converted. Never inlined: a fiber
// may resume on another thread, and a cached thread-local address would be the old thread's.
VORL0_API FiberRecord_t* Fiber_GetCurrent();

// Converts the calling thread: *out receives the new native record (one reference, which the
// caller drops), or null when the thread already had a current fiber.
VORL0_API void Fiber_EnsureThreadRecord(FiberRecord_t** out);

// Drops one reference; the last frees the record.
VORL0_API void Fiber_Release(FiberRecord_t* record);
// The freeing steps alone, for callers that decremented the count themselves.
VORL0_API void Fiber_FreeRecord(FiberRecord_t* record);
