// POSIX backend of threads and processes: pthreads behind the waitable objects of the sync facet,
// and the per-thread stand-in for the environment block's stack fields.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "vorl0/os/os.h"
#include "vorl0/os/posix/posix_text.h"
#include "vorl0/os/posix/waitable_posix.h"

// The stand-in environment block. Its head is read and written by the stack-switch assembly, so it
// has C linkage and the initial-exec model (one thread-pointer-relative load).
using os::HostTeb;
static_assert(offsetof(HostTeb, m_pSelf) == 0x30);

extern "C"
{
    __attribute__((tls_model("initial-exec"))) constinit thread_local HostTeb vorl0_HostTeb = {};

    // Fills the calling thread's stand-in from its real stack; the assembly calls it when the
    // block is still empty.
    HostTeb* vorl0_HostTebFill()
    {
        HostTeb* teb = &vorl0_HostTeb;
        if (teb->m_Head.m_StackBase != 0)
            return teb;
        pthread_attr_t attributes;
        void* low = nullptr;
        size_t size = 0;
        if (::pthread_getattr_np(::pthread_self(), &attributes) == 0)
        {
            ::pthread_attr_getstack(&attributes, &low, &size);
            ::pthread_attr_destroy(&attributes);
        }
        teb->m_Head.m_StackLimit = reinterpret_cast<uint64_t>(low);
        teb->m_Head.m_StackBase = reinterpret_cast<uint64_t>(low) + size;
        teb->m_DeallocationStack = reinterpret_cast<uint64_t>(low);
        teb->m_GuaranteedStackBytes = 0;
        teb->m_pSelf = teb;
        return teb;
    }
}

namespace os
{
namespace
{

constexpr size_t kMinimumStackBytes = 1u << 20;
const WaitHandle kPseudoHandle = reinterpret_cast<WaitHandle>(static_cast<intptr_t>(-2));

struct HostThread
{
    pthread_t m_Thread;
    std::atomic<uint32_t> m_nOsId{0};
    WaitHandle m_hObject = nullptr; // the thread's own handle of its object, closed when it ends
    uint32_t (*m_pfnEntry)(void*) = nullptr;
    void* m_pArg = nullptr;
    std::atomic<uint32_t> m_nExitCode{kStillActive};
    std::atomic<int> m_nPriority{0};
    std::atomic<bool> m_bPriorityRemembered{false};
    std::atomic<uint32_t> m_nSuspendCount{0};
    pthread_mutex_t m_SuspendLock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t m_Resumed = PTHREAD_COND_INITIALIZER;
    bool m_bEnded = false; // under g_RegistryLock
    HostThread* m_pNext = nullptr;
};

// Live threads, for OpenThread by id and for naming a thread that has not ended yet.
pthread_mutex_t g_RegistryLock = PTHREAD_MUTEX_INITIALIZER;
HostThread* g_pLiveThreads = nullptr;

__attribute__((tls_model("initial-exec"))) thread_local HostThread* t_pSelf = nullptr;

class RegistryLock
{
public:
    RegistryLock() { ::pthread_mutex_lock(&g_RegistryLock); }
    ~RegistryLock() { ::pthread_mutex_unlock(&g_RegistryLock); }
};

void FreeHostThread(void* extra)
{
    HostThread* thread = static_cast<HostThread*>(extra);
    ::pthread_mutex_destroy(&thread->m_SuspendLock);
    ::pthread_cond_destroy(&thread->m_Resumed);
    posix::DeleteSystemObject(thread);
}

bool Register(HostThread* thread)
{
    thread->m_hObject = posix::NewThreadObject(thread, &FreeHostThread);
    if (!thread->m_hObject)
        return false;
    RegistryLock lock;
    thread->m_pNext = g_pLiveThreads;
    g_pLiveThreads = thread;
    return true;
}

void EndThread(HostThread* thread, uint32_t exitCode)
{
    {
        RegistryLock lock;
        for (HostThread** link = &g_pLiveThreads; *link; link = &(*link)->m_pNext)
        {
            if (*link == thread)
            {
                *link = thread->m_pNext;
                break;
            }
        }
        thread->m_bEnded = true;
        thread->m_nExitCode.store(exitCode);
    }
    WaitHandle object = thread->m_hObject;
    posix::SignalThreadObject(object);
    CloseHandle(object); // may free the thread's state
}

// Threads this layer did not start (the main thread, runtime threads) get their state on first
// need; it ends with them.
struct AdoptedThread
{
    HostThread* m_pThread = nullptr;
    ~AdoptedThread()
    {
        if (m_pThread)
            EndThread(m_pThread, 0);
    }
};
thread_local AdoptedThread t_Adopted;

HostThread* Self()
{
    if (t_pSelf)
        return t_pSelf;
    void* memory = posix::SystemObjectMemory(sizeof(HostThread));
    auto* thread = memory ? new (memory) HostThread : nullptr;
    if (!thread)
        return nullptr;
    thread->m_Thread = ::pthread_self();
    thread->m_nOsId = GetCurrentThreadId();
    if (!Register(thread))
    {
        FreeHostThread(thread);
        return nullptr;
    }
    t_pSelf = thread;
    t_Adopted.m_pThread = thread;
    return thread;
}

// The state behind a handle, the pseudo handle meaning the calling thread.
HostThread* FromHandle(WaitHandle handle)
{
    if (handle == kPseudoHandle)
        return Self();
    return static_cast<HostThread*>(posix::ThreadObjectExtra(handle));
}

void* ThreadStart(void* argument)
{
    auto* thread = static_cast<HostThread*>(argument);
    t_pSelf = thread;
    thread->m_nOsId.store(GetCurrentThreadId());
    const uint32_t exitCode = thread->m_pfnEntry(thread->m_pArg);
    t_pSelf = nullptr;
    EndThread(thread, exitCode);
    return nullptr;
}

// kernel32's SetThreadDescription as the host can give it: the OS keeps 15 bytes of a name.
int32_t HostSetThreadDescription(WaitHandle handle, const char16_t* description)
{
    constexpr int32_t kInvalidHandle = static_cast<int32_t>(0x80070006);
    constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057);
    if (!description)
        return kInvalidArgument;
    char name[64];
    if (posix::Utf16ToUtf8(description, name, sizeof(name)) == 0)
    {
        // Longer than the buffer: a cut at any unit boundary is fine, it is cut again below.
        uint32_t units = 0;
        char16_t head[32];
        while (units < 31 && description[units])
        {
            head[units] = description[units];
            ++units;
        }
        if (units > 0 && head[units - 1] >= 0xD800 && head[units - 1] <= 0xDBFF)
            --units;
        head[units] = u'\0';
        if (posix::Utf16ToUtf8(head, name, sizeof(name)) == 0)
            return kInvalidArgument;
    }
    size_t length = std::strlen(name);
    if (length > 15)
    {
        length = 15;
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
            --length;
        name[length] = '\0';
    }
    if (handle == kPseudoHandle)
        return ::pthread_setname_np(::pthread_self(), name) == 0 ? 0 : kInvalidArgument;
    HostThread* thread = static_cast<HostThread*>(posix::ThreadObjectExtra(handle));
    if (!thread)
        return kInvalidHandle;
    RegistryLock lock; // keeps the thread from ending meanwhile
    if (thread->m_bEnded)
        return kInvalidHandle;
    return ::pthread_setname_np(thread->m_Thread, name) == 0 ? 0 : kInvalidArgument;
}

} // namespace

namespace posix
{

void SuspensionPoint()
{
    HostThread* self = t_pSelf;
    if (!self || self->m_nSuspendCount.load(std::memory_order_acquire) == 0)
        return;
    ::pthread_mutex_lock(&self->m_SuspendLock);
    while (self->m_nSuspendCount.load() != 0)
        ::pthread_cond_wait(&self->m_Resumed, &self->m_SuspendLock);
    ::pthread_mutex_unlock(&self->m_SuspendLock);
}

bool RememberedPriority(int* priority)
{
    HostThread* self = t_pSelf;
    if (!self || !self->m_bPriorityRemembered.load())
        return false;
    *priority = self->m_nPriority.load();
    return true;
}

} // namespace posix

WaitHandle GetCurrentThreadPseudoHandle()
{
    return kPseudoHandle;
}

namespace backend
{
WaitHandle DuplicateCurrentThreadHandle()
{
    HostThread* self = Self();
    return self ? posix::DuplicateHandle(self->m_hObject) : nullptr;
}
} // namespace backend

WaitHandle OpenThread(uint32_t osId)
{
    RegistryLock lock;
    for (HostThread* thread = g_pLiveThreads; thread; thread = thread->m_pNext)
    {
        if (thread->m_nOsId == osId && !thread->m_bEnded)
        {
            return posix::DuplicateHandle(thread->m_hObject);
        }
    }
    return nullptr;
}

bool GetExitCodeThread(WaitHandle handle, uint32_t* exitCode)
{
    HostThread* thread = FromHandle(handle);
    if (!thread)
        return false;
    *exitCode = thread->m_nExitCode.load();
    return true;
}

bool SetThreadPriority(WaitHandle handle, int priority)
{
    HostThread* thread = FromHandle(handle);
    if (!thread)
        return false;
    thread->m_nPriority.store(priority);
    thread->m_bPriorityRemembered.store(true);
    return true;
}

int GetThreadPriority(WaitHandle handle)
{
    HostThread* thread = FromHandle(handle);
    return thread ? thread->m_nPriority.load() : kThreadPriorityNormal;
}

uint32_t SuspendThread(WaitHandle handle)
{
    HostThread* thread = FromHandle(handle);
    if (!thread)
        return 0xFFFFFFFF;
    ::pthread_mutex_lock(&thread->m_SuspendLock);
    const uint32_t previous = thread->m_nSuspendCount.fetch_add(1);
    ::pthread_mutex_unlock(&thread->m_SuspendLock);
    return previous;
}

uint32_t ResumeThread(WaitHandle handle)
{
    HostThread* thread = FromHandle(handle);
    if (!thread)
        return 0xFFFFFFFF;
    ::pthread_mutex_lock(&thread->m_SuspendLock);
    const uint32_t previous = thread->m_nSuspendCount.load();
    if (previous > 0 && thread->m_nSuspendCount.fetch_sub(1) == 1)
        ::pthread_cond_broadcast(&thread->m_Resumed);
    ::pthread_mutex_unlock(&thread->m_SuspendLock);
    return previous;
}

namespace posix
{

// The stand-in module's handle: an address that no real module has.
ModuleHandle HostKernel32Module()
{
    static char s_Identity;
    return &s_Identity;
}

void* HostKernel32Export(const char* name)
{
    if (name && std::strcmp(name, "SetThreadDescription") == 0)
        return reinterpret_cast<void*>(&HostSetThreadDescription);
    return nullptr;
}

} // namespace posix

void RaiseHandledException(uint32_t, uint32_t, const uint64_t*) {}

WaitHandle OpenProcess(uint32_t processId, uint32_t)
{
    if (processId == 0 || (::kill(static_cast<pid_t>(processId), 0) != 0 && errno != EPERM))
    {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    return posix::NewProcessObject();
}

TebHead* GetTeb()
{
    return &vorl0_HostTebFill()->m_Head;
}

void ReadTebDeallocation(uint64_t* deallocationStack, uint32_t* guaranteedStackBytes)
{
    HostTeb* teb = vorl0_HostTebFill();
    *deallocationStack = teb->m_DeallocationStack;
    *guaranteedStackBytes = teb->m_GuaranteedStackBytes;
}

void WriteTebDeallocation(uint64_t deallocationStack, uint32_t guaranteedStackBytes)
{
    HostTeb* teb = vorl0_HostTebFill();
    teb->m_DeallocationStack = deallocationStack;
    teb->m_GuaranteedStackBytes = guaranteedStackBytes;
}

// The host has no structured exceptions: nothing raises one, and no process filter exists.
uint32_t ExceptionCodeOf(const void* record)
{
    return record ? *static_cast<const uint32_t*>(record) : 0;
}

bool IsExceptionNoncontinuable(const void* record)
{
    return record && (static_cast<const uint32_t*>(record)[1] & 1) != 0;
}

int32_t UnhandledExceptionFilter(ExceptionPointers*)
{
    return kFilterContinueSearch;
}

namespace backend
{

WaitHandle CreateThread(uint32_t stackSize, uint32_t (*entry)(void*), void* arg, uint32_t* outOsId)
{
    void* memory = posix::SystemObjectMemory(sizeof(HostThread));
    auto* thread = memory ? new (memory) HostThread : nullptr;
    if (!thread)
        return nullptr;
    thread->m_pfnEntry = entry;
    thread->m_pArg = arg;
    if (!Register(thread))
    {
        FreeHostThread(thread);
        return nullptr;
    }
    // The caller's handle is a second one; the thread closes its own when it ends.
    WaitHandle handle = posix::DuplicateHandle(thread->m_hObject);
    if (!handle)
    {
        EndThread(thread, 0);
        return nullptr;
    }

    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    size_t bytes = stackSize < kMinimumStackBytes ? kMinimumStackBytes : stackSize;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    bytes = (bytes + page - 1) / page * page;
    ::pthread_attr_setstacksize(&attributes, bytes);

    const int error = ::pthread_create(&thread->m_Thread, &attributes, &ThreadStart, thread);
    ::pthread_attr_destroy(&attributes);
    if (error != 0)
    {
        EndThread(thread, 0);
        CloseHandle(handle);
        return nullptr;
    }
    if (outOsId)
    {
        // Only the new thread can read its id; it records it before its entry runs.
        while (thread->m_nOsId.load() == 0)
            ::sched_yield();
        *outOsId = thread->m_nOsId.load();
    }
    return handle;
}

} // namespace backend
} // namespace os
