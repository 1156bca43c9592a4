// What the fiber module's sources share beyond the public header.
#pragma once

#include <cstdint>

#include "vorl0/fibertools.h"

// Spins with the processor's pause, giving up the time slice every 64 calls; spins is the
// caller's count.
void FiberSpinPause(uint32_t& spins);

// The one record Fiber_Create can hand out before the allocator exists.
struct FiberSpareRecord_t
{
    ~FiberSpareRecord_t();
    FiberRecord_t m_Record;
};
