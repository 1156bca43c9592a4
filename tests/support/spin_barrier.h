// A reusable barrier that spins with yields: std::barrier's waiting is very slow under wine.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace testsupport
{

class SpinBarrier
{
public:
    explicit SpinBarrier(int count) : m_Count(count) {}

    void ArriveAndWait()
    {
        const int generation = m_Generation.load();
        if (m_Waiting.fetch_add(1) + 1 == m_Count)
        {
            m_Waiting.store(0);
            m_Generation.fetch_add(1);
            return;
        }
        while (m_Generation.load() == generation)
            std::this_thread::yield();
    }

private:
    const int m_Count;
    std::atomic<int> m_Waiting{0};
    std::atomic<int> m_Generation{0};
};

// Runs body(index) for index 0 to count - 1, each on its own thread, all released together by
// one barrier so that they really contend; returns when every thread has ended.
template <typename Body>
void RunOnThreads(int count, const Body& body)
{
    SpinBarrier start(count);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(count));
    for (int index = 0; index < count; ++index)
    {
        threads.emplace_back(
            [&start, &body, index]
            {
                start.ArriveAndWait();
                body(index);
            });
    }
    for (std::thread& thread : threads)
        thread.join();
}

// Yields until done() holds, for at most limit (an order a test waits for that never comes fails
// the test instead of hanging it); false when it never did.
template <typename Done>
bool YieldUntil(const Done& done, std::chrono::seconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Runs round(index) for index 0 upwards until it returns false, count rounds have run, or the time
// is up (a slow build or a busy machine runs fewer rounds); at least one round runs. Returns the
// rounds run.
template <typename Round>
int RepeatRounds(int count, std::chrono::milliseconds limit, const Round& round)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int ran = 0;
    while (ran < count && (ran == 0 || std::chrono::steady_clock::now() < deadline))
    {
        if (!round(ran++))
            break;
    }
    return ran;
}

} // namespace testsupport
