// CPU topology: four sources of how logical processors fall into groups, packages and cores, and
// the factory that picks one.
#include <bit>
#include <cstdarg>
#include <cstring>
#include <new>

#include "vorl0/cpu.h"
#include "vorl0/cpu_internal.h"
#include "vorl0/memalloc.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"
#include "vorl0/strtools.h"

// ---- what is read once per process ------------------------------------------------------

const CpuidLeaf0_t& Cpu_GetLeaf0()
{
    // The flag lives in the process state, so CPUID leaf 0 is read once per state; a test that
    // installs a fresh state with the flag clear gets a new read from whatever CPUID answers are
    // then in place.
    CpuProcessState_t& state = *g_pCpuState;
    if (!state.m_bLeaf0Read)
    {
        CpuidLeaf0_t& leaf0 = state.m_Leaf0;
        uint32_t regs[4];
        os::Cpuid(0, 0, regs);
        leaf0.m_nMaxLeaf = regs[0];
        // A maximum leaf of 0 means the vendor registers carry nothing to read, so the fixed name
        // is used; it matches neither vendor below, so both flags end up false.
        if (regs[0] == 0)
        {
            std::strcpy(leaf0.m_szVendor, "Generic_x86");
        }
        else
        {
            // The vendor string comes back in EBX, EDX, ECX in that order, hence regs[1], regs[3],
            // regs[2]; twelve characters plus the terminator fill the 13-byte field exactly.
            std::memcpy(leaf0.m_szVendor, &regs[1], 4);
            std::memcpy(leaf0.m_szVendor + 4, &regs[3], 4);
            std::memcpy(leaf0.m_szVendor + 8, &regs[2], 4);
            leaf0.m_szVendor[12] = '\0';
        }
        // Any vendor other than these two leaves both flags false, which makes CreateAutomatic
        // fall back to DefaultImpl rather than CpuidImpl.
        leaf0.m_bIntel = Str_stricmp(leaf0.m_szVendor, "GenuineIntel") == 0;
        leaf0.m_bAmd = Str_stricmp(leaf0.m_szVendor, "AuthenticAMD") == 0;
        state.m_bLeaf0Read = true;
    }
    return state.m_Leaf0;
}

os::ProcessorInformationQuery Cpu_GetGlpiExIfPresent()
{
    CpuProcessState_t& state = *g_pCpuState;
    // The flag is kept apart from the pointer so that a null answer (the system lacks the call) is
    // cached as well and the lookup is not repeated.
    if (!state.m_bGlpiExLookedUp)
    {
        state.m_pGlpiEx = os::FindProcessorInformationExQuery();
        state.m_bGlpiExLookedUp = true;
    }
    return state.m_pGlpiEx;
}

os::ProcessorInformationQuery Plat_GetGlpiIfSupported()
{
    CpuProcessState_t& state = *g_pCpuState;
    if (!state.m_bGlpiLookedUp)
    {
        // Below version 6.0 the lookup is not even tried, so the cached answer is null and
        // CreateAutomatic skips GlpiImpl.
        state.m_pGlpi =
            Plat_IsWindowsBuildOrGreater(6, 0, 0, 0) ? os::FindProcessorInformationQuery() : nullptr;
        state.m_bGlpiLookedUp = true;
    }
    return state.m_pGlpi;
}

// Forwards printf-style arguments to the debugger output as a va_list; each Dump below writes
// through it piece by piece, so one record can take several calls.
void CpuTopology_DumpPrintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Plat_DebuggerVPrintf(format, args);
    va_end(args);
}

namespace
{
using os::GROUP_AFFINITY;
using os::PROCESSOR_GROUP_INFO;
using os::SYSTEM_LOGICAL_PROCESSOR_INFORMATION;
using os::SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX;

// Both outs of a core query are optional and start at 0.
void ClearCoreOuts(uint16_t* group, uint8_t* efficiencyClass)
{
    if (group)
        *group = 0;
    if (efficiencyClass)
        *efficiencyClass = 0;
}

// Only the system mask is returned and the process mask is discarded, so masks narrowed by it can
// still include processors this process is not allowed to run on.
uint64_t SystemAffinityMask()
{
    uint64_t process = 0;
    uint64_t system = 0;
    os::GetProcessAffinityMask(&process, &system);
    return system;
}

// Asks a query for its length, then fills a buffer of that length from the allocator. False
// (with no buffer) when either call or the allocation fails.
bool ReadRecords(os::ProcessorInformationQuery query, uint8_t** buffer, uint32_t* length)
{
    *buffer = nullptr;
    *length = 0;
    if (!query)
        return false;
    uint32_t needed = 0;
    // The first call passes no buffer only to learn the length; its return value is ignored, and a
    // length of 0 means there is nothing to read.
    query(nullptr, &needed);
    if (needed == 0)
        return false;
    auto* records = static_cast<uint8_t*>(Allocator()->Alloc(needed));
    if (!records)
        return false;
    // filled starts at the buffer size to tell the query its capacity; a reported length above
    // that is refused because records past the buffer could not be read.
    uint32_t filled = needed;
    if (!query(records, &filled) || filled > needed)
    {
        Allocator()->Free(records);
        return false;
    }
    *buffer = records;
    *length = filled;
    return true;
}

// ---- DefaultImpl: one core and one package holding every processor ----------------------------

class DefaultImpl final : public ICpuTopology
{
public:
    // The processor count is taken once here; GetLogicalProcessorCount then returns it without
    // asking again.
    DefaultImpl() : m_nProcessors(os::GetProcessorCount()) {}

    uint32_t GetKind() override { return CPU_TOPOLOGY_DEFAULT; }
    uint32_t GetGroupCount() override { return 1; }
    uint32_t GetCoreCount() override { return 1; }
    uint32_t GetPackageCount() override { return 1; }
    uint32_t GetLogicalProcessorCount() override { return m_nProcessors; }
    uint32_t GetGroupFirstProcessor(uint16_t) override { return 0; }
    bool IsValid() override { return true; }
    uint64_t GetCoreMask(uint32_t core, uint16_t* group, uint8_t* efficiencyClass) override
    {
        ClearCoreOuts(group, efficiencyClass);
        // Only index 0 exists, and both core 0 and package 0 cover the whole system affinity mask;
        // any other index gives 0.
        return core == 0 ? SystemAffinityMask() : 0;
    }
    uint64_t GetPackageMask(uint32_t package, uint16_t) override
    {
        return package == 0 ? SystemAffinityMask() : 0;
    }
    void Dump() override {}

private:
    uint32_t m_nProcessors;
};

// ---- GlpiImpl: the fixed-size records of GetLogicalProcessorInformation ----------------------

class GlpiImpl final : public ICpuTopology
{
public:
    // When the records cannot be read the object stays empty: no cores or packages and every mask
    // 0, while IsValid still answers true.
    explicit GlpiImpl(os::ProcessorInformationQuery query) : m_nLogical(os::GetProcessorCount())
    {
        uint8_t* buffer = nullptr;
        uint32_t length = 0;
        if (!ReadRecords(query, &buffer, &length))
            return;
        m_pRecords = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION*>(buffer);
        // Integer division drops any trailing partial record from the count.
        m_nRecords = length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
        for (uint32_t i = 0; i < m_nRecords; ++i)
            m_nCoreRecords += m_pRecords[i].Relationship == os::RelationProcessorCore ? 1 : 0;
    }
    ~GlpiImpl() override
    {
        if (m_pRecords)
            Allocator()->Free(m_pRecords);
    }

    uint32_t GetKind() override { return CPU_TOPOLOGY_GLPI; }
    uint32_t GetGroupCount() override { return 1; }
    // Capped at the logical processor count: 4 logical processors with 6 core records give 4, and
    // GetCoreMask uses the same cap, so core records past it cannot be reached.
    uint32_t GetCoreCount() override { return m_nLogical < m_nCoreRecords ? m_nLogical : m_nCoreRecords; }
    // Packages are counted by a scan on each call, while core records are counted once in the
    // constructor.
    uint32_t GetPackageCount() override
    {
        uint32_t packages = 0;
        for (uint32_t i = 0; i < m_nRecords; ++i)
            packages += m_pRecords[i].Relationship == os::RelationProcessorPackage ? 1 : 0;
        return packages;
    }
    uint32_t GetLogicalProcessorCount() override { return m_nLogical; }
    uint32_t GetGroupFirstProcessor(uint16_t) override { return 0; }
    bool IsValid() override { return true; }
    uint64_t GetCoreMask(uint32_t core, uint16_t* group, uint8_t* efficiencyClass) override
    {
        ClearCoreOuts(group, efficiencyClass);
        if (core >= GetCoreCount())
            return 0;
        // Find counts only core records, so core is a position among cores, not among all records.
        const SYSTEM_LOGICAL_PROCESSOR_INFORMATION* record = Find(os::RelationProcessorCore, core);
        // The record's mask is narrowed to the system affinity mask; a missing record gives 0.
        return record ? record->ProcessorMask & SystemAffinityMask() : 0;
    }
    uint64_t GetPackageMask(uint32_t package, uint16_t) override
    {
        const SYSTEM_LOGICAL_PROCESSOR_INFORMATION* record = Find(os::RelationProcessorPackage, package);
        return record ? record->ProcessorMask & SystemAffinityMask() : 0;
    }
    void Dump() override
    {
        // Each kind gets its own running number, while the first column is the position in the
        // whole record array.
        CpuTopology_DumpPrintf("GetLogicalProcessorInformation: %u items\n", m_nRecords);
        uint32_t cores = 0, nodes = 0, packages = 0;
        for (uint32_t i = 0; i < m_nRecords; ++i)
        {
            const SYSTEM_LOGICAL_PROCESSOR_INFORMATION& record = m_pRecords[i];
            const auto mask = static_cast<unsigned long long>(record.ProcessorMask);
            const int index = static_cast<int>(i);
            switch (record.Relationship)
            {
            case os::RelationProcessorCore:
                CpuTopology_DumpPrintf("%3d: ProcessorCore %u - mask 0x%llx, flags 0x%x\n", index, cores++,
                                       mask, record.ProcessorCore.Flags);
                break;
            case os::RelationNumaNode:
                CpuTopology_DumpPrintf("%3d: NumaNode %u - mask 0x%llx, node number %u\n", index, nodes++,
                                       mask, record.NumaNode.NodeNumber);
                break;
            case os::RelationCache:
                CpuTopology_DumpPrintf("%3d: Cache - mask 0x%llx\n", index, mask);
                break;
            case os::RelationProcessorPackage:
                CpuTopology_DumpPrintf("%3d: ProcessorPackage %u - mask 0x%llx\n", index, packages++, mask);
                break;
            default:
                CpuTopology_DumpPrintf("%3d: <unknown relationship %d>\n", index,
                                       static_cast<int>(record.Relationship));
                break;
            }
        }
        CpuTopology_DumpPrintf("Total logical processors: %u\n", m_nLogical);
    }

private:
    // The index-th record of a relationship, or null.
    const SYSTEM_LOGICAL_PROCESSOR_INFORMATION* Find(uint32_t relationship, uint32_t index) const
    {
        for (uint32_t i = 0; i < m_nRecords; ++i)
        {
            // index is only decremented on records of the wanted kind (the && stops first
            // otherwise), so index n returns the (n+1)-th match: Find(core, 1) over [cache, core,
            // package, core] returns the fourth record.
            if (m_pRecords[i].Relationship == relationship && index-- == 0)
                return &m_pRecords[i];
        }
        return nullptr;
    }

    // Owned by the object and freed in the destructor through the same allocator that ReadRecords
    // used.
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION* m_pRecords = nullptr;
    uint32_t m_nRecords = 0;
    uint32_t m_nLogical;
    uint32_t m_nCoreRecords = 0;
};

// ---- GlpiExImpl: the variable-sized records of GetLogicalProcessorInformationEx ------------------

constexpr uint32_t kRecordHeader = offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor);
// The header is the bytes before the relationship union; each base adds the bytes of its
// relationship that come before its counted array, which is where that array starts.
constexpr uint32_t kProcessorRecordBase = kRecordHeader + offsetof(os::PROCESSOR_RELATIONSHIP, GroupMask);
constexpr uint32_t kGroupRecordBase = kRecordHeader + offsetof(os::GROUP_RELATIONSHIP, GroupInfo);

// The bytes a record of a relationship holds before its counted array, or whole when it has none:
// every field that is read without looking at the count.
uint32_t FixedBytesOf(uint32_t relationship)
{
    // Unknown relationships need only the header, so Walk can still step over them by their Size.
    switch (relationship)
    {
    case os::RelationProcessorCore:
    case os::RelationProcessorPackage:
        return kProcessorRecordBase;
    case os::RelationNumaNode:
        return kRecordHeader + sizeof(os::NUMA_NODE_RELATIONSHIP);
    case os::RelationCache:
        return kRecordHeader + sizeof(os::CACHE_RELATIONSHIP);
    case os::RelationGroup:
        return kGroupRecordBase;
    default:
        return kRecordHeader;
    }
}

// The entries of a counted array that the record really holds.
uint32_t EntriesWithin(const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& record, uint32_t base,
                       uint32_t entrySize, uint32_t count)
{
    // The count is clipped to what the record's Size can hold past base: if that room fits 2
    // entries and the count says 5, the answer is 2; a Size at or below base gives 0.
    const uint32_t room = record.Size > base ? (record.Size - base) / entrySize : 0;
    return count < room ? count : room;
}

uint32_t GroupMasksOf(const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& record)
{
    // GroupCount clipped to the GROUP_AFFINITY entries that fit in this record.
    return EntriesWithin(record, kProcessorRecordBase, sizeof(GROUP_AFFINITY), record.Processor.GroupCount);
}

uint32_t GroupsOf(const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& record)
{
    // ActiveGroupCount clipped to the PROCESSOR_GROUP_INFO entries that fit in this record.
    return EntriesWithin(record, kGroupRecordBase, sizeof(PROCESSOR_GROUP_INFO),
                         record.Group.ActiveGroupCount);
}

class GlpiExImpl final : public ICpuTopology
{
public:
    explicit GlpiExImpl(os::ProcessorInformationQuery query)
    {
        // On a failed read every count stays 0 and m_pGroup stays null, so GetGroupCount answers
        // 0.
        if (!ReadRecords(query, &m_pBuffer, &m_nLength))
            return;
        Walk(
            [this](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& record)
            {
                // Each core record is one core; logical processors are counted from the bits of
                // the core's first group mask only, and a core with no group masks adds none.
                if (record.Relationship == os::RelationProcessorCore)
                {
                    ++m_nCores;
                    if (GroupMasksOf(record) > 0)
                        m_nLogical += std::popcount(record.Processor.GroupMask[0].Mask);
                }
                else if (record.Relationship == os::RelationProcessorPackage)
                {
                    ++m_nPackages;
                }
                else if (record.Relationship == os::RelationGroup && !m_pGroup)
                {
                    // Only the first group record is kept; it points into m_pBuffer and lives as
                    // long as the object.
                    m_pGroup = &record;
                }
                return true;
            });
    }
    ~GlpiExImpl() override
    {
        if (m_pBuffer)
            Allocator()->Free(m_pBuffer);
    }

    uint32_t GetKind() override { return CPU_TOPOLOGY_GLPI_EX; }
    uint32_t GetGroupCount() override { return m_pGroup ? GroupsOf(*m_pGroup) : 0; }
    uint32_t GetCoreCount() override { return m_nCores; }
    uint32_t GetPackageCount() override { return m_nPackages; }
    uint32_t GetLogicalProcessorCount() override { return m_nLogical; }
    uint32_t GetGroupFirstProcessor(uint16_t group) override
    {
        // A group past the clipped count gives 0. Otherwise the active processors of all lower
        // groups are summed: with groups of 48 and 16 active processors, group 1 starts at 48.
        if (group >= GetGroupCount())
            return 0;
        uint32_t first = 0;
        for (uint16_t g = 0; g < group; ++g)
            first += m_pGroup->Group.GroupInfo[g].ActiveProcessorCount;
        return first;
    }
    bool IsValid() override { return true; }
    uint64_t GetCoreMask(uint32_t core, uint16_t* group, uint8_t* efficiencyClass) override
    {
        ClearCoreOuts(group, efficiencyClass);
        const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* record = Find(os::RelationProcessorCore, core);
        // A missing core, or one with no group mask, gives 0 with both outs left at 0.
        if (!record || GroupMasksOf(*record) == 0)
            return 0;
        const GROUP_AFFINITY& affinity = record->Processor.GroupMask[0];
        if (group)
            *group = affinity.Group;
        // Earlier systems leave the efficiency class undefined.
        if (efficiencyClass && Plat_GetOSVersion() >= 17)
            *efficiencyClass = record->Processor.EfficiencyClass;
        // The mask of the core's first group is returned; *group tells which group it belongs to.
        return affinity.Mask;
    }
    uint64_t GetPackageMask(uint32_t package, uint16_t group) override
    {
        const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* record = Find(os::RelationProcessorPackage, package);
        if (!record)
            return 0;
        // A package may span several groups; the mask for the asked group is searched among its
        // clipped entries, and 0 means the package has no processors in that group.
        for (uint32_t i = 0; i < GroupMasksOf(*record); ++i)
        {
            if (record->Processor.GroupMask[i].Group == group)
                return record->Processor.GroupMask[i].Mask;
        }
        return 0;
    }
    void Dump() override
    {
        // The dump walks with the same checks as the constructor, so it stops at the same
        // untrusted record; index counts all records and each kind keeps its own count.
        CpuTopology_DumpPrintf("GetLogicalProcessorInformationEx: %u data bytes\n", m_nLength);
        int index = 0;
        uint32_t cores = 0, nodes = 0, packages = 0;
        Walk(
            [&](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& record)
            {
                DumpRecord(record, index++, cores, nodes, packages);
                return true;
            });
        CpuTopology_DumpPrintf("Total logical processors: %u\n", m_nLogical);
    }

private:
    // Visits the records in order. The walk stops at a record it cannot trust: one too small to
    // move on or to hold the fields of its kind, one not on an 8-byte boundary, or one that runs
    // past the buffer.
    template <typename Visit>
    void Walk(Visit visit) const
    {
        // The header test comes first so Size is never read past the buffer; offset never passes
        // m_nLength, because each accepted Size is at most the bytes left, so the subtraction
        // cannot wrap.
        uint32_t offset = 0;
        while (m_nLength - offset >= kRecordHeader)
        {
            const auto& record =
                *reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(m_pBuffer + offset);
            // Size at least the header also keeps each step non-zero, so the loop always advances.
            if (record.Size < kRecordHeader || record.Size % 8 != 0 || record.Size > m_nLength - offset ||
                record.Size < FixedBytesOf(record.Relationship))
                return;
            // A visitor that returns false ends the walk early; Find uses this to stop at its
            // match.
            if (!visit(record))
                return;
            offset += record.Size;
        }
    }

    const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* Find(uint32_t relationship, uint32_t index) const
    {
        const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* found = nullptr;
        Walk(
            [&](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& record)
            {
                // The same trick as GlpiImpl::Find: index falls only on matching records, and
                // returning false once found stops the walk.
                if (record.Relationship == relationship && index-- == 0)
                    found = &record;
                return found == nullptr;
            });
        return found;
    }

    static void DumpRecord(const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& record, int index, uint32_t& cores,
                           uint32_t& nodes, uint32_t& packages)
    {
        switch (record.Relationship)
        {
        case os::RelationProcessorCore:
        {
            // A core record with no group mask is printed with group 0 and mask 0 instead of
            // reading past its Size.
            const GROUP_AFFINITY none = {};
            const GROUP_AFFINITY& affinity = GroupMasksOf(record) > 0 ? record.Processor.GroupMask[0] : none;
            CpuTopology_DumpPrintf(
                "%3d: ProcessorCore %u - group %u, mask 0x%llx, flags 0x%x, efficiency %u\n", index, cores++,
                affinity.Group, static_cast<unsigned long long>(affinity.Mask), record.Processor.Flags,
                record.Processor.EfficiencyClass);
            break;
        }
        case os::RelationNumaNode:
            CpuTopology_DumpPrintf("%3d: NumaNode %u - group %u, mask 0x%llx, node number %u\n", index,
                                   nodes++, record.NumaNode.GroupMask.Group,
                                   static_cast<unsigned long long>(record.NumaNode.GroupMask.Mask),
                                   record.NumaNode.NodeNumber);
            break;
        case os::RelationCache:
            CpuTopology_DumpPrintf("%3d: Cache - group %u, mask 0x%llx\n", index,
                                   record.Cache.GroupMask.Group,
                                   static_cast<unsigned long long>(record.Cache.GroupMask.Mask));
            break;
        case os::RelationProcessorPackage:
        {
            // GroupCount is printed as reported, while the loop prints only the entries the
            // record's Size holds.
            CpuTopology_DumpPrintf("%3d: ProcessorPackage %u - groups %u ", index, packages++,
                                   record.Processor.GroupCount);
            for (uint32_t i = 0; i < GroupMasksOf(record); ++i)
            {
                const GROUP_AFFINITY& affinity = record.Processor.GroupMask[i];
                CpuTopology_DumpPrintf("%s( %u: group %u, mask 0x%llx )", i ? ", " : "", i, affinity.Group,
                                       static_cast<unsigned long long>(affinity.Mask));
            }
            CpuTopology_DumpPrintf("\n");
            break;
        }
        case os::RelationGroup:
        {
            // Both counts are printed as reported; the loop lists only the group entries that fit
            // in the record.
            CpuTopology_DumpPrintf("%3d: Group - max groups %u, active groups %u, ", index,
                                   record.Group.MaximumGroupCount, record.Group.ActiveGroupCount);
            for (uint32_t i = 0; i < GroupsOf(record); ++i)
            {
                const PROCESSOR_GROUP_INFO& info = record.Group.GroupInfo[i];
                CpuTopology_DumpPrintf("%s( %u: max procs %u, active proc %u, active mask 0x%llx )",
                                       i ? ", " : "", i, info.MaximumProcessorCount,
                                       info.ActiveProcessorCount,
                                       static_cast<unsigned long long>(info.ActiveProcessorMask));
            }
            CpuTopology_DumpPrintf("\n");
            break;
        }
        default:
            CpuTopology_DumpPrintf("%3d: <unknown relationship %d>\n", index,
                                   static_cast<int>(record.Relationship));
            break;
        }
    }

    // The records are owned here; m_pGroup points into this buffer.
    uint8_t* m_pBuffer = nullptr;
    uint32_t m_nLength = 0;
    const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* m_pGroup = nullptr;
    uint32_t m_nCores = 0;
    uint32_t m_nPackages = 0;
    uint32_t m_nLogical = 0;
};

// ---- CpuidImpl: initial APIC ids, read on each processor in turn --------------------------------

class CpuidImpl final : public ICpuTopology
{
public:
    // Per-package counts come from CPUID: logical processors per package, then cores per package,
    // each left at 1 when the leaf that would give it is missing.
    CpuidImpl() : m_nProcessors(os::GetProcessorCount())
    {
        const CpuidLeaf0_t& leaf0 = Cpu_GetLeaf0();
        uint32_t logical = 1;
        uint32_t cores = 1;
        uint32_t regs[4];
        if (leaf0.m_nMaxLeaf >= 1)
        {
            os::Cpuid(1, 0, regs);
            // EDX bit 28 says EBX bits 23:16 hold the logical processor count per package; without
            // it the count stays 1.
            if (regs[3] & (1u << 28))
            {
                logical = (regs[1] >> 16) & 0xFF;
                // On Intel with leaf 4, EAX bits 31:26 hold the cores per package minus one.
                if (leaf0.m_bIntel && leaf0.m_nMaxLeaf >= 4)
                {
                    os::Cpuid(4, 0, regs);
                    cores = (regs[0] >> 26) + 1;
                }
                else
                {
                    // Otherwise extended leaf 0x80000008 is used when present: a non-zero ECX bits
                    // 15:12 give the core id width, so cores is 2^shift; else ECX bits 7:0 plus
                    // one. Without that leaf cores stays 1.
                    os::Cpuid(0x80000000, 0, regs);
                    if (regs[0] >= 0x80000008)
                    {
                        os::Cpuid(0x80000008, 0, regs);
                        const uint32_t shift = (regs[2] >> 12) & 0xF;
                        cores = shift ? 1u << shift : (regs[2] & 0xFF) + 1;
                    }
                }
            }
        }
        // A hypervisor may report no processors per package; both counts divide below.
        if (logical < 1)
            logical = 1;
        // Cores are clamped into 1..logical so the division below has a non-zero divisor and gives
        // at least 1.
        if (cores > logical)
            cores = logical;
        if (cores < 1)
            cores = 1;
        // Integer division: 6 logical processors over 4 cores give 1 thread per core.
        const uint32_t threadsPerCore = logical / cores;

        m_nLogicalPerPackage = static_cast<uint8_t>(logical);
        m_nCoresPerPackage = static_cast<uint8_t>(cores);
        // Widths round up to whole bits. With 8 logical and 4 cores: 2 threads per core give SMT
        // width 1, core width 2, used 3, SMT mask 0x01, core mask 0x06, package mask 0xF8,
        // remaining width 5.
        m_nSmtWidth = static_cast<uint8_t>(std::bit_width(threadsPerCore - 1));
        m_nCoreWidth = static_cast<uint8_t>(std::bit_width(cores - 1));
        const int used = m_nSmtWidth + m_nCoreWidth;
        m_SmtMask = static_cast<uint8_t>((1u << m_nSmtWidth) - 1);
        m_CoreMask = static_cast<uint8_t>(((1u << m_nCoreWidth) - 1) << m_nSmtWidth);
        m_nRemainingWidth = static_cast<uint8_t>(used < 8 ? 8 - used : 0);
        // The package takes every APIC id bit above the SMT and core fields; with used of 8 or
        // more it keeps none.
        m_PackageMask = static_cast<uint8_t>((0xFFu << used) & 0xFF);

        ReadApicIds();
    }

    uint32_t GetKind() override { return CPU_TOPOLOGY_CPUID; }
    uint32_t GetGroupCount() override { return 1; }
    // Counts are worked out anew on each call from the stored APIC ids.
    uint32_t GetCoreCount() override { return DistinctKeys(&CpuidImpl::CoreKey, nullptr); }
    uint32_t GetPackageCount() override { return DistinctKeys(&CpuidImpl::PackageKey, nullptr); }
    uint32_t GetLogicalProcessorCount() override { return m_nProcessors; }
    uint32_t GetGroupFirstProcessor(uint16_t) override { return 0; }
    bool IsValid() override { return true; }
    uint64_t GetCoreMask(uint32_t core, uint16_t* group, uint8_t* efficiencyClass) override
    {
        ClearCoreOuts(group, efficiencyClass);
        return MaskOf(&CpuidImpl::CoreKey, core);
    }
    uint64_t GetPackageMask(uint32_t package, uint16_t) override
    {
        return MaskOf(&CpuidImpl::PackageKey, package);
    }
    void Dump() override {}

private:
    using Key_t = uint8_t (CpuidImpl::*)(uint8_t apicId) const;

    uint8_t CoreKey(uint8_t apicId) const
    {
        // SMT bits are dropped but package bits kept, so equal core fields in different packages
        // still differ. With the 8/4 example, id 13 (0x0D) gives (13 & 0xFE) >> 1 = 6.
        return static_cast<uint8_t>((apicId & (m_CoreMask | m_PackageMask)) >> m_nSmtWidth);
    }
    uint8_t PackageKey(uint8_t apicId) const
    {
        // With the 8/4 example, id 13 gives (13 & 0xF8) >> 3 = 1.
        return static_cast<uint8_t>((apicId & m_PackageMask) >> (m_nSmtWidth + m_nCoreWidth));
    }

    // The number of distinct keys, in order of first appearance into keys when given.
    uint32_t DistinctKeys(Key_t key, uint8_t* keys) const
    {
        // At most 64 entries are ever read, so 64 slots hold every distinct key.
        uint8_t seen[64];
        uint32_t count = 0;
        for (uint32_t i = 0; i < m_nEntries; ++i)
        {
            const uint8_t value = (this->*key)(m_ApicIds[i]);
            bool known = false;
            for (uint32_t j = 0; j < count && !known; ++j)
                known = seen[j] == value;
            if (!known)
                seen[count++] = value;
        }
        if (keys)
            std::memcpy(keys, seen, count);
        return count;
    }

    uint64_t MaskOf(Key_t key, uint32_t index) const
    {
        uint8_t keys[64];
        // index is the key's order of first appearance, which follows the affinity bit order the
        // ids were read in; an index past the distinct count gives 0.
        if (index >= DistinctKeys(key, keys))
            return 0;
        uint64_t mask = 0;
        for (uint32_t i = 0; i < m_nEntries; ++i)
        {
            if ((this->*key)(m_ApicIds[i]) == keys[index])
                mask |= uint64_t{1} << m_Processors[i];
        }
        // The mask is narrowed to the system affinity mask.
        return mask & SystemAffinityMask();
    }

    // Runs CPUID leaf 1 on every processor of the system mask in turn; the caller's affinity
    // is left as it was.
    void ReadApicIds()
    {
        uint64_t process = 0;
        uint64_t system = 0;
        os::GetProcessAffinityMask(&process, &system);
        // With a single processor no thread is moved: one entry, id 0 on processor 0.
        if (system == 1)
        {
            m_ApicIds[0] = 0;
            m_Processors[0] = 0;
            m_nEntries = 1;
            return;
        }
        // The caller's own mask is read before the process mask widens, since widening it may
        // move the caller too: on the host the process mask is the main thread's, and Windows
        // may hand every thread the new process mask. Any thread may take the process mask.
        const uint64_t kept = os::SetThreadAffinityMask(process);
        // The process mask is widened only when it is narrower than the system's, so that every
        // system processor can be pinned below.
        if (process != system)
            os::SetProcessAffinityMask(system);
        // At most 64 entries, matching the arrays; processors outside the system mask are skipped.
        for (int bit = 0; bit < 64 && m_nEntries < 64; ++bit)
        {
            const uint64_t single = uint64_t{1} << bit;
            if (!(system & single))
                continue;
            os::SetThreadAffinityMask(single);
            // Sleep(0) yields so the thread resumes on the pinned processor before CPUID runs; the
            // initial APIC id is taken from EBX bits 31:24.
            os::Sleep(0);
            uint32_t regs[4];
            os::Cpuid(1, 0, regs);
            m_ApicIds[m_nEntries] = static_cast<uint8_t>(regs[1] >> 24);
            m_Processors[m_nEntries++] = static_cast<uint8_t>(bit);
        }
        // The process mask goes back first, then the thread's earlier mask; that one is only
        // restored when the first thread call returned it (non-zero).
        if (process != system)
            os::SetProcessAffinityMask(process);
        if (kept)
            os::SetThreadAffinityMask(kept);
        os::Sleep(0);
    }

    uint8_t m_ApicIds[64] = {};
    // The processor (affinity bit) each id was read on: where the system mask has holes, entry i
    // is not processor i.
    uint8_t m_Processors[64] = {};
    // Entries filled by ReadApicIds; only ids and processors below this count are read.
    uint8_t m_nEntries = 0;
    uint8_t m_nLogicalPerPackage = 1;
    uint8_t m_nCoresPerPackage = 1;
    uint8_t m_nSmtWidth = 0;
    uint8_t m_SmtMask = 0;
    uint8_t m_nCoreWidth = 0;
    uint8_t m_CoreMask = 0;
    uint8_t m_nRemainingWidth = 8;
    uint8_t m_PackageMask = 0xFF;
    uint32_t m_nProcessors;
};

// ---- the factory --------------------------------------------------------------------------

// The CPUID source pins threads to processors: it is only chosen where that works.
bool AffinityCanBeChanged()
{
    // A failed mask query means no CPUID source.
    uint64_t process = 0;
    uint64_t system = 0;
    if (!os::GetProcessAffinityMask(&process, &system))
        return false;
    // The process mask is set wide and back only when it differs; either step failing rules the
    // CPUID source out.
    if (process != system && (!os::SetProcessAffinityMask(system) || !os::SetProcessAffinityMask(process)))
        return false;
    // With fewer than two processors no thread ever needs to move.
    if (system < 2)
        return true;
    // The thread is set to the process mask and back; a 0 from either call counts as failure.
    const uint64_t previous = os::SetThreadAffinityMask(process);
    if (previous == 0)
        return false;
    return os::SetThreadAffinityMask(previous) != 0;
}

ICpuTopology* CreateAutomatic()
{
    // Preference runs: the Ex query, then the plain one, then CPUID for Intel or AMD where
    // affinity can change, else the default. Any new may give null, and the wrappers then answer
    // as the default.
    if (os::ProcessorInformationQuery query = Cpu_GetGlpiExIfPresent())
        return new (std::nothrow) GlpiExImpl(query);
    if (os::ProcessorInformationQuery query = Plat_GetGlpiIfSupported())
        return new (std::nothrow) GlpiImpl(query);
    const CpuidLeaf0_t& leaf0 = Cpu_GetLeaf0();
    if (!leaf0.m_bIntel && !leaf0.m_bAmd)
        return new (std::nothrow) DefaultImpl();
    if (AffinityCanBeChanged())
        return new (std::nothrow) CpuidImpl();
    return new (std::nothrow) DefaultImpl();
}

// An explicit mode is honoured even when its query is null, which yields an empty GLPI source
// rather than another kind; an unknown mode gives the default.
ICpuTopology* CreateForMode(uint32_t mode)
{
    switch (mode)
    {
    case CPU_TOPOLOGY_GLPI_EX:
        return new (std::nothrow) GlpiExImpl(Cpu_GetGlpiExIfPresent());
    case CPU_TOPOLOGY_GLPI:
        return new (std::nothrow) GlpiImpl(Plat_GetGlpiIfSupported());
    case CPU_TOPOLOGY_CPUID:
        return new (std::nothrow) CpuidImpl();
    case CPU_TOPOLOGY_AUTOMATIC:
        return CreateAutomatic();
    default:
        return new (std::nothrow) DefaultImpl();
    }
}

// A holder without an object answers as the default source.
template <typename Query>
auto AskHeld(ICpuTopology** holder, Query query)
{
    // A null holder or empty slot builds a temporary DefaultImpl on each call, which queries the
    // processor count again.
    if (holder && *holder)
        return query(**holder);
    DefaultImpl fallback;
    return query(fallback);
}
} // namespace

void CpuTopology_Select(ICpuTopology** holder, uint32_t mode)
{
    // Whatever the holder owns is deleted first, so the holder must hold null or an object from
    // here; a failed new leaves it null.
    CpuTopology_Release(holder);
    *holder = CreateForMode(mode);
}

void CpuTopology_Create(ICpuTopology** holder, uint32_t mode)
{
    *holder = nullptr;
    CpuTopology_Select(holder, mode);
}

void CpuTopology_Release(ICpuTopology** holder)
{
    // Deleting null does nothing, so releasing twice is harmless; the slot ends null either way.
    delete *holder;
    *holder = nullptr;
}

uint32_t CpuTopology_GetKind(ICpuTopology** holder)
{
    // Each wrapper below answers through AskHeld, so an empty holder gives the default source's
    // answer.
    return AskHeld(holder, [](ICpuTopology& topology) { return topology.GetKind(); });
}

uint32_t CpuTopology_GetGroupCount(ICpuTopology** holder)
{
    return AskHeld(holder, [](ICpuTopology& topology) { return topology.GetGroupCount(); });
}

uint32_t CpuTopology_GetCoreCount(ICpuTopology** holder)
{
    return AskHeld(holder, [](ICpuTopology& topology) { return topology.GetCoreCount(); });
}

uint32_t CpuTopology_GetPackageCount(ICpuTopology** holder)
{
    return AskHeld(holder, [](ICpuTopology& topology) { return topology.GetPackageCount(); });
}

uint32_t CpuTopology_GetLogicalProcessorCount(ICpuTopology** holder)
{
    return AskHeld(holder, [](ICpuTopology& topology) { return topology.GetLogicalProcessorCount(); });
}

uint32_t CpuTopology_GetGroupFirstProcessor(ICpuTopology** holder, uint16_t group)
{
    return AskHeld(holder,
                   [group](ICpuTopology& topology) { return topology.GetGroupFirstProcessor(group); });
}

bool CpuTopology_IsValid(ICpuTopology** holder)
{
    return AskHeld(holder, [](ICpuTopology& topology) { return topology.IsValid(); });
}

uint64_t CpuTopology_GetCoreMask(ICpuTopology** holder, uint32_t core, uint16_t* group,
                                 uint8_t* efficiencyClass)
{
    // The optional outs are passed through; with an empty holder the default source sets both to
    // 0.
    return AskHeld(holder, [&](ICpuTopology& topology)
                   { return topology.GetCoreMask(core, group, efficiencyClass); });
}

uint64_t CpuTopology_GetPackageMask(ICpuTopology** holder, uint32_t package, uint16_t group)
{
    return AskHeld(holder, [&](ICpuTopology& topology) { return topology.GetPackageMask(package, group); });
}
