// Assertion entry points. The failure text is logged on "Assert" (standard error and the
// debugger output before that channel exists); a fatal assertion ends the process.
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
constexpr PackedColor_t kAssertLineColor = 0xFFFF00FF;

uint32_t DecodeLine(uint64_t line)
{
    if ((line >> 32) == 0xFFFFFFFFu)
        return static_cast<uint32_t>(line);
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(line));
    return text ? static_cast<uint32_t>(Str_atoi(text)) : 0;
}

bool ReportFailure(const AssertStaticInfo_t& info, const char* format, va_list* args)
{
    char text[2048];
    int32_t length = Str_snprintf(text, sizeof(text), "Assertion Failed in function %s():\n%s",
                                  info.m_pszFunction ? info.m_pszFunction : "",
                                  info.m_pszExpression ? info.m_pszExpression : "");
    if (format && format[0] && length < 2046)
    {
        text[length++] = '\n';
        length += Str_vsnprintf(text + length, 2048 - length, format, *args);
    }
    const char* file = info.m_pszFile ? info.m_pszFile : "";
    const int line = static_cast<int>(DecodeLine(info.m_nLine));
    const bool endsWithLineFeed = length > 0 && text[length - 1] == '\n';
    const char* lineFormat = endsWithLineFeed ? "%s (%d) : %s" : "%s (%d) : %s\n";
    const bool fatal = (info.m_nFlags & ASSERT_FLAG_FATAL) != 0;

    if (!Logging_IsChannelRegistered(LOG_ASSERT))
    {
        char report[2200];
        const int32_t reportLength = Str_snprintf(report, sizeof(report), lineFormat, file, line, text);
        os::WriteStderr(report, static_cast<size_t>(reportLength));
        Plat_DebuggerWrite(report);
        if (fatal)
            Plat_FatalExit();
        return false;
    }
    // The logging system carries out its own answer; an abort does not come back.
    Logging_LogColor(LOG_ASSERT, fatal ? LS_ERROR : LS_ASSERT, kAssertLineColor, lineFormat, file, line,
                     text);
    if (fatal)
    {
        if (Plat_IsDebuggerAttached())
            os::DebugBreak();
        Plat_EndProcess(1);
    }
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

// Stands in until the assertion dialogs exist: no dialog can be shown, so the error goes to
// standard error and the answer is to break only under a debugger.
bool DoFatalErrorDialog(const char* file, uint32_t line, const char* text, AssertResult_t*)
{
    char report[2300];
    const int32_t length = Str_snprintf(report, sizeof(report), "%s %i %s\n", file ? file : "",
                                        static_cast<int>(line), text ? text : "");
    os::WriteStderr(report, static_cast<size_t>(length));
    return Plat_IsDebuggerAttached();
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
