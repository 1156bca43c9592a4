// The logging system: channels, tags, the road of a message to the listeners, and the
// responses, which end the process and are therefore watched from a child process.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/hooks.h"
#include "support/logging_capture.h"
#include "support/os_probe.h"
#include "support/process_child.h"
#include "vorl0/fatalerror.h"
#include "vorl0/logging.h"
#include "vorl0/logging_internal.h"
#include "vorl0/os/os_hooks.h"

namespace
{

using testsupport::CCapturingListener;
using testsupport::CScriptedPolicy;

// A fresh system of its own for each test, whose stack 0 holds a capturing listener and a
// scripted policy.
class LoggingTest : public testing::Test
{
protected:
    // A new system per test keeps channels, tags and stacks from leaking between tests. s_pSystem
    // is set because a tag callback is a plain function that receives only the channel id.
    void SetUp() override
    {
        m_pSystem = std::make_unique<CLoggingSystem>();
        s_pSystem = m_pSystem.get();
        ILoggingListener* listener = &m_Listener;
        ASSERT_TRUE(m_pSystem->SetListenerStack(0, &listener, 1, &m_Policy));
    }
    // Resets the calling thread's stack choice. Some tests change it, and it is set through a free
    // function rather than on this system.
    void TearDown() override
    {
        Logging_SetThreadListenerStack(0);
        s_pSystem = nullptr;
    }

    // The defaults (flags 0, verbosity 2, no colour) are the values that registration treats as a
    // channel still free to take later values.
    LogChannelId_t Register(const char* name, uint32_t flags = 0, int32_t verbosity = 2,
                            PackedColor_t color = LOG_COLOR_UNSPECIFIED, RegisterTagsFunc_t tags = nullptr)
    {
        return m_pSystem->RegisterLoggingChannel(name, tags, flags, verbosity, color);
    }

    // Passes the argument list, so the format is expanded; LogText does not do this.
    LogResponse_t Log(LogChannelId_t channel, LogSeverity_t severity, const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        const LogResponse_t response =
            m_pSystem->LogDirect(channel, severity, nullptr, 0, LOG_COLOR_UNSPECIFIED, format, &args);
        va_end(args);
        return response;
    }

    // The text as it is, without an argument list.
    LogResponse_t LogText(LogChannelId_t channel, LogSeverity_t severity, const char* text,
                          PackedColor_t color = LOG_COLOR_UNSPECIFIED, uint64_t context = 0)
    {
        // A null argument list makes LogDirect use the text as it is: no formatting, and no
        // newline added for errors.
        return m_pSystem->LogDirect(channel, severity, nullptr, context, color, text, nullptr);
    }

public:
    // Public so that free functions such as TagsAlphaBeta can reach the system of the running
    // test.
    static inline CLoggingSystem* s_pSystem = nullptr;

protected:
    std::unique_ptr<CLoggingSystem> m_pSystem;
    CCapturingListener m_Listener;
    CScriptedPolicy m_Policy;
};

using Texts = std::vector<std::string>;

// ---- severities and verbosity ---------------------------------------------------------------

TEST_F(LoggingTest, SeverityPassesWhenItsLevelIsWithinTheVerbosity)
{
    const char* const names[] = {"moredetailed", "detailed", "message", "warning", "assert", "error"};
    // The verbosity each severity needs. A channel at verbosity 2 passes message (2 ≤ 2) and above
    // but drops detailed (3 > 2); verbosity 0 drops everything.
    const int32_t levels[] = {4, 3, 2, 1, 1, 1};
    for (int32_t verbosity = 0; verbosity <= 4; ++verbosity)
    {
        char name[16];
        std::snprintf(name, sizeof(name), "v%d", verbosity);
        const LogChannelId_t channel = Register(name, 0, verbosity);
        for (int32_t severity = LS_MOREDETAILED; severity <= LS_ERROR; ++severity)
        {
            SCOPED_TRACE(testing::Message() << "verbosity " << verbosity << " " << names[severity]);
            EXPECT_STREQ(Logging_SeverityName(static_cast<LogSeverity_t>(severity)), names[severity]);
            const bool passes = levels[severity] <= verbosity;
            EXPECT_EQ(m_pSystem->IsChannelEnabled(channel, static_cast<LogSeverity_t>(severity)), passes);
            m_Listener.m_Entries.clear();
            // A dropped message still returns LR_CONTINUE, and the listener sees nothing.
            EXPECT_EQ(LogText(channel, static_cast<LogSeverity_t>(severity), "x\n"), LR_CONTINUE);
            EXPECT_EQ(m_Listener.m_Entries.size(), passes ? 1u : 0u);
        }
    }
    // Names exist only for LS_MOREDETAILED through LS_ERROR; any other value gives null.
    EXPECT_EQ(Logging_SeverityName(static_cast<LogSeverity_t>(6)), nullptr);
    EXPECT_EQ(Logging_SeverityName(static_cast<LogSeverity_t>(-1)), nullptr);
}

TEST_F(LoggingTest, IdsThatWereNeverHandedOutCountAsDisabled)
{
    Register("only");
    m_Policy.m_Response = LR_ABORT; // never asked: the message does not get that far
    // Only id 0 exists, so 1 is as unknown as the negative and out-of-range ids.
    for (LogChannelId_t id : {-1, 1, 255, 256, INT_MAX, INT_MIN})
    {
        SCOPED_TRACE(id);
        EXPECT_FALSE(m_pSystem->IsChannelEnabled(id, LS_ERROR));
        // Rejected before the policy is asked, so the LR_ABORT set above cannot end the process.
        EXPECT_EQ(LogText(id, LS_ERROR, "lost\n"), LR_CONTINUE);
    }
    EXPECT_TRUE(m_Listener.m_Entries.empty());
    EXPECT_TRUE(m_Policy.m_Seen.empty());
    // The free function on the singleton rejects the same kinds of id.
    for (LogChannelId_t id : {-1, 256, 100000})
        EXPECT_FALSE(Logging_IsChannelEnabled(id, LS_ERROR)) << id;
}

// ---- registration and tags ------------------------------------------------------------------

TEST_F(LoggingTest, RegistrationFindsNamesInAnyCaseAndFillsOnlyDefaultChannels)
{
    // Ids are handed out from 0 in registration order, and the stack's listener is told of each
    // new id.
    const LogChannelId_t plain = Register("Plain");
    const LogChannelId_t own = Register("Own", 1, 3, 0xFF102030);
    EXPECT_EQ(plain, 0);
    EXPECT_EQ(own, 1);
    EXPECT_EQ(m_Listener.m_Registered, (std::vector<LogChannelId_t>{0, 1}));

    // A channel still at flags 0, verbosity 2 and no colour takes the later values.
    EXPECT_EQ(Register("PLAIN", 4, 1, 0xFF0000FF), plain);
    // Lookup ignores case, so PLAIN finds Plain. Because Plain still had every default, its flags,
    // verbosity and colour, both current and registered, all took the new values.
    const LogChannelRecord_t* record = m_pSystem->GetChannel(plain);
    EXPECT_EQ(record->m_nFlags, 4u);
    EXPECT_EQ(record->m_nRegisteredFlags, 4u);
    EXPECT_EQ(record->m_nVerbosity, 1);
    EXPECT_EQ(record->m_nRegisteredVerbosity, 1);
    EXPECT_EQ(record->m_Color, 0xFF0000FFu);
    // Any other channel keeps its own.
    EXPECT_EQ(Register("own", 0, 2, 0), own);
    record = m_pSystem->GetChannel(own);
    EXPECT_EQ(record->m_nFlags, 1u);
    EXPECT_EQ(record->m_nVerbosity, 3);
    EXPECT_EQ(record->m_Color, 0xFF102030u);
    EXPECT_STREQ(record->m_szName, "Own");
    // A fresh channel has no indent and stands at the start of a line.
    EXPECT_EQ(record->m_nIndent, 0);
    EXPECT_EQ(record->m_bAtLineStart, 1);
    // Found again: no new channel, and the listeners hear of none.
    EXPECT_EQ(m_pSystem->GetChannelCount(), 2);
    EXPECT_EQ(m_Listener.m_Registered.size(), 2u);
}

TEST_F(LoggingTest, OverrideBitsKeepTheCurrentValuesOnRegistration)
{
    const LogChannelId_t channel = Register("Kept");
    LogChannelRecord_t* record = m_pSystem->GetChannel(channel);
    // Marks verbosity and colour as overridden, leaving flags free to change.
    record->m_nOverrideBits = LCO_VERBOSITY | LCO_COLOR;
    Register("kept", 8, 4, 0xFF00FF00);
    // Flags are not overridden, so they take the new 8.
    EXPECT_EQ(record->m_nFlags, 8u);
    // The override keeps the current verbosity 2, while the registered value still records the 4
    // that was asked for.
    EXPECT_EQ(record->m_nVerbosity, 2);
    EXPECT_EQ(record->m_nRegisteredVerbosity, 4);
    EXPECT_EQ(record->m_Color, LOG_COLOR_UNSPECIFIED);
}

TEST_F(LoggingTest, LongNamesAreKeptTo31CharactersAndFoundAgain)
{
    const std::string longName(40, 'n');
    const LogChannelId_t first = Register(longName.c_str());
    // The 40-character name is stored cut to 31.
    EXPECT_STREQ(m_pSystem->GetChannel(first)->m_szName, std::string(31, 'n').c_str());
    EXPECT_EQ(Register(longName.c_str()), first);
    // The lookup compares the name as cut, ignoring case, so 31 capital N match the stored name.
    EXPECT_EQ(Register(std::string(31, 'N').c_str()), first);
    EXPECT_EQ(m_pSystem->GetChannelCount(), 1);
    // Shorter names are still told apart from it and from each other.
    EXPECT_NE(Register(std::string(30, 'n').c_str()), first);
    EXPECT_EQ(m_pSystem->GetChannelCount(), 2);
}

TEST_F(LoggingTest, The257thChannelIsRefusedAfterAnError)
{
    // With the policy continuing, the refusal's error does not end the process.
    m_Policy.m_Response = LR_CONTINUE;
    for (int i = 0; i < 256; ++i)
    {
        char name[16];
        std::snprintf(name, sizeof(name), "c%d", i);
        ASSERT_EQ(Register(name), i);
    }
    // At full capacity an existing name is still found, and nothing is logged.
    EXPECT_EQ(Register("c17"), 17); // finding still works
    EXPECT_TRUE(m_Listener.m_Entries.empty());
    // The 257th name gets -1, and one error is logged on LOG_GENERAL of this system.
    EXPECT_EQ(Register("one too many"), -1);
    ASSERT_EQ(m_Listener.m_Entries.size(), 1u);
    EXPECT_EQ(m_Listener.m_Entries[0].text, "Out of logging channels.\n");
    EXPECT_EQ(m_Listener.m_Entries[0].context.m_nSeverity, LS_ERROR);
    EXPECT_EQ(m_Listener.m_Entries[0].context.m_nChannelId, LOG_GENERAL);
    // The refused channel was not counted.
    EXPECT_EQ(m_pSystem->GetChannelCount(), 256);
}

void TagsAlphaBeta(LogChannelId_t channel)
{
    // Reaches the fixture's system through the static pointer, since a RegisterTagsFunc_t is given
    // only the channel id.
    LoggingTest::s_pSystem->AllocTag(channel, "Alpha");
    LoggingTest::s_pSystem->AllocTag(channel, "beta");
}

Texts TagsOf(const CLoggingSystem& system, LogChannelId_t channel)
{
    Texts tags;
    // The tags form a singly linked list starting at GetFirstTag and ending at a null m_pNext.
    for (const LoggingTagLink_t* link = system.GetFirstTag(channel); link; link = link->m_pNext)
        tags.push_back(link->m_pszTag);
    return tags;
}

TEST_F(LoggingTest, TagsAreAddedOncePerChannelAndStoredOnce)
{
    const LogChannelId_t first = Register("First", 0, 2, 0, &TagsAlphaBeta);
    // Each tag is put in front, so the later beta comes first.
    EXPECT_EQ(TagsOf(*m_pSystem, first), (Texts{"beta", "Alpha"}));
    // Registering again runs the callback again; the tags are already there.
    Register("first", 0, 2, 0, &TagsAlphaBeta);
    // ALPHA matches Alpha ignoring case, so the list is unchanged, just as it was after the
    // callback's second run.
    m_pSystem->AllocTag(first, "ALPHA");
    EXPECT_EQ(TagsOf(*m_pSystem, first), (Texts{"beta", "Alpha"}));
    // Another channel shares the stored text, in whatever case it asks for it.
    const LogChannelId_t second = Register("Second");
    m_pSystem->AllocTag(second, "BETA");
    // Both links point at the same stored text, spelled as it was first stored: beta, not BETA.
    EXPECT_EQ(m_pSystem->GetFirstTag(second)->m_pszTag, m_pSystem->GetFirstTag(first)->m_pszTag);
}

// An id that names no channel (a failed registration's -1 among them) or a null name adds
// nothing: no tag link is spent and no text is stored.
TEST_F(LoggingTest, TagsForIdsThatNameNoChannelAreDropped)
{
    const LogChannelId_t channel = Register("Tagged");
    m_pSystem->AllocTag(channel, "first");
    const LoggingTagLink_t* firstLink = m_pSystem->GetFirstTag(channel);
    const LogChannelId_t count = m_pSystem->GetChannelCount();
    // count is the first id not handed out, since ids run from 0 to count - 1.
    for (LogChannelId_t id : {-1, count, 255, 256, INT_MIN, INT_MAX})
    {
        SCOPED_TRACE(id);
        m_pSystem->AllocTag(id, "Stray");
    }
    // A null tag name is dropped too.
    m_pSystem->AllocTag(channel, nullptr);
    EXPECT_EQ(TagsOf(*m_pSystem, channel), (Texts{"first"}));

    // The next link is the one after the first, and the text is stored as this call spells it.
    const LogChannelId_t next = Register("Next");
    ASSERT_EQ(next, count);
    m_pSystem->AllocTag(next, "stray");
    // Links come from one pool in order. The next link being the one right after firstLink shows
    // that no link was spent on the dropped calls.
    EXPECT_EQ(m_pSystem->GetFirstTag(next), firstLink + 1);
    EXPECT_EQ(TagsOf(*m_pSystem, next), (Texts{"stray"}));
    // Texts are stored one after another. first takes 5 characters plus its terminator, so the
    // next text starts 6 further on. Stray was never stored, or stray would have matched it and
    // kept its capital.
    EXPECT_EQ(m_pSystem->GetFirstTag(next)->m_pszTag, m_pSystem->GetFirstTag(channel)->m_pszTag + 6);
}

TEST(LoggingSingleton, LibraryChannelsAreRegisteredInTheirOrder)
{
    CLoggingSystem* system = Logging_GetSystem();
    struct Expected
    {
        const char* name;
        uint32_t flags;
        int32_t verbosity;
        PackedColor_t color;
        Texts tags;
        LogChannelId_t global;
    };
    const Expected expected[] = {
        {"LOADING", 0, 2, 0, {}, 0},
        {"General", 0, 2, 0, {}, LOG_GENERAL},
        {"Assert", 0, 2, 0, {}, LOG_ASSERT},
        {"Console", 1, 2, 0, {"Console"}, LOG_CONSOLE},
        {"Developer", 1, 1, 0, {"Developer"}, LOG_DEVELOPER},
        {"DeveloperConsole", 1, 1, 0, {"Console", "DeveloperVerbose"}, LOG_DEVELOPER_CONSOLE},
        {"DeveloperVerbose", 1, 1, 0xFFC080C0, {"DeveloperVerbose"}, LOG_DEVELOPER_VERBOSE},
        {"Symbols", 0, 1, 0, {}, LOG_SYMBOLS},
        {"ToolsStallMonitor", 0, 2, 0, {}, 8},
        {"Stack unwinding", 0, 1, 0, {}, 9},
    };
    // At least ten, since the singleton may hold more channels than the library's own.
    ASSERT_GE(system->GetChannelCount(), 10);
    for (LogChannelId_t id = 0; id < 10; ++id)
    {
        const Expected& e = expected[id];
        SCOPED_TRACE(e.name);
        const LogChannelRecord_t* record = system->GetChannel(id);
        EXPECT_EQ(record->m_nId, id);
        // Checks that each channel constant equals the id its channel was given.
        EXPECT_EQ(e.global, id);
        EXPECT_STREQ(record->m_szName, e.name);
        EXPECT_EQ(record->m_nFlags, e.flags);
        EXPECT_EQ(record->m_nVerbosity, e.verbosity);
        EXPECT_EQ(record->m_Color, e.color);
        EXPECT_EQ(TagsOf(*system, id), e.tags);
    }
    // The same tag text is stored once for both channels that carry it.
    EXPECT_EQ(system->GetFirstTag(LOG_CONSOLE)->m_pszTag,
              system->GetFirstTag(LOG_DEVELOPER_CONSOLE)->m_pszTag);
    // Lookup on the singleton ignores case and returns the existing id.
    EXPECT_EQ(Logging_RegisterChannel("general", nullptr, 0, 2, 0), LOG_GENERAL);
    EXPECT_TRUE(Logging_IsChannelRegistered(LOG_SYMBOLS));
    EXPECT_FALSE(Logging_IsChannelRegistered(-1));
}

// ---- formatting, line state and indent --------------------------------------------------------

TEST_F(LoggingTest, FormattedAssertsAndErrorsEndWithANewline)
{
    // Verbosity 4 lets every severity through.
    const LogChannelId_t channel = Register("Format", 0, 4);
    const std::string long2046(2046, 'a');
    const std::string long3000(3000, 'b');
    struct Case
    {
        LogSeverity_t severity;
        std::string text;
        std::string expected;
    };
    // Only formatted asserts and errors get a missing newline added, and an empty text stays
    // empty. 2046 characters plus the newline still fit within the 2047-character limit.
    const Case cases[] = {
        {LS_ERROR, "disk full", "disk full\n"},
        {LS_ASSERT, "bad state", "bad state\n"},
        {LS_ERROR, "ends\n", "ends\n"},
        {LS_ERROR, "", ""},
        {LS_WARNING, "careful", "careful"},
        {LS_MESSAGE, "note", "note"},
        {LS_ERROR, long2046, long2046 + "\n"},
        // Cut to 2047 characters: the newline no longer fits.
        {LS_ERROR, long3000, long3000.substr(0, 2047)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text.substr(0, 20));
        m_Listener.m_Entries.clear();
        // Goes through a %s format so that the formatting path, which adds the newline and cuts
        // the length, is used.
        Log(channel, c.severity, "%s", c.text.c_str());
        ASSERT_EQ(m_Listener.m_Entries.size(), 1u);
        EXPECT_EQ(m_Listener.m_Entries[0].text, c.expected);
    }
    // The same error text without an argument list reaches the listeners unchanged.
    m_Listener.m_Entries.clear();
    // Without an argument list, the error keeps its %d and gets no newline.
    LogText(channel, LS_ERROR, "disk %d full");
    EXPECT_EQ(m_Listener.Texts(), (Texts{"disk %d full"}));
}

TEST_F(LoggingTest, NullTextIsAnEmptyMessage)
{
    const LogChannelId_t channel = Register("Null");
    // An indent of 2 shows whether anything is sent before the empty messages.
    m_pSystem->GetChannel(channel)->m_nIndent = 2;
    // Sends the indent and leaves the line open, since the text has no newline.
    LogText(channel, LS_ERROR, "open");
    m_Listener.m_Entries.clear();
    // Empty: the line state stays as it was, so no indent is sent.
    LogText(channel, LS_ERROR, nullptr);
    // A null format with an argument list is treated the same way.
    Log(channel, LS_ERROR, nullptr);
    EXPECT_EQ(m_Listener.Texts(), (Texts{"", ""}));
    // Still mid-line after the two empty messages.
    EXPECT_EQ(m_pSystem->GetChannel(channel)->m_bAtLineStart, 0);
}

TEST_F(LoggingTest, IndentGoesBeforeEachNewLineInRunsOf200)
{
    const LogChannelId_t channel = Register("Indented");
    m_pSystem->GetChannel(channel)->m_nIndent = 3;
    // The indent goes out as a separate call before text that starts a line. first gets it, second
    // continues that line, and third starts a new one.
    LogText(channel, LS_MESSAGE, "first");
    LogText(channel, LS_MESSAGE, "second\n");
    LogText(channel, LS_MESSAGE, "third\n");
    EXPECT_EQ(m_Listener.Texts(), (Texts{"   ", "first", "second\n", "   ", "third\n"}));

    m_Listener.m_Entries.clear();
    // The indent is sent in runs of at most 200 spaces: 450 = 200 + 200 + 50.
    m_pSystem->GetChannel(channel)->m_nIndent = 450;
    LogText(channel, LS_MESSAGE, "deep\n");
    EXPECT_EQ(m_Listener.Texts(),
              (Texts{std::string(200, ' '), std::string(200, ' '), std::string(50, ' '), "deep\n"}));
}

TEST_F(LoggingTest, EveryListenerAndGlobalListenerGetsTheIndentToo)
{
    CCapturingListener second;
    CCapturingListener global;
    ILoggingListener* stack[] = {&m_Listener, &second};
    m_pSystem->SetListenerStack(0, stack, 2, &m_Policy);
    ILoggingListener* globals[] = {&global};
    // The last argument enables the global list; the order test below shows a disabled one.
    m_pSystem->SetGlobalListeners(globals, 1, true);
    const LogChannelId_t channel = Register("Shared");
    m_pSystem->GetChannel(channel)->m_nIndent = 2;
    LogText(channel, LS_MESSAGE, "line\n");
    for (const CCapturingListener* listener : {&m_Listener, &second, &global})
        EXPECT_EQ(listener->Texts(), (Texts{"  ", "line\n"}));
    // Global listeners also hear of channels registered after they were set; here Shared is the
    // only such channel.
    EXPECT_EQ(global.m_Registered, (std::vector<LogChannelId_t>{channel}));
}

// ---- colours and context --------------------------------------------------------------------

TEST_F(LoggingTest, ColourComesFromMessageThenChannelThenSeverity)
{
    const LogChannelId_t plain = Register("Plain", 0, 4);
    const LogChannelId_t noDefaults = Register("NoDefaults", LCF_NO_SEVERITY_COLORS, 4);
    const LogChannelId_t colored = Register("Colored", 0, 4, 0xFF112233);
    struct Case
    {
        LogChannelId_t channel;
        LogSeverity_t severity;
        PackedColor_t messageColor;
        PackedColor_t expected;
    };
    // A non-zero message colour wins, then a channel colour, then the severity's own colour for
    // warning, assert and error. LCF_NO_SEVERITY_COLORS drops that last step, and message and
    // detailed have no severity colour.
    const Case cases[] = {
        {plain, LS_WARNING, 0, 0xFF00FFFF},
        {plain, LS_ASSERT, 0, 0xFFFF00FF},
        {plain, LS_ERROR, 0, 0xFF0000FF},
        {plain, LS_MESSAGE, 0, 0},
        {plain, LS_DETAILED, 0, 0},
        {noDefaults, LS_WARNING, 0, 0},
        {noDefaults, LS_ERROR, 0x80000080, 0x80000080},
        {colored, LS_ERROR, 0, 0xFF112233},
        {colored, LS_MESSAGE, 0xFF445566, 0xFF445566},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.channel << " " << c.severity);
        m_Listener.m_Entries.clear();
        m_Policy.m_Seen.clear();
        LogText(c.channel, c.severity, "x\n", c.messageColor, 0x1234);
        ASSERT_EQ(m_Listener.m_Entries.size(), 1u);
        const LogMessageContext_t& context = m_Listener.m_Entries[0].context;
        EXPECT_EQ(context.m_Color, c.expected);
        EXPECT_EQ(context.m_nChannelId, c.channel);
        EXPECT_EQ(context.m_nFlags, m_pSystem->GetChannel(c.channel)->m_nFlags);
        EXPECT_EQ(context.m_nSeverity, c.severity);
        // The context value given to LogDirect reaches the listener unchanged.
        EXPECT_EQ(context.m_nContext, 0x1234u);
        ASSERT_EQ(m_Policy.m_Seen.size(), 1u);
        // The policy sees the same resolved colour as the listener.
        EXPECT_EQ(m_Policy.m_Seen[0].m_Color, c.expected);
    }
}

// ---- stacks, policies and responses ----------------------------------------------------------

TEST_F(LoggingTest, EachThreadUsesItsOwnStackOrTheSystemsChoice)
{
    CCapturingListener other;
    CScriptedPolicy otherPolicy;
    otherPolicy.m_Response = LR_DEBUGGER;
    ILoggingListener* otherListeners[] = {&other};
    // Stack 5's policy answers LR_DEBUGGER, so the response shows which stack a message went
    // through.
    ASSERT_TRUE(m_pSystem->SetListenerStack(5, otherListeners, 1, &otherPolicy));
    const LogChannelId_t channel = Register("Stacks");

    std::thread worker(
        [&]
        {
            // A new thread reports stack 0 as its previous choice.
            EXPECT_EQ(Logging_SetThreadListenerStack(5), 0);
            EXPECT_EQ(LogText(channel, LS_ASSERT, "from worker\n"), LR_DEBUGGER);
        });
    worker.join();
    // The main thread still uses stack 0; the worker's choice did not affect it.
    EXPECT_EQ(LogText(channel, LS_MESSAGE, "from main\n"), LR_CONTINUE);
    EXPECT_EQ(other.Texts(), (Texts{"from worker\n"}));
    EXPECT_EQ(m_Listener.Texts(), (Texts{"from main\n"}));

    // The system's choice serves every thread without one of its own.
    ASSERT_TRUE(m_pSystem->SetSystemListenerStack(5));
    // The main thread's message now goes to stack 5.
    LogText(channel, LS_MESSAGE, "system\n");
    EXPECT_EQ(other.Texts(), (Texts{"from worker\n", "system\n"}));
    // Stack 6 has no listeners set, so it cannot be chosen.
    EXPECT_FALSE(m_pSystem->SetSystemListenerStack(6)); // not in use
    // 128 is out of range, so -1 comes back instead of a previous index.
    EXPECT_EQ(Logging_SetThreadListenerStack(128), -1);
    // A null list with count -1 would leave stack 0 without listeners, and is refused.
    EXPECT_FALSE(m_pSystem->SetListenerStack(0, nullptr, -1, nullptr)); // stack 0 stays
}

// Records the order in which listeners and the policy are called.
class COrderListener : public CCapturingListener
{
public:
    // Logs through the capturing base first, then records name:text in the shared order list.
    COrderListener(std::vector<std::string>* order, const char* name) : m_pOrder(order), m_pszName(name) {}
    void Log(const LogMessageContext_t* context, const char* text) override
    {
        CCapturingListener::Log(context, text);
        m_pOrder->push_back(std::string(m_pszName) + ":" + text);
    }
    std::vector<std::string>* m_pOrder;
    const char* m_pszName;
};

class COrderPolicy : public CScriptedPolicy
{
public:
    explicit COrderPolicy(std::vector<std::string>* order) : m_pOrder(order) {}
    // Records the call before answering with the scripted response.
    LogResponse_t OnLog(const LogMessageContext_t* context) override
    {
        m_pOrder->push_back("policy");
        return CScriptedPolicy::OnLog(context);
    }
    std::vector<std::string>* m_pOrder;
};

TEST_F(LoggingTest, GlobalListenersHearEverythingAfterTheStackAndItsPolicy)
{
    std::vector<std::string> order;
    COrderListener first(&order, "first");
    COrderListener global(&order, "global");
    COrderPolicy policy(&order);
    ILoggingListener* stack[] = {&first};
    m_pSystem->SetListenerStack(0, stack, 1, &policy);
    ILoggingListener* globals[] = {&global};
    m_pSystem->SetGlobalListeners(globals, 1, true);
    const LogChannelId_t channel = Register("Global");
    LogText(channel, LS_MESSAGE, "one\n");
    // Stack listeners come first, then the policy, then the global listeners.
    EXPECT_EQ(order, (Texts{"first:one\n", "policy", "global:one\n"}));

    // Whatever stack a thread uses.
    order.clear();
    CCapturingListener other;
    ILoggingListener* otherListeners[] = {&other};
    m_pSystem->SetListenerStack(3, otherListeners, 1, &policy);
    Logging_SetThreadListenerStack(3);
    LogText(channel, LS_MESSAGE, "two\n");
    // On stack 3, the shared policy and then the global listener still run. Stack 3's own listener
    // records no order, so only those two appear.
    EXPECT_EQ(order, (Texts{"policy", "global:two\n"}));

    // A disabled list is skipped.
    order.clear();
    m_pSystem->SetGlobalListeners(globals, 1, false);
    LogText(channel, LS_MESSAGE, "three\n");
    // With the global list disabled, only the policy remains.
    EXPECT_EQ(order, (Texts{"policy"}));
}

TEST_F(LoggingTest, ResponsesOtherThanAbortComeBackToTheCaller)
{
    // Pretends a debugger so that a break is counted in m_Breaks rather than taken.
    testsupport::ScopedHooks hooks;
    hooks.PretendDebugger(true);
    const LogChannelId_t channel = Register("Responses", 0, 4);
    struct Case
    {
        LogSeverity_t severity;
        LogResponse_t response;
        int breaks;
    };
    // LR_DEBUGGER makes a break for warnings and errors but not for asserts. A response the system
    // does not know, 7, is returned as given, without a break. LR_ABORT is left to the
    // child-process tests, since it ends the process.
    const Case cases[] = {
        {LS_ERROR, LR_CONTINUE, 0},
        {LS_WARNING, LR_DEBUGGER, 1},
        {LS_ERROR, LR_DEBUGGER, 1},
        // For an assert the assertion code decides whether to break.
        {LS_ASSERT, LR_DEBUGGER, 0},
        {LS_ERROR, static_cast<LogResponse_t>(7), 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.severity << " " << c.response);
        hooks.m_Breaks = 0;
        m_Policy.m_Response = c.response;
        EXPECT_EQ(LogText(channel, c.severity, "x\n"), c.response);
        EXPECT_EQ(hooks.m_Breaks, c.breaks);
    }
}

// Logs again from inside Log on the same thread: the recursive lock lets it through.
class CEchoListener : public CCapturingListener
{
public:
    void Log(const LogMessageContext_t* context, const char* text) override
    {
        CCapturingListener::Log(context, text);
        // Only the outer text logs again, so the inner message does not recurse further.
        if (std::strcmp(text, "outer\n") == 0)
            m_pSystem->LogDirect(context->m_nChannelId, LS_MESSAGE, nullptr, 0, 0, "inner\n", nullptr);
    }
    CLoggingSystem* m_pSystem = nullptr;
};

TEST_F(LoggingTest, AListenerMayLogAgainOnTheSameThread)
{
    CEchoListener echo;
    echo.m_pSystem = m_pSystem.get();
    ILoggingListener* stack[] = {&echo};
    m_pSystem->SetListenerStack(0, stack, 1, &m_Policy);
    LogText(Register("Echo"), LS_MESSAGE, "outer\n");
    // The outer text was recorded before the inner call was made, so it comes first.
    EXPECT_EQ(echo.Texts(), (Texts{"outer\n", "inner\n"}));
}

TEST(LoggingEntryPoints, WrappersLogOnTheSingletonWithTheirChannelAndColour)
{
    CLoggingSystem* system = Logging_GetSystem();
    // Saves stack 0 of the shared singleton so it can be put back.
    const LoggingListenerStack_t saved = system->GetListenerStack(0);
    CCapturingListener listener;
    CScriptedPolicy policy;
    ILoggingListener* stack[] = {&listener};
    system->SetListenerStack(0, stack, 1, &policy);
    LogSourceLocation_t location;
    EXPECT_EQ(Logging_Log(LOG_GENERAL, LS_WARNING, &location.Init("vorl0/test", 7, "Test"), "w%d\n", 1),
              LR_CONTINUE);
    EXPECT_EQ(Logging_LogColor(LOG_GENERAL, LS_MESSAGE, 0xFF0000FF, "c%d\n", 2), LR_CONTINUE);
    Logging_LogNoLocation(LOG_GENERAL, LS_MESSAGE, "n%d\n", 3);
    // The assert wrapper logs on LOG_ASSERT at LS_ASSERT and, being an assert, gains the newline
    // its format lacks.
    Logging_LogAssert("a%d", 4);
    Logging_LogNoLocation(LOG_DEVELOPER, LS_MESSAGE, "dropped\n"); // verbosity 1
    // Restored before the ASSERT below, so a failure there cannot leave the singleton pointing at
    // this test's locals.
    system->SetListenerStack(0, saved.m_pListeners, saved.m_nListenerCount, saved.m_pPolicy);
    ASSERT_EQ(listener.Texts(), (Texts{"w1\n", "c2\n", "n3\n", "a4\n"}));
    EXPECT_EQ(listener.m_Entries[1].context.m_Color, 0xFF0000FFu);
    EXPECT_EQ(listener.m_Entries[3].context.m_nChannelId, LOG_ASSERT);
    EXPECT_EQ(listener.m_Entries[3].context.m_nSeverity, LS_ASSERT);
    EXPECT_EQ(location.m_nLine, 7u);
}

// ---- concurrency ----------------------------------------------------------------------------

// Counts how many threads are inside it at once.
class CExclusiveListener : public CCapturingListener
{
public:
    explicit CExclusiveListener(std::atomic<int>* inside) : m_pInside(inside) {}
    void Log(const LogMessageContext_t* context, const char* text) override
    {
        // fetch_add returns the count before this call, so anything but 0 means another listener
        // sharing the counter was being called at the same time.
        if (m_pInside->fetch_add(1) != 0)
            ++m_nOverlaps;
        ++m_nCalls;
        m_pInside->fetch_sub(1);
        (void)context;
        (void)text;
    }
    std::atomic<int>* m_pInside;
    // Plain ints, read only after every thread has joined.
    int m_nOverlaps = 0;
    int m_nCalls = 0;
};

TEST_F(LoggingTest, StressListenersAreNeverEnteredByTwoThreadsAtOnce)
{
    std::atomic<int> inside{0};
    CExclusiveListener first(&inside);
    CExclusiveListener second(&inside);
    CExclusiveListener global(&inside);
    ILoggingListener* stackA[] = {&first};
    ILoggingListener* stackB[] = {&second};
    ILoggingListener* globals[] = {&global};
    m_pSystem->SetListenerStack(0, stackA, 1, &m_Policy);
    m_pSystem->SetListenerStack(1, stackB, 1, &m_Policy);
    m_pSystem->SetGlobalListeners(globals, 1, true);
    const LogChannelId_t plain = Register("Plain");
    const LogChannelId_t indented = Register("Indented");
    m_pSystem->GetChannel(indented)->m_nIndent = 4;

    constexpr int kThreads = 8;
    constexpr int kMessages = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                // Even threads use stack 0 and odd ones stack 1, four threads each.
                Logging_SetThreadListenerStack(t % 2);
                for (int i = 0; i < kMessages; ++i)
                {
                    // Odd messages go to the indented channel and end in a newline, so each starts
                    // a line and brings one indent run. The plain channel has no indent, so its
                    // warnings bring none.
                    if (i % 2)
                        Log(indented, LS_MESSAGE, "%d-%d\n", t, i);
                    else
                        Log(plain, LS_WARNING, "%d-%d", t, i);
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(first.m_nOverlaps + second.m_nOverlaps + global.m_nOverlaps, 0);
    // Each indented message came with one indent run.
    const int perStack = kThreads / 2 * (kMessages + kMessages / 2);
    EXPECT_EQ(first.m_nCalls, perStack);
    EXPECT_EQ(second.m_nCalls, perStack);
    EXPECT_EQ(global.m_nCalls, 2 * perStack);
    EXPECT_EQ(m_Policy.m_Seen.size(), static_cast<size_t>(kThreads * kMessages));
}

// Holds the lock inside a listener, while another thread logs on the same channel, until that
// thread waits for the lock (where the lock says so).
class CHoldingListener : public CCapturingListener
{
public:
    explicit CHoldingListener(CThreadRecursiveMutex& lock) : m_Lock(lock) {}
    void Log(const LogMessageContext_t* context, const char* text) override
    {
        CCapturingListener::Log(context, text);
        // When the end of the line arrives, it signals the test and then waits, lock held, until
        // one other thread contends for the lock. The result records whether that happened.
        if (std::strcmp(text, "end of line\n") == 0)
        {
            m_bHolding.store(true);
            m_bOtherWaited = testsupport::AwaitSectionContenders(&m_Lock.m_CriticalSection, 1);
        }
    }
    CThreadRecursiveMutex& m_Lock;
    std::atomic<bool> m_bHolding{false};
    bool m_bOtherWaited = false;
};

TEST_F(LoggingTest, ConcurrentMessageSeesTheLineStateLeftByTheOneBeforeIt)
{
    // The listener needs the system's own spew lock to watch for a waiter.
    CHoldingListener holding(LoggingSystemInternals::SpewLock(*m_pSystem));
    ILoggingListener* stack[] = {&holding};
    m_pSystem->SetListenerStack(0, stack, 1, &m_Policy);
    const LogChannelId_t channel = Register("Lines");
    m_pSystem->GetChannel(channel)->m_nIndent = 3;
    // Sends the indent and leaves the line open.
    LogText(channel, LS_MESSAGE, "start of line, ");
    std::thread other;
    // Continues the open line, so no indent is sent before it.
    std::thread first([&] { LogText(channel, LS_MESSAGE, "end of line\n"); });
    // Spins until the first message is inside the listener holding the lock, so the second message
    // starts while the lock is held.
    while (!holding.m_bHolding.load())
        std::this_thread::yield();
    // This message waits for the lock while the first is still being written; by the time it
    // gets it, the line has ended, so it starts a new one with the indent.
    other = std::thread([&] { LogText(channel, LS_MESSAGE, "next\n"); });
    first.join();
    other.join();
    EXPECT_TRUE(holding.m_bOtherWaited) << "the second message never waited for the lock";
    // The indent before next shows the line state was read after the lock was taken. Read before,
    // it would have seen the open line and sent no indent.
    EXPECT_EQ(holding.Texts(), (Texts{"   ", "start of line, ", "end of line\n", "   ", "next\n"}));
}

// ---- the dump comment of the abort path ------------------------------------------------------

// The fault reports the dump comment with '|' for each line feed, then ends the child.
[[noreturn]] void CrashAndShowComment(const FatalErrorInfo_t* info)
{
    // Replaces the fault hook with one that prints the dump comment on a single line, so the death
    // test's regular expression can match it. It then ends with code 7 without running exit
    // handlers.
    os::g_Hooks.RaiseAccessFault = [](uint32_t value, const char*)
    {
        std::string comment = MiniDump_GetComment();
        for (char& c : comment)
            c = c == '\n' ? '|' : c;
        std::fprintf(stderr, "fault %08x [%s]\n", value, comment.c_str());
        std::_Exit(7);
    };
    Logging_CrashWithDumpComment(info);
}

TEST(LoggingDeathTest, CrashWritesTheRecordAndItsStringsIntoTheDumpComment)
{
    // The threadsafe style runs the death test in a freshly started process, since earlier tests
    // in this binary have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MiniDumpAdditionalStringData_t block;
    // In the comment, the strings follow the message and a line feed: the message, then the three
    // non-null strings joined.
    LogArgs4_Init(&block, "\nAbortMessage({", "disk full\n", "})\n", nullptr);
    MiniDumpAdditionalStringData_t partial;
    LogArgs4_Init(&partial, "a", nullptr, "c", "d");
    // Only the first two strings count, and the second is null, so only a shows.
    partial.m_nCount = 2;
    struct Case
    {
        const char* message;
        FatalErrorContext_t context;
        const char* expected;
    };
    // A block is read only when the type name is MiniDumpAdditionalStringData_t and the pointer is
    // non-null. A null message is shown as forced dump.
    const Case cases[] = {
        {"error",
         {"MiniDumpAdditionalStringData_t", &block},
         "\\[error\\|\\|AbortMessage\\(\\{disk full\\|\\}\\)\\|\\]"},
        {nullptr, {"MiniDumpAdditionalStringData_t", &partial}, "\\[forced dump\\|a\\]"},
        // No block: no strings, and nothing is read through the null pointer.
        {"assert", {"MiniDumpAdditionalStringData_t", nullptr}, "\\[assert\\|\\]"},
        {"error", {"OtherData_t", &block}, "\\[error\\|\\]"},
        {"error", {nullptr, nullptr}, "\\[error\\|\\]"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.expected);
        // Zeroed, so the fields these cases do not set are empty.
        FatalErrorInfo_t info{};
        info.m_pMessage = c.message;
        info.m_Context = c.context;
        EXPECT_EXIT(CrashAndShowComment(&info), testing::ExitedWithCode(7),
                    std::string("fault deadbeef ") + c.expected);
    }
}

// ---- responses, in child processes ----------------------------------------------------------

struct ResponseCase
{
    std::vector<std::string> args;
    testsupport::Environment env;
    testsupport::ChildStdout stdoutKind;
    int exitCode;
    int breaks;
    std::vector<std::string> outParts; // in standard output, in this order
    std::vector<std::string> errParts; // in standard error, in this order
    std::vector<std::string> absent;   // in neither
};

void RunResponseCases(const std::vector<ResponseCase>& cases)
{
    for (const ResponseCase& c : cases)
    {
        SCOPED_TRACE(testsupport::DescribeChild(c.args, c.env));
        const testsupport::ChildResult result = testsupport::RunProcessChild(c.args, c.env, c.stdoutKind);
        ASSERT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << "\n" << result.err;
        // Breaks are counted from the break lines in standard error.
        EXPECT_EQ(testsupport::CountOf(result.err, "break\n"), c.breaks) << result.err;
        // Each part is searched for from where the previous one was found, so parts must appear in
        // the listed order. Once one is missing, the position is npos and every later part in that
        // list fails too.
        size_t at = 0;
        for (const std::string& part : c.outParts)
        {
            at = result.out.find(part, at);
            EXPECT_NE(at, std::string::npos) << part << " in\n" << result.out;
        }
        at = 0;
        for (const std::string& part : c.errParts)
        {
            at = result.err.find(part, at);
            EXPECT_NE(at, std::string::npos) << part << " in\n" << result.err;
        }
        for (const std::string& part : c.absent)
            EXPECT_EQ((result.out + result.err).find(part), std::string::npos) << part;
    }
}

using testsupport::ChildStdout;
using testsupport::kAccessFault;
const auto kDebugger = testsupport::kPretendDebugger;
// The fatal-error dialog falls back to standard error.
const std::pair<std::string, std::string> kNoDialogs = {"NO_GAME_ASSERT_DIALOG", "1"};

TEST(LoggingResponse, ContinueAndDebuggerReturnOutsideTestMode)
{
    // The child's pending is followed directly by careful, because a warning brings no separating
    // newline. An assert under the pretend debugger returns 1 without a break, and -respond
    // replaces the default policy's answer, even turning an error into a returning call.
    RunResponseCases({
        {{"log", "3", "careful"}, {}, ChildStdout::Pipe, 0, 0, {"pendingcareful", "returned 0"}, {}, {}},
        // The default policy asks an assert for the debugger; the assertion code decides.
        {{"log", "4", "bad state"},
         {kDebugger},
         ChildStdout::Pipe,
         0,
         0,
         {"bad state\n", "returned 1"},
         {},
         {}},
        {{"log", "4", "bad state", "-noassert"}, {}, ChildStdout::Pipe, 0, 0, {"returned 0"}, {}, {}},
        {{"log", "3", "careful", "-respond", "1"},
         {kDebugger},
         ChildStdout::Pipe,
         0,
         1,
         {"returned 1"},
         {},
         {}},
        {{"log", "5", "disk full", "-respond", "0"},
         {},
         ChildStdout::Pipe,
         0,
         0,
         {"disk full\n", "returned 0"},
         {},
         {}},
    });
}

TEST(LoggingResponse, DebuggerInTestModeEndsTheProcess)
{
    // In test mode a debugger response ends the process with code 1 instead of returning. With a
    // debugger present, two breaks are seen.
    RunResponseCases({
        {{"log", "4", "bad state", "-testmode"},
         {},
         ChildStdout::Pipe,
         1,
         0,
         {"bad state\n"},
         {},
         {"returned"}},
        // A break first, and the exit's own break for its non-zero code.
        {{"log", "4", "bad state", "-testmode"}, {kDebugger}, ChildStdout::Pipe, 1, 2, {}, {}, {"returned"}},
        {{"log", "3", "careful", "-testmode", "-respond", "1"},
         {},
         ChildStdout::Pipe,
         1,
         0,
         {},
         {},
         {"returned"}},
    });
}

TEST(LoggingResponse, AbortExitsOrFaultsWithTheDumpComment)
{
    // An abort with output to a pipe or file exits with code 1 and does not fault; in test mode it
    // faults with the dump comment. With no standard output, the text goes to standard error (with
    // a file, line and function header under -location) before the fault. A debugger turns that
    // into a break and an orderly exit.
    RunResponseCases({
        {{"log", "5", "disk full"},
         {},
         ChildStdout::Pipe,
         1,
         0,
         {"pendingdisk full\n"},
         {},
         {"returned", "fault"}},
        {{"log", "5", "disk full"}, {}, ChildStdout::File, 1, 0, {"disk full\n"}, {}, {"fault"}},
        {{"log", "5", "disk full", "-testmode"},
         {},
         ChildStdout::Pipe,
         kAccessFault,
         0,
         {"disk full\n"},
         {"fault 0xdeadbeef -\ncomment [error\n\nAbortMessage({disk full\n})\n]"},
         {"returned"}},
        // Without a usable standard output nor test mode, the user is told; dialogs are off
        // here, so standard error gets the text.
        {{"log", "5", "disk full", "-location", "-nocustomermachine"},
         {kNoDialogs},
         ChildStdout::None,
         kAccessFault,
         0,
         {},
         {"vorl0/child 12 LogAndReport():\ndisk full\n\n",
          "comment [error\n\nAbortMessage({disk full\n})\n]"},
         {}},
        {{"log", "5", "disk full", "-nocustomermachine"},
         {kNoDialogs},
         ChildStdout::None,
         kAccessFault,
         0,
         {},
         {" 0 disk full\n\n", "fault 0xdeadbeef"},
         {}},
        // Under a debugger the text is shown, the thread breaks and the exit is orderly.
        {{"log", "5", "disk full", "-nocustomermachine"},
         {kDebugger, kNoDialogs},
         ChildStdout::None,
         1,
         2,
         {},
         {" 0 disk full\n"},
         {"fault"}},
        {{"log", "5", "x", "-null", "-testmode"},
         {},
         ChildStdout::Pipe,
         kAccessFault,
         0,
         {},
         {"comment [error\n\nAbortMessage({})\n]"},
         {}},
        // The exit is announced on "DeveloperVerbose" only when that channel lets messages through.
        {{"log", "5", "disk full", "-verbose"},
         {},
         ChildStdout::Pipe,
         1,
         0,
         {"disk full\n", "Exiting due to logging LR_ABORT request.\n"},
         {},
         {}},
        {{"log", "5", "disk full"}, {}, ChildStdout::Pipe, 1, 0, {}, {}, {"Exiting due to"}},
        {{"log", "3", "careful", "-respond", "2"},
         {},
         ChildStdout::Pipe,
         1,
         0,
         {"careful"},
         {},
         {"returned"}},
    });
}

TEST(LoggingResponse, TestMonitorSeesTheFatalErrorOnTheDebuggerOutput)
{
    // The prefixes Fatal Error -, ERROR: with a tab, in any case, are stripped before the text
    // goes to the debugger output, while Fatal: alone leaves - disk full. Nothing of it appears
    // without both a break and the variable.
    const std::pair<std::string, std::string> kMonitor = {"ORBEK_TEST_MONITOR_PROCESS", "1"};
    const std::string kHeader = "<dbg>\n</dbg><dbg>FATAL ERROR: </dbg>";
    RunResponseCases({
        {{"log", "5", "Fatal Error - disk full"},
         {kDebugger, kMonitor},
         ChildStdout::Pipe,
         1,
         2,
         {},
         {kHeader + "<dbg>disk full\n</dbg>break\n"},
         {}},
        {{"log", "5", "fatal error - disk full"},
         {kDebugger, kMonitor},
         ChildStdout::Pipe,
         1,
         2,
         {},
         {kHeader + "<dbg>disk full\n</dbg>"},
         {}},
        {{"log", "5", "ERROR:\tdisk full"},
         {kDebugger, kMonitor},
         ChildStdout::Pipe,
         1,
         2,
         {},
         {kHeader + "<dbg>disk full\n</dbg>"},
         {}},
        {{"log", "5", "Fatal: - disk full"},
         {kDebugger, kMonitor},
         ChildStdout::Pipe,
         1,
         2,
         {},
         {kHeader + "<dbg>- disk full\n</dbg>"},
         {}},
        {{"log", "5", "disk full"},
         {kDebugger, kMonitor},
         ChildStdout::Pipe,
         1,
         2,
         {},
         {kHeader + "<dbg>disk full\n</dbg>"},
         {}},
        // Without a break, or without the variable, nothing of it.
        {{"log", "5", "Fatal Error - disk full"},
         {kMonitor},
         ChildStdout::Pipe,
         1,
         0,
         {},
         {},
         {"FATAL ERROR: "}},
        {{"log", "5", "Fatal Error - disk full"},
         {kDebugger},
         ChildStdout::Pipe,
         1,
         2,
         {},
         {},
         {"FATAL ERROR: "}},
    });
}

TEST(LoggingResponse, FullTagPoolEndsTheProcess)
{
    // Filling the tag pool ends the child with code 1 before 81 is printed. In test mode it faults
    // instead, with an error dump comment.
    RunResponseCases({
        {{"tag-overflow"},
         {},
         ChildStdout::Pipe,
         1,
         0,
         {"79,80,CLoggingSystem::AllocTag overflowed!\n"},
         {},
         {"81,"}},
        {{"tag-overflow", "-testmode"},
         {},
         ChildStdout::Pipe,
         kAccessFault,
         0,
         {"CLoggingSystem::AllocTag overflowed!\n"},
         {"comment [error\n"},
         {}},
    });
}

} // namespace
