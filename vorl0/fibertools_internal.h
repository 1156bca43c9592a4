// What the fiber module's sources share beyond the public header.
#pragma once

#include <cstdint>

#include "vorl0/fibertools.h"
#include "vorl0/spin_backoff.h"

// The fiber module's waits for another thread's short step: one pause a round, the time slice
// given up every 64th.
inline constexpr SpinCounts_t kFiberSpinCounts{1, 1, 64, 0};

// The one record Fiber_Create can hand out before the allocator exists.
struct FiberSpareRecord_t
{
    ~FiberSpareRecord_t();
    FiberRecord_t m_Record;
};

// The node the calling thread waits on: its fiber record's own, or, without one, a node from the
// waiter pool (given back with FiberWaiter_Free). Never null: the waits that need it cannot fail,
// so a pool that cannot grow ends in the out-of-memory report.
FiberWaiterNode_t* FiberWaiter_Take(FiberRecord_t* current);
