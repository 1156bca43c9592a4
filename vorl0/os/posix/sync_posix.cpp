// POSIX backend of the synchronisation facet: critical sections on a futex word, and waitable
// objects of our own. One process-wide lock guards the objects' waiter lists and every take from
// them, so a wait on several objects sees and consumes them as one atomic step, as
// WaitForMultipleObjects does; a semaphore release adds its units without that lock and takes it
// only to hand them to waits linked on the object. A wait that cannot be satisfied at once links
// itself, in arrival order, into the waiter list of every object it waits on, then watches its
// own result for a moment and sleeps on its own condition variable if none comes. As in the
// kernel, the thread that signals an object satisfies the waits under way that it can (it consumes
// for them and hands each its result, watching or asleep alike, so a reset or a poll after the
// signal takes nothing back from them) and wakes only those asleep: a unit released to many
// sleepers wakes one of them, not all of them to fight over it.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "vorl0/os/os.h"
#include "vorl0/os/posix/waitable_posix.h"
#include "vorl0/spin_backoff.h"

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

// Sets the held bit of a free section, whatever its sleepers and wake bits say.
bool TryAcquire(CriticalSection* cs)
{
    uint32_t state = cs->m_nState.load(std::memory_order_relaxed);
    while (!(state & posix::kSectionHeld))
    {
        if (cs->m_nState.compare_exchange_weak(state, state | posix::kSectionHeld, std::memory_order_acquire,
                                               std::memory_order_relaxed))
            return true;
    }
    return false;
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
constexpr uint32_t kAliasMagic = 0x414C4941;

// Every handle is one of its own, as the kernel's are: an object's first handle is the object
// itself, each further one (a thread's handle for its creator, a duplicate, an open by id) an alias
// of it holding a reference. Open handles are listed, so a handle once closed is known as closed.
struct HandleHead
{
    uint32_t m_nMagic;
    HandleHead* m_pNextOpen = nullptr; // null once closed
    HandleHead* m_pPrevOpen = nullptr;
};

struct WaitObject;
struct Waiter;

struct HandleAlias : HandleHead
{
    WaitObject* m_pObject;
};

// A wait's place in the waiter list of one of its objects.
struct WaitLink
{
    WaitLink* m_pNext;
    WaitLink* m_pPrev;
    Waiter* m_pWaiter;
    WaitObject* m_pObject;
};

// A wait under way: what it waits for, and its result once a signaller has satisfied it. The
// signaller reads it on another processor while the waiter may be watching its result: what a
// wait on one object needs of it shares one cache line, so serving a watching wait costs the
// signaller one line from the waiter's cache, not one per field.
struct alignas(64) Waiter
{
    // kWaitTimeout while it waits; stored by the signaller, which may be the waiter's last look at
    // it: a watching waiter returns as soon as it sees the store.
    std::atomic<uint32_t> m_nResult{kWaitTimeout};
    uint32_t m_nCount;
    bool m_bWaitAll;
    bool m_bAsleep = false;                // under the object lock: it sleeps on m_Cond (made only then)
    WaitLink m_Links[kMaximumWaitObjects]; // one per object, in the objects' order
    pthread_cond_t m_Cond;

    WaitObject* ObjectAt(uint32_t i) const { return m_Links[i].m_pObject; }
};
static_assert(offsetof(Waiter, m_Links) + sizeof(WaitLink) <= 64);

struct WaitObject : HandleHead
{
    WaitObject(Kind kind, int32_t count, int32_t maximum)
        : HandleHead{kObjectMagic}, m_Kind(kind), m_nRefs(1), m_nCount(count), m_nMaximum(maximum)
    {
    }

    Kind m_Kind;
    // One reference per open handle, taken and dropped under the object lock, plus one per wait
    // under way and one per semaphore release at work, each dropped without the lock; whoever
    // drops the last destroys the object under the lock.
    std::atomic<int32_t> m_nRefs;
    // Events: 0 or 1; semaphores: the current count. Taken from only under the object lock; a
    // semaphore's release adds to it without the lock when no wait is linked on the object.
    std::atomic<int32_t> m_nCount;
    int32_t m_nMaximum;
    WaitLink* m_pWaiters = nullptr; // oldest first
    WaitLink* m_pLastWaiter = nullptr;
    std::atomic<int32_t> m_nLinkedWaits{0}; // waits in m_pWaiters, watching or asleep
    void* m_pExtra = nullptr;               // a thread object's state, owned by the thread code
    void (*m_pfnFreeExtra)(void*) = nullptr;
};

// Held only for a few stores at a time: a thread that finds it taken spins briefly before it
// sleeps on it, rather than paying a round through the scheduler for a lock about to be free.
pthread_mutex_t g_ObjectLock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
HandleHead g_OpenHandles{0, &g_OpenHandles, &g_OpenHandles}; // under g_ObjectLock
uint32_t g_nOpenHandles = 0;                                 // under g_ObjectLock
uint64_t g_nWakeUps = 0;                                     // under g_ObjectLock

class ObjectLock
{
public:
    ObjectLock() { Lock(); }
    ~ObjectLock()
    {
        if (m_bHeld)
            Unlock();
    }
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

    void Lock()
    {
        ::pthread_mutex_lock(&g_ObjectLock);
        m_bHeld = true;
    }
    void Unlock()
    {
        m_bHeld = false;
        ::pthread_mutex_unlock(&g_ObjectLock);
    }
    bool Held() const { return m_bHeld; }

private:
    bool m_bHeld = false;
};

WaitObject* AsObject(WaitHandle handle)
{
    auto* head = static_cast<HandleHead*>(handle);
    if (!head)
        return nullptr;
    if (head->m_nMagic == kObjectMagic)
        return static_cast<WaitObject*>(head);
    return head->m_nMagic == kAliasMagic ? static_cast<HandleAlias*>(head)->m_pObject : nullptr;
}

// Under the object lock.
void ListOpen(HandleHead* handle)
{
    handle->m_pNextOpen = &g_OpenHandles;
    handle->m_pPrevOpen = g_OpenHandles.m_pPrevOpen;
    g_OpenHandles.m_pPrevOpen->m_pNextOpen = handle;
    g_OpenHandles.m_pPrevOpen = handle;
    ++g_nOpenHandles;
}

// Under the object lock.
void UnlistOpen(HandleHead* handle)
{
    handle->m_pPrevOpen->m_pNextOpen = handle->m_pNextOpen;
    handle->m_pNextOpen->m_pPrevOpen = handle->m_pPrevOpen;
    handle->m_pNextOpen = handle->m_pPrevOpen = nullptr;
    --g_nOpenHandles;
}

WaitHandle NewObject(Kind kind, int32_t count, int32_t maximum)
{
    void* memory = posix::SystemObjectMemory(sizeof(WaitObject));
    auto* object = memory ? new (memory) WaitObject(kind, count, maximum) : nullptr;
    if (!object)
        return Fail<WaitHandle>(kErrorNotEnoughMemory, nullptr);
    ::pthread_mutex_lock(&g_ObjectLock);
    ListOpen(object);
    ::pthread_mutex_unlock(&g_ObjectLock);
    return object;
}

// Under the object lock.
void DestroyObject(WaitObject* object)
{
    object->m_nMagic = 0;
    if (object->m_pfnFreeExtra)
        object->m_pfnFreeExtra(object->m_pExtra);
    posix::DeleteSystemObject(object);
}

// Under the object lock.
void DropReference(WaitObject* object)
{
    if (object->m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        DestroyObject(object);
}

// Without the object lock: a wait or a release done with the object. The lock is needed only to
// destroy it, when no handle is left to find it by.
void DropReferenceUnlocked(WaitObject* object)
{
    if (object->m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    {
        ObjectLock lock;
        DestroyObject(object);
    }
}

bool IsSignalled(const WaitObject* object)
{
    return object->m_nCount.load() > 0;
}

// Under the object lock.
void SetCount(WaitObject* object, int32_t count)
{
    object->m_nCount.store(count, std::memory_order_relaxed);
}

void Consume(WaitObject* object)
{
    switch (object->m_Kind)
    {
    case Kind::AutoEvent:
        SetCount(object, 0);
        break;
    case Kind::ManualEvent:
        break;
    case Kind::Semaphore:
        object->m_nCount.fetch_sub(1); // a release may add to it meanwhile
        break;
    case Kind::Thread:
    case Kind::Process:
        break;
    }
}

// One attempt at satisfying a wait on objectAt(0..count): the WAIT_OBJECT_0-based result, or
// kWaitTimeout.
template <typename ObjectAt>
uint32_t TrySatisfyEach(const ObjectAt& objectAt, uint32_t count, bool waitAll)
{
    if (waitAll)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            if (!IsSignalled(objectAt(i)))
                return kWaitTimeout;
        }
        for (uint32_t i = 0; i < count; ++i)
            Consume(objectAt(i));
        return kWaitObject0;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        if (IsSignalled(objectAt(i)))
        {
            Consume(objectAt(i));
            return kWaitObject0 + i;
        }
    }
    return kWaitTimeout;
}

uint32_t TrySatisfy(WaitObject* const* objects, uint32_t count, bool waitAll)
{
    return TrySatisfyEach([objects](uint32_t i) { return objects[i]; }, count, waitAll);
}

uint32_t TrySatisfy(const Waiter* waiter)
{
    return TrySatisfyEach([waiter](uint32_t i) { return waiter->ObjectAt(i); }, waiter->m_nCount,
                          waiter->m_bWaitAll);
}

// Under the object lock: links a wait under way on objects behind the others of each of them.
void LinkWaiter(Waiter* waiter, WaitObject* const* objects)
{
    for (uint32_t i = 0; i < waiter->m_nCount; ++i)
    {
        WaitObject* object = objects[i];
        WaitLink& link = waiter->m_Links[i];
        link = {nullptr, object->m_pLastWaiter, waiter, object};
        if (object->m_pLastWaiter)
            object->m_pLastWaiter->m_pNext = &link;
        else
            object->m_pWaiters = &link;
        object->m_pLastWaiter = &link;
        object->m_nLinkedWaits.fetch_add(1);
    }
}

void UnlinkWaiter(Waiter* waiter)
{
    for (uint32_t i = 0; i < waiter->m_nCount; ++i)
    {
        WaitLink& link = waiter->m_Links[i];
        WaitObject* object = link.m_pObject;
        (link.m_pPrev ? link.m_pPrev->m_pNext : object->m_pWaiters) = link.m_pNext;
        (link.m_pNext ? link.m_pNext->m_pPrev : object->m_pLastWaiter) = link.m_pPrev;
        // Only linking needs the full fence, against a release's look at the count.
        object->m_nLinkedWaits.store(object->m_nLinkedWaits.load(std::memory_order_relaxed) - 1,
                                     std::memory_order_relaxed);
    }
}

// Under the object lock, after object became signalled: satisfies its waits under way, oldest
// first, while it has units for them, and wakes each one satisfied that sleeps (and only those).
// A satisfied waiter leaves every list, so the walk starts over from the oldest that is left.
void SatisfyWaiters(WaitObject* object)
{
    WaitLink* link = object->m_pWaiters;
    while (link && IsSignalled(object))
    {
        Waiter* waiter = link->m_pWaiter;
        const uint32_t result = TrySatisfy(waiter);
        if (result == kWaitTimeout)
        {
            link = link->m_pNext;
            continue;
        }
        UnlinkWaiter(waiter);
        // A watching waiter may be gone the moment it sees its result; a sleeping one needs the
        // lock to leave, so its condition outlives the store.
        const bool asleep = waiter->m_bAsleep;
        waiter->m_nResult.store(result, std::memory_order_release);
        if (asleep)
        {
            ++g_nWakeUps;
            ::pthread_cond_signal(&waiter->m_Cond);
        }
        link = object->m_pWaiters;
    }
}

bool SetEventState(WaitHandle event, bool signalled)
{
    ObjectLock lock;
    WaitObject* object = AsObject(event);
    if (!object || (object->m_Kind != Kind::AutoEvent && object->m_Kind != Kind::ManualEvent))
        return Fail(kErrorInvalidHandle, false);
    SetCount(object, signalled ? 1 : 0);
    if (signalled)
        SatisfyWaiters(object);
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

// Spinning reads the section's line, and each read takes it from the owner, whose next write
// must fetch it back; several spinners also race for it at each release, so the section passes
// from core to core on every take. One thread at a time spins (as the section's count says, then
// it sleeps); the others sleep at once and the owner keeps its line. Between looks the spinner
// pauses longer the longer the section stays held: runs doubling from one pause up to 64.
constexpr SpinCounts_t kSectionSpinCounts{1, 64, 0, 0};

// The spinner's part: true with the section taken (and the spinner bit cleared), false with the
// count spent and the bit still set.
bool SpinToAcquire(CriticalSection* cs)
{
    uint32_t budget = cs->m_nSpinCount;
    CSpinBackoff backoff(kSectionSpinCounts);
    uint32_t state = cs->m_nState.load(std::memory_order_relaxed);
    for (;;)
    {
        if (!(state & kSectionHeld))
        {
            if (cs->m_nState.compare_exchange_weak(state, (state & ~kSectionSpinning) | kSectionHeld,
                                                   std::memory_order_acquire, std::memory_order_relaxed))
                return true;
            continue;
        }
        if (budget == 0)
            return false;
        budget -= backoff.Round(budget);
        state = cs->m_nState.load(std::memory_order_relaxed);
    }
}

void AcquireContended(CriticalSection* cs)
{
    for (;;)
    {
        // Take a free section, or become its spinner, or count as a sleeper: each a change of the
        // word, so that every release from then on sees this thread.
        uint32_t state = cs->m_nState.load(std::memory_order_relaxed);
        if (!(state & kSectionHeld))
        {
            if (cs->m_nState.compare_exchange_weak(state, state | kSectionHeld, std::memory_order_acquire,
                                                   std::memory_order_relaxed))
                return;
            continue;
        }
        if (!(state & kSectionSpinning))
        {
            if (!cs->m_nState.compare_exchange_weak(state, state | kSectionSpinning,
                                                    std::memory_order_relaxed))
                continue;
            if (SpinToAcquire(cs))
                return;
            // Spent: give the spinner's place up and join the sleepers in one step.
            state = cs->m_nState.load(std::memory_order_relaxed);
            while (!cs->m_nState.compare_exchange_weak(state, (state & ~kSectionSpinning) + kSectionSleeper,
                                                       std::memory_order_relaxed))
            {
            }
            state = (state & ~kSectionSpinning) + kSectionSleeper;
        }
        else
        {
            state = cs->m_nState.fetch_add(kSectionSleeper, std::memory_order_relaxed) + kSectionSleeper;
        }
        for (;;)
        {
            if (!(state & kSectionHeld))
            {
                // A sleeper that leaves clears the wake bit: one left set over sleepers that are
                // all asleep would stop every later wake. At worst a later release wakes once more
                // than needed; with no sleepers the bit is always clear.
                if (cs->m_nState.compare_exchange_weak(
                        state, ((state - kSectionSleeper) & ~kSectionWaking) | kSectionHeld,
                        std::memory_order_acquire, std::memory_order_relaxed))
                    return;
                continue;
            }
            // Awake, this thread answers a wake still on its way: it never sleeps on a word that
            // says one is coming, or a wake that found nobody asleep would stop all later ones.
            if (state & kSectionWaking)
            {
                cs->m_nState.compare_exchange_weak(state, state & ~kSectionWaking, std::memory_order_relaxed);
                continue;
            }
            // Returns at once when the word is no longer this value.
            Futex(&cs->m_nState, FUTEX_WAIT, state);
            break;
        }
        // Woken, or the word changed: no longer a sleeper, the wake (if any) answered; start over
        // (as the spinner if there is none).
        state = cs->m_nState.load(std::memory_order_relaxed);
        while (!cs->m_nState.compare_exchange_weak(state, (state - kSectionSleeper) & ~kSectionWaking,
                                                   std::memory_order_relaxed))
        {
        }
    }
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

// The units are added without the object lock: only taking from a semaphore needs it. A wait
// that cannot be satisfied at once links itself before it looks at the count a last time, so
// either it sees these units or it is counted here, and then the lock is taken to hand them over.
bool ReleaseSemaphore(WaitHandle semaphore, int32_t releaseCount, int32_t* previousCount)
{
    WaitObject* object = AsObject(semaphore);
    if (!object || object->m_Kind != Kind::Semaphore)
        return Fail(kErrorInvalidHandle, false);
    if (releaseCount <= 0)
        return Fail(kErrorInvalidParameter, false);
    // Once the units show, a wait may take them and its thread close the last handle before this
    // release has looked for sleepers: the release holds a reference of its own until it is done.
    object->m_nRefs.fetch_add(1, std::memory_order_relaxed);
    int32_t count = object->m_nCount.load();
    bool released = true;
    do
    {
        if (releaseCount > object->m_nMaximum - count)
        {
            released = false;
            break;
        }
    } while (!object->m_nCount.compare_exchange_weak(count, count + releaseCount));
    if (released && object->m_nLinkedWaits.load() != 0)
    {
        ObjectLock lock;
        SatisfyWaiters(object);
    }
    DropReferenceUnlocked(object);
    if (!released)
        return Fail(kErrorTooManyPosts, false);
    if (previousCount)
        *previousCount = count;
    return true;
}

bool CloseHandle(WaitHandle handle)
{
    ObjectLock lock;
    WaitObject* object = AsObject(handle);
    auto* head = static_cast<HandleHead*>(handle);
    if (!object || !head->m_pNextOpen)
        return Fail(kErrorInvalidHandle, false);
    UnlistOpen(head);
    if (head != object)
    {
        head->m_nMagic = 0;
        posix::DeleteSystemObject(static_cast<HandleAlias*>(head));
    }
    DropReference(object);
    return true;
}

uint32_t WaitForObject(WaitHandle handle, uint32_t timeoutMs)
{
    return WaitForObjects(1, &handle, false, timeoutMs);
}

namespace
{

// Whether a spin before blocking can pay: a waker needs another processor to run on meanwhile.
bool SpinningCanPay()
{
    static const bool s_bCanPay = ::sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return s_bCanPay;
}

uint64_t NowNanoseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// A wait that is about to sleep first watches its result for a short while: the signal that
// ends most waits of a busy pool (the next job, the job just handed over) comes within
// microseconds, and catching it here spares both the waker and the sleeper a round through the
// scheduler. The waiter is linked, so a signaller serves it as it serves a sleeper. Gives up the
// lock while it watches: true (the lock not held) when the result came, false with the lock taken
// again when the watch ran out or could not pay.
bool WatchForResult(Waiter* waiter, uint32_t timeoutMs, ObjectLock& lock)
{
    constexpr uint64_t kWatchNanoseconds = 50000;
    constexpr uint32_t kPausesPerClockRead = 32;
    if (!SpinningCanPay() || (timeoutMs != kWaitInfinite && timeoutMs * 1000000ull < kWatchNanoseconds))
        return false;
    lock.Unlock();
    const uint64_t end = NowNanoseconds() + kWatchNanoseconds;
    do
    {
        for (uint32_t i = 0; i < kPausesPerClockRead; ++i)
        {
            if (waiter->m_nResult.load(std::memory_order_acquire) != kWaitTimeout)
                return true;
            Spin_Pause();
        }
    } while (NowNanoseconds() < end);
    lock.Lock();
    return false;
}

// Under the object lock: sleeps until a signaller has satisfied the linked waiter or its time is
// up, then takes it out of the lists if it is still in them.
uint32_t SleepForResult(Waiter* waiter, uint32_t timeoutMs, const timespec& deadline)
{
    if (waiter->m_nResult.load(std::memory_order_relaxed) == kWaitTimeout)
    {
        pthread_condattr_t attributes;
        ::pthread_condattr_init(&attributes);
        ::pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        ::pthread_cond_init(&waiter->m_Cond, &attributes);
        ::pthread_condattr_destroy(&attributes);
        waiter->m_bAsleep = true;
        int error = 0;
        while (waiter->m_nResult.load(std::memory_order_relaxed) == kWaitTimeout && error != ETIMEDOUT)
        {
            if (timeoutMs == kWaitInfinite)
                ::pthread_cond_wait(&waiter->m_Cond, &g_ObjectLock);
            else
                error = ::pthread_cond_timedwait(&waiter->m_Cond, &g_ObjectLock, &deadline);
        }
        waiter->m_bAsleep = false;
        ::pthread_cond_destroy(&waiter->m_Cond);
    }
    uint32_t result = waiter->m_nResult.load(std::memory_order_relaxed);
    if (result == kWaitTimeout)
    {
        UnlinkWaiter(waiter);
        result = TrySatisfy(waiter); // a last look
    }
    return result;
}

// The whole wait but its suspension point; takes the object lock itself.
uint32_t LockAndWaitForObjects(uint32_t count, const WaitHandle* handles, bool waitAll, uint32_t timeoutMs)
{
    if (count == 0 || count > kMaximumWaitObjects || !handles)
        return Fail(kErrorInvalidParameter, kWaitFailed);

    const timespec deadline = DeadlineAfter(timeoutMs == kWaitInfinite ? 0 : timeoutMs);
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

    // Hold a reference on each object while the lock is given up (watching) or the thread sleeps,
    // so a handle closed meanwhile by another thread stays alive until this wait ends.
    for (uint32_t i = 0; i < count; ++i)
        ++objects[i]->m_nRefs;

    Waiter waiter;
    waiter.m_nCount = count;
    waiter.m_bWaitAll = waitAll;
    LinkWaiter(&waiter, objects);
    // Units released without the lock since the look above either show now or find this wait
    // linked.
    result = TrySatisfy(objects, count, waitAll);
    if (result != kWaitTimeout)
        UnlinkWaiter(&waiter);
    else if (WatchForResult(&waiter, timeoutMs, lock))
        result = waiter.m_nResult.load(std::memory_order_relaxed);
    else
        result = SleepForResult(&waiter, timeoutMs, deadline);

    if (lock.Held())
        lock.Unlock();
    for (uint32_t i = 0; i < count; ++i)
        DropReferenceUnlocked(objects[i]);
    return result;
}
} // namespace

uint32_t WaitForObjects(uint32_t count, const WaitHandle* handles, bool waitAll, uint32_t timeoutMs)
{
    const uint32_t result = LockAndWaitForObjects(count, handles, waitAll, timeoutMs);
    posix::SuspensionPoint();
    return result;
}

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
        SetCount(object, 1);
        SatisfyWaiters(object);
    }
}

uint32_t OpenHandleCount()
{
    ObjectLock lock;
    return g_nOpenHandles;
}

int32_t SleepingWaits(WaitHandle handle)
{
    ObjectLock lock;
    WaitObject* object = AsObject(handle);
    int32_t asleep = 0;
    for (const WaitLink* link = object ? object->m_pWaiters : nullptr; link; link = link->m_pNext)
        asleep += link->m_pWaiter->m_bAsleep ? 1 : 0;
    return asleep;
}

int32_t WaitsUnderWay(WaitHandle handle)
{
    ObjectLock lock;
    WaitObject* object = AsObject(handle);
    if (!object)
        return 0;
    int32_t handles = 0;
    for (const HandleHead* open = g_OpenHandles.m_pNextOpen; open != &g_OpenHandles; open = open->m_pNextOpen)
    {
        if (AsObject(const_cast<HandleHead*>(open)) == object)
            ++handles;
    }
    return object->m_nRefs.load() - handles;
}

bool IsHandleOpen(WaitHandle handle)
{
    ObjectLock lock;
    for (const HandleHead* open = g_OpenHandles.m_pNextOpen; open != &g_OpenHandles; open = open->m_pNextOpen)
    {
        if (open == handle)
            return true;
    }
    return false;
}

uint64_t BlockedWaitWakeUps()
{
    ObjectLock lock;
    return g_nWakeUps;
}

WaitHandle DuplicateHandle(WaitHandle handle)
{
    void* memory = posix::SystemObjectMemory(sizeof(HandleAlias));
    if (!memory)
        return Fail<WaitHandle>(kErrorNotEnoughMemory, nullptr);
    ObjectLock lock;
    WaitObject* object = AsObject(handle);
    if (!object)
    {
        std::free(memory);
        return Fail<WaitHandle>(kErrorInvalidHandle, nullptr);
    }
    auto* alias = new (memory) HandleAlias{{kAliasMagic}, object};
    ++object->m_nRefs;
    ListOpen(alias);
    return alias;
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

WaitHandle CreateEventObject(bool manualReset, bool initialState)
{
    return NewObject(manualReset ? Kind::ManualEvent : Kind::AutoEvent, initialState ? 1 : 0, 1);
}
} // namespace backend

} // namespace os
