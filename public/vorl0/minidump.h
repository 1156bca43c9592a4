// Minidumps of the process: the exception handler that fatal exception paths call before ending.
#pragma once

#include <cstdint>

#include "vorl0/vorl0_api.h"

// exceptionPointers: an EXCEPTION_POINTERS of the exception being handled. This platform writes
// no dump from here: the handler reports so as a warning on "General" and answers 0.
VORL0_API int32_t MiniDumpExceptionHandler(uint32_t exceptionCode, void* exceptionPointers,
                                           uint32_t dumpFlags);
