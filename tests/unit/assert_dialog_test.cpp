// The assertion dialogs and the response handler, with a scripted SDL table in place of SDL2
// and the hook table's system box. The fatal-error dialog and "Exit Process" end or may end the
// process: assert_process_test runs them in children.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/assert_state.h"
#include "support/hooks.h"
#include "support/scripted_sdl.h"
#include "support/temp_folder.h"
#include "vorl0/assert_internal.h"
#include "vorl0/os/os.h"
#include "vorl0/os/os_hooks.h"

namespace
{

using testsupport::ScopedAssertState;
using testsupport::ScopedScriptedSDL;
using testsupport::ShownButton;
namespace fs = std::filesystem;

using Entries = std::vector<std::string>;

// The file name every dialog here reports. It appears as it stands in the box text, the log line
// and every ignore entry.
const char kFile[] = "vorl0/dialog";

// The two command lines a "Launch Debugger" answer starts, IdeToolStart first and JustInTimeStart
// second, both naming this process's id.
std::string IdeToolStart()
{
    return "vorl0_ideattach.exe -attachtoprocessid " + std::to_string(os::GetCurrentProcessId());
}

std::string JustInTimeStart()
{
    return "vsjitdebugger.exe -p " + std::to_string(os::GetCurrentProcessId());
}

// Checks the counts first, so a missing button fails once instead of indexing past the end. The
// trace then names the index of any button that differs.
void ExpectButtons(const std::vector<ShownButton>& shown, const std::vector<ShownButton>& expected)
{
    ASSERT_EQ(shown.size(), expected.size());
    for (size_t i = 0; i < shown.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(shown[i].flags, expected[i].flags);
        EXPECT_EQ(shown[i].id, expected[i].id);
        EXPECT_EQ(shown[i].text, expected[i].text);
    }
}

// ---- what the boxes show ------------------------------------------------------------------

TEST(AssertDialogs, FullAndSimpleDialogsShowTheirButtons)
{
    // Runs once without and once with a pretended debugger; only the first button's label changes
    // between them.
    for (const bool debugger : {false, true})
    {
        SCOPED_TRACE(debugger);
        ScopedAssertState state;
        state.AllowSDL();
        // The script presses Ignore, so both dialogs return false and add no ignore entries.
        ScopedScriptedSDL sdl({ASSERT_BUTTON_IGNORE});
        testsupport::ScopedHooks hooks;
        hooks.PretendDebugger(debugger);
        int window = 0;
        // Any distinct pointer serves as the focused window, since the test checks only that it
        // becomes each box's owner.
        sdl.m_pFocus = reinterpret_cast<SDL_Window*>(&window);
        // Trailing blanks and line breaks of the text are not shown.
        EXPECT_FALSE(DoAssertDialog(0, kFile, 9, "Assertion Failed in function F():\nx\n \t\r\n", nullptr));
        EXPECT_FALSE(DoSimpleAssertDialog(1, kFile, 9, "short", nullptr));
        ASSERT_EQ(sdl.m_Shown.size(), 2u);
        const char* breakText = debugger ? "Break" : "Launch Debugger";
        for (const testsupport::ShownBox& box : sdl.m_Shown)
        {
            EXPECT_EQ(box.title, "Assertion Failed");
            EXPECT_EQ(box.flags, 0x80u);
            EXPECT_FALSE(box.colorScheme);
            EXPECT_EQ(box.owner, reinterpret_cast<SDL_Window*>(&window));
        }
        // The message is the "File:", "Line:" and "Expr:" lines, with the text's trailing "\n
        // \t\r\n" cut so that it ends at "x".
        EXPECT_EQ(sdl.m_Shown[0].message,
                  "File: vorl0/dialog\nLine: 9\nExpr: Assertion Failed in function F():\nx");
        // Each expected button is {flags, id, text}. The full dialog shows six buttons, and the
        // simple one keeps only Break, Ignore and Always Ignore with the same flags and ids.
        ExpectButtons(sdl.m_Shown[0].buttons, {{1, 1006, breakText},
                                               {2, 1005, "Ignore"},
                                               {0, 1014, "Ignore For 24 Hours"},
                                               {0, 1002, "Ignore This File"},
                                               {0, 1009, "Always Ignore"},
                                               {0, 1008, "Ignore All Asserts"}});
        EXPECT_EQ(sdl.m_Shown[1].message, "File: vorl0/dialog\nLine: 9\nExpr: short");
        ExpectButtons(sdl.m_Shown[1].buttons,
                      {{1, 1006, breakText}, {2, 1005, "Ignore"}, {0, 1009, "Always Ignore"}});
        // Pressing Ignore writes no entry, and with SDL usable the system box is never used.
        EXPECT_TRUE(ScopedAssertState::IgnoreEntries().empty());
        EXPECT_TRUE(hooks.m_Boxes.empty());
    }
}

// Button -> response -> effect. The grab of a grabbed window is released for the box and given
// back, except after a break.
class AssertDialogAnswers : public testsupport::TempFolderTest
{
protected:
    AssertDialogAnswers() : TempFolderTest("vorl0-assert-dialog-") {}
};

TEST_F(AssertDialogAnswers, EachButtonDoesWhatItSays)
{
    // One row per answer: the button the script presses, what showing the box returns, the
    // assertion kind and the pretended debugger, then every effect expected.
    struct Case
    {
        int32_t button;
        int showResult;
        uint32_t kind;
        bool debugger;
        bool result;
        Entries entries;
        bool ignoreAll;
        std::vector<std::string> started;
        bool grabBack;
        bool stored; // a 24-hour entry in the file
    };
    // Entries read as file, first and last line, then a count, where -1 stands for no limit. A
    // whole-file entry has -1 in both line places.
    const std::string line = std::string(kFile) + " 9 9 -1";
    const std::string wholeFile = std::string(kFile) + " -1 -1 -1";
    const Case cases[] = {
        // "Launch Debugger" starts one; a code assertion then breaks at its call site anyway.
        {1006, 0, 0, false, true, {}, false, {IdeToolStart(), JustInTimeStart()}, false, false},
        {1006, 0, 1, false, false, {}, false, {IdeToolStart(), JustInTimeStart()}, false, false},
        {1006, 0, 1, true, true, {}, false, {}, false, false},
        {1005, 0, 0, false, false, {}, false, {}, true, false},
        {1009, 0, 0, false, false, {line}, false, {}, true, false},
        {1002, 0, 1, false, false, {wholeFile}, false, {}, true, false},
        {1008, 0, 0, false, false, {}, true, {}, true, false},
        {1014, 0, 0, false, false, {line}, false, {}, true, true},
        // Unknown buttons, and a box that could not be shown, count as "Break".
        {4242, 0, 0, true, true, {}, false, {}, false, false},
        {1005, -1, 0, true, true, {}, false, {}, false, false},
    };
    // Every row uses the same ignore file in the test's own folder, and each row removes it at the
    // end so the next starts without it.
    const std::string ignoreFile = testsupport::Utf8(m_Dir / "ignored_assertions.txt");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "button " << c.button << " show " << c.showResult << " kind "
                                        << c.kind << " debugger " << c.debugger);
        ScopedAssertState state;
        state.AllowSDL();
        ScopedAssertState::UseIgnoreFile(ignoreFile.c_str());
        ScopedScriptedSDL sdl({c.button});
        sdl.m_nShowResult = c.showResult;
        int window = 0;
        SDL_Window* grabbed = reinterpret_cast<SDL_Window*>(&window);
        sdl.m_pGrabbed = grabbed;
        testsupport::ScopedHooks hooks;
        hooks.PretendDebugger(c.debugger);

        // A true result means the assertion breaks. In the rows, only the Break answers, an
        // unknown button and a box that could not be shown give true; "Launch Debugger" gives true
        // except for kind 1 without a debugger.
        EXPECT_EQ(DoAssertDialog(c.kind, kFile, 9, "text", nullptr), c.result);
        EXPECT_EQ(ScopedAssertState::IgnoreEntries(), c.entries);
        // Ignore All sets the kAssertIgnoreAllBit, and every other row must leave the word at 0.
        EXPECT_EQ(CAssertGlobals::Get()->m_nIgnoreAll.load(), c.ignoreAll ? kAssertIgnoreAllBit : 0u);
        std::vector<std::string> started;
        for (const testsupport::StartedProcess& process : hooks.m_Started)
            started.push_back(process.commandLine);
        EXPECT_EQ(started, c.started);
        // A release to 0 always comes first; a grab back to 1 follows only in rows that don't
        // break. For example, button 1005 gives {{window, 0}, {window, 1}}.
        std::vector<std::pair<SDL_Window*, int>> grabs = {{grabbed, 0}};
        if (c.grabBack)
            grabs.push_back({grabbed, 1});
        EXPECT_EQ(sdl.m_GrabCalls, grabs);
        // Only the 24-hour answer both leaves an entry findable in g_IgnoredAssertionsFile and
        // creates the file on disk.
        EXPECT_EQ(IgnoredAssertions_Find(&g_IgnoredAssertionsFile, kFile, 9) != nullptr, c.stored);
        EXPECT_EQ(fs::exists(m_Dir / "ignored_assertions.txt"), c.stored);
        fs::remove(m_Dir / "ignored_assertions.txt");
    }
}

// SDL is used only when its table has the box and its video part runs (or starts now).
TEST(AssertDialogs, SDLOnlyWhenItsVideoPartRuns)
{
    // Whether the SDL table and its ShowMessageBox are present, what SDL_WasInit reports and
    // SDL_Init returns, and whether AllowSDL is skipped; then whether SDL showed the box and which
    // init flags were asked for.
    struct Case
    {
        bool table;
        bool showFunction;
        uint32_t wasInit;
        int initResult;
        bool noDialogEnvironment;
        bool sdlBox;
        std::vector<uint32_t> inits;
    };
    // When WasInit reports 0x20, the box shows with no init. When it reports 0, SDL_Init is asked
    // for 0x20 and the box shows only if that returns 0. A missing table or function, or a state
    // without AllowSDL, falls back to the system box.
    const Case cases[] = {
        {true, true, 0x20, 0, false, true, {}},    {true, true, 0, 0, false, true, {0x20}},
        {true, true, 0, -1, false, false, {0x20}}, {false, true, 0x20, 0, false, false, {}},
        {true, false, 0x20, 0, false, false, {}},  {true, true, 0x20, 0, true, false, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.table << c.showFunction << " " << c.wasInit << " "
                                        << c.initResult << " " << c.noDialogEnvironment);
        ScopedAssertState state;
        if (!c.noDialogEnvironment)
            state.AllowSDL();
        ScopedScriptedSDL sdl({ASSERT_BUTTON_IGNORE});
        if (!c.table)
            sdl.RemoveTable();
        if (!c.showFunction)
            sdl.RemoveFunction(PLAT_SDL_ShowMessageBox);
        sdl.m_nWasInit = c.wasInit;
        sdl.m_nInitResult = c.initResult;
        testsupport::ScopedHooks hooks;
        EXPECT_FALSE(DoAssertDialog(0, kFile, 9, "the text", nullptr));
        EXPECT_EQ(sdl.m_Shown.size(), c.sdlBox ? 1u : 0u);
        EXPECT_EQ(sdl.m_InitCalls, c.inits);
        // Without SDL the system box asks, with the failure text as it is.
        ASSERT_EQ(hooks.m_Boxes.size(), c.sdlBox ? 0u : 1u);
        if (!c.sdlBox)
        {
            EXPECT_EQ(hooks.m_Boxes[0].caption, "Assertion Failed");
            EXPECT_EQ(hooks.m_Boxes[0].text, "the text");
        }
    }
}

// The system box's Cancel, Try Again and Continue: Cancel always ignores the line, Continue
// breaks, anything else ignores this time.
TEST(AssertDialogs, SystemBoxAnswers)
{
    // Static so that the captureless hook lambda can read the scripted answer and record the
    // flags.
    static int s_nAnswer = 0;
    static uint32_t s_nFlags = 0;
    struct Case
    {
        int answer;
        bool result;
        Entries entries;
        size_t started;
    };
    // 2, 10 and 11 are the Windows box results for Cancel, Try Again and Continue, and -1 is
    // outside them. Only Continue breaks, and breaking without a debugger starts the two debugger
    // processes.
    const Case cases[] = {
        {2, false, {std::string(kFile) + " 9 9 -1"}, 0},
        {11, true, {}, 2},
        {10, false, {}, 0},
        {-1, false, {}, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.answer);
        ScopedAssertState state;
        testsupport::ScopedHooks hooks;
        s_nAnswer = c.answer;
        os::g_Hooks.ShowMessageBox = [](const char*, const char*, uint32_t flags)
        {
            s_nFlags = flags;
            return s_nAnswer;
        };
        EXPECT_EQ(DoAssertDialog(0, kFile, 9, "text", nullptr), c.result);
        // Every row shows the system box with the same flags, whatever the answer.
        EXPECT_EQ(s_nFlags, 0x1006u);
        EXPECT_EQ(ScopedAssertState::IgnoreEntries(), c.entries);
        EXPECT_EQ(hooks.m_Started.size(), c.started);
    }
}

// Without SDL the short dialog is a log line, and the answer is whether a debugger is there.
TEST(AssertDialogs, SimpleDialogWithoutSDLLogsALine)
{
    // With no SDL allowed, the result is simply whether a debugger is pretended. Neither a box nor
    // a break call happens either way.
    for (const bool debugger : {false, true})
    {
        ScopedAssertState state;
        testsupport::ScopedHooks hooks;
        hooks.PretendDebugger(debugger);
        EXPECT_EQ(DoSimpleAssertDialog(0, kFile, 9, "text", nullptr), debugger);
        ASSERT_EQ(state.m_Listener.m_Entries.size(), 1u);
        EXPECT_EQ(state.m_Listener.m_Entries[0].text, "Assertion Failure: vorl0/dialog (9)\n\ttext\n");
        EXPECT_EQ(state.m_Listener.m_Entries[0].context.m_nChannelId, LOG_ASSERT);
        EXPECT_EQ(state.m_Listener.m_Entries[0].context.m_nSeverity, LS_ASSERT);
        EXPECT_TRUE(hooks.m_Boxes.empty());
        EXPECT_EQ(hooks.m_Breaks, 0);
    }
}

// ---- the response handler ---------------------------------------------------------------------

TEST(AssertResponses, EachResponseDoesWhatItSays)
{
    // The response and ignore count put in the record, the assertion kind and the pretended
    // debugger; then the result, the entries, the ignore-all bit, whether the warning is logged,
    // and how many SDL dialogs appear.
    struct Case
    {
        int32_t response;
        int32_t count;
        uint32_t kind;
        bool debugger;
        bool result;
        Entries entries;
        bool ignoreAll;
        bool warning;
        size_t dialogs;
    };
    const std::string file = kFile;
    const Case cases[] = {
        {0, 1, 0, false, true, {}, false, false, 0},
        {0, 1, 2, false, false, {}, false, false, 0},
        {0, 1, 2, true, true, {}, false, false, 0},
        // "Ignore" with the usual count adds nothing: the same assertion asks again.
        {1, 1, 0, false, false, {}, false, false, 0},
        {1, 3, 0, false, false, {file + " 9 9 2"}, false, false, 0},
        {2, 1, 0, false, false, {file + " 9 9 -1"}, false, false, 0},
        {3, 1, 0, false, false, {file + " -1 -1 -1"}, false, false, 0},
        {4, 1, 0, false, false, {}, true, false, 0},
        {5, 2, 0, false, false, {file + " 7 11 -1"}, false, false, 0},
        // Asked again: the full dialog, whose "Ignore" answers.
        {10, 1, 1, false, false, {}, false, false, 1},
        {-1, 1, 0, false, true, {}, false, true, 0},
        {7, 1, 0, false, true, {}, false, true, 0},
        {11, 1, 0, false, true, {}, false, true, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "response " << c.response << " count " << c.count);
        ScopedAssertState state;
        state.AllowSDL();
        ScopedScriptedSDL sdl({ASSERT_BUTTON_IGNORE});
        testsupport::ScopedHooks hooks;
        hooks.PretendDebugger(c.debugger);
        // The record holds the file, line, text, response, count and kind, then a 1 and a null
        // pointer that every row shares. HandleAssertDialogResponse answers whether to break.
        AssertDialogResponse_t record = {kFile, 9, "text", c.response, c.count, c.kind, 1, nullptr};
        EXPECT_EQ(HandleAssertDialogResponse(&record), c.result);
        EXPECT_EQ(ScopedAssertState::IgnoreEntries(), c.entries);
        EXPECT_EQ(CAssertGlobals::Get()->m_nIgnoreAll.load(), c.ignoreAll ? kAssertIgnoreAllBit : 0u);
        EXPECT_EQ(sdl.m_Shown.size(), c.dialogs);
        // Unknown responses, -1, 7 and 11 here, break and log this warning on the general channel.
        // Every other row logs nothing.
        if (c.warning)
        {
            ASSERT_EQ(state.m_Listener.m_Entries.size(), 1u);
            EXPECT_EQ(state.m_Listener.m_Entries[0].text,
                      "DoAssertDialog: invalid Assert response returned from dialog/qmconsole - breaking to "
                      "debugger");
            EXPECT_EQ(state.m_Listener.m_Entries[0].context.m_nChannelId, LOG_GENERAL);
            EXPECT_EQ(state.m_Listener.m_Entries[0].context.m_nSeverity, LS_WARNING);
        }
        else
        {
            EXPECT_TRUE(state.m_Listener.m_Entries.empty());
        }
    }
}

} // namespace
