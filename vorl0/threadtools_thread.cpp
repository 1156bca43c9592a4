// Threads: the start protocol, the table of registered threads with its hooks, small ids, names,
// the process calls, and the main thread's records built at start-up.
#include "vorl0/threadtools_thread.h"
#include "vorl0/threadtools_thread_internal.h"

#include <cstring>
#include <new>

#include "vorl0/fibertools.h"
#include "vorl0/logging.h"
#include "vorl0/memalloc.h"
#include "vorl0/memalloc_internal.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"
#include "vorl0/startup_rows.h"
#include "vorl0/strtools.h"
#include "vorl0/utf.h"

namespace
{

// How long Start waits for the new thread to report on Init before it tries to abandon the wait:
// 60000 ms, one minute.
constexpr uint32_t kStartSignalWaitMs = 60000;
constexpr const char kSourceFile[] = "vorl0/threadtools";

// ---- per-thread values ------------------------------------------------------------------

thread_local ThreadRecord_t* t_pThreadRecord = nullptr;
// This thread's small id, written by the id hook when a record is attached on this thread; 0 until
// then.
thread_local uint32_t t_nSmallThreadId = 0;
// The CThread whose ThreadEntry runs on this thread; ThreadEntry sets it first and clears it
// before each normal return, so GetCurrent answers null elsewhere.
thread_local CThread* t_pCurrentCThread = nullptr;

// Names are UTF-8: a character that the last byte kept would split is left out whole, so the
// name kept is still text that converts for the OS and debuggers.
void CopyName(char (&out)[32], const char* name)
{
    // strncpy stops at 31 bytes and zero-pads a shorter name, so a name that fits is already
    // terminated.
    std::strncpy(out, name, sizeof(out) - 1);
    size_t end = sizeof(out) - 1;
    // Only an over-long name can be cut inside a character; name[end] is then the first byte
    // dropped.
    if (std::strlen(name) > end)
    {
        // Steps back over continuation bytes (10xxxxxx) so the cut lands on a character's first
        // byte. Example: a three-byte character at bytes 30 to 32 has continuation bytes at 31 and
        // 32, so end moves from 31 to 30, the whole character is dropped and 30 bytes are kept.
        while (end > 0 && (static_cast<uint8_t>(name[end]) & 0xC0) == 0x80)
            --end;
    }
    // For a name that fits, end stays 31 and this rewrites the last padding zero.
    out[end] = '\0';
}

// ---- ordered statics ----------------------------------------------------------------------

struct ThreadIdHookPolicy
{
    static void Resolve(COrderedStatic<ThreadHook_t, ThreadIdHookPolicy>& self,
                        OrderedStaticCallback_t** list);
};

struct MainThreadIdPolicy
{
    static void Resolve(COrderedStatic<uint32_t, MainThreadIdPolicy>& self, OrderedStaticCallback_t** list);
};

struct MainThreadRecordPolicy
{
    static void Resolve(COrderedStatic<ThreadRecord_t, MainThreadRecordPolicy>& self,
                        OrderedStaticCallback_t** list);
};

// Holds the spin lock that TableLock takes around every walk or change of the record and hook
// lists and around every hook call.
constinit COrderedStatic<CThreadTable> g_ThreadTable;
// Guards g_ThreadIds; the id hook takes it while the table lock is already held, so the order is
// table lock first, then this one.
constinit COrderedStatic<CThreadOwnedSpinLock> g_ThreadIdLock;
constinit COrderedStatic<ThreadHook_t, ThreadIdHookPolicy> g_ThreadIdHook;
constinit COrderedStatic<uint32_t, MainThreadIdPolicy> g_MainThreadId;
// The main thread's record, registered only after its resolve has made the main thread id and the
// table ready.
constinit COrderedStatic<ThreadRecord_t, MainThreadRecordPolicy> g_MainThreadRecord;

// Beside the table: registered records, newest first, and hooks in registration order.
ThreadRecord_t* g_pRecords = nullptr;
ThreadHook_t* g_pHooks = nullptr;

// Constant-initialised before any code runs and changed only under g_ThreadIdLock.
constinit CThreadIdAllocator g_ThreadIds;

// Holds the table's spin lock for one scope. Takings nest on one thread: Thread_SetName holds one
// while ThreadRecord_FindByHandle takes another.
class TableLock
{
public:
    TableLock() : m_pTable(ThreadTable_Get()) { m_pTable->m_Lock.Lock(kSourceFile, __LINE__); }
    ~TableLock() { m_pTable->m_Lock.Unlock(); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    CThreadTable* m_pTable;
};

// Adapter from the void* release-list callback to ThreadHook_Unregister, with the hook storage as
// its argument.
void UnregisterThreadIdHook(void* hook)
{
    ThreadHook_Unregister(static_cast<ThreadHook_t*>(hook));
}

// The same adapter for the main thread's record, unregistering it when the release list runs.
void UnregisterMainThreadRecord(void* record)
{
    ThreadRecord_Unregister(static_cast<ThreadRecord_t*>(record));
}

void ThreadIdHookPolicy::Resolve(COrderedStatic<ThreadHook_t, ThreadIdHookPolicy>& self,
                                 OrderedStaticCallback_t** list)
{
    // Runs at the last release, after the storage's own destruction, which leaves the hook whole.
    static OrderedStaticCallback_t s_Unregister;
    // The node is static so it outlives this call once linked; it goes on the front of *list with
    // the hook storage as its argument.
    s_Unregister = {self.Storage(), &UnregisterThreadIdHook, *list};
    *list = &s_Unregister;
    self.RegisterThreadHookIfPending(&ThreadScopeChangeEventHandler_ThreadID);
}

void MainThreadIdPolicy::Resolve(COrderedStatic<uint32_t, MainThreadIdPolicy>& self,
                                 OrderedStaticCallback_t**)
{
    // A null handle names the calling thread through ThreadRecord_FindByHandle or, without a
    // record, through its pseudo handle.
    Thread_SetName(nullptr, "MainThrd");
    // Whichever thread resolves this value is the one taken as the main thread.
    ORDERED_CONSTRUCT(self, os::GetCurrentThreadId());
}

void MainThreadRecordPolicy::Resolve(COrderedStatic<ThreadRecord_t, MainThreadRecordPolicy>& self,
                                     OrderedStaticCallback_t** list)
{
    // Both dependencies are resolved before this record is registered, since ThreadRecord_Register
    // acquires the table and the main thread id.
    ORDERED_DEPEND_ON(g_MainThreadId, list);
    ORDERED_DEPEND_ON(g_ThreadTable, list);
    static OrderedStaticCallback_t s_Unregister;
    // As for the id hook: a static node on the front of *list, so the release list runs
    // ThreadRecord_Unregister on this record.
    s_Unregister = {self.Storage(), &UnregisterMainThreadRecord, *list};
    *list = &s_Unregister;
    // A null handle makes the record duplicate and own the current thread's handle, which
    // Unregister then closes.
    ThreadRecord_Register(ORDERED_CONSTRUCT(self), nullptr, false);
}

// ---- start records ------------------------------------------------------------------------

struct ThreadStartRecord_t
{
    // Entry and argument are copied out by Thread_StartRoutine before it drops its reference.
    uint32_t (*m_pfnEntry)(void*);
    void* m_pArgument;
    // Two references while a start is in flight, one for the starter and one for the new thread;
    // on the static record 0 means free for the next start.
    std::atomic<uint32_t> m_nRefCount;
    // Published by LaunchOnStartRecord once the OS returns the handle; the new thread spins until
    // it is non-null.
    std::atomic<HANDLE> m_hThread;
    uint8_t m_bStartSuspended;
    const char* m_pszName;
    uint64_t m_nStackSize;
    // Written by the new thread just before it drops its reference; Thread_CreateRaw's suspended
    // start waits for the fiber record.
    std::atomic<ThreadRecord_t*> m_pThreadRecord;
    std::atomic<FiberRecord_t*> m_pFiberRecord;
    uint8_t m_bFreeArgument;
    // Only heap records are freed on the last drop; the static record is left in place for reuse.
    uint8_t m_bHeapOwned;
};

// One statically placed record spares an allocation whenever starts do not overlap.
constinit ThreadStartRecord_t g_StaticStartRecord{};

// Null when the static record is in use and the heap has none: the start fails.
ThreadStartRecord_t* TakeStartRecord()
{
    uint32_t expected = 0;
    ThreadStartRecord_t* record = &g_StaticStartRecord;
    // Claims the static record by moving its count from 0 straight to 2; while another start still
    // holds it, a heap record is used instead.
    if (!g_StaticStartRecord.m_nRefCount.compare_exchange_strong(expected, 2))
    {
        void* block = Allocator()->Alloc(sizeof(ThreadStartRecord_t));
        if (!block)
            return nullptr;
        std::memset(block, 0, sizeof(ThreadStartRecord_t));
        record = ::new (block) ThreadStartRecord_t{};
        record->m_bHeapOwned = 1;
        record->m_nRefCount.store(2);
    }
    // Every field is reset because the static record still holds the previous start's values.
    record->m_pfnEntry = nullptr;
    record->m_pArgument = nullptr;
    record->m_hThread.store(nullptr);
    record->m_bStartSuspended = 0;
    record->m_pszName = nullptr;
    record->m_nStackSize = 0;
    record->m_pThreadRecord.store(nullptr);
    record->m_pFiberRecord.store(nullptr);
    record->m_bFreeArgument = 0;
    return record;
}

void DropStartRecord(ThreadStartRecord_t* record)
{
    // fetch_sub returns the old count, so 1 means this was the last reference; a static record
    // that reaches 0 can be claimed again.
    if (record->m_nRefCount.fetch_sub(1) != 1)
        return;
    if (record->m_bHeapOwned)
        Allocator()->Free(record);
}

// Runs first on every new thread: waits for its handle, sets up fiber and thread records, applies
// the name, copies the start values out and drops the start record, waits out a suspended start,
// then calls the entry and undoes what it set up.
uint32_t Thread_StartRoutine(void* argument)
{
    auto* start = static_cast<ThreadStartRecord_t*>(argument);
    HANDLE handle;
    // The thread can run before os::CreateThread has handed the handle back to the creator, so it
    // yields until the handle is published.
    while ((handle = start->m_hThread.load()) == nullptr)
        os::Sleep(0);

    FiberRecord_t* ownFiber = nullptr;
    Fiber_EnsureThreadRecord(&ownFiber);

    // The thread is already running: there is no failure result left to give its starter.
    ThreadRecord_t* ownRecord = nullptr;
    // A record is made only if this thread has none; ownRecord then marks the one this routine
    // must unregister and free.
    if (!t_pThreadRecord)
    {
        void* block = MemAlloc_AllocOrReport(sizeof(ThreadRecord_t));
        // The known handle is passed in, so the record neither duplicates nor owns one.
        ownRecord = ThreadRecord_Register(::new (block) ThreadRecord_t{}, handle, false);
    }
    if (start->m_pszName)
        Thread_SetName(nullptr, start->m_pszName);

    // All start values are read into locals before the drop below, after which another start may
    // overwrite the static record.
    uint32_t (*const entry)(void*) = start->m_pfnEntry;
    void* const entryArgument = start->m_pArgument;
    const bool startSuspended = start->m_bStartSuspended != 0;
    const bool freeArgument = start->m_bFreeArgument != 0;
    start->m_pThreadRecord.store(t_pThreadRecord);
    start->m_pFiberRecord.store(Fiber_GetCurrent());
    DropStartRecord(start); // may be freed or reused from here on

    // Thread_CreateRaw waits for the fiber record published above, suspends this thread and then
    // sets the event; once the thread is resumed the wait returns, and Reset leaves the event
    // clear for later waits.
    if (startSuspended)
    {
        FiberRecord_t* fiber = Fiber_GetCurrent();
        fiber->m_Event.Wait(TT_INFINITE);
        fiber->m_Event.Reset();
    }

    const uint32_t result = entry(entryArgument);

    // The argument copy made by Thread_CreateRaw belongs to the thread and is freed only after the
    // entry returns.
    if (freeArgument)
        Allocator()->Free(entryArgument);
    if (ownRecord)
    {
        ThreadRecord_Unregister(ownRecord);
        Allocator()->Free(ownRecord);
    }
    // The fiber reference is dropped only if Fiber_EnsureThreadRecord filled ownFiber in.
    if (ownFiber && ownFiber->m_nRefCount.fetch_sub(1) == 1)
        Fiber_FreeRecord(ownFiber);
    return result;
}

// Creates the thread on the start record and hands the creator's reference back.
HANDLE LaunchOnStartRecord(ThreadStartRecord_t* start, uint32_t stackSize, uint32_t* outOsId)
{
    uint32_t osId = 0;
    HANDLE handle = os::CreateThread(stackSize, &Thread_StartRoutine, start, &osId);
    if (handle)
    {
        HANDLE expected = nullptr;
        // Publishes the handle the new thread is spinning on; the compare-exchange from null
        // writes it at most once.
        start->m_hThread.compare_exchange_strong(expected, handle);
        // The OS id is reported only when a thread was made.
        if (outOsId)
            *outOsId = osId;
    }
    else
    {
        // No thread will ever drop its reference.
        start->m_nRefCount.fetch_sub(1);
    }
    return handle;
}

// ---- the shared init block of CThread::Start ------------------------------------------------

// The starter may give up on a slow Init; the event and the success flag then must outlive its
// stack, so they live here, with the init block, until the last of starter and thread lets go.
enum : uint32_t
{
    // The state leaves WAITING once: to SIGNALLED by the thread in SignalInitDone, or to ABANDONED
    // by Start after its wait times out; the compare-exchange from WAITING lets only one of them
    // win.
    INIT_WAITING = 0,
    INIT_SIGNALLED = 1,
    INIT_ABANDONED = 2,
};

struct ThreadInitBlock
{
    // The first member, at offset 0, so the pointer the thread receives to m_Init is also the
    // block's pointer.
    CThreadInit_t m_Init;
    CThreadSyncEvent m_InitEvent{false};
    bool m_bInitSuccess = false;
    // One reference for Start and one for the new thread.
    std::atomic<uint32_t> m_nRefCount{2};
    std::atomic<uint32_t> m_nState{INIT_WAITING};
};

// Null when the heap has none: the start fails.
ThreadInitBlock* NewInitBlock(CThread* thread, int32_t priority)
{
    void* memory = Allocator()->Alloc(sizeof(ThreadInitBlock));
    if (!memory)
        return nullptr;
    auto* block = ::new (memory) ThreadInitBlock;
    // m_Init points into this same block, so the event and the flag live exactly as long as the
    // block.
    block->m_Init = {thread, priority, &block->m_InitEvent, &block->m_bInitSuccess};
    return block;
}

void DropInitBlock(ThreadInitBlock* block)
{
    // The last of the two drops destroys the event and frees the block.
    if (block->m_nRefCount.fetch_sub(1) != 1)
        return;
    block->~ThreadInitBlock();
    Allocator()->Free(block);
}

ThreadInitBlock* InitBlockOf(void* init)
{
    // Guards the cast below: m_Init must stay the first member.
    static_assert(offsetof(ThreadInitBlock, m_Init) == 0);
    return reinterpret_cast<ThreadInitBlock*>(init);
}

// After Init: signals the starter unless it gave up; false when it did.
bool SignalInitDone(ThreadInitBlock* block, bool ok)
{
    *block->m_Init.m_pbInitSuccess = ok;
    // The flag is written before the state changes, so a starter that times out and then loses the
    // compare-exchange still reads the final result.
    uint32_t expected = INIT_WAITING;
    if (!block->m_nState.compare_exchange_strong(expected, INIT_SIGNALLED))
        return false;
    block->m_Init.m_pInitEvent->Set();
    return true;
}

} // namespace

// ---- thread ids -----------------------------------------------------------------------------

uint32_t CThreadIdAllocator::Take()
{
    // Tries the bitmap first, lowest clear bit first: m_Bits[0] = 0b0111 gives a complement with
    // three trailing zeros, so id 3 is taken.
    for (uint32_t word = 0; word < MAX_RECYCLEABLE_THREAD_IDS / 32; ++word)
    {
        if (m_Bits[word] == 0xFFFFFFFF)
            continue;
        // The word is not all ones, so its complement is non-zero and ctz is defined.
        const uint32_t bit = static_cast<uint32_t>(__builtin_ctz(~m_Bits[word]));
        m_Bits[word] |= 1u << bit;
        return word * 32 + bit;
    }
    // The counter starts at 0 and is moved past the recyclable range on first use, so counter ids
    // never collide with bitmap ids.
    if (m_nCounter == 0)
        m_nCounter = MAX_RECYCLEABLE_THREAD_IDS;
    // Counter ids are never given back, so a process that keeps the bitmap full can use them up.
    if (m_nCounter >= 0x7FFFFFFF)
    {
        static const char kOutOfIds[] =
            "Out of thread ids. Decrease the number of threads or increase MAX_RECYCLEABLE_THREAD_IDS so we can recycle more\n";
        if (Logging_IsChannelEnabled(LOG_GENERAL, LS_ERROR))
        {
            LogSourceLocation_t location;
            // The location given names the id handler, Take's caller.
            Logging_Log(LOG_GENERAL, LS_ERROR,
                        &location.Init(kSourceFile, 353, "ThreadScopeChangeEventHandler_ThreadID"), "%s",
                        kOutOfIds);
        }
        // Should logging return, the fatal exit.
        Plat_FatalExit();
    }
    return m_nCounter++;
}

// Ids from the counter lie past the bitmap and are dropped here, never reused.
void CThreadIdAllocator::Give(uint32_t id)
{
    // Bit 0 is never handed out and stays set.
    if (id != 0 && id < MAX_RECYCLEABLE_THREAD_IDS)
        m_Bits[id / 32] &= ~(1u << (id % 32));
}

// The hook run on attach and detach of each record, under the table lock; the allocator is touched
// only under g_ThreadIdLock. On attach the id also goes to the calling thread's t_nSmallThreadId.
void ThreadScopeChangeEventHandler_ThreadID(ThreadRecord_t* record, bool attach)
{
    CThreadOwnedSpinLock* lock = g_ThreadIdLock.Get();
    lock->Lock(kSourceFile, __LINE__);
    if (attach)
    {
        const uint32_t id = g_ThreadIds.Take();
        t_nSmallThreadId = id;
        record->m_nSmallId = id;
    }
    else
    {
        g_ThreadIds.Give(record->m_nSmallId);
    }
    lock->Unlock();
}

// ---- the thread table -------------------------------------------------------------------------

CThreadTable* ThreadTable_Get()
{
    return g_ThreadTable.Get();
}

uint32_t Thread_GetMainThreadId()
{
    return *g_MainThreadId.Get();
}

void MainThreadRecord_Construct(OrderedStaticCallback_t** list)
{
    ORDERED_DEPEND_ON(g_MainThreadRecord, list);
}

// Acquires the table, the id hook and the main thread id, fills the record, then either marks it
// as a duplicate or links it and runs every hook; each call must be balanced by
// ThreadRecord_Unregister, which releases the same three.
ThreadRecord_t* ThreadRecord_Register(ThreadRecord_t* record, HANDLE handle, bool flag)
{
    record->m_nFlag = flag ? 1 : 0;
    // Acquired before any early return, so linked and marked records alike are balanced by
    // Unregister's releases.
    g_ThreadTable.Acquire();
    g_ThreadIdHook.Acquire();
    g_MainThreadId.Acquire();

    record->m_pNext = nullptr;
    // With no handle given, the current thread's handle is duplicated so the record holds a real
    // one rather than a pseudo handle.
    record->m_hThread = handle ? handle : os::DuplicateCurrentThreadHandle();
    // Only a handle the duplication made is this record's to close; a failed one left none.
    record->m_bOwnsHandle = !handle && record->m_hThread ? 1 : 0;
    record->m_nSmallId = 0;
    record->m_nOsId = os::GetCurrentThreadId();
    record->m_szName[0] = '\0';

    // A thread keeps its first record: a second one is returned unlinked and marked, so that
    // Unregister neither unlinks it nor runs hooks.
    if (t_pThreadRecord)
    {
        record->m_nSmallId = THREADRECORD_NOT_REGISTERED;
        return record;
    }
    TableLock lock;
    // Newest records go to the head of the list.
    record->m_pNext = g_pRecords;
    g_pRecords = record;
    t_pThreadRecord = record;
    // Attach runs under the table lock for every hook, in registration order.
    for (ThreadHook_t* hook = g_pHooks; hook; hook = hook->m_pNext)
        hook->m_pfnCallback(record, true);
    return record;
}

void ThreadRecord_Unregister(ThreadRecord_t* record)
{
    const bool marked = record->m_nSmallId == THREADRECORD_NOT_REGISTERED;
    // own holds only for the calling thread's linked record; another thread's record stays linked
    // and its hooks are not run.
    const bool own = !marked && record == t_pThreadRecord;
    if (own)
    {
        TableLock lock;
        // Detach hooks run while the record is still linked and the thread-local still set.
        for (ThreadHook_t* hook = g_pHooks; hook; hook = hook->m_pNext)
            hook->m_pfnCallback(record, false);
        t_pThreadRecord = nullptr;
        // Walking the links lets the head and inner nodes be unlinked the same way.
        for (ThreadRecord_t** link = &g_pRecords; *link; link = &(*link)->m_pNext)
        {
            if (*link == record)
            {
                *link = record->m_pNext;
                break;
            }
        }
        record->m_pNext = nullptr;
    }
    // Another thread's record stays linked, so its handle must stay valid.
    if ((marked || own) && record->m_bOwnsHandle)
    {
        os::CloseHandle(record->m_hThread);
        record->m_hThread = nullptr;
        record->m_bOwnsHandle = 0;
    }
    // Released in the reverse order of Register's acquisitions.
    g_MainThreadId.Release();
    g_ThreadIdHook.Release();
    g_ThreadTable.Release();
}

ThreadRecord_t* ThreadRecord_FindByHandle(HANDLE handle)
{
    // A null or pseudo handle stands for the calling thread and is answered from the thread-local,
    // without the lock.
    if (!handle || handle == os::GetCurrentThreadPseudoHandle())
        return t_pThreadRecord;
    TableLock lock;
    for (ThreadRecord_t* record = g_pRecords; record; record = record->m_pNext)
    {
        // Raw handle values are compared, so a different handle to the same thread is not found.
        if (record->m_hThread && record->m_hThread == handle)
            return record;
    }
    return nullptr;
}

void ThreadHook_Register(ThreadHook_t* hook, ThreadHookCallback_t callback)
{
    hook->m_pfnCallback = callback;
    hook->m_pNext = nullptr;
    // Acquired even for a null callback, so ThreadHook_Unregister's release stays balanced.
    g_ThreadTable.Acquire();
    if (!callback)
        return;
    TableLock lock;
    // Appended at the tail so hooks run in registration order.
    ThreadHook_t** tail = &g_pHooks;
    while (*tail)
        tail = &(*tail)->m_pNext;
    *tail = hook;
    // A late hook still sees every thread already registered, with attach calls newest first.
    for (ThreadRecord_t* record = g_pRecords; record; record = record->m_pNext)
        callback(record, true);
}

void ThreadHook_Unregister(ThreadHook_t* hook)
{
    // A hook registered without a callback was never linked, so only the release is needed.
    if (hook->m_pfnCallback)
    {
        TableLock lock;
        for (ThreadHook_t** link = &g_pHooks; *link; link = &(*link)->m_pNext)
        {
            if (*link == hook)
            {
                *link = hook->m_pNext;
                break;
            }
        }
        hook->m_pNext = nullptr;
        // After unlinking, detach runs for every record still registered, mirroring Register's
        // replay.
        for (ThreadRecord_t* record = g_pRecords; record; record = record->m_pNext)
            hook->m_pfnCallback(record, false);
    }
    g_ThreadTable.Release();
}

// ---- names ------------------------------------------------------------------------------------

void Thread_SetName(HANDLE handle, const char* name)
{
    // A null name changes nothing.
    if (!name)
        return;
    // The lock is held across the lookup and the copy into the record's name.
    TableLock lock;
    ThreadRecord_t* record = ThreadRecord_FindByHandle(handle);
    uint32_t osId = 0;
    if (record)
    {
        osId = record->m_nOsId;
        // For a found record, its handle replaces a null one so the OS description goes to that
        // thread.
        if (!handle)
            handle = record->m_hThread;
        CopyName(record->m_szName, name);
    }
    else if (!handle)
    {
        osId = os::GetCurrentThreadId();
        handle = os::GetCurrentThreadPseudoHandle();
    }

    // Looked up once per process; when the function is absent, only the record name and the
    // debugger path apply.
    static const auto s_pfnSetThreadDescription =
        reinterpret_cast<os::SetThreadDescriptionFn>(Plat_GetKernel32ProcAddress("SetThreadDescription"));
    if (s_pfnSetThreadDescription)
    {
        char16_t stackBuffer[50];
        constexpr int32_t kStackBytes = sizeof(stackBuffer);
        char16_t* text = stackBuffer;
        // The first call converts into the 50-unit (100-byte) stack buffer and reports the bytes
        // needed; a name needing more is converted again into a heap buffer of exactly that size.
        const int32_t needed = Str_UTF8ToUTF16(name, stackBuffer, kStackBytes, kUtfReportNeeded);
        if (needed > kStackBytes)
        {
            text = static_cast<char16_t*>(MemAlloc_AllocOrReport(static_cast<uint64_t>(needed)));
            // A failed second conversion frees the buffer and passes null.
            if (Str_UTF8ToUTF16(name, text, needed, 0) == 0)
            {
                Allocator()->Free(text);
                text = nullptr;
            }
        }
        else if (needed == 0)
        {
            text = nullptr;
        }
        s_pfnSetThreadDescription(handle, text);
        if (text && text != stackBuffer)
            Allocator()->Free(text);
    }

    // Only a known record supplies a thread id for the debugger exception.
    if (Plat_IsDebuggerAttached() && record)
        Thread_NameForDebuggerByException(osId, name);
}

void Thread_NameForDebuggerByException(uint32_t osId, const char* name)
{
    // An OS id of 0 names no thread, so nothing is raised.
    if (osId == 0)
        return;
    struct ThreadNameInfo
    {
        uint32_t m_nType;
        const char* m_pszName;
        uint32_t m_nThreadId;
        uint32_t m_nFlags;
    };
    const ThreadNameInfo info = {0x1000, name, osId, 0};
    // The structure is passed as pointer-sized words, sizeof(info)/sizeof(void*) of them; on a
    // 64-bit target its 24 bytes make three.
    uint64_t words[sizeof(info) / sizeof(uint64_t)];
    std::memcpy(words, &info, sizeof(words));
    os::RaiseHandledException(os::kThreadNameException, sizeof(info) / sizeof(void*), words);
}

// ---- processes --------------------------------------------------------------------------------

uint32_t Process_GetCurrentId()
{
    return os::GetCurrentProcessId();
}

uint32_t Process_Open(uint32_t processId, uint32_t accessFlags, HANDLE* out)
{
    // Bit i of accessFlags selects kRights[i]: flags 0b101 ask for synchronize and VM write; bits
    // from 10 up are ignored.
    static constexpr uint32_t kRights[] = {
        os::kSynchronize,          os::kProcessVmRead,           os::kProcessVmWrite,
        os::kProcessVmOperation,   os::kProcessQueryInformation, os::kProcessSetInformation,
        os::kProcessSuspendResume, os::kProcessCreateThread,     os::kProcessTerminate,
        os::kProcessDupHandle,
    };
    *out = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
    // *out keeps the invalid value -1 unless the open succeeds.
    uint32_t access = 0;
    for (uint32_t bit = 0; bit < sizeof(kRights) / sizeof(kRights[0]); ++bit)
    {
        if (accessFlags & (1u << bit))
            access |= kRights[bit];
    }
    HANDLE process = os::OpenProcess(processId, access);
    // Both null and -1 count as failure.
    if (!process || process == reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
    {
        const uint32_t error = os::GetLastError();
        // Returns the OS error, 1 when the OS reports none, and 0 on success.
        return error != 0 ? error : 1;
    }
    *out = process;
    return 0;
}

// ---- Thread_CreateRaw -------------------------------------------------------------------------

HANDLE Thread_CreateRaw(uint32_t (*entry)(void*), void* argument, uint32_t* outOsId, uint32_t stackSize,
                        bool startSuspended, const char* name, uint32_t argumentSize)
{
    // A non-zero argumentSize copies the argument to the heap so the caller's buffer may go away;
    // the new thread frees the copy after its entry returns.
    bool freeArgument = false;
    if (argument && argumentSize != 0)
    {
        void* copy = Allocator()->Alloc(argumentSize);
        if (!copy)
            return nullptr;
        std::memcpy(copy, argument, argumentSize);
        argument = copy;
        freeArgument = true;
    }
    ThreadStartRecord_t* start = TakeStartRecord();
    if (!start)
    {
        if (freeArgument)
            Allocator()->Free(argument);
        return nullptr;
    }
    start->m_pfnEntry = entry;
    start->m_pArgument = argument;
    start->m_bStartSuspended = startSuspended ? 1 : 0;
    start->m_pszName = name;
    start->m_nStackSize = stackSize;
    start->m_bFreeArgument = freeArgument ? 1 : 0;

    HANDLE handle = LaunchOnStartRecord(start, stackSize, outOsId);
    if (!handle)
    {
        // A thread that does not exist publishes nothing: no waiting for it.
        if (freeArgument)
            Allocator()->Free(argument);
        DropStartRecord(start);
        return nullptr;
    }
    // Once the thread has published its fiber it is suspended, then its event is set, so the entry
    // runs only after the caller resumes the handle.
    if (startSuspended)
    {
        FiberRecord_t* fiber;
        while ((fiber = start->m_pFiberRecord.load()) == nullptr)
            os::Sleep(0);
        os::SuspendThread(handle);
        fiber->m_Event.Set();
    }
    // Drops the creator's reference; the thread drops its own in Thread_StartRoutine.
    DropStartRecord(start);
    return handle;
}

// ---- CThread ------------------------------------------------------------------------------------

CThread::CThread()
    : m_Mutex("CThread"), m_hThread(nullptr), m_nThreadId(0), m_nExitCode(0), m_bStarted(0), m_szName{},
      m_nStackTop(0), m_nReserved(0), m_SuspendEvent(true)
{
    // A set event means not suspended: SuspendSelf resets it and waits, Resume sets it and warns
    // when it already was set.
    m_SuspendEvent.Set();
}

CThread::~CThread()
{
    // Only the handle is closed; the thread is not waited for.
    if (m_hThread)
        os::CloseHandle(m_hThread);
}

// The default Init succeeds; Start reports false when an override returns false.
bool CThread::Init()
{
    return true;
}

void CThread::OnExit() {}

// Bounded by kStartSignalWaitMs; false means the wait timed out.
bool CThread::WaitForStartSignal(CThreadSyncEvent* initEvent)
{
    return initEvent->Wait(kStartSignalWaitMs);
}

bool CThread::IsAlive()
{
    // A zero wait times out only while the thread is still running.
    return m_hThread && os::WaitForObject(m_hThread, 0) == os::kWaitTimeout;
}

CThread* CThread::GetCurrent()
{
    return t_pCurrentCThread;
}

void CThread::SetName(const char* name)
{
    // A null name clears it. The name is kept even before Start, when ThreadEntry applies it on
    // the new thread; a running thread is renamed here.
    m_Mutex.Lock();
    CopyName(m_szName, name ? name : "");
    if (m_hThread)
        Thread_SetName(m_hThread, m_szName);
    m_Mutex.Unlock();
}

// Launches ThreadEntry with a shared init block, then waits for the thread's Init result; on
// success the handle and id are kept, on failure, time-out or no memory everything is undone and
// false returned, all under m_Mutex.
bool CThread::Start(uint32_t stackSize, int32_t priority)
{
    m_Mutex.Lock();
    // A held handle means a start or run not yet joined; Join clears it.
    if (m_hThread)
    {
        m_Mutex.Unlock();
        return false;
    }
    // Set before launch and cleared again on each failure path below.
    m_bStarted.store(1);
    ThreadInitBlock* block = NewInitBlock(this, priority);
    if (!block)
    {
        m_bStarted.store(0);
        m_Mutex.Unlock();
        return false;
    }

    uint32_t osId = 0;
    HANDLE handle = nullptr;
    // If no start record can be had, the handle stays null and the failure path below runs.
    if (ThreadStartRecord_t* start = TakeStartRecord())
    {
        start->m_pfnEntry = &CThread::ThreadEntry;
        start->m_pArgument = &block->m_Init;
        start->m_nStackSize = stackSize;
        handle = LaunchOnStartRecord(start, stackSize, &osId);
        // The starter's reference to the start record goes at once; on a failed launch
        // LaunchOnStartRecord has dropped the thread's.
        DropStartRecord(start);
    }

    bool result = false;
    if (!handle)
    {
        m_bStarted.store(0);
        // The thread's reference on the init block will never be dropped.
        DropInitBlock(block);
    }
    else
    {
        m_hThread = handle;
        m_nThreadId = osId;
        // After a time-out, Start tries to abandon; losing the compare-exchange means the thread
        // signalled meanwhile, and its result counts.
        bool signalled = WaitForStartSignal(&block->m_InitEvent);
        if (!signalled)
        {
            uint32_t expected = INIT_WAITING;
            signalled = !block->m_nState.compare_exchange_strong(expected, INIT_ABANDONED);
        }
        // The handle is closed without waiting: an abandoned thread finds ABANDONED and returns
        // without touching this object.
        if (!signalled || !block->m_bInitSuccess)
        {
            // Cleared here, not by the thread: once it has said that Init failed, the caller may
            // destroy this object before the thread runs on.
            m_bStarted.store(0);
            Logging_LogNoLocation(LOG_GENERAL, LS_MESSAGE, "Thread failed to initialize\n");
            os::CloseHandle(m_hThread);
            m_hThread = nullptr;
            m_nThreadId = 0;
        }
        else
        {
            result = true;
        }
    }
    // Start's own reference, dropped on every path; after a failed launch it is the second drop
    // and frees the block.
    DropInitBlock(block);
    m_Mutex.Unlock();
    return result;
}

// Runs on the new thread: takes the object and priority from the init block, names the thread,
// records the stack top, runs Init and reports it, then runs Run and OnExit only when Start is
// still waiting and Init succeeded.
uint32_t CThread::ThreadEntry(void* init)
{
    ThreadInitBlock* block = InitBlockOf(init);
    CThread* thread = block->m_Init.m_pThread;
    const int32_t priority = block->m_Init.m_nPriority;
    t_pCurrentCThread = thread;
    if (thread->m_szName[0])
        Thread_SetName(nullptr, thread->m_szName);
    // Priorities outside -2 to 2, and 0, leave the thread at its default.
    if (priority != 0 && priority >= -2 && priority <= 2)
        os::SetThreadPriority(os::GetCurrentThreadPseudoHandle(), priority);
    const uintptr_t stackPointer = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // Rounds the frame address plus 64 up to the next 4096 boundary: 0x10000 gives 0x11000, as
    // does 0x10FC0, while 0x10FC1 gives 0x12000.
    thread->m_nStackTop = (stackPointer + 4159) & ~static_cast<uintptr_t>(4095);
    // Stays -1 until Run returns.
    thread->m_nExitCode = -1;

    *block->m_Init.m_pbInitSuccess = false;
    bool ok;
    try
    {
        // If Init throws, failure is signalled and the thread's reference dropped before the
        // exception goes on.
        ok = thread->Init();
    }
    catch (...)
    {
        SignalInitDone(block, false);
        DropInitBlock(block);
        throw;
    }
    // False means Start abandoned the wait.
    if (!SignalInitDone(block, ok))
    {
        // The starter gave up and may have destroyed the object: touch it no more.
        t_pCurrentCThread = nullptr;
        DropInitBlock(block);
        return 0;
    }
    if (!ok)
    {
        t_pCurrentCThread = nullptr; // the starter clears started: the object may be gone
        DropInitBlock(block);
        return 0;
    }
    // The exit code is stored and OnExit run before started is cleared.
    const int32_t exitCode = thread->Run();
    thread->m_nExitCode = exitCode;
    thread->OnExit();
    t_pCurrentCThread = nullptr;
    thread->m_bStarted.store(0);
    DropInitBlock(block);
    return static_cast<uint32_t>(exitCode);
}

bool CThread::Join()
{
    if (!m_hThread)
        return true;
    // Waits without limit and then closes, so IsAlive answers false and Start may run again.
    const uint32_t result = os::WaitForObject(m_hThread, TT_INFINITE);
    os::CloseHandle(m_hThread);
    m_hThread = nullptr;
    // As Thread_WaitHandle: ended (or abandoned) is true, a time-out or a failed wait false.
    return result == os::kWaitObject0 || result == os::kWaitAbandoned0;
}

int32_t CThread::SuspendSelf()
{
    // Meant for the thread itself; called from another thread it first breaks into an attached
    // debugger.
    if (os::GetCurrentThreadId() != m_nThreadId && Plat_IsDebuggerAttached())
        os::DebugBreak();
    // Resetting before the wait means only a later Resume ends it.
    m_SuspendEvent.Reset();
    m_SuspendEvent.Wait(TT_INFINITE);
    return 0;
}

int32_t CThread::Resume()
{
    // A set event means the thread was not suspended: the warning is logged, and the event is set
    // anyway.
    if (m_SuspendEvent.Check())
        Logging_LogNoLocation(LOG_DEVELOPER, LS_WARNING,
                              "Called Resume() on a thread that is not suspended!\n");
    m_SuspendEvent.Set();
    return 0;
}

// ---- start-up -----------------------------------------------------------------------------------

// The thread set-up's rows of the start-up sequence.
ORDERED_STATIC_ROW(ThreadTable_StaticInit, g_ThreadTable)
ORDERED_STATIC_ROW(ThreadIdLock_StaticInit, g_ThreadIdLock)
ORDERED_STATIC_ROW(ThreadIdHook_StaticInit, g_ThreadIdHook)
ORDERED_STATIC_ROW(MainThreadId_StaticInit, g_MainThreadId)
ORDERED_STATIC_ROW(MainThreadRecord_StaticInit, g_MainThreadRecord)
