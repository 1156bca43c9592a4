// The processor and the system's view of it: CPUID, the extended control register, the
// time-stamp counter, processor counts and affinity masks, and the system's records of cores,
// packages, caches, NUMA nodes and processor groups. The records keep the Windows layouts, so the
// topology code walks the same bytes on both backends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os
{

// ---- the processor (through the hook table) ---------------------------------------------

// CPUID with EAX = leaf and ECX = subleaf: regs receives EAX, EBX, ECX, EDX.
void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);

// XGETBV with ECX = 0: the state components the OS has enabled (XCR0). Only valid when CPUID
// leaf 1 reports OSXSAVE.
uint64_t ReadEnabledStateMask();

// RDTSC.
uint64_t ReadTimeStampCounter();

// ---- processors and affinity (through the hook table) --------------------------------------

// GetSystemInfo's dwNumberOfProcessors: the logical processors of the caller's group. The host
// counts the online processors, at most 64.
uint32_t GetProcessorCount();

// GetProcessAffinityMask. The host's system mask holds the first 64 online processors; its
// process mask is the main thread's affinity.
bool GetProcessAffinityMask(uint64_t* processMask, uint64_t* systemMask);

// SetProcessAffinityMask. The host sets the main thread's affinity (Linux has no process-wide one).
bool SetProcessAffinityMask(uint64_t mask);

// SetThreadAffinityMask for the calling thread: the previous mask, 0 on failure.
uint64_t SetThreadAffinityMask(uint64_t mask);

// ---- the system's processor records ------------------------------------------------------

// LOGICAL_PROCESSOR_RELATIONSHIP values.
enum : uint32_t
{
    RelationProcessorCore = 0,
    RelationNumaNode = 1,
    RelationCache = 2,
    RelationProcessorPackage = 3,
    RelationGroup = 4,
    RelationAll = 0xFFFF,
};

// GROUP_AFFINITY.
struct GROUP_AFFINITY
{
    uint64_t Mask;
    uint16_t Group;
    uint16_t Reserved[3];
};

// PROCESSOR_RELATIONSHIP: GroupCount entries of GroupMask follow.
struct PROCESSOR_RELATIONSHIP
{
    uint8_t Flags;
    uint8_t EfficiencyClass;
    uint8_t Reserved[20];
    uint16_t GroupCount;
    GROUP_AFFINITY GroupMask[1];
};

struct NUMA_NODE_RELATIONSHIP
{
    uint32_t NodeNumber;
    uint8_t Reserved[18];
    uint16_t GroupCount;
    GROUP_AFFINITY GroupMask;
};

struct CACHE_RELATIONSHIP
{
    uint8_t Level;
    uint8_t Associativity;
    uint16_t LineSize;
    uint32_t CacheSize;
    uint32_t Type;
    uint8_t Reserved[18];
    uint16_t GroupCount;
    GROUP_AFFINITY GroupMask;
};

struct PROCESSOR_GROUP_INFO
{
    uint8_t MaximumProcessorCount;
    uint8_t ActiveProcessorCount;
    uint8_t Reserved[38];
    uint64_t ActiveProcessorMask;
};

// GROUP_RELATIONSHIP: ActiveGroupCount entries of GroupInfo follow.
struct GROUP_RELATIONSHIP
{
    uint16_t MaximumGroupCount;
    uint16_t ActiveGroupCount;
    uint8_t Reserved[20];
    PROCESSOR_GROUP_INFO GroupInfo[1];
};

// One variable-sized record of GetLogicalProcessorInformationEx; the next starts Size bytes on.
struct SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX
{
    uint32_t Relationship;
    uint32_t Size;
    union
    {
        PROCESSOR_RELATIONSHIP Processor;
        NUMA_NODE_RELATIONSHIP NumaNode;
        CACHE_RELATIONSHIP Cache;
        GROUP_RELATIONSHIP Group;
    };
};

struct CACHE_DESCRIPTOR
{
    uint8_t Level;
    uint8_t Associativity;
    uint16_t LineSize;
    uint32_t Size;
    uint32_t Type;
};

// One fixed-size (32-byte) record of GetLogicalProcessorInformation.
struct SYSTEM_LOGICAL_PROCESSOR_INFORMATION
{
    uint64_t ProcessorMask;
    uint32_t Relationship;
    union
    {
        struct
        {
            uint8_t Flags;
        } ProcessorCore;
        struct
        {
            uint32_t NodeNumber;
        } NumaNode;
        CACHE_DESCRIPTOR Cache;
        uint64_t Reserved[2];
    };
};

static_assert(sizeof(GROUP_AFFINITY) == 16 && offsetof(PROCESSOR_RELATIONSHIP, GroupMask) == 24);
static_assert(offsetof(CACHE_RELATIONSHIP, GroupMask) == 32 && sizeof(PROCESSOR_GROUP_INFO) == 48);
static_assert(offsetof(GROUP_RELATIONSHIP, GroupInfo) == 24);
static_assert(offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor) == 8);
static_assert(sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) == 32);

// A query of the system's records: with *length bytes of room it fills buffer, sets *length to
// the bytes written and answers true; otherwise it answers false with *length the bytes needed
// (left as it was on other failures).
using ProcessorInformationQuery = bool (*)(void* buffer, uint32_t* length);

// GetLogicalProcessorInformationEx(RelationAll), resolved in kernel32: null when the system lacks
// it. The host builds the records from the kernel's topology files (cores, packages and groups;
// no caches or NUMA nodes).
ProcessorInformationQuery FindProcessorInformationExQuery();

// GetLogicalProcessorInformation, resolved in kernel32: null when the system lacks it, as the
// host does.
ProcessorInformationQuery FindProcessorInformationQuery();

} // namespace os
