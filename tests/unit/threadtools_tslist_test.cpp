/*
 * Tests a lock-free stack of intrusive links whose head holds a top pointer, a depth, a 16-bit
 * sequence and a reserved field. The single-thread tests trace exact head values through Push, Pop
 * and PopAll, and check that a compare-exchange rejects a stale head whose top pointer matches but
 * whose sequence does not. The purge tests drive a global list through its reference count and
 * check that the last release frees each node through a recording allocator, calls the at-destroy
 * callback and then clears the head and state bits. The stress tests run threads that take and
 * return nodes, then confirm that no node had two owners and that each node comes back exactly
 * once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "support/allocator_swap.h"
#include "support/spin_barrier.h"
#include "vorl0/memalloc.h"
#include "vorl0/tslist.h"

namespace
{

struct Node
{
    // Must stay the first member: AsNode casts a link pointer straight back to its Node, which is
    // valid only while the link sits at offset zero.
    TSLNodeBase_t m_Link;
    uint32_t m_nId;
    uint32_t m_nHolder; // 0 while in the list
    uint64_t m_nUses;
};

TSLNodeBase_t* AsLink(Node* node)
{
    return &node->m_Link;
}

Node* AsNode(TSLNodeBase_t* link)
{
    return reinterpret_cast<Node*>(link);
}

// Reads one head snapshot and checks all four fields, including that the reserved field is zero.
void ExpectHead(const CTSListBase& list, const TSLNodeBase_t* top, uint16_t depth, uint16_t sequence)
{
    const TSLHead_t head = list.ReadHead();
    EXPECT_EQ(head.m_pTop, top);
    EXPECT_EQ(head.m_nDepth, depth);
    EXPECT_EQ(head.m_nSequence, sequence);
    EXPECT_EQ(head.m_nReserved, 0u);
}

TEST(TSListTest, PushPopIsLastInFirstOutWithDepthAndSequence)
{
    CTSListBase list;
    ExpectHead(list, nullptr, 0, 0);
    EXPECT_EQ(list.Pop(), nullptr);
    ExpectHead(list, nullptr, 0, 0);

    Node a{}, b{};
    // Push returns the previous top, so pushing onto an empty list gives null and the second push
    // gives a.
    EXPECT_EQ(list.Push(AsLink(&a)), nullptr);
    EXPECT_EQ(list.Push(AsLink(&b)), AsLink(&a));
    // Two pushes give depth 2 and sequence 2.
    ExpectHead(list, AsLink(&b), 2, 2);
    EXPECT_EQ(b.m_Link.m_pNext, AsLink(&a));
    EXPECT_EQ(list.Pop(), AsLink(&b));
    EXPECT_EQ(list.Pop(), AsLink(&a));
    EXPECT_EQ(list.Pop(), nullptr);
    // The sequence counts pushes only: three pops bring the depth to 0 but leave the sequence at
    // 2.
    ExpectHead(list, nullptr, 0, 2);

    // The sequence wraps at 16 bits and leaves the depth alone.
    for (int i = 0; i < 65535; ++i)
    {
        list.Push(AsLink(&a));
        list.Pop();
    }
    // The loop adds 65535 pushes to the sequence of 2, which gives 65537; this wraps to 1.
    ExpectHead(list, nullptr, 0, 1);
}

// The whole list comes off at once, newest first and linked as it was; the sequence stays.
TEST(TSListTest, PopAllUnlinksTheWholeListAndKeepsTheSequence)
{
    CTSListBase list;
    EXPECT_EQ(list.PopAll(), nullptr);
    ExpectHead(list, nullptr, 0, 0);
    Node a{}, b{}, c{};
    list.Push(AsLink(&a));
    list.Push(AsLink(&b));
    list.Push(AsLink(&c));
    TSLNodeBase_t* all = list.PopAll();
    ASSERT_EQ(all, AsLink(&c));
    EXPECT_EQ(all->m_pNext, AsLink(&b));
    EXPECT_EQ(all->m_pNext->m_pNext, AsLink(&a));
    EXPECT_EQ(all->m_pNext->m_pNext->m_pNext, nullptr);
    // Three pushes set the sequence to 3, and PopAll resets only the top and the depth.
    ExpectHead(list, nullptr, 0, 3);
    EXPECT_EQ(list.PopAll(), nullptr);
    EXPECT_EQ(list.Push(AsLink(&a)), nullptr);
    // The next push continues from sequence 3 to 4, with depth 1.
    ExpectHead(list, AsLink(&a), 1, 4);
}

TEST(TSListDeathTest, MisalignedHeadIsFatal)
{
    alignas(16) unsigned char storage[48];
    // The 0xFF fill means the zero head checked on the next line must come from the constructor,
    // not from the storage.
    std::memset(storage, 0xFF, sizeof(storage));
    auto* aligned = new (storage) CTSListBase();
    ExpectHead(*aligned, nullptr, 0, 0);
    // storage is 16-aligned, so storage + 8 is 8 bytes off a 16-byte boundary; constructing there
    // must exit with code 1 and print the message.
    EXPECT_EXIT(new (storage + 8) CTSListBase(), testing::ExitedWithCode(1),
                "CTSListBase: Misaligned list\n");
}

// A pop that read the top, then lost the processor while the top was popped, another node
// popped and the first pushed back, finds the same top pointer but must not install its stale
// link (the popped second node).
TEST(TSListTest, StaleHeadWithTheSameTopCannotBeInstalled)
{
    CTSListBase list;
    Node a{}, b{}, c{};
    list.Push(AsLink(&c));
    list.Push(AsLink(&b));
    list.Push(AsLink(&a));

    // Snapshot taken as a pop would take it: top a, next b, depth 3, sequence 3.
    const TSLHead_t seen = list.ReadHead();
    TSLNodeBase_t* staleNext = seen.m_pTop->m_pNext;
    ASSERT_EQ(staleNext, AsLink(&b));

    EXPECT_EQ(list.Pop(), AsLink(&a));
    EXPECT_EQ(list.Pop(), AsLink(&b));
    // Two pops leave the sequence at 3 and the depth at 1; pushing a back makes the top a again,
    // with sequence 4 and depth 2, and returns c as the old top.
    EXPECT_EQ(list.Push(AsLink(&a)), AsLink(&c));

    const TSLHead_t now = list.ReadHead();
    ASSERT_EQ(now.m_pTop, seen.m_pTop) << "the interleaving recreates the same top";
    TSLHead_t expected = seen;
    // The head the stale pop would install: its cached next b, depth 3 - 1 = 2, and the old
    // sequence 3.
    const TSLHead_t stale = {staleNext, static_cast<uint16_t>(seen.m_nDepth - 1), seen.m_nSequence, 0};
    // Fails because the sequence is now 4 and the snapshot holds 3, even though the top pointers
    // match; on failure expected is overwritten with the current head.
    EXPECT_FALSE(list.CompareExchangeHead(expected, stale));
    EXPECT_EQ(expected.m_pTop, now.m_pTop);
    EXPECT_EQ(expected.m_nSequence, now.m_nSequence);
    EXPECT_EQ(expected.m_nDepth, 2);

    EXPECT_EQ(list.Pop(), AsLink(&a));
    EXPECT_EQ(list.Pop(), AsLink(&c));
    EXPECT_EQ(list.Pop(), nullptr);
}

// ---- purging a global list -----------------------------------------------------------

// Records the frees of watched blocks only: the test framework frees its own blocks too. Room
// is reserved up front: growing a vector inside Free could free a block that reuses a watched
// address and re-enter.
class FreeRecorder : public CMemPassAlloc
{
public:
    FreeRecorder()
    {
        m_Watched.reserve(64);
        m_Freed.reserve(64);
    }
    void* Watch(void* block)
    {
        m_Watched.push_back(block);
        return block;
    }
    // Scans the whole watch list, so a block watched twice is recorded twice; every block, watched
    // or not, is then passed on to the base Free.
    void Free(void* block) override
    {
        for (void* watched : m_Watched)
        {
            if (watched == block)
                m_Freed.push_back(block);
        }
        CMemPassAlloc::Free(block);
    }
    std::vector<void*> m_Watched;
    std::vector<void*> m_Freed;
};

class TSListPurgeTest : public testsupport::AllocatorSwapFixture<FreeRecorder>
{
protected:
    // What the at-destroy callback saw: the head after the nodes were freed.
    struct Observation
    {
        int calls = 0;
        TSLHead_t head{};
        CTSListBase* list = nullptr;
        size_t freedSoFar = 0;
        FreeRecorder* recorder = nullptr;
    };
    // Runs as the at-destroy callback; it snapshots the head and the number of recorded frees, so
    // the test can tell what had already happened when the callback ran.
    static void Observe(void* arg)
    {
        auto* observation = static_cast<Observation*>(arg);
        ++observation->calls;
        observation->head = observation->list->ReadHead();
        observation->freedSoFar = observation->recorder->m_Freed.size();
    }
};

TEST_F(TSListPurgeTest, LastReleaseFreesEveryNodeKeepsSequenceThenZeroes)
{
    CTSListBase::Global_t global;
    // Two references; only the second Purge is the last release.
    global.Acquire();
    global.Acquire();
    ASSERT_TRUE(global.State() & OrderedStatic::kConstructed);
    CTSListBase* list = global.Storage();
    std::vector<void*> nodes;
    for (int i = 0; i < 3; ++i)
    {
        // Raw 32-byte blocks serve as nodes; the link occupies the start of each block, and each
        // block is watched so its free is recorded.
        nodes.push_back(m_Recorder.Watch(::operator new(32)));
        list->Push(static_cast<TSLNodeBase_t*>(nodes.back()));
    }
    Observation observation;
    observation.list = list;
    observation.recorder = &m_Recorder;
    OrderedStaticCallback_t callback = {&observation, &Observe, nullptr};
    *global.CallbackList() = &callback;

    CTSListBase::Purge(&global);
    EXPECT_EQ(list->Count(), 3) << "a release that is not the last keeps the list";
    EXPECT_TRUE(m_Recorder.m_Freed.empty());
    EXPECT_EQ(observation.calls, 0);

    // The last release frees nodes newest first: nodes[2], nodes[1], nodes[0].
    CTSListBase::Purge(&global);
    EXPECT_EQ(observation.calls, 1);
    EXPECT_EQ(observation.freedSoFar, 3u);
    EXPECT_EQ(observation.head.m_pTop, nullptr);
    EXPECT_EQ(observation.head.m_nDepth, 0);
    // When the callback runs, the list is already empty, yet the sequence still holds the 3 from
    // the three pushes.
    EXPECT_EQ(observation.head.m_nSequence, 3) << "the sequence survives the emptying";
    EXPECT_EQ(m_Recorder.m_Freed, (std::vector<void*>{nodes[2], nodes[1], nodes[0]}));
    // After the callback, the head is zeroed completely, sequence included.
    ExpectHead(*list, nullptr, 0, 0);
    EXPECT_EQ(*global.CallbackList(), nullptr);
    EXPECT_EQ(global.State() &
                  (OrderedStatic::kConstructed | OrderedStatic::kLock | OrderedStatic::kRefCountMask),
              0u);
}

TEST_F(TSListPurgeTest, AtExitAndCallbackFormsPurgeTheList)
{
    // The at-exit step gives back the lasting reference, which is the last one here.
    {
        CTSListBase::Global_t global;
        global.Acquire();
        // The lasting reference is the only one left for StaticAtExit to give back, so that
        // release is the last.
        global.TakeStaticReference();
        global.Storage()->Push(static_cast<TSLNodeBase_t*>(m_Recorder.Watch(::operator new(16))));
        CTSListBase::StaticAtExit(&global);
        EXPECT_EQ(m_Recorder.m_Freed.size(), 1u);
        EXPECT_TRUE(global.State() & OrderedStatic::kBeingDestroyed);
        EXPECT_FALSE(global.State() & (OrderedStatic::kStaticRef | OrderedStatic::kConstructed));
        // The lasting reference is already gone, so this call must leave the count at zero and not
        // underflow it.
        CTSListBase::StaticAtExit(&global);
        EXPECT_EQ(global.State() & OrderedStatic::kRefCountMask, 0u) << "a second at-exit drops nothing";
    }
    // The at-destroy callback finds the list from its callback-list address.
    {
        // Cleared so that a block freed in the first block, whose address may be reused here, is
        // not counted against this one.
        m_Recorder.m_Watched.clear();
        m_Recorder.m_Freed.clear();
        CTSListBase::Global_t global;
        global.Acquire();
        void* node = m_Recorder.Watch(::operator new(16));
        global.Storage()->Push(static_cast<TSLNodeBase_t*>(node));
        // Only one reference was taken, so this purge is the last release and frees the single
        // node.
        CTSListBase::PurgeAtExit(global.CallbackList());
        EXPECT_EQ(m_Recorder.m_Freed, std::vector<void*>{node});
        EXPECT_FALSE(global.State() & OrderedStatic::kConstructed);
    }
}

// ---- concurrency ----------------------------------------------------------------------

// A list holding every node, each numbered by its place.
std::unique_ptr<CTSListBase> ListOfNumberedNodes(std::vector<Node>& nodes)
{
    auto list = std::make_unique<CTSListBase>();
    // Nodes are pushed in index order, so the highest index ends on top; m_nId later lets each
    // node be counted by its index. The vector must not resize while the list holds pointers into
    // it.
    for (size_t i = 0; i < nodes.size(); ++i)
    {
        nodes[i].m_nId = static_cast<uint32_t>(i);
        list->Push(AsLink(&nodes[i]));
    }
    return list;
}

TEST(TSListStress, ManyThreadsPushAndPopEveryNodeAccountedFor)
{
    constexpr int kThreads = 8, kNodes = 512, kRounds = 6000, kBatch = 3;
    std::vector<Node> nodes(kNodes);
    auto list = ListOfNumberedNodes(nodes);

    std::atomic<uint64_t> totalTaken{0};
    std::atomic<int> doubleOwned{0};
    testsupport::RunOnThreads(kThreads,
                              [&](int t)
                              {
                                  uint64_t taken = 0;
                                  for (int round = 0; round < kRounds; ++round)
                                  {
                                      Node* held[kBatch];
                                      int count = 0;
                                      while (count < kBatch)
                                      {
                                          TSLNodeBase_t* link = list->Pop();
                                          // If the list runs empty, the round works on the nodes
                                          // it already holds.
                                          if (!link)
                                              break;
                                          held[count++] = AsNode(link);
                                      }
                                      for (int i = 0; i < count; ++i)
                                      {
                                          // Plain writes: two owners of one node would also be a data race
                                          // under TSan.
                                          if (held[i]->m_nHolder != 0)
                                              ++doubleOwned;
                                          held[i]->m_nHolder = static_cast<uint32_t>(t + 1);
                                          // Each take adds one use, so after the run the sum of
                                          // m_nUses must equal the total taken.
                                          ++held[i]->m_nUses;
                                          // An owner may use the link's bytes too, while a stale pop still
                                          // reads them; were that link installed, the nodes behind it would
                                          // be lost.
                                          held[i]->m_Link.m_pNext = nullptr;
                                      }
                                      // Pushing in reverse restores the batch's order: if pops
                                      // gave x, y, z with x on top, pushing z, y, x puts x back on
                                      // top.
                                      for (int i = count - 1; i >= 0; --i)
                                      {
                                          held[i]->m_nHolder = 0;
                                          list->Push(AsLink(held[i]));
                                      }
                                      taken += static_cast<uint64_t>(count);
                                  }
                                  totalTaken += taken;
                              });

    EXPECT_EQ(doubleOwned.load(), 0);
    EXPECT_EQ(list->Count(), kNodes);
    std::vector<int> seen(kNodes, 0);
    uint64_t uses = 0;
    int popped = 0;
    // After the threads join, draining the list checks that each index appears once and that no
    // link was lost or duplicated.
    while (TSLNodeBase_t* link = list->Pop())
    {
        Node* node = AsNode(link);
        ASSERT_LT(node->m_nId, static_cast<uint32_t>(kNodes));
        ++seen[node->m_nId];
        uses += node->m_nUses;
        ++popped;
        // Caps the drain at kNodes, so a cycle fails the test instead of looping forever.
        ASSERT_LE(popped, kNodes) << "the list has a cycle";
    }
    EXPECT_EQ(popped, kNodes);
    for (int i = 0; i < kNodes; ++i)
        EXPECT_EQ(seen[i], 1) << "node " << i;
    EXPECT_EQ(uses, totalTaken.load());
    EXPECT_GT(totalTaken.load(), 0u);
}

// Threads that take the whole list at once beside threads that pop and push node by node: a whole
// list taken is never also popped in part, and every node comes back.
TEST(TSListStress, PopAllBesidePopsAndPushesTakesEachNodeOnce)
{
    constexpr int kThreads = 6, kNodes = 64, kRounds = 4000;
    std::vector<Node> nodes(kNodes);
    auto list = ListOfNumberedNodes(nodes);
    std::atomic<int> doubleOwned{0};
    testsupport::RunOnThreads(kThreads,
                              [&](int t)
                              {
                                  std::vector<Node*> held;
                                  for (int round = 0; round < kRounds; ++round)
                                  {
                                      // Threads 0, 2 and 4 take the whole list at once; threads 1,
                                      // 3 and 5 pop one node per round.
                                      if (t % 2 == 0)
                                      {
                                          // The whole chain is walked before any node is pushed
                                          // back, because pushing rewrites m_pNext.
                                          for (TSLNodeBase_t* link = list->PopAll(); link;
                                               link = link->m_pNext)
                                              held.push_back(AsNode(link));
                                      }
                                      else if (TSLNodeBase_t* link = list->Pop())
                                      {
                                          held.push_back(AsNode(link));
                                      }
                                      // Plain writes: two owners of one node are also a data race under TSan.
                                      for (Node* node : held)
                                      {
                                          // A node that still has a holder was handed out twice,
                                          // either by a PopAll and a Pop or by two PopAll calls.
                                          if (node->m_nHolder != 0)
                                              ++doubleOwned;
                                          node->m_nHolder = static_cast<uint32_t>(t + 1);
                                      }
                                      for (Node* node : held)
                                      {
                                          node->m_nHolder = 0;
                                          list->Push(AsLink(node));
                                      }
                                      held.clear();
                                  }
                              });
    EXPECT_EQ(doubleOwned.load(), 0);
    EXPECT_EQ(list->Count(), kNodes);
    std::vector<int> seen(kNodes, 0);
    int taken = 0;
    // The taken <= kNodes bound stops the walk if the chain has a cycle; the check that follows
    // then fails.
    for (TSLNodeBase_t* link = list->PopAll(); link && taken <= kNodes; link = link->m_pNext, ++taken)
        ++seen[AsNode(link)->m_nId];
    EXPECT_EQ(taken, kNodes);
    for (int i = 0; i < kNodes; ++i)
        EXPECT_EQ(seen[i], 1) << "node " << i;
}

} // namespace
