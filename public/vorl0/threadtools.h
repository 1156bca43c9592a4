// Locks, events and waits of the core library. Plain structures without virtual functions,
// embedded by value in their owners. Time-outs are milliseconds: 0 polls once, 0xFFFFFFFF
// waits without limit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vorl0/threadtools_id.h"
#include "vorl0/vorl0_api.h"

typedef void* HANDLE;

inline constexpr uint32_t TT_INFINITE = 0xFFFFFFFF;

// Storage of an OS critical section, sized for the largest backend.
struct ThreadCriticalSection_t
{
#if defined(_WIN32)
    alignas(8) unsigned char m_Bytes[40];
#else
    alignas(8) unsigned char m_Bytes[48];
#endif
};

// The calling thread's OS id; never 0.
VORL0_API uint32_t Thread_GetCurrentThreadId();

// The OS id of the thread that ran the start-up initialisers.
VORL0_API uint32_t Thread_GetMainThreadId();

// A recursive lock that spins 4000 times before blocking. Owner and count are written only
// while held, so callers may ask who holds it.
class VORL0_API CThreadRecursiveMutex
{
public:
    explicit CThreadRecursiveMutex(const char* name = nullptr);
    ~CThreadRecursiveMutex();
    CThreadRecursiveMutex(const CThreadRecursiveMutex&) = delete;
    CThreadRecursiveMutex& operator=(const CThreadRecursiveMutex&) = delete;

    void Lock();
    void Unlock();
    // Without the resolved non-blocking entry point this blocks and answers true.
    bool TryLock();

    uint32_t GetOwnerId() const { return m_nOwnerThreadId.load(std::memory_order_relaxed); }
    uint16_t GetLockCount() const { return m_nLockCount; }
    const char* GetName() const { return m_pszName; }

    // Resolved by a start-up initialiser; null when the OS lacks it.
    using TryEnterFn_t = bool (*)(void* section);
    static TryEnterFn_t s_pfnTryEnterCriticalSection;

    ThreadCriticalSection_t m_CriticalSection;
    std::atomic<uint32_t> m_nOwnerThreadId;
    uint16_t m_nLockCount;
    uint8_t m_nFlag;
    const char* m_pszName;
};

// Base of the handle-based objects: closes the handle at destruction when it owns it.
class VORL0_API CThreadHandleObject
{
public:
    CThreadHandleObject() = default;
    ~CThreadHandleObject();
    CThreadHandleObject(const CThreadHandleObject&) = delete;
    CThreadHandleObject& operator=(const CThreadHandleObject&) = delete;

    HANDLE GetHandle() const { return m_hHandle; }

    HANDLE m_hHandle = nullptr;
    uint8_t m_bOwns = 0;
};

// An unnamed event, created non-signalled. Check and Wait answer true when the wait ended
// signalled (or abandoned), false on a time-out or a failure.
class VORL0_API CThreadSyncEvent : public CThreadHandleObject
{
public:
    explicit CThreadSyncEvent(bool manualReset = false);

    bool Set();
    void SetNoResult();
    bool Reset();
    void ResetNoResult();
    bool Check();
    bool Wait(uint32_t timeoutMs = TT_INFINITE);
};

// A semaphore; without a maximum (0) it has no handle and every Release fails.
class VORL0_API CThreadCountingSemaphore : public CThreadHandleObject
{
public:
    CThreadCountingSemaphore(int32_t initialCount, int32_t maximumCount, const char* name = nullptr);
    ~CThreadCountingSemaphore();

    bool Release(int32_t count = 1, int32_t* previousCount = nullptr);
};

// Copies made by CThreadMultiWaitEvent::CreateHandleList, all from the allocator.
struct ThreadHandleList_t
{
    HANDLE* m_pHandles;
    uint32_t* m_pIndices;
    int32_t m_nCount;
};

// An event meant to be waited on together with other handles. Failing to create it is fatal.
class VORL0_API CThreadMultiWaitEvent
{
public:
    enum : uint32_t
    {
        KIND_AUTO_RESET = 2,
        KIND_MANUAL_RESET = 4,
    };

    explicit CThreadMultiWaitEvent(bool manualReset = false);
    ~CThreadMultiWaitEvent();
    CThreadMultiWaitEvent(const CThreadMultiWaitEvent&) = delete;
    CThreadMultiWaitEvent& operator=(const CThreadMultiWaitEvent&) = delete;

    HANDLE GetHandle() const { return m_hHandle; }
    uint32_t GetKind() const { return m_nKind; }
    bool Set();
    bool Reset();

    static ThreadHandleList_t* CreateHandleList(const HANDLE* handles, const uint32_t* indices,
                                                int32_t count);

    HANDLE m_hHandle;
    uint32_t m_nKind;
};

// Lock without a queue, owned by a thread id, recursive. The uncontended take is one
// compare-exchange inline at the call site, with the thread id read in place; contention goes
// to LockSlow, whose back-off never sleeps on the main thread and sleeps 1 ms only for
// raised-priority threads.
class VORL0_API CThreadOwnedSpinLock
{
public:
    void Lock(const char* file, uint32_t line)
    {
        const uint32_t threadId = os::InlineThreadId();
        // A free lock has a count of 0, so taking it sets the count to 1 without reading it.
        if (os::IsSingleThreaded())
        {
            // No other thread in the process: a free lock is simply taken.
            const uint32_t owner = m_nOwnerThreadId.load(std::memory_order_relaxed);
            if (owner == 0)
            {
                m_nOwnerThreadId.store(threadId, std::memory_order_relaxed);
                m_nRecursionCount = 1;
                return;
            }
            if (owner == threadId)
            {
                ++m_nRecursionCount;
                return;
            }
        }
        else
        {
            // The compare-exchange comes first: a read of the word just before it costs more
            // than the failed exchange of a recursive take.
            uint32_t owner = 0;
            if (m_nOwnerThreadId.compare_exchange_strong(owner, threadId, std::memory_order_acquire,
                                                         std::memory_order_relaxed))
            {
                m_nRecursionCount = 1;
                return;
            }
            if (owner == threadId)
            {
                ++m_nRecursionCount;
                return;
            }
        }
        LockSlow(this, file, line, threadId, 0);
    }

    void Unlock()
    {
        if (m_nRecursionCount != 1)
        {
            --m_nRecursionCount;
            return;
        }
        m_nRecursionCount = 0;
        if (os::IsSingleThreaded())
            m_nOwnerThreadId.store(0, std::memory_order_release);
        else
            m_nOwnerThreadId.exchange(0, std::memory_order_release);
    }

    // Returns owning the lock with the count raised by one. sleepMs 0xFFFFFFFF never sleeps.
    static void LockSlow(CThreadOwnedSpinLock* lock, const char* file, uint32_t line, uint32_t threadId,
                         uint32_t sleepMs);

    std::atomic<uint32_t> m_nOwnerThreadId{0};
    uint32_t m_nRecursionCount = 0;
};

// A recursive mutex with a gate, for users that must wait while the gate is closed. The fields
// are driven by the owner (close/open the gate, count the active users); Wait is the one step
// of its own.
class VORL0_API CThreadConditionalMutex
{
public:
    CThreadConditionalMutex();

    void Lock() { m_Mutex.Lock(); }
    void Unlock() { m_Mutex.Unlock(); }
    // Called holding the mutex, at any depth: gives up every level, sleeps on the gate, takes
    // them all back, and goes on waiting while the gate stays closed.
    void Wait();

    CThreadRecursiveMutex m_Mutex;
    CThreadSyncEvent m_LastUserLeft; // auto-reset
    CThreadSyncEvent m_Gate;         // manual-reset
    uint32_t m_nGateClosed = 0;
    uint32_t m_nActiveUsers = 0;
    uint32_t m_nWaiting = 0;
};

// Run-once word: 0 not started, 1 running, 2 done.
class VORL0_API CThreadOnceFlag
{
public:
    // True for the one caller that must do the work; the others wait, yielding, until it is done.
    bool TryBegin();
    void MarkDone() { m_nState.store(2, std::memory_order_release); }

    std::atomic<uint32_t> m_nState{0};
};

// false for a null handle, a time-out or a failed wait; true when the handle was signalled or
// abandoned.
VORL0_API bool Thread_WaitHandle(HANDLE handle, uint32_t timeoutMs);

enum : uint32_t
{
    TT_WAIT_ALL = 1u << 0,
};

// list (when given) replaces handles and count. Time-out: 0 with an empty mask; abandoned or
// failed: -1 with an empty mask; wait-all: count, every bit set; wait-any: 1, the signalled
// index's bit set. count is at most 64.
VORL0_API int64_t Thread_WaitForHandles(const ThreadHandleList_t* list, const HANDLE* handles, uint32_t count,
                                        uint32_t flags, uint64_t* signalledMask, uint32_t timeoutMs);

VORL0_API bool Thread_CloseHandle(HANDLE handle);

// Raises the system timer resolution once per process, then sleeps.
VORL0_API void Thread_SleepMs(uint32_t ms);
VORL0_API void Thread_Yield();

// The once-per-process timer-resolution raise shared by every sleep and the lock back-off.
VORL0_API void Thread_RaiseTimerResolutionOnce();
