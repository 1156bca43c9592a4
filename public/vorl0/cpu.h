// Processor information and topology. CpuInfo_Build fills the process's CpuInfo_t once: counts,
// CPUID feature bits, vendor and brand, cache sizes and a table placing every logical processor in
// its group, package, core and SMT slot. ICpuTopology answers how the logical processors fall into
// groups, packages and cores, from one of four sources that a factory picks by mode.
#pragma once

#include <cstdint>

#include "vorl0/vorl0_api.h"

// ---- topology -------------------------------------------------------------------------------

// One source of the machine's topology. Core and package indexes count from 0 in the source's
// order; an index at or beyond the count yields mask 0. Created and destroyed through the
// CpuTopology_ functions, in memory of the process allocator.
class ICpuTopology
{
public:
    virtual ~ICpuTopology() {}
    // 0 DefaultImpl, 1 GlpiExImpl, 2 GlpiImpl, 3 CpuidImpl.
    virtual uint32_t GetKind() = 0;
    virtual uint32_t GetGroupCount() = 0;
    virtual uint32_t GetCoreCount() = 0;
    virtual uint32_t GetPackageCount() = 0;
    virtual uint32_t GetLogicalProcessorCount() = 0;
    // The index of the group's first logical processor in the process-wide numbering.
    virtual uint32_t GetGroupFirstProcessor(uint16_t group) = 0;
    virtual bool IsValid() = 0;
    // The core's affinity mask within its group; group and efficiencyClass are optional and set
    // to 0 first.
    virtual uint64_t GetCoreMask(uint32_t core, uint16_t* group, uint8_t* efficiencyClass) = 0;
    virtual uint64_t GetPackageMask(uint32_t package, uint16_t group) = 0;
    // The source's raw records to the debugger output.
    virtual void Dump() = 0;
};

enum CpuTopologyMode_t : uint32_t
{
    CPU_TOPOLOGY_DEFAULT = 0,
    CPU_TOPOLOGY_GLPI_EX = 1,
    CPU_TOPOLOGY_GLPI = 2,
    CPU_TOPOLOGY_CPUID = 3,
    CPU_TOPOLOGY_AUTOMATIC = 4, // the best source the system offers; other modes mean the default
};

// Destroys the held object, then holds a new one for the mode (null when it cannot be allocated).
VORL0_API void CpuTopology_Select(ICpuTopology** holder, uint32_t mode);
VORL0_API void CpuTopology_Create(ICpuTopology** holder, uint32_t mode);
VORL0_API void CpuTopology_Release(ICpuTopology** holder);

// Queries of the held object. A holder without an object answers as the default source does.
VORL0_API uint32_t CpuTopology_GetKind(ICpuTopology** holder);
VORL0_API uint32_t CpuTopology_GetGroupCount(ICpuTopology** holder);
VORL0_API uint32_t CpuTopology_GetCoreCount(ICpuTopology** holder);
VORL0_API uint32_t CpuTopology_GetPackageCount(ICpuTopology** holder);
VORL0_API uint32_t CpuTopology_GetLogicalProcessorCount(ICpuTopology** holder);
VORL0_API uint32_t CpuTopology_GetGroupFirstProcessor(ICpuTopology** holder, uint16_t group);
VORL0_API bool CpuTopology_IsValid(ICpuTopology** holder);
VORL0_API uint64_t CpuTopology_GetCoreMask(ICpuTopology** holder, uint32_t core, uint16_t* group,
                                           uint8_t* efficiencyClass);
VORL0_API uint64_t CpuTopology_GetPackageMask(ICpuTopology** holder, uint32_t package, uint16_t group);

// One line of a topology dump, to the debugger output.
VORL0_API void CpuTopology_DumpPrintf(const char* format, ...) VORL0_PRINTF(1, 2);

// ---- CPU information --------------------------------------------------------------------------

// Where one logical processor sits. Unplaced entries hold package 0xFFFF, core, group and index
// 0xFF, SMT 0 and performance 0.
struct CpuLogicalProcessor_t
{
    uint16_t m_nPackage;
    uint8_t m_nCore;  // within its package
    uint8_t m_nSmt;   // 0 without SMT, else 1 to n
    uint8_t m_nGroup; // processor group
    uint8_t m_nIndexInGroup;
    uint64_t m_nPerformance; // efficiency class, or the value of the fake mixed mode
};
static_assert(sizeof(CpuLogicalProcessor_t) == 16);

inline constexpr uint32_t kCpuInfoSize = 88;
inline constexpr int kCpuMaxLogicalProcessors = 256;

// Feature byte 0.
enum : uint8_t
{
    CPU_FEATURE0_TSC = 1 << 0,
    CPU_FEATURE0_RDTSCP = 1 << 1,
    CPU_FEATURE0_INVARIANT_TSC = 1 << 2,
    CPU_FEATURE0_CMOV = 1 << 3,
    CPU_FEATURE0_CMOV_FPU = 1 << 4,
    CPU_FEATURE0_SSE = 1 << 5,
    CPU_FEATURE0_SSE2 = 1 << 6,
    CPU_FEATURE0_3DNOW = 1 << 7,
};

// Feature byte 1.
enum : uint8_t
{
    CPU_FEATURE1_MMX = 1 << 0,
    CPU_FEATURE1_SMT = 1 << 1, // fewer physical cores than logical processors
    CPU_FEATURE1_SSE3 = 1 << 2,
    CPU_FEATURE1_PCLMULQDQ = 1 << 3,
    CPU_FEATURE1_SSSE3 = 1 << 4,
    CPU_FEATURE1_AMD_LEAF1_ECX6 = 1 << 5,
    CPU_FEATURE1_SSE41 = 1 << 6,
    CPU_FEATURE1_SSE42 = 1 << 7,
};

// Feature byte 2.
enum : uint8_t
{
    CPU_FEATURE2_AVX = 1 << 0,             // the processor has it and the OS saves its state
    CPU_FEATURE2_AVX_UNSUPPORTED = 1 << 1, // the OS does not support AVX state
    CPU_FEATURE2_AVX2 = 1 << 2,
    CPU_FEATURE2_MIXED_CORES = 1 << 3, // cores of different performance
};

// The process's CPU record; complete exactly when m_nSize is kCpuInfoSize.
struct CpuInfo_t
{
    uint32_t m_nSize;
    uint16_t m_nLogicalProcessors;  // 1 to 256
    uint16_t m_nPhysicalProcessors; // 1 to 256, never above the logical count
    uint8_t m_Features[3];
    const char* m_pszVendor; // CPUID vendor, or "Generic_x86"
    const char* m_pszBrand;  // brand string without leading blanks, or "Unknown"
    uint32_t m_nLeaf1Eax;
    uint32_t m_nLeaf1Edx;
    uint32_t m_nLeaf1Ecx;
    uint32_t m_nLeaf1Ebx;
    // L1 data KB, L1 detail, L2 KB, L2 detail, L3 KB, L3 detail.
    uint32_t m_nCache[6];
    // The compiler runtime's own view: the highest of SSE2 (1), SSE4.2 (2), AVX (3), AVX2 (4),
    // AVX-512F (5); the vendor it saw (1 Intel, 2 AMD, 0 other); whether it saw PCLMULQDQ.
    uint8_t m_RuntimeIsa[3];
    CpuLogicalProcessor_t* m_pProcessors; // 256 entries, or null when not filled
};
static_assert(sizeof(CpuInfo_t) == kCpuInfoSize);

// Builds the record on the first call; later calls return it at once.
VORL0_API const CpuInfo_t* CpuInfo_Build();

// Fills the record's per-processor table from a topology.
VORL0_API void CpuInfo_FillTopology(uint16_t logical, uint16_t physical, ICpuTopology** topology);

// The time-stamp counter's frequency in hertz, measured once ("ORBEK_CLOCK_SPEED_CALCULATION"
// overrides it with a non-zero decimal number).
VORL0_API uint64_t CalculateClockSpeed();
