// The calling thread's id read in place, and whether the process has one thread. The inline lock
// fast paths (CThreadOwnedSpinLock, the host's critical section) use both at every call site, so
// neither may cost a call; this is the one piece of the OS layer that the public face carries.
// An engine module reads the same id as the core module: the host cache lives in the core module
// and is exported with the function that fills it.
#pragma once

#include <cstdint>

#include "vorl0/vorl0_api.h"

#if !defined(_WIN32)
#include <sys/single_threaded.h>
#endif

namespace os
{

// Never 0, so 0 can mean "no owner".
VORL0_API uint32_t GetCurrentThreadId();

#if defined(_WIN32)
// What GetCurrentThreadId reads, without the call: ClientId.UniqueThread of the x64 thread
// environment block, at gs:0x48. volatile, so it is read again after a call: a fiber may go on
// on another thread.
inline uint32_t InlineThreadId()
{
    uint32_t id;
    __asm__ volatile("movl %%gs:0x48, %0" : "=r"(id));
    return id;
}

// A Windows process always runs the system's own threads beside its own.
inline bool IsSingleThreaded()
{
    return false;
}
#else
// The id, cached by GetCurrentThreadId on the thread's first ask (gettid is a system call).
extern VORL0_API constinit __attribute__((tls_model("initial-exec"))) thread_local uint32_t t_nThreadId;

inline uint32_t InlineThreadId()
{
    const uint32_t id = t_nThreadId;
    if (id == 0) [[unlikely]]
        return GetCurrentThreadId();
    return id;
}

// glibc's own answer, cleared before a second thread is made: while it holds, a lock taken and
// given back by this thread needs no atomic read-modify-write (glibc's mutexes do the same).
inline bool IsSingleThreaded()
{
    return __libc_single_threaded != 0;
}
#endif

} // namespace os
