#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "support/abandoned.h"
#include "support/allocator_swap.h"
#include "support/hooks.h"
#include "support/os_probe.h"
#include "support/spin_barrier.h"
#include "vorl0/memalloc.h"
#include "vorl0/os/os.h"
#include "vorl0/os/os_hooks.h"
#include "vorl0/threadtools.h"

namespace
{

using Clock = std::chrono::steady_clock;

long long MillisSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Events of one kind, some signalled, whose handles a wait can take as an array.
struct EventSet
{
    EventSet(int count, bool manualReset, uint64_t signalled)
    {
        for (int i = 0; i < count; ++i)
        {
            m_Events.push_back(std::make_unique<CThreadSyncEvent>(manualReset));
            m_Handles.push_back(m_Events.back()->GetHandle());
            if (signalled >> i & 1)
                m_Events.back()->Set();
        }
    }
    std::vector<std::unique_ptr<CThreadSyncEvent>> m_Events;
    std::vector<HANDLE> m_Handles;
};

void FreeHandleList(ThreadHandleList_t* list)
{
    Allocator()->Free(list->m_pHandles);
    Allocator()->Free(list->m_pIndices);
    Allocator()->Free(list);
}

// ---- wait functions -----------------------------------------------------------------

TEST(ThreadWaitTest, WaitForHandlesResultTable)
{
    struct Case
    {
        const char* name;
        int count;
        uint64_t signalled;
        uint32_t flags;
        uint32_t timeoutMs;
        int64_t result;
        uint64_t mask;
    };
    const Case cases[] = {
        {"any, none signalled, poll", 4, 0x0, 0, 0, 0, 0},
        {"any, none signalled, short time-out", 4, 0x0, 0, 20, 0, 0},
        {"any, one signalled", 4, 0x4, 0, TT_INFINITE, 1, 0x4},
        {"any, lowest of several wins", 4, 0xA, 0, 0, 1, 0x2},
        {"all, every one signalled", 5, 0x1F, TT_WAIT_ALL, 0, 5, 0x1F},
        {"all, one missing times out", 3, 0x5, TT_WAIT_ALL, 20, 0, 0},
        {"all, single handle", 1, 0x1, TT_WAIT_ALL, 0, 1, 0x1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EventSet set(c.count, true, c.signalled);
        uint64_t mask = 0xDEAD;
        EXPECT_EQ(Thread_WaitForHandles(nullptr, set.m_Handles.data(), c.count, c.flags, &mask, c.timeoutMs),
                  c.result);
        EXPECT_EQ(mask, c.mask);
    }
}

TEST(ThreadWaitTest, FailedWaitsReportMinusOneWithEmptyMask)
{
    CThreadSyncEvent signalled(true);
    signalled.Set();
    const HANDLE withNull[] = {signalled.GetHandle(), nullptr};
    [[maybe_unused]] const HANDLE twice[] = {signalled.GetHandle(), signalled.GetHandle()};
    struct Case
    {
        const char* name;
        const HANDLE* handles;
        uint32_t count;
        uint32_t flags;
    };
    const Case cases[] = {
        {"null handle in the set", withNull, 2, 0},
        {"no handles", withNull, 0, 0},
        {"more than 64 handles", withNull, 65, 0},
#if !defined(_WIN32)
        // Windows documents this as a failure too; wine lets it through.
        {"same object twice in a wait-all", twice, 2, TT_WAIT_ALL},
#endif
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        uint64_t mask = 0xDEAD;
        EXPECT_EQ(Thread_WaitForHandles(nullptr, c.handles, c.count, c.flags, &mask, 0), -1);
        EXPECT_EQ(mask, 0u);
    }
}

TEST(ThreadWaitTest, AbandonedMutexEndsWaitsAsTheirResultTablesSay)
{
    void* mutex = testsupport::CreateAbandonedMutex();
    if (!mutex)
        GTEST_SKIP() << "no mutex objects on this target";
    CThreadSyncEvent other(true);
    const HANDLE handles[] = {other.GetHandle(), mutex};
    uint64_t mask = 0xDEAD;
    EXPECT_EQ(Thread_WaitForHandles(nullptr, handles, 2, 0, &mask, 0), -1);
    EXPECT_EQ(mask, 0u);
    testsupport::CloseAbandonedMutex(mutex);

    mutex = testsupport::CreateAbandonedMutex();
    ASSERT_NE(mutex, nullptr);
    EXPECT_TRUE(Thread_WaitHandle(mutex, 0));
    testsupport::CloseAbandonedMutex(mutex);
}

TEST(ThreadWaitTest, WaitAllOverSixtyFourHandlesSetsEveryMaskBit)
{
    EventSet set(64, false, ~0ull);
    uint64_t mask = 0;
    EXPECT_EQ(Thread_WaitForHandles(nullptr, set.m_Handles.data(), 64, TT_WAIT_ALL, &mask, 0), 64);
    EXPECT_EQ(mask, ~0ull);
    // Every auto-reset event was consumed by the one successful wait.
    EXPECT_EQ(Thread_WaitForHandles(nullptr, set.m_Handles.data(), 64, 0, &mask, 0), 0);
}

TEST(ThreadWaitTest, WaitHandleResults)
{
    EXPECT_FALSE(Thread_WaitHandle(nullptr, 0));
    CThreadSyncEvent event(false);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(Thread_WaitHandle(event.GetHandle(), 30));
    EXPECT_GE(MillisSince(start), 15) << "a 30 ms time-out ended early";
    event.Set();
    EXPECT_TRUE(Thread_WaitHandle(event.GetHandle(), TT_INFINITE));
    EXPECT_FALSE(Thread_WaitHandle(event.GetHandle(), 0)) << "auto-reset signal consumed";
}

// Which objects a successful multi-wait consumes: wait-any only the one it reports, wait-all
// every one, and a manual-reset event never.
TEST(ThreadWaitTest, MultiWaitConsumesAutoResetAndSemaphoresOnly)
{
    enum Kind
    {
        Auto,
        Manual,
        Semaphore2, // a semaphore holding 2
    };
    struct Case
    {
        const char* name;
        std::vector<Kind> kinds;
        uint32_t flags;
        int64_t result;
        uint64_t mask;
        std::vector<bool> stillSignalled;
    };
    const Case cases[] = {
        {"any: auto first is consumed", {Auto, Manual}, 0, 1, 0x1, {false, true}},
        {"any: manual first leaves later auto alone", {Manual, Auto}, 0, 1, 0x1, {true, true}},
        {"any: only the reported auto is consumed", {Auto, Auto}, 0, 1, 0x1, {false, true}},
        {"any: semaphore gives one unit", {Semaphore2, Auto}, 0, 1, 0x1, {true, true}},
        {"all: consumes autos and one unit",
         {Auto, Manual, Semaphore2},
         TT_WAIT_ALL,
         3,
         0x7,
         {false, true, true}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<CThreadSyncEvent>> events;
        std::vector<std::unique_ptr<CThreadCountingSemaphore>> semaphores;
        std::vector<HANDLE> handles;
        for (Kind kind : c.kinds)
        {
            if (kind == Semaphore2)
            {
                semaphores.push_back(std::make_unique<CThreadCountingSemaphore>(2, 2));
                handles.push_back(semaphores.back()->GetHandle());
                continue;
            }
            events.push_back(std::make_unique<CThreadSyncEvent>(kind == Manual));
            events.back()->Set();
            handles.push_back(events.back()->GetHandle());
        }
        uint64_t mask = 0;
        EXPECT_EQ(Thread_WaitForHandles(nullptr, handles.data(), static_cast<uint32_t>(handles.size()),
                                        c.flags, &mask, 0),
                  c.result);
        EXPECT_EQ(mask, c.mask);
        for (size_t i = 0; i < handles.size(); ++i)
            EXPECT_EQ(Thread_WaitHandle(handles[i], 0), c.stillSignalled[i]) << "object " << i;
    }
}

TEST(ThreadWaitTest, BlockedWaitsWakeOnLaterSignals)
{
    CThreadSyncEvent first(false), second(false);
    const HANDLE handles[] = {first.GetHandle(), second.GetHandle()};
    testsupport::SpinBarrier barrier(2);

    // Wait-any wakes for the second handle.
    int64_t result = -2;
    uint64_t mask = 0;
    std::thread waiter(
        [&]
        {
            barrier.ArriveAndWait();
            result = Thread_WaitForHandles(nullptr, handles, 2, 0, &mask, TT_INFINITE);
        });
    barrier.ArriveAndWait();
    // Asleep on both before the signal comes (where the objects say so).
    EXPECT_TRUE(testsupport::AwaitSleepingWaits(second.GetHandle(), 1));
    second.Set();
    waiter.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(mask, 0x2u);

    // Wait-all does not take the first one alone: it ends only with both, and consumes both.
    first.Set();
    std::thread allWaiter(
        [&]
        {
            barrier.ArriveAndWait();
            result = Thread_WaitForHandles(nullptr, handles, 2, TT_WAIT_ALL, &mask, 5000);
        });
    barrier.ArriveAndWait();
    EXPECT_TRUE(testsupport::AwaitSleepingWaits(second.GetHandle(), 1));
    EXPECT_TRUE(first.Wait(0)) << "a waiting wait-all consumed part of its set";
    first.Set();
    second.Set();
    allWaiter.join();
    EXPECT_EQ(result, 2);
    EXPECT_EQ(mask, 0x3u);
    EXPECT_FALSE(first.Check());
    EXPECT_FALSE(second.Check());
}

// A timed-out wait looks at its objects once more, so a lost wake-up still ends signalled, only
// at the time-out. A wait here fails when it ends unsignalled or only after half of its generous
// time-out, which no healthy wake-up comes near even on a loaded machine.
constexpr uint32_t kStressTimeoutMs = 20000;

template <typename Wait>
bool EndsSignalledInTime(const Wait& wait)
{
    const Clock::time_point start = Clock::now();
    const bool signalled = wait(kStressTimeoutMs);
    return signalled && MillisSince(start) < kStressTimeoutMs / 2;
}

// Signals handed from thread to thread to waiters that are already asleep: none may be lost, and
// no unit may be taken twice.
TEST(ThreadWaitStress, SignalsAreNeitherLostNorConsumedTwice)
{
    {
        SCOPED_TRACE("a ring of auto-reset events");
        constexpr int kThreads = 4, kLaps = 1500;
        EventSet ring(kThreads, false, 0x1);
        std::atomic<int> failures{0};
        testsupport::RunOnThreads(
            kThreads,
            [&](int index)
            {
                for (int lap = 0; lap < kLaps && failures.load() == 0; ++lap)
                {
                    if (!EndsSignalledInTime([&](uint32_t ms) { return ring.m_Events[index]->Wait(ms); }))
                        ++failures;
                    ring.m_Events[(index + 1) % kThreads]->Set();
                }
            });
        EXPECT_EQ(failures.load(), 0);
    }
    {
        SCOPED_TRACE("bursts of semaphore units for wait-any callers");
        constexpr int kConsumers = 4, kBursts = 400;
        CThreadCountingSemaphore units(0, kConsumers);
        CThreadSyncEvent finished(true);
        // The semaphore comes first: the lowest signalled index wins, so a consumer sees the
        // end only once every unit is taken.
        const HANDLE handles[] = {units.GetHandle(), finished.GetHandle()};
        std::atomic<int> waitsBegun{0};
        std::atomic<int> taken{0};
        std::atomic<int> failures{0};
        // False once a consumer has failed: it will not wait again.
        auto awaitWaits = [&](int count)
        {
            while (waitsBegun.load() < count && failures.load() == 0)
                Thread_Yield();
            return failures.load() == 0;
        };
        testsupport::RunOnThreads(
            kConsumers + 1,
            [&](int index)
            {
                if (index == kConsumers)
                {
                    // A burst goes out only when every unit of the last one was taken and its
                    // takers wait again, so most of them are asleep when it comes.
                    for (int burst = 0; burst < kBursts && awaitWaits(kConsumers * (burst + 1)); ++burst)
                    {
                        if (!units.Release(kConsumers, nullptr))
                            ++failures;
                    }
                    awaitWaits(kConsumers * (kBursts + 1));
                    finished.Set();
                    return;
                }
                for (;;)
                {
                    ++waitsBegun;
                    uint64_t mask = 0;
                    const bool signalled = EndsSignalledInTime(
                        [&](uint32_t ms)
                        { return Thread_WaitForHandles(nullptr, handles, 2, 0, &mask, ms) == 1; });
                    if (!signalled)
                        ++failures;
                    if (!signalled || mask == 0x2)
                        return;
                    ++taken;
                }
            });
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(taken.load(), kConsumers * kBursts);
        EXPECT_FALSE(Thread_WaitHandle(units.GetHandle(), 0)) << "a unit was left over";
    }
}

// Units go to sleeping waiters in the order they began to wait, each wake-up ending a wait: a
// unit released to many sleepers wakes one of them, not all of them to fight over it.
TEST(ThreadWaitTest, AUnitReleasedToManySleepersWakesTheFirstOfThem)
{
    if (testsupport::BlockedWaitWakeUps() < 0)
        GTEST_SKIP() << "the kernel's objects do not say how often they wake a thread";
    constexpr int kWaiters = 6;
    CThreadCountingSemaphore units(0, kWaiters);
    std::atomic<int> order[kWaiters];
    std::atomic<int> returned{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
    {
        order[i].store(-1);
        waiters.emplace_back(
            [&, i]
            {
                if (Thread_WaitHandle(units.GetHandle(), kStressTimeoutMs))
                    order[i].store(returned.fetch_add(1));
            });
        // Asleep on the object before the next one comes: the object's own record says so.
        EXPECT_TRUE(testsupport::AwaitSleepingWaits(units.GetHandle(), i + 1));
    }
    const int64_t before = testsupport::BlockedWaitWakeUps();
    ASSERT_TRUE(units.Release(1, nullptr));
    while (returned.load() == 0)
        Thread_Yield();
    Thread_SleepMs(20);
    EXPECT_EQ(testsupport::BlockedWaitWakeUps() - before, 1);
    EXPECT_EQ(returned.load(), 1);
    EXPECT_EQ(order[0].load(), 0) << "the longest sleeper comes first";
    ASSERT_TRUE(units.Release(kWaiters - 1, nullptr));
    for (std::thread& waiter : waiters)
        waiter.join();
    EXPECT_EQ(returned.load(), kWaiters);
    EXPECT_EQ(testsupport::BlockedWaitWakeUps() - before, kWaiters);
}

// A wait that still watches its objects before it sleeps has the units it can take left to it;
// when another of its objects ends it, what was left to it must still reach the sleepers.
TEST(ThreadWaitStress, UnitsLeftToAWatchingWaitReachTheSleepers)
{
    constexpr int kRounds = 300;
    CThreadCountingSemaphore shared(0, 2), own(0, 1);
    const HANDLE handles[] = {own.GetHandle(), shared.GetHandle()};
    for (int round = 0; round < kRounds; ++round)
    {
        std::atomic<bool> sleeperDone{false};
        std::thread sleeper(
            [&]
            {
                EXPECT_TRUE(EndsSignalledInTime([&](uint32_t ms)
                                                { return Thread_WaitHandle(shared.GetHandle(), ms); }));
                sleeperDone.store(true);
            });
        // Two rounds of three with the sleeper surely asleep (where the object says so), the third
        // perhaps not yet: the outcome must be the same.
        if (round % 3 != 0)
        {
            EXPECT_TRUE(testsupport::AwaitSleepingWaits(shared.GetHandle(), 1));
        }
        testsupport::SpinBarrier start(2);
        uint64_t mask = 0;
        std::thread watcher(
            [&]
            {
                start.ArriveAndWait();
                EXPECT_TRUE(EndsSignalledInTime(
                    [&](uint32_t ms)
                    { return Thread_WaitForHandles(nullptr, handles, 2, 0, &mask, ms) == 1; }));
            });
        start.ArriveAndWait();
        // A unit the sleeper may have to leave to the watcher, then the watcher's own: the lowest
        // index wins, so a watcher that sees both takes its own.
        shared.Release(1, nullptr);
        own.Release(1, nullptr);
        watcher.join();
        if (mask == 0x2)
        {
            // It took the shared unit before its own came: the sleeper needs another.
            EXPECT_TRUE(Thread_WaitHandle(own.GetHandle(), 0));
            shared.Release(1, nullptr);
        }
        sleeper.join();
        EXPECT_TRUE(sleeperDone.load());
        EXPECT_FALSE(Thread_WaitHandle(own.GetHandle(), 0)) << "a unit was taken twice or left over";
        EXPECT_FALSE(Thread_WaitHandle(shared.GetHandle(), 0)) << "a unit was taken twice or left over";
        if (HasFailure())
            return;
    }
}

// A release that comes just as a wait stops watching and goes to sleep must still end that
// wait. The release comes at delays around the length of the watch, again and again.
TEST(ThreadWaitStress, AReleaseAsAWaitGoesToSleepIsNotLost)
{
    constexpr int kRounds = 3000;
    CThreadCountingSemaphore units(0, 1);
    testsupport::SpinBarrier barrier(2);
    std::atomic<int> failures{0};
    testsupport::RunOnThreads(
        2,
        [&](int index)
        {
            for (int round = 0; round < kRounds; ++round)
            {
                barrier.ArriveAndWait();
                if (index == 0)
                {
                    if (!EndsSignalledInTime([&](uint32_t ms)
                                             { return Thread_WaitHandle(units.GetHandle(), ms); }))
                        ++failures;
                }
                else
                {
                    const auto due = Clock::now() + std::chrono::microseconds(20 + round % 80);
                    while (Clock::now() < due)
                    {
                    }
                    units.Release(1, nullptr);
                }
                barrier.ArriveAndWait();
                if (failures.load() != 0)
                    return;
            }
        });
    EXPECT_EQ(failures.load(), 0);
}

// A signal reaches every wait already under way when it is given (a manual-reset event all of
// them, an auto-reset one the oldest), whether that wait still watches the event or sleeps on it:
// a reset or a poll right after it takes nothing back. Each round signals a wait the moment it is
// under way, while it still watches; with two waits, the first is asleep by then.
TEST(ThreadWaitStress, ASignalReachesTheWaitsUnderWayWhateverFollowsIt)
{
    if (testsupport::WaitsUnderWay(nullptr) < 0)
        GTEST_SKIP() << "the kernel's objects do not say which waits are under way";
    enum class After
    {
        Reset,
        Poll,
    };
    struct Case
    {
        const char* name;
        bool manualReset;
        int waiters;
        After after;
    };
    const Case cases[] = {
        {"manual-reset, then a reset", true, 1, After::Reset},
        {"auto-reset, then a reset", false, 1, After::Reset},
        {"auto-reset, then a poll", false, 1, After::Poll},
        {"manual-reset, one wait asleep and one watching, then a reset", true, 2, After::Reset},
    };
    constexpr int kRounds = 2000;
    // A lost signal leaves its wait to time out: long enough to tell, short enough to end the case.
    constexpr uint32_t kLostAfterMs = 2000;
    // Tight polls: a yield could let the watch end before the signal comes.
    const auto spinUntil = [](const auto& done)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!done())
        {
            if (Clock::now() > deadline)
                return false;
        }
        return true;
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CThreadSyncEvent event(c.manualReset);
        std::atomic<int> go[2] = {0, 0};       // the round each waiter is to wait in
        std::atomic<int> finished[2] = {0, 0}; // the last round each waiter has ended
        std::atomic<int> lost{0};
        std::vector<std::thread> waiters;
        for (int w = 0; w < c.waiters; ++w)
        {
            waiters.emplace_back(
                [&, w]
                {
                    for (int round = 1;; ++round)
                    {
                        int due = 0;
                        while ((due = go[w].load()) != round && due >= 0)
                            Thread_Yield();
                        if (due < 0)
                            return;
                        if (!event.Wait(kLostAfterMs))
                            ++lost;
                        finished[w].store(round);
                    }
                });
        }
        // False when the round could not be played to its end (the waiters are then let go).
        const auto playRound = [&](int round)
        {
            for (int w = 0; w < c.waiters; ++w)
            {
                if (w > 0 && !testsupport::AwaitSleepingWaits(event.GetHandle(), w))
                    return false;
                go[w].store(round);
                if (!spinUntil([&] { return testsupport::WaitsUnderWay(event.GetHandle()) == w + 1; }))
                    return false;
            }
            EXPECT_TRUE(event.Set());
            if (c.after == After::Reset)
                EXPECT_TRUE(event.Reset());
            else
                EXPECT_FALSE(event.Check()) << "the poll took the unit of a wait under way";
            for (int w = 0; w < c.waiters; ++w)
            {
                if (!testsupport::YieldUntil([&] { return finished[w].load() == round; }))
                    return false;
            }
            event.Reset();
            return true;
        };
        const int rounds = testsupport::RepeatRounds(kRounds, std::chrono::seconds(1),
                                                     [&](int index)
                                                     {
                                                         const bool played = playRound(index + 1);
                                                         EXPECT_TRUE(played) << "round " << index + 1
                                                                             << " did not come to its end";
                                                         return played && lost.load() == 0;
                                                     });
        for (int w = 0; w < c.waiters; ++w)
            go[w].store(-1);
        for (std::thread& waiter : waiters)
            waiter.join();
        EXPECT_EQ(lost.load(), 0) << "a wait under way kept waiting after the signal, in round " << rounds;
    }
}

// A release may still be at work on a semaphore when the wait it ends has taken the unit and the
// waiting thread has closed the last handle (a one-shot completion signal): the release must not
// touch the object after that. The releasing thread shares a processor with a busy thread, so that
// it is often preempted mid-release while the waiter, on another processor, takes and closes.
TEST(ThreadWaitStress, AReleaseOutlivedByTheClosedSemaphoreTouchesNothing)
{
    const auto until = Clock::now() + std::chrono::seconds(1);
    std::atomic<os::WaitHandle> slot{nullptr};
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    testsupport::RunOnThreads(3,
                              [&](int index)
                              {
                                  if (index == 0)
                                  {
                                      // The waiter: a fresh semaphore each round, taken as soon as it is
                                      // released.
                                      while (Clock::now() < until && failures.load() == 0)
                                      {
                                          os::WaitHandle handle = os::CreateSemaphoreObject(0, 1, nullptr);
                                          slot.store(handle);
                                          while (os::WaitForObject(handle, 0) != os::kWaitObject0)
                                          {
                                          }
                                          os::CloseHandle(handle);
                                      }
                                      done.store(true);
                                      return;
                                  }
                                  testsupport::ShareOneProcessor();
                                  if (index == 1)
                                  {
                                      while (!done.load())
                                      {
                                      }
                                      return;
                                  }
                                  while (!done.load())
                                  {
                                      if (os::WaitHandle handle = slot.exchange(nullptr))
                                      {
                                          if (!os::ReleaseSemaphore(handle, 1, nullptr))
                                              ++failures;
                                      }
                                  }
                              });
    EXPECT_EQ(failures.load(), 0);
}

// ---- events, semaphores, handle lists ------------------------------------------------

TEST(ThreadSyncEventTest, CheckConsumesOnlyAutoReset)
{
    struct Case
    {
        bool manualReset;
        bool secondCheck;
    };
    for (const Case c : {Case{false, false}, Case{true, true}})
    {
        SCOPED_TRACE(c.manualReset ? "manual" : "auto");
        CThreadSyncEvent event(c.manualReset);
        ASSERT_NE(event.GetHandle(), nullptr);
        EXPECT_FALSE(event.Check()) << "created non-signalled";
        EXPECT_TRUE(event.Set());
        EXPECT_TRUE(event.Check());
        EXPECT_EQ(event.Check(), c.secondCheck);
        EXPECT_TRUE(event.Reset());
        EXPECT_FALSE(event.Wait(10));
        event.SetNoResult();
        EXPECT_TRUE(event.Wait(TT_INFINITE));
        event.ResetNoResult();
        EXPECT_FALSE(event.Check());
    }
}

TEST(ThreadSemaphoreTest, MaximumBoundsRelease)
{
    CThreadCountingSemaphore semaphore(1, 3);
    ASSERT_NE(semaphore.GetHandle(), nullptr);
    int32_t previous = -1;
    EXPECT_TRUE(semaphore.Release(1, &previous));
    EXPECT_EQ(previous, 1);
    previous = -1;
    EXPECT_FALSE(semaphore.Release(2, &previous)) << "2 + 2 passes the maximum of 3";
    EXPECT_EQ(previous, -1);
    EXPECT_TRUE(semaphore.Release(1, nullptr));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(Thread_WaitHandle(semaphore.GetHandle(), 0)) << "unit " << i;
    EXPECT_FALSE(Thread_WaitHandle(semaphore.GetHandle(), 0));
    EXPECT_TRUE(semaphore.Release(3, &previous));
    EXPECT_EQ(previous, 0);

    CThreadCountingSemaphore none(0, 0);
    EXPECT_EQ(none.GetHandle(), nullptr);
    EXPECT_FALSE(none.Release(1, nullptr));
}

TEST(ThreadMultiWaitEventTest, HandleListIsAnOwnedCopyThatReplacesTheArguments)
{
    CThreadMultiWaitEvent autoEvent(false), manualEvent(true);
    EXPECT_EQ(autoEvent.GetKind(), 2u);
    EXPECT_EQ(manualEvent.GetKind(), 4u);
    ASSERT_NE(autoEvent.GetHandle(), nullptr);

    HANDLE handles[] = {autoEvent.GetHandle(), manualEvent.GetHandle()};
    uint32_t kinds[] = {autoEvent.GetKind(), manualEvent.GetKind()};
    ThreadHandleList_t* list = CThreadMultiWaitEvent::CreateHandleList(handles, kinds, 2);
    ASSERT_NE(list, nullptr);
    handles[0] = handles[1] = nullptr;
    kinds[0] = kinds[1] = 0;
    ASSERT_EQ(list->m_nCount, 2);
    EXPECT_NE(list->m_pHandles, handles);
    EXPECT_EQ(list->m_pHandles[0], autoEvent.GetHandle());
    EXPECT_EQ(list->m_pHandles[1], manualEvent.GetHandle());
    EXPECT_EQ(list->m_pIndices[0], 2u);
    EXPECT_EQ(list->m_pIndices[1], 4u);

    CThreadSyncEvent unrelated(true);
    unrelated.Set();
    const HANDLE wrong[] = {unrelated.GetHandle()};
    uint64_t mask = 0;
    EXPECT_EQ(Thread_WaitForHandles(list, wrong, 1, 0, &mask, 0), 0) << "the list's handles were not used";
    os::SetEvent(manualEvent.GetHandle());
    EXPECT_EQ(Thread_WaitForHandles(list, wrong, 1, 0, &mask, 0), 1);
    EXPECT_EQ(mask, 0x2u) << "the list's count was not used";
    FreeHandleList(list);

    EXPECT_EQ(CThreadMultiWaitEvent::CreateHandleList(handles, kinds, -1), nullptr);
}

using HandleListOutOfMemory = testsupport::AllocatorSwapFixture<testsupport::CountdownFailingAlloc>;

// The list has no failure result: each of its three blocks that fails is reported (under a
// debugger, so that the report returns) and asked for again.
TEST_F(HandleListOutOfMemory, AFailedBlockIsReportedAndTheListComesWhole)
{
    CThreadSyncEvent first(false), second(true);
    const HANDLE handles[] = {first.GetHandle(), second.GetHandle()};
    const uint32_t kinds[] = {2, 4};
    for (int n = 1; n <= 3; ++n)
    {
        SCOPED_TRACE(n);
        testsupport::ScopedHooks hooks;
        hooks.PretendDebugger(true);
        m_Recorder.Arm(n);
        ThreadHandleList_t* list = CThreadMultiWaitEvent::CreateHandleList(handles, kinds, 2);
        m_Recorder.Disarm();
        EXPECT_EQ(m_Recorder.Failed(), 1);
        EXPECT_EQ(hooks.m_Breaks, 1);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->m_nCount, 2);
        EXPECT_EQ(list->m_pHandles[0], handles[0]);
        EXPECT_EQ(list->m_pHandles[1], handles[1]);
        EXPECT_EQ(list->m_pIndices[0], 2u);
        EXPECT_EQ(list->m_pIndices[1], 4u);
        FreeHandleList(list);
    }
}

// Events are the system's objects on both targets; the hook table makes their creation fail.
void* FailEventCreation(bool, bool)
{
    os::SetLastError(8);
    return nullptr;
}

TEST(ThreadMultiWaitEventDeathTest, CreationFailureIsFatal)
{
    EXPECT_EXIT(
        {
            os::g_Hooks.CreateEventObject = &FailEventCreation;
            CThreadMultiWaitEvent event(true);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "Unable to create event, error 8");
}

// ---- recursive mutex ---------------------------------------------------------------

TEST(ThreadRecursiveMutexTest, OwnerAndCountFollowNestedLocks)
{
    CThreadRecursiveMutex mutex("CThread");
    EXPECT_STREQ(mutex.GetName(), "CThread");
    EXPECT_EQ(mutex.GetOwnerId(), 0u);
    mutex.Lock();
    EXPECT_TRUE(mutex.TryLock());
    mutex.Lock();
    EXPECT_EQ(mutex.GetOwnerId(), Thread_GetCurrentThreadId());
    EXPECT_EQ(mutex.GetLockCount(), 3);

    bool otherGotIt = true;
    std::thread([&] { otherGotIt = mutex.TryLock(); }).join();
    EXPECT_FALSE(otherGotIt);

    mutex.Unlock();
    mutex.Unlock();
    EXPECT_EQ(mutex.GetOwnerId(), Thread_GetCurrentThreadId());
    mutex.Unlock();
    EXPECT_EQ(mutex.GetOwnerId(), 0u);
    EXPECT_EQ(mutex.GetLockCount(), 0);

    uint32_t ownerSeen = 0;
    std::thread(
        [&]
        {
            otherGotIt = mutex.TryLock();
            ownerSeen = mutex.GetOwnerId();
            mutex.Unlock();
        })
        .join();
    EXPECT_TRUE(otherGotIt);
    EXPECT_NE(ownerSeen, 0u);
    EXPECT_NE(ownerSeen, Thread_GetCurrentThreadId());
}

TEST(ThreadRecursiveMutexTest, TryLockWithoutEntryPointBlocksAndSucceeds)
{
    const CThreadRecursiveMutex::TryEnterFn_t saved = CThreadRecursiveMutex::s_pfnTryEnterCriticalSection;
    EXPECT_NE(saved, nullptr) << "start-up resolved the entry point";
    CThreadRecursiveMutex::s_pfnTryEnterCriticalSection = nullptr;

    CThreadRecursiveMutex mutex;
    mutex.Lock();
    std::atomic<bool> released{false};
    std::atomic<bool> started{false};
    bool result = false;
    bool sawRelease = false;
    std::thread other(
        [&]
        {
            started = true;
            result = mutex.TryLock();
            sawRelease = released.load();
            mutex.Unlock();
        });
    while (!started)
        Thread_Yield();
    if (testsupport::SectionContenders(&mutex.m_CriticalSection) < 0)
    {
        Thread_SleepMs(30); // nothing says it waits: a grace in which a TryLock that did not block returns
    }
    else
    {
        EXPECT_TRUE(testsupport::AwaitSectionContenders(&mutex.m_CriticalSection, 1))
            << "TryLock never blocked";
    }
    released = true;
    mutex.Unlock();
    other.join();
    CThreadRecursiveMutex::s_pfnTryEnterCriticalSection = saved;
    EXPECT_TRUE(result);
    EXPECT_TRUE(sawRelease) << "TryLock returned while the mutex was held";
}

// Threads that sleep in the section while others hold it, nested takes and tries among them.
TEST(ThreadRecursiveMutexConcurrent, ContendedCounterStaysExact)
{
    constexpr int kThreads = 4, kRounds = 5000;
    CThreadRecursiveMutex mutex;
    long long counter = 0;
    std::atomic<int> tries{0};
    testsupport::RunOnThreads(kThreads,
                              [&](int index)
                              {
                                  for (int i = 0; i < kRounds; ++i)
                                  {
                                      mutex.Lock();
                                      mutex.Lock();
                                      ++counter;
                                      if (i % 64 == index)
                                          std::this_thread::yield(); // hold it long enough to be slept on
                                      mutex.Unlock();
                                      if (mutex.TryLock())
                                      {
                                          ++tries;
                                          ++counter;
                                          mutex.Unlock();
                                      }
                                      mutex.Unlock();
                                  }
                              });
    EXPECT_EQ(counter, static_cast<long long>(kThreads) * kRounds * 2) << "a nested try always succeeds";
    EXPECT_EQ(tries.load(), kThreads * kRounds);
    EXPECT_EQ(mutex.GetOwnerId(), 0u);
    EXPECT_EQ(mutex.GetLockCount(), 0);
}

// Holds far longer than the spin send the other threads to sleep on the section, short ones
// between them keep releases and sleepers crossing: every sleeper must be woken in the end (a
// lost wake-up stops all progress), nested takes ride along, and afterwards the section is free
// with nobody counted asleep and no wake pending, so the next release makes no wake call.
TEST(ThreadRecursiveMutexStress, SleepersOnTheSectionAreAlwaysWoken)
{
    constexpr int kThreads = 8, kRounds = 2000;
    CThreadRecursiveMutex mutex;
    long long counter = 0;
    std::atomic<long long> progress{0};
    std::atomic<int> finished{0};
    std::thread watchdog(
        [&]
        {
            long long last = -1;
            for (int idle = 0; finished.load() < kThreads;)
            {
                Thread_SleepMs(50);
                const long long now = progress.load(std::memory_order_relaxed);
                idle = now == last ? idle + 1 : 0;
                last = now;
                if (idle == 400)
                {
                    std::fprintf(stderr, "no thread took the section for 20 s: a sleeper was never woken\n");
                    std::abort();
                }
            }
        });
    testsupport::RunOnThreads(kThreads,
                              [&](int index)
                              {
                                  for (int i = 0; i < kRounds; ++i)
                                  {
                                      mutex.Lock();
                                      mutex.Lock();
                                      ++counter;
                                      progress.fetch_add(1, std::memory_order_relaxed);
                                      if (i % 128 == index)
                                          Thread_SleepMs(1);
                                      mutex.Unlock();
                                      mutex.Unlock();
                                  }
                                  ++finished;
                              });
    watchdog.join();
    EXPECT_EQ(counter, static_cast<long long>(kThreads) * kRounds);
    EXPECT_EQ(mutex.GetOwnerId(), 0u);
#if !defined(_WIN32)
    const auto* section = reinterpret_cast<const os::posix::CriticalSection*>(&mutex.m_CriticalSection);
    EXPECT_EQ(section->m_nState.load(), 0u) << "held bit, wake bit or a sleeper left in the word";
#endif
}

// The locks read the thread id in place (the thread block on Windows, a thread-local on the
// host); it must be the system's id on every thread.
TEST(ThreadIdConcurrent, ReadInPlaceIsTheSystemsIdOnEveryThread)
{
    constexpr int kThreads = 6;
    std::atomic<int> mismatches{0};
    std::vector<uint32_t> ids(kThreads);
    testsupport::RunOnThreads(kThreads,
                              [&](int index)
                              {
                                  const uint32_t inPlace = os::InlineThreadId();
                                  if (inPlace != os::GetCurrentThreadId() ||
                                      inPlace != Thread_GetCurrentThreadId() || inPlace == 0)
                                      ++mismatches;
                                  ids[static_cast<size_t>(index)] = inPlace;
                              });
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(os::InlineThreadId(), os::GetCurrentThreadId());
    for (int i = 0; i < kThreads; ++i)
    {
        for (int j = i + 1; j < kThreads; ++j)
            EXPECT_NE(ids[static_cast<size_t>(i)], ids[static_cast<size_t>(j)]);
    }
}

// ---- thread-owned spin lock ------------------------------------------------------------

TEST(ThreadSpinLockTest, RecursiveTakeNeedsAsManyReleases)
{
    std::thread([] {}).join(); // the path of a process that has had threads (see the death test)
    CThreadOwnedSpinLock lock;
    lock.Lock(__FILE__, __LINE__);
    lock.Lock(__FILE__, __LINE__);
    EXPECT_EQ(lock.m_nOwnerThreadId.load(), Thread_GetCurrentThreadId());
    EXPECT_EQ(lock.m_nRecursionCount, 2u);
    lock.Unlock();
    EXPECT_EQ(lock.m_nOwnerThreadId.load(), Thread_GetCurrentThreadId());
    lock.Unlock();
    EXPECT_EQ(lock.m_nOwnerThreadId.load(), 0u);

    // The slow path also takes a lock its caller already owns.
    lock.Lock(__FILE__, __LINE__);
    CThreadOwnedSpinLock::LockSlow(&lock, __FILE__, __LINE__, Thread_GetCurrentThreadId(), 0);
    EXPECT_EQ(lock.m_nRecursionCount, 2u);
    lock.Unlock();
    lock.Unlock();
    EXPECT_EQ(lock.m_nOwnerThreadId.load(), 0u);
}

// Drives LockSlow against a holder that is no thread at all: the owner word carries a made-up
// id, and the sleep hook frees it after a set number of sleeps (or a helper thread frees it
// when no sleep is expected).
class SpinBackOff
{
public:
    static constexpr uint32_t kFakeOwner = 0x7FFF1234;

    SpinBackOff(int priority, size_t releaseAfterSleeps)
    {
        s_pSelf = this;
        m_nPriority = priority;
        m_nReleaseAfter = releaseAfterSleeps;
        m_Lock.m_nOwnerThreadId = kFakeOwner;
        m_Lock.m_nRecursionCount = 1;
        m_Saved = os::g_Hooks;
        os::g_Hooks.Sleep = &RecordSleep;
        os::g_Hooks.GetCurrentThreadPriority = &ReportPriority;
    }
    ~SpinBackOff()
    {
        os::g_Hooks = m_Saved;
        s_pSelf = nullptr;
    }

    // Contends from the calling thread; returns once LockSlow gave the lock.
    void Contend(uint32_t sleepMs)
    {
        m_nContender = Thread_GetCurrentThreadId();
        CThreadOwnedSpinLock::LockSlow(&m_Lock, __FILE__, __LINE__, m_nContender, sleepMs);
    }

    void FreeLater()
    {
        m_Freer = std::thread(
            [this]
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                Free();
            });
    }
    void JoinFreer()
    {
        if (m_Freer.joinable())
            m_Freer.join();
    }

    CThreadOwnedSpinLock m_Lock;
    std::vector<uint32_t> m_Sleeps;
    std::atomic<int> m_nPriorityQueries{0};
    uint32_t m_nContender = 0;

private:
    void Free()
    {
        m_Lock.m_nRecursionCount = 0;
        m_Lock.m_nOwnerThreadId.store(0);
    }

    static void RecordSleep(uint32_t ms)
    {
        s_pSelf->m_Sleeps.push_back(ms);
        if (s_pSelf->m_Sleeps.size() == s_pSelf->m_nReleaseAfter)
            s_pSelf->Free();
    }
    static int ReportPriority()
    {
        ++s_pSelf->m_nPriorityQueries;
        return s_pSelf->m_nPriority;
    }

    static inline SpinBackOff* s_pSelf = nullptr;
    os::Hooks m_Saved;
    int m_nPriority = 0;
    size_t m_nReleaseAfter = 0;
    std::thread m_Freer;
};

TEST(ThreadSpinLockTest, BackOffPhasesOfOtherThreads)
{
    constexpr size_t kPhase2 = 8, kPhase3 = 8192, kTail = 5;
    struct Case
    {
        const char* name;
        int priority;
        uint32_t sleepMs;
        size_t zeroSleeps; // Sleep(0) calls before the first non-zero sleep
        uint32_t tailMs;   // what every later sleep asks for
        int priorityQueries;
    };
    const Case cases[] = {
        {"normal priority ends in a Sleep(0) loop", 0, 0, kPhase2 + kPhase3 + kTail, 0, 1},
        {"lowered priority ends in a Sleep(0) loop", -2, 0, kPhase2 + kPhase3 + kTail, 0, 1},
        {"raised priority yields 8192 times, then Sleep(1)", 2, 0, kPhase2 + kPhase3, 1, 1},
        {"a caller's sleep time skips the priority test", 0, 7, kPhase2 + kPhase3, 7, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SpinBackOff backOff(c.priority, kPhase2 + kPhase3 + kTail);
        std::thread contender([&] { backOff.Contend(c.sleepMs); });
        contender.join();
        ASSERT_EQ(backOff.m_Sleeps.size(), kPhase2 + kPhase3 + kTail);
        for (size_t i = 0; i < backOff.m_Sleeps.size(); ++i)
        {
            const uint32_t expected = i < c.zeroSleeps ? 0 : c.tailMs;
            ASSERT_EQ(backOff.m_Sleeps[i], expected) << "sleep " << i;
        }
        EXPECT_EQ(backOff.m_nPriorityQueries.load(), c.priorityQueries);
        EXPECT_EQ(backOff.m_Lock.m_nOwnerThreadId.load(), backOff.m_nContender);
        EXPECT_EQ(backOff.m_Lock.m_nRecursionCount, 1u);
    }
}

TEST(ThreadSpinLockTest, MainThreadAndInfiniteSleepSpinWithoutSleeping)
{
    ASSERT_EQ(Thread_GetMainThreadId(), Thread_GetCurrentThreadId()) << "tests run on the start-up thread";
    {
        SCOPED_TRACE("main thread");
        SpinBackOff backOff(2, 1);
        backOff.FreeLater();
        backOff.Contend(0);
        backOff.JoinFreer();
        EXPECT_TRUE(backOff.m_Sleeps.empty());
        EXPECT_EQ(backOff.m_nPriorityQueries.load(), 0);
        EXPECT_EQ(backOff.m_Lock.m_nOwnerThreadId.load(), Thread_GetCurrentThreadId());
    }
    {
        SCOPED_TRACE("other thread, sleepMs 0xFFFFFFFF");
        SpinBackOff backOff(2, 1);
        backOff.FreeLater();
        std::thread contender([&] { backOff.Contend(TT_INFINITE); });
        contender.join();
        backOff.JoinFreer();
        EXPECT_TRUE(backOff.m_Sleeps.empty());
        EXPECT_EQ(backOff.m_nPriorityQueries.load(), 0);
        EXPECT_EQ(backOff.m_Lock.m_nRecursionCount, 1u);
    }
}

TEST(ThreadSpinLockConcurrent, ContendedCounterStaysExact)
{
    constexpr int kThreads = 4, kRounds = 20000;
    CThreadOwnedSpinLock lock;
    long long counter = 0;
    testsupport::RunOnThreads(kThreads,
                              [&](int)
                              {
                                  for (int i = 0; i < kRounds; ++i)
                                  {
                                      lock.Lock(__FILE__, __LINE__);
                                      lock.Lock(__FILE__, __LINE__);
                                      ++counter;
                                      lock.Unlock();
                                      lock.Unlock();
                                  }
                              });
    EXPECT_EQ(counter, static_cast<long long>(kThreads) * kRounds);
    EXPECT_EQ(lock.m_nOwnerThreadId.load(), 0u);
}

// ---- timer resolution, sleeping ---------------------------------------------------------

std::atomic<int> g_TimerRaises{0};
std::atomic<uint32_t> g_TimerPeriod{0};

uint32_t CountTimerRaise(uint32_t periodMs)
{
    ++g_TimerRaises;
    g_TimerPeriod = periodMs;
    return 0;
}

void NoSleep(uint32_t) {}

// A fresh process, so no earlier test has raised the timer yet: the exit code carries what the
// hook saw.
[[noreturn]] void RaiseTimerInFreshProcess()
{
    os::g_Hooks.BeginTimerPeriod = &CountTimerRaise;
    os::g_Hooks.Sleep = &NoSleep;
    Thread_Yield();
    const int afterYield = g_TimerRaises.load();
    Thread_SleepMs(0);
    Thread_SleepMs(1);
    Thread_RaiseTimerResolutionOnce();
    std::exit(afterYield * 100 + g_TimerRaises.load() * 10 + static_cast<int>(g_TimerPeriod.load()));
}

// A fresh process: while it has one thread, locks are taken and given back without atomic
// read-modify-writes (on the host). A lock taken then must still hold off a thread started
// later, and be handed over when released. The exit code says what went wrong.
[[noreturn]] void LocksTakenAloneHoldOffLaterThreads()
{
    // On host the process is alone only until a start-up initialiser starts a thread (the console
    // control events have one); either way, what was taken must hold off the later thread.
    CThreadOwnedSpinLock spin;
    CThreadRecursiveMutex mutex;
    spin.Lock(__FILE__, __LINE__);
    spin.Lock(__FILE__, __LINE__);
    spin.Unlock();
    if (spin.m_nRecursionCount != 1 || spin.m_nOwnerThreadId.load() != os::InlineThreadId())
        std::_Exit(14); // a take by its owner while alone is a recursive one
    mutex.Lock();
    mutex.Lock();
    std::atomic<int> stage{0};
    std::thread other(
        [&]
        {
            stage = 1;
            spin.Lock(__FILE__, __LINE__);
            stage = 2;
            mutex.Lock();
            stage = 3;
            mutex.Unlock();
            spin.Unlock();
        });
    while (stage.load() == 0)
        Thread_Yield();
    Thread_SleepMs(20);
    if (stage.load() != 1)
        std::_Exit(11); // took the spin lock while it was held
    spin.Unlock();
    testsupport::YieldUntil([&] { return stage.load() != 1; });
    // Then waiting for the mutex: where the section says so, until it does; elsewhere a grace in
    // which a wrong take shows.
    if (testsupport::SectionContenders(&mutex.m_CriticalSection) < 0)
        Thread_SleepMs(20);
    else
        testsupport::AwaitSectionContenders(&mutex.m_CriticalSection, 1);
    if (stage.load() != 2)
        std::_Exit(12); // did not get the spin lock, or got the mutex while it was held twice
    mutex.Unlock();
    mutex.Unlock();
    other.join();
    if (stage.load() != 3 || spin.m_nOwnerThreadId.load() != 0 || mutex.GetOwnerId() != 0)
        std::_Exit(13);
    std::_Exit(0);
}

TEST(ThreadLocksDeathTest, TakenWhileAloneHoldOffALaterThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LocksTakenAloneHoldOffLaterThreads(), testing::ExitedWithCode(0), "");
}

TEST(ThreadTimerDeathTest, FirstSleepRaisesTimerResolutionOncePerProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RaiseTimerInFreshProcess(), testing::ExitedWithCode(11), "");
}

// ---- conditional mutex -------------------------------------------------------------------

TEST(ThreadConditionalMutexConcurrent, WaitGivesUpEveryLevelOfARecursiveHold)
{
    CThreadConditionalMutex gate;
    std::atomic<bool> waiting{false};
    std::atomic<bool> openerGotMutex{false};
    uint16_t levelsAfterWait = 0;
    uint32_t ownerAfterWait = 0;
    uint32_t waiterId = 0;

    std::thread waiter(
        [&]
        {
            waiterId = Thread_GetCurrentThreadId();
            gate.Lock();
            gate.Lock();
            gate.Lock();
            gate.m_nGateClosed = 1;
            gate.m_Gate.Reset();
            waiting = true;
            gate.Wait();
            levelsAfterWait = gate.m_Mutex.GetLockCount();
            ownerAfterWait = gate.m_Mutex.GetOwnerId();
            gate.Unlock();
            gate.Unlock();
            gate.Unlock();
        });
    while (!waiting)
        Thread_Yield();

    // The opener must get the mutex while the waiter sleeps; give up after ten seconds so a
    // broken Wait fails the test instead of hanging it.
    const Clock::time_point start = Clock::now();
    while (!openerGotMutex && MillisSince(start) < 10000)
    {
        if (gate.m_Mutex.TryLock())
            openerGotMutex = true;
        else
            Thread_SleepMs(1);
    }
    EXPECT_TRUE(openerGotMutex) << "the waiter still holds the mutex while it waits";
    if (openerGotMutex)
    {
        EXPECT_EQ(gate.m_nWaiting, 1u);
        gate.m_nGateClosed = 0;
        gate.m_Gate.Set();
        gate.Unlock();
    }
    else
    {
        gate.m_nGateClosed = 0;
        gate.m_Gate.Set();
    }
    waiter.join();
    EXPECT_EQ(levelsAfterWait, 3);
    EXPECT_EQ(ownerAfterWait, waiterId);
    EXPECT_EQ(gate.m_nWaiting, 0u);
    EXPECT_EQ(gate.m_Mutex.GetOwnerId(), 0u);
    EXPECT_TRUE(gate.m_Mutex.TryLock()) << "every level was given back";
    gate.Unlock();
}

TEST(ThreadConditionalMutexConcurrent, WaitKeepsWaitingWhileTheGateStaysClosed)
{
    CThreadConditionalMutex gate;
    std::atomic<bool> returned{false};
    std::atomic<uint32_t> waiterId{0};
    gate.Lock();
    gate.m_nGateClosed = 1;
    std::thread waiter(
        [&]
        {
            waiterId = Thread_GetCurrentThreadId();
            gate.Lock();
            gate.Wait();
            returned = true;
            gate.Unlock();
        });
    gate.Unlock();
    // A wake-up with the gate still closed sends the waiter back to sleep.
    while (true)
    {
        gate.Lock();
        const bool asleep = gate.m_nWaiting == 1;
        if (asleep)
            gate.m_Gate.Set();
        gate.Unlock();
        if (asleep)
            break;
        Thread_Yield();
    }
    // Woken: it takes the mutex back before it looks at the gate. Then a grace in which a waiter
    // that does not look returns.
    EXPECT_TRUE(testsupport::YieldUntil(
        [&] { return gate.m_Mutex.GetOwnerId() == waiterId.load() || returned.load(); }));
    Thread_SleepMs(20);
    gate.Lock();
    gate.m_Gate.Reset();
    const bool returnedEarly = returned.load();
    gate.m_nGateClosed = 0;
    gate.m_Gate.Set();
    gate.Unlock();
    waiter.join();
    EXPECT_FALSE(returnedEarly);
    EXPECT_TRUE(returned.load());
}

// ---- once flag ------------------------------------------------------------------------

TEST(ThreadOnceFlagRace, OneWinnerAndEveryLoserSeesTheWorkDone)
{
    constexpr int kThreads = 8, kRounds = 25;
    for (int round = 0; round < kRounds; ++round)
    {
        CThreadOnceFlag flag;
        std::atomic<int> winners{0};
        std::atomic<int> losersBeforeDone{0};
        int work = 0;
        testsupport::RunOnThreads(kThreads,
                                  [&](int)
                                  {
                                      if (flag.TryBegin())
                                      {
                                          ++winners;
                                          Thread_Yield();
                                          work = 1;
                                          flag.MarkDone();
                                      }
                                      else if (work != 1)
                                      {
                                          ++losersBeforeDone;
                                      }
                                  });
        ASSERT_EQ(winners.load(), 1) << "round " << round;
        ASSERT_EQ(losersBeforeDone.load(), 0) << "round " << round;
        EXPECT_FALSE(flag.TryBegin());
        EXPECT_EQ(flag.m_nState.load(), 2u);
    }
}

} // namespace
