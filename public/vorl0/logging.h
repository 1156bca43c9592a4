// The logging system: printf-style messages on named channels at a severity. A message passes
// when its severity's level is at most the channel's verbosity; it is formatted into 2048 bytes
// on the stack (nothing is allocated), handed under one recursive lock to the listeners of the
// current listener stack, and that stack's response policy answers continue, debugger or abort,
// which is carried out after the lock is released. An abort never returns.
//
// Channel ids come from registration and are -1 until then; a message on an id that was never
// registered is dropped. Registration is meant for start-up and is not synchronised.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "vorl0/orderedstatic.h"
#include "vorl0/platform.h"
#include "vorl0/threadtools.h"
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

// r | g << 8 | b << 16 | a << 24; 0 is the unspecified colour (none of its own).
using PackedColor_t = uint32_t;

inline constexpr PackedColor_t LOG_COLOR_UNSPECIFIED = 0;

constexpr PackedColor_t PackColor(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha = 0xFF)
{
    return static_cast<PackedColor_t>(red) | static_cast<PackedColor_t>(green) << 8 |
           static_cast<PackedColor_t>(blue) << 16 | static_cast<PackedColor_t>(alpha) << 24;
}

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

// What every listener and the response policy receive with a message.
struct LogMessageContext_t
{
    LogChannelId_t m_nChannelId;
    uint32_t m_nFlags; // the channel's current flags
    LogSeverity_t m_nSeverity;
    PackedColor_t m_Color; // message colour, else channel colour, else the severity's default
    uint64_t m_nContext;   // passed through from the caller
};

// Channel flag: the severity default colours are not applied on this channel.
inline constexpr uint32_t LCF_NO_SEVERITY_COLORS = 4;
// Channel flag given to the console and developer channels; it only travels in the context.
inline constexpr uint32_t LCF_CONSOLE_ONLY = 1;

// ---- listeners and response policies ------------------------------------------------------

// Receives the output. Log is called once per indent run and once per message, always under
// the logging system's lock, so an implementation needs no lock of its own.
class ILoggingListener
{
public:
    virtual void Log(const LogMessageContext_t* context, const char* text) = 0;
    virtual void Flush() = 0;
    // Called by channel registration, without the logging lock, for each new channel.
    virtual void OnChannelRegistered(LogChannelId_t channel) = 0;
    // Called by nothing in this library; kept so engine modules' listeners keep their layout.
    virtual void ReservedHook3() = 0;
    virtual void ReservedHook4() = 0;
};

class ILoggingResponsePolicy
{
public:
    virtual LogResponse_t OnLog(const LogMessageContext_t* context) = 0;
};

// Writes each text with one fwrite to its stream (standard output when the logging system
// builds it) and, while a debugger is attached, to the debugger's output.
class VORL0_API CSimpleLoggingListener : public ILoggingListener
{
public:
    explicit CSimpleLoggingListener(FILE* stream = nullptr, bool quiet = false, bool quietDebugger = false);

    void Log(const LogMessageContext_t* context, const char* text) override;
    void Flush() override;
    void OnChannelRegistered(LogChannelId_t) override {}
    void ReservedHook3() override {}
    void ReservedHook4() override {}

    uint8_t m_bQuiet;         // nothing to the stream, and Flush does nothing
    uint8_t m_bQuietDebugger; // nothing to the debugger's output
    FILE* m_pStream;
};

// The default listener: sets the console colour around each coloured message, and starts a
// warning, assert or error that follows output of another severity on a line of its own.
class VORL0_API CColorizedLoggingListener : public CSimpleLoggingListener
{
public:
    static constexpr int32_t kNoSeverityYet = -256;

    // Saves the console's text attributes of this moment; they are what every colour is
    // restored to.
    explicit CColorizedLoggingListener(FILE* stream = nullptr, bool quiet = false,
                                       bool quietDebugger = false);

    void Log(const LogMessageContext_t* context, const char* text) override;

    PlatConsoleColorState_t m_ConsoleColorState;
    int32_t m_nLastSeverity;
};

// assert: debugger ("-noassert" on the command line: continue); error: abort; else continue.
class VORL0_API CDefaultLoggingResponsePolicy : public ILoggingResponsePolicy
{
public:
    LogResponse_t OnLog(const LogMessageContext_t* context) override;
};

// ---- the system ---------------------------------------------------------------------------

struct LoggingTagLink_t
{
    const char* m_pszTag; // in the system's tag pool
    LoggingTagLink_t* m_pNext;
};

// A channel record's override bits: each keeps that current value when the channel is
// registered again.
enum LogChannelOverride_t : uint8_t
{
    LCO_FLAGS = 1 << 0,
    LCO_VERBOSITY = 1 << 1,
    LCO_COLOR = 1 << 2,
};

// One registered channel.
struct LogChannelRecord_t
{
    LogChannelId_t m_nId;
    uint32_t m_nRegisteredFlags;
    uint32_t m_nFlags;
    int32_t m_nRegisteredVerbosity;
    int32_t m_nVerbosity; // 0 silences the channel, 4 lets everything through
    int32_t m_nIndent;    // spaces before each new line
    PackedColor_t m_Color;
    char m_szName[32];
    LoggingTagLink_t* m_pTags;
    uint8_t m_nOverrideBits; // LCO_*
    uint8_t m_bAtLineStart;  // the channel's last output ended with a newline
};

struct LoggingListenerStack_t
{
    int32_t m_nListenerCount; // -1: not in use
    ILoggingListener* m_pListeners[16];
    int32_t m_nParentIndex;
    ILoggingResponsePolicy* m_pPolicy;
};

// A tag callback adds tags to a channel that was just registered (or found again).
using RegisterTagsFunc_t = void (*)(LogChannelId_t channel);

// The string block of the abort path's dump comment.
struct MiniDumpAdditionalStringData_t
{
    int32_t m_nCount;
    const char* m_pStrings[4];
};

class VORL0_API CLoggingSystem
{
public:
    static constexpr int32_t kMaxChannels = 256;
    static constexpr int32_t kMaxTagLinks = 1024;
    static constexpr int32_t kTagPoolBytes = 8192;
    static constexpr int32_t kMaxListenerStacks = 128;
    static constexpr int32_t kMaxListeners = 16;
    static constexpr int32_t kIndentRun = 200;
    static constexpr int32_t kMessageBytes = 2048;

    // Stack 0 holds the default listener and policy; the console's colours are saved now.
    CLoggingSystem();
    CLoggingSystem(const CLoggingSystem&) = delete;
    CLoggingSystem& operator=(const CLoggingSystem&) = delete;

    // Finds the name (ASCII case-insensitively, within the 31 characters a name keeps) or adds
    // a channel. A channel found again takes the new flags, verbosity and colour only while it
    // still has the default ones (0, 2, unspecified). -1 when all 256 are taken, after
    // "Out of logging channels.\n" on "General".
    LogChannelId_t RegisterLoggingChannel(const char* name, RegisterTagsFunc_t registerTags, uint32_t flags,
                                          int32_t verbosity, PackedColor_t color);

    // Adds a tag once per channel; each distinct tag text is kept once. A full tag pool ends
    // the process.
    void AllocTag(LogChannelId_t channel, const char* tag);

    // No range check.
    LogChannelRecord_t* GetChannel(LogChannelId_t channel) { return &m_Channels[channel]; }
    int32_t GetChannelCount() const { return m_nChannelCount; }
    // Ids outside the registered range count as disabled.
    bool IsChannelEnabled(LogChannelId_t channel, LogSeverity_t severity) const;
    // The channel's tag texts from the newest; null after the last.
    const LoggingTagLink_t* GetFirstTag(LogChannelId_t channel) const { return m_Channels[channel].m_pTags; }

    // The core routine. With args null, text is the message as it is; otherwise it is a format
    // and the message gets a final newline for assert and error. A null text is an empty one.
    LogResponse_t LogDirect(LogChannelId_t channel, LogSeverity_t severity,
                            const LogSourceLocation_t* location, uint64_t context, PackedColor_t color,
                            const char* text, va_list* args);

    // Listener stacks, the per-thread choice of stack and the global listeners. A stack is
    // set whole: count -1 takes it out of use (stack 0 always stays in use).
    bool SetListenerStack(int32_t stack, ILoggingListener* const* listeners, int32_t count,
                          ILoggingResponsePolicy* policy);
    const LoggingListenerStack_t& GetListenerStack(int32_t stack) const { return m_ListenerStacks[stack]; }
    // The stack every thread without a choice of its own uses.
    bool SetSystemListenerStack(int32_t stack);
    bool SetGlobalListeners(ILoggingListener* const* listeners, int32_t count, bool enabled);

    CDefaultLoggingResponsePolicy* GetDefaultPolicy() { return &m_DefaultPolicy; }
    CColorizedLoggingListener* GetDefaultListener() { return &m_DefaultListener; }

    // The process's instance: drop a reference (the last one destroys it), or the at-exit step.
    static void Release();
    static void ReleaseAtExit();

private:
    friend struct LoggingSystemInternals;

    // LogDirect past the stack check, on a stack large enough for the message buffer.
    LogResponse_t LogDirectInPlace(LogChannelId_t channel, LogSeverity_t severity,
                                   const LogSourceLocation_t* location, uint64_t context, PackedColor_t color,
                                   const char* text, va_list* args);
    void SendToListener(ILoggingListener* listener, LogChannelRecord_t& channel, bool atLineStart,
                        const LogMessageContext_t& context, const char* message);
    [[noreturn]] void Abort(LogSeverity_t severity, const LogSourceLocation_t* location, const char* message);
    LogResponse_t ActOnDebuggerResponse(LogSeverity_t severity);

    int32_t m_nChannelCount;
    LogChannelRecord_t m_Channels[kMaxChannels];
    int32_t m_nTagLinkCount;
    LoggingTagLink_t m_TagLinks[kMaxTagLinks];
    int32_t m_nTagBytesUsed;
    char m_TagPool[kTagPoolBytes];
    // On a line of its own: every logging thread takes it, and its spinners read it, so nothing
    // read without the lock (the channel records) may share it.
    alignas(64) CThreadRecursiveMutex m_SpewLock;
    alignas(64) int32_t m_nSystemStackIndex;
    LoggingListenerStack_t m_ListenerStacks[kMaxListenerStacks];
    char m_IndentText[kIndentRun + 1];
    int32_t m_nGlobalListenerCount;
    ILoggingListener* m_pGlobalListeners[kMaxListeners];
    uint8_t m_bGlobalListenersEnabled;
    CDefaultLoggingResponsePolicy m_DefaultPolicy;
    CColorizedLoggingListener m_DefaultListener;
};

// The singleton, built on first use; the address without touching it.
VORL0_API CLoggingSystem* Logging_GetSystem();
VORL0_API CLoggingSystem* Logging_GetGlobalObject();
// Whether the singleton has been built, without building it.
VORL0_API bool Logging_IsSystemConstructed();
// Whether the id names a channel of the built singleton, without building it.
VORL0_API bool Logging_IsChannelRegistered(LogChannelId_t channel);
// Builds the singleton and records its release in the dependent's callback list.
VORL0_API void Logging_DependOnSystem(OrderedStaticCallback_t** list);

// The calling thread's listener stack, in every logging system: 0 (the default) follows the
// system's own choice. Returns the previous index; an index out of range changes nothing and
// returns -1.
VORL0_API int32_t Logging_SetThreadListenerStack(int32_t stack);

VORL0_API LogChannelId_t Logging_RegisterChannel(const char* name, RegisterTagsFunc_t registerTags,
                                                 uint32_t flags, int32_t verbosity, PackedColor_t color);

// "moredetailed", "detailed", "message", "warning", "assert", "error"; null for other values.
VORL0_API const char* Logging_SeverityName(LogSeverity_t severity);

VORL0_API bool Logging_IsChannelEnabled(LogChannelId_t channel, LogSeverity_t severity);

VORL0_API LogResponse_t Logging_Log(LogChannelId_t channel, LogSeverity_t severity,
                                    const LogSourceLocation_t* location, const char* format, ...)
    VORL0_PRINTF(4, 5);
VORL0_API LogResponse_t Logging_LogColor(LogChannelId_t channel, LogSeverity_t severity, PackedColor_t color,
                                         const char* format, ...) VORL0_PRINTF(4, 5);
VORL0_API void Logging_LogNoLocation(LogChannelId_t channel, LogSeverity_t severity, const char* format, ...)
    VORL0_PRINTF(3, 4);
// On "Assert" at severity assert.
VORL0_API void Logging_LogAssert(const char* format, ...) VORL0_PRINTF(1, 2);

// The eight arguments of one LogDirect call, for the run on the thread's large stack.
struct LoggingDirectArgs_t
{
    CLoggingSystem* m_pSystem;
    LogChannelId_t* m_pChannel;
    LogSeverity_t* m_pSeverity;
    const LogSourceLocation_t** m_ppLocation;
    uint64_t* m_pContext;
    PackedColor_t* m_pColor;
    const char** m_ppText;
    va_list** m_ppArgs;
};
VORL0_API LogResponse_t Logging_LogDirectTrampoline(LoggingDirectArgs_t* record);

VORL0_API void LogArgs4_Init(MiniDumpAdditionalStringData_t* block, const char* a, const char* b,
                             const char* c, const char* d);

struct FatalErrorInfo_t;
// Writes the record's text and its string block into the dump comment, then faults.
[[noreturn]] VORL0_API void Logging_CrashWithDumpComment(const FatalErrorInfo_t* info);

// Tag callbacks of the library's channels.
VORL0_API void LoggingTags_Console(LogChannelId_t channel);
VORL0_API void LoggingTags_Developer(LogChannelId_t channel);
VORL0_API void LoggingTags_DeveloperConsole(LogChannelId_t channel);
VORL0_API void LoggingTags_DeveloperVerbose(LogChannelId_t channel);

// Ids of the channels that the library logs on; -1 until registered.
extern VORL0_API LogChannelId_t LOG_GENERAL;
extern VORL0_API LogChannelId_t LOG_ASSERT;
extern VORL0_API LogChannelId_t LOG_CONSOLE;
extern VORL0_API LogChannelId_t LOG_DEVELOPER;
extern VORL0_API LogChannelId_t LOG_DEVELOPER_CONSOLE;
extern VORL0_API LogChannelId_t LOG_DEVELOPER_VERBOSE;
extern VORL0_API LogChannelId_t LOG_SYMBOLS;

// The library's own channels, in the order of the start-up steps that register them.
enum LoggingCoreChannel_t : int32_t
{
    LOGGING_CORE_LOADING,
    LOGGING_CORE_GENERAL,
    LOGGING_CORE_ASSERT,
    LOGGING_CORE_CONSOLE,
    LOGGING_CORE_DEVELOPER,
    LOGGING_CORE_DEVELOPER_CONSOLE,
    LOGGING_CORE_DEVELOPER_VERBOSE,
    LOGGING_CORE_SYMBOLS,
    LOGGING_CORE_TOOLS_STALL_MONITOR,
    LOGGING_CORE_STACK_UNWINDING,
    LOGGING_CORE_CHANNEL_COUNT,
};

// Registers one of them on the singleton with its tags, flags, verbosity and colour, and keeps
// its id in its global where it has one. Each is registered at its own start-up row.
VORL0_API LogChannelId_t Logging_RegisterCoreChannel(LoggingCoreChannel_t channel);
