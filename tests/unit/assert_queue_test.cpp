#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vorl0/assert_queue.h"

namespace
{

// What the library logged while f ran (the log goes to one of the two standard streams).
template <typename F>
std::string LoggedDuring(F f)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
}

TEST(CMiniDumpQueueConcurrent, LetsOneThreadThroughAtATime)
{
    CMiniDumpQueue queue;
    constexpr int kThreads = 6;
    constexpr int kRounds = 200;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int served = 0; // only touched inside the queue
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                const uint32_t threadId = 100 + static_cast<uint32_t>(t);
                for (int i = 0; i < kRounds; ++i)
                {
                    const uint32_t ticket = queue.WaitForTurn(threadId, 60000, 300000);
                    if (inside.fetch_add(1) != 0)
                        overlaps.fetch_add(1);
                    if (queue.GetOwnerThreadId() != threadId)
                        overlaps.fetch_add(1);
                    ++served;
                    inside.fetch_sub(1);
                    queue.Leave(ticket, threadId);
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(served, kThreads * kRounds);
    EXPECT_EQ(queue.m_nNextTicket.load(), static_cast<uint32_t>(kThreads * kRounds));
    EXPECT_EQ(queue.m_nNowServing.load(), static_cast<uint32_t>(kThreads * kRounds));
    EXPECT_FALSE(queue.IsBusy());
    EXPECT_EQ(queue.GetOwnerThreadId(), 0u);
}

// A holder that never leaves is passed over once nothing has moved for the force-advance time.
TEST(CMiniDumpQueue, AStuckHolderIsPassedOver)
{
    CMiniDumpQueue queue;
    EXPECT_EQ(queue.WaitForTurn(1, 60000, 300000), 0u);
    EXPECT_TRUE(queue.IsBusy());
    EXPECT_EQ(queue.GetOwnerThreadId(), 1u);

    uint32_t ticket = 0;
    const auto start = std::chrono::steady_clock::now();
    const std::string log = LoggedDuring([&] { ticket = queue.WaitForTurn(2, 50, 60000); });
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(ticket, 1u);
    EXPECT_EQ(queue.m_nNowServing.load(), 1u);
    EXPECT_EQ(queue.GetOwnerThreadId(), 2u);
    EXPECT_NE(log.find("queue force advance\n"), std::string::npos) << log;

    // The stuck holder's late Leave changes nothing; the new owner's does.
    queue.Leave(0, 1);
    EXPECT_EQ(queue.m_nNowServing.load(), 1u);
    EXPECT_EQ(queue.GetOwnerThreadId(), 2u);
    queue.Leave(ticket, 2);
    EXPECT_FALSE(queue.IsBusy());
    EXPECT_EQ(queue.GetOwnerThreadId(), 0u);
}

// Past the maximum wait a waiter goes ahead although its ticket was never served.
TEST(CMiniDumpQueue, AWaiterGoesOnAfterTheMaximumWait)
{
    CMiniDumpQueue queue;
    queue.WaitForTurn(1, 60000, 300000);
    uint32_t ticket = 0;
    const std::string log = LoggedDuring([&] { ticket = queue.WaitForTurn(2, 600000, 50); });
    EXPECT_EQ(ticket, 1u);
    EXPECT_EQ(queue.m_nNowServing.load(), 0u);
    EXPECT_EQ(queue.GetOwnerThreadId(), 2u);
    EXPECT_NE(log.find("queue max wait\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("queue force advance"), std::string::npos) << log;
}

} // namespace
