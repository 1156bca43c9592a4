// The ticket queue behind assertion processing and minidump writing.
#include "vorl0/assert_queue.h"

#include "vorl0/cpu.h"
#include "vorl0/dbg.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"
#include "vorl0/spin_backoff.h"

namespace
{
// Milliseconds in ticks of a clock running at rate per second, without overflowing the product.
uint64_t TicksToMilliseconds(uint64_t ticks, uint64_t rate)
{
    // Whole seconds and the remainder are scaled apart so neither product grows large: 2500 ticks
    // at rate 1000 give 2·1000 + 500·1000/1000 = 2500 ms.
    return ticks / rate * 1000 + ticks % rate * 1000 / rate;
}
} // namespace

uint32_t CMiniDumpQueue::WaitForTurn(uint32_t threadId, uint64_t forceAdvanceMs, uint64_t maxWaitMs)
{
    const uint64_t start = os::ReadTimeStampCounter();
    const uint32_t ticket = m_nNextTicket.fetch_add(1, std::memory_order_acq_rel);

    uint64_t rate = 0;
    uint32_t observedServing = m_nNowServing.load(std::memory_order_acquire);
    uint64_t observedHandOver = m_nLastHandOverTime.load(std::memory_order_acquire);
    uint64_t observedSinceMs = 0;
    // The signed difference keeps order across counter wrap: serving 0xFFFFFFFF with ticket 1
    // gives -2, so the thread still waits.
    while (static_cast<int32_t>(observedServing - ticket) < 0)
    {
        Spin_Pause();
        // The clock rate is measured only once a thread actually has to wait.
        if (!rate)
            rate = CalculateClockSpeed();
        const uint64_t elapsedMs = TicksToMilliseconds(os::ReadTimeStampCounter() - start, rate);
        if (elapsedMs > maxWaitMs)
        {
            Logging_ReportWarning("queue max wait\n");
            break;
        }
        const uint32_t serving = m_nNowServing.load(std::memory_order_acquire);
        const uint64_t handOver = m_nLastHandOverTime.load(std::memory_order_acquire);
        // Any change to the served ticket or the hand-over time counts as progress and restarts
        // the stall timer.
        if (serving != observedServing || handOver != observedHandOver)
        {
            observedServing = serving;
            observedHandOver = handOver;
            observedSinceMs = elapsedMs;
            continue;
        }
        if (elapsedMs - observedSinceMs <= forceAdvanceMs)
            continue;
        // Whether this thread or another moved the queue on, the next pass sees the change and
        // starts a new observation.
        uint32_t stuck = observedServing;
        // Comparing against the observed value means only one waiter skips a stuck holder, and
        // none does if it left meanwhile.
        if (m_nNowServing.compare_exchange_strong(stuck, stuck + 1, std::memory_order_acq_rel))
            Logging_ReportWarning("queue force advance\n");
    }

    m_nOwnerThreadId.exchange(threadId, std::memory_order_acq_rel);
    // A fresh hand-over time shows waiters progress even when the served ticket looks the same.
    m_nLastHandOverTime.exchange(static_cast<uint64_t>(Plat_GetCalendarTime()), std::memory_order_acq_rel);
    return ticket;
}

void CMiniDumpQueue::Leave(uint32_t ticket, uint32_t threadId)
{
    uint32_t expectedTicket = ticket;
    // A holder that was passed over must not advance the queue past a later holder's ticket;
    // ownership clears only while still its own.
    m_nNowServing.compare_exchange_strong(expectedTicket, ticket + 1, std::memory_order_acq_rel);
    uint32_t expectedOwner = threadId;
    m_nOwnerThreadId.compare_exchange_strong(expectedOwner, 0, std::memory_order_acq_rel);
}
