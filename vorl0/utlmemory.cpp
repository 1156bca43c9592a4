/*
 * Growth helpers for a memory block: a new element count computed in 64 bits and capped at
 * 0x7FFFFFFF, a move to a bigger block, and the overflow assertion report.
 */
#include "vorl0/utlmemory.h"

#include <cstring>

#include "vorl0/os/os.h"

int32_t UtlMemory_ComputeGrowCount(int32_t allocationCount, int32_t growSize, int32_t requested,
                                   int32_t elementSize)
{
    // 64 bits throughout: doubling past 0x40000000 and rounding near the top must not wrap.
    const int64_t allocated = allocationCount;
    const int64_t grow = growSize;
    const int64_t request = requested;
    const int64_t size = elementSize > 0 ? elementSize : 1;
    int64_t count;
    if (grow > 0)
    {
        // Rounds the request up to a multiple of grow: request 10, grow 4 gives 12.
        count = ((request - 1) / grow) * grow + grow;
    }
    else if (allocated < 1)
    {
        // A first block holds about 32 bytes: size 8 gives 4 elements, raised to the request.
        count = (31 + size) / size;
        if (count < request)
            count = request;
    }
    else if (allocated < request)
    {
        count = allocated;
        // Doubles from the current count: 3 toward 10 gives 12.
        while (count < request)
            count *= 2;
    }
    else
    {
        count = allocated;
    }
    return count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(count);
}

void* UtlMemory_Realloc(void* memory, bool owned, uint64_t newBytes, uint64_t oldBytes)
{
    if (owned && memory)
        return Allocator()->Realloc(memory, newBytes);
    // A block not owned is copied, never reallocated.
    void* block = Allocator()->Alloc(newBytes);
    if (block && memory)
        std::memcpy(block, memory, oldBytes);
    return block;
}

void UtlMemory_ReportOverflow(const AssertStaticInfo_t& info)
{
    if (Assert_FailedStatic(info))
        os::DebugBreak();
}
