// Allocation for callers that have no failure result to hand on: a null block would have to be
// stored through or dropped, so a failed request goes to the allocator's out-of-memory report,
// which ends the process. Only with a debugger attached does the report return; the request is
// then tried again.
#pragma once

#include <cstdint>

#include "vorl0/memalloc.h"

// Calls make() until it gives a block, reporting each failure as a request of size bytes.
template <typename Make>
auto MemAlloc_RetryOrReport(uint64_t size, const Make& make)
{
    for (;;)
    {
        if (auto* block = make())
            return block;
        Allocator()->OutOfMemory(size);
    }
}

// Null only for size 0, which the allocator answers with null.
inline void* MemAlloc_AllocOrReport(uint64_t size)
{
    if (size == 0)
        return Allocator()->Alloc(0);
    return MemAlloc_RetryOrReport(size, [size] { return Allocator()->Alloc(size); });
}

// Null only for size 0, which frees the block; a block that cannot grow stays valid while the
// report runs.
inline void* MemAlloc_ReallocOrReport(void* block, uint64_t size)
{
    if (size == 0)
        return Allocator()->Realloc(block, 0);
    return MemAlloc_RetryOrReport(size, [block, size] { return Allocator()->Realloc(block, size); });
}
