// The logging system's entry points: messages on a channel at a severity, filtered by the
// channel's verbosity and handed to the listeners.
#pragma once

#include <cstdint>

#include "vorl0/vorl0_api.h"

using LogChannelId_t = int32_t;

enum LogSeverity_t : int32_t
{
    LS_MOREDETAILED = 0,
    LS_DETAILED = 1,
    LS_MESSAGE = 2,
    LS_WARNING = 3,
    LS_ASSERT = 4,
    LS_ERROR = 5,
};

enum LogResponse_t : int32_t
{
    LR_CONTINUE = 0,
    LR_DEBUGGER = 1,
    LR_ABORT = 2,
};

struct LogSourceLocation_t
{
    const char* m_pszFile; // "vorl0/<module>"
    uint32_t m_nLine;
    const char* m_pszFunction;

    LogSourceLocation_t& Init(const char* file, uint32_t line, const char* function)
    {
        m_pszFile = file;
        m_nLine = line;
        m_pszFunction = function;
        return *this;
    }
};

// Ids of the channels that the library logs on; -1 until registered.
extern VORL0_API LogChannelId_t LOG_GENERAL;   // "General"
extern VORL0_API LogChannelId_t LOG_DEVELOPER; // "Developer"

VORL0_API bool Logging_IsChannelEnabled(LogChannelId_t channel, LogSeverity_t severity);

VORL0_API LogResponse_t Logging_Log(LogChannelId_t channel, LogSeverity_t severity,
                                    const LogSourceLocation_t* location, const char* format, ...)
    VORL0_PRINTF(4, 5);

VORL0_API void Logging_LogNoLocation(LogChannelId_t channel, LogSeverity_t severity, const char* format, ...)
    VORL0_PRINTF(3, 4);
