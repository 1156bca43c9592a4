// The assertion system inside the library: per-site records, the process-wide assertion state,
// the decision procedure, assertion-failure listeners, the dialogs and their responses, and the
// in-memory and persistent ignore lists.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "vorl0/assert_queue.h"
#include "vorl0/dbg.h"
#include "vorl0/logging.h"
#include "vorl0/threadtools.h"

struct MiniDumpRequest_t;
struct PlatSDLTable_t;

// The behaviour flags: bits 1 to 5 of AssertStaticInfo_t::m_nFlags, shifted down by one.
enum AssertBehaviourFlags_t : uint32_t
{
    ASSERT_BEHAVIOUR_FATAL = 1u << 0,
    ASSERT_BEHAVIOUR_DIALOG_ALLOWED = 1u << 1,
    ASSERT_BEHAVIOUR_ONCE = 1u << 2,
    ASSERT_BEHAVIOUR_NO_CALLSITE_BREAK = 1u << 3,
    ASSERT_BEHAVIOUR_STRIP_LAMBDA = 1u << 4,
};

// Bits of the behaviour mask.
inline constexpr uint32_t ASSERT_MASK_DIALOG = 0x2;
inline constexpr uint32_t ASSERT_MASK_SIMPLE_DIALOG = 0x4;
inline constexpr uint32_t ASSERT_MASK_BREAK = 0x8;
inline constexpr uint32_t ASSERT_MASK_PERSISTENT_IGNORE = 0x20;
inline constexpr uint32_t ASSERT_MASK_EXIT = 0x40;

// The exit code of an assertion that ends the process by its behaviour mode or the user's choice.
inline constexpr uint32_t kAssertExitCode = 0x0A55E127;

// One assertion site that has failed at least once; freed only with the globals. Hits and the
// disabled byte are touched by every thread that fails there, also outside the assertion queue.
struct AssertSite_t
{
    uint64_t m_nKey; // the entry point's return address, or 0
    const char* m_pszFile;
    const char* m_pszFunction;
    const char* m_pszExpression;
    uint32_t m_nLine;
    std::atomic<uint32_t> m_nHitCount;
    std::atomic<uint8_t> m_bDisabled;
    AssertSite_t* m_pNext;
};

struct AssertIgnoreEntry_t;

// The process-wide assertion state. The two behaviour modes never change in this program: code
// assertions run in mode 6 and content assertions in mode 0. (Tests write them.)
class CAssertGlobals
{
public:
    CAssertGlobals();
    // Frees the site records and the ignore entries with it: the process's instance goes only at
    // exit, and a later failure builds a new one.
    ~CAssertGlobals();
    CAssertGlobals(const CAssertGlobals&) = delete;
    CAssertGlobals& operator=(const CAssertGlobals&) = delete;

    // The process's instance, built on first use.
    static CAssertGlobals* Get();

    std::atomic<uint32_t> m_nIgnoreAll{0}; // bit 1: every non-fatal assertion is ignored
    // Lives and dies with the globals; no path of the assertion code takes it.
    CThreadRecursiveMutex m_AssertLock;
    CThreadRecursiveMutex m_AssertDisableMutex;
    AssertIgnoreEntry_t* m_pIgnoreList = nullptr;
    CThreadRecursiveMutex m_SiteMutex;
    AssertSite_t* m_pSites = nullptr;
    uint32_t m_nCodeAssertMode = 6;
    uint32_t m_nContentAssertMode = 0;
};

inline constexpr uint32_t kAssertIgnoreAllBit = 0x2;

// A seam for tests of failures under way at exit: drops the globals' lasting reference as their
// exit thunk does. A later CAssertGlobals::Get() builds them again.
void Assert_DropLastingGlobalsReference();

// The site record for a key (non-zero: the key alone decides), or for the file, line, function
// and expression pointers (key 0); made and pushed at the head on a miss.
AssertSite_t* Assert_FindOrAddSiteRecord(uint64_t key, const char* file, uint32_t line, const char* function,
                                         const char* expression);

// The common path of the entry points: one failure at a time through the assertion queue, on the
// thread's large stack.
// channel null means "Assert"; format may be null. Returns whether the caller should break. Ends
// the process when the failure's processing asks for it. The caller keeps site alive: the entry
// points hold a reference on the globals around the call.
bool Assert_Failed(AssertSite_t* site, const LogChannelId_t* channel, uint32_t content,
                   uint32_t behaviourFlags, const char* format, va_list* args);

// The decision procedure for one failure; fills and returns out.
AssertResult_t* Assert_ProcessFailure(AssertResult_t* out, LogChannelId_t channel, AssertSite_t* site,
                                      uint32_t content, uint32_t behaviourFlags, const char* text);

// Whether the command line holds the option, asked once and kept in cache (-1 until then).
bool Assert_HasCachedOption(std::atomic<int32_t>& cache, const char* option);

// The behaviour mask from "-assertbreak", test mode, the debugger, the mode and the account.
uint32_t Assert_GetBehaviourMask(uint32_t content);

// The queue that lets one failure at a time through its processing.
extern CMiniDumpQueue g_AssertQueue;

// ---- listeners ----------------------------------------------------------------------------

// What listeners learn about one failure.
struct AssertFailure_t
{
    const char* m_pszText;    // the formatted failure text
    const char* m_pszMessage; // the caller's message, or the expression
    const char* m_pszFile;
    const char* m_pszFunction;
    const char* m_pszExpression;
    uint32_t m_nLine;
    uint32_t m_nHitCount;
    uint32_t m_nContent;
    uint8_t m_bFatal;
    uint8_t m_bSkipped;
};

// Told about every failure; answers a context when it wants a dump, which it then writes into
// from AssertionFailure.
class IAssertionFailureListener
{
public:
    virtual ~IAssertionFailureListener() = default;
    // A context pointer for the dump, or null for none.
    virtual void* QueryMiniDumpContext(const AssertFailure_t& failure) = 0;
    virtual void WriteToMiniDump(const MiniDumpRequest_t* crash, const AssertFailure_t& failure) = 0;

    // The writer handed to the minidump writer: hands each answering listener its own copy of
    // the crash record. 3 when it did, 2 when the request holds none.
    static uint32_t AssertionFailure(const MiniDumpRequest_t* crash);

    IAssertionFailureListener* m_pNext = nullptr;
    bool m_bFirstFailureOnly = false; // asked only about a site's first failure
};

// A listener and the context it answered.
struct AssertListenerContext_t
{
    IAssertionFailureListener* m_pListener;
    void* m_pContext;
};

// The heap block handed to the dump writer: this header, m_nPairs pairs, then the text and the
// message, each terminated.
struct AssertionFailureListenerMiniDumpContext_t
{
    const char* m_pszFile;
    uint32_t m_nLine;
    const char* m_pszFunction;
    const char* m_pszExpression;
    uint32_t m_nHitCount;
    uint32_t m_nContent;
    uint8_t m_bFatal;
    uint8_t m_bSkipped;
    uint32_t m_nPairs;

    AssertListenerContext_t* Pairs() { return reinterpret_cast<AssertListenerContext_t*>(this + 1); }
    const char* Text() { return reinterpret_cast<const char*>(Pairs() + m_nPairs); }
};

// Asks the listeners; the block (free it through the allocator) when any answered, else null.
AssertionFailureListenerMiniDumpContext_t* Assert_NotifyListeners(const AssertFailure_t& failure);

// Adding and removing wait until no failure is being told to the listeners.
void Assert_AddFailureListener(IAssertionFailureListener* listener);
void Assert_RemoveFailureListener(IAssertionFailureListener* listener);

// ---- dialogs and responses ----------------------------------------------------------------

// What a dialog asks and what the user answered.
struct AssertDialogResponse_t
{
    const char* m_pszFile;
    uint32_t m_nLine;
    const char* m_pszText;
    int32_t m_nResponse; // -1 until answered
    int32_t m_nCount;
    uint32_t m_nKind; // 0 code, 1 content, 2 fatal error
    uint8_t m_bWaitForDebugger;
    AssertResult_t* m_pResult;
};

enum AssertDialogAnswer_t : int32_t
{
    ASSERT_ANSWER_BREAK = 0,
    ASSERT_ANSWER_IGNORE = 1,
    ASSERT_ANSWER_ALWAYS_IGNORE = 2,
    ASSERT_ANSWER_IGNORE_FILE = 3,
    ASSERT_ANSWER_IGNORE_ALL = 4,
    ASSERT_ANSWER_IGNORE_NEARBY = 5,
    ASSERT_ANSWER_IGNORE_24_HOURS = 6,
    ASSERT_ANSWER_IGNORE_24_HOURS_REMOTE = 8,
    ASSERT_ANSWER_EXIT_PROCESS = 9,
    ASSERT_ANSWER_ASK_AGAIN = 10,
};

// The SDL message-box button identifiers.
enum AssertDialogButton_t : int32_t
{
    ASSERT_BUTTON_IGNORE_FILE = 1002,
    ASSERT_BUTTON_IGNORE = 1005,
    ASSERT_BUTTON_BREAK = 1006,
    ASSERT_BUTTON_IGNORE_ALL = 1008,
    ASSERT_BUTTON_ALWAYS_IGNORE = 1009,
    ASSERT_BUTTON_IGNORE_24_HOURS = 1014,
    ASSERT_BUTTON_EXIT_PROCESS = 1015,
};

struct PlatSDLMessageBoxData_t;

bool DoAssertDialog(uint32_t kind, const char* file, uint32_t line, const char* text, AssertResult_t* result);
bool DoSimpleAssertDialog(uint32_t kind, const char* file, uint32_t line, const char* text,
                          AssertResult_t* result);
bool Assert_RunSDLMessageBox(AssertDialogResponse_t* record, const PlatSDLMessageBoxData_t* data);
bool HandleAssertDialogResponse(AssertDialogResponse_t* record);

// Where the dialogs find SDL: Plat_GetSDL. Tests put a scripted table here.
extern const PlatSDLTable_t* (*g_pfnAssertDialogSDL)();

// ---- the ignore list and the ignore file --------------------------------------------------

struct AssertIgnoreEntry_t
{
    char m_szFile[512];
    int32_t m_nFirstLine; // both -1: every line of the file
    int32_t m_nLastLine;
    int32_t m_nRemaining; // -1 unlimited, else the matches left
    AssertIgnoreEntry_t* m_pNext;
};

struct AssertTimedIgnore_t
{
    uint64_t m_nStartTime; // calendar seconds
    uint32_t m_nDuration;  // seconds
    char m_szFile[260];
    uint32_t m_nLine;
    AssertTimedIgnore_t* m_pNext;
};

// The persistent store of 24-hour ignores, read at most once per process.
struct IgnoredAssertionsFile_t
{
    uint8_t m_bLoaded;
    AssertTimedIgnore_t* m_pHead;
    // Null: "ignored_assertions.txt" beside the executable. (Tests and the fuzzer name their own.)
    const char* m_pszPath;
};

extern IgnoredAssertionsFile_t g_IgnoredAssertionsFile;

inline constexpr uint32_t kAssertIgnoreSeconds = 86400;

bool Assert_IsIgnored(const char* file, int32_t line);
AssertIgnoreEntry_t* Assert_NewIgnoreEntry(const char* file);
void Assert_IgnoreFile(AssertDialogResponse_t* record);
void Assert_IgnoreLines(AssertDialogResponse_t* record, uint32_t range, int32_t count);
void Assert_IgnorePersistently(const char* file, uint32_t line);
void LoadIgnoredAssertions(IgnoredAssertionsFile_t* store);
void SaveIgnoredAssertions(IgnoredAssertionsFile_t* store);

// The stored entry for this file and line, or null. Takes AssertDisableMutex.
AssertTimedIgnore_t* IgnoredAssertions_Find(IgnoredAssertionsFile_t* store, const char* file, uint32_t line);

// Names compared within the characters an entry keeps, so a long name still finds its entry.
bool Assert_SameFileName(const char* file, const char* stored, int32_t storedSize);
