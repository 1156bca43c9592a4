// The logging entry points as far as the library needs them so far: every message is formatted
// into 2048 bytes and written to standard output, where the default listener writes.
#include "vorl0/logging.h"

#include <cstdarg>
#include <cstdio>

#include "vorl0/strtools.h"

LogChannelId_t LOG_GENERAL = -1;
LogChannelId_t LOG_DEVELOPER = -1;

namespace
{
LogResponse_t WriteMessage(const char* format, va_list args)
{
    char text[2048];
    const int32_t length = Str_vsnprintf(text, sizeof(text), format, args);
    std::fwrite(text, 1, static_cast<size_t>(length), stdout);
    std::fflush(stdout);
    return LR_CONTINUE;
}
} // namespace

bool Logging_IsChannelEnabled(LogChannelId_t, LogSeverity_t)
{
    return true;
}

LogResponse_t Logging_Log(LogChannelId_t, LogSeverity_t, const LogSourceLocation_t*, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const LogResponse_t response = WriteMessage(format, args);
    va_end(args);
    return response;
}

void Logging_LogNoLocation(LogChannelId_t, LogSeverity_t, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteMessage(format, args);
    va_end(args);
}
