// OS threads: the CThread base class, the plain start routine, the table of registered threads
// with attach/detach hooks, small recyclable thread ids and thread names; and the process calls.
//
// Lock order: the thread table's lock before the thread-id allocator's lock. Hooks run under the
// table's lock, on the registering or unregistering thread, and must not wait for a thread that
// needs the table. CThread::Start holds the thread's own mutex while it waits for Init.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vorl0/orderedstatic.h"
#include "vorl0/threadtools.h"

struct ThreadRecord_t
{
    ThreadRecord_t* m_pNext; // the registered-record list
    HANDLE m_hThread;        // a real handle, never the pseudo handle
    uint32_t m_nSmallId;     // THREADRECORD_NOT_REGISTERED: the thread already had a record
    uint32_t m_nOsId;
    char m_szName[32]; // at most 31 characters; empty at registration
    uint8_t m_nFlag;
    uint8_t m_bOwnsHandle; // the handle was made by the registration, which Unregister closes
};
// The ownership byte sits in what was padding: the record keeps its size and every field's place.
static_assert(sizeof(ThreadRecord_t) == 64 && offsetof(ThreadRecord_t, m_szName) == 24 &&
              offsetof(ThreadRecord_t, m_nFlag) == 56);

inline constexpr uint32_t THREADRECORD_NOT_REGISTERED = 0x80000000;

// Ids below this come from a bitmap and are reused, lowest first; the others from a counter.
inline constexpr uint32_t MAX_RECYCLEABLE_THREAD_IDS = 1024;

using ThreadHookCallback_t = void (*)(ThreadRecord_t* record, bool attach);

// Sees every registered thread once at attach and once at detach, whichever of hook or thread
// comes first.
struct ThreadHook_t
{
    ThreadHookCallback_t m_pfnCallback;
    ThreadHook_t* m_pNext;
};

// An OS thread with a name, an init step that the starter waits for, and overridable run and exit
// steps. "Started" is the thread handle: it stays open from Start until Join or destruction, so a
// thread that has ended but was not joined cannot be started again.
class VORL0_API CThread
{
public:
    CThread();
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // stackSize is a reservation (0: the executable's default); priority -2..2, others ignored.
    // False when already started, when the thread cannot be created, or when Init fails or does
    // not end within WaitForStartSignal's wait ("Thread failed to initialize\n").
    virtual bool Start(uint32_t stackSize = 0, int32_t priority = 0);
    virtual bool Init();
    virtual int32_t Run() = 0;
    virtual void OnExit();
    // Waits 60000 ms for the init step.
    virtual bool WaitForStartSignal(CThreadSyncEvent* initEvent);
    // The thread exists and has not ended.
    virtual bool IsAlive();

    // At most 31 characters; renames the running thread too.
    void SetName(const char* name);
    const char* GetName() const { return m_szName; }
    // Waits for the thread to end and closes its handle; true when there was nothing to wait for.
    bool Join();
    // For the thread itself: blocks until Resume.
    int32_t SuspendSelf();
    int32_t Resume();

    HANDLE GetThreadHandle() const { return m_hThread; }
    uint32_t GetThreadId() const { return m_nThreadId; }
    // -1 while Run has not returned, then its result.
    int32_t GetExitCode() const { return m_nExitCode; }
    uint64_t GetStackTop() const { return m_nStackTop; }

    // The CThread whose steps run on the calling thread, or null.
    static CThread* GetCurrent();

    // The start routine's entry for a CThread; its argument is the CThreadInit_t.
    static uint32_t ThreadEntry(void* init);

protected:
    CThreadRecursiveMutex m_Mutex;
    HANDLE m_hThread;
    uint32_t m_nThreadId;
    int32_t m_nExitCode;
    std::atomic<uint8_t> m_bStarted; // set by Start, cleared when the steps have run
    char m_szName[32];
    uint64_t m_nStackTop; // the entry's stack pointer + 4159, cut to a 4096 boundary
    uint32_t m_nReserved;
    CThreadSyncEvent m_SuspendEvent; // manual reset; signalled = running
};

// Starts a thread on a plain entry. A non-null argument with a non-zero argumentSize is copied,
// and the thread frees the copy after entry returns. A start-suspended thread runs entry only
// once somebody resumes it (ResumeThread). Null on failure.
VORL0_API HANDLE Thread_CreateRaw(uint32_t (*entry)(void*), void* argument, uint32_t* outOsId,
                                  uint32_t stackSize, bool startSuspended, const char* name,
                                  uint32_t argumentSize);

// Registers the calling thread (handle null: a real handle to it is made). A thread that already
// has a record gets this one marked THREADRECORD_NOT_REGISTERED, linked nowhere.
VORL0_API ThreadRecord_t* ThreadRecord_Register(ThreadRecord_t* record, HANDLE handle, bool flag);
// Only the thread's own registered record is unlinked, on that thread. A handle the registration
// made is closed (the record's handle is then null); one the caller passed stays the caller's.
VORL0_API void ThreadRecord_Unregister(ThreadRecord_t* record);
// Null or the pseudo handle: the caller's own record.
VORL0_API ThreadRecord_t* ThreadRecord_FindByHandle(HANDLE handle);

// Appends the hook and calls it for every registered thread, newest first.
VORL0_API void ThreadHook_Register(ThreadHook_t* hook, ThreadHookCallback_t callback);
VORL0_API void ThreadHook_Unregister(ThreadHook_t* hook);

// handle null: the calling thread. Names the thread's record (31 characters), the OS thread, and,
// under a debugger, the debugger's view of it.
VORL0_API void Thread_SetName(HANDLE handle, const char* name);
VORL0_API void Thread_NameForDebuggerByException(uint32_t osId, const char* name);

// The hook that hands out small ids.
VORL0_API void ThreadScopeChangeEventHandler_ThreadID(ThreadRecord_t* record, bool attach);

VORL0_API uint32_t Process_GetCurrentId();

// accessFlags bit 0 SYNCHRONIZE, 1 VM_READ, 2 VM_WRITE, 3 VM_OPERATION, 4 QUERY_INFORMATION,
// 5 SET_INFORMATION, 6 SUSPEND_RESUME, 7 CREATE_THREAD, 8 TERMINATE, 9 DUP_HANDLE. 0 on success,
// else the Win32 error (1 when it reads 0); *out is -1 until success.
VORL0_API uint32_t Process_Open(uint32_t processId, uint32_t accessFlags, HANDLE* out);

// The root's holder of the main thread's record: depends on it on behalf of list.
VORL0_API void MainThreadRecord_Construct(OrderedStaticCallback_t** list);
