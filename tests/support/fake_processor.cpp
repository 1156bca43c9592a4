/*
 * Installs a scripted processor behind os::g_Hooks and the global CPU state. The constructor saves
 * both, swaps in a fresh CpuProcessState_t and points each hook at a lambda that reads or records
 * through g_pActive; the destructor puts both back. Tests set leaves, masks and flags between
 * construction and the calls under test, then read back the recorded calls. GlpiExBuilder and
 * GlpiBuilder assemble the byte streams that the processor-information queries hand out.
 */
#include "support/fake_processor.h"

#include <bit>
#include <cstring>

namespace testsupport
{
namespace
{
FakeProcessor* g_pActive = nullptr;

// Two-call sizing: a null or short buffer gets the needed size in *length and false, so the caller
// can allocate and call again; fillFails makes that second call fail. With 40 bytes of records and
// *length 16, the first call sets *length to 40 and returns false.
bool CopyRecords(const std::vector<uint8_t>& records, bool fillFails, void* buffer, uint32_t* length)
{
    const uint32_t size = static_cast<uint32_t>(records.size());
    if (!buffer || *length < size)
    {
        *length = size;
        return false;
    }
    if (fillFails)
        return false;
    std::memcpy(buffer, records.data(), size);
    *length = size;
    return true;
}

// Free functions without captures, because the hooks must return a plain ProcessorInformationQuery
// pointer; their state comes from g_pActive.
bool QueryGlpiEx(void* buffer, uint32_t* length)
{
    return CopyRecords(g_pActive->glpiEx, g_pActive->glpiExFillFails, buffer, length);
}

bool QueryGlpi(void* buffer, uint32_t* length)
{
    return CopyRecords(g_pActive->glpi, false, buffer, length);
}

void Append(std::vector<uint8_t>& bytes, const void* record, uint32_t size)
{
    const auto* p = static_cast<const uint8_t*>(record);
    bytes.insert(bytes.end(), p, p + size);
}

// Byte offset of the union body in an extended record, the header that every record shares before
// its relationship-specific fields.
constexpr uint32_t kHeader = offsetof(os::SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor);
} // namespace

FakeProcessor::FakeProcessor()
    : m_pState(std::make_unique<CpuProcessState_t>()), m_pSavedState(g_pCpuState), m_SavedHooks(os::g_Hooks)
{
    // Set before any hook is installed, since every lambda below dereferences g_pActive.
    g_pActive = this;
    g_pCpuState = m_pState.get();
    os::g_Hooks.Cpuid = [](uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
    {
        FakeProcessor& self = *g_pActive;
        ++self.cpuidCalls;
        if (self.onCpuid)
            self.onCpuid();
        const auto found = self.m_Leaves.find({leaf, subleaf});
        for (int i = 0; i < 4; ++i)
            regs[i] = found != self.m_Leaves.end() ? found->second[i] : 0;
        // Leaf 1 takes bits 24-31 of EBX from the APIC id of the lowest processor in threadMask;
        // threadMask 0b100 with apicIds {0, 2, 4} puts 4 there. A processor beyond apicIds keeps
        // the leaf's own bits, and unset leaves answer zeros.
        if (leaf == 1 && self.threadMask)
        {
            const size_t processor = static_cast<size_t>(std::countr_zero(self.threadMask));
            if (processor < self.apicIds.size())
                regs[1] = (regs[1] & 0x00FFFFFF) | (uint32_t{self.apicIds[processor]} << 24);
        }
    };
    os::g_Hooks.ReadEnabledStateMask = [] { return g_pActive->enabledStateMask; };
    // Advances before returning, so the first reading equals timeStampStep and a step of 0 freezes
    // the counter.
    os::g_Hooks.ReadTimeStampCounter = [] { return g_pActive->timeStamp += g_pActive->timeStampStep; };
    os::g_Hooks.GetProcessorCount = [] { return g_pActive->processorCount; };
    // When affinity cannot be read, both masks come back as 0 along with false.
    os::g_Hooks.GetProcessAffinityMask = [](uint64_t* process, uint64_t* system)
    {
        FakeProcessor& self = *g_pActive;
        *process = self.canReadAffinity ? self.processMask : 0;
        *system = self.canReadAffinity ? self.systemMask : 0;
        return self.canReadAffinity;
    };
    os::g_Hooks.SetProcessAffinityMask = [](uint64_t mask)
    {
        FakeProcessor& self = *g_pActive;
        self.processMaskCalls.push_back(mask);
        // Every attempt is recorded, refused or not; a zero mask is always refused.
        if (!self.canSetProcessAffinity || mask == 0)
            return false;
        self.processMask = mask;
        if (self.processMaskMovesThread)
            self.threadMask = mask;
        return true;
    };
    os::g_Hooks.SetThreadAffinityMask = [](uint64_t mask) -> uint64_t
    {
        FakeProcessor& self = *g_pActive;
        self.threadMaskCalls.push_back(mask);
        // Returns the previous mask on success and 0 on refusal.
        if (!self.canSetThreadAffinity || mask == 0)
            return 0;
        const uint64_t previous = self.threadMask;
        self.threadMask = mask;
        return previous;
    };
    os::g_Hooks.FindProcessorInformationExQuery = []
    { return g_pActive->hasGlpiEx ? &QueryGlpiEx : static_cast<os::ProcessorInformationQuery>(nullptr); };
    os::g_Hooks.FindProcessorInformationQuery = []
    { return g_pActive->hasGlpi ? &QueryGlpi : static_cast<os::ProcessorInformationQuery>(nullptr); };
}

FakeProcessor::~FakeProcessor()
{
    // Restores the whole table, including entries a test changed by itself after construction.
    os::g_Hooks = m_SavedHooks;
    g_pCpuState = m_pSavedState;
    g_pActive = nullptr;
}

void FakeProcessor::SetLeaf(uint32_t leaf, uint32_t subleaf, uint32_t eax, uint32_t ebx, uint32_t ecx,
                            uint32_t edx)
{
    m_Leaves[{leaf, subleaf}] = {eax, ebx, ecx, edx};
}

void FakeProcessor::SetVendor(uint32_t maxLeaf, const char* vendor)
{
    uint32_t words[3] = {};
    std::memcpy(words, vendor, std::min<size_t>(std::strlen(vendor), 12));
    // Uses the subleaf-0 overload with EAX = maxLeaf: characters 0-3 go to EBX, 4-7 to EDX and
    // 8-11 to ECX; a shorter vendor leaves the rest zero.
    SetLeaf(0, maxLeaf, words[0], words[2], words[1]);
}

void FakeProcessor::SetBrand(const std::string& brand)
{
    uint32_t words[12] = {};
    std::memcpy(words, brand.data(), std::min<size_t>(brand.size(), 48));
    // Each of the three leaves carries 16 characters, four per register in EAX, EBX, ECX, EDX
    // order.
    for (uint32_t i = 0; i < 3; ++i)
        SetLeaf(0x80000002 + i, words[4 * i], words[4 * i + 1], words[4 * i + 2], words[4 * i + 3]);
}

void FakeProcessor::SetProcessors(const std::vector<uint8_t>& ids)
{
    apicIds = ids;
    processorCount = static_cast<uint32_t>(ids.size());
    // All ones at 64 or more processors, because shifting a 64-bit one by 64 is undefined; three
    // ids give 0b111.
    systemMask = ids.size() >= 64 ? ~uint64_t{0} : (uint64_t{1} << ids.size()) - 1;
    // Process and thread start on the full system mask, so CPUID answers as processor 0.
    processMask = systemMask;
    threadMask = systemMask;
}

GlpiExBuilder& GlpiExBuilder::Core(uint16_t group, uint64_t mask, uint8_t efficiencyClass)
{
    os::SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX record = {};
    record.Relationship = os::RelationProcessorCore;
    // Size covers the header and a single GROUP_AFFINITY, matching GroupCount 1, rather than the
    // whole union.
    record.Size = kHeader + offsetof(os::PROCESSOR_RELATIONSHIP, GroupMask) + sizeof(os::GROUP_AFFINITY);
    // Flags is 1 when the core's mask holds more than one logical processor.
    record.Processor.Flags = std::popcount(mask) > 1 ? 1 : 0;
    record.Processor.EfficiencyClass = efficiencyClass;
    record.Processor.GroupCount = 1;
    record.Processor.GroupMask[0].Mask = mask;
    record.Processor.GroupMask[0].Group = group;
    Append(bytes, &record, record.Size);
    return *this;
}

GlpiExBuilder& GlpiExBuilder::Package(const std::vector<std::pair<uint16_t, uint64_t>>& groupMasks)
{
    // The record grows by one GROUP_AFFINITY per entry, so it is built in a zeroed byte buffer of
    // the exact size rather than in the fixed struct.
    const uint32_t base = kHeader + offsetof(os::PROCESSOR_RELATIONSHIP, GroupMask);
    std::vector<uint8_t> record(base + groupMasks.size() * sizeof(os::GROUP_AFFINITY));
    auto* header = reinterpret_cast<os::SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(record.data());
    header->Relationship = os::RelationProcessorPackage;
    header->Size = static_cast<uint32_t>(record.size());
    header->Processor.GroupCount = static_cast<uint16_t>(groupMasks.size());
    for (size_t i = 0; i < groupMasks.size(); ++i)
    {
        os::GROUP_AFFINITY affinity = {};
        affinity.Group = groupMasks[i].first;
        affinity.Mask = groupMasks[i].second;
        std::memcpy(record.data() + base + i * sizeof(affinity), &affinity, sizeof(affinity));
    }
    Append(bytes, record.data(), header->Size);
    return *this;
}

GlpiExBuilder& GlpiExBuilder::Groups(const std::vector<uint64_t>& activeMasks)
{
    // Same layout as Package, one PROCESSOR_GROUP_INFO per mask; both counts are the number of
    // masks and each group is full, so masks 0xF and 0x3 give groups of 4 and 2 active processors.
    const uint32_t base = kHeader + offsetof(os::GROUP_RELATIONSHIP, GroupInfo);
    std::vector<uint8_t> record(base + activeMasks.size() * sizeof(os::PROCESSOR_GROUP_INFO));
    auto* header = reinterpret_cast<os::SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(record.data());
    header->Relationship = os::RelationGroup;
    header->Size = static_cast<uint32_t>(record.size());
    header->Group.MaximumGroupCount = static_cast<uint16_t>(activeMasks.size());
    header->Group.ActiveGroupCount = static_cast<uint16_t>(activeMasks.size());
    for (size_t i = 0; i < activeMasks.size(); ++i)
    {
        os::PROCESSOR_GROUP_INFO info = {};
        info.MaximumProcessorCount = static_cast<uint8_t>(std::popcount(activeMasks[i]));
        info.ActiveProcessorCount = info.MaximumProcessorCount;
        info.ActiveProcessorMask = activeMasks[i];
        std::memcpy(record.data() + base + i * sizeof(info), &info, sizeof(info));
    }
    Append(bytes, record.data(), header->Size);
    return *this;
}

GlpiExBuilder& GlpiExBuilder::Cache(uint16_t group, uint64_t mask)
{
    os::SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX record = {};
    record.Relationship = os::RelationCache;
    record.Size = kHeader + sizeof(os::CACHE_RELATIONSHIP);
    record.Cache.Level = 2;
    record.Cache.GroupCount = 1;
    record.Cache.GroupMask.Group = group;
    record.Cache.GroupMask.Mask = mask;
    Append(bytes, &record, record.Size);
    return *this;
}

GlpiExBuilder& GlpiExBuilder::NumaNode(uint32_t node, uint16_t group, uint64_t mask)
{
    os::SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX record = {};
    record.Relationship = os::RelationNumaNode;
    record.Size = kHeader + sizeof(os::NUMA_NODE_RELATIONSHIP);
    record.NumaNode.NodeNumber = node;
    record.NumaNode.GroupCount = 1;
    record.NumaNode.GroupMask.Group = group;
    record.NumaNode.GroupMask.Mask = mask;
    Append(bytes, &record, record.Size);
    return *this;
}

GlpiExBuilder& GlpiExBuilder::Raw(uint32_t relationship, uint32_t size, uint32_t bodyBytes)
{
    // The size field is written as given while the bytes appended are always kHeader + bodyBytes,
    // so the claimed size and the bytes that follow can disagree.
    std::vector<uint8_t> record(kHeader + bodyBytes);
    std::memcpy(record.data(), &relationship, 4);
    std::memcpy(record.data() + 4, &size, 4);
    Append(bytes, record.data(), static_cast<uint32_t>(record.size()));
    return *this;
}

GlpiBuilder& GlpiBuilder::Add(uint32_t relationship, uint64_t mask, uint32_t detail)
{
    os::SYSTEM_LOGICAL_PROCESSOR_INFORMATION record = {};
    record.ProcessorMask = mask;
    record.Relationship = relationship;
    // detail becomes the core flags or the NUMA node number; other relationships ignore it, and
    // every record takes sizeof the struct.
    if (relationship == os::RelationProcessorCore)
        record.ProcessorCore.Flags = static_cast<uint8_t>(detail);
    else if (relationship == os::RelationNumaNode)
        record.NumaNode.NodeNumber = detail;
    Append(bytes, &record, sizeof(record));
    return *this;
}

} // namespace testsupport
