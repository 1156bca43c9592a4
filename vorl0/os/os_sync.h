// Threads' identity, critical sections, waitable objects, sleeping and priority. On win64 these
// are the kernel objects themselves; the host keeps critical sections of its own on a futex word,
// and its own reference-counted waitable objects over one mutex and per-waiter condition
// variables, so waits on several objects keep their Windows meaning (lowest signalled index wins
// a wait-any; a wait-all consumes every object at once).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorl0/threadtools_id.h"

namespace os
{

using WaitHandle = void*;

enum : uint32_t
{
    kWaitObject0 = 0x0,
    kWaitAbandoned0 = 0x80,
    kWaitTimeout = 0x102,
    kWaitFailed = 0xFFFFFFFF,
    kWaitInfinite = 0xFFFFFFFF,
    kMaximumWaitObjects = 64,

    kErrorInvalidHandle = 6,
    kErrorTooManyPosts = 298,
};

inline constexpr int kThreadPriorityNormal = 0;

// GetLastError: the code of this thread's last failed call of this facet.
uint32_t GetLastError();

// SetLastError: what the next GetLastError on this thread answers.
void SetLastError(uint32_t error);

// GetCurrentThreadId and InlineThreadId, which gives the same without a call, are declared in
// the public threadtools_id.h: the inline lock takes of engine modules read them too.

// ---- critical sections (storage owned by the caller) ----------------------------

#if defined(_WIN32)
inline constexpr size_t kCriticalSectionBytes = 40;
#else
inline constexpr size_t kCriticalSectionBytes = 48;
#endif

// InitializeCriticalSectionAndSpinCount: a recursive lock that spins before it blocks.
bool InitializeCriticalSection(void* section, uint32_t spinCount);
#if defined(_WIN32)
void EnterCriticalSection(void* section);
void LeaveCriticalSection(void* section);
#endif
void DeleteCriticalSection(void* section);

using TryEnterCriticalSectionFn = bool (*)(void* section);

// GetProcAddress(GetModuleHandleA("Kernel32.dll"), "TryEnterCriticalSection"), wrapped to
// take the section storage; null when the entry point is missing.
TryEnterCriticalSectionFn ResolveTryEnterCriticalSection();

// ---- waitable objects ---------------------------------------------------------------

// CreateEventA(no security, manualReset, initialState, no name); null on failure.
WaitHandle CreateEventObject(bool manualReset, bool initialState);
bool SetEvent(WaitHandle event);
bool ResetEvent(WaitHandle event);

// CreateSemaphoreA(no security, initial, maximum, name); null on failure (87 when the counts
// are out of range). The host keeps named semaphores private to the process: the name is
// ignored and never opens another process's object.
WaitHandle CreateSemaphoreObject(int32_t initialCount, int32_t maximumCount, const char* name);

// ReleaseSemaphore: false with 298 when the count would pass the maximum (nothing changes).
bool ReleaseSemaphore(WaitHandle semaphore, int32_t releaseCount, int32_t* previousCount);

// CloseHandle: false with 6 for a null handle.
bool CloseHandle(WaitHandle handle);

// WaitForSingleObject: kWaitObject0, kWaitTimeout or kWaitFailed (kWaitAbandoned0 only for
// mutexes, which the host does not make).
uint32_t WaitForObject(WaitHandle handle, uint32_t timeoutMs);

// WaitForMultipleObjects: wait-any returns kWaitObject0 + the lowest signalled index and
// consumes only that object; wait-all returns kWaitObject0 once every object is signalled and
// consumes them all together. kWaitFailed with 87 for a count of 0 or above 64 (or the same
// object twice in a wait-all), with 6 for a null handle.
uint32_t WaitForObjects(uint32_t count, const WaitHandle* handles, bool waitAll, uint32_t timeoutMs);

// ---- sleeping and priority (through the hook table) ---------------------------------

// Sleep: 0 gives up the rest of the time slice.
void Sleep(uint32_t ms);

// GetThreadPriority(GetCurrentThread()): 0 normal, above 0 raised, below 0 lowered. The host
// maps a real-time policy to 2, a negative nice value to 1 and a positive one to -1.
int GetCurrentThreadPriority();

// timeBeginPeriod: 0 on success. The host's timers are already fine-grained; it answers 0.
uint32_t BeginTimerPeriod(uint32_t periodMs);

} // namespace os

#if !defined(_WIN32)
// The host's Enter and Leave, inline.
#include "vorl0/os/posix/critical_section_posix.h"
#endif
