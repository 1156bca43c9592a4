/*
 * Tests for COrderedStatic check that a wrapped global is built on first use and that the
 * dependencies named in a policy's Resolve are built before it and torn down after it. They also
 * check how each state bit and the reference count respond to Get, Acquire, Release, StaticInit,
 * AtExit and Touch. Constructors and destructors append tags to a shared string, so the order of
 * events can be compared as text. The threaded tests line threads up with a spin barrier at each
 * step and count builds and destructions with atomics to show that each round builds and destroys
 * exactly once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/hooks.h"
#include "support/spin_barrier.h"
#include "vorl0/orderedstatic.h"

namespace
{

// Each constructor adds a "+" tag and each destructor a "-" tag, so the string reads as the build
// and teardown order; each test clears it before the steps it checks.
std::string g_Events;

struct Leaf
{
    Leaf() { g_Events += "+L"; }
    ~Leaf() { g_Events += "-L"; }
    int m_Value = 7;
};
struct Middle
{
    Middle() { g_Events += "+M"; }
    ~Middle() { g_Events += "-M"; }
};

// constinit makes these globals constant-initialised, so they already exist when any dynamic
// initialiser, including a dependent's, runs.
constinit COrderedStatic<Leaf> g_Leaf;
constinit COrderedStatic<Middle> g_Middle;

// Top needs Leaf first, then Middle.
struct TopPolicy
{
    // The steps run in the order written and ORDERED_CONSTRUCT comes last, so Leaf and Middle are
    // built before Top; the first test expects "+L+M+T" on build and the reverse, "-T-M-L", on
    // release.
    template <typename Self>
    static void Resolve(Self& self, OrderedStaticCallback_t** list)
    {
        ORDERED_DEPEND_ON(g_Leaf, list);
        ORDERED_DEPEND_ON(g_Middle, list);
        ORDERED_CONSTRUCT(self);
    }
};
struct Top
{
    Top() { g_Events += "+T"; }
    ~Top() { g_Events += "-T"; }
};
constinit COrderedStatic<Top, TopPolicy> g_Top;

// Keeps only the reference-count field of a state word and drops the flag bits, so tests can
// compare counts alone.
uint32_t Count(uint32_t state)
{
    return state & OrderedStatic::kRefCountMask;
}

TEST(OrderedStatic, DependenciesAreBuiltFirstAndReleasedInReverseOrder)
{
    for (int cycle = 0; cycle < 2; ++cycle) // the second cycle relinks the same static nodes
    {
        g_Events.clear();
        g_Leaf.Get();
        g_Middle.Get();
        g_Top.Acquire();
        EXPECT_EQ(g_Events, "+L+M+T");
        // Get took the static reference (count 1), and Top's depend-on step added one more, giving
        // 2.
        EXPECT_EQ(Count(g_Leaf.State()), 2u);
        EXPECT_EQ(Count(g_Middle.State()), 2u);

        // Once their static references are gone, only Top keeps them alive.
        g_Leaf.AtExit();
        g_Middle.AtExit();
        EXPECT_EQ(g_Events, "+L+M+T");
        // Top's release drops its references to Leaf and Middle; their counts reach zero, so they
        // go after Top, in reverse of construction.
        g_Top.Release();
        EXPECT_EQ(g_Events, "+L+M+T-T-M-L");
        // With the constructed bit cleared, the second cycle has to build everything again.
        EXPECT_EQ(g_Leaf.State() & OrderedStatic::kConstructed, 0u);
    }
}

constinit COrderedStatic<Leaf> g_EarlyLeaf;
struct EarlyUserPolicy
{
    template <typename Self>
    static void Resolve(Self& self, OrderedStaticCallback_t** list)
    {
        ORDERED_DEPEND_ON(g_EarlyLeaf, list);
        ORDERED_CONSTRUCT(self);
    }
};
constinit COrderedStatic<Middle, EarlyUserPolicy> g_EarlyUser;

// Here a dependent is acquired before the dependency's own static initialiser has run.
TEST(OrderedStatic, DependOnBeforeTheDependencysInitialiserTakesItsStaticReference)
{
    g_Events.clear();
    g_EarlyUser.Acquire();
    const uint32_t state = g_EarlyLeaf.State();
    EXPECT_TRUE(state & OrderedStatic::kStaticRef);
    EXPECT_FALSE(state & OrderedStatic::kInitDone);
    // The depend-on step took both the static reference and its own reference, so the count is 2
    // even though kInitDone is still clear.
    EXPECT_EQ(Count(state), 2u);

    // Its initialiser, when it runs, only marks itself done.
    g_EarlyLeaf.StaticInit([] {});
    EXPECT_EQ(Count(g_EarlyLeaf.State()), 2u);
    EXPECT_TRUE(g_EarlyLeaf.State() & OrderedStatic::kInitDone);

    // Only the dependent's reference is dropped; the static reference keeps Leaf alive, so only
    // "-M" is added.
    g_EarlyUser.Release();
    EXPECT_EQ(g_Events, "+L+M-M");
    // The at-exit thunk drops the reference the depend-on took; a second call does nothing.
    g_EarlyLeaf.AtExit();
    EXPECT_EQ(g_Events, "+L+M-M-L");
    g_EarlyLeaf.AtExit();
    EXPECT_EQ(g_Events, "+L+M-M-L");
    EXPECT_EQ(Count(g_EarlyLeaf.State()), 0u);
}

constinit COrderedStatic<Leaf> g_Rebuilt;

TEST(OrderedStatic, GetterRebuildsAfterDestructionAndKeepsIt)
{
    g_Events.clear();
    EXPECT_EQ(g_Rebuilt.Get()->m_Value, 7);
    const uint32_t held = g_Rebuilt.State();
    EXPECT_TRUE(held & OrderedStatic::kConstructed);
    EXPECT_TRUE(held & OrderedStatic::kStaticRef);
    EXPECT_EQ(Count(held), 1u);
    // Get hands out the same storage that Storage() exposes, and a repeat Get leaves the count at
    // 1.
    EXPECT_EQ(g_Rebuilt.Get(), g_Rebuilt.Storage()); // held: no new reference
    EXPECT_EQ(Count(g_Rebuilt.State()), 1u);

    g_Rebuilt.AtExit();
    EXPECT_EQ(g_Events, "+L-L");
    EXPECT_FALSE(g_Rebuilt.State() & OrderedStatic::kConstructed);
    // kBeingDestroyed stays set after teardown, yet the next Get still builds the object again.
    EXPECT_TRUE(g_Rebuilt.State() & OrderedStatic::kBeingDestroyed);

    EXPECT_EQ(g_Rebuilt.Get()->m_Value, 7);
    EXPECT_EQ(g_Events, "+L-L+L");
    // Drops the rebuilt object's static reference, so this test leaves g_Rebuilt destroyed.
    g_Rebuilt.AtExit();
}

constinit COrderedStatic<Leaf> g_WithInit;
// Registers a dynamic initialiser for g_WithInit; the next test expects it to have run before the
// test body, leaving the object built and holding one reference.
ORDERED_STATIC_INIT(g_WithInit);

TEST(OrderedStatic, StaticInitialiserHoldsOneReferenceAndMarksItself)
{
    const uint32_t state = g_WithInit.State();
    EXPECT_TRUE(state & OrderedStatic::kInitDone);
    EXPECT_TRUE(state & OrderedStatic::kStaticRef);
    EXPECT_TRUE(state & OrderedStatic::kConstructed);
    EXPECT_EQ(Count(state), 1u);

    // An initialiser that finds the static reference already taken adds none.
    g_WithInit.StaticInit([] {});
    EXPECT_EQ(Count(g_WithInit.State()), 1u);
}

TEST(OrderedStatic, TouchSetsOnlyItsBitAndReportsTheImpossibleState)
{
    testsupport::ScopedHooks hooks;
    COrderedStatic<int> global;
    // The state is written directly to set up exact bit patterns before each Touch.
    global.m_State = 0x00000003;
    global.Touch();
    // Touch ORs in only its own bit: 0x00000003 becomes 0x40000003, with nothing sent to the
    // debugger output.
    EXPECT_EQ(global.State(), 0x40000003u);
    EXPECT_EQ(hooks.m_DebuggerOutput, "");

    // 0xBFFFFFFF differs from 0xFFFFFFFF only in the bit Touch sets, so the result is all ones;
    // this pattern also makes Touch write a message.
    global.m_State = 0xBFFFFFFF;
    global.Touch();
    EXPECT_EQ(global.State(), 0xFFFFFFFFu);
    EXPECT_NE(hooks.m_DebuggerOutput.find("Intentionally vague touch behavior for "), std::string::npos);
}

struct NoDefault
{
    explicit NoDefault(int) {}
};

TEST(OrderedStaticDeathTest, TypeWithoutConstructionIsFatal)
{
    // NoDefault cannot be default-constructed and the default policy has no ORDERED_CONSTRUCT, so
    // Acquire has to end the process with code 1 and the quoted text.
    static COrderedStatic<NoDefault> s_Global;
    EXPECT_EXIT(s_Global.Acquire(), testing::ExitedWithCode(1),
                "Ordered constructor wrapped type has no default constructor.\n\tYou must construct it with "
                "ORDERED_CONSTRUCT macro in the dependency resolution function.");
}

std::atomic<int> g_Built{0};
std::atomic<int> g_Destroyed{0};
struct Counted
{
    Counted()
    {
        g_Built.fetch_add(1);
        // Keep the lock held a while so that contenders pile up behind it.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ~Counted() { g_Destroyed.fetch_add(1); }
    int m_Payload = 99;
};
constinit COrderedStatic<Counted> g_Raced;

// In each round all threads acquire, hold the object through a barrier and then release. The first
// acquirer builds it and the last releaser destroys it, so the test expects builds and
// destructions to equal kRounds.
TEST(OrderedStatic, ConcurrentAcquireReleaseRaceBuildsOnceAndDestroysOnce)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    const int builtBefore = g_Built.load();
    const int destroyedBefore = g_Destroyed.load();
    testsupport::SpinBarrier sync(kThreads);
    std::atomic<int> wrongPayload{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int round = 0; round < kRounds; ++round)
                {
                    sync.ArriveAndWait();
                    g_Raced.Acquire();
                    if (g_Raced.Storage()->m_Payload != 99)
                        wrongPayload.fetch_add(1);
                    sync.ArriveAndWait(); // everyone holds it: none may destroy it yet
                    g_Raced.Release();
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrongPayload.load(), 0);
    EXPECT_EQ(g_Built.load() - builtBefore, kRounds);
    EXPECT_EQ(g_Destroyed.load() - destroyedBefore, kRounds);
    // Only Acquire and Release were used, so no static reference was ever taken and the whole
    // state ends at zero.
    EXPECT_EQ(g_Raced.State(), 0u);
}

std::atomic<int> g_SharedBuilt{0};
std::atomic<int> g_SharedDestroyed{0};
struct SharedDependency
{
    SharedDependency() { g_SharedBuilt.fetch_add(1); }
    ~SharedDependency() { g_SharedDestroyed.fetch_add(1); }
    int m_Payload = 99;
};
constinit COrderedStatic<SharedDependency> g_Shared;

// The template gives two distinct types that share one policy and one dependency.
template <int Which>
struct DependentOf
{
    int m_Which = Which;
};
struct DependentPolicy
{
    template <typename Self>
    static void Resolve(Self& self, OrderedStaticCallback_t** list)
    {
        ORDERED_DEPEND_ON(g_Shared, list);
        ORDERED_CONSTRUCT(self);
    }
};
constinit COrderedStatic<DependentOf<0>, DependentPolicy> g_DependentA;
constinit COrderedStatic<DependentOf<1>, DependentPolicy> g_DependentB;

// Getters, touches and two dependents' depend-on steps all meet on one global at once: it must
// be built once per round, keep every bit it was given, and go once its last holder lets go.
TEST(OrderedStatic, ConcurrentGetDependOnAndTouchRace)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 100;
    const int builtBefore = g_SharedBuilt.load();
    const int destroyedBefore = g_SharedDestroyed.load();
    testsupport::SpinBarrier sync(kThreads);
    std::atomic<int> wrongPayload{0};
    std::atomic<int> wrongState{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                for (int round = 0; round < kRounds; ++round)
                {
                    sync.ArriveAndWait();
                    // Odd threads use A and even threads use B, so each dependent's Acquire is
                    // raced by four threads while g_Shared sees both depend-on steps.
                    if (t % 2)
                        g_DependentA.Acquire();
                    else
                        g_DependentB.Acquire();
                    g_Shared.Touch();
                    if (g_Shared.Get()->m_Payload != 99)
                        wrongPayload.fetch_add(1);
                    sync.ArriveAndWait();
                    // Thread 0 reads the state between two barriers, while no thread is changing
                    // it.
                    if (t == 0)
                    {
                        // Each dependent holds one reference and the static reference one more.
                        const uint32_t state = g_Shared.State();
                        // Each dependent adds only one reference however many threads acquire it,
                        // and Get adds the static reference, so the count must be exactly 3, the
                        // touch and static-reference bits set, and the lock bit clear.
                        if (Count(state) != 3 || !(state & OrderedStatic::kTouched) ||
                            !(state & OrderedStatic::kStaticRef) || (state & OrderedStatic::kLock))
                            wrongState.fetch_add(1);
                    }
                    sync.ArriveAndWait();
                    if (t % 2)
                        g_DependentA.Release();
                    else
                        g_DependentB.Release();
                    // After both dependents have released, only the static reference remains;
                    // thread 0's AtExit drops it and destroys the object, once per round.
                    sync.ArriveAndWait();
                    if (t == 0)
                        g_Shared.AtExit();
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrongPayload.load(), 0);
    EXPECT_EQ(wrongState.load(), 0);
    EXPECT_EQ(g_SharedBuilt.load() - builtBefore, kRounds);
    EXPECT_EQ(g_SharedDestroyed.load() - destroyedBefore, kRounds);
    EXPECT_EQ(Count(g_Shared.State()), 0u);
    EXPECT_FALSE(g_Shared.State() & OrderedStatic::kConstructed);
}

} // namespace
