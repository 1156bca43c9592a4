// Locks, events and waits over the OS layer's critical sections and waitable objects.
#include "vorl0/threadtools.h"

#include "vorl0/memalloc.h"
#include "vorl0/memalloc_internal.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"
#include "vorl0/platform_log.h"
#include "vorl0/spin_backoff.h"
#include "vorl0/startup_rows.h"

// The OS layer works on the critical section in place, so the two sizes must agree.
static_assert(sizeof(ThreadCriticalSection_t) == os::kCriticalSectionBytes);
// Keeps the spin lock to eight bytes.
static_assert(sizeof(CThreadOwnedSpinLock) == 8);

namespace
{

constexpr uint32_t kCriticalSectionSpinCount = 4000;
// Each phase of AcquireWithBackOff makes up to kSpinTries attempts. In the second phase the
// countdown yields when it is a multiple of kYieldEvery: at 8192, 7168, … 1024, eight yields in
// all.
constexpr uint32_t kSpinTries = 8192;
constexpr uint32_t kYieldEvery = 1024;

// The relaxed load skips the exchange once the flag is set. The exchange lets exactly one caller
// raise the timer period.
std::atomic<uint8_t> s_bTimerRaised{0};

} // namespace

// Null until its start-up row: a mutex used before it enters blocking.
constinit CThreadRecursiveMutex::TryEnterFn_t CThreadRecursiveMutex::s_pfnTryEnterCriticalSection = nullptr;

void ThreadRecursiveMutex_StaticInit()
{
    // Before this row, TryLock has no try-enter function and blocks instead.
    CThreadRecursiveMutex::s_pfnTryEnterCriticalSection = os::ResolveTryEnterCriticalSection();
}

uint32_t Thread_GetCurrentThreadId()
{
    return os::GetCurrentThreadId();
}

void Thread_RaiseTimerResolutionOnce()
{
    // The period is raised to 1 ms for the rest of the process; nothing here lowers it again.
    if (s_bTimerRaised.load(std::memory_order_relaxed) == 0 && s_bTimerRaised.exchange(1) == 0)
        os::BeginTimerPeriod(1);
}

void Thread_SleepMs(uint32_t ms)
{
    Thread_RaiseTimerResolutionOnce();
    os::Sleep(ms);
}

void Thread_Yield()
{
    os::Sleep(0);
}

bool Thread_CloseHandle(HANDLE handle)
{
    return os::CloseHandle(handle);
}

bool Thread_WaitHandle(HANDLE handle, uint32_t timeoutMs)
{
    // A null handle returns false without waiting.
    if (!handle)
        return false;
    // An abandoned object is owned by the waiter all the same; a failed wait is no signal.
    const uint32_t result = os::WaitForObject(handle, timeoutMs);
    return result == os::kWaitObject0 || result == os::kWaitAbandoned0;
}

// A non-null list replaces handles and count. The result is 0 on timeout and -1 for any OS result
// at or past count. Wait-all gives count and the low count bits of the mask: count 3 gives 3 and
// 0b111. Otherwise the result is taken as the signalled index: result 2 gives 1 and 0b100.
int64_t Thread_WaitForHandles(const ThreadHandleList_t* list, const HANDLE* handles, uint32_t count,
                              uint32_t flags, uint64_t* signalledMask, uint32_t timeoutMs)
{
    if (list)
    {
        handles = list->m_pHandles;
        count = static_cast<uint32_t>(list->m_nCount);
    }
    if (signalledMask)
        *signalledMask = 0;
    const bool waitAll = (flags & TT_WAIT_ALL) != 0;
    const uint32_t result = os::WaitForObjects(count, handles, waitAll, timeoutMs);
    if (result == os::kWaitTimeout)
        return 0;
    if (result >= count)
        return -1;
    if (waitAll)
    {
        if (signalledMask)
            *signalledMask = count >= 64 ? ~0ull : (1ull << count) - 1;
        return count;
    }
    if (signalledMask)
        *signalledMask = 1ull << result;
    return 1;
}

// ---- CThreadRecursiveMutex --------------------------------------------------------

CThreadRecursiveMutex::CThreadRecursiveMutex(const char* name)
    : m_nOwnerThreadId(0), m_nLockCount(0), m_nFlag(0), m_pszName(name)
{
    os::InitializeCriticalSection(&m_CriticalSection, kCriticalSectionSpinCount);
}

CThreadRecursiveMutex::~CThreadRecursiveMutex()
{
    os::DeleteCriticalSection(&m_CriticalSection);
}

// Inside the section the owner is this thread exactly when the count is above 0; testing the
// owner lets a first take set the count without reading it.
void CThreadRecursiveMutex::Lock()
{
    const uint32_t threadId = os::InlineThreadId();
    os::EnterCriticalSection(&m_CriticalSection);
    // Every Lock enters the section, nested or not, and every Unlock leaves it once. So the
    // section's own depth always equals m_nLockCount, which CThreadConditionalMutex::Wait relies
    // on.
    if (m_nOwnerThreadId.load(std::memory_order_relaxed) == threadId)
    {
        ++m_nLockCount;
        return;
    }
    m_nOwnerThreadId.store(threadId, std::memory_order_relaxed);
    m_nLockCount = 1;
}

void CThreadRecursiveMutex::Unlock()
{
    // The owner is cleared before the last leave, so the next thread to enter never finds a stale
    // id.
    if (m_nLockCount == 1)
    {
        m_nLockCount = 0;
        m_nOwnerThreadId.store(0, std::memory_order_relaxed);
    }
    else
    {
        --m_nLockCount;
    }
    os::LeaveCriticalSection(&m_CriticalSection);
}

bool CThreadRecursiveMutex::TryLock()
{
    const uint32_t threadId = os::InlineThreadId();
    // Without the resolved function, TryLock blocks like Lock and so always returns true.
    if (s_pfnTryEnterCriticalSection)
    {
        if (!s_pfnTryEnterCriticalSection(&m_CriticalSection))
            return false;
    }
    else
    {
        os::EnterCriticalSection(&m_CriticalSection);
    }
    // A count of 0 means this is the first level, so the owner is recorded. Nested takes only
    // count.
    if (m_nLockCount == 0)
        m_nOwnerThreadId.store(threadId, std::memory_order_relaxed);
    ++m_nLockCount;
    return true;
}

// ---- handle objects ---------------------------------------------------------------

CThreadHandleObject::~CThreadHandleObject()
{
    // A handle the object does not own is left open.
    if (m_hHandle && m_bOwns)
        os::CloseHandle(m_hHandle);
}

CThreadSyncEvent::CThreadSyncEvent(bool manualReset)
{
    m_hHandle = os::CreateEventObject(manualReset, false);
    // Set so that the base destructor closes the event.
    m_bOwns = 1;
}

bool CThreadSyncEvent::Set()
{
    return os::SetEvent(m_hHandle);
}

void CThreadSyncEvent::SetNoResult()
{
    os::SetEvent(m_hHandle);
}

bool CThreadSyncEvent::Reset()
{
    return os::ResetEvent(m_hHandle);
}

void CThreadSyncEvent::ResetNoResult()
{
    os::ResetEvent(m_hHandle);
}

bool CThreadSyncEvent::Check()
{
    return Wait(0);
}

bool CThreadSyncEvent::Wait(uint32_t timeoutMs)
{
    const uint32_t result = os::WaitForObject(m_hHandle, timeoutMs);
    return result == os::kWaitObject0 || result == os::kWaitAbandoned0;
}

CThreadCountingSemaphore::CThreadCountingSemaphore(int32_t initialCount, int32_t maximumCount,
                                                   const char* name)
{
    // A maximum of 0 creates no semaphore.
    if (maximumCount != 0)
        m_hHandle = os::CreateSemaphoreObject(initialCount, maximumCount, name);
}

CThreadCountingSemaphore::~CThreadCountingSemaphore()
{
    // The base owns nothing, so the handle is closed exactly once, here.
    if (m_hHandle)
        os::CloseHandle(m_hHandle);
}

bool CThreadCountingSemaphore::Release(int32_t count, int32_t* previousCount)
{
    return os::ReleaseSemaphore(m_hHandle, count, previousCount);
}

// ---- CThreadMultiWaitEvent ----------------------------------------------------------

CThreadMultiWaitEvent::CThreadMultiWaitEvent(bool manualReset)
    : m_hHandle(os::CreateEventObject(manualReset, false)),
      m_nKind(manualReset ? KIND_MANUAL_RESET : KIND_AUTO_RESET)
{
    // A failed creation is logged with the OS error and ends the process, so a constructed object
    // always has a handle.
    if (!m_hHandle)
    {
        LogSourceLocation_t location;
        LogOnGeneralF(
            LS_ERROR,
            &location.Init("vorl0/threadtools", 5371, "CThreadMultiWaitEvent::CThreadMultiWaitEvent"),
            "Unable to create event, error %d\n", static_cast<int>(os::GetLastError()));
        Plat_FatalExit();
    }
}

CThreadMultiWaitEvent::~CThreadMultiWaitEvent()
{
    if (m_hHandle)
        os::CloseHandle(m_hHandle);
}

bool CThreadMultiWaitEvent::Set()
{
    return os::SetEvent(m_hHandle);
}

bool CThreadMultiWaitEvent::Reset()
{
    return os::ResetEvent(m_hHandle);
}

ThreadHandleList_t* CThreadMultiWaitEvent::CreateHandleList(const HANDLE* handles, const uint32_t* indices,
                                                            int32_t count)
{
    // A negative count gives null. A count of 0 still allocates the list and two empty arrays.
    if (count < 0)
        return nullptr;
    // The list has no failure value: its memory is had or the report ends the process.
    auto* list = static_cast<ThreadHandleList_t*>(MemAlloc_AllocOrReport(sizeof(ThreadHandleList_t)));
    list->m_pHandles =
        static_cast<HANDLE*>(MemAlloc_AllocOrReport(sizeof(HANDLE) * static_cast<uint64_t>(count)));
    list->m_pIndices =
        static_cast<uint32_t*>(MemAlloc_AllocOrReport(sizeof(uint32_t) * static_cast<uint64_t>(count)));
    list->m_nCount = count;
    for (int32_t i = 0; i < count; ++i)
    {
        list->m_pHandles[i] = handles[i];
        list->m_pIndices[i] = indices[i];
    }
    return list;
}

// ---- CThreadOwnedSpinLock -------------------------------------------------------------

namespace
{

// Re-entry by the owner succeeds at once. The compare-exchange is attempted only when the lock
// reads free, and it acquires on success. Each failed try costs one pause.
inline bool TryTake(CThreadOwnedSpinLock* lock, uint32_t threadId)
{
    uint32_t owner = lock->m_nOwnerThreadId.load(std::memory_order_relaxed);
    if (owner == threadId)
        return true;
    if (owner == 0 && lock->m_nOwnerThreadId.compare_exchange_strong(
                          owner, threadId, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
    Spin_Pause();
    return false;
}

// The phases are: spin; spin with eight yields; for a nonzero sleepMs, a yield after every try;
// then try and sleep sleepMs forever. With sleepMs 0 at normal priority, the third phase is
// skipped and the last loop sleeps 0.
void AcquireWithBackOff(CThreadOwnedSpinLock* lock, uint32_t threadId, uint32_t sleepMs)
{
    for (uint32_t i = 0; i < kSpinTries; ++i)
    {
        if (TryTake(lock, threadId))
            return;
    }
    for (uint32_t countdown = kSpinTries; countdown > 0; --countdown)
    {
        if (TryTake(lock, threadId))
            return;
        if (countdown % kYieldEvery == 0)
        {
            Thread_RaiseTimerResolutionOnce();
            os::Sleep(0);
        }
    }
    // Only a raised-priority thread keeps the processor from a holder it might be starving.
    if (sleepMs == 0 && os::GetCurrentThreadPriority() > os::kThreadPriorityNormal)
        sleepMs = 1;
    if (sleepMs != 0)
    {
        for (uint32_t i = 0; i < kSpinTries; ++i)
        {
            if (TryTake(lock, threadId))
                return;
            Thread_RaiseTimerResolutionOnce();
            os::Sleep(0);
        }
    }
    for (;;)
    {
        if (TryTake(lock, threadId))
            return;
        Thread_RaiseTimerResolutionOnce();
        os::Sleep(sleepMs);
    }
}

} // namespace

void CThreadOwnedSpinLock::LockSlow(CThreadOwnedSpinLock* lock, const char* /*file*/, uint32_t /*line*/,
                                    uint32_t threadId, uint32_t sleepMs)
{
    // The main thread and an infinite sleep spin without ever yielding.
    if (threadId == Thread_GetMainThreadId() || sleepMs == TT_INFINITE)
    {
        while (!TryTake(lock, threadId))
        {
        }
    }
    else
    {
        AcquireWithBackOff(lock, threadId, sleepMs);
    }
    // Counted after every take, re-entry included.
    ++lock->m_nRecursionCount;
}

// ---- CThreadConditionalMutex --------------------------------------------------------

CThreadConditionalMutex::CThreadConditionalMutex() : m_Mutex(nullptr), m_LastUserLeft(false), m_Gate(true) {}

void CThreadConditionalMutex::Wait()
{
    // The caller must hold m_Mutex. Its depth is saved in levels and fully restored before
    // returning.
    ++m_nWaiting;
    const uint32_t threadId = os::GetCurrentThreadId();
    do
    {
        // Every level goes: with one left, whoever must open the gate could never take the mutex.
        const uint16_t levels = m_Mutex.m_nLockCount;
        m_Mutex.m_nLockCount = 0;
        m_Mutex.m_nOwnerThreadId.store(0, std::memory_order_relaxed);
        for (uint16_t i = 0; i < levels; ++i)
            os::LeaveCriticalSection(&m_Mutex.m_CriticalSection);

        m_Gate.Wait(TT_INFINITE);

        for (uint16_t i = 0; i < levels; ++i)
            os::EnterCriticalSection(&m_Mutex.m_CriticalSection);
        // The owner and count are restored, so the caller's later Unlock calls match its earlier
        // Lock calls.
        m_Mutex.m_nOwnerThreadId.store(threadId, std::memory_order_relaxed);
        m_Mutex.m_nLockCount = levels;
    } while (m_nGateClosed);
    --m_nWaiting;
}

// ---- CThreadOnceFlag --------------------------------------------------------------------

bool CThreadOnceFlag::TryBegin()
{
    // State 0 is claimed by the one caller that moves it to 1 and gets true. At 2 the call returns
    // false. At 1 it yields and retries until the state leaves 1.
    for (;;)
    {
        uint32_t expected = 0;
        if (m_nState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire))
            return true;
        if (expected == 2)
            return false;
        Thread_Yield();
    }
}
