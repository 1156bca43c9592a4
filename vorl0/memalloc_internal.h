// Allocation for callers that have no failure result to hand on: a null block would have to be
// stored through or dropped, so a failed request goes to the allocator's out-of-memory report,
// which ends the process. Only with a debugger attached does the report return; the request is
// then tried again.
#pragma once

#include <cstdint>

// Null only for size 0, which the allocator answers with null.
void* MemAlloc_AllocOrReport(uint64_t size);
// Null only for size 0, which frees the block; a block that cannot grow stays valid while the
// report runs.
void* MemAlloc_ReallocOrReport(void* block, uint64_t size);
