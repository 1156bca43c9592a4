// What the POSIX backend's facets share about threads: where the stand-ins for kernel objects
// live; thread objects of the waitable-object table, whose "ended" state the thread code drives;
// the suspension point that every wait and sleep passes on its way out; and the stand-in for
// kernel32 that the module layer finds.
#pragma once

#include <cstdlib>

#include "vorl0/os/os.h"

namespace os::posix
{

// The stand-ins for kernel objects live in the C heap, as kernel objects live outside the
// process's heap: a thread's last release of its own object runs after its waiters have gone on
// (and may have swapped or torn down the library's allocator). Placement-new the object into it.
inline void* SystemObjectMemory(size_t bytes)
{
    return std::malloc(bytes);
}

template <class T>
void DeleteSystemObject(T* object)
{
    object->~T();
    std::free(object);
}

// Not signalled, one reference; extra is handed to freeExtra when the last reference goes.
WaitHandle NewThreadObject(void* extra, void (*freeExtra)(void*));

// An object that can only be closed: waits on it fail.
WaitHandle NewProcessObject();

// The state of a thread object; null for any other handle, the pseudo handle included.
void* ThreadObjectExtra(WaitHandle handle);

// The thread has ended: signalled for every present and later waiter.
void SignalThreadObject(WaitHandle handle);

// DuplicateHandle: a new handle of the same object, closed on its own; null on failure.
WaitHandle DuplicateHandle(WaitHandle handle);

// The process's open handles (GetProcessHandleCount), and whether this one is among them.
uint32_t OpenHandleCount();
bool IsHandleOpen(WaitHandle handle);

// How many waits are asleep on the object, linked in arrival order.
int32_t SleepingWaits(WaitHandle handle);

// How many waits hold the object (watching it or asleep on it), and semaphore releases at work
// on it: its references beyond its open handles.
int32_t WaitsUnderWay(WaitHandle handle);

// How many times a thread asleep in a wait has been woken so far (each wake-up ends its wait).
uint64_t BlockedWaitWakeUps();

// Blocks while the calling thread is suspended.
void SuspensionPoint();

// The priority last set for the calling thread, if one was.
bool RememberedPriority(int* priority);

// "kernel32.dll" as the host's module layer knows it: a handle of its own, whose only export is
// SetThreadDescription.
ModuleHandle HostKernel32Module();
void* HostKernel32Export(const char* name);

} // namespace os::posix
