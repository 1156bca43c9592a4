/*
 * Exercises a thread library from the outside: CThread objects whose Start runs Init on a new
 * thread and waits for its verdict before Run and OnExit, per-thread records with small ids and
 * attach/detach hooks, raw thread creation with an optional argument copy, naming, and process
 * opening. Failure paths are forced by swapping entries of the process-wide os::g_Hooks table or
 * the allocator for the length of a test; each test restores what it swapped. Tests share process
 * state such as the main thread's record and OS name, so they put back whatever they change. Death
 * tests run their body in a child process and check its exit code and standard error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "support/allocator_swap.h"
#include "support/death.h"
#include "support/hooks.h"
#include "support/os_probe.h"
#include "vorl0/fibertools.h"
#include "vorl0/fibertools_stack.h"
#include "vorl0/memalloc.h"
#include "vorl0/os/os.h"
#include "vorl0/os/os_hooks.h"
#include "vorl0/threadtools_thread.h"
#include "vorl0/threadtools_thread_internal.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Polls until done() holds, at most a few seconds; false when it never did.
template <typename Done>
bool WaitUntil(const Done& done)
{
    // The deadline is checked only after done() has failed, so a condition that is already true
    // returns at once, and the loop sleeps 1 ms between polls to leave the processor to the thread
    // being watched.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (!done())
    {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A thread whose steps record what happened and where.
class RecordingThread : public CThread
{
public:
    // Everything Init records is read from the new thread itself, so tests can compare it with
    // what the starter sees: the thread id, whether GetCurrent already points at this object, the
    // OS and record names, the priority and a stack address. Returning m_bInitResult lets a test
    // make Start fail.
    bool Init() override
    {
        m_InitThread = Thread_GetCurrentThreadId();
        m_bCurrentInInit = CThread::GetCurrent() == this;
        m_OsName = testsupport::CurrentOsThreadName();
        m_Priority = os::GetThreadPriority(os::GetCurrentThreadPseudoHandle());
        // FindByHandle with a null handle is used throughout these tests to look up the calling
        // thread's own record; when none is found the record name stays empty and the name checks
        // fail.
        if (ThreadRecord_t* record = ThreadRecord_FindByHandle(nullptr))
            m_RecordName = record->m_szName;
        // Init's frame lies below the frame of the thread's entry routine, which is what
        // GetStackTop is rounded from; the stack-top test uses this address as a lower bound.
        m_StackProbe = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        // Tests read m_Steps only after Join or after IsAlive reported the thread gone, so the new
        // thread has finished writing it by then.
        m_Steps += "I";
        return m_bInitResult;
    }
    int32_t Run() override
    {
        m_Steps += "R";
        m_RunThread = Thread_GetCurrentThreadId();
        // With m_bHold set, Run spins so that the test can observe a thread that is still running;
        // clearing the flag from the test thread lets Run return.
        while (m_bHold.load())
            std::this_thread::yield();
        // The value Run returns becomes the exit code reported by GetExitCode; the default 7 is
        // what the start-protocol test expects.
        return m_nRunResult;
    }
    void OnExit() override
    {
        m_Steps += "X";
        // OnExit also runs on the new thread, so GetCurrent must still name this object there.
        m_bCurrentInExit = CThread::GetCurrent() == this;
    }

    bool m_bInitResult = true;
    int32_t m_nRunResult = 7;
    std::atomic<bool> m_bHold{false};
    std::string m_Steps;
    std::string m_OsName;
    std::string m_RecordName;
    uint32_t m_InitThread = 0;
    uint32_t m_RunThread = 0;
    // 99 lies outside every priority the priority test expects, so a thread whose Init never ran
    // cannot pass that check by accident.
    int m_Priority = 99;
    bool m_bCurrentInInit = false;
    bool m_bCurrentInExit = false;
    uintptr_t m_StackProbe = 0;
};

// ---- CThread: the start protocol ----------------------------------------------------------

TEST(CThreadTest, StartRunsInitRunAndExitOnTheNewThreadAndJoinGivesTheExitCode)
{
    RecordingThread thread;
    // A never-started object has no handle, which is also the state Join returns it to.
    EXPECT_EQ(thread.GetThreadHandle(), nullptr);
    ASSERT_TRUE(thread.Start());
    EXPECT_NE(thread.GetThreadId(), 0u);
    EXPECT_TRUE(thread.Join());
    EXPECT_EQ(thread.m_Steps, "IRX");
    EXPECT_EQ(thread.m_InitThread, thread.GetThreadId());
    EXPECT_EQ(thread.m_RunThread, thread.GetThreadId());
    // Init ran on the started thread and not on the test thread that called Start.
    EXPECT_NE(thread.m_InitThread, Thread_GetCurrentThreadId());
    EXPECT_TRUE(thread.m_bCurrentInInit);
    EXPECT_TRUE(thread.m_bCurrentInExit);
    EXPECT_EQ(thread.GetExitCode(), 7);
    EXPECT_EQ(thread.GetThreadHandle(), nullptr) << "Join closes and clears the handle";
    EXPECT_TRUE(thread.Join()) << "nothing left to wait for";
    // The test thread was not started through CThread, so no current object is recorded for it.
    EXPECT_EQ(CThread::GetCurrent(), nullptr);
}

TEST(CThreadTest, StackTopIsTheEntryStackPointerRoundedUpToAPageAndAbove)
{
    RecordingThread thread;
    ASSERT_TRUE(thread.Start());
    thread.Join();
    const uint64_t top = thread.GetStackTop();
    // Example: an entry stack pointer of 0x12345F80 would round up to 0x12346000, a multiple of
    // 4096.
    EXPECT_EQ(top % 4096, 0u);
    EXPECT_GT(top, thread.m_StackProbe) << "Init runs below the entry's frame";
    // The top must lie within 64 KiB above Init's frame, so it is derived from the entry's stack
    // pointer and not from some distant end of the stack.
    EXPECT_LT(top - thread.m_StackProbe, 64u * 1024);
}

TEST(CThreadTest, AStartedThreadCannotStartAgainUntilJoinedEvenAfterItEnded)
{
    RecordingThread thread;
    thread.m_bHold = true;
    ASSERT_TRUE(thread.Start());
    // While Run is held in its loop, a second Start is refused.
    EXPECT_FALSE(thread.Start()) << "running";
    thread.m_bHold = false;
    // Ended but not joined: the handle is still open, so a second start would lose it.
    ASSERT_TRUE(WaitUntil([&] { return !thread.IsAlive(); }));
    const HANDLE handle = thread.GetThreadHandle();
    EXPECT_NE(handle, nullptr);
    EXPECT_FALSE(thread.Start()) << "ended, not joined";
    // The refused Start leaves the open handle exactly as it was, so Join can still wait on and
    // close it.
    EXPECT_EQ(thread.GetThreadHandle(), handle);
    EXPECT_TRUE(thread.Join());
    // Clearing the steps makes the second run's IRX the only thing checked.
    thread.m_Steps.clear();
    EXPECT_TRUE(thread.Start()) << "joined: the object can run a thread again";
    EXPECT_TRUE(thread.Join());
    EXPECT_EQ(thread.m_Steps, "IRX");
}

TEST(CThreadTest, AnEndedThreadNeverJoinedClosesItsHandleWhenDestroyed)
{
    // Every started thread takes a fiber record; the record pool grows by whole blocks, each
    // record with its event, and keeps them.
    Fiber_Release(Fiber_Create(0, 0));
    // The count is taken after the warm-up above, so growth of the record pool does not count
    // against the threads.
    const int handlesBefore = testsupport::OpenHandleCount();
    // Each thread ends without being joined and the object is deleted; if destruction left the
    // handle open, eight handles would remain.
    for (int i = 0; i < 8; ++i)
    {
        auto* thread = new RecordingThread;
        ASSERT_TRUE(thread->Start());
        ASSERT_TRUE(WaitUntil([&] { return !thread->IsAlive(); }));
        EXPECT_NE(thread->GetThreadHandle(), nullptr) << "open until Join or destruction";
        EXPECT_EQ(thread->m_Steps, "IRX");
        delete thread;
    }
    // OpenHandleCount reports a negative value where the platform has no handle count, and then
    // the check is skipped.
    if (handlesBefore < 0)
        GTEST_SKIP() << "no handle count on this target";
    // A margin below 4 absorbs handles that other tests' late-ending threads close or open
    // meanwhile, while eight leaked handles would exceed it.
    EXPECT_LT(testsupport::OpenHandleCount() - handlesBefore, 4) << "eight threads' handles stayed open";
}

TEST(CThreadTest, IsAliveAsksTheThreadNotItsExitCode)
{
    RecordingThread thread;
    thread.m_nRunResult = 259; // the value GetExitCodeThread reports for a running thread
    thread.m_bHold = true;
    // A never-started object has no thread to ask, so IsAlive is false.
    EXPECT_FALSE(thread.IsAlive()) << "not started";
    ASSERT_TRUE(thread.Start());
    EXPECT_TRUE(thread.IsAlive());
    thread.m_bHold = false;
    // If IsAlive compared the exit code with 259, this thread would look alive forever and the
    // wait would time out.
    EXPECT_TRUE(WaitUntil([&] { return !thread.IsAlive(); }))
        << "an ended thread with exit code 259 is not alive";
    thread.Join();
    // The exit code is still readable after Join closed the handle.
    EXPECT_EQ(thread.GetExitCode(), 259);
}

TEST(CThreadTest, InitFailureFailsTheStartWithItsMessage)
{
    RecordingThread thread;
    thread.m_bInitResult = false;
    // Start writes its failure message to standard error, which is captured here to check the
    // text.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(thread.Start());
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Thread failed to initialize\n"), std::string::npos) << out;
    EXPECT_EQ(thread.m_Steps, "I") << "neither Run nor OnExit";
    // A failed start leaves the object as if it was never started: no handle and a thread id of 0.
    EXPECT_EQ(thread.GetThreadHandle(), nullptr);
    EXPECT_EQ(thread.GetThreadId(), 0u);
}

// A failed start may be followed at once by the object's destruction: the thread, woken starter
// or not, must not touch the object after it has said that Init failed. Starter and thread share
// one processor so that the woken starter often runs before the thread goes on.
class FailingInitThread : public CThread
{
public:
    // ShareOneProcessor is called on the new thread right before Init reports failure, and Init
    // returns false so every Start of this class fails.
    bool Init() override
    {
        testsupport::ShareOneProcessor();
        return false;
    }
    int32_t Run() override { return 0; }
};

// Each of the 200 rounds deletes the object right after Start returns false, so any thread still
// reading the object after reporting failure would be working on freed memory many times over.
TEST(CThreadRace, AFailedStartMayDestroyTheObjectAtOnce)
{
    std::thread starter(
        []
        {
            testsupport::ShareOneProcessor();
            for (int round = 0; round < 200; ++round)
            {
                auto* thread = new FailingInitThread;
                EXPECT_FALSE(thread->Start());
                delete thread;
            }
        });
    starter.join();
}

// A starter that gives up before Init ends: the thread may not touch the starter's state or run.
class SlowInitThread : public RecordingThread
{
public:
    // Init first announces that it entered, then spins until the test releases it, and only then
    // marks that it finished; it returns true, so only the starter's timeout makes Start fail.
    bool Init() override
    {
        m_bInInit = true;
        while (!m_bRelease.load())
            std::this_thread::yield();
        m_bInitDone = true;
        return true;
    }
    // The starter waits only 20 ms for Init's verdict instead of the default wait, so it gives up
    // long before the test releases Init.
    bool WaitForStartSignal(CThreadSyncEvent* initEvent) override { return initEvent->Wait(20); }

    std::atomic<bool> m_bInInit{false};
    std::atomic<bool> m_bRelease{false};
    std::atomic<bool> m_bInitDone{false};
};

TEST(CThreadTest, AnInitOutlastingTheWaitFailsTheStartAndTheThreadThenStops)
{
    testing::internal::CaptureStderr();
    auto* thread = new SlowInitThread;
    // Start returns false once the 20 ms wait has passed, while the thread is still inside Init.
    EXPECT_FALSE(thread->Start());
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Thread failed to initialize\n"), std::string::npos);
    // On a busy machine the thread may reach Init only after the starter gave up.
    EXPECT_TRUE(WaitUntil([&] { return thread->m_bInInit.load(); }));
    // After giving up, the starter keeps no handle to the thread.
    EXPECT_EQ(thread->GetThreadHandle(), nullptr);
    // Let Init end; the thread must see that its starter gave up and not run.
    thread->m_bRelease = true;
    ASSERT_TRUE(WaitUntil([&] { return thread->m_bInitDone.load(); }));
    // The 50 ms grace gives the thread time to go on to Run or OnExit if it wrongly ignored its
    // starter's verdict.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(thread->m_Steps, "") << "Run and OnExit never ran";
    // The object is deleted only after Init returned, because Init reads the object's flags until
    // then.
    delete thread;
}

// Set in the death-test child once Start has returned and its message is flushed; both the
// terminate handler and the held rethrow wait on it.
std::atomic<bool> g_bStartReturned{false};

class ThrowingInitThread : public CThread
{
public:
    // Init throws a plain int, which no handler in the library is expected to swallow.
    bool Init() override { throw 5; }
    int32_t Run() override { return 0; }
};

// The exception goes on and ends the process, but only after it let the starter go: the starter's
// report must come first. The process is held at the rethrow (the second raise) until then.
[[noreturn]] void StartAThreadWhoseInitThrows()
{
    // The terminate handler waits up to 10 seconds for the starter's report and then leaves with
    // code 3, the code the death test expects; std::_Exit skips static destructors and atexit
    // handlers.
    std::set_terminate(
        []
        {
            const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
            while (!g_bStartReturned.load() && Clock::now() < deadline)
                std::this_thread::yield();
            std::_Exit(3);
        });
    testsupport::HoldCxxRaise(2, &g_bStartReturned);
    auto* thread = new ThrowingInitThread;
    const bool started = thread->Start();
    // The line is what the death test's pattern matches; it is flushed before the flag is set so
    // that it reaches standard error before the process can end.
    std::fprintf(stderr, "start returned %d\n", started ? 1 : 0);
    std::fflush(stderr);
    g_bStartReturned = true;
    // The child is meant to end only through the terminate handler, so the function never returns.
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(CThreadDeathTest, AnInitThatThrowsSignalsTheStarterThenRethrows)
{
    // The threadsafe style runs the child by re-executing the test binary, so the child starts
    // without the parent's other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Code 3 shows that the exception reached terminate, and "start returned 0" shows that Start
    // had returned false before that.
    EXPECT_EXIT(StartAThreadWhoseInitThrows(), testing::ExitedWithCode(3), "start returned 0");
}

TEST(CThreadTest, PriorityInRangeIsSetAndOtherValuesAreIgnored)
{
    const struct
    {
        int32_t requested;
        int expected;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {-1, -1}, {-2, -2}, {3, 0}, {-3, 0}, {15, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.requested);
        RecordingThread thread;
        // The second argument of Start is the requested priority.
        ASSERT_TRUE(thread.Start(0, c.requested));
        thread.Join();
        // m_Priority was read inside Init, so the priority must already be applied before Init
        // runs.
        EXPECT_EQ(thread.m_Priority, c.expected);
    }
}

TEST(CThreadTest, NamesAreKeptTo31CharactersAndGivenToTheOs)
{
    const struct
    {
        const char* name;
        const char* kept;
    } cases[] = {
        {"Worker-0123456789-abcdefghijklmnopqrstuv", "Worker-0123456789-abcdefghijklm"},
        // A character that the 31st byte would split is left out whole: the name stays text.
        {"Worker-0123456789-abcdefghijkl\xC3\xA9-tail", "Worker-0123456789-abcdefghijkl"},
        {"Worker-0123456789-abcdefghijk\xE2\x82\xAC-tail", "Worker-0123456789-abcdefghijk"},
        {"Worker-0123456789-abcdefghijk\xC3\xA9-tail", "Worker-0123456789-abcdefghijk\xC3\xA9"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Worked cut: the first name is 40 bytes and keeps its first 31; in the second and third
        // the cut lands inside a multi-byte character, so 30 and 29 bytes stay; in the fourth the
        // character ends exactly at byte 31 and is kept.
        const std::string kept = c.kept;
        RecordingThread thread;
        // SetName before Start truncates right away, as GetName shows.
        thread.SetName(c.name);
        EXPECT_EQ(std::string(thread.GetName()), kept);
        ASSERT_TRUE(thread.Start());
        thread.Join();
        // The record name was read inside Init, so the name is in the record before Init runs.
        EXPECT_EQ(thread.m_RecordName, kept);
#if defined(_WIN32)
        EXPECT_EQ(thread.m_OsName, kept);
#else
        EXPECT_EQ(thread.m_OsName, kept.substr(0, 15)) << "the host's OS keeps 15 bytes";
#endif
    }
}

class NamingThread : public CThread
{
public:
    // Run announces that it is running, waits until the test has renamed it, and then reads both
    // names on itself.
    int32_t Run() override
    {
        m_bRunning = true;
        while (!m_bRenamed.load())
            std::this_thread::yield();
        m_OsName = testsupport::CurrentOsThreadName();
        m_RecordName = ThreadRecord_FindByHandle(nullptr)->m_szName;
        return 0;
    }
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bRenamed{false};
    std::string m_OsName;
    std::string m_RecordName;
};

TEST(CThreadTest, SetNameRenamesARunningThread)
{
    NamingThread thread;
    thread.SetName("before");
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(WaitUntil([&] { return thread.m_bRunning.load(); }));
    // The rename happens while Run spins, so it must reach the running thread's record and its OS
    // name, not only the stored name.
    thread.SetName("after");
    thread.m_bRenamed = true;
    thread.Join();
    EXPECT_EQ(thread.m_RecordName, "after");
    EXPECT_EQ(thread.m_OsName, "after");
}

// ---- suspend and resume -----------------------------------------------------------------------

class SuspendingThread : public CThread
{
public:
    int32_t Run() override
    {
        m_bAboutToSuspend = true;
        // SuspendSelf blocks this thread until Resume is called from another thread.
        SuspendSelf();
        m_bResumed = true;
        return 3;
    }
    // Check reports whether the suspend event is signalled without waiting; signalled stands for
    // running, cleared for suspended.
    bool SuspendEventSignalled() { return m_SuspendEvent.Check(); }

    std::atomic<bool> m_bAboutToSuspend{false};
    std::atomic<bool> m_bResumed{false};
};

TEST(CThreadTest, SuspendSelfBlocksUntilResumeAndResumeOfARunningThreadWarns)
{
    SuspendingThread thread;
    EXPECT_TRUE(thread.SuspendEventSignalled()) << "created signalled: running";
    testing::internal::CaptureStderr();
    // Resume on a thread that is not suspended still returns 0 but writes a warning.
    EXPECT_EQ(thread.Resume(), 0);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "Called Resume() on a thread that is not suspended!\n");
    EXPECT_TRUE(thread.SuspendEventSignalled()) << "still running";

    ASSERT_TRUE(thread.Start());
    // The flag is set just before SuspendSelf clears the event, so waiting for both makes sure the
    // thread has really reached its suspension.
    ASSERT_TRUE(
        WaitUntil([&] { return thread.m_bAboutToSuspend.load() && !thread.SuspendEventSignalled(); }));
    // The 30 ms pause shows that the thread stays blocked without a Resume.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(thread.m_bResumed.load()) << "suspended";
    testing::internal::CaptureStderr();
    // This Resume wakes the thread suspended in Run, which then returns 3.
    EXPECT_EQ(thread.Resume(), 0);
    out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "") << "a suspended thread resumes without a warning";
    thread.Join();
    EXPECT_TRUE(thread.m_bResumed.load());
    EXPECT_EQ(thread.GetExitCode(), 3);
}

// ---- thread records -------------------------------------------------------------------------

TEST(ThreadRecordTest, TheMainThreadIsRegisteredFirstWithIdOneAndNamedMainThrd)
{
    // The main thread's record exists without any test having registered it.
    ThreadRecord_t* record = ThreadRecord_FindByHandle(nullptr);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->m_nOsId, Thread_GetMainThreadId());
    EXPECT_EQ(Thread_GetMainThreadId(), Thread_GetCurrentThreadId()) << "tests run on the start-up thread";
    // The main thread took the first small id, 1, since id 0 is never handed out.
    EXPECT_EQ(record->m_nSmallId, 1u);
    // Named before it was registered: the name went to the OS only.
    EXPECT_STREQ(record->m_szName, "");
    EXPECT_NE(record->m_hThread, nullptr);
    // The record keeps a real handle, not the pseudo-handle that only stands for the calling
    // thread.
    EXPECT_NE(record->m_hThread, os::GetCurrentThreadPseudoHandle());
    // Looking up by the pseudo-handle also finds the calling thread's record.
    EXPECT_EQ(ThreadRecord_FindByHandle(os::GetCurrentThreadPseudoHandle()), record);
    EXPECT_EQ(ThreadRecord_FindByHandle(record->m_hThread), record);
    EXPECT_EQ(testsupport::CurrentOsThreadName(), "MainThrd");
}

TEST(ThreadRecordTest, ASecondRecordOnAThreadIsMarkedAndLeftOut)
{
    ThreadRecord_t* own = ThreadRecord_FindByHandle(nullptr);
    // A second record for a thread that already has one is returned as passed, with its id marked
    // as not registered and no link into the list.
    ThreadRecord_t second{};
    EXPECT_EQ(ThreadRecord_Register(&second, nullptr, false), &second);
    EXPECT_EQ(second.m_nSmallId, THREADRECORD_NOT_REGISTERED);
    EXPECT_EQ(second.m_pNext, nullptr);
    EXPECT_EQ(ThreadRecord_FindByHandle(nullptr), own);
    // Unregistering the marked record leaves the thread's real record found and keeps its id 1.
    ThreadRecord_Unregister(&second);
    EXPECT_EQ(ThreadRecord_FindByHandle(nullptr), own);
    EXPECT_EQ(own->m_nSmallId, 1u);
}

// Unregister closes the handle that a registration with a null handle made, for a linked record
// and for a marked second one, and leaves a handle the caller passed open. Each handle is asked on
// its own: the process's count also moves with other tests' threads that end late.
TEST(ThreadRecordTest, UnregisterClosesOnlyTheHandlesTheRegistrationMade)
{
    HANDLE made[2] = {};
    int madeOpen[2] = {};
    HANDLE passedSeen[2] = {};
    int passedOpen = 0;
    std::thread(
        [&]
        {
            // A handle the caller duplicated and passes in; records registered with it must not
            // close it.
            HANDLE passed = os::DuplicateCurrentThreadHandle();
            ThreadRecord_t linked{}, second{}, passedMarked{}, passedLinked{};
            // On this fresh thread the first registration is linked; the second and the one with
            // the passed handle are marked as second records.
            ThreadRecord_Register(&linked, nullptr, false);
            ThreadRecord_Register(&second, nullptr, false);
            ThreadRecord_Register(&passedMarked, passed, false);
            made[0] = linked.m_hThread;
            made[1] = second.m_hThread;
            // The marked records go first, then the linked one, so that passedLinked afterwards
            // becomes the thread's linked record.
            ThreadRecord_Unregister(&passedMarked);
            ThreadRecord_Unregister(&second);
            ThreadRecord_Unregister(&linked);
            ThreadRecord_Register(&passedLinked, passed, false);
            ThreadRecord_Unregister(&passedLinked);
            passedSeen[0] = passedMarked.m_hThread;
            passedSeen[1] = passedLinked.m_hThread;
            // HandleOpenState is read after all Unregister calls: 0 for a closed handle, 1 for an
            // open one.
            for (int i = 0; i < 2; ++i)
                madeOpen[i] = testsupport::HandleOpenState(made[i]);
            passedOpen = testsupport::HandleOpenState(passed);
            // The test closes its own duplicate, which the records left open.
            os::CloseHandle(passed);
        })
        .join();
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_NE(made[i], nullptr) << i;
        EXPECT_EQ(madeOpen[i], 0) << i;
    }
    EXPECT_EQ(passedOpen, 1);
    EXPECT_NE(passedSeen[0], nullptr);
    EXPECT_EQ(passedSeen[0], passedSeen[1]) << "the caller's handle stays in its records";
}

// A registration whose duplicate of the thread's handle failed made no handle, so it owns none and
// Unregister closes nothing: closing a null handle fails (overwriting the thread's last error), and
// raises under a debugger or strict handle checking.
TEST(ThreadRecordTest, AFailedDuplicateLeavesTheRecordOwningNoHandle)
{
    // The saved hook is put back at the end of the test.
    const auto saved = os::g_Hooks.DuplicateCurrentThreadHandle;
    // Every duplicate of the current thread's handle now fails, so registrations with a null
    // handle get none.
    os::g_Hooks.DuplicateCurrentThreadHandle = []() -> void* { return nullptr; };
    std::thread(
        []
        {
            ThreadRecord_t linked{}, marked{};
            ThreadRecord_Register(&linked, nullptr, false);
            ThreadRecord_Register(&marked, nullptr, false);
            // ASSERT inside the lambda leaves only the lambda, and the hook is still restored
            // afterwards.
            ASSERT_EQ(marked.m_nSmallId, THREADRECORD_NOT_REGISTERED);
            for (ThreadRecord_t* record : {&marked, &linked})
            {
                SCOPED_TRACE(record == &linked ? "linked" : "marked");
                EXPECT_EQ(record->m_hThread, nullptr);
                EXPECT_EQ(record->m_bOwnsHandle, 0);
                // A known last error is set first, so that a close of a null handle would show up
                // as the invalid-handle error.
                os::SetLastError(0x1234);
                ThreadRecord_Unregister(record);
                EXPECT_NE(os::GetLastError(), uint32_t{os::kErrorInvalidHandle})
                    << "a null handle was closed";
            }
        })
        .join();
    os::g_Hooks.DuplicateCurrentThreadHandle = saved;
}

// ---- hooks --------------------------------------------------------------------------------

struct HookEvent
{
    char hook;
    uint32_t osId; // the record's thread
    bool attach;
    // The thread on which the hook ran, compared with the record's thread to see where attach and
    // detach happen.
    uint32_t callingThread;
};

// Hooks run on several threads at once, so every access to the event list takes this lock.
std::mutex g_HookLock;
std::vector<HookEvent> g_HookEvents;

// One instantiation per letter gives each registered hook its own function, so every event tells
// which hook fired.
template <char Name>
void RecordHook(ThreadRecord_t* record, bool attach)
{
    std::lock_guard<std::mutex> lock(g_HookLock);
    g_HookEvents.push_back({Name, record->m_nOsId, attach, Thread_GetCurrentThreadId()});
}

// Keeps a raw thread alive until the shared event is set.
uint32_t WaitOnEvent(void* event)
{
    static_cast<CThreadSyncEvent*>(event)->Wait(TT_INFINITE);
    return 0;
}

TEST(ThreadHookTest, HooksSeeEveryThreadOnceAtAttachAndDetachInRegistrationOrder)
{
    {
        std::lock_guard<std::mutex> lock(g_HookLock);
        g_HookEvents.clear();
    }
    // A thread that exists before the hooks: they see it at registration, newest first.
    CThreadSyncEvent release(true);
    uint32_t earlyId = 0;
    // An argument size of 0 passes the pointer itself, so the thread waits on this very event.
    HANDLE early = Thread_CreateRaw(&WaitOnEvent, &release, &earlyId, 0, false, nullptr, 0);
    ASSERT_NE(early, nullptr);
    // The thread registers its record on itself, so the test waits until the record can be found.
    ASSERT_TRUE(WaitUntil([&] { return ThreadRecord_FindByHandle(early) != nullptr; }));

    ThreadHook_t a{}, b{};
    // Registering a hook calls it, on the registering thread, for every thread already registered,
    // newest first.
    ThreadHook_Register(&a, &RecordHook<'a'>);
    ThreadHook_Register(&b, &RecordHook<'b'>);
    {
        std::lock_guard<std::mutex> lock(g_HookLock);
        std::vector<uint32_t> seenByA;
        for (const HookEvent& e : g_HookEvents)
        {
            EXPECT_TRUE(e.attach);
            EXPECT_EQ(e.callingThread, Thread_GetCurrentThreadId()) << "on the registering thread";
            if (e.hook == 'a')
                seenByA.push_back(e.osId);
        }
        ASSERT_GE(seenByA.size(), 2u);
        EXPECT_EQ(seenByA.front(), earlyId) << "newest first";
        EXPECT_EQ(seenByA.back(), Thread_GetMainThreadId()) << "the main thread registered first";
        // Cleared so that only events after both registrations are checked below.
        g_HookEvents.clear();
    }

    uint32_t lateId = 0;
    // This thread starts after both hooks exist, so its attach calls run on the thread itself.
    HANDLE late = Thread_CreateRaw(&WaitOnEvent, &release, &lateId, 0, false, nullptr, 0);
    ASSERT_NE(late, nullptr);
    release.Set();
    EXPECT_TRUE(Thread_WaitHandle(late, TT_INFINITE));
    EXPECT_TRUE(Thread_WaitHandle(early, TT_INFINITE));
    Thread_CloseHandle(late);
    Thread_CloseHandle(early);

    // Unregistering calls the hook with attach false for every thread still registered, as the
    // main thread's check below shows.
    ThreadHook_Unregister(&b);
    ThreadHook_Unregister(&a);

    std::lock_guard<std::mutex> lock(g_HookLock);
    std::string lateSequence;
    for (const HookEvent& e : g_HookEvents)
    {
        if (e.osId != lateId)
            continue;
        EXPECT_EQ(e.callingThread, lateId) << "attach and detach run on the thread itself";
        lateSequence += e.hook;
        lateSequence += e.attach ? '+' : '-';
    }
    // Attach and detach both run in registration order, a before b; detach is not reversed.
    EXPECT_EQ(lateSequence, "a+b+a-b-");
    std::string earlySequence;
    for (const HookEvent& e : g_HookEvents)
    {
        if (e.osId == earlyId)
            earlySequence += std::string(1, e.hook) + (e.attach ? '+' : '-');
    }
    EXPECT_EQ(earlySequence, "a-b-") << "the early thread's detach";
    bool mainDetachedByUnregister = false;
    for (const HookEvent& e : g_HookEvents)
        mainDetachedByUnregister |= e.osId == Thread_GetMainThreadId() && !e.attach && e.hook == 'a';
    EXPECT_TRUE(mainDetachedByUnregister) << "unregistering calls the hook for every registered thread";
}

// ---- small thread ids -----------------------------------------------------------------------

TEST(ThreadIdTest, IdsComeFromTheBitmapLowestFirstThenFromTheCounter)
{
    CThreadIdAllocator ids;
    // Worked run: ids 1 to 31 fill the first 32-bit word, because bit 0 is set from the start.
    EXPECT_EQ(ids.Take(), 1u) << "bit 0 is never handed out";
    for (uint32_t expected = 2; expected <= 31; ++expected)
        ASSERT_EQ(ids.Take(), expected);
    EXPECT_EQ(ids.Take(), 32u) << "31 ids in use: the next is 32, from the second word";
    // Given-back ids are reused lowest first: 5 comes before 17.
    ids.Give(5);
    ids.Give(17);
    EXPECT_EQ(ids.Take(), 5u);
    EXPECT_EQ(ids.Take(), 17u);
    // Once every id below MAX_RECYCLEABLE_THREAD_IDS is taken, the bitmap is full and ids come
    // from the counter.
    for (uint32_t expected = 33; expected < MAX_RECYCLEABLE_THREAD_IDS; ++expected)
        ASSERT_EQ(ids.Take(), expected);
    EXPECT_EQ(ids.Take(), 1024u);
    EXPECT_EQ(ids.Take(), 1025u);
    ids.Give(1024);
    // Giving back a counter id or id 0 changes nothing: the counter only moves on.
    ids.Give(0);
    EXPECT_EQ(ids.Take(), 1026u) << "counter ids are not reused, and bit 0 stays taken";
    // An id below the bitmap's limit goes back to the bitmap, and the bitmap is asked before the
    // counter.
    ids.Give(700);
    EXPECT_EQ(ids.Take(), 700u) << "recycled ids come first";
}

[[noreturn]] void ExhaustThreadIds()
{
    // The message is logged; let the death test read it with standard error.
    testsupport::StdoutToStderr();
    CThreadIdAllocator ids;
    // Every bit set makes the bitmap full, so only the counter can hand out ids.
    std::memset(ids.m_Bits, 0xFF, sizeof(ids.m_Bits));
    // The counter starts one below INT32_MAX, so the first Take still succeeds and the second runs
    // out.
    ids.m_nCounter = 0x7FFFFFFE;
    const uint32_t last = ids.Take();
    std::printf("last id %u\n", last);
    ids.Take();
    // Reached only if the second Take returned, which would fail the expected exit code 1.
    std::exit(5);
}

TEST(ThreadIdDeathTest, RunningOutOfIdsIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        ExhaustThreadIds(), testing::ExitedWithCode(1),
        "Out of thread ids. Decrease the number of threads or increase MAX_RECYCLEABLE_THREAD_IDS so we "
        "can recycle more");
}

struct IdProbe
{
    CThreadSyncEvent* release;
    std::atomic<int>* arrived;
    uint32_t id;
};

uint32_t RecordSmallId(void* argument)
{
    auto* probe = static_cast<IdProbe*>(argument);
    probe->id = ThreadRecord_FindByHandle(nullptr)->m_nSmallId;
    ++*probe->arrived;
    probe->release->Wait(TT_INFINITE);
    return 0;
}

// Starts count threads that stay alive together; returns their small ids.
std::vector<uint32_t> IdsOfLiveThreads(int count)
{
    CThreadSyncEvent release(true);
    std::atomic<int> arrived{0};
    // The vector is sized before any thread starts and never grows afterwards, so every thread's
    // probe pointer stays valid.
    std::vector<IdProbe> probes(static_cast<size_t>(count), IdProbe{&release, &arrived, 0});
    std::vector<HANDLE> handles;
    for (IdProbe& probe : probes)
        handles.push_back(Thread_CreateRaw(&RecordSmallId, &probe, nullptr, 0, false, nullptr, 0));
    // All threads must be alive at once, or an ended thread's id could be handed to the next and
    // look like a duplicate.
    EXPECT_TRUE(WaitUntil([&] { return arrived.load() == count; }));
    release.Set();
    for (HANDLE handle : handles)
    {
        Thread_WaitHandle(handle, TT_INFINITE);
        Thread_CloseHandle(handle);
    }
    std::vector<uint32_t> ids;
    for (const IdProbe& probe : probes)
        ids.push_back(probe.id);
    // Sorting makes the comparison independent of the order in which the threads started.
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(ThreadIdConcurrent, FortyLiveThreadsGetDistinctIdsWhichAreReused)
{
    // Each batch of 40 holds its ids until all have arrived, so the ids must be distinct.
    const std::vector<uint32_t> first = IdsOfLiveThreads(40);
    EXPECT_EQ(std::set<uint32_t>(first.begin(), first.end()).size(), first.size()) << "distinct";
    EXPECT_GT(first.front(), 1u) << "1 is the main thread's";
    EXPECT_LT(first.back(), MAX_RECYCLEABLE_THREAD_IDS);
    const std::vector<uint32_t> second = IdsOfLiveThreads(40);
    EXPECT_EQ(second, first) << "ended threads give their ids back; the lowest are handed out again";
}

// ---- Thread_CreateRaw ---------------------------------------------------------------------------

struct Payload
{
    // Worked sum: the values 1 to 8 add up to 36, the exit code the copy tests expect.
    int values[8];
};

// The sum becomes the thread's exit code.
uint32_t SumPayload(void* argument)
{
    auto* payload = static_cast<Payload*>(argument);
    int sum = 0;
    for (int value : payload->values)
        sum += value;
    return static_cast<uint32_t>(sum);
}

uint32_t ReportOwnIdAndName(void* argument)
{
    auto* out = static_cast<std::pair<uint32_t, std::string>*>(argument);
    out->first = Thread_GetCurrentThreadId();
    out->second = ThreadRecord_FindByHandle(nullptr)->m_szName;
    return 11;
}

TEST(ThreadCreateRawTest, EntryGetsACopyOfTheArgumentAndItsResultIsTheExitCode)
{
    Payload payload{{1, 2, 3, 4, 5, 6, 7, 8}};
    // A nonzero argument size asks for a copy of that many bytes of the argument.
    HANDLE handle = Thread_CreateRaw(&SumPayload, &payload, nullptr, 0, false, nullptr, sizeof(payload));
    ASSERT_NE(handle, nullptr);
    payload.values[0] = 1000; // the thread works on its own copy
    EXPECT_TRUE(Thread_WaitHandle(handle, TT_INFINITE));
    uint32_t exitCode = 0;
    EXPECT_TRUE(os::GetExitCodeThread(handle, &exitCode));
    // The copy was taken before the change above, whenever the thread ran.
    EXPECT_EQ(exitCode, 36u);
    Thread_CloseHandle(handle);
}

TEST(ThreadCreateRawTest, TheThreadIsNamedAndItsIdReported)
{
    std::pair<uint32_t, std::string> seen;
    uint32_t osId = 0;
    // The 0x10000 is passed as the stack size, and the out parameter receives the new thread's OS
    // id.
    HANDLE handle = Thread_CreateRaw(&ReportOwnIdAndName, &seen, &osId, 0x10000, false, "RawWorker", 0);
    ASSERT_NE(handle, nullptr);
    Thread_WaitHandle(handle, TT_INFINITE);
    uint32_t exitCode = 0;
    os::GetExitCodeThread(handle, &exitCode);
    Thread_CloseHandle(handle);
    EXPECT_EQ(exitCode, 11u);
    // The id reported by the creator matches what the thread reads on itself.
    EXPECT_EQ(seen.first, osId);
    EXPECT_EQ(seen.second, "RawWorker");
}

uint32_t MarkRan(void* argument)
{
    static_cast<std::atomic<bool>*>(argument)->store(true);
    return 0;
}

TEST(ThreadCreateRawTest, AStartSuspendedThreadRunsOnlyOnceResumed)
{
    std::atomic<bool> ran{false};
    HANDLE handle = Thread_CreateRaw(&MarkRan, &ran, nullptr, 0, true, nullptr, 0);
    ASSERT_NE(handle, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ran.load());
    // A zero timeout returns false at once while the thread still exists.
    EXPECT_FALSE(Thread_WaitHandle(handle, 0));
    // ResumeThread returns the previous suspend count, which is 1 for a thread created suspended.
    EXPECT_EQ(os::ResumeThread(handle), 1u);
    EXPECT_TRUE(Thread_WaitHandle(handle, TT_INFINITE));
    EXPECT_TRUE(ran.load());
    Thread_CloseHandle(handle);
}

// ---- failed thread creation ------------------------------------------------------------------

// Counts blocks that are still allocated.
class CountingAllocator : public CMemPassAlloc
{
public:
    // The count rises before the request is passed on, so every request counts.
    void* Alloc(uint64_t size) override
    {
        ++m_nLive;
        return CMemPassAlloc::Alloc(size);
    }
    void Free(void* block) override
    {
        // Freeing null is passed on but not counted, matching an allocation that never happened.
        if (block)
            --m_nLive;
        CMemPassAlloc::Free(block);
    }
    // Atomic because new threads allocate and free while the test reads the count.
    std::atomic<int> m_nLive{0};
};

// Reports failure without creating a thread, so every start through the hook fails.
void* FailCreateThread(uint32_t, uint32_t (*)(void*), void*, uint32_t*)
{
    return nullptr;
}

class ThreadCreateFailureTest : public testsupport::AllocatorSwapFixture<CountingAllocator>
{
protected:
    // The allocator is swapped before the hook and restored after it, so the hook's failures are
    // counted by the recording allocator.
    void SetUp() override
    {
        AllocatorSwapFixture::SetUp();
        m_Saved = os::g_Hooks.CreateThread;
        os::g_Hooks.CreateThread = &FailCreateThread;
    }
    void TearDown() override
    {
        os::g_Hooks.CreateThread = m_Saved;
        AllocatorSwapFixture::TearDown();
    }
    decltype(os::Hooks::CreateThread) m_Saved = nullptr;
};

// Allocations are counted right around the calls: the test framework allocates too.
TEST_F(ThreadCreateFailureTest, ARawStartFailsAtOnceAndFreesWhatItTook)
{
    Payload payload{};
    const struct
    {
        bool suspended;
        uint32_t argumentSize;
    } cases[] = {{false, 0}, {false, sizeof(payload)}, {true, sizeof(payload)}};
    for (const auto& c : cases)
    {
        // The count is read right before and after the call, so allocations by the test framework
        // fall outside.
        const int liveBefore = m_Recorder.m_nLive.load();
        const Clock::time_point start = Clock::now();
        const HANDLE handle =
            Thread_CreateRaw(&SumPayload, &payload, nullptr, 0, c.suspended, "x", c.argumentSize);
        const Clock::duration took = Clock::now() - start;
        const int liveAfter = m_Recorder.m_nLive.load();
        SCOPED_TRACE(c.suspended);
        EXPECT_EQ(handle, nullptr);
        EXPECT_LT(took, std::chrono::seconds(2)) << "no waiting for a thread that does not exist";
        EXPECT_EQ(liveAfter, liveBefore) << "argument copy and start record freed";
    }
    // Both references of the start record went: the next start can use it again.
    os::g_Hooks.CreateThread = m_Saved;
    std::atomic<bool> ran{false};
    // Succeeds only if the failed starts gave back the start record they used.
    HANDLE handle = Thread_CreateRaw(&MarkRan, &ran, nullptr, 0, false, nullptr, 0);
    ASSERT_NE(handle, nullptr);
    Thread_WaitHandle(handle, TT_INFINITE);
    Thread_CloseHandle(handle);
    EXPECT_TRUE(ran.load());
}

TEST_F(ThreadCreateFailureTest, ACThreadStartFailsAndCanBeRetried)
{
    RecordingThread thread;
    const int liveBefore = m_Recorder.m_nLive.load();
    const bool started = thread.Start();
    const int liveAfter = m_Recorder.m_nLive.load();
    EXPECT_FALSE(started);
    EXPECT_EQ(liveAfter, liveBefore) << "init block and start record freed";
    EXPECT_EQ(thread.GetThreadHandle(), nullptr);
    // The same object starts again with the real hook and must run normally.
    os::g_Hooks.CreateThread = m_Saved;
    EXPECT_TRUE(thread.Start());
    EXPECT_TRUE(thread.Join());
    EXPECT_EQ(thread.m_Steps, "IRX");
}

// ---- a heap that fails during a start ---------------------------------------------------------

// Allocates nothing of its own, so that every request of a start is the library's.
class QuietThread : public CThread
{
public:
    int32_t Run() override { return 5; }
};

// Keeps one raw thread from entering the start routine until destroyed, so that the static
// start record stays claimed and the next start needs a record from the heap.
class HeldRawStart
{
public:
    // Installs Create as the hook only for this one raw start, so other starts in the test are
    // unaffected.
    HeldRawStart()
    {
        s_pHeld = this;
        m_pfnSaved = os::g_Hooks.CreateThread;
        os::g_Hooks.CreateThread = &Create;
        m_hThread = Thread_CreateRaw(&SumPayload, &m_Payload, nullptr, 0, false, nullptr, 0);
        os::g_Hooks.CreateThread = m_pfnSaved;
    }
    ~HeldRawStart()
    {
        // Opening the gate lets the held thread go on into the library's start routine, which ends
        // quickly; the handle is then closed.
        m_Gate.Set();
        Thread_WaitHandle(m_hThread, TT_INFINITE);
        Thread_CloseHandle(m_hThread);
        s_pHeld = nullptr;
    }
    HeldRawStart(const HeldRawStart&) = delete;
    HeldRawStart& operator=(const HeldRawStart&) = delete;

private:
    // Keeps the library's real entry and argument and starts the thread at Held instead, so the
    // start routine waits for the gate.
    static void* Create(uint32_t stackSize, uint32_t (*entry)(void*), void* arg, uint32_t* outOsId)
    {
        s_pHeld->m_pfnEntry = entry;
        s_pHeld->m_pArg = arg;
        // Held finds the entry and argument through s_pHeld, so no argument is passed.
        return s_pHeld->m_pfnSaved(stackSize, &Held, nullptr, outOsId);
    }
    static uint32_t Held(void*)
    {
        s_pHeld->m_Gate.Wait(TT_INFINITE);
        return s_pHeld->m_pfnEntry(s_pHeld->m_pArg);
    }

    // Points at the one live instance; only one HeldRawStart may exist at a time.
    static inline HeldRawStart* s_pHeld = nullptr;
    decltype(os::Hooks::CreateThread) m_pfnSaved = nullptr;
    uint32_t (*m_pfnEntry)(void*) = nullptr;
    void* m_pArg = nullptr;
    CThreadSyncEvent m_Gate{true};
    // Passed with size 0, so the held thread works on this member itself.
    Payload m_Payload{};
    HANDLE m_hThread = nullptr;
};

enum class StartOutcome
{
    kStarted,        // ran and was joined
    kRefused,        // refused, and the same start then worked
    kRefusedForGood, // refused, and the next start was refused too
    kWrongResult,    // ran, but not as asked
};

// Starts a thread and joins it; on refusal it checks that no handle was left and that a second
// start works.
StartOutcome StartAndJoinCThread()
{
    QuietThread thread;
    bool refused = false;
    if (!thread.Start())
    {
        refused = true;
        // Refused for good means that a handle was left behind or the second try failed too.
        if (thread.GetThreadHandle() || !thread.Start())
            return StartOutcome::kRefusedForGood;
    }
    thread.Join();
    // Run returns 5, so any other code means the thread did not run as asked.
    if (thread.GetExitCode() != 5)
        return StartOutcome::kWrongResult;
    return refused ? StartOutcome::kRefused : StartOutcome::kStarted;
}

// The raw variant copies the payload; a correct run sums it to 36.
StartOutcome StartAndJoinRawThreadWithACopy()
{
    Payload payload = {{1, 2, 3, 4, 5, 6, 7, 8}};
    bool refused = false;
    HANDLE handle = Thread_CreateRaw(&SumPayload, &payload, nullptr, 0, false, nullptr, sizeof(payload));
    if (!handle)
    {
        refused = true;
        handle = Thread_CreateRaw(&SumPayload, &payload, nullptr, 0, false, nullptr, sizeof(payload));
        if (!handle)
            return StartOutcome::kRefusedForGood;
    }
    Thread_WaitHandle(handle, TT_INFINITE);
    uint32_t exitCode = 0;
    os::GetExitCodeThread(handle, &exitCode);
    Thread_CloseHandle(handle);
    if (exitCode != 36)
        return StartOutcome::kWrongResult;
    return refused ? StartOutcome::kRefused : StartOutcome::kStarted;
}

using ThreadStartOutOfMemory = testsupport::AllocatorSwapFixture<testsupport::CountdownFailingAlloc>;

// Every request of a start fails in turn, under a debugger (so that a report returns). What the
// starter asks for has a failure result: the start is refused with nothing leaked and can be
// made again. What the new thread asks for has none: it is reported and tried again.
TEST_F(ThreadStartOutOfMemory, EachRequestOfAStartFailsInTurn)
{
    const struct
    {
        const char* name;
        StartOutcome (*start)();
        bool staticRecordHeld;
        // 1 counts the starter's copy or init block; with the static start record held, the heap
        // start record adds a second request.
        int refusals; // requests of the starter
    } cases[] = {
        {"CThread::Start", &StartAndJoinCThread, false, 1},
        {"CThread::Start, heap start record", &StartAndJoinCThread, true, 2},
        {"Thread_CreateRaw", &StartAndJoinRawThreadWithACopy, false, 1},
        {"Thread_CreateRaw, heap start record", &StartAndJoinRawThreadWithACopy, true, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<HeldRawStart> held;
        if (c.staticRecordHeld)
            held = std::make_unique<HeldRawStart>();
        ASSERT_EQ(c.start(), StartOutcome::kStarted); // the record pools are warm from here on
        // INT_MAX is never reached, so this start only counts its requests without failing any.
        m_Recorder.Arm(INT_MAX);
        ASSERT_EQ(c.start(), StartOutcome::kStarted);
        const int requests = m_Recorder.Counted();
        m_Recorder.Disarm();

        int refused = 0;
        int reported = 0;
        // Each round fails the nth request of a fresh start, for every request the counting run
        // saw.
        for (int n = 1; n <= requests; ++n)
        {
            SCOPED_TRACE(n);
            const int64_t liveBefore = m_Recorder.Live();
            StartOutcome outcome;
            int breaks;
            bool report;
            {
                // ScopedHooks puts the debugger pretense back when the block ends; under a
                // pretended debugger a report returns instead of ending the process.
                testsupport::ScopedHooks hooks;
                hooks.PretendDebugger(true);
                m_Recorder.Arm(n);
                outcome = c.start();
                m_Recorder.Disarm();
                breaks = hooks.m_Breaks;
                report = hooks.m_DebuggerOutput.find("***** OUT OF MEMORY! attempted allocation size: ") !=
                         std::string::npos;
            }
            // Exactly one request must have failed in each round.
            EXPECT_EQ(m_Recorder.Failed(), 1);
            EXPECT_EQ(m_Recorder.Live(), liveBefore) << "nothing leaked";
            // A request that is neither (the runtime's own, which copes with null) changes nothing.
            if (outcome == StartOutcome::kRefused)
            {
                ++refused;
                EXPECT_EQ(breaks, 0);
                EXPECT_FALSE(report);
            }
            else
            {
                // Otherwise the failure was the new thread's: at most one break, a report exactly
                // when there was a break, and the start still succeeded.
                reported += breaks != 0;
                EXPECT_EQ(outcome, StartOutcome::kStarted);
                EXPECT_LE(breaks, 1);
                EXPECT_EQ(report, breaks != 0);
            }
        }
        EXPECT_EQ(refused, c.refusals);
        EXPECT_GE(reported, 2) << "the new thread's record and its native stack header";
    }
}

// Without a debugger the new thread's failed requests end the process with the report. After a
// first start the record pools are warm: the starter's init block is the first request and the
// new thread's own record the second; its native stack header is the first of its size.
TEST(ThreadStartOutOfMemoryDeathTest, TheNewThreadsRequestsEndInTheReport)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct
    {
        const char* name;
        int failing;
        uint64_t onlyOfSize; // 0: requests of any size count
        uint64_t size;
    } cases[] = {
        {"thread record", 2, 0, sizeof(ThreadRecord_t)},
        {"native stack header", 1, sizeof(FiberStackHeader_t), sizeof(FiberStackHeader_t)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The child warms the pools, arms the nth request to fail, counting only requests of the
        // given size when it is nonzero, and starts again; it must die with code 1 and the report
        // naming the size, while _Exit(0) marks that nothing failed.
        EXPECT_EXIT(
            {
                StartAndJoinCThread();
                testsupport::FailingAllocatorOfTheChild().Arm(
                    c.failing, testsupport::CountdownFailingAlloc::kOnlyTheNth, c.onlyOfSize);
                StartAndJoinCThread();
                std::_Exit(0);
            },
            testing::ExitedWithCode(1), testsupport::OutOfMemoryReport(c.size));
    }
}

// ---- starts from several threads at once ------------------------------------------------------

TEST(CThreadConcurrent, ConcurrentStartsShareTheStaticStartRecordSafely)
{
    // 6 starters run 15 rounds each, 90 starts in all, many at the same time.
    constexpr int kStarters = 6;
    constexpr int kRounds = 15;
    std::atomic<int> failures{0};
    std::vector<std::thread> starters;
    for (int s = 0; s < kStarters; ++s)
    {
        starters.emplace_back(
            [&]
            {
                for (int round = 0; round < kRounds; ++round)
                {
                    RecordingThread thread;
                    // Each round's own number as exit code, so a mixed-up start shows a wrong
                    // code.
                    thread.m_nRunResult = round;
                    if (!thread.Start() || !thread.Join() || thread.GetExitCode() != round ||
                        thread.m_Steps != "IRX")
                        ++failures;
                }
            });
    }
    for (std::thread& starter : starters)
        starter.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---- names for debuggers ------------------------------------------------------------------------

TEST(ThreadNameTest, UnderADebuggerTheNameIsAlsoRaisedForIt)
{
    testsupport::ScopedHooks hooks;
    testsupport::ThreadNameExceptionRecorder recorder;
    // Without a debugger, naming raises nothing.
    Thread_SetName(nullptr, "NoDebugger");
    EXPECT_TRUE(recorder.Take().empty());
    hooks.PretendDebugger(true);
    Thread_SetName(nullptr, "ForTheDebugger");
    const std::vector<testsupport::ThreadNameException> seen = recorder.Take();
    Thread_NameForDebuggerByException(0, "no thread"); // id 0: nothing raised
    EXPECT_TRUE(recorder.Take().empty());
    // The main thread's OS name goes back to "MainThrd", which the record test checks, before any
    // skip below.
    Thread_SetName(nullptr, "MainThrd");
    if (!testsupport::HasStructuredExceptions())
        GTEST_SKIP() << "no debugger naming convention on this target";
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, 0x1000u);
    EXPECT_EQ(seen[0].name, "ForTheDebugger");
    EXPECT_EQ(seen[0].threadId, Thread_GetCurrentThreadId());
    EXPECT_EQ(seen[0].flags, 0u);
    EXPECT_EQ(seen[0].argumentWords, 3u);
}

TEST(ThreadNameTest, TheHandledRaiseContinuesWhateverCodeItRaises)
{
    if (!testsupport::HasStructuredExceptions())
        GTEST_SKIP() << "no structured exceptions on this target";
    // Should a raise go unhandled, this filter counts it and keeps the process alive.
    testsupport::ScopedUnhandledFilter filter(-1);
    // The raise must be handled and continued both for the thread-name code and for another code.
    for (const uint32_t code : {static_cast<uint32_t>(os::kThreadNameException), 0xE0000003u})
    {
        testsupport::RaisedExceptionCounter counter(code);
        os::RaiseHandledException(code, 0, nullptr);
        // The counter saw the raise exactly once.
        EXPECT_EQ(counter.Count(), 1) << std::hex << code;
        EXPECT_EQ(filter.Calls(), 0) << std::hex << code << " went unhandled";
    }
}

uint32_t ReportOsName(void* argument)
{
    *static_cast<std::string*>(argument) = testsupport::CurrentOsThreadName();
    return 0;
}

TEST(ThreadNameTest, ALongNameReachesTheOsWholeWhileTheRecordKeeps31)
{
    const std::string longName = "a-thread-name-of-sixty-characters-which-is-over-100-bytes-u";
    // 59 bytes, far beyond the 31 the record keeps.
    ASSERT_EQ(longName.size(), 59u);
    std::string osName;
    HANDLE handle = Thread_CreateRaw(&ReportOsName, &osName, nullptr, 0, false, longName.c_str(), 0);
    ASSERT_NE(handle, nullptr);
    Thread_WaitHandle(handle, TT_INFINITE);
    Thread_CloseHandle(handle);
#if defined(_WIN32)
    EXPECT_EQ(osName, longName);
#else
    // On other hosts the OS keeps the first 15 bytes.
    EXPECT_EQ(osName, longName.substr(0, 15));
#endif
}

// ---- processes --------------------------------------------------------------------------------

TEST(ProcessTest, OpenSucceedsForThisProcessAndReportsTheErrorOtherwise)
{
    const uint32_t self = Process_GetCurrentId();
    EXPECT_NE(self, 0u);
    const struct
    {
        uint32_t processId;
        uint32_t flags;
        uint32_t result;
    } cases[] = {
        {self, 0x1, 0},         // SYNCHRONIZE
        {self, 0x3FF, 0},       // every right
        {self, 0x10, 0},        // QUERY_INFORMATION
        {0, 0x10, 87},          // the idle process cannot be opened
        {0x7FFFFFF0, 0x10, 87}, // no such process
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.processId);
        SCOPED_TRACE(c.flags);
        HANDLE process = nullptr;
        // Process_Open returns 0 on success and an error code otherwise.
        EXPECT_EQ(Process_Open(c.processId, c.flags, &process), c.result);
        if (c.result == 0)
        {
            // A successful open gives a real handle, which must be closed.
            EXPECT_NE(process, reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)));
            EXPECT_TRUE(Thread_CloseHandle(process));
        }
        else
        {
            // A failed open sets the out handle to -1.
            EXPECT_EQ(process, reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)));
        }
    }
}

} // namespace
