// The host's critical section: a recursive lock of our own, one futex word beside the owner's
// id and depth. The word holds the held bit, a bit that says a wake is on its way, a bit for the
// one thread that may spin on it and the count of threads asleep on it: a release makes the wake
// system call only when someone sleeps, nobody spins and no earlier wake is still unanswered. Taking and
// giving back a free section are inline and cost no call; while the process has a single thread they are
// plain stores. Contention goes to the backend (spin as the section's count says, then sleep).
#pragma once

#include <atomic>
#include <cstdint>

#include "vorl0/threadtools_id.h"

namespace os
{
namespace posix
{

inline constexpr uint32_t kSectionHeld = 1;
inline constexpr uint32_t kSectionWaking = 2;
inline constexpr uint32_t kSectionSpinning = 4;
inline constexpr uint32_t kSectionSleeper = 8; // one sleeping thread in the word's upper bits

struct CriticalSection
{
    std::atomic<uint32_t> m_nState;
    std::atomic<uint32_t> m_nOwner;
    uint32_t m_nDepth;
    uint32_t m_nSpinCount;
};

// Returns holding the section.
void AcquireContended(CriticalSection* cs);
// Wakes one thread sleeping on the section's word; the release that calls it has set the wake bit.
void WakeOne(CriticalSection* cs);

} // namespace posix

inline void EnterCriticalSection(void* section)
{
    auto* cs = static_cast<posix::CriticalSection*>(section);
    const uint32_t self = InlineThreadId();
    if (IsSingleThreaded())
    {
        // Alone, a free section is simply taken; one held by a thread that is gone stays held.
        if (cs->m_nOwner.load(std::memory_order_relaxed) == self)
        {
            ++cs->m_nDepth;
            return;
        }
        if (cs->m_nState.load(std::memory_order_relaxed) == 0)
            cs->m_nState.store(1, std::memory_order_relaxed);
        else
            posix::AcquireContended(cs);
    }
    else
    {
        // The compare-exchange first: it fails only for a held section, which may be ours.
        uint32_t expected = 0;
        if (!cs->m_nState.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) [[unlikely]]
        {
            if (cs->m_nOwner.load(std::memory_order_relaxed) == self)
            {
                ++cs->m_nDepth;
                return;
            }
            posix::AcquireContended(cs);
        }
    }
    cs->m_nOwner.store(self, std::memory_order_relaxed);
    cs->m_nDepth = 1;
}

inline void LeaveCriticalSection(void* section)
{
    auto* cs = static_cast<posix::CriticalSection*>(section);
    if (cs->m_nDepth != 1)
    {
        --cs->m_nDepth;
        return;
    }
    cs->m_nDepth = 0;
    cs->m_nOwner.store(0, std::memory_order_relaxed);
    if (IsSingleThreaded())
        cs->m_nState.store(0, std::memory_order_release);
    else
    {
        // The sleepers' count and the release are one word, so this read-modify-write sees every
        // sleeper that registered before it; one that registers after sees the section free. The
        // wake is claimed in the same step: after it the section may be taken, left and deleted
        // by another thread, so only the wake call itself may follow (harmless on a freed word).
        uint32_t state = cs->m_nState.load(std::memory_order_relaxed);
        uint32_t released;
        do
        {
            released = state - posix::kSectionHeld;
            if (released >= posix::kSectionSleeper &&
                !(released & (posix::kSectionWaking | posix::kSectionSpinning))) [[unlikely]]
                released |= posix::kSectionWaking;
        } while (!cs->m_nState.compare_exchange_weak(state, released, std::memory_order_release,
                                                     std::memory_order_relaxed));
        if ((released & ~state) & posix::kSectionWaking) [[unlikely]]
            posix::WakeOne(cs);
    }
}

} // namespace os
