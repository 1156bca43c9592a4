// A recorded processor behind the hook table, with a fresh CPU state in place of the process's,
// so the CPU code reads everything anew from what a test sets here: CPUID leaves (leaf 1's initial
// APIC id follows the processor the thread is pinned to), the OS's enabled state, the processor
// count, the affinity masks, and the system's processor records.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorl0/cpu_internal.h"
#include "vorl0/os/os_hooks.h"

namespace testsupport
{

class FakeProcessor
{
public:
    FakeProcessor();
    ~FakeProcessor();
    FakeProcessor(const FakeProcessor&) = delete;
    FakeProcessor& operator=(const FakeProcessor&) = delete;

    void SetLeaf(uint32_t leaf, uint32_t subleaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx);
    void SetLeaf(uint32_t leaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx)
    {
        SetLeaf(leaf, 0, eax, ebx, ecx, edx);
    }
    // Leaf 0 with the highest leaf and a 12-character vendor.
    void SetVendor(uint32_t maxLeaf, const char* vendor);
    // Leaves 0x80000002-4 from up to 48 characters, padded with NULs.
    void SetBrand(const std::string& brand);

    // The APIC id of processor i is apicIds[i]; the processor count and the masks follow.
    void SetProcessors(const std::vector<uint8_t>& apicIds);

    CpuProcessState_t& State() { return *m_pState; }

    // What the hooks answer.
    std::vector<uint8_t> apicIds;
    uint64_t enabledStateMask = 0x7;
    uint64_t timeStampStep = 0; // added per reading
    uint32_t processorCount = 1;
    uint64_t processMask = 1;
    uint64_t systemMask = 1;
    bool canReadAffinity = true;
    bool canSetProcessAffinity = true;
    bool canSetThreadAffinity = true;
    // Setting the process mask sets the calling thread's too (the host's main thread; Windows).
    bool processMaskMovesThread = false;
    bool hasGlpiEx = false;
    std::vector<uint8_t> glpiEx;
    bool glpiExFillFails = false; // the second call fails
    bool hasGlpi = false;
    std::vector<uint8_t> glpi;

    uint64_t threadMask = 1; // the calling thread's: CPUID runs on its lowest processor

    // What the code did.
    std::vector<uint64_t> threadMaskCalls;
    std::vector<uint64_t> processMaskCalls;
    int cpuidCalls = 0;
    uint64_t timeStamp = 0;
    // Called on every CPUID, for tests that look at the record while it is built.
    void (*onCpuid)() = nullptr;

private:
    std::map<std::pair<uint32_t, uint32_t>, std::array<uint32_t, 4>> m_Leaves;
    std::unique_ptr<CpuProcessState_t> m_pState;
    CpuProcessState_t* m_pSavedState;
    os::Hooks m_SavedHooks;
};

// The system's variable-sized processor records, built one at a time.
class GlpiExBuilder
{
public:
    GlpiExBuilder& Core(uint16_t group, uint64_t mask, uint8_t efficiencyClass = 0);
    GlpiExBuilder& Package(const std::vector<std::pair<uint16_t, uint64_t>>& groupMasks);
    // One entry per group: the active processors are the mask's bits.
    GlpiExBuilder& Groups(const std::vector<uint64_t>& activeMasks);
    GlpiExBuilder& Cache(uint16_t group, uint64_t mask);
    GlpiExBuilder& NumaNode(uint32_t node, uint16_t group, uint64_t mask);
    // A record header claiming any relationship and size, followed by bodyBytes zero bytes.
    GlpiExBuilder& Raw(uint32_t relationship, uint32_t size, uint32_t bodyBytes);

    std::vector<uint8_t> bytes;
};

// The system's fixed-size processor records.
class GlpiBuilder
{
public:
    GlpiBuilder& Add(uint32_t relationship, uint64_t mask, uint32_t detail = 0);

    std::vector<uint8_t> bytes;
};

} // namespace testsupport
