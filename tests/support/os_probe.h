// What the operating system itself says about threads, exceptions, stacks and handles, for tests
// that check the library against it, and the few ways those tests steer it: exceptions raised,
// held or caught unhandled, threads bound to one processor.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport
{

// The calling thread's name as the OS reports it (GetThreadDescription / pthread_getname_np).
std::string CurrentOsThreadName();

// The return addresses of the calling thread's stack, innermost first, as the platform's own
// unwinder walks it (RtlVirtualUnwind on win64, _Unwind_Backtrace on the host).
std::vector<void*> Backtrace(int maxFrames);

// The debugger's thread-naming exceptions seen while a recorder lives (win64 only).
struct ThreadNameException
{
    uint32_t type;
    std::string name;
    uint32_t threadId;
    uint32_t flags;
    uint32_t argumentWords;
};

class ThreadNameExceptionRecorder
{
public:
    ThreadNameExceptionRecorder();
    ~ThreadNameExceptionRecorder();
    std::vector<ThreadNameException> Take();

private:
    void* m_pHandler = nullptr;
};

// Counts the exceptions of one code raised in the process while it lives, seen by a vectored
// handler added first, which passes them on. Windows only; elsewhere it counts nothing.
class RaisedExceptionCounter
{
public:
    explicit RaisedExceptionCounter(uint32_t code);
    ~RaisedExceptionCounter();
    int Count() const;

private:
    void* m_pHandler = nullptr;
};

// Installs a process-wide unhandled-exception filter that answers answer (1 execute handler,
// 0 continue search, -1 continue execution) and counts its calls; restores the old one at
// destruction. Windows only; elsewhere it does nothing.
class ScopedUnhandledFilter
{
public:
    explicit ScopedUnhandledFilter(int answer);
    ~ScopedUnhandledFilter();
    int Calls() const;

private:
    void* m_pPrevious = nullptr;
};

// RaiseException(code, continuable ? 0 : EXCEPTION_NONCONTINUABLE, no arguments); returns when the
// exception is continued. Windows only.
void RaiseSehException(uint32_t code, bool continuable);

// Win64: the n-th C++ exception raised in the process from now on waits, before any handler sees
// it, until release holds (at most 10 s). Elsewhere nothing.
void HoldCxxRaise(int n, const std::atomic<bool>* release);

// The number of handles this process has open (GetProcessHandleCount); -1 where the count is
// not available.
int OpenHandleCount();

// 1 when the handle is open in this process, 0 when it is not (GetHandleInformation; on the host,
// whether the library's own handle table lists it).
int HandleOpenState(void* handle);

// How many waits are asleep on one of the library's own objects, in the order they came; -1 where
// the objects are the kernel's, which does not say.
int SleepingWaits(void* handle);

// How many waits are under way on one of the library's own objects, whether still watching it or
// asleep on it (and releases at work on a semaphore); -1 where the objects are the kernel's.
int WaitsUnderWay(void* handle);

// How many threads wait to enter one of the library's own critical sections (the one spinning on
// it and those asleep on it); -1 where the sections are the system's, which do not say.
int SectionContenders(void* section);

// Poll until at least count waits are asleep on the object, or count threads wait for the
// section: false when that does not come within 10 s. Where nothing says, true at once, so a
// test that uses them must hold whatever the order; they only make sure the order it means to
// test is the one it gets where that can be known.
bool AwaitSleepingWaits(void* handle, int count);
bool AwaitSectionContenders(void* section, int count);

// How many times a thread asleep in a wait of the library's own objects has been woken so far;
// -1 where the objects are the kernel's, which does not say.
int64_t BlockedWaitWakeUps();

// Binds the calling thread to one processor, the same for every thread that calls it, so that they
// take turns on it and are preempted at arbitrary points.
void ShareOneProcessor();

// Whether this target has structured exceptions (and so the calls above do something).
bool HasStructuredExceptions();

// Calls the invalid-parameter handler registered with the runtime library, as its functions do
// for an invalid argument (release texts: all null); false when none is registered, as on the
// host, whose runtime has no registration.
bool CallRuntimeInvalidParameterHandler();

} // namespace testsupport
