// The logging system's default listeners and response policy.
#include <cstring>

#include "vorl0/commandline.h"
#include "vorl0/logging.h"

// Writes log text to a stream and, when a debugger is attached, to the debugger, with a separate
// quiet flag for each target. A null stream falls back to standard output. The colorized listener
// also sets the console color for each message from its packed color. It remembers the last
// severity so that a warning, assert or error can start a fresh line. The response policy turns an
// assert into a debugger break unless -noassert is given, turns an error into an abort and lets
// everything else continue.
CSimpleLoggingListener::CSimpleLoggingListener(FILE* stream, bool quiet, bool quietDebugger)
    : m_bQuiet(quiet ? 1 : 0), m_bQuietDebugger(quietDebugger ? 1 : 0),
      m_pStream(stream ? stream : Plat_GetStdout())
{
}

void CSimpleLoggingListener::Log(const LogMessageContext_t*, const char* text)
{
    if (!text)
        text = "";
    if (!m_bQuiet)
        Plat_fwrite(text, 1, std::strlen(text), m_pStream);
    // The debugger copy ignores m_bQuiet, so a quiet listener still feeds an attached debugger.
    if (!m_bQuietDebugger && Plat_IsDebuggerAttached())
        Plat_DebuggerWrite(text);
}

void CSimpleLoggingListener::Flush()
{
    if (!m_bQuiet)
        Plat_fflush(m_pStream);
}

CColorizedLoggingListener::CColorizedLoggingListener(FILE* stream, bool quiet, bool quietDebugger)
    : CSimpleLoggingListener(stream, quiet, quietDebugger), m_ConsoleColorState{},
      m_nLastSeverity(kNoSeverityYet)
{
    Plat_SaveConsoleColor(&m_ConsoleColorState);
}

void CColorizedLoggingListener::Log(const LogMessageContext_t* context, const char* text)
{
    if (!text)
        text = "";
    if (!m_bQuiet)
    {
        // A warning, assert or error that follows output of another severity starts a line.
        if (m_nLastSeverity != kNoSeverityYet && m_nLastSeverity != context->m_nSeverity &&
            context->m_nSeverity >= LS_WARNING && Plat_GetConsoleCursorColumn() != 0)
            Plat_fwrite("\n", 1, 1, m_pStream);
        const PackedColor_t color = context->m_Color;
        uint16_t previousForeground = 0;
        if (color != LOG_COLOR_UNSPECIFIED)
        {
            // The packed color keeps red in the low byte, then green, then blue: 0x00FF8040 gives
            // red 64, green 128 and blue 255. The largest is 255, which is over 128, so the last
            // argument is true.
            const int red = static_cast<int>(color & 0xFF);
            const int green = static_cast<int>((color >> 8) & 0xFF);
            const int blue = static_cast<int>((color >> 16) & 0xFF);
            int largest = red > green ? red : green;
            largest = largest > blue ? largest : blue;
            previousForeground = Plat_SetConsoleColor(&m_ConsoleColorState, red, green, blue, largest > 128);
        }
        Plat_fwrite(text, 1, std::strlen(text), m_pStream);
        if (color != LOG_COLOR_UNSPECIFIED)
            Plat_RestoreConsoleColor(&m_ConsoleColorState, previousForeground);
    }
    if (!m_bQuietDebugger && Plat_IsDebuggerAttached())
        Plat_DebuggerWrite(text);
    // This is recorded even when quiet, so the line-break check always compares against the
    // previous message.
    m_nLastSeverity = context->m_nSeverity;
}

LogResponse_t CDefaultLoggingResponsePolicy::OnLog(const LogMessageContext_t* context)
{
    switch (context->m_nSeverity)
    {
    case LS_ASSERT:
        // A nonzero index from FindOptionIndex lets asserts continue; otherwise the policy asks
        // for the debugger.
        return CommandLine_Get()->FindOptionIndex("-noassert", 0) != 0 ? LR_CONTINUE : LR_DEBUGGER;
    case LS_ERROR:
        return LR_ABORT;
    default:
        return LR_CONTINUE;
    }
}
