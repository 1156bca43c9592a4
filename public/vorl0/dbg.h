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

// Report the failure; true asks the call site to break.
VORL0_API bool Assert_FailedStatic(const AssertStaticInfo_t& info);
VORL0_API bool Assert_MsgFailedStatic(const AssertStaticInfo_t& info, const char* format, ...)
    VORL0_PRINTF(2, 3);

// One printf-style message, formatted into 2048 bytes, logged on the "General" channel at
// "message" severity when the channel's verbosity allows it.
VORL0_API void Logging_GeneralMessage(const char* format, ...) VORL0_PRINTF(1, 2);

// The same on the "General" channel at "warning" severity.
VORL0_API void Logging_ReportWarning(const char* format, ...) VORL0_PRINTF(1, 2);
