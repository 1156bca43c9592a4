// Assertion processing inside the test process: the failure text, site records, behaviour masks,
// listeners, the one-at-a-time queue under many threads and nested failures. What ends the
// process, and what depends on the command line, is tested in children (assert_process_test).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/allocator_swap.h"
#include "support/assert_state.h"
#include "support/hooks.h"
#include "vorl0/assert_internal.h"
#include "vorl0/fibertools.h"
#include "vorl0/minidump_internal.h"
#include "vorl0/strtools.h"

namespace
{

using testsupport::ScopedAssertState;

// One failure at site with the format's message (format may be null).
bool RaiseAt(AssertSite_t* site, uint32_t content, uint32_t behaviourFlags, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const bool result =
        Assert_Failed(site, nullptr, content, behaviourFlags, format, format ? &args : nullptr);
    va_end(args);
    return result;
}

// A site of its own: a record made from these pointers without a key.
AssertSite_t* SiteFor(const char* file, uint32_t line, const char* function, const char* expression)
{
    return Assert_FindOrAddSiteRecord(0, file, line, function, expression);
}

// ---- the failure text -------------------------------------------------------------------------

TEST(AssertText, FailureLineOnTheAssertChannel)
{
    struct Case
    {
        const char* function;
        const char* expression;
        uint32_t flags;
        const char* format;
        const char* argument;
        std::string expected;
    };
    const Case cases[] = {
        {"CFoo::Bar", "x > 0", 0, nullptr, nullptr,
         "vorl0/foo (12) : Assertion Failed in function CFoo::Bar():\nx > 0\n"},
        {"CFoo::Bar", "x > 0", 0, "value %s", "5",
         "vorl0/foo (12) : Assertion Failed in function CFoo::Bar():\nx > 0\nvalue 5\n"},
        {"CFoo::Bar", "x > 0", 0, "", nullptr,
         "vorl0/foo (12) : Assertion Failed in function CFoo::Bar():\nx > 0\n"},
        // A text that ends its own line gets no second line feed.
        {"CFoo::Bar", "x > 0", 0, "%s", "done\n",
         "vorl0/foo (12) : Assertion Failed in function CFoo::Bar():\nx > 0\ndone\n"},
        {nullptr, nullptr, 0, nullptr, nullptr, "vorl0/foo (12) : Assertion Failed in function ():\n"},
        // The lambda's decoration goes with the strip flag, and only from a long enough name.
        {"CFoo::Bar::<lambda_1a2b3c4d>::operator ()", "ok", ASSERT_BEHAVIOUR_STRIP_LAMBDA, nullptr, nullptr,
         "vorl0/foo (12) : Assertion Failed in function CFoo::Bar():\nok\n"},
        {"CFoo::Bar::<lambda_1a2b3c4d>::operator ()", "ok", 0, nullptr, nullptr,
         "vorl0/foo (12) : Assertion Failed in function CFoo::Bar::<lambda_1a2b3c4d>::operator ()():\nok\n"},
        {"A::<lambda_>::operator ()", "ok", ASSERT_BEHAVIOUR_STRIP_LAMBDA, nullptr, nullptr,
         "vorl0/foo (12) : Assertion Failed in function A::<lambda_>::operator ()():\nok\n"},
        {"::<lambda_0123456789abcdef>::operator ()", "ok", ASSERT_BEHAVIOUR_STRIP_LAMBDA, nullptr, nullptr,
         "vorl0/foo (12) : Assertion Failed in function ::<lambda_0123456789abcdef>::operator ()():\nok\n"},
        {"CFoo::Bar::<lambda_1>::operator ()", "ok", ASSERT_BEHAVIOUR_STRIP_LAMBDA, nullptr, nullptr,
         "vorl0/foo (12) : Assertion Failed in function CFoo::Bar():\nok\n"},
        {"CFoo::Template<int>::operator ()", "ok", ASSERT_BEHAVIOUR_STRIP_LAMBDA, nullptr, nullptr,
         "vorl0/foo (12) : Assertion Failed in function CFoo::Template<int>::operator ()():\nok\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.expected);
        ScopedAssertState state;
        AssertSite_t* site = SiteFor("vorl0/foo", 12, c.function, c.expression);
        EXPECT_FALSE(RaiseAt(site, 0, c.flags, c.format, c.argument));
        ASSERT_EQ(state.m_Listener.m_Entries.size(), 1u);
        const testsupport::CapturedLog& log = state.m_Listener.m_Entries[0];
        EXPECT_EQ(log.text, c.expected);
        EXPECT_EQ(log.context.m_nChannelId, LOG_ASSERT);
        EXPECT_EQ(log.context.m_nSeverity, LS_ASSERT);
        EXPECT_EQ(log.context.m_Color, 0xFFFF00FFu);
    }
}

// The failure text holds 2047 characters; a message is cut to fit.
TEST(AssertText, LongMessageIsCutToTheTextBuffer)
{
    ScopedAssertState state;
    class CTextListener : public IAssertionFailureListener
    {
    public:
        void* QueryMiniDumpContext(const AssertFailure_t& failure) override
        {
            m_Text = failure.m_pszText;
            m_Message = failure.m_pszMessage;
            return nullptr;
        }
        void WriteToMiniDump(const MiniDumpRequest_t*, const AssertFailure_t&) override {}
        std::string m_Text;
        std::string m_Message;
    } listener;
    Assert_AddFailureListener(&listener);
    const std::string message(3000, 'm');
    RaiseAt(SiteFor("vorl0/foo", 1, "F", "e"), 0, 0, "%s", message.c_str());
    Assert_RemoveFailureListener(&listener);
    const std::string head = "Assertion Failed in function F():\ne\n";
    EXPECT_EQ(listener.m_Text, head + std::string(2047 - head.size(), 'm'));
    EXPECT_EQ(listener.m_Message, std::string(2047 - head.size(), 'm'));
}

// The line field: upper 32 bits all ones carry the line; anything else points to decimal text,
// except 0, which is line 0 and not read through.
TEST(AssertText, LineFieldDecoding)
{
    ScopedAssertState state;
    static const char kLineText[] = "317";
    static const AssertStaticInfo_t kInline = {"vorl0/a", "F", "inline", AssertLine(42), 0};
    static const AssertStaticInfo_t kPointer = {"vorl0/a", "F", "pointer",
                                                reinterpret_cast<uintptr_t>(kLineText), 0};
    static const AssertStaticInfo_t kZero = {"vorl0/a", "F", "zero", 0, 0};
    // Three call sites, three records.
    Assert_FailedStatic(kInline);
    Assert_FailedStatic(kPointer);
    Assert_FailedStatic(kZero);
    const std::vector<std::string> texts = state.m_Listener.Texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "vorl0/a (42) : Assertion Failed in function F():\ninline\n");
    EXPECT_EQ(texts[1], "vorl0/a (317) : Assertion Failed in function F():\npointer\n");
    EXPECT_EQ(texts[2], "vorl0/a (0) : Assertion Failed in function F():\nzero\n");
}

// ---- site records -----------------------------------------------------------------------------

TEST(AssertSites, KeyedRecordsMatchByKeyAloneAndUnkeyedByTheirPointers)
{
    static const char kFile[] = "vorl0/sites";
    static const char kFunction[] = "F";
    static const char kExpression[] = "a";
    static const char kOtherExpression[] = "a";
    const uint64_t key = reinterpret_cast<uintptr_t>(&kFile) + 1;
    AssertSite_t* keyed = Assert_FindOrAddSiteRecord(key, kFile, 1, kFunction, kExpression);
    EXPECT_EQ(Assert_FindOrAddSiteRecord(key, "x", 2, "y", "z"), keyed);
    EXPECT_EQ(keyed->m_nLine, 1u);
    EXPECT_EQ(keyed->m_nHitCount.load(), 0u);

    AssertSite_t* unkeyed = Assert_FindOrAddSiteRecord(0, kFile, 7, kFunction, kOtherExpression);
    EXPECT_NE(unkeyed, keyed);
    EXPECT_EQ(Assert_FindOrAddSiteRecord(0, kFile, 7, kFunction, kOtherExpression), unkeyed);
    EXPECT_NE(Assert_FindOrAddSiteRecord(0, kFile, 8, kFunction, kOtherExpression), unkeyed);
    EXPECT_NE(Assert_FindOrAddSiteRecord(0, kFile, 7, kFunction, kExpression), unkeyed);
}

// A record that fails is reported (under a debugger, so that the report returns) and made: a
// site without one would lose its hits and its once flag.
TEST(AssertSites, ARecordThatFailsIsReportedAndMade)
{
    static const char kFile[] = "vorl0/sites-out-of-memory";
    static uint64_t s_nRuns = 0; // records last for the process: each run asks for a new one
    const uint64_t key = reinterpret_cast<uintptr_t>(&kFile) + 1 + ++s_nRuns;
    testsupport::CountdownFailingAlloc failing;
    testsupport::ScopedHooks hooks;
    hooks.PretendDebugger(true);
    AssertSite_t* site = nullptr;
    {
        testsupport::ScopedAllocatorSwap swap(failing);
        failing.Arm(1, testsupport::CountdownFailingAlloc::kOnlyTheNth, sizeof(AssertSite_t));
        site = Assert_FindOrAddSiteRecord(key, kFile, 3, "F", "e");
        failing.Disarm();
    }
    EXPECT_EQ(failing.Failed(), 1);
    EXPECT_EQ(hooks.m_Breaks, 1);
    ASSERT_NE(site, nullptr);
    EXPECT_EQ(site->m_nLine, 3u);
    EXPECT_EQ(Assert_FindOrAddSiteRecord(key, kFile, 3, "F", "e"), site);
}

// One call site run several times (a count the compiler cannot unroll), and another.
[[gnu::noinline]] void FailAtFirstSite(const AssertStaticInfo_t& info, int times)
{
    volatile int count = times;
    for (int i = 0; i < count; ++i)
        Assert_FailedStatic(info);
}

[[gnu::noinline]] int FailAtSecondSite(const AssertStaticInfo_t& info)
{
    return Assert_FailedStatic(info) ? 3 : 4;
}

// Each call site has its own record; its hits count every failure there.
TEST(AssertSites, EntryPointsKeepOneRecordPerCallSite)
{
    ScopedAssertState state;
    static const AssertStaticInfo_t kInfo = {"vorl0/entry", "F", "e", AssertLine(3), 0};
    FailAtFirstSite(kInfo, 3);
    FailAtSecondSite(kInfo);
    int atFirstSite = 0;
    int atSecondSite = 0;
    CAssertGlobals* globals = CAssertGlobals::Get();
    globals->m_SiteMutex.Lock();
    for (const AssertSite_t* site = globals->m_pSites; site; site = site->m_pNext)
    {
        if (site->m_pszFile != kInfo.m_pszFile)
            continue;
        (site->m_nHitCount.load() == 3 ? atFirstSite : atSecondSite) += 1;
        EXPECT_NE(site->m_nKey, 0u);
    }
    globals->m_SiteMutex.Unlock();
    EXPECT_EQ(atFirstSite, 1);
    EXPECT_EQ(atSecondSite, 1);
    EXPECT_EQ(state.m_Listener.m_Entries.size(), 4u);
}

// "Once" disables the site after its failure: later failures only count a hit.
TEST(AssertSites, OnceDisablesTheSite)
{
    ScopedAssertState state;
    AssertSite_t* site = SiteFor("vorl0/once", 5, "F", "once");
    for (int i = 0; i < 4; ++i)
        RaiseAt(site, 0, ASSERT_BEHAVIOUR_ONCE, nullptr);
    EXPECT_EQ(state.m_Listener.m_Entries.size(), 1u);
    EXPECT_EQ(site->m_nHitCount.load(), 4u);
    EXPECT_EQ(site->m_bDisabled.load(), 1u);
}

// Ignored failures are counted, told to the listeners as skipped, and not logged.
TEST(AssertSites, IgnoredFailuresAreSkippedSilently)
{
    ScopedAssertState state;
    AssertSite_t* site = SiteFor("vorl0/ignored", 5, "F", "ignored");
    CAssertGlobals::Get()->m_nIgnoreAll.store(kAssertIgnoreAllBit);
    AssertResult_t result = {};
    Assert_ProcessFailure(&result, LOG_ASSERT, site, 0, 0, "text");
    EXPECT_EQ(result.m_bSkipped, 1u);
    EXPECT_EQ(result.m_bBreak, 0u);
    EXPECT_EQ(result.m_bExit, 0u);
    EXPECT_TRUE(state.m_Listener.m_Entries.empty());
    EXPECT_EQ(site->m_nHitCount.load(), 1u);
}

// ---- behaviour masks --------------------------------------------------------------------------

// Outside test mode, without "-assertbreak", for an interactive user (the test process).
TEST(AssertBehaviour, MaskByModeKindAndDebugger)
{
    ASSERT_TRUE(Plat_IsInteractiveUser());
    struct Case
    {
        uint32_t mode;
        uint32_t content;
        bool debugger;
        uint32_t mask;
    };
    const Case cases[] = {
        {0, 0, true, 0},     {0, 1, false, 0},    {1, 0, true, 0x2},  {1, 1, false, 0},
        {2, 0, true, 0x2},   {2, 1, false, 0x2},  {3, 0, true, 0x22}, {3, 1, true, 0x24},
        {3, 0, false, 0x24}, {3, 1, false, 0x24}, {4, 0, true, 0x40}, {4, 1, false, 0x40},
        {5, 0, true, 0x8},   {5, 1, false, 0x8},  {6, 0, true, 0x8},  {6, 1, false, 0x40},
        {7, 0, true, 0},     {99, 1, false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "mode " << c.mode << " content " << c.content << " debugger " << c.debugger);
        ScopedAssertState state(c.content ? 0 : c.mode, c.content ? c.mode : 0);
        testsupport::ScopedHooks hooks;
        hooks.PretendDebugger(c.debugger);
        EXPECT_EQ(Assert_GetBehaviourMask(c.content), c.mask);
    }
}

// What the processing does with the policy's answer and the mask, short of ending the process.
TEST(AssertBehaviour, ResponseAndMaskDecideTheBreak)
{
    struct Case
    {
        uint32_t codeMode;
        bool debugger;
        LogResponse_t response;
        uint32_t behaviourFlags;
        bool result; // Assert_Failed's answer
        int breaks;  // the entry point's break is not part of Assert_Failed
    };
    const Case cases[] = {
        {5, true, LR_DEBUGGER, 0, true, 0},
        {5, false, LR_DEBUGGER, 0, false, 0}, // the break needs a debugger
        {5, true, LR_CONTINUE, 0, false, 0},  // continue asks nothing more
        {6, true, LR_DEBUGGER, 0, true, 0},
        {0, true, LR_DEBUGGER, 0, false, 0},
        // Without the dialog flag the dialog bits are not honoured, and there is no break bit.
        {2, true, LR_DEBUGGER, 0, false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "mode " << c.codeMode << " response " << c.response);
        ScopedAssertState state(c.codeMode, 0);
        state.m_Policy.m_Response = c.response;
        testsupport::ScopedHooks hooks;
        hooks.PretendDebugger(c.debugger);
        EXPECT_EQ(RaiseAt(SiteFor("vorl0/decide", 1, "F", "decide"), 0, c.behaviourFlags, nullptr), c.result);
        EXPECT_EQ(hooks.m_Breaks, c.breaks);
        EXPECT_EQ(state.m_Listener.m_Entries.size(), 1u);
    }
}

// ---- listeners --------------------------------------------------------------------------------

struct SeenDump
{
    std::string contextType;
    void* context;
    uint32_t kind;
    uint32_t exceptionCode;
    std::string comment;
    std::string text;
    std::string message;
};

class CRecordingListener : public IAssertionFailureListener
{
public:
    explicit CRecordingListener(void* answer, bool firstFailureOnly = false) : m_pAnswer(answer)
    {
        m_bFirstFailureOnly = firstFailureOnly;
    }
    void* QueryMiniDumpContext(const AssertFailure_t& failure) override
    {
        m_Asked.push_back(failure);
        m_AskedText.push_back(failure.m_pszText);
        return m_pAnswer;
    }
    void WriteToMiniDump(const MiniDumpRequest_t* crash, const AssertFailure_t& failure) override
    {
        const char* comment = g_MiniDumpState.m_pszComment.load();
        m_Dumps.push_back({crash->m_Context.m_pTypeName ? crash->m_Context.m_pTypeName : "",
                           const_cast<void*>(crash->m_Context.m_pData), crash->m_nKind,
                           crash->m_nExceptionCode, comment ? comment : "<none>", failure.m_pszText,
                           failure.m_pszMessage});
        m_DumpedFailures.push_back(failure);
    }

    void* m_pAnswer;
    std::vector<AssertFailure_t> m_Asked;
    std::vector<std::string> m_AskedText;
    std::vector<SeenDump> m_Dumps;
    std::vector<AssertFailure_t> m_DumpedFailures;
};

class ScopedListener
{
public:
    explicit ScopedListener(IAssertionFailureListener* listener) : m_pListener(listener)
    {
        Assert_AddFailureListener(listener);
    }
    ~ScopedListener() { Assert_RemoveFailureListener(m_pListener); }

private:
    IAssertionFailureListener* m_pListener;
};

TEST(AssertListeners, AnsweringListenersWriteIntoTheForcedDump)
{
    ScopedAssertState state;
    int contextA = 0;
    CRecordingListener answering(&contextA);
    CRecordingListener silent(nullptr);
    ScopedListener first(&answering);
    ScopedListener second(&silent);
    static const char kFile[] = "vorl0/listen";
    AssertSite_t* site = SiteFor(kFile, 77, "CFoo::Bar", "ready");
    RaiseAt(site, 1, 0, "%s", "first line\r\nsecond\n");

    for (CRecordingListener* listener : {&answering, &silent})
    {
        ASSERT_EQ(listener->m_Asked.size(), 1u);
        const AssertFailure_t& failure = listener->m_Asked[0];
        EXPECT_EQ(listener->m_AskedText[0],
                  "Assertion Failed in function CFoo::Bar():\nready\nfirst line\r\nsecond\n");
        EXPECT_STREQ(failure.m_pszFile, kFile);
        EXPECT_STREQ(failure.m_pszFunction, "CFoo::Bar");
        EXPECT_STREQ(failure.m_pszExpression, "ready");
        EXPECT_EQ(failure.m_nLine, 77u);
        EXPECT_EQ(failure.m_nHitCount, 1u);
        EXPECT_EQ(failure.m_nContent, 1u);
        EXPECT_EQ(failure.m_bFatal, 0u);
        EXPECT_EQ(failure.m_bSkipped, 0u);
    }
    EXPECT_TRUE(silent.m_Dumps.empty());
    ASSERT_EQ(answering.m_Dumps.size(), 1u);
    const SeenDump& dump = answering.m_Dumps[0];
    EXPECT_EQ(dump.contextType, "IAssertionFailureListener::AssertionFailure()");
    EXPECT_EQ(dump.context, &contextA);
    EXPECT_EQ(dump.kind, kMiniDumpKindForced);
    EXPECT_EQ(dump.exceptionCode, 0x80000003u);
    EXPECT_EQ(dump.comment, "forced dump\n");
    // The dump's copy: the message on one line, its trailing line break cut.
    EXPECT_EQ(dump.text, "Assertion Failed in function CFoo::Bar():\nready\nfirst line\r\nsecond\n");
    EXPECT_EQ(dump.message, "first line  second");
    const AssertFailure_t& dumped = answering.m_DumpedFailures[0];
    EXPECT_EQ(dumped.m_pszFile, kFile);
    EXPECT_EQ(dumped.m_nLine, 77u);
    EXPECT_EQ(dumped.m_nContent, 1u);
}

// Without a message the expression stands in; a first-failure listener hears of a site's first
// failure only; a skipped failure is still told.
TEST(AssertListeners, FirstFailureOnlyAndSkippedFailures)
{
    ScopedAssertState state;
    CRecordingListener every(nullptr);
    CRecordingListener firstOnly(nullptr, true);
    ScopedListener a(&every);
    ScopedListener b(&firstOnly);
    AssertSite_t* site = SiteFor("vorl0/listen", 3, "F", "x == y");
    RaiseAt(site, 0, 0, nullptr);
    CAssertGlobals::Get()->m_nIgnoreAll.store(kAssertIgnoreAllBit);
    RaiseAt(site, 0, 0, nullptr);
    ASSERT_EQ(every.m_Asked.size(), 2u);
    EXPECT_STREQ(every.m_Asked[0].m_pszMessage, "x == y");
    EXPECT_EQ(every.m_Asked[1].m_nHitCount, 2u);
    EXPECT_EQ(every.m_Asked[1].m_bSkipped, 1u);
    ASSERT_EQ(firstOnly.m_Asked.size(), 1u);
    EXPECT_EQ(firstOnly.m_Asked[0].m_nHitCount, 1u);
    EXPECT_EQ(state.m_Listener.m_Entries.size(), 1u);
}

TEST(AssertListeners, TheWriterRefusesRecordsWithoutListenerContexts)
{
    MiniDumpRequest_t crash = {};
    EXPECT_EQ(IAssertionFailureListener::AssertionFailure(&crash), 2u);
    AssertionFailureListenerMiniDumpContext_t empty = {"f", 1, "F", "e", 1, 0, 0, 0, 0};
    crash.m_Context = {"AssertionFailureListenerMiniDumpContext_t", nullptr};
    EXPECT_EQ(IAssertionFailureListener::AssertionFailure(&crash), 2u);
    crash.m_Context = {"OtherContext_t", &empty};
    EXPECT_EQ(IAssertionFailureListener::AssertionFailure(&crash), 2u);
    crash.m_Context = {"AssertionFailureListenerMiniDumpContext_t", &empty};
    EXPECT_EQ(IAssertionFailureListener::AssertionFailure(&crash), 2u);
}

// ---- one failure at a time --------------------------------------------------------------------

// Counts listeners inside the processing at once; the assertion queue allows one.
class COverlapListener : public IAssertionFailureListener
{
public:
    void* QueryMiniDumpContext(const AssertFailure_t&) override
    {
        if (m_nInside.fetch_add(1) != 0)
            m_nOverlaps.fetch_add(1);
        std::this_thread::yield();
        m_nInside.fetch_sub(1);
        m_nTold.fetch_add(1);
        return nullptr;
    }
    void WriteToMiniDump(const MiniDumpRequest_t*, const AssertFailure_t&) override {}

    std::atomic<int> m_nInside{0};
    std::atomic<int> m_nOverlaps{0};
    std::atomic<int> m_nTold{0};
};

TEST(AssertConcurrent, FailuresOfManyThreadsAreProcessedOneAtATime)
{
    ScopedAssertState state;
    COverlapListener listener;
    ScopedListener registration(&listener);
    // Sites live as long as the process: each run of this test (a repeat too) takes fresh ones.
    static uint32_t s_nRun = 0;
    ++s_nRun;
    AssertSite_t* shared = SiteFor("vorl0/concurrent", 2 * s_nRun, "F", "shared");
    AssertSite_t* once = SiteFor("vorl0/concurrent", 2 * s_nRun + 1, "F", "once");
    constexpr int kThreads = 8;
    constexpr int kRounds = 60;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < kRounds; ++i)
                {
                    RaiseAt(shared, 0, 0, "round %d", i);
                    RaiseAt(once, 0, ASSERT_BEHAVIOUR_ONCE, nullptr);
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(listener.m_nOverlaps.load(), 0);
    EXPECT_EQ(shared->m_nHitCount.load(), static_cast<uint32_t>(kThreads * kRounds));
    // Every hit of the disabled site is counted, however many threads race past its check.
    EXPECT_EQ(once->m_nHitCount.load(), static_cast<uint32_t>(kThreads * kRounds));
    EXPECT_EQ(state.m_Listener.m_Entries.size(), static_cast<size_t>(kThreads * kRounds + 1));
    EXPECT_FALSE(g_AssertQueue.IsBusy());
    EXPECT_EQ(g_AssertQueue.GetOwnerThreadId(), 0u);
}

// A failure raised while this thread processes one is dropped, with a break under a debugger,
// instead of waiting for itself in the queue.
class CNestingListener : public IAssertionFailureListener
{
public:
    void* QueryMiniDumpContext(const AssertFailure_t&) override
    {
        if (m_nDepth++ == 0)
            m_bInnerResult = RaiseAt(m_pInner, 0, 0, "inner");
        --m_nDepth;
        return nullptr;
    }
    void WriteToMiniDump(const MiniDumpRequest_t*, const AssertFailure_t&) override {}

    AssertSite_t* m_pInner = nullptr;
    int m_nDepth = 0;
    bool m_bInnerResult = true;
};

TEST(AssertNested, ANestedFailureIsDroppedWithABreakUnderADebugger)
{
    for (const bool debugger : {false, true})
    {
        SCOPED_TRACE(debugger);
        ScopedAssertState state;
        testsupport::ScopedHooks hooks;
        hooks.PretendDebugger(debugger);
        CNestingListener listener;
        listener.m_pInner = SiteFor("vorl0/nested", 2, "Inner", "inner");
        ScopedListener registration(&listener);
        RaiseAt(SiteFor("vorl0/nested", 1, "Outer", "outer"), 0, 0, nullptr);
        EXPECT_FALSE(listener.m_bInnerResult);
        EXPECT_EQ(hooks.m_Breaks, debugger ? 1 : 0);
        // Only the outer failure was logged; the inner one never reached its site's count.
        ASSERT_EQ(state.m_Listener.m_Entries.size(), 1u);
        EXPECT_NE(state.m_Listener.m_Entries[0].text.find("outer"), std::string::npos);
        EXPECT_EQ(listener.m_pInner->m_nHitCount.load(), 0u);
        EXPECT_FALSE(g_AssertQueue.IsBusy());
    }
}

// ---- on a small fiber ---------------------------------------------------------------------------

uint64_t LocalAddress()
{
    volatile char here = 0;
    return reinterpret_cast<uint64_t>(&here);
}

class CStackListener : public IAssertionFailureListener
{
public:
    void* QueryMiniDumpContext(const AssertFailure_t&) override
    {
        m_nLocal = LocalAddress();
        return nullptr;
    }
    void WriteToMiniDump(const MiniDumpRequest_t*, const AssertFailure_t&) override {}
    uint64_t m_nLocal = 0;
};

struct FiberFailure
{
    AssertSite_t* site;
    bool result = true;
};

uint64_t FailOnTheFiber(void* arg)
{
    auto* failure = static_cast<FiberFailure*>(arg);
    failure->result = RaiseAt(failure->site, 0, 0, "from a fiber %d", 2048);
    return 0;
}

// The failure's 2048-byte texts would overrun a 2 KB fiber stack: the processing runs on the
// thread's own stack below the point where it switched into the fiber.
TEST(AssertFiber, AFailureOnATwoKilobyteFiberIsProcessedOnTheLargeStack)
{
    ScopedAssertState state;
    CStackListener listener;
    ScopedListener registration(&listener);
    FiberFailure failure{SiteFor("vorl0/fiber", 1, "F", "small stack")};
    FiberRecord_t* fiber = Fiber_Create(1, 4);
    ASSERT_EQ(fiber->m_nStackHigh - fiber->m_nStackLow, 2048u);
    ASSERT_TRUE(Fiber_SetEntry(fiber, &FailOnTheFiber, &failure));

    const uint64_t here = LocalAddress();
    EXPECT_TRUE(Fiber_Resume(fiber, 0));
    EXPECT_FALSE(failure.result);
    ASSERT_EQ(state.m_Listener.m_Entries.size(), 1u);
    EXPECT_NE(state.m_Listener.m_Entries[0].text.find("from a fiber 2048"), std::string::npos);
    EXPECT_LT(listener.m_nLocal, here - 1464) << "below the point where the thread switched";
    EXPECT_GE(listener.m_nLocal, Fiber_GetCurrent()->m_nStackLow);
    const uint64_t low = fiber->m_nStackLow;
    uint64_t untouched = 0;
    while (untouched < 2048 && *reinterpret_cast<const uint32_t*>(low + untouched) == FIBER_PAINT_VALUE)
        untouched += 4;
    EXPECT_GE(untouched, 256u);
    Fiber_Release(fiber);
}

// ---- a failure under way at exit ----------------------------------------------------------------

// Blocks handed out while it stands behind the allocator are overwritten when freed, so that a
// read after the free finds no stale record on any target (ASan reports the read itself). Other
// blocks only pass through. Fixed slots: this process's operator new comes back here.
class CScribblingAlloc : public CMemPassAlloc
{
public:
    void* Alloc(uint64_t size) override
    {
        void* block = CMemPassAlloc::Alloc(size);
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (Block& slot : m_Blocks)
        {
            if (block && !slot.address)
            {
                slot = {block, size};
                break;
            }
        }
        return block;
    }
    void* Realloc(void* block, uint64_t size) override
    {
        Forget(block, false);
        return CMemPassAlloc::Realloc(block, size);
    }
    void Free(void* block) override
    {
        Forget(block, true);
        CMemPassAlloc::Free(block);
    }

private:
    struct Block
    {
        void* address;
        uint64_t size;
    };

    void Forget(void* block, bool scribble)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (Block& slot : m_Blocks)
        {
            if (block && slot.address == block)
            {
                if (scribble)
                    std::memset(block, 0xDD, slot.size);
                slot = {};
            }
        }
    }

    std::mutex m_Mutex;
    Block m_Blocks[64] = {};
};

// Drops the globals' lasting reference, as their exit thunk does, inside the processing of the
// first failure it hears of.
class CExitingListener : public testsupport::CCapturingListener
{
public:
    void Log(const LogMessageContext_t* context, const char* text) override
    {
        if (!m_bDropped)
        {
            m_bDropped = true;
            Assert_DropLastingGlobalsReference();
        }
        CCapturingListener::Log(context, text);
    }
    bool m_bDropped = false;
};

// The process's exit lets go of the globals while another thread's failure is under way: the
// site record that failure found lives until its last use, then goes with the globals, which a
// later failure builds again.
TEST(AssertAtExit, AFailureUnderWayKeepsItsSiteUntilItsLastUse)
{
    static const AssertStaticInfo_t kInfo = {"vorl0/late", "F", "late", AssertLine(9), 0};
    static const AssertStaticInfo_t kLater = {"vorl0/later", "G", "later", AssertLine(4), 0};
    const struct
    {
        const char* name;
        void (*fail)(const AssertStaticInfo_t& info);
        const char* text;
    } cases[] = {
        {"plain", [](const AssertStaticInfo_t& info) { Assert_FailedStatic(info); },
         "vorl0/late (9) : Assertion Failed in function F():\nlate\n"},
        {"with a message",
         [](const AssertStaticInfo_t& info) { Assert_MsgFailedStatic(info, "%s %d", "message", 7); },
         "vorl0/late (9) : Assertion Failed in function F():\nlate\nmessage 7\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        {
            CExitingListener exiting;
            ScopedAssertState state;
            ILoggingListener* listener = &exiting;
            Logging_GetSystem()->SetListenerStack(ScopedAssertState::kListenerStack, &listener, 1,
                                                  &state.m_Policy);
            CRecordingListener told(nullptr);
            ScopedListener registration(&told);
            CScribblingAlloc scribbling;
            {
                testsupport::ScopedAllocatorSwap swap(scribbling);
                c.fail(kInfo);
            }
            EXPECT_TRUE(exiting.m_bDropped);
            EXPECT_EQ(exiting.Texts(), std::vector<std::string>{c.text});
            ASSERT_EQ(told.m_Asked.size(), 1u);
            EXPECT_EQ(told.m_Asked[0].m_pszFile, kInfo.m_pszFile);
            EXPECT_EQ(told.m_Asked[0].m_nLine, 9u);
            EXPECT_EQ(told.m_Asked[0].m_nHitCount, 1u);
        }
        // The record went with the globals; built again, they process a failure as always.
        CAssertGlobals* globals = CAssertGlobals::Get();
        globals->m_SiteMutex.Lock();
        for (const AssertSite_t* site = globals->m_pSites; site; site = site->m_pNext)
            EXPECT_NE(site->m_pszFile, kInfo.m_pszFile);
        globals->m_SiteMutex.Unlock();
        ScopedAssertState state;
        CRecordingListener told(nullptr);
        ScopedListener registration(&told);
        Assert_FailedStatic(kLater);
        ASSERT_EQ(state.m_Listener.m_Entries.size(), 1u);
        EXPECT_EQ(state.m_Listener.m_Entries[0].text.find("vorl0/later (4) : "), 0u);
        ASSERT_EQ(told.m_Asked.size(), 1u);
        EXPECT_EQ(told.m_Asked[0].m_pszFile, kLater.m_pszFile);
    }
}

// ---- one-line logging -------------------------------------------------------------------------

TEST(AssertLogging, OneLineRoutinesPickChannelAndSeverity)
{
    using Routine = void (*)(const char*, ...);
    struct Case
    {
        Routine routine;
        LogChannelId_t channel;
        LogSeverity_t severity;
    };
    const Case cases[] = {
        {&Logging_DeveloperWarning, LOG_DEVELOPER, LS_WARNING},
        {&Logging_GeneralMessage, LOG_GENERAL, LS_MESSAGE},
        {&Logging_ReportWarning, LOG_GENERAL, LS_WARNING},
    };
    const std::string longText(3000, 'w');
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.channel);
        ScopedAssertState state;
        c.routine("%s %d\n", "count", 3);
        c.routine("%s", longText.c_str());
        ASSERT_EQ(state.m_Listener.m_Entries.size(), 2u);
        EXPECT_EQ(state.m_Listener.m_Entries[0].text, "count 3\n");
        EXPECT_EQ(state.m_Listener.m_Entries[0].context.m_nChannelId, c.channel);
        EXPECT_EQ(state.m_Listener.m_Entries[0].context.m_nSeverity, c.severity);
        EXPECT_EQ(state.m_Listener.m_Entries[1].text, std::string(2047, 'w'));
    }
}

} // namespace
