// Helpers for death tests, whose expectations see only the child's standard error.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "vorl0/os/os_hooks.h"

namespace testsupport
{

// Sends what the logging system writes to standard output to standard error from here on, so
// that a death test can match the message of a fatal path. The redirection is still standard
// output, so the fatal paths still end in an orderly exit.
inline void StdoutToStderr()
{
    std::fflush(stdout);
#if defined(_WIN32)
    _dup2(_fileno(stderr), _fileno(stdout));
#else
    dup2(fileno(stderr), fileno(stdout));
#endif
}

// Sends what the library writes for a debugger (the out-of-memory report among it) to standard
// error, straight to the descriptor: the heap may be failing when it is written.
inline void DebuggerOutputToStderr()
{
    os::g_Hooks.DebuggerOutput = [](const char* text)
    {
#if defined(_WIN32)
        _write(2, text, static_cast<unsigned>(std::strlen(text)));
#else
        static_cast<void>(write(2, text, std::strlen(text)));
#endif
    };
}

// The report of a failed request of this size, as a death test's expectation.
inline std::string OutOfMemoryReport(uint64_t size)
{
    return "OUT OF MEMORY! attempted allocation size: " + std::to_string(size) + " ";
}

} // namespace testsupport
