// The process's CPU record: counts and per-processor table from the topology, CPUID features,
// vendor, brand and caches; and the time-stamp counter's frequency.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "vorl0/bufferstring.h"
#include "vorl0/commandline.h"
#include "vorl0/cpu.h"
#include "vorl0/cpu_internal.h"
#include "vorl0/dbg.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"
#include "vorl0/startup_rows.h"

namespace
{
// Zero-initialised at compile time, so every flag is false and the size word is not yet complete
// before any start-up code runs.
constinit CpuProcessState_t g_CpuState{};
} // namespace

// Every function here except SpewDetailedCpuInfo_StaticInit reaches the state through this pointer
// rather than through g_CpuState directly.
constinit CpuProcessState_t* g_pCpuState = &g_CpuState;

namespace
{
// CPUID at this leaf reports the highest extended leaf in eax; each extended read below is guarded
// against that value.
constexpr uint32_t kExtendedLeaves = 0x80000000;

struct CpuidRegs_t
{
    uint32_t eax, ebx, ecx, edx;
};

// The subleaf matters only for leaves such as 4 and 7 that have subleaves; the others are read
// with 0.
CpuidRegs_t Cpuid(uint32_t leaf, uint32_t subleaf = 0)
{
    uint32_t regs[4];
    os::Cpuid(leaf, subleaf, regs);
    return {regs[0], regs[1], regs[2], regs[3]};
}

inline bool Bit(uint32_t value, int bit)
{
    return (value >> bit) & 1;
}

// Keeps counts in 1..kCpuMaxLogicalProcessors: 0 becomes 1, and anything at or above the maximum
// becomes the maximum.
uint16_t ClampProcessorCount(uint32_t count)
{
    if (count == 0)
        return 1;
    return count >= kCpuMaxLogicalProcessors ? kCpuMaxLogicalProcessors : static_cast<uint16_t>(count);
}

// Fills every slot, not just the used ones, with the out-of-range markers; FillTopology relies on
// the package marker to skip processors that no package mask claimed.
void ResetProcessorTable(CpuLogicalProcessor_t* table)
{
    for (int i = 0; i < kCpuMaxLogicalProcessors; ++i)
        table[i] = {0xFFFF, 0xFF, 0, 0xFF, 0xFF, 0};
}

// The 48-character brand string, read once per process; leading blanks are the caller's to skip.
const char* ReadBrand(uint32_t maxExtendedLeaf)
{
    CpuProcessState_t& state = *g_pCpuState;
    if (!state.m_bBrandRead)
    {
        // The brand needs the three leaves 0x80000002 to 0x80000004, 16 bytes each.
        if (maxExtendedLeaf >= 0x80000004)
        {
            for (uint32_t i = 0; i < 3; ++i)
            {
                uint32_t regs[4];
                os::Cpuid(0x80000002 + i, 0, regs);
                std::memcpy(state.m_szBrand + 16 * i, regs, 16);
            }
            // The three leaves fill bytes 0 to 47 with no guaranteed terminator, so one is written
            // at 48.
            state.m_szBrand[48] = '\0';
        }
        else
        {
            std::strcpy(state.m_szBrand, "Unknown");
        }
        state.m_bBrandRead = true;
    }
    // The leading blanks are skipped on each call, so the stored string keeps them.
    const char* brand = state.m_szBrand;
    while (*brand == ' ')
        ++brand;
    return brand;
}

void ReadFeatures(CpuInfo_t& info, const CpuidLeaf0_t& leaf0, const CpuidRegs_t& leaf1,
                  uint32_t maxExtendedLeaf)
{
    uint8_t* features = info.m_Features;
    // Without extended leaves the registers are zero, so every feature read from them is simply
    // absent.
    const CpuidRegs_t extended = maxExtendedLeaf >= 0x80000001 ? Cpuid(0x80000001) : CpuidRegs_t{};

    features[0] |= Bit(leaf1.edx, 4) ? CPU_FEATURE0_TSC : 0;
    features[0] |= Bit(extended.edx, 27) ? CPU_FEATURE0_RDTSCP : 0;
    if (maxExtendedLeaf >= 0x80000007)
        features[0] |= Bit(Cpuid(0x80000007).edx, 8) ? CPU_FEATURE0_INVARIANT_TSC : 0;
    features[0] |= Bit(leaf1.edx, 15) ? CPU_FEATURE0_CMOV : 0;
    // Set only when both CMOV and the FPU bit (edx bit 0) are present.
    features[0] |= Bit(leaf1.edx, 15) && Bit(leaf1.edx, 0) ? CPU_FEATURE0_CMOV_FPU : 0;
    features[0] |= Bit(leaf1.edx, 25) ? CPU_FEATURE0_SSE : 0;
    features[0] |= Bit(leaf1.edx, 26) ? CPU_FEATURE0_SSE2 : 0;
    features[0] |= Bit(extended.edx, 31) ? CPU_FEATURE0_3DNOW : 0;

    features[1] |= Bit(leaf1.edx, 23) ? CPU_FEATURE1_MMX : 0;
    features[1] |= Bit(leaf1.ecx, 0) ? CPU_FEATURE1_SSE3 : 0;
    features[1] |= Bit(leaf1.ecx, 1) ? CPU_FEATURE1_PCLMULQDQ : 0;
    features[1] |= Bit(leaf1.ecx, 9) ? CPU_FEATURE1_SSSE3 : 0;
    // Recorded only on AMD processors; on others this bit is ignored.
    features[1] |= leaf0.m_bAmd && Bit(leaf1.ecx, 6) ? CPU_FEATURE1_AMD_LEAF1_ECX6 : 0;
    features[1] |= Bit(leaf1.ecx, 19) ? CPU_FEATURE1_SSE41 : 0;
    features[1] |= Bit(leaf1.ecx, 20) ? CPU_FEATURE1_SSE42 : 0;

    // AVX needs more than a recent system: the OS must save the AVX state (OSXSAVE, and XCR0 with
    // the SSE and AVX components), or the first AVX instruction faults.
    const bool osSavesAvxState =
        Plat_IsWindowsVersionOrGreater() && Bit(leaf1.ecx, 27) && (os::ReadEnabledStateMask() & 0x6) == 0x6;
    // Both conditions are needed: the CPU bit (ecx 28) and the OS saving the state.
    const bool avx = osSavesAvxState && Bit(leaf1.ecx, 28);
    features[2] |= avx ? CPU_FEATURE2_AVX : 0;
    // Set whenever the OS does not save the state, even on a CPU that has AVX.
    features[2] |= osSavesAvxState ? 0 : CPU_FEATURE2_AVX_UNSUPPORTED;
    // AVX2 is looked for only when AVX is usable and leaf 7 exists; it is leaf 7, subleaf 0, ebx
    // bit 5.
    if (avx && leaf0.m_nMaxLeaf >= 7)
        features[2] |= Bit(Cpuid(7).ebx, 5) ? CPU_FEATURE2_AVX2 : 0;
}

void ReadCacheSizes(CpuInfo_t& info, const CpuidLeaf0_t& leaf0, uint32_t maxExtendedLeaf)
{
    uint32_t* cache = info.m_nCache;
    if (leaf0.m_bIntel && leaf0.m_nMaxLeaf >= 4)
    {
        // Subleaves are enumerated until a cache type of 0 ends the list; the 1024 cap bounds the
        // loop if that never comes.
        for (uint32_t subleaf = 0; subleaf < 1024; ++subleaf)
        {
            const CpuidRegs_t regs = Cpuid(4, subleaf);
            const uint32_t type = regs.eax & 0x1F;
            if (type == 0)
                break;
            const uint32_t level = (regs.eax >> 5) & 7;
            // Only odd types (data and unified) at levels 1 to 3 are kept; instruction caches are
            // skipped.
            if (!(type & 1) || level < 1 || level > 3)
                continue;
            const uint32_t ways = (regs.ebx >> 22) & 0x3F;
            const uint32_t partitions = (regs.ebx >> 12) & 0x3F;
            const uint32_t lineSize = regs.ebx & 0xFF;
            // Each field is stored minus one. Example: 8 ways, 1 partition, 64-byte lines and 64
            // sets give 8*1*64*64 = 32768 bytes, stored as 32 in slot 0 for level 1, slot 2 for
            // level 2, slot 4 for level 3.
            cache[(level - 1) * 2] = (ways + 1) * (partitions + 1) * (lineSize + 1) * (regs.ecx + 1) / 1024;
        }
        // Slot 2 is then replaced by the size from the extended leaf.
        if (maxExtendedLeaf >= 0x80000006)
            cache[2] = Cpuid(0x80000006).ecx >> 16;
    }
    else if (leaf0.m_bAmd)
    {
        if (maxExtendedLeaf >= 0x80000005)
        {
            const CpuidRegs_t l1 = Cpuid(0x80000005);
            cache[0] = l1.ecx >> 24;
            cache[1] = l1.ecx & 0xFFFFFF;
        }
        if (maxExtendedLeaf >= 0x80000006)
        {
            const CpuidRegs_t l2l3 = Cpuid(0x80000006);
            cache[2] = l2l3.ecx >> 16;
            cache[3] = l2l3.ecx & 0xFFFF;
            // The L3 size is reported in 512 KB units, so multiplying by 512 gives kilobytes.
            cache[4] = (l2l3.edx >> 18) * 512;
            cache[5] = l2l3.edx & 0xFFFF;
        }
    }
}

void ReadRuntimeIsa(CpuInfo_t& info)
{
    // The builtins read their own CPU detection, which must be initialised first.
    __builtin_cpu_init();
    uint8_t level = 0;
    // Only the widest extension found is kept, on a scale from 0 (none of these) to 5 (AVX-512F).
    if (__builtin_cpu_supports("avx512f"))
        level = 5;
    else if (__builtin_cpu_supports("avx2"))
        level = 4;
    else if (__builtin_cpu_supports("avx"))
        level = 3;
    else if (__builtin_cpu_supports("sse4.2"))
        level = 2;
    else if (__builtin_cpu_supports("sse2"))
        level = 1;
    info.m_RuntimeIsa[0] = level;
    // 1 for Intel, 2 for AMD, 0 for any other vendor.
    info.m_RuntimeIsa[1] = __builtin_cpu_is("intel") ? 1 : __builtin_cpu_is("amd") ? 2 : 0;
    info.m_RuntimeIsa[2] = __builtin_cpu_supports("pclmul") ? 1 : 0;
}

// Cores of different performance: real ones from the efficiency classes, or made up on request.
void MarkMixedCores(CpuInfo_t& info, int fake)
{
    CpuLogicalProcessor_t* table = info.m_pProcessors;
    const uint32_t logical = info.m_nLogicalProcessors;
    const uint32_t physical = info.m_nPhysicalProcessors;
    // With no table or a single processor there is nothing to compare.
    if (!table || logical < 2)
        return;
    if (physical < 2 || fake < 1)
    {
        for (uint32_t i = 1; i < logical; ++i)
        {
            // Without fake mode, cores are mixed only if some entry's performance differs from
            // entry 0's; these values are the efficiency classes FillTopology wrote, or the reset
            // values.
            if (table[i].m_nPerformance != table[0].m_nPerformance)
            {
                info.m_Features[2] |= CPU_FEATURE2_MIXED_CORES;
                break;
            }
        }
        return;
    }
    info.m_Features[2] |= CPU_FEATURE2_MIXED_CORES;
    // Example: 8 physical cores give half 4; mode 1 gives cores 0 to 3 a value of 50 and cores 4
    // to 7 a value of 100, and mode 2 additionally gives core 7 a value of 150.
    const uint32_t half = physical / 2;
    for (uint32_t i = 0; i < logical; ++i)
    {
        const uint32_t core = table[i].m_nCore;
        if (fake == 1)
            table[i].m_nPerformance = core < half ? 50 : 100;
        else if (fake == 2)
            table[i].m_nPerformance = core == physical - 1 ? 150 : core < half ? 50 : 100;
    }
}

void SpewDetails(const CpuInfo_t& info, int fake)
{
    Logging_GeneralMessage("CPU information: physical %u, logical %u (fake mode %u)\n",
                           info.m_nPhysicalProcessors, info.m_nLogicalProcessors,
                           static_cast<uint32_t>(fake));
    if (!info.m_pProcessors)
        return;
    // The performance value is printed in the max freq column.
    for (int i = 0; i < info.m_nLogicalProcessors; ++i)
    {
        const CpuLogicalProcessor_t& entry = info.m_pProcessors[i];
        Logging_GeneralMessage("%3d - grp %u:%u / phy %d / cor %d / smt %d, max freq %llu\n", i,
                               entry.m_nGroup, entry.m_nIndexInGroup, entry.m_nPackage, entry.m_nCore,
                               entry.m_nSmt, static_cast<unsigned long long>(entry.m_nPerformance));
    }
}

// Cores of different speeds made up for testing: 1 splits the cores into halves, 2 also makes
// the last core the fastest.
int FakeMixedCpuMode()
{
    // With the option absent the mode is 0, which leaves real classes alone.
    return CommandLine_Get()->OptionValue("-fake_mixed_cpu_mode", 0);
}
} // namespace

const CpuInfo_t* CpuInfo_Build()
{
    CpuProcessState_t& state = *g_pCpuState;
    CpuInfo_t& info = state.m_Info;
    // The size word says "complete", so it is written last.
    std::atomic_ref<uint32_t> size(info.m_nSize);
    // The acquire pairs with the release store at the end, so a reader that sees the complete size
    // also sees every field.
    if (size.load(std::memory_order_acquire) == kCpuInfoSize)
        return &info;
    // Clears the record and the table before anything is written, so a rebuild starts from the
    // reset markers.
    info = {};
    ResetProcessorTable(state.m_Processors);

    const CpuidLeaf0_t& leaf0 = Cpu_GetLeaf0();
    info.m_pszVendor = leaf0.m_szVendor;
    // With no leaf 1 the registers are zero and every leaf-1 feature stays clear.
    const CpuidRegs_t leaf1 = leaf0.m_nMaxLeaf >= 1 ? Cpuid(1) : CpuidRegs_t{};
    const uint32_t maxExtendedLeaf = Cpuid(kExtendedLeaves).eax;

    ICpuTopology* topology = nullptr;
    CpuTopology_Create(&topology, CPU_TOPOLOGY_AUTOMATIC);
    uint16_t logical = ClampProcessorCount(CpuTopology_GetLogicalProcessorCount(&topology));
    uint16_t physical = ClampProcessorCount(CpuTopology_GetCoreCount(&topology));

    // Per-processor data is filled only for a topology that is neither the default kind nor
    // invalid.
    bool fillTable = CpuTopology_GetKind(&topology) != CPU_TOPOLOGY_DEFAULT && CpuTopology_IsValid(&topology);
    if (fillTable && leaf0.m_bAmd)
    {
        // Before the Zen families, AMD's cores share too much to count as separate ones.
        const uint32_t family = (leaf1.eax >> 8) & 0xF;
        const uint32_t extendedFamily = (leaf1.eax >> 20) & 0xFF;
        // Example: family 15 with extended family 8 keeps the table; family 15 with extended
        // family 6 counts each logical processor as a core and drops the table.
        if (family < 15 || extendedFamily < 8)
        {
            physical = logical;
            fillTable = false;
        }
    }
    // A core count above the processor count is capped to it.
    if (physical > logical)
        physical = logical;
    info.m_nLogicalProcessors = logical;
    info.m_nPhysicalProcessors = physical;
    // A single processor, or no table, leaves m_pProcessors null, which MarkMixedCores and
    // SpewDetails check.
    if (fillTable && logical > 1)
    {
        CpuInfo_FillTopology(logical, physical, &topology);
        info.m_pProcessors = state.m_Processors;
    }

    ReadFeatures(info, leaf0, leaf1, maxExtendedLeaf);
    info.m_nLeaf1Eax = leaf1.eax;
    info.m_nLeaf1Edx = leaf1.edx;
    info.m_nLeaf1Ecx = leaf1.ecx;
    info.m_nLeaf1Ebx = leaf1.ebx;
    info.m_pszBrand = ReadBrand(maxExtendedLeaf);
    ReadCacheSizes(info, leaf0, maxExtendedLeaf);
    // SMT is inferred only from there being fewer cores than logical processors.
    if (physical < logical)
        info.m_Features[1] |= CPU_FEATURE1_SMT;
    ReadRuntimeIsa(info);

    const int fake = FakeMixedCpuMode();
    // Must run after FillTopology, because it reads the core numbers and performance values
    // written there.
    MarkMixedCores(info, fake);
    if (state.m_bSpewDetailedCpuInfo)
        SpewDetails(info, fake);

    CpuTopology_Release(&topology);
    // Written last, after the topology is released, so no reader sees a half-built record as
    // complete.
    size.store(kCpuInfoSize, std::memory_order_release);
    return &info;
}

void CpuInfo_FillTopology(uint16_t logical, uint16_t physical, ICpuTopology** topology)
{
    CpuLogicalProcessor_t* table = g_pCpuState->m_Processors;
    // Never writes past the table, however many processors the topology reports.
    const uint32_t count = logical < kCpuMaxLogicalProcessors ? logical : kCpuMaxLogicalProcessors;

    const uint32_t packages = CpuTopology_GetPackageCount(topology);
    const uint32_t groups = CpuTopology_GetGroupCount(topology);
    // First pass: each set bit of a package's mask within a group names one processor, at the
    // group's first index plus the bit, and records group, position and package.
    for (uint32_t package = 0; package < packages; ++package)
    {
        for (uint32_t group = 0; group < groups; ++group)
        {
            const uint64_t mask = CpuTopology_GetPackageMask(topology, package, static_cast<uint16_t>(group));
            const uint32_t first = CpuTopology_GetGroupFirstProcessor(topology, static_cast<uint16_t>(group));
            for (uint32_t bit = 0; bit < 64; ++bit)
            {
                const uint32_t index = first + bit;
                if (!(mask & (uint64_t{1} << bit)) || index >= count)
                    continue;
                table[index].m_nGroup = static_cast<uint8_t>(group);
                table[index].m_nIndexInGroup = static_cast<uint8_t>(bit);
                table[index].m_nPackage = static_cast<uint16_t>(package);
            }
        }
    }

    // The processors-per-core ratio for the whole machine; with physical 0 it falls back to
    // logical.
    const uint32_t width = physical ? logical / physical : logical;
    // Counts processors already numbered in each package, indexed by package number.
    uint16_t seenInPackage[kCpuMaxLogicalProcessors] = {};
    const uint32_t cores = CpuTopology_GetCoreCount(topology);
    for (uint32_t core = 0; core < cores; ++core)
    {
        uint16_t group = 0;
        uint8_t efficiencyClass = 0;
        const uint64_t mask = CpuTopology_GetCoreMask(topology, core, &group, &efficiencyClass);
        const uint32_t first = CpuTopology_GetGroupFirstProcessor(topology, group);
        for (uint32_t bit = 0; bit < 64; ++bit)
        {
            const uint32_t index = first + bit;
            if (!(mask & (uint64_t{1} << bit)) || index >= count)
                continue;
            CpuLogicalProcessor_t& entry = table[index];
            // A processor that no package claimed has no place to count it in.
            if (entry.m_nPackage >= kCpuMaxLogicalProcessors)
                continue;
            const uint32_t n = seenInPackage[entry.m_nPackage]++;
            // The nth processor seen in a package gets core n/width and SMT n%width+1. Example: 16
            // logical over 8 physical gives width 2, so n = 5 becomes core 2, SMT 2; with width
            // below 2 the SMT field stays 0.
            entry.m_nCore = static_cast<uint8_t>(width ? n / width : n);
            entry.m_nSmt = static_cast<uint8_t>(width < 2 ? 0 : n % width + 1);
            // Class 0 leaves the reset performance value in place.
            if (efficiencyClass != 0)
                entry.m_nPerformance = efficiencyClass;
        }
    }
}

uint64_t CalculateClockSpeed()
{
    CpuProcessState_t& state = *g_pCpuState;
    // A nonzero stored value means an earlier call already measured or read it.
    if (const uint64_t known = state.m_nClockSpeed.load(std::memory_order_relaxed))
        return known;

    CBufferStringN<32> text;
    if (const char* value = Plat_GetEnv("ORBEK_CLOCK_SPEED_CALCULATION", text))
    {
        uint64_t hertz = 0;
        bool decimal = *value != '\0';
        for (const char* c = value; *c && decimal; ++c)
        {
            // The bound keeps hertz*10+9 within uint64_t. Example: "3000000000" parses to
            // 3000000000 Hz; an empty string or any non-digit rejects the variable and falls
            // through to measuring.
            decimal = *c >= '0' && *c <= '9' && hertz <= (UINT64_MAX - 9) / 10;
            hertz = hertz * 10 + static_cast<uint64_t>(*c - '0');
        }
        if (decimal && hertz != 0)
            return state.m_nClockSpeed = hertz;
    }

    // Pins the thread to processor 0 so both time-stamp reads come from one processor; a zero
    // return leaves nothing to restore.
    const uint64_t previousAffinity = os::SetThreadAffinityMask(1);
    const int64_t frequency = os::QueryTickFrequency();
    const uint64_t counterStart = os::QueryTickCounter();
    const uint64_t stampStart = os::ReadTimeStampCounter();
    // Waits 1/32 of a second of the tick counter. Example: at 10000000 ticks per second that is
    // 312500 ticks.
    const uint64_t wait = static_cast<uint64_t>(frequency) / 32;
    uint64_t counterEnd;
    do
    {
        counterEnd = os::QueryTickCounter();
    } while (counterEnd - counterStart < wait);
    const uint64_t stampEnd = os::ReadTimeStampCounter();
    if (previousAffinity)
        os::SetThreadAffinityMask(previousAffinity);

    const uint64_t counterTicks = counterEnd - counterStart;
    // Scales the stamp delta to one second. Example: 93750000 stamps over 312500 ticks at 10000000
    // ticks per second give 3000000000 Hz.
    const double measured = counterTicks
                                ? static_cast<double>(stampEnd - stampStart) *
                                      static_cast<double>(frequency) / static_cast<double>(counterTicks)
                                : 0.0;
    // The largest uint64_t rounds up to 2^64 as a double, so this comparison keeps the conversion
    // in range; anything beyond it counts as 0.
    const uint64_t hertz = measured < 18446744073709551615.0 ? static_cast<uint64_t>(measured) : 0;
    // A zero result falls back to this fixed value, which is also stored so later calls skip
    // measuring.
    return state.m_nClockSpeed = hertz ? hertz : 2000000000;
}

// ---- start-up ----------------------------------------------------------------------------

// The answer to "-spew_detailed_cpu_info" is kept early, with the thread set-up.
void SpewDetailedCpuInfo_StaticInit()
{
    // Writes the state directly and must run before CpuInfo_Build for the detailed listing to be
    // printed.
    g_CpuState.m_bSpewDetailedCpuInfo = CommandLine_Get()->HasOption("-spew_detailed_cpu_info");
}

// The record is built once, and CRC-32 keeps the reference it chooses its path by; SHA-1's path is
// decided with it.
void CpuInfo_StaticInit()
{
    // Later calls to CpuInfo_Build return this same record without rebuilding it.
    g_pChecksumCpuInfo = CpuInfo_Build();
    g_bChecksumShaExtensions = Checksum_DetectShaExtensions();
}
