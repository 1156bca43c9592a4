// Helpers for death tests, whose expectations see only the child's standard error.
#pragma once

#include <cstdio>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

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

} // namespace testsupport
