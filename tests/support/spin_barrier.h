// A reusable barrier that spins with yields: std::barrier's waiting is very slow under wine.
#pragma once

#include <atomic>
#include <thread>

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

} // namespace testsupport
