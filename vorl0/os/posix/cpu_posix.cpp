// POSIX backend of the processor counts, affinity masks and processor records. Linux numbers
// its processors densely enough that processor n is bit n % 64 of group n / 64, as Windows
// groups them; the records are built from the kernel's topology files.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorl0/os/os_cpu.h"

namespace os
{
namespace backend
{
namespace
{
// Processors beyond this are left out of the records: 16 groups.
constexpr int kMaxProcessors = 1024;

// Reads a small text file whole; false when it is missing or empty.
bool ReadTextFile(const char* path, char* text, size_t size)
{
    // O_CLOEXEC keeps the descriptor out of any process started while the file is open.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t used = 0;
    // At most size - 1 bytes are read, so the terminator always fits; size must be at least 1.
    // Short reads are repeated until end of file or an error.
    while (used + 1 < size)
    {
        const ssize_t got = ::read(fd, text + used, size - 1 - used);
        if (got <= 0)
            break;
        used += static_cast<size_t>(got);
    }
    ::close(fd);
    // The text is terminated even when the read failed part-way, so callers may parse whatever
    // arrived.
    text[used] = '\0';
    return used > 0;
}

// A kernel cpu list ("0-3,8,10-11") as flags per processor; false when the file is unreadable.
bool ReadCpuList(const char* path, bool* present)
{
    // The parsed flags are only ever set, never cleared: each caller clears the array first.
    char text[4096];
    if (!ReadTextFile(path, text, sizeof(text)))
        return false;
    const char* cursor = text;
    // Parsing stops at the first character that does not start a number, such as the file's final
    // newline. For "0-3,8\n": 0 to 3 are marked, the comma is skipped, then 8 is marked and the
    // newline ends the loop.
    while (*cursor >= '0' && *cursor <= '9')
    {
        char* end = nullptr;
        const long first = std::strtol(cursor, &end, 10);
        long last = first;
        if (*end == '-')
            last = std::strtol(end + 1, &end, 10);
        // Processors at or above kMaxProcessors are dropped rather than written past the array.
        for (long cpu = first; cpu <= last && cpu < kMaxProcessors; ++cpu)
            present[cpu] = true;
        cursor = *end == ',' ? end + 1 : end;
    }
    return true;
}

bool ReadOnlineCpus(bool* online)
{
    std::memset(online, 0, sizeof(bool) * kMaxProcessors);
    if (ReadCpuList("/sys/devices/system/cpu/online", online))
        return true;
    // Without the sysfs list, the first count processors are taken as online; a failed sysconf
    // (-1) still leaves processor 0, so at least one is always online.
    long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (count < 1)
        count = 1;
    for (long cpu = 0; cpu < count && cpu < kMaxProcessors; ++cpu)
        online[cpu] = true;
    return true;
}

int ReadCpuNumber(int cpu, const char* file, int fallback)
{
    char path[128];
    char text[32];
    std::snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/topology/%s", cpu, file);
    if (!ReadTextFile(path, text, sizeof(text)))
        return fallback;
    // atoi answers 0 for text it cannot parse, so such a file reads as package 0 rather than as
    // the fallback.
    const int value = std::atoi(text);
    return value < 0 ? fallback : value;
}

bool ReadSiblings(int cpu, bool* siblings)
{
    char path[128];
    std::memset(siblings, 0, sizeof(bool) * kMaxProcessors);
    // core_cpus_list is tried first and thread_siblings_list only when it cannot be read.
    std::snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/topology/core_cpus_list", cpu);
    if (ReadCpuList(path, siblings))
        return true;
    std::snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/topology/thread_siblings_list", cpu);
    return ReadCpuList(path, siblings);
}

// Only processors 0 to 63, that is group 0, are carried over; higher bits of the set are lost.
uint64_t ToMask(const cpu_set_t& set)
{
    uint64_t mask = 0;
    for (int cpu = 0; cpu < 64; ++cpu)
    {
        if (CPU_ISSET(cpu, &set))
            mask |= uint64_t{1} << cpu;
    }
    return mask;
}

cpu_set_t FromMask(uint64_t mask)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 64; ++cpu)
    {
        if (mask & (uint64_t{1} << cpu))
            CPU_SET(cpu, &set);
    }
    return set;
}

// Appends records to a buffer of fixed room, counting the bytes even where they do not fit.
class CRecordWriter
{
public:
    CRecordWriter(void* buffer, uint32_t room) : m_pBuffer(static_cast<uint8_t*>(buffer)), m_Room(room) {}

    // A zeroed record of size bytes, or null when it does not fit (it is still counted).
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* Add(uint32_t relationship, uint32_t size)
    {
        // m_Used grows even when the record is refused, so Used() ends as the total size needed.
        // Since it never shrinks, once one record has failed to fit, every later one fails too,
        // and no smaller record lands after a gap.
        const uint32_t offset = m_Used;
        m_Used += size;
        if (!m_pBuffer || m_Used > m_Room)
            return nullptr;
        std::memset(m_pBuffer + offset, 0, size);
        auto* record = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(m_pBuffer + offset);
        record->Relationship = relationship;
        record->Size = size;
        return record;
    }
    uint32_t Used() const { return m_Used; }

private:
    uint8_t* m_pBuffer;
    uint32_t m_Room;
    uint32_t m_Used = 0;
};

// Record sizes are counted from the union's offset plus the offset of each variable array, to
// which one element per entry is added.
constexpr uint32_t kRecordHeader = offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor);
constexpr uint32_t kProcessorRecordBase = kRecordHeader + offsetof(PROCESSOR_RELATIONSHIP, GroupMask);
constexpr uint32_t kGroupRecordBase = kRecordHeader + offsetof(GROUP_RELATIONSHIP, GroupInfo);

struct Topology_t
{
    bool online[kMaxProcessors];
    int package[kMaxProcessors];
    // A processor whose siblings include a lower online processor in the same group points to that
    // processor, and otherwise to itself, so each core is named by its first processor.
    int core[kMaxProcessors]; // the lowest online processor of the core
    uint8_t efficiency[kMaxProcessors];
    int groupCount;
};

void ReadTopology(Topology_t* topology)
{
    ReadOnlineCpus(topology->online);
    // Hybrid parts list their performance and efficiency cores apart; the former rank higher.
    bool performance[kMaxProcessors] = {};
    bool efficient[kMaxProcessors] = {};
    // Only when both lists can be read are the cores ranked; otherwise every efficiency is 0.
    const bool hybrid = ReadCpuList("/sys/devices/cpu_core/cpus", performance) &&
                        ReadCpuList("/sys/devices/cpu_atom/cpus", efficient);
    bool siblings[kMaxProcessors];
    int highest = 0;
    for (int cpu = 0; cpu < kMaxProcessors; ++cpu)
    {
        if (!topology->online[cpu])
            continue;
        highest = cpu;
        topology->package[cpu] = ReadCpuNumber(cpu, "physical_package_id", 0);
        topology->core[cpu] = cpu;
        if (ReadSiblings(cpu, siblings))
        {
            for (int other = 0; other < cpu; ++other)
            {
                // Siblings in another group are passed over, so a core that straddles groups
                // becomes one record per group, each needing only one group mask.
                if (siblings[other] && topology->online[other] && other / 64 == cpu / 64)
                {
                    topology->core[cpu] = other;
                    break;
                }
            }
        }
        topology->efficiency[cpu] = hybrid && performance[cpu] ? 1 : 0;
    }
    // groupCount follows the highest online processor: with 71 as the highest it is 71 / 64 + 1 =
    // 2.
    topology->groupCount = highest / 64 + 1;
}

bool QuerySysfsRecords(void* buffer, uint32_t* length)
{
    Topology_t topology;
    ReadTopology(&topology);
    CRecordWriter writer(buffer, *length);

    // Cores, in the order of their first processor.
    for (int cpu = 0; cpu < kMaxProcessors; ++cpu)
    {
        // Only a core's first processor starts a record; its siblings are gathered by the inner
        // loop.
        if (!topology.online[cpu] || topology.core[cpu] != cpu)
            continue;
        uint64_t mask = 0;
        int threads = 0;
        // The scan stops at the end of cpu's group, matching the same-group rule of ReadTopology.
        for (int other = cpu; other < kMaxProcessors && other / 64 == cpu / 64; ++other)
        {
            if (topology.online[other] && topology.core[other] == cpu)
                mask |= uint64_t{1} << (other % 64), ++threads;
        }
        if (auto* record = writer.Add(RelationProcessorCore, kProcessorRecordBase + sizeof(GROUP_AFFINITY)))
        {
            // Flags is 1 when the core runs more than one thread: with processors 0 and 8
            // siblings, processor 8's core is 0, the mask is bits 0 and 8, and threads is 2.
            record->Processor.Flags = threads > 1 ? 1 : 0;
            record->Processor.EfficiencyClass = topology.efficiency[cpu];
            record->Processor.GroupCount = 1;
            record->Processor.GroupMask[0].Mask = mask;
            record->Processor.GroupMask[0].Group = static_cast<uint16_t>(cpu / 64);
        }
    }

    // Packages, in the order of their first processor, with one mask per group they span.
    for (int cpu = 0; cpu < kMaxProcessors; ++cpu)
    {
        if (!topology.online[cpu])
            continue;
        const int package = topology.package[cpu];
        bool seen = false;
        // A package is written only at its lowest online processor; later processors of the same
        // package find an earlier one and skip.
        for (int earlier = 0; earlier < cpu && !seen; ++earlier)
            seen = topology.online[earlier] && topology.package[earlier] == package;
        if (seen)
            continue;
        uint64_t masks[kMaxProcessors / 64] = {};
        for (int other = cpu; other < kMaxProcessors; ++other)
        {
            if (topology.online[other] && topology.package[other] == package)
                masks[other / 64] |= uint64_t{1} << (other % 64);
        }
        // One GROUP_AFFINITY is reserved per group holding any of the package's processors: a
        // package over processors 0 to 127 gets two.
        uint16_t groups = 0;
        for (uint64_t mask : masks)
            groups += mask ? 1 : 0;
        auto* record =
            writer.Add(RelationProcessorPackage, kProcessorRecordBase + groups * sizeof(GROUP_AFFINITY));
        if (!record)
            continue;
        record->Processor.GroupCount = groups;
        GROUP_AFFINITY* entry = record->Processor.GroupMask;
        for (int group = 0; group < kMaxProcessors / 64; ++group)
        {
            if (masks[group])
                entry->Mask = masks[group], entry->Group = static_cast<uint16_t>(group), ++entry;
        }
    }

    const uint16_t groups = static_cast<uint16_t>(topology.groupCount);
    // The record was zeroed by Add, so the masks and counts below build up from 0.
    if (auto* record = writer.Add(RelationGroup, kGroupRecordBase + groups * sizeof(PROCESSOR_GROUP_INFO)))
    {
        record->Group.MaximumGroupCount = groups;
        record->Group.ActiveGroupCount = groups;
        for (int group = 0; group < groups; ++group)
        {
            PROCESSOR_GROUP_INFO& info = record->Group.GroupInfo[group];
            for (int bit = 0; bit < 64; ++bit)
            {
                if (topology.online[group * 64 + bit])
                    info.ActiveProcessorMask |= uint64_t{1} << bit, ++info.ActiveProcessorCount;
            }
            info.MaximumProcessorCount = info.ActiveProcessorCount;
        }
    }

    // With a null or too small buffer the answer is false and *length holds the bytes needed, so a
    // caller can ask once to measure and again with a buffer of that size.
    const bool fits = buffer && writer.Used() <= *length;
    *length = writer.Used();
    return fits;
}
} // namespace

uint32_t GetProcessorCount()
{
    bool online[kMaxProcessors];
    ReadOnlineCpus(online);
    uint32_t count = 0;
    // Only group 0 is counted, matching the 64-bit masks of the affinity calls.
    for (int cpu = 0; cpu < 64; ++cpu)
        count += online[cpu] ? 1 : 0;
    return count;
}

bool GetProcessAffinityMask(uint64_t* processMask, uint64_t* systemMask)
{
    bool online[kMaxProcessors];
    ReadOnlineCpus(online);
    *systemMask = 0;
    for (int cpu = 0; cpu < 64; ++cpu)
    {
        if (online[cpu])
            *systemMask |= uint64_t{1} << cpu;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    // On failure the system mask has already been filled; only the process mask reads 0.
    if (::sched_getaffinity(::getpid(), sizeof(set), &set) != 0)
    {
        *processMask = 0;
        return false;
    }
    *processMask = ToMask(set);
    return true;
}

bool SetProcessAffinityMask(uint64_t mask)
{
    const cpu_set_t set = FromMask(mask);
    // An empty mask is refused before the system is asked.
    return mask != 0 && ::sched_setaffinity(::getpid(), sizeof(set), &set) == 0;
}

uint64_t SetThreadAffinityMask(uint64_t mask)
{
    cpu_set_t previous;
    CPU_ZERO(&previous);
    // Pid 0 names the calling thread. The previous set is read before anything changes, and 0 is
    // the failure answer.
    if (mask == 0 || ::sched_getaffinity(0, sizeof(previous), &previous) != 0)
        return 0;
    const cpu_set_t set = FromMask(mask);
    if (::sched_setaffinity(0, sizeof(set), &set) != 0)
        return 0;
    return ToMask(previous);
}

ProcessorInformationQuery FindProcessorInformationExQuery()
{
    // Only the extended records are built; on this backend they are the one source of processor
    // records.
    return &QuerySysfsRecords;
}

// Linux offers nothing in the fixed-size form; the extended records stand for both.
ProcessorInformationQuery FindProcessorInformationQuery()
{
    return nullptr;
}

} // namespace backend
} // namespace os
