// A ticket queue that lets one thread at a time through: one instance serialises assertion
// processing, another the writing of minidumps.
#pragma once

#include <atomic>
#include <cstdint>

class CMiniDumpQueue
{
public:
    // Takes the next ticket and waits until it is served. A holder that makes no progress for
    // forceAdvanceMs is passed over ("queue force advance\n"); after maxWaitMs the waiter goes
    // on regardless ("queue max wait\n"). Either way the caller then owns the queue. Returns the
    // ticket for Leave.
    uint32_t WaitForTurn(uint32_t threadId, uint64_t forceAdvanceMs, uint64_t maxWaitMs);

    // Serves the next ticket, and gives up ownership, unless someone already moved on.
    void Leave(uint32_t ticket, uint32_t threadId);

    // A ticket is out that has not been served and left yet.
    bool IsBusy() const
    {
        return static_cast<int32_t>(m_nNowServing.load(std::memory_order_acquire) -
                                    m_nNextTicket.load(std::memory_order_acquire)) < 0;
    }
    uint32_t GetOwnerThreadId() const { return m_nOwnerThreadId.load(std::memory_order_acquire); }

    std::atomic<uint32_t> m_nNextTicket{0};
    std::atomic<uint32_t> m_nNowServing{0};
    std::atomic<uint64_t> m_nLastHandOverTime{0}; // calendar seconds; only compared
    std::atomic<uint32_t> m_nOwnerThreadId{0};
};
