// Assertion entry points that every module calls when one of its own checks fails.
#pragma once

#include <cstdint>

#include "vorl0/vorl0_api.h"

// The static description of one assertion site, compiled into the caller.
struct AssertStaticInfo_t
{
    const char* m_pszFile;
    const char* m_pszFunction;
    const char* m_pszExpression;
    // Upper 32 bits all ones: the lower 32 are the line. Otherwise a pointer to the line as
    // decimal text.
    uint64_t m_nLine;
    uint32_t m_nFlags;
};

enum AssertFlags_t : uint32_t
{
    ASSERT_FLAG_CONTENT = 1u << 0,
    ASSERT_FLAG_FATAL = 1u << 1,
    ASSERT_FLAG_DIALOG_ALLOWED = 1u << 2,
    ASSERT_FLAG_ONCE = 1u << 3,
    ASSERT_FLAG_NO_CALLSITE_BREAK = 1u << 4,
    ASSERT_FLAG_STRIP_LAMBDA = 1u << 5,
};

inline constexpr uint64_t AssertLine(uint32_t line)
{
    return 0xFFFFFFFF00000000ull | line;
}

// Report the failure: one failure at a time in the whole process, logged on "Assert" and then
// handled by the behaviour mode of its kind (code assertions: end the process with exit code
// 0x0A55E127, or break under a debugger; content assertions: only log), the ignore lists and the
// user's answer to a dialog. A fatal assertion always ends the process. True asks the call site
// to break; the entry point itself breaks first unless ASSERT_FLAG_NO_CALLSITE_BREAK is set.
VORL0_API bool Assert_FailedStatic(const AssertStaticInfo_t& info);
VORL0_API bool Assert_MsgFailedStatic(const AssertStaticInfo_t& info, const char* format, ...)
    VORL0_PRINTF(2, 3);

// What the processing of one failure decided.
struct AssertResult_t
{
    uint8_t m_bBreak;   // the caller should break into the debugger
    uint8_t m_bExit;    // the process must end
    uint8_t m_bSkipped; // suppressed before any action
};

// Tells the user of a fatal error: a plain "Error" box on a customer machine, else the "Fatal
// Error" dialog, else standard error. True asks the caller to break into the debugger; the
// dialog's "Exit Process" ends the process. result may be null.
VORL0_API bool DoFatalErrorDialog(const char* file, uint32_t line, const char* text, AssertResult_t* result);
// One printf-style message, formatted into 2048 bytes, logged on the "General" channel at
// "message" severity when the channel's verbosity allows it.
VORL0_API void Logging_GeneralMessage(const char* format, ...) VORL0_PRINTF(1, 2);

// The same on the "General" channel at "warning" severity.
VORL0_API void Logging_ReportWarning(const char* format, ...) VORL0_PRINTF(1, 2);

// The same on the "Developer" channel at "warning" severity.
VORL0_API void Logging_DeveloperWarning(const char* format, ...) VORL0_PRINTF(1, 2);

// False only when the account's name reads as "SYSTEM" or ".\LocalSystem" (any case): nobody
// sits in front of the process's dialogs. Fixed at first use.
extern "C" VORL0_API bool Plat_IsInteractiveUser();
