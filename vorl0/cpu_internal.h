// What the CPU code reads once per process, and the record built from it. The process keeps one
// state; tests put a fresh one in its place to build again from other CPUID answers and sources.
#pragma once

#include <atomic>

#include "vorl0/cpu.h"
#include "vorl0/os/os_cpu.h"

// CPUID leaf 0.
struct CpuidLeaf0_t
{
    uint32_t m_nMaxLeaf;
    char m_szVendor[13]; // "Generic_x86" when the processor reports no leaves
    bool m_bIntel;
    bool m_bAmd;
};

struct CpuProcessState_t
{
    CpuInfo_t m_Info;
    CpuLogicalProcessor_t m_Processors[kCpuMaxLogicalProcessors];
    bool m_bLeaf0Read;
    CpuidLeaf0_t m_Leaf0;
    bool m_bBrandRead;
    char m_szBrand[49];
    bool m_bGlpiExLookedUp;
    os::ProcessorInformationQuery m_pGlpiEx;
    bool m_bGlpiLookedUp;
    os::ProcessorInformationQuery m_pGlpi;
    // The answer to "-spew_detailed_cpu_info", kept at start-up.
    bool m_bSpewDetailedCpuInfo;
    // 0 until measured; callers on several threads may measure at once, and any answer serves.
    std::atomic<uint64_t> m_nClockSpeed;
};

extern CpuProcessState_t* g_pCpuState;

// The record that CRC-32 reads to choose its path; null until start-up builds it.
extern const CpuInfo_t* g_pChecksumCpuInfo;

// Whether SHA-1 runs on the processor's own instructions: false until start-up decides it with
// Checksum_DetectShaExtensions, before any test can put other CPUID answers in place.
extern bool g_bChecksumShaExtensions;
bool Checksum_DetectShaExtensions();

// CPUID leaf 0, read once per process.
const CpuidLeaf0_t& Cpu_GetLeaf0();

// GetLogicalProcessorInformationEx, looked up once per process; null when the system lacks it.
os::ProcessorInformationQuery Cpu_GetGlpiExIfPresent();

// GetLogicalProcessorInformation when the system is version 6.0 or later and has it; decided
// once per process.
os::ProcessorInformationQuery Plat_GetGlpiIfSupported();
