// Assertions in whole processes: how the kind, the fatal flag, the command line, test mode, the
// debugger, the account, the behaviour mode and the policy's answer decide what is logged, which
// dialog asks, whether the thread breaks and how the process ends; the exit code 0x0A55E127; the
// crash-on-fatal path; and the ignore file beside the executable across runs. Each child runs
// from a folder of its own, beside an SDL2 that lacks its functions, so no real SDL2 box can
// appear; its dialogs answer through a scripted table (tests/fixtures/process_child_assert.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process_child.h"
#include "support/temp_folder.h"
#include "vorl0/os/os.h"

namespace
{

namespace fs = std::filesystem;
using testsupport::ChildResult;
using testsupport::ChildStdout;
using testsupport::Environment;
using testsupport::kAccessFault;
using testsupport::kHost;
using testsupport::Utf8;

// What a parent sees of the exit code 0x0A55E127: all 32 bits from a Windows parent, the low 8
// from a Linux one.
constexpr int kAssertExit = kHost ? 0x27 : 0x0A55E127;

class AssertChildTest : public testsupport::TempFolderTest
{
protected:
    AssertChildTest() : TempFolderTest("vorl0-assert-child-") {}

    void SetUp() override
    {
        TempFolderTest::SetUp();
        fs::create_directories(m_Dir / "lib");
        const std::string program = std::string("process_child") + testsupport::kExeSuffix;
        fs::copy_file(testsupport::TestsFolder() / program, m_Dir / program);
        const fs::path library = (kHost ? m_Dir / "lib" : m_Dir) / os::kSDL2ModuleName;
        fs::copy_file(testsupport::TestsFolder() / (std::string("module_plain") + os::kModuleSuffix),
                      library);
        m_IgnoreFile = m_Dir / "ignored_assertions.txt";
    }

    ChildResult Run(std::vector<std::string> args, Environment env = {},
                    ChildStdout stdoutKind = ChildStdout::Pipe)
    {
        args.insert(args.begin(), "assert");
        if (kHost)
            env.emplace_back("LD_LIBRARY_PATH", Utf8(m_Dir / "lib"));
        env.emplace_back("ASAN_OPTIONS", "handle_segv=0:detect_leaks=0");
        ChildResult result = testsupport::RunChild(
            Utf8(m_Dir / (std::string("process_child") + testsupport::kExeSuffix)), args, env, stdoutKind);
        std::erase(result.out, '\r');
        std::erase(result.err, '\r');
        return result;
    }

    // The lines of the child's report that start with label and a blank, without them.
    static std::vector<std::string> Lines(const std::string& report, const std::string& label)
    {
        std::vector<std::string> lines;
        testsupport::ForEachLabelledLine(report,
                                         [&](const std::string& first, const std::string& rest)
                                         {
                                             if (first == label)
                                                 lines.push_back(rest);
                                         });
        return lines;
    }

    static std::vector<std::string> Severities(const std::string& report)
    {
        std::vector<std::string> severities;
        for (const std::string& line : Lines(report, "log"))
            severities.push_back(line.substr(0, line.find(' ')));
        return severities;
    }

    fs::path m_IgnoreFile;
};

const std::pair<std::string, std::string> kDebugger = testsupport::kPretendDebugger;

const std::string kFullDialog =
    "Assertion Failed|Launch Debugger,Ignore,Ignore For 24 Hours,Ignore This File,Always Ignore,Ignore All Asserts";
const std::string kFullDialogDebugger =
    "Assertion Failed|Break,Ignore,Ignore For 24 Hours,Ignore This File,Always Ignore,Ignore All Asserts";
const std::string kSimpleDialog = "Assertion Failed|Launch Debugger,Ignore,Always Ignore";
const std::string kFatalDialog = "Fatal Error|Launch Debugger,Exit Process";
const std::string kFatalDialogDebugger = "Fatal Error|Break,Exit Process";
const std::string kText =
    "vorl0/child_assert (42) : Assertion Failed in function AssertChild_Run():|ready|child message|";

struct Decision
{
    std::vector<std::string> args; // after "assert"
    bool debugger;
    std::vector<std::string> severities; // of every message logged, in order
    std::string dialog;                  // the SDL box, "box <caption>" for a system box, or ""
    int breaks;
    int exitCode;
    int returned; // the entry point's answer, -1 when it never returned
};

// (kind, fatal, -noassert, -assertbreak, test mode, -ignorecontentasserts, debugger, account,
// mode, policy) -> severity, dialog, break, exit code. Every dialog answers "Ignore" unless the
// row says otherwise; the default mode of code assertions is 6, of content assertions 0.
TEST_F(AssertChildTest, DecisionTable)
{
    const std::vector<std::string> ignore = {"-button", "1005"};
    auto with = [&](std::vector<std::string> args)
    {
        if (std::find(args.begin(), args.end(), "-button") == args.end() &&
            std::find(args.begin(), args.end(), "-nosdl") == args.end())
            args.insert(args.end(), ignore.begin(), ignore.end());
        return args;
    };
    const std::vector<std::string> assertOnly = {"assert"};
    const Decision rows[] = {
        // Code assertions end the process by default, and break under a debugger (at the call
        // site, unless the site says not to).
        {with({}), false, assertOnly, "", 0, kAssertExit, -1},
        {with({}), true, assertOnly, "", 1, 0, 1},
        {with({"-nobreakhere"}), true, assertOnly, "", 0, 0, 1},
        {with({"-respond", "0"}), false, assertOnly, "", 0, kAssertExit, -1},
        // Content assertions only log.
        {with({"-content"}), false, assertOnly, "", 0, 0, 0},
        {with({"-content"}), true, assertOnly, "", 0, 0, 0},
        {with({"-content", "-mode", "6"}), false, assertOnly, "", 0, kAssertExit, -1},
        // "-noassert": a warning and nothing else; the once flag still holds.
        {with({"-noassert"}), false, {"warning"}, "", 0, 0, 0},
        {with({"-noassert", "-once", "-repeat", "2"}), false, {"warning"}, "", 0, 0, 0},
        // A fatal assertion ends the process with code 1, "-noassert" or not.
        {with({"-fatal"}), false, {"error"}, "", 0, 1, -1},
        {with({"-fatal", "-noassert"}), false, {"error"}, "", 0, 1, -1},
        {with({"-fatal"}), true, {"error"}, "", 2, 1, -1},
        {with({"-fatal", "-testmode"}), false, {"error"}, "", 0, kAccessFault, -1},
        // A disabled site's fatal failure is still processed.
        {with({"-fatal", "-disablefirst", "-mode", "0", "-repeat", "2"}),
         false,
         {"assert", "error"},
         "",
         0,
         1,
         0},
        // A policy that lets a fatal failure go on: the fatal-error dialog decides.
        {with({"-fatal", "-respond", "0"}), false, {"error"}, "box Error", 0, 1, -1},
        {with({"-fatal", "-respond", "0", "-nocustomermachine", "-button", "1006"}),
         false,
         {"error"},
         kFatalDialog,
         0,
         1,
         -1},
        {with({"-fatal", "-respond", "0", "-nocustomermachine", "-button", "1006"}),
         true,
         {"error"},
         kFatalDialogDebugger,
         2,
         1,
         -1},
        {with({"-fatal", "-respond", "0", "-nocustomermachine", "-button", "1015"}),
         false,
         {"error"},
         kFatalDialog,
         0,
         kAssertExit,
         -1},
        {with({"-fatal", "-respond", "0", "-emaildumps", "-button", "1006"}),
         false,
         {"error"},
         kFatalDialog,
         0,
         1,
         -1},
        {with({"-fatal", "-respond", "0", "-nocustomermachine", "-dedicated"}),
         false,
         {"error"},
         "",
         0,
         1,
         -1},
        {with({"-fatal", "-respond", "0", "-user", "SYSTEM"}), false, {"error"}, "", 0, 1, -1},
        {with({"-fatal", "-respond", "0", "-testmode"}), true, {"error"}, "", 2, 1, -1},
        // Abort from the policy: the logging system ends the process.
        {with({"-respond", "2"}), false, assertOnly, "", 0, 1, -1},
        // Dialog modes, and the system account, where nobody could answer a dialog.
        {with({"-mode", "2"}), false, assertOnly, kFullDialog, 0, 0, 0},
        {with({"-mode", "2", "-user", "SYSTEM"}), false, assertOnly, "", 0, kAssertExit, -1},
        {with({"-mode", "2", "-user", "SYSTEM"}), true, assertOnly, "", 1, 0, 1},
        {with({"-mode", "2", "-user", ".\\localsystem"}), false, assertOnly, "", 0, kAssertExit, -1},
        {with({"-mode", "2", "-user", "LocalSystem"}), false, assertOnly, kFullDialog, 0, 0, 0},
        {with({"-mode", "2", "-user", "!"}), false, assertOnly, kFullDialog, 0, 0, 0},
        {with({"-mode", "1"}), false, assertOnly, "", 0, 0, 0},
        {with({"-mode", "1"}), true, assertOnly, kFullDialogDebugger, 0, 0, 0},
        {with({"-mode", "3"}), true, assertOnly, kFullDialogDebugger, 0, 0, 0},
        {with({"-content", "-mode", "3"}), false, assertOnly, kSimpleDialog, 0, 0, 0},
        {with({"-mode", "4"}), true, assertOnly, "", 1, kAssertExit, -1},
        {with({"-mode", "5"}), false, assertOnly, "", 0, 0, 0},
        {with({"-mode", "2", "-nosdl"}), false, assertOnly, "box Assertion Failed", 0, 0, 0},
        {with({"-content", "-mode", "3", "-nosdl"}), false, {"assert", "assert"}, "", 0, 0, 0},
        // "-debugbreak" answers a code assertion's dialog at once; "-no_assert_dialog" shows none.
        {with({"-mode", "2", "-debugbreak"}), false, assertOnly, "", 0, 0, 0},
        {with({"-mode", "2", "-debugbreak"}), true, assertOnly, "", 1, 0, 1},
        {with({"-content", "-mode", "2", "-debugbreak"}), false, assertOnly, kFullDialog, 0, 0, 0},
        {with({"-mode", "2", "-no_assert_dialog"}), true, assertOnly, "", 1, 0, 1},
        // "-assertbreak" breaks whatever the mode says.
        {with({"-mode", "4", "-assertbreak"}), true, assertOnly, "", 1, 0, 1},
        {with({"-assertbreak"}), false, assertOnly, "", 0, 0, 0},
        // Test mode: the debugger response ends the process with code 1; a content assertion
        // lowered to a warning by "-ignorecontentasserts" goes on.
        {with({"-testmode"}), false, assertOnly, "", 0, 1, -1},
        {with({"-testmode", "-mode", "2"}), true, assertOnly, "", 2, 1, -1},
        {with({"-content", "-testmode"}), false, assertOnly, "", 0, 1, -1},
        {with({"-content", "-testmode", "-ignorecontentasserts"}), false, {"warning"}, "", 0, 0, 0},
        {with({"-content", "-ignorecontentasserts"}), false, assertOnly, "", 0, 0, 0},
    };
    for (const Decision& row : rows)
    {
        Environment env;
        if (row.debugger)
            env.push_back(kDebugger);
        SCOPED_TRACE(testsupport::DescribeChild(row.args, env));
        const ChildResult result = Run(row.args, env);
        ASSERT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, row.exitCode) << result.err;
        EXPECT_EQ(Severities(result.err), row.severities) << result.err;
        if (!row.severities.empty())
        {
            EXPECT_EQ(Lines(result.err, "log")[0], row.severities[0] + " " + kText);
        }
        std::vector<std::string> dialogs = Lines(result.err, "sdl");
        for (const std::string& box : Lines(result.err, "box"))
            dialogs.push_back("box " + box.substr(0, box.find('|')));
        EXPECT_EQ(dialogs,
                  row.dialog.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.dialog})
            << result.err;
        EXPECT_EQ(testsupport::CountOf(result.err, "break\n"), row.breaks) << result.err;
        const std::vector<std::string> returned = Lines(result.err, "returned");
        if (row.returned < 0)
        {
            EXPECT_TRUE(returned.empty()) << result.err;
        }
        else
        {
            ASSERT_FALSE(returned.empty()) << result.err;
            EXPECT_EQ(returned.back(), std::to_string(row.returned)) << result.err;
        }
    }
}

// Unattended fatal runs fault with the failure in the dump comment: test mode, or no usable
// standard output (the user is told first: a customer machine's plain "Error" box).
TEST_F(AssertChildTest, FatalFaultsWhereCrashOnFatalHolds)
{
    struct Case
    {
        std::vector<std::string> args;
        ChildStdout stdoutKind;
        std::string box;
    };
    const Case cases[] = {
        {{"-fatal", "-testmode"}, ChildStdout::Pipe, ""},
        {{"-fatal"}, ChildStdout::None, "Error"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testsupport::DescribeChild(c.args, {}));
        const ChildResult result = Run(c.args, {}, c.stdoutKind);
        EXPECT_EQ(result.exitCode, kAccessFault) << result.err;
        EXPECT_NE(
            result.err.find("fault 0xdeadbeef -\ncomment [error\n\nAbortMessage({vorl0/child_assert (42) : "
                            "Assertion Failed in function AssertChild_Run():\nready\nchild message\n})\n]"),
            std::string::npos)
            << result.err;
        const std::vector<std::string> boxes = Lines(result.err, "box");
        ASSERT_EQ(boxes.size(), c.box.empty() ? 0u : 1u) << result.err;
        if (!c.box.empty())
        {
            EXPECT_EQ(boxes[0].substr(0, boxes[0].find('|')), c.box);
        }
    }
}

// A failure before the command line exists counts as "-noassert" (there is no logging system
// to tell yet), but only that once: the next failure is processed as the command line says.
TEST_F(AssertChildTest, NoAssertIsNotKeptFromBeforeTheCommandLine)
{
    const ChildResult result = Run({"-mode", "0"}, {{"VORL0_TEST_EARLY_ASSERT", "1"}});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Lines(result.err, "early"), std::vector<std::string>{"0"});
    EXPECT_EQ(Severities(result.err), std::vector<std::string>{"assert"}) << result.err;
}

// ---- the ignore file beside the executable ----------------------------------------------------

constexpr int64_t kNow = 1700000000;

std::string At(int64_t seconds)
{
    return std::to_string(seconds);
}

// "Ignore For 24 Hours" writes the file and ignores the line for the rest of the run; within 24
// hours a later run in mode 3 ignores it without a dialog; after them the entry is dropped and
// the emptied file deleted, and the dialog asks again.
TEST_F(AssertChildTest, IgnoreForADayAcrossRuns)
{
    ChildResult result = Run({"-mode", "2", "-button", "1014", "-repeat", "2", "-now", At(kNow)});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Lines(result.err, "sdl"), std::vector<std::string>{kFullDialog});
    EXPECT_EQ(Severities(result.err), std::vector<std::string>{"assert"}) << result.err;
    EXPECT_EQ(testsupport::ReadFile(Utf8(m_IgnoreFile)), "1\r\n1700000000,86400,42,vorl0/child_assert\r\n");

    result = Run({"-mode", "3", "-button", "1005", "-repeat", "2", "-now", At(kNow + 86000)});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(Lines(result.err, "sdl").empty()) << result.err;
    EXPECT_EQ(Lines(result.err, "returned"), (std::vector<std::string>{"0", "0"}));
    EXPECT_EQ(Severities(result.err), std::vector<std::string>{"assert"}) << result.err;

    result = Run({"-mode", "3", "-button", "1005", "-now", At(kNow + 86401)});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Lines(result.err, "sdl"), std::vector<std::string>{kSimpleDialog});
    EXPECT_FALSE(fs::exists(m_IgnoreFile));
}

// A long file name is stored cut to 259 characters and still found by the next run.
TEST_F(AssertChildTest, IgnoreForADayWithALongFileName)
{
    ChildResult result = Run({"-mode", "2", "-longfile", "-button", "1014", "-now", At(kNow)});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string stored = "vorl0/" + std::string(253, 'f');
    EXPECT_EQ(testsupport::ReadFile(Utf8(m_IgnoreFile)), "1\r\n1700000000,86400,42," + stored + "\r\n");
    result = Run({"-mode", "3", "-longfile", "-button", "1005", "-now", At(kNow + 10)});
    EXPECT_TRUE(Lines(result.err, "sdl").empty()) << result.err;
    EXPECT_EQ(Lines(result.err, "returned"), std::vector<std::string>{"0"});
}

// "-clearassertstate" deletes the file at start-up, before any assertion, and the run then
// neither reads it nor finds anything in it.
TEST_F(AssertChildTest, ClearAssertStateDeletesTheFileAtStart)
{
    std::ofstream(m_IgnoreFile, std::ios::binary) << "1\r\n1700000000,86400,42,vorl0/child_assert\r\n";
    const ChildResult result = Run({"-mode", "3", "-button", "1005", "-now", At(kNow), "-clearassertstate"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Lines(result.err, "sdl"), std::vector<std::string>{kSimpleDialog});
    EXPECT_FALSE(fs::exists(m_IgnoreFile));
}

} // namespace
