// The calling thread's id read in place, and whether the process has one thread. The lock fast
// paths use both, inline, so neither may cost a call.
#pragma once

#include <cstdint>

#if !defined(_WIN32)
#include <sys/single_threaded.h>
#endif

namespace os
{

uint32_t GetCurrentThreadId();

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
extern constinit __attribute__((tls_model("initial-exec"))) thread_local uint32_t t_nThreadId;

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
