// A time limit for a test whose fault is a hang: threads stuck inside the code under test can be
// neither joined nor left behind, so past the limit the whole process ends with the test's message.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace testsupport
{

class Watchdog
{
public:
    Watchdog(std::chrono::seconds limit, const char* hang)
        : m_Thread(
              [this, limit, hang]
              {
                  std::unique_lock<std::mutex> lock(m_Mutex);
                  if (m_Done.wait_for(lock, limit, [this] { return m_bDone; }))
                      return;
                  std::fprintf(stderr, "still not done after %lld s: %s\n",
                               static_cast<long long>(limit.count()), hang);
                  std::fflush(stderr);
                  std::abort();
              })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bDone = true;
        }
        m_Done.notify_one();
        m_Thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Done;
    bool m_bDone = false;
    std::thread m_Thread; // last: it starts once the members it reads are built
};

} // namespace testsupport
