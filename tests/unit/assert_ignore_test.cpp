// The in-memory ignore list and the 24-hour ignore file, read and written in a folder of each
// test's own. The file beside the executable, across runs, is tested in assert_process_test.
#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/allocator_swap.h"
#include "support/assert_state.h"
#include "support/death.h"
#include "support/hooks.h"
#include "support/scripted_sdl.h"
#include "support/temp_folder.h"
#include "vorl0/assert_internal.h"
#include "vorl0/os/os_hooks.h"

namespace
{

namespace fs = std::filesystem;
using testsupport::ScopedAssertState;
using Entries = std::vector<std::string>;

AssertDialogResponse_t Record(const char* file, uint32_t line)
{
    return {file, line, "text", -1, 1, 0, 1, nullptr};
}

// ---- the in-memory list -------------------------------------------------------------------

TEST(AssertIgnoreList, EntriesIgnoreTheirLinesOrTheirWholeFile)
{
    ScopedAssertState state;
    AssertDialogResponse_t alpha = Record("vorl0/Alpha.cpp", 10);
    AssertDialogResponse_t beta = Record("vorl0/beta.cpp", 50);
    AssertDialogResponse_t gamma = Record("vorl0/gamma.cpp", 1);
    Assert_IgnoreLines(&alpha, 0, -1);
    Assert_IgnoreLines(&beta, 2, -1);
    Assert_IgnoreFile(&gamma);
    EXPECT_EQ(ScopedAssertState::IgnoreEntries(),
              (Entries{"vorl0/gamma.cpp -1 -1 -1", "vorl0/beta.cpp 48 52 -1", "vorl0/Alpha.cpp 10 10 -1"}));
    struct Query
    {
        const char* file;
        int32_t line;
        bool ignored;
    };
    const Query queries[] = {
        {"vorl0/alpha.cpp", 10, true}, {"VORL0/ALPHA.CPP", 10, true},   {"vorl0/Alpha.cpp", 11, false},
        {"vorl0/beta.cpp", 47, false}, {"vorl0/beta.cpp", 48, true},    {"vorl0/beta.cpp", 52, true},
        {"vorl0/beta.cpp", 53, false}, {"vorl0/gamma.cpp", 9999, true}, {"vorl0/gamma.cpp2", 1, false},
        {"vorl0/gamma", 1, false},
    };
    for (int round = 0; round < 2; ++round) // unlimited entries stay
    {
        for (const Query& q : queries)
            EXPECT_EQ(Assert_IsIgnored(q.file, q.line), q.ignored) << q.file << " " << q.line;
    }
}

// A limited entry ignores while its count lasts; its last match removes it, and the walk then
// goes on to older entries.
TEST(AssertIgnoreList, LimitedEntriesRunOut)
{
    ScopedAssertState state;
    AssertDialogResponse_t record = Record("vorl0/limited.cpp", 4);
    Assert_IgnoreLines(&record, 0, 3);
    EXPECT_TRUE(Assert_IsIgnored("vorl0/limited.cpp", 4));
    EXPECT_TRUE(Assert_IsIgnored("vorl0/limited.cpp", 4));
    EXPECT_EQ(ScopedAssertState::IgnoreEntries(), Entries{"vorl0/limited.cpp 4 4 1"});
    EXPECT_FALSE(Assert_IsIgnored("vorl0/limited.cpp", 4));
    EXPECT_TRUE(ScopedAssertState::IgnoreEntries().empty());
    EXPECT_FALSE(Assert_IsIgnored("vorl0/limited.cpp", 4));

    Assert_IgnoreFile(&record);
    Assert_IgnoreLines(&record, 0, 1);
    EXPECT_TRUE(Assert_IsIgnored("vorl0/limited.cpp", 4));
    EXPECT_EQ(ScopedAssertState::IgnoreEntries(), Entries{"vorl0/limited.cpp -1 -1 -1"});
}

// A name longer than an entry keeps is compared within what it keeps, so the entry still
// ignores it.
TEST(AssertIgnoreList, LongFileNamesAreStillIgnored)
{
    ScopedAssertState state;
    const std::string longName = "vorl0/" + std::string(600, 'd') + "/file.cpp";
    AssertDialogResponse_t record = Record(longName.c_str(), 8);
    Assert_IgnoreLines(&record, 0, -1);
    EXPECT_TRUE(Assert_IsIgnored(longName.c_str(), 8));
    EXPECT_FALSE(Assert_IsIgnored(longName.substr(0, 400).c_str(), 8));
    EXPECT_FALSE(Assert_IsIgnored(longName.c_str(), 9));
}

// ---- the ignore file ------------------------------------------------------------------------

constexpr int64_t kNow = 1700000000;

class AssertIgnoreFile : public testsupport::TempFolderTest
{
protected:
    AssertIgnoreFile() : TempFolderTest("vorl0-ignore-file-") {}

    void SetUp() override
    {
        // Saved first: TearDown puts it back even when the folder below cannot be made.
        m_SavedCalendar = os::g_Hooks.GetCalendarTime;
        TempFolderTest::SetUp();
        m_Path = m_Dir / "ignored_assertions.txt";
        m_PathText = testsupport::Utf8(m_Path);
        ScopedAssertState::UseIgnoreFile(m_PathText.c_str());
        s_nNow = kNow;
        os::g_Hooks.GetCalendarTime = [] { return s_nNow; };
    }
    void TearDown() override
    {
        os::g_Hooks.GetCalendarTime = m_SavedCalendar;
        TempFolderTest::TearDown();
    }

    void Write(const std::string& text) { std::ofstream(m_Path, std::ios::binary) << text; }
    std::string Read() { return testsupport::ReadFile(m_PathText); }

    // The store's entries in list order: start,duration,line,file.
    static Entries Stored()
    {
        Entries entries;
        for (const AssertTimedIgnore_t* entry = g_IgnoredAssertionsFile.m_pHead; entry;
             entry = entry->m_pNext)
            entries.push_back(std::to_string(entry->m_nStartTime) + "," + std::to_string(entry->m_nDuration) +
                              "," + std::to_string(entry->m_nLine) + "," + entry->m_szFile);
        return entries;
    }

    static inline int64_t s_nNow = kNow;
    ScopedAssertState m_State;
    fs::path m_Path;
    std::string m_PathText;
    int64_t (*m_SavedCalendar)() = nullptr;
};

TEST_F(AssertIgnoreFile, WritesTheVersionLineAndEntriesNewestFirst)
{
    Assert_IgnorePersistently("vorl0/a.cpp", 12);
    EXPECT_EQ(Read(), "1\r\n1700000000,86400,12,vorl0/a.cpp\r\n");
    s_nNow = kNow + 5;
    Assert_IgnorePersistently("vorl0/b.cpp", 7);
    EXPECT_EQ(Read(), "1\r\n1700000005,86400,7,vorl0/b.cpp\r\n1700000000,86400,12,vorl0/a.cpp\r\n");
    // This run ignores both lines from now on.
    EXPECT_EQ(ScopedAssertState::IgnoreEntries(), (Entries{"vorl0/b.cpp 7 7 -1", "vorl0/a.cpp 12 12 -1"}));
    EXPECT_TRUE(Assert_IsIgnored("vorl0/a.cpp", 12));

    // A later run reads them back in file order.
    ScopedAssertState::UseIgnoreFile(m_PathText.c_str());
    LoadIgnoredAssertions(&g_IgnoredAssertionsFile);
    EXPECT_EQ(Stored(), (Entries{"1700000005,86400,7,vorl0/b.cpp", "1700000000,86400,12,vorl0/a.cpp"}));
}

// Live entries are kept; expired, future and negative-length ones are dropped and the file
// rewritten, or deleted when nothing is left. Damaged lines are passed over.
TEST_F(AssertIgnoreFile, LoadKeepsLiveEntriesAndRewritesWithoutTheRest)
{
    struct Case
    {
        std::string text;
        Entries stored;
        const char* after; // the file afterwards; null: deleted; "=": unchanged
    };
    const Case cases[] = {
        {"1\r\n1699990000,86400,12,vorl0/a.cpp\r\n", {"1699990000,86400,12,vorl0/a.cpp"}, "="},
        {"1\n1699990000,86400,12,vorl0/a.cpp", {"1699990000,86400,12,vorl0/a.cpp"}, "="},
        {"\r\n\r\n1\r\n\r\n1699990000,86400,5,a,b.cpp\r\n", {"1699990000,86400,5,a,b.cpp"}, "="},
        // The file is the rest of the line, whatever it holds.
        {"1\r\n1699990000,86400,5,1699990001,86400,6,x.cpp\r\n",
         {"1699990000,86400,5,1699990001,86400,6,x.cpp"},
         "="},
        // Its end is now: still running.
        {"1\r\n1699913600,86400,7,edge.cpp\r\n", {"1699913600,86400,7,edge.cpp"}, "="},
        {std::string("1\r\n1699990000,86400,8,a.cpp") + '\0' + "1699990000,86400,9,b.cpp\r\n",
         {"1699990000,86400,8,a.cpp", "1699990000,86400,9,b.cpp"},
         "="},
        {"1\r\n1600000000,86400,1,old.cpp\r\n1699990000,86400,2,live.cpp\r\n",
         {"1699990000,86400,2,live.cpp"},
         "1\r\n1699990000,86400,2,live.cpp\r\n"},
        {"1\r\n1800000000,86400,3,future.cpp\r\n", {}, nullptr},
        {"1\r\n1699990000,-5,5,a.cpp\r\n1699990000,86400,6,b.cpp\r\n",
         {"1699990000,86400,6,b.cpp"},
         "1\r\n1699990000,86400,6,b.cpp\r\n"},
        // A damaged line does not cost the entries after it.
        {"1\r\nnot an entry\r\n1699990000,86400\r\n1699990000,86400,5,live.cpp\r\n1600000000,86400,6,old.cpp\r\n",
         {"1699990000,86400,5,live.cpp"},
         "1\r\n1699990000,86400,5,live.cpp\r\n"},
        {"1\r\ngarbage\r\n", {}, "="},
        // Another version's file is neither read nor rewritten.
        {"2\r\n1699990000,86400,5,a.cpp\r\n1600000000,1,1,x\r\n", {}, "="},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        Write(c.text);
        ScopedAssertState::UseIgnoreFile(m_PathText.c_str());
        LoadIgnoredAssertions(&g_IgnoredAssertionsFile);
        EXPECT_EQ(Stored(), c.stored);
        if (!c.after)
        {
            EXPECT_FALSE(fs::exists(m_Path));
        }
        else
        {
            EXPECT_EQ(Read(), std::string(c.after) == "=" ? c.text : std::string(c.after));
        }
        // Read once per run.
        Write("1\r\n1699990000,86400,99,late.cpp\r\n");
        LoadIgnoredAssertions(&g_IgnoredAssertionsFile);
        EXPECT_EQ(Stored(), c.stored);
    }
}

// "Ignore For 24 Hours" again renews an entry with less than 24 hours left, and leaves a longer
// one alone.
TEST_F(AssertIgnoreFile, ReselectingRenewsOnlyAShorterEntry)
{
    Write("1\r\n1699990000,86400,12,a.cpp\r\n");
    Assert_IgnorePersistently("A.CPP", 12);
    EXPECT_EQ(Read(), "1\r\n1700000000,86400,12,a.cpp\r\n");

    const std::string longer = "1\r\n1699990000,200000,12,a.cpp\r\n";
    Write(longer);
    ScopedAssertState::UseIgnoreFile(m_PathText.c_str());
    Assert_IgnorePersistently("a.cpp", 12);
    EXPECT_EQ(Read(), longer);
    EXPECT_EQ(Stored(), Entries{"1699990000,200000,12,a.cpp"});
}

// A name longer than the 259 characters an entry keeps finds its entry again: choosing the
// ignore twice keeps one entry, and a later run still finds it.
TEST_F(AssertIgnoreFile, LongFileNamesDoNotAddDuplicates)
{
    const std::string longName = "vorl0/" + std::string(300, 'n') + ".cpp";
    Assert_IgnorePersistently(longName.c_str(), 3);
    Assert_IgnorePersistently(longName.c_str(), 3);
    const std::string kept = longName.substr(0, 259);
    EXPECT_EQ(Read(), "1\r\n1700000000,86400,3," + kept + "\r\n");
    ScopedAssertState::UseIgnoreFile(m_PathText.c_str());
    LoadIgnoredAssertions(&g_IgnoredAssertionsFile);
    EXPECT_NE(IgnoredAssertions_Find(&g_IgnoredAssertionsFile, longName.c_str(), 3), nullptr);
    EXPECT_EQ(IgnoredAssertions_Find(&g_IgnoredAssertionsFile, longName.c_str(), 4), nullptr);
}

// A folder in the file's place reports no usable size: nothing is read or allocated from it, and
// the ignore is kept for this run.
TEST_F(AssertIgnoreFile, AFolderInPlaceOfTheFileIsUnreadable)
{
    fs::create_directory(m_Path);
    fs::create_directory(m_Path / "inner");
    LoadIgnoredAssertions(&g_IgnoredAssertionsFile);
    EXPECT_TRUE(Stored().empty());
    Assert_IgnorePersistently("vorl0/folder.cpp", 3);
    EXPECT_TRUE(Assert_IsIgnored("vorl0/folder.cpp", 3));
    EXPECT_EQ(Stored(), Entries{"1700000000,86400,3,vorl0/folder.cpp"});
    EXPECT_TRUE(fs::is_directory(m_Path));
}

TEST_F(AssertIgnoreFile, AnUnwritablePlaceKeepsTheIgnoreInMemory)
{
    const std::string missing = testsupport::Utf8(m_Dir / "missing" / "ignored_assertions.txt");
    ScopedAssertState::UseIgnoreFile(missing.c_str());
    Assert_IgnorePersistently("vorl0/memory.cpp", 4);
    EXPECT_FALSE(fs::exists(m_Dir / "missing"));
    EXPECT_TRUE(Assert_IsIgnored("vorl0/memory.cpp", 4));
    EXPECT_EQ(Stored(), Entries{"1700000000,86400,4,vorl0/memory.cpp"});
}

bool RaiseAt(AssertSite_t* site, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const bool result = Assert_Failed(site, nullptr, 0, ASSERT_BEHAVIOUR_DIALOG_ALLOWED, format, &args);
    va_end(args);
    return result;
}

// In mode 3 a stored line is ignored for the rest of the run without a dialog; other lines ask.
TEST_F(AssertIgnoreFile, ModeThreeConsultsTheStore)
{
    ScopedAssertState state(3, 0);
    ScopedAssertState::UseIgnoreFile(m_PathText.c_str());
    state.AllowSDL();
    state.m_Policy.m_Response = LR_DEBUGGER;
    testsupport::ScopedScriptedSDL sdl({ASSERT_BUTTON_IGNORE});
    static const char kStoredFile[] = "vorl0/stored.cpp";
    Write("1\r\n1699990000,86400,21,VORL0/STORED.CPP\r\n");

    AssertSite_t* stored = Assert_FindOrAddSiteRecord(0, kStoredFile, 21, "F", "stored");
    EXPECT_FALSE(RaiseAt(stored, "first"));
    EXPECT_EQ(state.m_Listener.m_Entries.size(), 1u);
    EXPECT_TRUE(sdl.m_Shown.empty());
    EXPECT_EQ(ScopedAssertState::IgnoreEntries(), Entries{"vorl0/stored.cpp 21 21 -1"});
    EXPECT_FALSE(RaiseAt(stored, "second"));
    EXPECT_EQ(state.m_Listener.m_Entries.size(), 1u);

    AssertSite_t* other = Assert_FindOrAddSiteRecord(0, kStoredFile, 22, "F", "other");
    EXPECT_FALSE(RaiseAt(other, "asks"));
    ASSERT_EQ(sdl.m_Shown.size(), 1u);
    EXPECT_EQ(sdl.m_Shown[0].buttons.size(), 3u); // the short dialog
    EXPECT_EQ(state.m_Listener.m_Entries.size(), 2u);
}

// ---- a heap that fails ------------------------------------------------------------------------

const std::string kTwoStoredEntries =
    "1\r\n1699990000,86400,1,vorl0/one.cpp\r\n1699990000,86400,2,vorl0/two.cpp\r\n";

// Under a debugger the report returns and the request is made again: whatever fails, the file
// keeps what it held, the new entry joins it, and this run ignores the line.
TEST_F(AssertIgnoreFile, AFailedRequestIsReportedAndNothingStoredIsLost)
{
    const struct
    {
        const char* name;
        uint64_t size;
        int failing;
    } cases[] = {
        {"in-memory entry", sizeof(AssertIgnoreEntry_t), 1},
        {"file buffer", kTwoStoredEntries.size() + 1, 1},
        {"first stored entry", sizeof(AssertTimedIgnore_t), 1},
        {"second stored entry", sizeof(AssertTimedIgnore_t), 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScopedAssertState::UseIgnoreFile(m_PathText.c_str());
        Write(kTwoStoredEntries);
        testsupport::CountdownFailingAlloc failing;
        testsupport::ScopedHooks hooks;
        hooks.PretendDebugger(true);
        {
            testsupport::ScopedAllocatorSwap swap(failing);
            failing.Arm(c.failing, testsupport::CountdownFailingAlloc::kOnlyTheNth, c.size);
            Assert_IgnorePersistently("vorl0/new.cpp", 3);
            failing.Disarm();
        }
        EXPECT_EQ(failing.Failed(), 1);
        EXPECT_EQ(hooks.m_Breaks, 1);
        EXPECT_EQ(Read(), "1\r\n1700000000,86400,3,vorl0/new.cpp\r\n1699990000,86400,1,vorl0/one.cpp\r\n"
                          "1699990000,86400,2,vorl0/two.cpp\r\n");
        EXPECT_TRUE(Assert_IsIgnored("vorl0/new.cpp", 3));
        ScopedAssertState::ForgetIgnores();
    }
}

// Without a debugger a load that cannot have its memory ends the process before anything is
// written: the file still holds every entry.
TEST_F(AssertIgnoreFile, ALoadThatCannotHaveItsMemoryEndsInTheReportAndKeepsTheFile)
{
    const struct
    {
        const char* name;
        uint64_t size;
    } cases[] = {
        {"file buffer", kTwoStoredEntries.size() + 1},
        {"stored entry", sizeof(AssertTimedIgnore_t)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Write(kTwoStoredEntries);
        EXPECT_EXIT(
            {
                testsupport::FailingAllocatorOfTheChild().Arm(
                    1, testsupport::CountdownFailingAlloc::kFromTheNthOn, c.size);
                Assert_IgnorePersistently("vorl0/new.cpp", 3);
                std::_Exit(0);
            },
            testing::ExitedWithCode(1), testsupport::OutOfMemoryReport(c.size));
        EXPECT_EQ(Read(), kTwoStoredEntries);
    }
}

} // namespace
