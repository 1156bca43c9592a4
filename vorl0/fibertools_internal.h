// What the fiber module's sources share beyond the public header.
#pragma once

#include <cstdint>

// Spins with the processor's pause, giving up the time slice every 64 calls; spins is the
// caller's count.
void FiberSpinPause(uint32_t& spins);
