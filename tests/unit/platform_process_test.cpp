// Process control: every end of the process is observed from outside, in a child process that
// reports its debugger breaks and deliberate faults on stderr (tests/fixtures/process_child.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/hooks.h"
#include "support/process_child.h"
#include "vorl0/os/os.h"
#include "vorl0/os/os_hooks.h"
#include "vorl0/os/os_sync.h"
#include "vorl0/platform.h"

namespace
{

using testsupport::CountOf;
using testsupport::kAccessFault;
using testsupport::RunProcessChild;

const std::pair<std::string, std::string> kDebugger = testsupport::kPretendDebugger;

struct EndCase
{
    std::vector<std::string> args;
    testsupport::Environment env;
    int exitCode;
    int breaks;
    const char* fault; // the fault line on stderr, or null for none
};

void RunEndCases(const std::vector<EndCase>& cases)
{
    for (const EndCase& c : cases)
    {
        SCOPED_TRACE(testsupport::DescribeChild(c.args, c.env));
        const testsupport::ChildResult result = RunProcessChild(c.args, c.env);
        ASSERT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_EQ(CountOf(result.err, "break\n"), c.breaks) << result.err;
        EXPECT_EQ(result.err.find(c.fault ? c.fault : "fault") != std::string::npos, c.fault != nullptr)
            << result.err;
        // Every ending flushes the streams first; a fault of a debug exit happens after that (and
        // wine may report it on the same output).
        EXPECT_EQ(c.fault ? result.out.substr(0, 7) : result.out, "pending");
    }
}

TEST(PlatformEndProcess, EndsWithTheCodeAndBreaksOnlyForErrors)
{
    RunEndCases({
        {{"end", "0"}, {kDebugger}, 0, 0, nullptr},
        {{"end", "3"}, {kDebugger}, 3, 1, nullptr},
        {{"end", "3"}, {}, 3, 0, nullptr},
        {{"end-with-error"}, {kDebugger}, 1, 1, nullptr},
        // A hidden debugger is never broken into.
        {{"end", "3", "-stealthdebugger"}, {kDebugger}, 3, 0, nullptr},
    });
}

TEST(PlatformEndProcess, DebugExitModes)
{
    RunEndCases({
        {{"end", "0", "-debug_exitprocess", "1"}, {}, 0, 0, nullptr},
        {{"end", "2", "-debug_exitprocess", "1"}, {}, kAccessFault, 0, "fault 0xdeadbeef exitprocess_2\n"},
        {{"end", "0", "-debug_exitprocess", "666"}, {}, 0, 0, nullptr},
        {{"end", "2", "-debug_exitprocess", "666"}, {}, kAccessFault, 0, "fault 0x00000000 -\n"},
        {{"end", "0", "-debug_exitprocess", "777"}, {}, kAccessFault, 0, "fault 0x00000000 -\n"},
        {{"end", "0", "-debug_exitprocess", "5"}, {}, kAccessFault, 0, "fault 0xdeadbeef exitprocess_0\n"},
        {{"end", "9", "-DEBUG_EXITPROCESS", "5"}, {}, kAccessFault, 0, "fault 0xdeadbeef exitprocess_9\n"},
        // Debug exits asked for break into a debugger on a clean exit too.
        {{"end", "0", "-debug_exitprocess", "1"}, {kDebugger}, 0, 1, nullptr},
        {{"end", "2", "-debug_exitprocess", "1"},
         {kDebugger},
         kAccessFault,
         1,
         "fault 0xdeadbeef exitprocess_2\n"},
        // No value, no number, zero or negative: a normal end.
        {{"end", "4", "-debug_exitprocess"}, {}, 4, 0, nullptr},
        {{"end", "4", "-debug_exitprocess", "abc"}, {}, 4, 0, nullptr},
        {{"end", "4", "-debug_exitprocess", "0"}, {}, 4, 0, nullptr},
        {{"end", "4", "-debug_exitprocess", "-5"}, {}, 4, 0, nullptr},
        // The environment alone, and the option's value over the environment's.
        {{"end", "0"}, {{"DEBUG_EXITPROCESS", "777"}}, kAccessFault, 0, "fault 0x00000000 -\n"},
        {{"end", "6"}, {{"DEBUG_EXITPROCESS", "-3"}}, 6, 0, nullptr},
        {{"end", "0", "-debug_exitprocess", "1"}, {{"DEBUG_EXITPROCESS", "777"}}, 0, 0, nullptr},
        {{"end", "0", "-debug_exitprocess"},
         {{"DEBUG_EXITPROCESS", "777"}},
         kAccessFault,
         0,
         "fault 0x00000000"},
    });
}

// The first ending thread is inside its debugger break when a second thread ends the process:
// the second skips every hook and ends with its own code.
TEST(PlatformEndProcess, ConcurrentSecondEndingSkipsTheHooks)
{
    RunEndCases({
        {{"end-race"}, {kDebugger}, 4, 1, nullptr},
    });
}

struct FatalCase
{
    std::vector<std::string> args;
    testsupport::Environment env;
    testsupport::ChildStdout stdoutKind;
    int exitCode;
};

// The fatal exit faults for unattended and test runs; a usable standard output or a debugger
// gets an orderly exit with code 1. Its text goes through the logging system: to standard
// output, and into the dump comment of a fault.
TEST(PlatformFatalExit, FaultsOrExitsByTheCrashOnFatalRule)
{
    using testsupport::ChildStdout;
    const std::pair<std::string, std::string> kNoDialogs = {"NO_GAME_ASSERT_DIALOG", "1"};
    const FatalCase cases[] = {
        {{"fatal"}, {}, ChildStdout::Pipe, 1},
        {{"fatal"}, {}, ChildStdout::File, 1},
        {{"fatal", "-testmode"}, {}, ChildStdout::Pipe, kAccessFault},
        {{"fatal"}, {{"ORBEK_TESTMODE", ""}}, ChildStdout::Pipe, kAccessFault},
        // Without a usable standard output the user is told, here on standard error: no "Error"
        // box of a customer machine, and no dialog.
        {{"fatal", "-nocustomermachine"}, {kNoDialogs}, ChildStdout::None, kAccessFault},
        {{"fatal", "-nocustomermachine"}, {kDebugger, kNoDialogs}, ChildStdout::None, 1},
        {{"fatal", "-testmode"}, {kDebugger}, ChildStdout::Pipe, kAccessFault},
        {{"fatal", "-stealthdebugger", "-nocustomermachine"},
         {kDebugger, kNoDialogs},
         ChildStdout::None,
         kAccessFault},
        {{"fatal", "-stealthdebugger"}, {kDebugger}, ChildStdout::Pipe, 1},
    };
    for (const FatalCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.args.back() << " env " << c.env.size() << " stdout "
                                        << static_cast<int>(c.stdoutKind));
        const testsupport::ChildResult result = RunProcessChild(c.args, c.env, c.stdoutKind);
        ASSERT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        // wine may report a fault on the same output, after the text.
        const std::string expectedOut = "pendingfatal: disk full 7\n";
        if (c.stdoutKind != ChildStdout::None)
        {
            EXPECT_EQ(result.out.substr(0, expectedOut.size()), expectedOut);
        }
        if (c.exitCode == kAccessFault)
        {
            EXPECT_NE(result.err.find(
                          "fault 0xdeadbeef -\ncomment [error\n\nAbortMessage({fatal: disk full 7\n})\n]"),
                      std::string::npos)
                << result.err;
        }
    }
}

// Before the logging system has its "General" channel, the text goes to standard error.
TEST(PlatformFatalExit, BeforeLoggingTheTextGoesToStandardError)
{
    using testsupport::ChildStdout;
    const FatalCase cases[] = {
        {{"fatal-before-logging"}, {}, ChildStdout::Pipe, 1},
        {{"fatal-before-logging", "-testmode"}, {}, ChildStdout::Pipe, kAccessFault},
    };
    for (const FatalCase& c : cases)
    {
        SCOPED_TRACE(c.args.back());
        const testsupport::ChildResult result = RunProcessChild(c.args, c.env, c.stdoutKind);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_EQ(result.err.find("fatal: disk full 7\n"), 0u) << result.err;
        if (c.exitCode == 1)
        {
            EXPECT_EQ(result.out, "pending");
        }
    }
}

TEST(PlatformQuestions, TestModeCustomerMachineContentAssertsAndDebugger)
{
    struct Case
    {
        std::vector<std::string> args;
        testsupport::Environment env;
        const char* answers;
    };
    const Case cases[] = {
        {{"questions"}, {}, "testmode=0 customer=1 content=0 debugger=0 crash=0"},
        {{"questions", "-testmode"}, {}, "testmode=1 customer=1 content=0 debugger=0 crash=1"},
        {{"questions", "-TestMode"}, {}, "testmode=1 customer=1 content=0 debugger=0 crash=1"},
        // An empty but existing variable is enough.
        {{"questions"}, {{"ORBEK_TESTMODE", ""}}, "testmode=1 customer=1 content=0 debugger=0 crash=1"},
        {{"questions", "-retail"}, {}, "testmode=0 customer=1 content=0 debugger=0 crash=0"},
        {{"questions", "-retail", "-nocustomermachine"},
         {},
         "testmode=0 customer=0 content=0 debugger=0 crash=0"},
        {{"questions", "-ignorecontentasserts"}, {}, "testmode=0 customer=1 content=1 debugger=0 crash=0"},
        {{"questions"}, {kDebugger}, "testmode=0 customer=1 content=0 debugger=1 crash=0"},
        {{"questions", "-stealthdebugger"},
         {kDebugger},
         "testmode=0 customer=1 content=0 debugger=0 crash=0"},
        {{"questions", "-testmode"}, {kDebugger}, "testmode=1 customer=1 content=0 debugger=1 crash=1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.answers);
        const testsupport::ChildResult result = RunProcessChild(c.args, c.env);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, std::string("pending\n") + c.answers + "\n");
    }
}

// The library reads the process's own command line: Windows quoting on win64, the arguments
// quoted the same way on the host.
TEST(PlatformProcessCommandLine, GlobalCommandLineHoldsTheProcessArguments)
{
    const testsupport::ChildResult result =
        RunProcessChild({"command-line", "a b", "", "-x", "tab\there", "back\\slash"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string expectedArguments = "<command-line>\n<a b>\n<>\n<-x>\n<tab\there>\n<back\\slash>\n";
    ASSERT_GE(result.out.size(), expectedArguments.size());
    EXPECT_EQ(result.out.substr(result.out.size() - expectedArguments.size()), expectedArguments);
    EXPECT_NE(result.out.find(" command-line \"a b\" \"\" -x \"tab\there\" back\\slash\n"), std::string::npos)
        << result.out;
}

#if !defined(_WIN32)
// Console control events arrive as SIGINT and SIGTERM on the host and end the process with
// code 1 after flushing its streams.
TEST(PlatformConsoleControl, SignalsEndTheProcessWithError)
{
    for (const char* signal : {"int", "term"})
    {
        SCOPED_TRACE(signal);
        const testsupport::ChildResult result = RunProcessChild({"signal", signal}, {kDebugger});
        EXPECT_EQ(result.exitCode, 1) << result.err;
        EXPECT_EQ(result.out, "pending");
        EXPECT_EQ(CountOf(result.err, "break\n"), 1);
    }
}
#endif

// ---- in this process ------------------------------------------------------------------------

TEST(PlatformDebugger, AttachStartsTheToolsInOrderAndWaits)
{
    testsupport::ScopedHooks hooks;
    const std::string pid = std::to_string(os::GetCurrentProcessId());
    const std::string ideTool = "vorl0_ideattach.exe -attachtoprocessid " + pid;
    const std::string justInTime = "vsjitdebugger.exe -p " + pid;

    Plat_AttachDebugger(false, false);
    ASSERT_EQ(hooks.m_Started.size(), 2u);
    EXPECT_EQ(hooks.m_Started[0].commandLine, justInTime);
    EXPECT_EQ(hooks.m_Started[0].style, uint32_t{os::kProcessDetached});
    EXPECT_EQ(hooks.m_Started[0].waitMs, 0xFFFFFFFFu);
    EXPECT_EQ(hooks.m_Started[1].commandLine, ideTool);
    EXPECT_EQ(hooks.m_Started[1].style, uint32_t{os::kProcessHidden});
    EXPECT_EQ(hooks.m_Started[1].waitMs, 30000u);

    hooks.m_Started.clear();
    Plat_AttachDebugger(false, true);
    ASSERT_EQ(hooks.m_Started.size(), 2u);
    EXPECT_EQ(hooks.m_Started[0].commandLine, ideTool);
    EXPECT_EQ(hooks.m_Started[1].commandLine, justInTime);
    EXPECT_EQ(hooks.m_Breaks, 0);

    // Already attached: nothing starts.
    hooks.m_Started.clear();
    hooks.PretendDebugger(true);
    Plat_AttachDebugger(true, false);
    EXPECT_TRUE(hooks.m_Started.empty());
    EXPECT_EQ(hooks.m_Breaks, 0);
}

std::vector<uint32_t>* g_pSleeps;
int g_nChecksUntilAttached;

TEST(PlatformDebugger, AttachWaitsUpTo301ChecksAndBreaksOnArrival)
{
    testsupport::ScopedHooks hooks;
    std::vector<uint32_t> sleeps;
    g_pSleeps = &sleeps;
    os::g_Hooks.Sleep = [](uint32_t ms) { g_pSleeps->push_back(ms); };
    os::g_Hooks.IsDebuggerPresent = [] { return --g_nChecksUntilAttached <= 0; };

    // The first check happens before the tools start; the debugger appears at the fourth.
    g_nChecksUntilAttached = 4;
    Plat_AttachDebugger(true, false);
    EXPECT_EQ(hooks.m_Breaks, 1);
    EXPECT_EQ(sleeps, std::vector<uint32_t>({200, 200}));

    sleeps.clear();
    hooks.m_Breaks = 0;
    g_nChecksUntilAttached = 1000000;
    Plat_AttachDebugger(true, false);
    EXPECT_EQ(hooks.m_Breaks, 0);
    EXPECT_EQ(sleeps.size(), 301u);
}

TEST(PlatformDebugger, AppVerifierSetUpNeedsADebuggerAndItsModule)
{
    testsupport::ScopedHooks hooks;
    hooks.PretendDebugger(true);
    Plat_SetupAppVerifier();
    EXPECT_TRUE(hooks.m_Started.empty()); // "vrfcore" is not loaded yet

    ASSERT_NE(Plat_LoadModule("vrfcore", nullptr), nullptr);
    Plat_SetupAppVerifier();
    ASSERT_EQ(hooks.m_Started.size(), 1u);
    EXPECT_EQ(hooks.m_Started[0].commandLine,
              "vorl0_ideattach.exe -appverifier_setup " + std::to_string(os::GetCurrentProcessId()));
    EXPECT_EQ(hooks.m_Started[0].style, uint32_t{os::kProcessExecHidden});

    hooks.PretendDebugger(false);
    Plat_SetupAppVerifier();
    EXPECT_EQ(hooks.m_Started.size(), 1u);
}

TEST(PlatformDebugger, OutputIsCutAt1000BytesAndBreakMessagesBreak)
{
    testsupport::ScopedHooks hooks;
    const std::string longText(1500, 'x');
    Plat_DebuggerPrintf("%s|", longText.c_str());
    EXPECT_EQ(hooks.m_DebuggerOutput, std::string(999, 'x'));

    Plat_DebuggerBreakMsg("warning %d\n", 1);
    EXPECT_EQ(hooks.m_Breaks, 0);
    hooks.PretendDebugger(true);
    Plat_DebuggerBreakMsg("warning %d\n", 2);
    EXPECT_EQ(hooks.m_Breaks, 1);
}

#if !defined(_WIN32)
// A Windows process object goes with its handles; a host child that nobody waited for to its
// end would stay a zombie until this process exits. Every row ends with no child left at all.
TEST(PlatformStartProcess, NoChildIsLeftUnreaped)
{
    ASSERT_EQ(os::g_Hooks.StartProcess, os::kDefaultHooks.StartProcess);
    ASSERT_EQ(testsupport::ChildrenLeft(0), "") << "a child of an earlier test";
    struct Case
    {
        const char* commandLine;
        uint32_t style;
        uint32_t waitMs;
    };
    const Case cases[] = {
        {"true", os::kProcessExecHidden, 0},
        {"sleep 0.3", os::kProcessExecHidden, 0},
        // The wait runs out while the program still runs.
        {"sleep 0.3", os::kProcessHidden, 10},
        // Waited for to the end: the wait itself reaps it.
        {"true", os::kProcessHidden, 10000},
        {"true", os::kProcessDetached, os::kWaitInfinite},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.commandLine << " style " << c.style << " wait " << c.waitMs);
        ASSERT_TRUE(os::StartProcess(c.commandLine, c.style, c.waitMs));
        EXPECT_EQ(testsupport::ChildrenLeft(10000), "");
    }
}
#endif

} // namespace
