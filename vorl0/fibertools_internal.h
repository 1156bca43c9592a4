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
