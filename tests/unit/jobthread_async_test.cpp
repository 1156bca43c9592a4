/*
 * Unit and concurrency tests for the asynchronous scheduled-function manager. One pure test pins
 * the manager's constants and the choice between running a record and waiting, using hand-built
 * records. The other tests drive a live manager from the test thread and from the scheduled
 * functions themselves, and they poll record due times through the internals helper. These tests
 * check the order of requests, the reuse of freed indices, and shutdown. The order they rely on is
 * that the first registration starts the worker thread, and that after Shutdown registration,
 * Schedule and Remove are all refused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/spin_barrier.h"
#include "vorl0/jobthread.h"
#include "vorl0/jobthread_internal.h"
#include "vorl0/platform.h"

namespace
{

using Manager = CAsyncScheduledFunctionManager;
using Record = Manager::scheduled_call_t;

TEST(AsyncScheduledFunctions, ConstantsAndNames)
{
    // memcpy reads the double's exact bit pattern without breaking aliasing rules, so the test
    // pins the bits as well as the numeric value.
    uint64_t bits;
    std::memcpy(&bits, &Manager::kFreeDueTime, sizeof(bits));
    EXPECT_EQ(bits, 0xC4EA784380000000ull);
    EXPECT_EQ(Manager::kFreeDueTime, -1.0000000138484279e24);
    EXPECT_EQ(sizeof(Record), 24u);
    EXPECT_STREQ(CUtlMemoryInstanceName<Record>::kGrowFunction,
                 "CUtlMemory<CAsyncScheduledFunctionManager::scheduled_call_t,int>::Grow");
}

// The scheduler's choice: (records, now) -> run a record, or wait.
TEST(AsyncScheduledFunctions, ChoiceOfTheNextCall)
{
    // Due times of zero or less mean a record does not run. The free marker is one of them, so
    // ChooseCall skips free, quiet and not-positive records alike.
    constexpr double kFree = Manager::kFreeDueTime;
    constexpr uint32_t kNoRun = 0xFFFFFFFF;
    const struct
    {
        const char* label;
        std::vector<double> dues;
        double now;
        // This is the index ChooseCall must pick. The kNoRun sentinel means ChooseCall must answer
        // "wait" with waitMs.
        uint32_t run; // index, or kNoRun
        uint32_t waitMs;
    } cases[] = {
        {"no records", {}, 10.0, kNoRun, 0xFFFFFFFF},
        {"free and quiet only", {kFree, -1.0, 0.0}, 10.0, kNoRun, 0xFFFFFFFF},
        {"overdue", {5.0}, 10.0, 0, 0},
        {"due within a millisecond", {10.0005}, 10.0, 0, 0},
        {"due in 1.5 ms", {10.0015}, 10.0, kNoRun, 1},
        {"due in half a second", {10.5}, 10.0, kNoRun, 500},
        {"earliest wins", {13.0, 11.0, kFree, 12.0}, 12.0, 1, 0},
        {"equal due times: lower index", {-1.0, 11.0, 11.0}, 12.0, 1, 0},
        {"far future waits the longest bounded time", {1e12}, 1.0, kNoRun, 0xFFFFFFFE},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        std::vector<Record> records;
        for (double due : c.dues)
            records.push_back(Record{due, {nullptr, nullptr}});
        // These start values would fail the comparisons if ChooseCall left its outputs untouched.
        int32_t index = -1;
        uint32_t wait = 12345;
        const bool run =
            Manager::ChooseCall(records.data(), static_cast<int32_t>(records.size()), c.now, &index, &wait);
        EXPECT_EQ(run, c.run != kNoRun);
        if (run)
        {
            EXPECT_EQ(static_cast<uint32_t>(index), c.run);
        }
        else
        {
            EXPECT_EQ(wait, c.waitMs);
        }
    }
}

// A function that counts its calls and returns what the test tells it.
struct Counter
{
    std::atomic<int> calls{0};
    std::atomic<float> next{0.0f};
    std::atomic<uint32_t> threadId{0};

    // The manager uses the returned float as the next interval. A positive value repeats the call,
    // and a value that is not positive leaves the record quiet.
    static float Call(void* context)
    {
        auto* self = static_cast<Counter*>(context);
        // The thread ID is recorded so the test can prove calls run on the manager's thread, not
        // on the caller's.
        self->threadId.store(Thread_GetCurrentThreadId());
        self->calls.fetch_add(1);
        return self->next.load();
    }
    ScheduledFunctionCallback_t Callback() { return {this, &Counter::Call}; }
};

// Polls the condition every millisecond and returns false once the deadline passes, so a lost call
// fails the test instead of hanging it.
bool WaitFor(const std::function<bool()>& condition, int ms = 5000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(AsyncScheduledFunctionsConcurrent, FunctionsRunRepeatAndGoQuiet)
{
    Counter repeating, later, reused;
    Manager manager;
    // No thread exists before the first registration.
    EXPECT_EQ(manager.GetThreadHandle(), nullptr);
    repeating.next = 0.02f;
    const double now = Plat_GetSecondsSinceStart();
    const ScheduledFunctionHandle_t handle = manager.AddScheduledFunction(repeating.Callback(), now + 0.01);
    EXPECT_EQ(handle.m_nIndex, 0u);
    EXPECT_NE(manager.GetThreadHandle(), nullptr); // the first registration starts the thread
    // With next at 0.02, each call reschedules itself 20 ms ahead, so three calls arrive within
    // the 5 s limit.
    ASSERT_TRUE(WaitFor([&] { return repeating.calls.load() >= 3; }));
    EXPECT_NE(repeating.threadId.load(), Thread_GetCurrentThreadId());

    // Not positive: quiet, still registered.
    repeating.next = -2.0f;
    // The manager writes the quiet marker on its own thread, so the test polls for it instead of
    // checking it once.
    ASSERT_TRUE(WaitFor(
        [&] {
            return AsyncScheduledFunctionsInternals::GetRecord(manager, 0).m_flDueTime ==
                   Manager::kQuietDueTime;
        }));
    const int quietCalls = repeating.calls.load();
    // Fifty milliseconds covers more than two of the former 20 ms periods, so a quiet record that
    // still ran would show up here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(repeating.calls.load(), quietCalls);

    // Registered quiet (due 0): never runs until scheduled.
    const ScheduledFunctionHandle_t laterHandle = manager.AddScheduledFunction(later.Callback(), 0.0);
    EXPECT_EQ(laterHandle.m_nIndex, 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(later.calls.load(), 0);
    // Schedule is what turns a quiet record back into a due one. After it runs, later.next is 0,
    // so the record goes quiet again after one call.
    EXPECT_TRUE(manager.Schedule(laterHandle, Plat_GetSecondsSinceStart()));
    ASSERT_TRUE(WaitFor([&] { return later.calls.load() == 1; }));

    // A removed record's index comes back for the next registration.
    EXPECT_TRUE(manager.RemoveScheduledFunction(handle));
    // Removal is applied on the manager's thread. The freed slot holds kFreeDueTime once the
    // removal is done, and only then can its index be handed out again.
    ASSERT_TRUE(WaitFor(
        [&] {
            return AsyncScheduledFunctionsInternals::GetRecord(manager, 0).m_flDueTime ==
                   Manager::kFreeDueTime;
        }));
    EXPECT_EQ(manager.AddScheduledFunction(reused.Callback(), 0.0).m_nIndex, 0u);

    manager.Shutdown();
    EXPECT_EQ(manager.GetThreadHandle(), nullptr);
    // After Shutdown, every entry point is refused, whether the handle is new or old.
    EXPECT_EQ(manager.AddScheduledFunction(reused.Callback(), 1.0).m_nIndex, kInvalidScheduledFunctionIndex);
    EXPECT_FALSE(manager.Schedule(laterHandle, 1.0));
    EXPECT_FALSE(manager.RemoveScheduledFunction(laterHandle));
}

// Requests for one record posted between two passes take effect in the order posted.
TEST(AsyncScheduledFunctionsConcurrent, RequestsApplyInPostedOrder)
{
    Manager manager;
    CThreadSyncEvent release(true);
    std::atomic<bool> blocking{false};
    struct Blocker
    {
        CThreadSyncEvent* release;
        std::atomic<bool>* blocking;
        static float Call(void* context)
        {
            auto* self = static_cast<Blocker*>(context);
            self->blocking->store(true);
            // This call parks the manager's thread, so the three Schedule requests that follow
            // pile up before any pass applies them.
            self->release->Wait(TT_INFINITE);
            return 0.0f;
        }
    } blocker{&release, &blocking};
    Counter target, marker;
    const ScheduledFunctionHandle_t targetHandle = manager.AddScheduledFunction(target.Callback(), 0.0);
    const ScheduledFunctionHandle_t markerHandle = manager.AddScheduledFunction(marker.Callback(), 0.0);
    manager.AddScheduledFunction({&blocker, &Blocker::Call}, Plat_GetSecondsSinceStart());
    ASSERT_TRUE(WaitFor([&] { return blocking.load(); }));
    // While the thread is busy: first far away, then quiet. The quiet request was posted last.
    manager.Schedule(targetHandle, Plat_GetSecondsSinceStart() + 1000.0);
    manager.Schedule(targetHandle, Manager::kQuietDueTime);
    // The marker is posted last. Its run proves the manager has handled the two target requests
    // posted before it.
    manager.Schedule(markerHandle, Plat_GetSecondsSinceStart());
    release.Set();
    ASSERT_TRUE(WaitFor([&] { return marker.calls.load() == 1; }));
    EXPECT_EQ(
        AsyncScheduledFunctionsInternals::GetRecord(manager, static_cast<int32_t>(targetHandle.m_nIndex))
            .m_flDueTime,
        Manager::kQuietDueTime);
    manager.Shutdown();
}

// Two requests for one record posted back to back while another thread keeps the scheduler busy
// with requests of its own: however the scheduler's passes fall between the two, the later stands.
TEST(AsyncScheduledFunctionsStress, OfTwoRequestsPostedBackToBackTheLaterStands)
{
    Manager manager;
    Counter target, marker, noise;
    const ScheduledFunctionHandle_t targetHandle = manager.AddScheduledFunction(target.Callback(), 0.0);
    const ScheduledFunctionHandle_t markerHandle = manager.AddScheduledFunction(marker.Callback(), 0.0);
    const ScheduledFunctionHandle_t noiseHandle = manager.AddScheduledFunction(noise.Callback(), 0.0);
    // Reads the record's due time straight from the manager's storage, so the test can see
    // requests once they have been applied.
    auto dueOf = [&](ScheduledFunctionHandle_t handle)
    {
        return AsyncScheduledFunctionsInternals::GetRecord(manager, static_cast<int32_t>(handle.m_nIndex))
            .m_flDueTime;
    };
    std::atomic<bool> done{false};
    // This thread floods the manager with requests for a third record, so passes keep falling at
    // varying points between the target's two requests.
    std::thread rescheduler(
        [&]
        {
            while (!done.load(std::memory_order_relaxed))
                manager.Schedule(noiseHandle, Manager::kQuietDueTime);
        });
    int earlierStood = 0;
    bool applied = true;
    const int rounds = testsupport::RepeatRounds(
        1500, std::chrono::milliseconds(1500),
        [&](int round)
        {
            // Nothing here ever runs: the target goes far away and then quiet, the marker's due
            // times are not positive.
            manager.Schedule(targetHandle, Plat_GetSecondsSinceStart() + 1000.0);
            manager.Schedule(targetHandle, Manager::kQuietDueTime);
            // Each round's mark is unique and negative, so it never runs and can't be confused
            // with an earlier round's value.
            const double mark = -2.0 - round;
            manager.Schedule(markerHandle, mark);
            // Posted after the target's two: once it shows, they have been applied as well.
            applied = testsupport::YieldUntil([&] { return dueOf(markerHandle) == mark; });
            // A round counts against the order only when its requests were seen to apply, so a
            // timeout is reported separately through applied.
            if (applied && dueOf(targetHandle) != Manager::kQuietDueTime)
                ++earlierStood;
            return applied;
        });
    done.store(true);
    rescheduler.join();
    manager.Shutdown();
    EXPECT_TRUE(applied) << "a request was never applied";
    EXPECT_EQ(earlierStood, 0) << "rounds in which the earlier request stood, of " << rounds;
    EXPECT_EQ(target.calls.load(), 0);
}

TEST(AsyncScheduledFunctionsConcurrent, ShutdownWaitsForARunningFunction)
{
    Manager manager;
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    struct Slow
    {
        std::atomic<bool>* inside;
        std::atomic<bool>* finished;
        static float Call(void* context)
        {
            auto* self = static_cast<Slow*>(context);
            self->inside->store(true);
            // The 50 ms sleep keeps the function running while Shutdown is called. If finished is
            // true afterwards, Shutdown waited for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            self->finished->store(true);
            return 0.0f;
        }
    } slow{&inside, &finished};
    manager.AddScheduledFunction({&slow, &Slow::Call}, Plat_GetSecondsSinceStart());
    ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
    manager.Shutdown();
    EXPECT_TRUE(finished.load());
}

TEST(AsyncScheduledFunctionsConcurrent, FunctionMayShutTheManagerDown)
{
    Manager manager;
    std::atomic<bool> returned{false};
    struct SelfStop
    {
        Manager* manager;
        std::atomic<bool>* returned;
        static float Call(void* context)
        {
            auto* self = static_cast<SelfStop*>(context);
            // Shutdown is called on the manager's own thread here. The test expects it to return
            // without joining that thread, or the wait would never end.
            self->manager->Shutdown(); // must not wait for its own thread
            self->returned->store(true);
            return 1.0f;
        }
    } selfStop{&manager, &returned};
    manager.AddScheduledFunction({&selfStop, &SelfStop::Call}, Plat_GetSecondsSinceStart());
    ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
    Counter refused;
    // The manager refuses registrations once Shutdown was called from inside a function, even
    // before its thread has been joined.
    EXPECT_EQ(manager.AddScheduledFunction(refused.Callback(), 1.0).m_nIndex, kInvalidScheduledFunctionIndex);
    manager.Shutdown(); // joins the thread, which has left its loop
    EXPECT_EQ(manager.GetThreadHandle(), nullptr);
}

// Functions that register, reschedule and remove functions, beside threads that do the same.
TEST(AsyncScheduledFunctionsStress, FunctionsAddAndRemoveFunctionsFromCallbacks)
{
    // Every function's context outlives the manager.
    Counter child;
    Counter own;
    struct Spawner
    {
        Manager* manager;
        Counter* child;
        std::atomic<int> spawned{0};
        static float Call(void* context)
        {
            auto* self = static_cast<Spawner*>(context);
            // This registers, reschedules and removes from within a callback, while the manager is
            // in the middle of a pass.
            const ScheduledFunctionHandle_t handle =
                self->manager->AddScheduledFunction(self->child->Callback(), Plat_GetSecondsSinceStart());
            if (handle.m_nIndex != kInvalidScheduledFunctionIndex)
            {
                self->spawned.fetch_add(1);
                self->manager->Schedule(handle, Plat_GetSecondsSinceStart() + 0.001);
                self->manager->RemoveScheduledFunction(handle);
            }
            return 0.001f;
        }
    };
    Manager manager;
    child.next = 0.002f;
    // The spawners share one child Counter. Each spawner's own count is what shows that its
    // callback ran.
    Spawner spawners[3] = {{&manager, &child}, {&manager, &child}, {&manager, &child}};
    for (Spawner& spawner : spawners)
        manager.AddScheduledFunction({&spawner, &Spawner::Call}, Plat_GetSecondsSinceStart());
    testsupport::RunOnThreads(3,
                              [&](int)
                              {
                                  for (int i = 0; i < 100; ++i)
                                  {
                                      const ScheduledFunctionHandle_t handle = manager.AddScheduledFunction(
                                          own.Callback(), Plat_GetSecondsSinceStart());
                                      manager.Schedule(handle, Plat_GetSecondsSinceStart() + 0.0005);
                                      manager.RemoveScheduledFunction(handle);
                                      std::this_thread::sleep_for(std::chrono::microseconds(200));
                                  }
                              });
    // Waiting for the last spawner to reach five spawns shows that all three kept being
    // rescheduled while the other threads churned.
    ASSERT_TRUE(WaitFor([&] { return spawners[2].spawned.load() >= 5; }));
    manager.Shutdown();
    EXPECT_GE(spawners[0].spawned.load(), 1);
    // Removed indices come back for new registrations, so the record count stays under this bound
    // despite hundreds of add and remove pairs.
    EXPECT_LT(manager.GetRecordCount(), 400);
}

TEST(AsyncScheduledFunctions, GlobalManagerStopsItsThreadAtExit)
{
    // A child process runs the global manager and exits. An exit code of 0 and the printed line
    // show that the scheduled function ran and that the exit did not hang or crash.
    const testsupport::ChildResult result = testsupport::RunProcessChild({"async-exit"});
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.out.find("scheduled function ran"), std::string::npos) << result.out;
}

} // namespace
