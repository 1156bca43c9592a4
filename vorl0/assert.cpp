// Assertion entry points. The failure text goes to standard error and the debugger output; a
// fatal assertion ends the process.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "vorl0/dbg.h"
#include "vorl0/logging.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"
#include "vorl0/strtools.h"

namespace
{
uint32_t DecodeLine(uint64_t line)
{
    if ((line >> 32) == 0xFFFFFFFFu)
        return static_cast<uint32_t>(line);
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(line));
    return text ? static_cast<uint32_t>(std::atoi(text)) : 0;
}

bool ReportFailure(const AssertStaticInfo_t& info, const char* format, va_list* args)
{
    char text[2048];
    int32_t length = Str_snprintf(text, sizeof(text), "%s(%u): Assertion Failed in function %s():\n%s",
                                  info.m_pszFile ? info.m_pszFile : "", DecodeLine(info.m_nLine),
                                  info.m_pszFunction ? info.m_pszFunction : "",
                                  info.m_pszExpression ? info.m_pszExpression : "");
    if (format && format[0] && length < 2046)
    {
        text[length++] = '\n';
        length += Str_vsnprintf(text + length, 2048 - length, format, *args);
    }
    if (length < 2047)
    {
        text[length++] = '\n';
        text[length] = '\0';
    }
    os::WriteStderr(text, static_cast<size_t>(length));
    Plat_DebuggerWrite(text);
    if (info.m_nFlags & ASSERT_FLAG_FATAL)
        Plat_FatalErrorMsg("%s", text);
    return false;
}
} // namespace

bool Assert_FailedStatic(const AssertStaticInfo_t& info)
{
    return ReportFailure(info, nullptr, nullptr);
}

bool Assert_MsgFailedStatic(const AssertStaticInfo_t& info, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const bool result = ReportFailure(info, format, &args);
    va_end(args);
    return result;
}

namespace
{
// One line into 2048 bytes, formatted only when the channel passes the severity.
void LogFormattedV(LogChannelId_t channel, LogSeverity_t severity, const char* format, va_list args)
{
    if (!Logging_IsChannelEnabled(channel, severity))
        return;
    char text[2048];
    Str_vsnprintf(text, sizeof(text), format, args);
    Logging_LogNoLocation(channel, severity, "%s", text);
}
} // namespace

void Logging_GeneralMessage(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogFormattedV(LOG_GENERAL, LS_MESSAGE, format, args);
    va_end(args);
}

void Logging_ReportWarning(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogFormattedV(LOG_GENERAL, LS_WARNING, format, args);
    va_end(args);
}
