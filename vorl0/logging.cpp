// The logging system: channels and tags, the road of one message to the listeners under the
// spew lock, and the debugger and abort responses.
#include "vorl0/logging.h"

#include <cstring>

#include "vorl0/commandline.h"
#include "vorl0/dbg.h"
#include "vorl0/fatalerror.h"
#include "vorl0/fibertools.h"
#include "vorl0/os/os.h"
#include "vorl0/startup_internal.h"
#include "vorl0/startup_rows.h"
#include "vorl0/strtools.h"

// Every core channel id is -1 until Logging_RegisterCoreChannel stores the registered id; until
// then Logging_IsChannelEnabled rejects it, so messages on it are dropped. A failed registration
// also leaves -1.
LogChannelId_t LOG_GENERAL = -1;
LogChannelId_t LOG_ASSERT = -1;
LogChannelId_t LOG_CONSOLE = -1;
LogChannelId_t LOG_DEVELOPER = -1;
LogChannelId_t LOG_DEVELOPER_CONSOLE = -1;
LogChannelId_t LOG_DEVELOPER_VERBOSE = -1;
LogChannelId_t LOG_SYMBOLS = -1;

namespace
{

// These colours are used only when neither the call nor the channel has a colour and the channel
// lacks LCF_NO_SEVERITY_COLORS (see LogDirectInPlace).
constexpr PackedColor_t kWarningColor = 0xFF00FFFF;
constexpr PackedColor_t kAssertColor = 0xFFFF00FF;
constexpr PackedColor_t kErrorColor = 0xFF0000FF;
// Channel names are compared over this many leading characters, case-insensitively, when a
// registration looks for an existing channel.
constexpr int32_t kNameKeptCharacters = 31;

// 0 follows the system-wide index.
thread_local int32_t t_nListenerStackIndex = 0;

// Turns a severity into the verbosity a channel needs before it passes the severity. Any value
// outside the six known severities maps to 0, which every channel with a verbosity of 0 or more
// lets through.
int32_t SeverityLevel(LogSeverity_t severity)
{
    // Indexed in the same order as the names in Logging_SeverityName. moredetailed needs 4,
    // detailed 3, message 2, and warning, assert and error need 1 each.
    static constexpr int32_t kLevels[] = {4, 3, 2, 1, 1, 1};
    return static_cast<uint32_t>(severity) < 6 ? kLevels[severity] : 0;
}

// ---- the move to the thread's large stack -------------------------------------------------
// A thread that runs on a small fiber stack moves a log call to its large stack before the
// 2048-byte message buffer and the listeners land on it. On the large stack the move is off,
// so the trampoline's call stays where it is.

bool LogDirect_MustMoveToLargeStack()
{
    // True when the calling code is not on the large stack. That is also the case the trampoline
    // relies on to stop the move repeating.
    return !Fiber_IsOnLargeStack();
}

// The callback that Fiber_RunOnLargeStack runs. It widens the response to the 64-bit value that
// call carries, and LogDirect_RunOnLargeStack narrows it back.
uint64_t LogDirect_OnLargeStack(void* record)
{
    return static_cast<uint64_t>(Logging_LogDirectTrampoline(static_cast<LoggingDirectArgs_t*>(record)));
}

// The record holds addresses of the caller's parameters. This is sound because the caller's frame
// stays alive until Fiber_RunOnLargeStack returns.
LogResponse_t LogDirect_RunOnLargeStack(LoggingDirectArgs_t* record)
{
    return static_cast<LogResponse_t>(Fiber_RunOnLargeStack(&LogDirect_OnLargeStack, record));
}

// The message without its leading "FATAL ERROR", "FATAL" or "ERROR" word (any case) and the
// ':' or '-' after it; the whole message when it starts with none of them.
const char* WithoutFatalWord(const char* message)
{
    // "FATAL ERROR" must be tried before "FATAL". Otherwise "FATAL ERROR: x" would lose only
    // "FATAL", and the rest would start at "ERROR: x", since no ':' follows the skipped blanks.
    static constexpr const char* kWords[] = {"FATAL ERROR", "FATAL", "ERROR"};
    const char* rest = nullptr;
    for (const char* word : kWords)
    {
        const int32_t length = static_cast<int32_t>(std::strlen(word));
        // Only the word's length is compared, so "Fatal: disk full" matches "FATAL". It is then
        // cut to "disk full" by skipping the ':' and the blanks around it.
        if (Str_strnicmp(message, word, length) == 0)
        {
            rest = message + length;
            break;
        }
    }
    if (!rest)
        return message;
    // Only spaces, tabs, carriage returns and newlines are skipped, before the separator and after
    // it.
    auto skipWhite = [](const char* p)
    {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
            ++p;
        return p;
    };
    rest = skipWhite(rest);
    // At most one ':' or '-' is dropped. A second one stays in the returned text.
    if (*rest == ':' || *rest == '-')
        ++rest;
    return skipWhite(rest);
}

// Other threads read the channel's record without the lock to filter their messages: a write
// that changes nothing would still take the record's cache line away from all of them.
void SetAtLineStart(LogChannelRecord_t& channel, bool atLineStart)
{
    const uint8_t value = atLineStart ? 1 : 0;
    // Writes only when the value actually changes.
    if (channel.m_bAtLineStart != value)
        channel.m_bAtLineStart = value;
}

void FlushStandardStreams()
{
    // stdout is flushed before stderr.
    Plat_fflush(Plat_GetStdout());
    Plat_fflush(Plat_GetStderr());
}

} // namespace

// ---- construction -------------------------------------------------------------------------

CLoggingSystem::CLoggingSystem()
    : m_nChannelCount(0), m_Channels{}, m_nTagLinkCount(0), m_TagLinks{}, m_nTagBytesUsed(0), m_TagPool{},
      m_SpewLock(nullptr), m_nSystemStackIndex(0), m_IndentText{},
      m_nGlobalListenerCount(0), m_pGlobalListeners{}, m_bGlobalListenersEnabled(1), m_DefaultPolicy(),
      m_DefaultListener(Plat_GetStdout())
{
    // Every stack starts unused, with a count of -1 and no policy. SetSystemListenerStack refuses
    // such a stack, and a message routed to it reaches no listener and gets LR_CONTINUE.
    for (LoggingListenerStack_t& stack : m_ListenerStacks)
        stack = {-1, {}, -1, nullptr};
    // Stack 0 starts with the single default listener on stdout and the default policy. The system
    // index also starts at 0, so messages reach stdout before any stack is set.
    m_ListenerStacks[0] = {1, {&m_DefaultListener}, -1, &m_DefaultPolicy};
    // The indent text is kIndentRun spaces followed by a terminator. SendToListener points into it
    // to write a shorter run.
    std::memset(m_IndentText, ' ', kIndentRun);
    m_IndentText[kIndentRun] = '\0';
    CoreOrderedRoot.Touch();
}

// ---- channels and tags ----------------------------------------------------------------------

LogChannelId_t CLoggingSystem::RegisterLoggingChannel(const char* name, RegisterTagsFunc_t registerTags,
                                                      uint32_t flags, int32_t verbosity, PackedColor_t color)
{
    // A null name is treated as an empty one, both for the lookup and for the stored copy.
    if (!name)
        name = "";
    // A name is kept to 31 characters, so it is looked up within them; comparing it whole
    // would never find a longer name again and would fill the table with copies of it.
    for (LogChannelId_t id = 0; id < m_nChannelCount; ++id)
    {
        LogChannelRecord_t& channel = m_Channels[id];
        // A repeat registration also runs its tag callback again. AllocTag ignores tags the
        // channel already has.
        if (Str_strnicmp(channel.m_szName, name, kNameKeptCharacters) != 0)
            continue;
        if (registerTags)
            registerTags(id);
        // A channel that is already registered takes the new settings only while it still holds
        // the defaults: flags 0, verbosity 2 and no colour. One registered with any other settings
        // keeps them and just returns its id.
        if (channel.m_nFlags == 0 && channel.m_nVerbosity == 2 && channel.m_Color == LOG_COLOR_UNSPECIFIED)
        {
            channel.m_nRegisteredFlags = flags;
            // The registered flags and verbosity are always recorded. The current value is
            // replaced only when its override bit is clear, so an override set elsewhere survives
            // the registration.
            if (!(channel.m_nOverrideBits & LCO_FLAGS))
                channel.m_nFlags = flags;
            channel.m_nRegisteredVerbosity = verbosity;
            if (!(channel.m_nOverrideBits & LCO_VERBOSITY))
                channel.m_nVerbosity = verbosity;
            if (!(channel.m_nOverrideBits & LCO_COLOR))
                channel.m_Color = color;
        }
        return id;
    }

    // When the table is full, the error goes to LOG_GENERAL and -1 is returned. Every other entry
    // point rejects that id, so messages on it are dropped.
    if (m_nChannelCount >= kMaxChannels)
    {
        if (IsChannelEnabled(LOG_GENERAL, LS_ERROR))
        {
            LogSourceLocation_t location;
            LogDirect(LOG_GENERAL, LS_ERROR,
                      &location.Init("vorl0/logging", 353, "CLoggingSystem::RegisterLoggingChannel"), 0,
                      LOG_COLOR_UNSPECIFIED, "Out of logging channels.\n", nullptr);
        }
        return -1;
    }

    const LogChannelId_t id = m_nChannelCount;
    LogChannelRecord_t& channel = m_Channels[id];
    channel.m_nId = id;
    channel.m_nRegisteredFlags = flags;
    channel.m_nFlags = flags;
    channel.m_nRegisteredVerbosity = verbosity;
    channel.m_nVerbosity = verbosity;
    channel.m_nIndent = 0;
    channel.m_Color = color;
    // The name is cut to the record's buffer, so the lookup above compares only the part that is
    // kept.
    Str_strncpy(channel.m_szName, name, sizeof(channel.m_szName));
    channel.m_pTags = nullptr;
    channel.m_nOverrideBits = 0;
    channel.m_bAtLineStart = 1;
    // The count is raised before the tag callback runs, because AllocTag rejects ids at or above
    // the count.
    ++m_nChannelCount;
    if (registerTags)
        registerTags(id);

    // Only a newly made channel is announced. It goes to the listeners of the calling thread's
    // stack (or the system stack when the thread's index is 0), then to the global listeners if
    // they are enabled.
    int32_t stackIndex = t_nListenerStackIndex;
    if (stackIndex == 0)
        stackIndex = m_nSystemStackIndex;
    const LoggingListenerStack_t& stack = m_ListenerStacks[stackIndex];
    for (int32_t i = 0; i < stack.m_nListenerCount; ++i)
        stack.m_pListeners[i]->OnChannelRegistered(id);
    if (m_bGlobalListenersEnabled)
    {
        for (int32_t i = 0; i < m_nGlobalListenerCount; ++i)
            m_pGlobalListeners[i]->OnChannelRegistered(id);
    }
    return id;
}

void CLoggingSystem::AllocTag(LogChannelId_t channelId, const char* tag)
{
    // As everywhere else, an id never handed out is no channel (-1 is a failed registration's
    // answer); a link spent on it would be lost when registration fills the record.
    if (channelId < 0 || channelId >= m_nChannelCount || !tag)
        return;
    LogChannelRecord_t& channel = m_Channels[channelId];
    // Each tag is kept once per channel, case-insensitively, so a repeat call costs neither a link
    // nor pool bytes.
    for (const LoggingTagLink_t* link = channel.m_pTags; link; link = link->m_pNext)
    {
        if (Str_stricmp(link->m_pszTag, tag) == 0)
            return;
    }

    const size_t tagBytes = std::strlen(tag) + 1;
    const char* stored = nullptr;
    // The pool is a run of NUL-terminated strings walked by length plus one. With
    // "Console\0Developer\0" the walk visits offsets 0 and 8, and a match in any case reuses the
    // stored text.
    for (int32_t offset = 0; offset < m_nTagBytesUsed;
         offset += static_cast<int32_t>(std::strlen(m_TagPool + offset)) + 1)
    {
        if (Str_stricmp(m_TagPool + offset, tag) == 0)
        {
            stored = m_TagPool + offset;
            break;
        }
    }
    // The links and the pool are fixed parts of the system: running out of either ends the process.
    if (m_nTagLinkCount >= kMaxTagLinks ||
        (!stored && static_cast<size_t>(m_nTagBytesUsed) + tagBytes > static_cast<size_t>(kTagPoolBytes)))
    {
        if (IsChannelEnabled(LOG_GENERAL, LS_ERROR))
        {
            LogSourceLocation_t location;
            LogDirect(LOG_GENERAL, LS_ERROR,
                      &location.Init("vorl0/logging", 1125, "CLoggingSystem::AllocTag"), 0,
                      LOG_COLOR_UNSPECIFIED, "CLoggingSystem::AllocTag overflowed!\n", nullptr);
        }
        Plat_FatalExit();
    }
    // Links are handed out in order from a fixed array and pushed onto the front of the channel's
    // list, so the newest tag comes first.
    LoggingTagLink_t& link = m_TagLinks[m_nTagLinkCount++];
    if (!stored)
    {
        std::memcpy(m_TagPool + m_nTagBytesUsed, tag, tagBytes);
        stored = m_TagPool + m_nTagBytesUsed;
        m_nTagBytesUsed += static_cast<int32_t>(tagBytes);
    }
    link.m_pszTag = stored;
    link.m_pNext = channel.m_pTags;
    channel.m_pTags = &link;
}

bool CLoggingSystem::IsChannelEnabled(LogChannelId_t channel, LogSeverity_t severity) const
{
    // Registration answers -1 when the table is full; such an id, or any other that was never
    // handed out, must not index the table.
    if (channel < 0 || channel >= m_nChannelCount)
        return false;
    // A channel of verbosity 2 passes message, warning, assert and error but not detailed (level
    // 3). A channel of verbosity 1 passes only warning, assert and error.
    return SeverityLevel(severity) <= m_Channels[channel].m_nVerbosity;
}

// ---- listener stacks ------------------------------------------------------------------------

bool CLoggingSystem::SetListenerStack(int32_t stackIndex, ILoggingListener* const* listeners, int32_t count,
                                      ILoggingResponsePolicy* policy)
{
    // A count of -1 marks the stack unused. Counts below -1 or above kMaxListeners are refused,
    // and stack 0 may never be marked unused.
    if (stackIndex < 0 || stackIndex >= kMaxListenerStacks || count < -1 || count > kMaxListeners ||
        (stackIndex == 0 && count < 0))
        return false;
    LoggingListenerStack_t& stack = m_ListenerStacks[stackIndex];
    // The stack is rewritten under the spew lock, the same lock LogDirectInPlace holds while it
    // reads the stack. A message in flight therefore sees the old stack whole or the new one
    // whole.
    m_SpewLock.Lock();
    stack.m_nListenerCount = count;
    // Slots past the count are cleared to null.
    for (int32_t i = 0; i < kMaxListeners; ++i)
        stack.m_pListeners[i] = i < count ? listeners[i] : nullptr;
    // An unused stack never keeps a policy.
    stack.m_pPolicy = count < 0 ? nullptr : policy;
    m_SpewLock.Unlock();
    return true;
}

bool CLoggingSystem::SetSystemListenerStack(int32_t stackIndex)
{
    // Only the index is stored, without the spew lock. The stack it names must already be in use.
    if (stackIndex < 0 || stackIndex >= kMaxListenerStacks ||
        m_ListenerStacks[stackIndex].m_nListenerCount < 0)
        return false;
    m_nSystemStackIndex = stackIndex;
    return true;
}

bool CLoggingSystem::SetGlobalListeners(ILoggingListener* const* listeners, int32_t count, bool enabled)
{
    // Unlike a listener stack, the global set has no unused state. A count of 0 simply empties it.
    if (count < 0 || count > kMaxListeners)
        return false;
    m_SpewLock.Lock();
    m_nGlobalListenerCount = count;
    for (int32_t i = 0; i < kMaxListeners; ++i)
        m_pGlobalListeners[i] = i < count ? listeners[i] : nullptr;
    // When disabled, the global listeners receive neither messages nor channel announcements, but
    // they are kept for a later call to enable them.
    m_bGlobalListenersEnabled = enabled ? 1 : 0;
    m_SpewLock.Unlock();
    return true;
}

int32_t Logging_SetThreadListenerStack(int32_t stack)
{
    // An out-of-range index returns -1 and leaves the thread's choice unchanged. A valid one
    // returns the previous index, so the caller can restore it.
    if (stack < 0 || stack >= CLoggingSystem::kMaxListenerStacks)
        return -1;
    const int32_t previous = t_nListenerStackIndex;
    t_nListenerStackIndex = stack;
    return previous;
}

// ---- one message ----------------------------------------------------------------------------

void CLoggingSystem::SendToListener(ILoggingListener* listener, LogChannelRecord_t& channel, bool atLineStart,
                                    const LogMessageContext_t& context, const char* message)
{
    // The line state is set to what it was before the message, once per listener. Each listener is
    // therefore indented by the same rule.
    SetAtLineStart(channel, atLineStart);
    if (atLineStart && channel.m_nIndent > 0)
    {
        // An indent longer than one run is written in pieces. With an indent of two runs plus 3,
        // this writes two full runs and then a piece of 3 spaces.
        for (int32_t remaining = channel.m_nIndent; remaining > 0; remaining -= kIndentRun)
        {
            const int32_t run = remaining < kIndentRun ? remaining : kIndentRun;
            // Pointing run characters before the terminator yields exactly run spaces.
            listener->Log(&context, m_IndentText + (kIndentRun - run));
            SetAtLineStart(channel, false);
        }
    }
    listener->Log(&context, message);
}

LogResponse_t CLoggingSystem::LogDirect(LogChannelId_t channelId, LogSeverity_t severity,
                                        const LogSourceLocation_t* location, uint64_t contextWord,
                                        PackedColor_t color, const char* text, va_list* args)
{
    // The filter runs before any move or formatting, so a disabled message costs only this check.
    if (!IsChannelEnabled(channelId, severity))
        return LR_CONTINUE;

    // The caller's arguments are passed by address into the record. The trampoline then calls
    // LogDirect again on the large stack, where this test is false.
    if (LogDirect_MustMoveToLargeStack())
    {
        CLoggingSystem* self = this;
        LoggingDirectArgs_t record = {self,         &channelId, &severity, &location,
                                      &contextWord, &color,     &text,     &args};
        return LogDirect_RunOnLargeStack(&record);
    }
    return LogDirectInPlace(channelId, severity, location, contextWord, color, text, args);
}

// Out of line: its message buffer must not be part of the frame that decides to move, which
// may still lie on a small fiber stack.
__attribute__((noinline)) LogResponse_t
CLoggingSystem::LogDirectInPlace(LogChannelId_t channelId, LogSeverity_t severity,
                                 const LogSourceLocation_t* location, uint64_t contextWord,
                                 PackedColor_t color, const char* text, va_list* args)
{
    // A null text is an empty message everywhere below: measured, written and carried on.
    const char* message = text ? text : "";
    // Formatted text is cut to this buffer. Text without arguments is used in place and is not
    // limited by it.
    char buffer[kMessageBytes];
    size_t length = 0;
    if (args)
    {
        length = static_cast<size_t>(Str_vsnprintf(buffer, kMessageBytes, message, *args));
        // An assert or error that does not end in a newline gets one, but only while the text and
        // its terminator still fit. A message that fills the buffer is left without it.
        if ((severity == LS_ASSERT || severity == LS_ERROR) && length > 0 && buffer[length - 1] != '\n' &&
            length + 1 < static_cast<size_t>(kMessageBytes))
        {
            buffer[length++] = '\n';
            buffer[length] = '\0';
        }
        message = buffer;
    }
    else
    {
        length = std::strlen(message);
    }

    LogChannelRecord_t& channel = m_Channels[channelId];
    // The colour comes from the call first, then from the channel. Only when both are unspecified
    // does the severity choose one.
    PackedColor_t resolvedColor = color != LOG_COLOR_UNSPECIFIED ? color : channel.m_Color;
    if (resolvedColor == LOG_COLOR_UNSPECIFIED && !(channel.m_nFlags & LCF_NO_SEVERITY_COLORS))
    {
        if (severity == LS_WARNING)
            resolvedColor = kWarningColor;
        else if (severity == LS_ASSERT)
            resolvedColor = kAssertColor;
        else if (severity == LS_ERROR)
            resolvedColor = kErrorColor;
    }
    const LogMessageContext_t context = {channelId, channel.m_nFlags, severity, resolvedColor, contextWord};

    // Asserts and errors flush stdio first, so earlier buffered output appears before them.
    if (severity >= LS_ASSERT)
        FlushStandardStreams();

    m_SpewLock.Lock();
    // The line state belongs to the channel's output as the listeners see it, so it is read
    // under the lock: read before it, a message of another thread written in between would be
    // indented, or not, by a stale state.
    const bool wasAtLineStart = channel.m_bAtLineStart != 0;
    // An empty message leaves the line state as it was. Otherwise the state follows the message's
    // last character.
    const bool endsAtLineStart = length > 0 ? message[length - 1] == '\n' : wasAtLineStart;
    int32_t stackIndex = t_nListenerStackIndex;
    if (stackIndex == 0)
        stackIndex = m_nSystemStackIndex;
    const LoggingListenerStack_t& stack = m_ListenerStacks[stackIndex];
    for (int32_t i = 0; i < stack.m_nListenerCount; ++i)
        SendToListener(stack.m_pListeners[i], channel, wasAtLineStart, context, message);
    // Only the stack's policy decides the response. Global listeners get the message but have no
    // say.
    const LogResponse_t response = stack.m_pPolicy ? stack.m_pPolicy->OnLog(&context) : LR_CONTINUE;
    if (m_bGlobalListenersEnabled)
    {
        for (int32_t i = 0; i < m_nGlobalListenerCount; ++i)
            SendToListener(m_pGlobalListeners[i], channel, wasAtLineStart, context, message);
    }
    SetAtLineStart(channel, endsAtLineStart);
    m_SpewLock.Unlock();

    // Below an assert, a continue response returns without a further flush. Every other case
    // flushes again before it acts on the response.
    if (severity < LS_ASSERT && response == LR_CONTINUE)
        return LR_CONTINUE;
    FlushStandardStreams();
    // A debugger response returns LR_DEBUGGER, unless test mode ends the process. An abort never
    // returns. Any other response is handed back unchanged.
    if (response == LR_DEBUGGER)
        return ActOnDebuggerResponse(severity);
    if (response == LR_ABORT)
        Abort(severity, location, message);
    return response;
}

LogResponse_t CLoggingSystem::ActOnDebuggerResponse(LogSeverity_t severity)
{
    // In test mode the process never continues. It breaks when a debugger is attached, sends a
    // fatal error report with a minidump, and ends with code 1.
    if (Plat_IsInTestMode())
    {
        if (Plat_IsDebuggerAttached())
            os::DebugBreak();
        FatalErrorInfo_t info{};
        // Logging_SeverityName gives null for an unknown severity.
        info.m_pMessage = Logging_SeverityName(severity);
        info.m_nDumpType = MiniDump_GetDefaultType();
        FatalErrorReport_Send(&MiniDump_WriteForException, &info, nullptr);
        Plat_EndProcess(1);
    }
    // For an assert the assertion code decides whether to break.
    if (severity != LS_ASSERT && Plat_IsDebuggerAttached())
        os::DebugBreak();
    return LR_DEBUGGER;
}

void CLoggingSystem::Abort(LogSeverity_t severity, const LogSourceLocation_t* location, const char* message)
{
    bool breakIntoDebugger = false;
    // With a valid stdout or in test mode, no dialog is shown and only an attached debugger
    // decides. Otherwise the dialog's answer decides whether to break.
    if (Plat_IsStdoutValid() || Plat_IsInTestMode())
    {
        breakIntoDebugger = Plat_IsDebuggerAttached();
    }
    else if (location)
    {
        char text[kMessageBytes];
        // The dialog shows the function, "():", a newline, then the message, and passes the file
        // and line alongside.
        Str_snprintf(text, sizeof(text), "%s():\n%s", location->m_pszFunction ? location->m_pszFunction : "",
                     message);
        breakIntoDebugger = DoFatalErrorDialog(location->m_pszFile, location->m_nLine, text, nullptr);
    }
    else
    {
        breakIntoDebugger = DoFatalErrorDialog("", 0, message, nullptr);
    }

    if (breakIntoDebugger)
    {
        // When the environment variable is set, the debugger output receives "FATAL ERROR: " and
        // the message with its own leading fatal word removed. The word is therefore not written
        // twice.
        if (Plat_HasEnv("ORBEK_TEST_MONITOR_PROCESS"))
        {
            Plat_DebuggerWrite("\n");
            Plat_DebuggerWrite("FATAL ERROR: ");
            Plat_DebuggerWrite(WithoutFatalWord(message));
        }
        os::DebugBreak();
    }

    // This note is written on the way out. The abort does not depend on it being shown.
    if (IsChannelEnabled(LOG_DEVELOPER_VERBOSE, LS_MESSAGE))
        LogDirect(LOG_DEVELOPER_VERBOSE, LS_MESSAGE, nullptr, 0, LOG_COLOR_UNSPECIFIED,
                  "Exiting due to logging LR_ABORT request.\n", nullptr);

    if (Plat_ShouldCrashOnFatal())
    {
        MiniDumpAdditionalStringData_t block;
        // The message sits between the two marker strings, and the fourth slot is null.
        LogArgs4_Init(&block, "\nAbortMessage({", message, "})\n", nullptr);
        FatalErrorInfo_t info{};
        info.m_pMessage = Logging_SeverityName(severity);
        info.m_nDumpType = MiniDump_GetDefaultType();
        info.m_Context = {"MiniDumpAdditionalStringData_t", &block};
        // When the report cannot be sent, the process is crashed with the same information as a
        // minidump comment. If it is sent, the process ends with code 1.
        if (!FatalErrorReport_Send(nullptr, &info, nullptr))
            Logging_CrashWithDumpComment(&info);
    }
    Plat_EndProcess(1);
}

LogResponse_t Logging_LogDirectTrampoline(LoggingDirectArgs_t* record)
{
    // Every argument is read back through the record's pointers, so the call sees the caller's
    // values exactly. It runs LogDirect again, which on the large stack goes straight to
    // LogDirectInPlace.
    return record->m_pSystem->LogDirect(*record->m_pChannel, *record->m_pSeverity, *record->m_ppLocation,
                                        *record->m_pContext, *record->m_pColor, *record->m_ppText,
                                        *record->m_ppArgs);
}

void LogArgs4_Init(MiniDumpAdditionalStringData_t* block, const char* a, const char* b, const char* c,
                   const char* d)
{
    // Only the pointers are stored. The four strings must outlive the block.
    block->m_nCount = 4;
    block->m_pStrings[0] = a;
    block->m_pStrings[1] = b;
    block->m_pStrings[2] = c;
    block->m_pStrings[3] = d;
}

void Logging_CrashWithDumpComment(const FatalErrorInfo_t* info)
{
    MiniDump_ClearComment();
    // A null message, such as the name of an unknown severity, is written as "forced dump".
    if (info->m_pMessage)
        MiniDump_AppendComment("%s\n", info->m_pMessage);
    else
        MiniDump_AppendComment("forced dump\n");
    const FatalErrorContext_t& context = info->m_Context;
    // A block that is not there holds no strings; one holds at most its four.
    if (context.m_pTypeName && context.m_pData &&
        std::strcmp(context.m_pTypeName, "MiniDumpAdditionalStringData_t") == 0)
    {
        const auto* block = static_cast<const MiniDumpAdditionalStringData_t*>(context.m_pData);
        // A count above four is capped at four, and null slots are skipped.
        const int32_t count = block->m_nCount < 4 ? block->m_nCount : 4;
        for (int32_t i = 0; i < count; ++i)
        {
            if (block->m_pStrings[i])
                MiniDump_AppendComment("%s", block->m_pStrings[i]);
        }
    }
    // The process is crashed here so that the dump carries the comment built above.
    os::RaiseAccessFault(0xDEADBEEF, nullptr);
}

// ---- the singleton --------------------------------------------------------------------------

namespace
{
// Built without channels: the library's own are registered each at its start-up row, so that
// channel ids follow the start-up table.
constinit COrderedStatic<CLoggingSystem> g_LoggingSystem;
} // namespace

CLoggingSystem* Logging_GetSystem()
{
    // The entry points reach the system through this call. The tag callbacks and the registration
    // check use the raw storage instead.
    return g_LoggingSystem.Get();
}

CLoggingSystem* Logging_GetGlobalObject()
{
    // Returns the storage of the ordered static without going through Get.
    return g_LoggingSystem.Storage();
}

bool Logging_IsSystemConstructed()
{
    // Only the kConstructed bit of the state is tested.
    return (g_LoggingSystem.State() & OrderedStatic::kConstructed) != 0;
}

bool Logging_IsChannelRegistered(LogChannelId_t channel)
{
    // The construction test comes first, so the channel count is read only from a built system.
    return Logging_IsSystemConstructed() && channel >= 0 &&
           channel < Logging_GetGlobalObject()->GetChannelCount();
}

void Logging_DependOnSystem(OrderedStaticCallback_t** list)
{
    // With a list, a dependency on the system is recorded in it. Without one, the system is
    // reached directly through Get.
    if (list)
        ORDERED_DEPEND_ON(g_LoggingSystem, list);
    else
        g_LoggingSystem.Get();
}

void CLoggingSystem::Release()
{
    g_LoggingSystem.Release();
}

void CLoggingSystem::ReleaseAtExit()
{
    g_LoggingSystem.AtExit();
}

// ---- entry points ---------------------------------------------------------------------------

LogChannelId_t Logging_RegisterChannel(const char* name, RegisterTagsFunc_t registerTags, uint32_t flags,
                                       int32_t verbosity, PackedColor_t color)
{
    return Logging_GetSystem()->RegisterLoggingChannel(name, registerTags, flags, verbosity, color);
}

const char* Logging_SeverityName(LogSeverity_t severity)
{
    static constexpr const char* kNames[] = {"moredetailed", "detailed", "message",
                                             "warning",      "assert",   "error"};
    // The six names match the severity order used by SeverityLevel. Any other value gives null.
    return static_cast<uint32_t>(severity) < 6 ? kNames[severity] : nullptr;
}

namespace
{
// Kept out of line so that the common path in Logging_IsChannelEnabled stays free of the call.
[[gnu::noinline]] bool IsChannelEnabledBuildingTheSystem(LogChannelId_t channel, LogSeverity_t severity)
{
    return Logging_GetSystem()->IsChannelEnabled(channel, severity);
}
} // namespace

// Callers ask this before every message they might format, so the path of a built system
// calls nothing and saves no register.
bool Logging_IsChannelEnabled(LogChannelId_t channel, LogSeverity_t severity)
{
    // The unsigned comparison rejects -1 and every other negative id in the same test as ids past
    // the table. The system then checks the registered count as well.
    if (static_cast<uint32_t>(channel) >= static_cast<uint32_t>(CLoggingSystem::kMaxChannels))
        return false;
    // Until the kStaticRef bit is set, the check goes through Get. After that it reads the storage
    // directly.
    if (!(g_LoggingSystem.State() & OrderedStatic::kStaticRef)) [[unlikely]]
        return IsChannelEnabledBuildingTheSystem(channel, severity);
    return g_LoggingSystem.Storage()->IsChannelEnabled(channel, severity);
}

LogResponse_t Logging_Log(LogChannelId_t channel, LogSeverity_t severity, const LogSourceLocation_t* location,
                          const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The varargs are formatted by LogDirect, and the response is handed back to the caller.
    const LogResponse_t response =
        Logging_GetSystem()->LogDirect(channel, severity, location, 0, LOG_COLOR_UNSPECIFIED, format, &args);
    va_end(args);
    return response;
}

LogResponse_t Logging_LogColor(LogChannelId_t channel, LogSeverity_t severity, PackedColor_t color,
                               const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const LogResponse_t response =
        Logging_GetSystem()->LogDirect(channel, severity, nullptr, 0, color, format, &args);
    va_end(args);
    return response;
}

void Logging_LogNoLocation(LogChannelId_t channel, LogSeverity_t severity, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Same as Logging_Log but without a location, and the response is discarded.
    Logging_GetSystem()->LogDirect(channel, severity, nullptr, 0, LOG_COLOR_UNSPECIFIED, format, &args);
    va_end(args);
}

void Logging_LogAssert(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Uses the assert channel at assert severity. The message therefore gets the newline rule, the
    // flushes and the policy's response, which is discarded unless it ends the process.
    Logging_GetSystem()->LogDirect(LOG_ASSERT, LS_ASSERT, nullptr, 0, LOG_COLOR_UNSPECIFIED, format, &args);
    va_end(args);
}

// ---- the library's channels -----------------------------------------------------------------

// These run while the process's system is being built, so they reach it without touching it.
void LoggingTags_Console(LogChannelId_t channel)
{
    // The channel id arrives from RegisterLoggingChannel after the count has been raised, so
    // AllocTag accepts it.
    Logging_GetGlobalObject()->AllocTag(channel, "Console");
}

void LoggingTags_Developer(LogChannelId_t channel)
{
    Logging_GetGlobalObject()->AllocTag(channel, "Developer");
}

void LoggingTags_DeveloperConsole(LogChannelId_t channel)
{
    // This channel carries both tags, each added through a separate AllocTag call.
    Logging_GetGlobalObject()->AllocTag(channel, "DeveloperVerbose");
    Logging_GetGlobalObject()->AllocTag(channel, "Console");
}

void LoggingTags_DeveloperVerbose(LogChannelId_t channel)
{
    Logging_GetGlobalObject()->AllocTag(channel, "DeveloperVerbose");
}

namespace
{
// One row of the core channel table: where the id is stored, and the settings the channel is
// registered with.
struct CoreChannel_t
{
    LogChannelId_t* m_pId;
    const char* m_pszName;
    RegisterTagsFunc_t m_pfnTags;
    uint32_t m_nFlags;
    int32_t m_nVerbosity;
    PackedColor_t m_Color;
};

// Indexed by LoggingCoreChannel_t. Rows with a null id pointer are still registered, but their id
// is only returned to the caller.
constexpr CoreChannel_t kCoreChannels[LOGGING_CORE_CHANNEL_COUNT] = {
    {nullptr, "LOADING", nullptr, 0, 2, LOG_COLOR_UNSPECIFIED},
    {&LOG_GENERAL, "General", nullptr, 0, 2, LOG_COLOR_UNSPECIFIED},
    {&LOG_ASSERT, "Assert", nullptr, 0, 2, LOG_COLOR_UNSPECIFIED},
    {&LOG_CONSOLE, "Console", &LoggingTags_Console, LCF_CONSOLE_ONLY, 2, LOG_COLOR_UNSPECIFIED},
    {&LOG_DEVELOPER, "Developer", &LoggingTags_Developer, LCF_CONSOLE_ONLY, 1, LOG_COLOR_UNSPECIFIED},
    {&LOG_DEVELOPER_CONSOLE, "DeveloperConsole", &LoggingTags_DeveloperConsole, LCF_CONSOLE_ONLY, 1,
     LOG_COLOR_UNSPECIFIED},
    {&LOG_DEVELOPER_VERBOSE, "DeveloperVerbose", &LoggingTags_DeveloperVerbose, LCF_CONSOLE_ONLY, 1,
     0xFFC080C0},
    {&LOG_SYMBOLS, "Symbols", nullptr, 0, 1, LOG_COLOR_UNSPECIFIED},
    {nullptr, "ToolsStallMonitor", nullptr, 0, 2, LOG_COLOR_UNSPECIFIED},
    {nullptr, "Stack unwinding", nullptr, 0, 1, LOG_COLOR_UNSPECIFIED},
};
} // namespace

LogChannelId_t Logging_RegisterCoreChannel(LoggingCoreChannel_t which)
{
    // An out-of-range value returns -1 and registers nothing.
    if (static_cast<uint32_t>(which) >= static_cast<uint32_t>(LOGGING_CORE_CHANNEL_COUNT))
        return -1;
    const CoreChannel_t& core = kCoreChannels[which];
    const LogChannelId_t id = Logging_GetSystem()->RegisterLoggingChannel(
        core.m_pszName, core.m_pfnTags, core.m_nFlags, core.m_nVerbosity, core.m_Color);
    // The id is stored even when it is -1 from a full table, so the global keeps rejecting
    // messages.
    if (core.m_pId)
        *core.m_pId = id;
    return id;
}

void LoggingSystem_StaticInit()
{
    // Hands ReleaseAtExit to the ordered static's StaticInit.
    g_LoggingSystem.StaticInit(&CLoggingSystem::ReleaseAtExit);
}
