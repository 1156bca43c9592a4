/*
 * Answers the OS probes on POSIX: thread names from pthread, backtraces through the unwinder's
 * callback, and handle, wait and section counts read from the library's posix objects. The
 * structured-exception classes and calls are inert here, giving empty lists, zeros and false.
 */
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <unwind.h>

#include "support/os_probe.h"
#include "vorl0/os/posix/critical_section_posix.h"
#include "vorl0/os/posix/waitable_posix.h"

namespace testsupport
{
namespace
{
// Carries the output vector and the frame limit through _Unwind_Backtrace's single void* argument.
struct BacktraceState
{
    std::vector<void*>* frames;
    int maxFrames;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* argument)
{
    auto* state = static_cast<BacktraceState*>(argument);
    const uintptr_t ip = _Unwind_GetIP(context);
    // _URC_END_OF_STACK ends the walk early: a zero address or a full vector stops it, so
    // maxFrames 0 gives an empty list.
    if (ip == 0 || static_cast<int>(state->frames->size()) >= state->maxFrames)
        return _URC_END_OF_STACK;
    state->frames->push_back(reinterpret_cast<void*>(ip));
    return _URC_NO_REASON;
}
} // namespace

std::string CurrentOsThreadName()
{
    char name[64] = {};
    // On failure the name is reported as an empty string rather than a partial buffer.
    if (::pthread_getname_np(::pthread_self(), name, sizeof(name)) != 0)
        return {};
    return name;
}

std::vector<void*> Backtrace(int maxFrames)
{
    std::vector<void*> frames;
    BacktraceState state{&frames, maxFrames};
    _Unwind_Backtrace(&CollectFrame, &state);
    return frames;
}

ThreadNameExceptionRecorder::ThreadNameExceptionRecorder() = default;
ThreadNameExceptionRecorder::~ThreadNameExceptionRecorder() = default;

// No thread-naming exceptions exist here, so nothing is ever recorded.
std::vector<ThreadNameException> ThreadNameExceptionRecorder::Take()
{
    return {};
}

RaisedExceptionCounter::RaisedExceptionCounter(uint32_t) {}
RaisedExceptionCounter::~RaisedExceptionCounter() = default;

int RaisedExceptionCounter::Count() const
{
    return 0;
}

ScopedUnhandledFilter::ScopedUnhandledFilter(int) {}
ScopedUnhandledFilter::~ScopedUnhandledFilter() = default;

int ScopedUnhandledFilter::Calls() const
{
    return 0;
}

void RaiseSehException(uint32_t, bool) {}

void HoldCxxRaise(int, const std::atomic<bool>*) {}

int OpenHandleCount()
{
    return static_cast<int>(os::posix::OpenHandleCount());
}

int HandleOpenState(void* handle)
{
    return os::posix::IsHandleOpen(handle) ? 1 : 0;
}

int SleepingWaits(void* handle)
{
    return os::posix::SleepingWaits(handle);
}

int WaitsUnderWay(void* handle)
{
    return os::posix::WaitsUnderWay(handle);
}

int SectionContenders(void* section)
{
    // The state word is loaded once so that the spinning flag and the sleeper count come from the
    // same moment; section must be an os::posix::CriticalSection.
    const uint32_t state = static_cast<os::posix::CriticalSection*>(section)->m_nState.load();
    const int spinning = (state & os::posix::kSectionSpinning) ? 1 : 0;
    return spinning + static_cast<int>(state / os::posix::kSectionSleeper);
}

int64_t BlockedWaitWakeUps()
{
    return static_cast<int64_t>(os::posix::BlockedWaitWakeUps());
}

void ShareOneProcessor()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // The highest-numbered online processor, the same one for every caller; pid 0 applies the mask
    // to the calling thread.
    CPU_SET(static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)) - 1, &set);
    ::sched_setaffinity(0, sizeof(set), &set);
}

// This platform has no structured exceptions.
bool HasStructuredExceptions()
{
    return false;
}

bool CallRuntimeInvalidParameterHandler()
{
    return false;
}

} // namespace testsupport
