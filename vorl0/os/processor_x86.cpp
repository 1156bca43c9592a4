// The processor's own instructions, the same on both backends.
#include <cpuid.h>
#include <x86intrin.h>

#include "vorl0/os/os_cpu.h"

namespace os
{
namespace backend
{

void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
{
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
}

uint64_t ReadEnabledStateMask()
{
    uint32_t low = 0;
    uint32_t high = 0;
    // The instruction itself, so no compiler target flag is needed.
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<uint64_t>(high) << 32) | low;
}

uint64_t ReadTimeStampCounter()
{
    return __rdtsc();
}

} // namespace backend
} // namespace os
