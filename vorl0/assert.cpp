// Assertion failures: the entry points and their site records, the queue that lets one failure
// at a time through its processing, the decision procedure with its behaviour modes, the
// assertion-failure listeners, and three one-line logging routines.
#include <cstdarg>
#include <cstring>
#include <new>

#include "vorl0/assert_internal.h"
#include "vorl0/commandline.h"
#include "vorl0/fatalerror.h"
#include "vorl0/fibertools.h"
#include "vorl0/memalloc.h"
#include "vorl0/memalloc_internal.h"
#include "vorl0/minidump_internal.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"
#include "vorl0/startup_internal.h"
#include "vorl0/startup_rows.h"
#include "vorl0/strtools.h"

// Serialises failure processing: AssertFailedInPlace waits for a ticket, and the same ticket must
// be handed back to Leave.
CMiniDumpQueue g_AssertQueue;

namespace
{
constexpr PackedColor_t kAssertLineColor = 0xFFFF00FF;
// Size of each text buffer: the function name, the failure text and one logged line.
constexpr int32_t kTextBytes = 2048;
// Both are handed to WaitForTurn; their effect lies in the queue.
constexpr uint64_t kForceAdvanceMs = 60000;
constexpr uint64_t kMaximumWaitMs = 600000;

// Reached through Get, Storage, Acquire, Release and AtExit; the last release destroys the globals
// and their records.
constinit COrderedStatic<CAssertGlobals> g_AssertGlobals;
} // namespace

ORDERED_STATIC_ROW(AssertGlobals_StaticInit, g_AssertGlobals)

CAssertGlobals::CAssertGlobals()
    : m_AssertLock("CAssertGlobals::assertLock"), m_AssertDisableMutex("CAssertGlobals::AssertDisableMutex"),
      m_SiteMutex()
{
}

// Unlinks each head before freeing it, so neither list head ever points at freed memory. Site
// records are destroyed and then freed; ignore entries are only freed.
CAssertGlobals::~CAssertGlobals()
{
    while (AssertSite_t* site = m_pSites)
    {
        m_pSites = site->m_pNext;
        site->~AssertSite_t();
        Allocator()->Free(site);
    }
    while (AssertIgnoreEntry_t* entry = m_pIgnoreList)
    {
        m_pIgnoreList = entry->m_pNext;
        Allocator()->Free(entry);
    }
}

CAssertGlobals* CAssertGlobals::Get()
{
    return g_AssertGlobals.Get();
}

// After this, the globals live only as long as some CAssertGlobalsHold holds them.
void Assert_DropLastingGlobalsReference()
{
    g_AssertGlobals.AtExit();
}

namespace
{
// A reference on the globals for one scope: the exit thunk may drop their lasting one meanwhile,
// and the last release frees every site record with them.
class CAssertGlobalsHold
{
public:
    CAssertGlobalsHold() { g_AssertGlobals.Acquire(); }
    ~CAssertGlobalsHold() { g_AssertGlobals.Release(); }
    CAssertGlobalsHold(const CAssertGlobalsHold&) = delete;
    CAssertGlobalsHold& operator=(const CAssertGlobalsHold&) = delete;
};
} // namespace

// ---- options and questions ----------------------------------------------------------------

namespace
{
// -1 until a command line answered.
std::atomic<int32_t> g_nNoAssert{-1};

// Once a command line exists, the answer is cached as 0 or 1; -1 means not yet asked.
bool HasNoAssertOption()
{
    const int32_t cached = g_nNoAssert.load(std::memory_order_acquire);
    if (cached >= 0)
        return cached != 0;
    // Without a command line every assertion counts as "-noassert"; that answer is not kept, or
    // the whole run would stay silent.
    if (!CommandLine_Exists())
        return true;
    const bool present = CommandLine_Get()->HasOption("-noassert");
    g_nNoAssert.store(present ? 1 : 0, std::memory_order_release);
    return present;
}
} // namespace

// Caches a 0 or 1 answer in the caller's atomic. Two threads racing on -1 both query the command
// line and store the same value. Unlike HasNoAssertOption, it asks CommandLine_Get without
// checking CommandLine_Exists.
bool Assert_HasCachedOption(std::atomic<int32_t>& cache, const char* option)
{
    int32_t cached = cache.load(std::memory_order_acquire);
    if (cached < 0)
    {
        cached = CommandLine_Get()->HasOption(option) ? 1 : 0;
        cache.store(cached, std::memory_order_release);
    }
    return cached != 0;
}

// A user name that cannot be read counts as interactive. The two account names are matched
// case-insensitively, and the answer is cached for the run.
bool Plat_IsInteractiveUser()
{
    static std::atomic<int32_t> s_nInteractive{-1};
    const int32_t cached = s_nInteractive.load(std::memory_order_acquire);
    if (cached >= 0)
        return cached != 0;
    char name[256];
    bool interactive = true;
    if (Plat_GetUserName(name, sizeof(name)))
        interactive = Str_stricmp(name, ".\\LocalSystem") != 0 && Str_stricmp(name, "SYSTEM") != 0;
    s_nInteractive.store(interactive ? 1 : 0, std::memory_order_release);
    return interactive;
}

// Precedence: -assertbreak gives break alone; test mode gives break only under a debugger;
// otherwise the content or code mode picks the mask. Any mode outside 1 to 6 gives an empty mask.
// In mode 3, only a code assertion under a debugger gets the full dialog; every other case gets
// the simple one.
uint32_t Assert_GetBehaviourMask(uint32_t content)
{
    if (CommandLine_Get()->HasOption("-assertbreak"))
        return ASSERT_MASK_BREAK;
    const bool debugger = Plat_IsDebuggerAttached();
    if (Plat_IsInTestMode())
        return debugger ? ASSERT_MASK_BREAK : 0;

    const CAssertGlobals* globals = CAssertGlobals::Get();
    const uint32_t mode = content ? globals->m_nContentAssertMode : globals->m_nCodeAssertMode;
    uint32_t mask = 0;
    switch (mode)
    {
    case 1:
        mask = debugger ? ASSERT_MASK_DIALOG : 0;
        break;
    case 2:
        mask = ASSERT_MASK_DIALOG;
        break;
    case 3:
        mask = ASSERT_MASK_PERSISTENT_IGNORE |
               (debugger && !content ? ASSERT_MASK_DIALOG : ASSERT_MASK_SIMPLE_DIALOG);
        break;
    case 4:
        mask = ASSERT_MASK_EXIT;
        break;
    case 5:
        mask = ASSERT_MASK_BREAK;
        break;
    case 6:
        mask = debugger ? ASSERT_MASK_BREAK : ASSERT_MASK_EXIT;
        break;
    default:
        break;
    }
    // Nobody sits in front of a service's dialog: break or leave instead.
    if ((mask & (ASSERT_MASK_DIALOG | ASSERT_MASK_SIMPLE_DIALOG)) && !Plat_IsInteractiveUser())
    {
        mask &= ~(ASSERT_MASK_DIALOG | ASSERT_MASK_SIMPLE_DIALOG);
        mask |= debugger ? ASSERT_MASK_BREAK : ASSERT_MASK_EXIT;
    }
    return mask;
}

// ---- site records ---------------------------------------------------------------------------

AssertSite_t* Assert_FindOrAddSiteRecord(uint64_t key, const char* file, uint32_t line, const char* function,
                                         const char* expression)
{
    // Under m_SiteMutex, a nonzero key matches on the key alone, while key 0 matches on the line
    // and on pointer identity of the three strings, not their text. A new record is pushed at the
    // head with zero hit count and disabled flag.
    CAssertGlobals* globals = CAssertGlobals::Get();
    globals->m_SiteMutex.Lock();
    AssertSite_t* site = globals->m_pSites;
    for (; site; site = site->m_pNext)
    {
        if (key ? site->m_nKey == key
                : site->m_nLine == line && site->m_pszFile == file && site->m_pszFunction == function &&
                      site->m_pszExpression == expression)
            break;
    }
    if (!site)
    {
        // Without its record a site would lose its count and its once flag.
        site = ::new (MemAlloc_AllocOrReport(sizeof(AssertSite_t)))
            AssertSite_t{key, file, function, expression, line, {0}, {0}, globals->m_pSites};
        globals->m_pSites = site;
    }
    globals->m_SiteMutex.Unlock();
    return site;
}

namespace
{
// A null site never counts as disabled.
bool IsDisabled(const AssertSite_t* site)
{
    return site && site->m_bDisabled.load(std::memory_order_relaxed);
}

// The flag is only ever set, never cleared, in this code.
void Disable(AssertSite_t* site)
{
    if (site)
        site->m_bDisabled.store(1, std::memory_order_relaxed);
}

// Upper 32 bits all ones: the line itself. Otherwise a pointer to the line as decimal text;
// 0 is line 0, not a pointer.
uint32_t DecodeLine(uint64_t line)
{
    // For example, 0xFFFFFFFF0000002A decodes to 42.
    if ((line >> 32) == 0xFFFFFFFFu)
        return static_cast<uint32_t>(line);
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(line));
    return text ? static_cast<uint32_t>(Str_atoi(text)) : 0;
}
} // namespace

// ---- the decision procedure ------------------------------------------------------------------

namespace
{
// Order: count the hit; skip if disabled and not fatal; honour -noassert; then for non-fatal
// failures recheck the site, mark a once-site disabled before the ignore lists, so even an ignored
// failure is disabled. Log, consult the persistent ignore file, then exit, dialog or break. Fatal
// failures and an LR_ABORT response fall through to the exit path.
void ProcessFailure(AssertResult_t& result, CAssertGlobals& globals, LogChannelId_t channel,
                    AssertSite_t* site, uint32_t content, uint32_t behaviourFlags, const char* text)
{
    const bool fatal = (behaviourFlags & ASSERT_BEHAVIOUR_FATAL) != 0;
    if (site)
        site->m_nHitCount.fetch_add(1, std::memory_order_relaxed);
    if (!fatal && IsDisabled(site))
    {
        result.m_bSkipped = 1;
        return;
    }

    const char* file = site && site->m_pszFile ? site->m_pszFile : "";
    const uint32_t line = site ? site->m_nLine : 0;
    const size_t length = std::strlen(text);
    // Avoids a second line break when the text already ends with one.
    const char* lineFormat = length > 0 && text[length - 1] == '\n' ? "%s (%d) : %s" : "%s (%d) : %s\n";

    // "-noassert" quiets the assertions that let the process go on; a fatal one still ends it.
    if (!fatal && HasNoAssertOption())
    {
        if (Logging_IsSystemConstructed())
            Logging_LogColor(channel, LS_WARNING, kAssertLineColor, lineFormat, file, static_cast<int>(line),
                             text);
        if (behaviourFlags & ASSERT_BEHAVIOUR_ONCE)
            Disable(site);
        result.m_bSkipped = 1;
        return;
    }

    // Computed for fatal failures too, but only the non-fatal branch reads it.
    const uint32_t mask = Assert_GetBehaviourMask(content);
    if (!fatal)
    {
        if (IsDisabled(site))
        {
            result.m_bSkipped = 1;
            return;
        }
        if (behaviourFlags & ASSERT_BEHAVIOUR_ONCE)
            Disable(site);
        const bool ignored = Assert_IsIgnored(file, static_cast<int32_t>(line)) ||
                             (globals.m_nIgnoreAll.load(std::memory_order_relaxed) & kAssertIgnoreAllBit);
        if (ignored)
        {
            result.m_bSkipped = 1;
            return;
        }
    }

    LogSeverity_t severity = LS_ASSERT;
    if (fatal)
        severity = LS_ERROR;
    else if (Plat_IgnoreContentAsserts() && content && Plat_IsInTestModeNoForce())
        severity = LS_WARNING;
    LogResponse_t response = LR_CONTINUE;
    // Without a logging system the response stays LR_CONTINUE, so a non-fatal failure returns
    // after the exit check with neither dialog nor break.
    if (Logging_IsSystemConstructed())
        response = Logging_LogColor(channel, severity, kAssertLineColor, lineFormat, file,
                                    static_cast<int>(line), text);

    if (!fatal)
    {
        // The ignore file is loaded and searched under the disable mutex. A stored entry for this
        // file and line records an ignore through Assert_IgnoreLines and skips the failure.
        if (mask & ASSERT_MASK_PERSISTENT_IGNORE)
        {
            globals.m_AssertDisableMutex.Lock();
            LoadIgnoredAssertions(&g_IgnoredAssertionsFile);
            const bool stored = IgnoredAssertions_Find(&g_IgnoredAssertionsFile, file, line) != nullptr;
            if (stored)
            {
                AssertDialogResponse_t record = {file, line, text, -1, 1, content ? 1u : 0u, 1, &result};
                Assert_IgnoreLines(&record, 0, -1);
            }
            globals.m_AssertDisableMutex.Unlock();
            if (stored)
            {
                result.m_bSkipped = 1;
                return;
            }
        }
        if (response != LR_ABORT)
        {
            // Exit mode ends the process before the response is consulted.
            if (mask & ASSERT_MASK_EXIT)
                Plat_EndProcess(kAssertExitCode);
            // Only responses other than LR_CONTINUE and LR_ABORT reach the dialog or break choice
            // below.
            if (response == LR_CONTINUE)
                return;
            const bool dialogAllowed = (behaviourFlags & ASSERT_BEHAVIOUR_DIALOG_ALLOWED) != 0;
            if (dialogAllowed && (mask & ASSERT_MASK_DIALOG))
                result.m_bBreak = DoAssertDialog(content, file, line, text, &result) ? 1 : 0;
            else if (dialogAllowed && (mask & ASSERT_MASK_SIMPLE_DIALOG))
                result.m_bBreak = DoSimpleAssertDialog(content, file, line, text, &result) ? 1 : 0;
            else
                result.m_bBreak = (mask & ASSERT_MASK_BREAK) ? 1 : 0;
            return;
        }
    }

    // Fatal, or aborted by the log response: exit is always requested here, and the break flag
    // comes from the fatal dialog or from an attached debugger.
    result.m_bExit = 1;
    if (Plat_IsInteractiveUser() && !Plat_IsInTestMode())
        result.m_bBreak = DoFatalErrorDialog(file, line, text, &result) ? 1 : 0;
    else
        result.m_bBreak = Plat_IsDebuggerAttached() ? 1 : 0;
}
} // namespace

// The hold keeps the globals alive while ProcessFailure uses them; the result is copied out only
// after the hold is gone, and a null text is treated as empty.
AssertResult_t* Assert_ProcessFailure(AssertResult_t* out, LogChannelId_t channel, AssertSite_t* site,
                                      uint32_t content, uint32_t behaviourFlags, const char* text)
{
    AssertResult_t result = {};
    {
        const CAssertGlobalsHold hold;
        ProcessFailure(result, *g_AssertGlobals.Storage(), channel, site, content, behaviourFlags,
                       text ? text : "");
    }
    *out = result;
    return out;
}

// ---- the common path ----------------------------------------------------------------------

namespace
{
// Carries Assert_Failed's arguments across the switch to the large stack.
struct AssertFailedArgs_t
{
    AssertSite_t* m_pSite;
    const LogChannelId_t* m_pChannel;
    uint32_t m_nContent;
    uint32_t m_nBehaviourFlags;
    const char* m_pszFormat;
    va_list* m_pArgs;
};

// Re-enters Assert_Failed, now on the large stack, and turns its bool into the 1 or 0 the runner
// returns.
uint64_t AssertFailedOnLargeStack(void* arg)
{
    const auto* args = static_cast<const AssertFailedArgs_t*>(arg);
    return Assert_Failed(args->m_pSite, args->m_pChannel, args->m_nContent, args->m_nBehaviourFlags,
                         args->m_pszFormat, args->m_pArgs)
               ? 1
               : 0;
}

// The class and method name of a lambda's call operator, without the lambda's decoration.
const char* WithoutLambdaDecoration(const char* name, char* buffer, int32_t size)
{
    static constexpr char kOperator[] = ">::operator ()";
    constexpr size_t kOperatorLength = sizeof(kOperator) - 1;
    // Names of 25 characters or fewer, or not ending in the call-operator suffix, come back
    // unchanged.
    const size_t length = std::strlen(name);
    if (length <= 25 || std::memcmp(name + length - kOperatorLength, kOperator, kOperatorLength) != 0)
        return name;
    // Scans backwards from 15 characters before the end down to position 1, so a match at position
    // 0 is never found. Str_strncpy gets at + 1, capped at the buffer size.
    for (size_t at = length - 15; at >= 1; --at)
    {
        if (std::strncmp(name + at, "::<lambda_", 10) == 0)
        {
            const size_t kept = at + 1 < static_cast<size_t>(size) ? at + 1 : static_cast<size_t>(size);
            Str_strncpy(buffer, name, static_cast<int32_t>(kept));
            return buffer;
        }
    }
    return name;
}
} // namespace

namespace
{
// The frame with the text buffers: entered only on a large stack.
[[gnu::noinline]] bool AssertFailedInPlace(AssertSite_t* site, const LogChannelId_t* channel,
                                           uint32_t content, uint32_t behaviourFlags, const char* format,
                                           va_list* args)
{
    // A disabled non-fatal site is counted here and returns without taking a ticket, so the queue
    // is not touched.
    const bool fatal = (behaviourFlags & ASSERT_BEHAVIOUR_FATAL) != 0;
    if (!fatal && IsDisabled(site))
    {
        site->m_nHitCount.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

    // A failure inside the processing of another on this thread would wait for itself.
    const uint32_t threadId = Thread_GetCurrentThreadId();
    // Only the thread already processing a failure is turned away, with a break if a debugger is
    // attached; other threads wait their turn.
    if (g_AssertQueue.IsBusy() && g_AssertQueue.GetOwnerThreadId() == threadId)
    {
        if (Plat_IsDebuggerAttached())
            os::DebugBreak();
        return false;
    }
    // Every path below hands this ticket back to Leave, except the exit path, which ends the
    // process first.
    const uint32_t ticket = g_AssertQueue.WaitForTurn(threadId, kForceAdvanceMs, kMaximumWaitMs);

    const char* function = site && site->m_pszFunction ? site->m_pszFunction : "";
    const char* expression = site && site->m_pszExpression ? site->m_pszExpression : "";
    char strippedFunction[kTextBytes];
    if (behaviourFlags & ASSERT_BEHAVIOUR_STRIP_LAMBDA)
        function = WithoutLambdaDecoration(function, strippedFunction, sizeof(strippedFunction));

    char text[kTextBytes];
    // Reads as the function line, then the expression. A message, when a format is given and room
    // remains for a line break and terminator, follows on its own line, and message then points at
    // that part of text; otherwise message is the expression itself.
    int32_t length =
        Str_snprintf(text, sizeof(text), "Assertion Failed in function %s():\n%s", function, expression);
    const char* message = expression;
    if (format && format[0] && length < kTextBytes - 2)
    {
        text[length++] = '\n';
        text[length] = '\0';
        message = text + length;
        Str_vsnprintf(text + length, kTextBytes - length, format, *args);
    }

    AssertResult_t result = {};
    Assert_ProcessFailure(&result, channel ? *channel : LOG_ASSERT, site, content, behaviourFlags, text);

    // Built after processing, so the hit count includes this failure and m_bSkipped reflects the
    // decision.
    const AssertFailure_t failure = {text,
                                     message,
                                     site ? site->m_pszFile : nullptr,
                                     function,
                                     expression,
                                     site ? site->m_nLine : 0,
                                     site ? site->m_nHitCount.load(std::memory_order_relaxed) : 0,
                                     content,
                                     fatal ? uint8_t{1} : uint8_t{0},
                                     result.m_bSkipped};
    // A block means some listener asked for dump data; it is handed to the dump writer and freed
    // here.
    if (AssertionFailureListenerMiniDumpContext_t* block = Assert_NotifyListeners(failure))
    {
        FatalErrorInfo_t request{};
        request.m_nDumpType = MiniDump_GetDefaultType();
        request.m_Context = {"AssertionFailureListenerMiniDumpContext_t", block};
        MiniDump_WriteForAssert(&IAssertionFailureListener::AssertionFailure, &request);
        Allocator()->Free(block);
    }

    // A break is only taken with a debugger attached, whatever the result asked for.
    const bool breakHere = result.m_bBreak && Plat_IsDebuggerAttached();
    if (result.m_bExit)
    {
        // The break comes before the process ends, so a debugger sees the failing state; Leave is
        // not reached before Plat_EndProcess.
        if (breakHere)
            os::DebugBreak();
        Plat_EndProcess(1);
    }
    g_AssertQueue.Leave(ticket, threadId);
    return breakHere;
}
} // namespace

bool Assert_Failed(AssertSite_t* site, const LogChannelId_t* channel, uint32_t content,
                   uint32_t behaviourFlags, const char* format, va_list* args)
{
    // The trampoline calls back into Assert_Failed, which then finds itself on the large stack and
    // goes straight to AssertFailedInPlace.
    if (!Fiber_IsOnLargeStack())
    {
        AssertFailedArgs_t record = {site, channel, content, behaviourFlags, format, args};
        return Fiber_RunOnLargeStack(&AssertFailedOnLargeStack, &record) != 0;
    }
    return AssertFailedInPlace(site, channel, content, behaviourFlags, format, args);
}

// ---- entry points ---------------------------------------------------------------------------

// Not inlined: the return address names the call site. The hold spans the site record's whole
// use, which goes on after the processing has released the globals.
__attribute__((noinline)) bool Assert_FailedStatic(const AssertStaticInfo_t& info)
{
    // The return address is the key, so each call site gets its own record even when several sites
    // share one info record.
    const uint64_t key = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    const CAssertGlobalsHold hold;
    AssertSite_t* site = Assert_FindOrAddSiteRecord(key, info.m_pszFile, DecodeLine(info.m_nLine),
                                                    info.m_pszFunction, info.m_pszExpression);
    // Bit ASSERT_FLAG_CONTENT selects content handling; (m_nFlags >> 1) & 31 supplies the five
    // behaviour bits.
    const bool breakHere = Assert_Failed(site, nullptr, info.m_nFlags & ASSERT_FLAG_CONTENT,
                                         info.m_nFlags >> 1 & 31, nullptr, nullptr);
    // ASSERT_FLAG_NO_CALLSITE_BREAK suppresses the break here, but the return value still reports
    // it.
    if (breakHere && !(info.m_nFlags & ASSERT_FLAG_NO_CALLSITE_BREAK))
        os::DebugBreak();
    return breakHere;
}

__attribute__((noinline)) bool Assert_MsgFailedStatic(const AssertStaticInfo_t& info, const char* format, ...)
{
    const uint64_t key = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    const CAssertGlobalsHold hold;
    AssertSite_t* site = Assert_FindOrAddSiteRecord(key, info.m_pszFile, DecodeLine(info.m_nLine),
                                                    info.m_pszFunction, info.m_pszExpression);
    va_list args;
    va_start(args, format);
    // The va_list goes down by pointer, so it must stay live until va_end, after Assert_Failed
    // returns.
    const bool breakHere = Assert_Failed(site, nullptr, info.m_nFlags & ASSERT_FLAG_CONTENT,
                                         info.m_nFlags >> 1 & 31, format, &args);
    va_end(args);
    if (breakHere && !(info.m_nFlags & ASSERT_FLAG_NO_CALLSITE_BREAK))
        os::DebugBreak();
    return breakHere;
}

// ---- listeners ----------------------------------------------------------------------------

namespace
{
constinit CStartupGlobal<CThreadConditionalMutex> s_ListenerMutex;

// Built at its start-up row, or by an earlier first failure; destroyed at exit, which closes its
// events.
CThreadConditionalMutex& ListenerMutex()
{
    // Built once, on the first call, by the thread-safe local static; destruction is registered at
    // exit at that same moment.
    static CThreadConditionalMutex* const s_pMutex = []
    {
        CThreadConditionalMutex* mutex = s_ListenerMutex.Construct();
        Startup_AtExit([] { s_ListenerMutex.Destroy(); });
        return mutex;
    }();
    return *s_pMutex;
}
} // namespace

void AssertListenerMutex_StaticInit()
{
    // Calling ListenerMutex at its start-up row builds the mutex before any failure needs it.
    ListenerMutex();
}

namespace
{

// Singly linked through m_pNext, newest first; changed only inside EditListeners.
IAssertionFailureListener* g_pAssertListeners = nullptr;

// Up to this many listener answers fit on the stack before a heap array is needed.
constexpr int32_t kInlineAnswers = 16;

// One allocation holds the header, the listener pairs, the text and the message. The message
// follows the text's terminator directly, which AssertionFailure relies on to find it.
AssertionFailureListenerMiniDumpContext_t*
BuildListenerBlock(const AssertFailure_t& failure, const AssertListenerContext_t* answers, uint32_t count)
{
    const char* text = failure.m_pszText ? failure.m_pszText : "";
    const char* message = failure.m_pszMessage ? failure.m_pszMessage : "";
    const size_t textBytes = std::strlen(text) + 1;
    const size_t messageBytes = std::strlen(message) + 1;
    const size_t bytes = sizeof(AssertionFailureListenerMiniDumpContext_t) +
                         count * sizeof(AssertListenerContext_t) + textBytes + messageBytes;
    // A listener that asked for a dump gets it: null here would mean nobody answered.
    auto* block = ::new (MemAlloc_AllocOrReport(bytes)) AssertionFailureListenerMiniDumpContext_t{
        failure.m_pszFile,       failure.m_nLine,     failure.m_pszFunction,
        failure.m_pszExpression, failure.m_nHitCount, failure.m_nContent,
        failure.m_bFatal,        failure.m_bSkipped,  count};
    std::memcpy(block->Pairs(), answers, count * sizeof(AssertListenerContext_t));
    char* textCopy = const_cast<char*>(block->Text());
    std::memcpy(textCopy, text, textBytes);
    char* messageCopy = textCopy + textBytes;
    std::memcpy(messageCopy, message, messageBytes);
    // One line for the dump: inner line breaks become blanks, trailing ones are cut.
    for (size_t at = messageBytes - 1; at-- > 0;)
    {
        if (messageCopy[at] == '\r' || messageCopy[at] == '\n')
            messageCopy[at] = messageCopy[at + 1] ? ' ' : '\0';
    }
    return block;
}
} // namespace

AssertionFailureListenerMiniDumpContext_t* Assert_NotifyListeners(const AssertFailure_t& failure)
{
    CThreadConditionalMutex& mutex = ListenerMutex();
    mutex.Lock();
    // Notifiers wait while an editor holds the gate, then count themselves in so no editor starts
    // while they walk the list.
    while (mutex.m_nGateClosed)
        mutex.Wait();
    ++mutex.m_nActiveUsers;
    mutex.Unlock();

    // The list does not change while this notifier is counted.
    uint32_t listeners = 0;
    // The list is walked twice without the lock: once to size the answer array, once to query.
    for (IAssertionFailureListener* listener = g_pAssertListeners; listener; listener = listener->m_pNext)
        ++listeners;
    AssertListenerContext_t inlineAnswers[kInlineAnswers];
    AssertListenerContext_t* answers = inlineAnswers;
    if (listeners > static_cast<uint32_t>(kInlineAnswers))
        answers = static_cast<AssertListenerContext_t*>(
            MemAlloc_AllocOrReport(listeners * sizeof(AssertListenerContext_t)));
    uint32_t answered = 0;
    for (IAssertionFailureListener* listener = g_pAssertListeners; listener; listener = listener->m_pNext)
    {
        // First-failure-only listeners are skipped once the site has been hit more than once.
        if (listener->m_bFirstFailureOnly && failure.m_nHitCount > 1)
            continue;
        if (void* context = listener->QueryMiniDumpContext(failure))
            answers[answered++] = {listener, context};
    }

    mutex.Lock();
    // The last notifier out wakes an editor that is waiting on m_LastUserLeft.
    if (--mutex.m_nActiveUsers == 0 && mutex.m_nGateClosed)
        mutex.m_LastUserLeft.Set();
    mutex.Unlock();

    AssertionFailureListenerMiniDumpContext_t* block =
        answered ? BuildListenerBlock(failure, answers, answered) : nullptr;
    if (answers != inlineAnswers)
        Allocator()->Free(answers);
    return block;
}

uint32_t IAssertionFailureListener::AssertionFailure(const MiniDumpRequest_t* crash)
{
    const FatalErrorContext_t& context = crash->m_Context;
    // Returns 2 unless the context is a block of the expected type with at least one pair; returns
    // 3 after every pair's listener has written.
    if (!context.m_pTypeName ||
        std::strcmp(context.m_pTypeName, "AssertionFailureListenerMiniDumpContext_t") != 0 ||
        !context.m_pData)
        return 2;
    auto* block = static_cast<AssertionFailureListenerMiniDumpContext_t*>(const_cast<void*>(context.m_pData));
    if (!block->m_nPairs)
        return 2;
    const char* text = block->Text();
    const AssertFailure_t failure = {text,
                                     text + std::strlen(text) + 1,
                                     block->m_pszFile,
                                     block->m_pszFunction,
                                     block->m_pszExpression,
                                     block->m_nLine,
                                     block->m_nHitCount,
                                     block->m_nContent,
                                     block->m_bFatal,
                                     block->m_bSkipped};
    for (uint32_t i = 0; i < block->m_nPairs; ++i)
    {
        const AssertListenerContext_t& pair = block->Pairs()[i];
        // Each listener gets its own copy of the request, carrying the context it returned from
        // QueryMiniDumpContext.
        MiniDumpRequest_t copy = *crash;
        copy.m_Context = {"IAssertionFailureListener::AssertionFailure()", pair.m_pContext};
        pair.m_pListener->WriteToMiniDump(&copy, failure);
    }
    return 3;
}

namespace
{
// Closes the gate, waits until no notifier walks the list, edits it and opens the gate again.
template <typename Edit>
void EditListeners(Edit edit)
{
    CThreadConditionalMutex& mutex = ListenerMutex();
    mutex.Lock();
    // Waits for any other editor to reopen the gate before closing it.
    while (mutex.m_nGateClosed)
        mutex.Wait();
    mutex.m_nGateClosed = 1;
    mutex.m_Gate.Reset();
    // The lock is released around each wait, so counted notifiers can finish and signal
    // m_LastUserLeft.
    while (mutex.m_nActiveUsers)
    {
        mutex.Unlock();
        mutex.m_LastUserLeft.Wait();
        mutex.Lock();
    }
    edit();
    mutex.m_nGateClosed = 0;
    mutex.m_Gate.Set();
    mutex.Unlock();
}
} // namespace

void Assert_AddFailureListener(IAssertionFailureListener* listener)
{
    EditListeners(
        [listener]
        {
            // Adds at the head, so the newest listener is queried first.
            listener->m_pNext = g_pAssertListeners;
            g_pAssertListeners = listener;
        });
}

void Assert_RemoveFailureListener(IAssertionFailureListener* listener)
{
    EditListeners(
        [listener]
        {
            // Unlinks only the first match and clears its m_pNext; a listener not in the list is
            // left alone.
            for (IAssertionFailureListener** link = &g_pAssertListeners; *link; link = &(*link)->m_pNext)
            {
                if (*link == listener)
                {
                    *link = listener->m_pNext;
                    listener->m_pNext = nullptr;
                    return;
                }
            }
        });
}

// ---- one-line logging -----------------------------------------------------------------------

namespace
{
// One line into 2048 bytes, formatted only when the channel passes the severity.
void LogFormattedV(LogChannelId_t channel, LogSeverity_t severity, const char* format, va_list args)
{
    // A disabled channel costs no formatting. Text longer than the buffer is cut at 2048 bytes and
    // passed through "%s", so a '%' in it is not read as a format.
    if (!Logging_IsChannelEnabled(channel, severity))
        return;
    char text[kTextBytes];
    Str_vsnprintf(text, sizeof(text), format, args);
    Logging_LogNoLocation(channel, severity, "%s", text);
}
} // namespace

void Logging_DeveloperWarning(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Developer channel, warning severity.
    LogFormattedV(LOG_DEVELOPER, LS_WARNING, format, args);
    va_end(args);
}

void Logging_GeneralMessage(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // General channel, message severity.
    LogFormattedV(LOG_GENERAL, LS_MESSAGE, format, args);
    va_end(args);
}

void Logging_ReportWarning(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // General channel, warning severity.
    LogFormattedV(LOG_GENERAL, LS_WARNING, format, args);
    va_end(args);
}
