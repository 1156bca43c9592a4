// Waiting out another thread's short step (a list operation half done, a lock word held) without
// fighting it for its cache line or its processor. Spin_Pause is the processor's spin-wait hint;
// CSpinBackoff spaces the looks of one wait by the counts its site passes (SpinCounts_t): runs of
// pauses that double up to a bound, and the rounds at which the waiter should give its time slice
// up instead, which it does in its own way (this header needs nothing but the compiler, so that
// any header and the OS layer can use it).
#pragma once

#include <cstdint>

// The processor's spin-wait hint, count times.
inline void Spin_Pause(uint32_t count = 1)
{
#if defined(__x86_64__) || defined(__i386__)
    for (uint32_t i = 0; i < count; ++i)
        __builtin_ia32_pause();
#else
    (void)count;
#endif
}

// One waiting site's counts.
struct SpinCounts_t
{
    uint32_t m_nFirstPauses; // the first round's run of pauses
    uint32_t m_nMostPauses;  // each round doubles the run up to this
    uint32_t m_nYieldEvery;  // every this-many-th round gives the time slice up instead (0: none)
    uint32_t m_nSpinRounds;  // after this many rounds every round gives it up (0: never)
};

class CSpinBackoff
{
public:
    constexpr explicit CSpinBackoff(const SpinCounts_t& counts)
        : m_Counts(counts), m_nPauses(counts.m_nFirstPauses)
    {
    }

    // One round: a run of at most budget pauses, giving the number made; 0 when this round is
    // one to give the time slice up instead.
    uint32_t Round(uint32_t budget = UINT32_MAX)
    {
        if (m_Counts.m_nSpinRounds != 0 && m_nRounds >= m_Counts.m_nSpinRounds)
            return 0; // spent: the waited-for thread may be off its processor
        ++m_nRounds;
        if (m_Counts.m_nYieldEvery != 0 && m_nRounds % m_Counts.m_nYieldEvery == 0)
            return 0;
        const uint32_t run = m_nPauses < budget ? m_nPauses : budget;
        Spin_Pause(run);
        if (m_nPauses < m_Counts.m_nMostPauses)
            m_nPauses = m_nPauses * 2 < m_Counts.m_nMostPauses ? m_nPauses * 2 : m_Counts.m_nMostPauses;
        return run;
    }

    // One round, calling giveUp when it is one to give the time slice up.
    template <class GiveUp>
    void Pause(GiveUp&& giveUp)
    {
        if (Round() == 0)
            giveUp();
    }

private:
    SpinCounts_t m_Counts;
    uint32_t m_nPauses;
    uint32_t m_nRounds = 0;
};
