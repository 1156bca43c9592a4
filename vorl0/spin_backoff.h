// Waiting out another thread's short step (a list operation half done, a lock word held) without
// fighting it for its cache line or its processor.
#pragma once

#include <cstdint>

#include "vorl0/threadtools.h"

// Pauses that double from one up to a bound, so that waiters read the contended line less and
// less often; past a bounded number of rounds it gives up the time slice on every call: the
// thread waited for may have been preempted, and spinning on would only keep it off a processor.
class CSpinBackoff
{
public:
    void Pause()
    {
        if (m_nRounds >= kSpinRounds)
        {
            Thread_Yield();
            return;
        }
        ++m_nRounds;
        for (uint32_t i = 0; i < m_nPauses; ++i)
            __builtin_ia32_pause();
        if (m_nPauses < kMostPauses)
            m_nPauses *= 2;
    }

private:
    static constexpr uint32_t kMostPauses = 16;
    static constexpr uint32_t kSpinRounds = 12;
    uint32_t m_nPauses = 1;
    uint32_t m_nRounds = 0;
};
