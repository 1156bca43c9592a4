// POSIX backend of the synchronisation facet. Waitable objects are our own: one process-wide
// lock guards every object's state, so a wait on several objects sees and consumes them as one
// atomic step, as WaitForMultipleObjects does. Each blocked waiter links itself into the waiter
// list of every object it waits on and sleeps on its own condition variable.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "vorl0/os/os.h"
#include "vorl0/os/posix/waitable_posix.h"

namespace os
{
namespace
{

thread_local uint32_t t_LastError = 0;

template <typename T>
T Fail(uint32_t error, T result)
{
    t_LastError = error;
    return result;
}

// ---- critical sections ------------------------------------------------------------

// The section itself is in critical_section_posix.h; here is what is not inline.
using posix::CriticalSection;
static_assert(sizeof(CriticalSection) <= kCriticalSectionBytes);
static_assert(alignof(CriticalSection) <= 8);

CriticalSection* AsSection(void* section)
{
    return static_cast<CriticalSection*>(section);
}

void Futex(std::atomic<uint32_t>* word, int operation, uint32_t value)
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), operation | FUTEX_PRIVATE_FLAG, value, nullptr,
              nullptr, 0);
}

bool TryAcquire(CriticalSection* cs)
{
    uint32_t expected = 0;
    return cs->m_nState.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                                std::memory_order_relaxed);
}

bool TryEnter(void* section)
{
    CriticalSection* cs = AsSection(section);
    const uint32_t self = InlineThreadId();
    if (cs->m_nOwner.load(std::memory_order_relaxed) == self)
    {
        ++cs->m_nDepth;
        return true;
    }
    if (!TryAcquire(cs))
        return false;
    cs->m_nOwner.store(self, std::memory_order_relaxed);
    cs->m_nDepth = 1;
    return true;
}

// ---- waitable objects -------------------------------------------------------------

enum class Kind : uint8_t
{
    AutoEvent,
    ManualEvent,
    Semaphore,
    Thread,  // signalled for good once the thread has ended
    Process, // can only be closed
};

constexpr uint32_t kObjectMagic = 0x57414954;

struct Waiter
{
    pthread_cond_t m_Cond;
};

struct WaitLink
{
    WaitLink* m_pNext;
    WaitLink* m_pPrev;
    Waiter* m_pWaiter;
};

struct WaitObject
{
    uint32_t m_nMagic;
    Kind m_Kind;
    int32_t m_nRefs;  // the handle's own reference plus one per blocked waiter
    int32_t m_nCount; // events: 0 or 1; semaphores: the current count
    int32_t m_nMaximum;
    WaitLink* m_pWaiters;
    void* m_pExtra = nullptr; // a thread object's state, owned by the thread code
    void (*m_pfnFreeExtra)(void*) = nullptr;
};

pthread_mutex_t g_ObjectLock = PTHREAD_MUTEX_INITIALIZER;
uint32_t g_nLiveObjects = 0; // under g_ObjectLock

class ObjectLock
{
public:
    ObjectLock() { ::pthread_mutex_lock(&g_ObjectLock); }
    ~ObjectLock() { ::pthread_mutex_unlock(&g_ObjectLock); }
};

WaitObject* AsObject(WaitHandle handle)
{
    auto* object = static_cast<WaitObject*>(handle);
    return object && object->m_nMagic == kObjectMagic ? object : nullptr;
}

WaitHandle NewObject(Kind kind, int32_t count, int32_t maximum)
{
    auto* object = new (std::nothrow) WaitObject{kObjectMagic, kind, 1, count, maximum, nullptr};
    if (!object)
        return Fail<WaitHandle>(kErrorNotEnoughMemory, nullptr);
    ::pthread_mutex_lock(&g_ObjectLock);
    ++g_nLiveObjects;
    ::pthread_mutex_unlock(&g_ObjectLock);
    return object;
}

// Under the object lock.
void DropReference(WaitObject* object)
{
    if (--object->m_nRefs == 0)
    {
        object->m_nMagic = 0;
        if (object->m_pfnFreeExtra)
            object->m_pfnFreeExtra(object->m_pExtra);
        delete object;
        --g_nLiveObjects;
    }
}

// Under the object lock.
void WakeWaiters(WaitObject* object)
{
    for (WaitLink* link = object->m_pWaiters; link; link = link->m_pNext)
        ::pthread_cond_signal(&link->m_pWaiter->m_Cond);
}

bool IsSignalled(const WaitObject* object)
{
    return object->m_nCount > 0;
}

void Consume(WaitObject* object)
{
    switch (object->m_Kind)
    {
    case Kind::AutoEvent:
        object->m_nCount = 0;
        break;
    case Kind::ManualEvent:
        break;
    case Kind::Semaphore:
        --object->m_nCount;
        break;
    case Kind::Thread:
    case Kind::Process:
        break;
    }
}

// One attempt at satisfying the wait: the WAIT_OBJECT_0-based result, or kWaitTimeout.
uint32_t TrySatisfy(WaitObject* const* objects, uint32_t count, bool waitAll)
{
    if (waitAll)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            if (!IsSignalled(objects[i]))
                return kWaitTimeout;
        }
        for (uint32_t i = 0; i < count; ++i)
            Consume(objects[i]);
        return kWaitObject0;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        if (IsSignalled(objects[i]))
        {
            Consume(objects[i]);
            return kWaitObject0 + i;
        }
    }
    return kWaitTimeout;
}

bool SetEventState(WaitHandle event, bool signalled)
{
    ObjectLock lock;
    WaitObject* object = AsObject(event);
    if (!object || (object->m_Kind != Kind::AutoEvent && object->m_Kind != Kind::ManualEvent))
        return Fail(kErrorInvalidHandle, false);
    object->m_nCount = signalled ? 1 : 0;
    if (signalled)
        WakeWaiters(object);
    return true;
}

timespec DeadlineAfter(uint32_t timeoutMs)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nanos =
        static_cast<uint64_t>(now.tv_nsec) + static_cast<uint64_t>(timeoutMs % 1000) * 1000000u;
    now.tv_sec += static_cast<time_t>(timeoutMs / 1000 + nanos / 1000000000u);
    now.tv_nsec = static_cast<long>(nanos % 1000000000u);
    return now;
}

} // namespace

uint32_t GetLastError()
{
    return t_LastError;
}

void SetLastError(uint32_t error)
{
    t_LastError = error;
}

// Every lock take reads it: keep it off the general-dynamic TLS call of a PIC build.
constinit __attribute__((tls_model("initial-exec"))) thread_local uint32_t t_nThreadId = 0;

uint32_t GetCurrentThreadId()
{
    // gettid is a system call; the id never changes for the life of the thread.
    if (t_nThreadId == 0)
        t_nThreadId = static_cast<uint32_t>(::gettid());
    return t_nThreadId;
}

bool InitializeCriticalSection(void* section, uint32_t spinCount)
{
    CriticalSection* cs = new (section) CriticalSection{};
    cs->m_nSpinCount = spinCount;
    return true;
}

namespace posix
{

void AcquireContended(CriticalSection* cs)
{
    for (uint32_t spin = cs->m_nSpinCount; spin > 0; --spin)
    {
        __builtin_ia32_pause();
        if (cs->m_nState.load(std::memory_order_relaxed) == 0 && TryAcquire(cs))
            return;
    }
    while (cs->m_nState.exchange(2, std::memory_order_acquire) != 0)
        Futex(&cs->m_nState, FUTEX_WAIT, 2);
}

void WakeOne(CriticalSection* cs)
{
    Futex(&cs->m_nState, FUTEX_WAKE, 1);
}

} // namespace posix

void DeleteCriticalSection(void* section)
{
    AsSection(section)->~CriticalSection();
}

TryEnterCriticalSectionFn ResolveTryEnterCriticalSection()
{
    return &TryEnter;
}

WaitHandle CreateEventObject(bool manualReset, bool initialState)
{
    return NewObject(manualReset ? Kind::ManualEvent : Kind::AutoEvent, initialState ? 1 : 0, 1);
}

bool SetEvent(WaitHandle event)
{
    return SetEventState(event, true);
}

bool ResetEvent(WaitHandle event)
{
    return SetEventState(event, false);
}

WaitHandle CreateSemaphoreObject(int32_t initialCount, int32_t maximumCount, const char* /*name*/)
{
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount)
        return Fail<WaitHandle>(kErrorInvalidParameter, nullptr);
    return NewObject(Kind::Semaphore, initialCount, maximumCount);
}

bool ReleaseSemaphore(WaitHandle semaphore, int32_t releaseCount, int32_t* previousCount)
{
    ObjectLock lock;
    WaitObject* object = AsObject(semaphore);
    if (!object || object->m_Kind != Kind::Semaphore)
        return Fail(kErrorInvalidHandle, false);
    if (releaseCount <= 0)
        return Fail(kErrorInvalidParameter, false);
    if (releaseCount > object->m_nMaximum - object->m_nCount)
        return Fail(kErrorTooManyPosts, false);
    if (previousCount)
        *previousCount = object->m_nCount;
    object->m_nCount += releaseCount;
    WakeWaiters(object);
    return true;
}

bool CloseHandle(WaitHandle handle)
{
    ObjectLock lock;
    WaitObject* object = AsObject(handle);
    if (!object)
        return Fail(kErrorInvalidHandle, false);
    DropReference(object);
    return true;
}

uint32_t WaitForObject(WaitHandle handle, uint32_t timeoutMs)
{
    return WaitForObjects(1, &handle, false, timeoutMs);
}

namespace
{
uint32_t WaitForObjectsLocked(uint32_t count, const WaitHandle* handles, bool waitAll, uint32_t timeoutMs);
} // namespace

uint32_t WaitForObjects(uint32_t count, const WaitHandle* handles, bool waitAll, uint32_t timeoutMs)
{
    const uint32_t result = WaitForObjectsLocked(count, handles, waitAll, timeoutMs);
    posix::SuspensionPoint();
    return result;
}

namespace
{
uint32_t WaitForObjectsLocked(uint32_t count, const WaitHandle* handles, bool waitAll, uint32_t timeoutMs)
{
    if (count == 0 || count > kMaximumWaitObjects || !handles)
        return Fail(kErrorInvalidParameter, kWaitFailed);

    ObjectLock lock;
    WaitObject* objects[kMaximumWaitObjects];
    for (uint32_t i = 0; i < count; ++i)
    {
        objects[i] = AsObject(handles[i]);
        if (!objects[i] || objects[i]->m_Kind == Kind::Process)
            return Fail(kErrorInvalidHandle, kWaitFailed);
        for (uint32_t j = 0; waitAll && j < i; ++j)
        {
            if (objects[j] == objects[i])
                return Fail(kErrorInvalidParameter, kWaitFailed);
        }
    }

    uint32_t result = TrySatisfy(objects, count, waitAll);
    if (result != kWaitTimeout || timeoutMs == 0)
        return result;

    // Block: link into every object's waiter list and hold a reference on each, so a handle
    // closed meanwhile by another thread stays alive until this wait lets go of it.
    Waiter waiter;
    pthread_condattr_t attributes;
    ::pthread_condattr_init(&attributes);
    ::pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    ::pthread_cond_init(&waiter.m_Cond, &attributes);
    ::pthread_condattr_destroy(&attributes);

    WaitLink links[kMaximumWaitObjects];
    for (uint32_t i = 0; i < count; ++i)
    {
        links[i] = {objects[i]->m_pWaiters, nullptr, &waiter};
        if (objects[i]->m_pWaiters)
            objects[i]->m_pWaiters->m_pPrev = &links[i];
        objects[i]->m_pWaiters = &links[i];
        ++objects[i]->m_nRefs;
    }

    const timespec deadline = DeadlineAfter(timeoutMs == kWaitInfinite ? 0 : timeoutMs);
    for (;;)
    {
        int error = 0;
        if (timeoutMs == kWaitInfinite)
            ::pthread_cond_wait(&waiter.m_Cond, &g_ObjectLock);
        else
            error = ::pthread_cond_timedwait(&waiter.m_Cond, &g_ObjectLock, &deadline);
        result = TrySatisfy(objects, count, waitAll);
        if (result != kWaitTimeout || error == ETIMEDOUT)
            break;
    }

    for (uint32_t i = 0; i < count; ++i)
    {
        WaitLink& link = links[i];
        if (link.m_pPrev)
            link.m_pPrev->m_pNext = link.m_pNext;
        else
            objects[i]->m_pWaiters = link.m_pNext;
        if (link.m_pNext)
            link.m_pNext->m_pPrev = link.m_pPrev;
    }
    for (uint32_t i = 0; i < count; ++i)
        DropReference(objects[i]);
    ::pthread_cond_destroy(&waiter.m_Cond);
    return result;
}
} // namespace

namespace posix
{

WaitHandle NewThreadObject(void* extra, void (*freeExtra)(void*))
{
    WaitHandle handle = NewObject(Kind::Thread, 0, 1);
    if (handle)
    {
        static_cast<WaitObject*>(handle)->m_pExtra = extra;
        static_cast<WaitObject*>(handle)->m_pfnFreeExtra = freeExtra;
    }
    return handle;
}

WaitHandle NewProcessObject()
{
    return NewObject(Kind::Process, 0, 1);
}

void* ThreadObjectExtra(WaitHandle handle)
{
    ObjectLock lock;
    WaitObject* object = AsObject(handle);
    return object && object->m_Kind == Kind::Thread ? object->m_pExtra : nullptr;
}

void SignalThreadObject(WaitHandle handle)
{
    ObjectLock lock;
    if (WaitObject* object = AsObject(handle))
    {
        object->m_nCount = 1;
        WakeWaiters(object);
    }
}

uint32_t LiveObjectCount()
{
    ObjectLock lock;
    return g_nLiveObjects;
}

void AddReference(WaitHandle handle)
{
    ObjectLock lock;
    if (WaitObject* object = AsObject(handle))
        ++object->m_nRefs;
}

} // namespace posix

namespace backend
{

void Sleep(uint32_t ms)
{
    if (ms == 0)
        ::sched_yield();
    timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (ms != 0 && ::nanosleep(&remaining, &remaining) != 0 && errno == EINTR)
    {
    }
    posix::SuspensionPoint();
}

int GetCurrentThreadPriority()
{
    int remembered = 0;
    if (posix::RememberedPriority(&remembered))
        return remembered;
    const int policy = ::sched_getscheduler(0);
    if (policy == SCHED_FIFO || policy == SCHED_RR)
        return 2;
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(os::GetCurrentThreadId()));
    if (errno != 0)
        return kThreadPriorityNormal;
    return nice < 0 ? 1 : nice > 0 ? -1 : kThreadPriorityNormal;
}

uint32_t BeginTimerPeriod(uint32_t /*periodMs*/)
{
    return 0;
}

} // namespace backend
} // namespace os
