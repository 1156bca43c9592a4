/*
 * Checks the intrusive FIFO template, instantiated over a test-local node and queue, for order and
 * emptiness in single-threaded and concurrent use. Links adapts the test types to the template:
 * each node's m_pNext is its link, the queue's m_pHeadLink is the sentinel, and m_pTail points at
 * the last link. The fixture calls Fifo::Init before every test, so each test starts from an empty
 * queue. The threaded tests share node arrays and atomic flags and counters, and read them only
 * after the worker threads finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/spin_barrier.h"
#include "vorl0/intrusive_fifo.h"

namespace
{

// Payload records which pusher made the node and its position in that pusher's sequence, so takers
// can check order.
struct Node
{
    // Link storage that the FIFO threads through; the tests expect it to be back to null once the
    // node is taken.
    std::atomic<Node*> m_pNext{nullptr};
    int m_nProducer = 0;
    int m_nSequence = 0;
};

struct Queue
{
    // Holds the address of a link, either the sentinel or a node's m_pNext, rather than a node
    // pointer.
    std::atomic<std::atomic<Node*>*> m_pTail;
    std::atomic<Node*> m_pHeadLink;
};

// Adapter the template reads its types and link accessors from; every accessor returns a reference
// or address into the caller's objects.
struct Links
{
    using Queue = ::Queue;
    using Node = ::Node;
    using Link = std::atomic<Node*>;
    static Link* LinkOf(Node* node) { return &node->m_pNext; }
    static Link& Next(Link* link) { return *link; }
    static std::atomic<Link*>& Tail(Queue& queue) { return queue.m_pTail; }
    static Link* Sentinel(Queue& queue) { return &queue.m_pHeadLink; }
};

using Fifo = CIntrusiveFifo<Links>;

class IntrusiveFifo : public ::testing::Test
{
protected:
    void SetUp() override { Fifo::Init(m_Queue); }
    Queue m_Queue;
};

TEST_F(IntrusiveFifo, TakesInPushOrderAcrossEmptyingAndRefilling)
{
    // Each step pushes that many fresh nodes, then takes that many: the queue empties and the
    // tail goes back to the sentinel between steps, so the next push links from the head again.
    struct Case
    {
        int pushes;
        int takes;
    };
    // Running totals after each case are 1/1, 4/2, 4/4, 8/7 and 10/10, so the queue is empty after
    // the first, third and last cases; {0,2} pushes nothing and takes the two left over.
    const Case cases[] = {{1, 1}, {3, 1}, {0, 2}, {4, 3}, {2, 3}};
    std::vector<Node> nodes(16);
    int pushed = 0;
    int taken = 0;
    for (const Case& c : cases)
    {
        for (int i = 0; i < c.pushes; ++i, ++pushed)
        {
            nodes[pushed].m_nSequence = pushed;
            Fifo::Push(m_Queue, &nodes[pushed]);
        }
        // Holds even for the zero-push case, because nodes remain from the step before.
        EXPECT_FALSE(Fifo::IsEmpty(m_Queue));
        for (int i = 0; i < c.takes; ++i, ++taken)
        {
            Node* node = Fifo::Take(m_Queue);
            ASSERT_NE(node, nullptr) << "take " << taken;
            EXPECT_EQ(node->m_nSequence, taken);
            EXPECT_EQ(node->m_pNext.load(), nullptr) << "a taken node leaves with its link cleared";
        }
        // After {4,3}, 8 pushed and 7 taken leaves exactly one node, so IsEmpty must be false.
        EXPECT_EQ(Fifo::IsEmpty(m_Queue), pushed == taken);
    }
    EXPECT_EQ(Fifo::Take(m_Queue), nullptr);
    EXPECT_TRUE(Fifo::IsEmpty(m_Queue));
}

TEST_F(IntrusiveFifo, ConcurrentPushersAndTakersTakeEveryNodeOnceInEachPushersOrder)
{
    constexpr int kPushers = 4;
    constexpr int kTakers = 4;
    constexpr int kPerPusher = 5000;
    std::vector<Node> nodes(kPushers * kPerPusher);
    // One counter per node, indexed by the node's offset in nodes, to catch both lost and
    // duplicated takes.
    std::vector<std::atomic<int>> seen(nodes.size());
    std::atomic<int> takenTotal{0};
    std::atomic<bool> disorder{false};
    testsupport::RunOnThreads(kPushers + kTakers,
                              [&](int index)
                              {
                                  if (index < kPushers)
                                  {
                                      for (int i = 0; i < kPerPusher; ++i)
                                      {
                                          // Each pusher owns the disjoint slice [index*5000,
                                          // index*5000+5000), so no two threads write the same
                                          // node.
                                          Node& node = nodes[static_cast<size_t>(index * kPerPusher + i)];
                                          node.m_nProducer = index;
                                          node.m_nSequence = i;
                                          Fifo::Push(m_Queue, &node);
                                      }
                                      return;
                                  }
                                  // One queue is first-in first-out for every taker: the nodes of one pusher
                                  // reach any one taker in the order they were pushed.
                                  int last[kPushers];
                                  // -1 is below every sequence number, so the first node from each
                                  // pusher always passes the check.
                                  for (int& value : last)
                                      value = -1;
                                  while (takenTotal.load() < kPushers * kPerPusher)
                                  {
                                      Node* node = Fifo::Take(m_Queue);
                                      // An empty take is normal while pushers are still running;
                                      // the loop ends only when the shared total reaches 20000.
                                      if (!node)
                                          continue;
                                      // A repeated or lower sequence from the same pusher means
                                      // this taker saw that pusher's nodes out of order.
                                      if (node->m_nSequence <= last[node->m_nProducer])
                                          disorder.store(true);
                                      last[node->m_nProducer] = node->m_nSequence;
                                      seen[static_cast<size_t>(node - nodes.data())].fetch_add(1);
                                      takenTotal.fetch_add(1);
                                  }
                              });
    EXPECT_FALSE(disorder.load());
    int wrong = 0;
    for (const std::atomic<int>& count : seen)
        wrong += count.load() != 1;
    EXPECT_EQ(wrong, 0) << "nodes not taken exactly once";
    EXPECT_TRUE(Fifo::IsEmpty(m_Queue));
    EXPECT_EQ(Fifo::Take(m_Queue), nullptr);
}

TEST_F(IntrusiveFifo, ConcurrentTakerHeldOffWhileAnotherHoldsTheHead)
{
    // A taker stopped between taking the first node and handing the head on (as if preempted
    // there): a second taker must wait for the head, not report an empty queue, and pushes made
    // meanwhile are kept in order behind it.
    Node nodes[4];
    for (int i = 0; i < 4; ++i)
        nodes[i].m_nSequence = i;
    Fifo::Push(m_Queue, &nodes[0]);
    Fifo::Push(m_Queue, &nodes[1]);

    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    Node* firstTaken = nullptr;
    std::thread holder(
        [&]
        {
            // The callback runs inside Take after the first node is claimed and blocks there until
            // release is set, keeping the head held.
            firstTaken = Fifo::Take(m_Queue,
                                    [&](Node*)
                                    {
                                        holding.store(true);
                                        while (!release.load())
                                            std::this_thread::yield();
                                    });
        });
    // Waits until the holder is inside the callback, so the second taker starts against a head
    // that is already held.
    while (!holding.load())
        std::this_thread::yield();

    std::atomic<Node*> secondTaken{nullptr};
    std::atomic<bool> secondDone{false};
    std::thread second(
        [&]
        {
            secondTaken.store(Fifo::Take(m_Queue));
            secondDone.store(true);
        });
    Fifo::Push(m_Queue, &nodes[2]);
    Fifo::Push(m_Queue, &nodes[3]);
    // Bounded wait of 1000 yields: long enough to see the second taker return early, without
    // hanging the test if it correctly blocks.
    for (int i = 0; i < 1000 && !secondDone.load(); ++i)
        std::this_thread::yield();
    EXPECT_FALSE(secondDone.load()) << "the second taker went past a held head";

    release.store(true);
    // Joining the holder makes its plain write to firstTaken visible here, and releasing first
    // lets the second taker finish.
    holder.join();
    second.join();
    EXPECT_EQ(firstTaken, &nodes[0]);
    EXPECT_EQ(secondTaken.load(), &nodes[1]);
    EXPECT_EQ(Fifo::Take(m_Queue), &nodes[2]);
    EXPECT_EQ(Fifo::Take(m_Queue), &nodes[3]);
    EXPECT_EQ(Fifo::Take(m_Queue), nullptr);
}

} // namespace
