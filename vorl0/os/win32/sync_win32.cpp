// Win32 backend of the synchronisation facet: the kernel objects and critical sections themselves.
#include <windows.h>

#include <mmsystem.h>

#include "vorl0/os/os.h"

// The caller's opaque critical-section storage must be large enough for a CRITICAL_SECTION, and
// the storage need only be 8-byte aligned.
static_assert(sizeof(CRITICAL_SECTION) <= os::kCriticalSectionBytes);
static_assert(alignof(CRITICAL_SECTION) <= 8);

namespace os
{

uint32_t GetLastError()
{
    return ::GetLastError();
}

void SetLastError(uint32_t error)
{
    ::SetLastError(error);
}

uint32_t GetCurrentThreadId()
{
    return ::GetCurrentThreadId();
}

bool InitializeCriticalSection(void* section, uint32_t spinCount)
{
    // On multiprocessor systems, a contended Enter spins up to spinCount times before it waits in
    // the kernel.
    return ::InitializeCriticalSectionAndSpinCount(static_cast<CRITICAL_SECTION*>(section), spinCount) != 0;
}

void EnterCriticalSection(void* section)
{
    ::EnterCriticalSection(static_cast<CRITICAL_SECTION*>(section));
}

void LeaveCriticalSection(void* section)
{
    ::LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(section));
}

void DeleteCriticalSection(void* section)
{
    ::DeleteCriticalSection(static_cast<CRITICAL_SECTION*>(section));
}

namespace
{
using TryEnterProc = BOOL(WINAPI*)(CRITICAL_SECTION*);
// ResolveTryEnterCriticalSection sets this pointer. TryEnterThunk calls through it without a null
// check, so the thunk is handed out only once the pointer is non-null.
TryEnterProc g_pfnTryEnterCriticalSection = nullptr;

bool TryEnterThunk(void* section)
{
    return g_pfnTryEnterCriticalSection(static_cast<CRITICAL_SECTION*>(section)) != 0;
}
} // namespace

TryEnterCriticalSectionFn ResolveTryEnterCriticalSection()
{
    HMODULE kernel = ::GetModuleHandleA("Kernel32.dll");
    if (!kernel)
        return nullptr;
    // Kernel32 is only looked up, not loaded, so no reference is taken. A missing export leaves
    // the pointer null, and the function then returns null.
    g_pfnTryEnterCriticalSection = reinterpret_cast<TryEnterProc>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "TryEnterCriticalSection")));
    return g_pfnTryEnterCriticalSection ? &TryEnterThunk : nullptr;
}

bool SetEvent(WaitHandle event)
{
    return ::SetEvent(event) != 0;
}

bool ResetEvent(WaitHandle event)
{
    return ::ResetEvent(event) != 0;
}

WaitHandle CreateSemaphoreObject(int32_t initialCount, int32_t maximumCount, const char* name)
{
    return ::CreateSemaphoreA(nullptr, initialCount, maximumCount, name);
}

bool ReleaseSemaphore(WaitHandle semaphore, int32_t releaseCount, int32_t* previousCount)
{
    LONG previous = 0;
    const BOOL ok = ::ReleaseSemaphore(semaphore, releaseCount, &previous);
    // The previous count is copied out only when the release succeeded and the caller passed a
    // place for it.
    if (ok && previousCount)
        *previousCount = previous;
    return ok != 0;
}

bool CloseHandle(WaitHandle handle)
{
    return ::CloseHandle(handle) != 0;
}

uint32_t WaitForObject(WaitHandle handle, uint32_t timeoutMs)
{
    // The raw wait result is passed through unchanged: WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT
    // or WAIT_FAILED.
    return ::WaitForSingleObject(handle, timeoutMs);
}

uint32_t WaitForObjects(uint32_t count, const WaitHandle* handles, bool waitAll, uint32_t timeoutMs)
{
    // When waiting for any one object, the result minus WAIT_OBJECT_0 is the index of the handle
    // that was signalled; for example, WAIT_OBJECT_0 + 2 means handles[2].
    return ::WaitForMultipleObjects(count, handles, waitAll, timeoutMs);
}

namespace backend
{

void Sleep(uint32_t ms)
{
    ::Sleep(ms);
}

int GetCurrentThreadPriority()
{
    return ::GetThreadPriority(::GetCurrentThread());
}

uint32_t BeginTimerPeriod(uint32_t periodMs)
{
    // timeBeginPeriod raises the system timer resolution to periodMs. It returns 0
    // (TIMERR_NOERROR) on success, and a matching timeEndPeriod with the same period undoes it.
    return ::timeBeginPeriod(periodMs);
}

WaitHandle CreateEventObject(bool manualReset, bool initialState)
{
    // The event is unnamed and has default security. manualReset decides whether a satisfied wait
    // leaves the event signalled or resets it.
    return ::CreateEventA(nullptr, manualReset, initialState, nullptr);
}
} // namespace backend

} // namespace os
