// The platform layer's reports on "General", also used by the synchronisation objects.
#pragma once

#include <cstdarg>

#include "vorl0/logging.h"

// Through the logging system once "General" is registered there (it filters and answers as for
// any message); until then straight to standard error, since a fatal exit must be able to say
// why from the first instruction of the process on.
void LogOnGeneral(LogSeverity_t severity, const LogSourceLocation_t* location, const char* format,
                  va_list args);
void LogOnGeneralF(LogSeverity_t severity, const LogSourceLocation_t* location, const char* format, ...)
    VORL0_PRINTF(3, 4);
