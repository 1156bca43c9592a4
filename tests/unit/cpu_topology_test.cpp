/*
 * Checks the CPU topology objects made by CpuTopology_Create against a FakeProcessor set up per
 * test with vendor strings, CPUID leaves, APIC ids, affinity masks and processor-information
 * record buffers. Each test builds an object through Held or a bare holder and reads counts and
 * masks back through the CpuTopology_ functions, which take the address of the holder. The kind
 * reported says which source was built: 0 default, 1 extended records, 2 fixed-size records, 3
 * CPUID. Several tests also check that building leaves the caller's thread and process affinity as
 * it found them, and what Dump writes to debugger output.
 */
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <thread>
#include <vector>

#include "support/allocator_swap.h"
#include "support/fake_processor.h"
#include "support/hooks.h"
#include "support/recorded_processors.h"
#include "vorl0/cpu.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"

namespace
{
using testsupport::FakeProcessor;
using testsupport::GlpiBuilder;
using testsupport::GlpiExBuilder;

// Holds one topology object for a test and releases it.
struct Held
{
    // Create writes the new object, or null, into the holder; every query below passes &topology,
    // so the functions see the holder rather than the object.
    explicit Held(uint32_t mode) { CpuTopology_Create(&topology, mode); }
    // Release takes the holder too, so destruction also clears the pointer
    // (SelectReplacesTheHeldObject checks it ends null).
    ~Held() { CpuTopology_Release(&topology); }
    ICpuTopology* topology = nullptr;
};

// One core's answer: its processor mask plus the two values GetCoreMask hands back through
// pointers.
struct CoreAnswer
{
    uint64_t mask;
    uint16_t group;
    uint8_t efficiency;
};

CoreAnswer AskCore(ICpuTopology** holder, uint32_t core)
{
    // Group and efficiency start as 0xEEEE and 0xEE so a call that does not write them shows. The
    // hybrid test expects 0 for both on core 80, past the end, so the call writes them even when
    // it returns a zero mask.
    CoreAnswer answer{0, 0xEEEE, 0xEE};
    answer.mask = CpuTopology_GetCoreMask(holder, core, &answer.group, &answer.efficiency);
    return answer;
}

// Efficiency classes are reported only from the systems that define them.
uint8_t ReportedEfficiency(uint8_t efficiencyClass)
{
    // On an OS version below 17 the expected efficiency is zero whatever the records hold.
    return Plat_GetOSVersion() >= 17 ? efficiencyClass : 0;
}

// ---- the automatic choice ------------------------------------------------------------------------

TEST(CpuTopology, AutomaticChoiceTakesTheBestSourceOnOffer)
{
    // One row per environment. The flags and masks go onto the fake before the build, and
    // expectedKind is the source the automatic choice should settle on.
    struct Case
    {
        const char* name;
        bool glpiEx;
        bool glpi;
        const char* vendor;
        uint64_t processMask;
        uint64_t systemMask;
        bool canReadAffinity;
        bool canSetProcessAffinity;
        bool canSetThreadAffinity;
        uint32_t expectedKind;
    };
    // Read the rows as rules for choosing CPUID (kind 3). Neither kind of record is on offer, the
    // vendor matches ignoring case, and affinity can be read. The process mask must be settable or
    // already equal to the system mask. The thread mask must be settable or there must be only one
    // processor. Failing any rule gives the default, kind 0.
    const Case cases[] = {
        {"extended records", true, true, "GenuineIntel", 0xFF, 0xFF, true, true, true, 1},
        {"fixed-size records", false, true, "GenuineIntel", 0xFF, 0xFF, true, true, true, 2},
        {"Intel CPUID", false, false, "GenuineIntel", 0xFF, 0xFF, true, true, true, 3},
        {"AMD CPUID", false, false, "AuthenticAMD", 0xFF, 0xFF, true, true, true, 3},
        {"vendor in another case", false, false, "genuineintel", 0xFF, 0xFF, true, true, true, 3},
        {"other vendor", false, false, "CentaurHauls", 0xFF, 0xFF, true, true, true, 0},
        {"affinity unreadable", false, false, "GenuineIntel", 0xFF, 0xFF, false, true, true, 0},
        {"process affinity fixed", false, false, "GenuineIntel", 0x0F, 0xFF, true, false, true, 0},
        {"process affinity fixed but equal", false, false, "GenuineIntel", 0xFF, 0xFF, true, false, true, 3},
        {"thread affinity fixed", false, false, "GenuineIntel", 0xFF, 0xFF, true, true, false, 0},
        {"thread affinity fixed, one processor", false, false, "GenuineIntel", 1, 1, true, true, false, 3},
    };
    for (const Case& c : cases)
    {
        FakeProcessor fake;
        fake.SetVendor(4, c.vendor);
        fake.hasGlpiEx = c.glpiEx;
        fake.hasGlpi = c.glpi;
        fake.processMask = c.processMask;
        fake.systemMask = c.systemMask;
        fake.canReadAffinity = c.canReadAffinity;
        fake.canSetProcessAffinity = c.canSetProcessAffinity;
        fake.canSetThreadAffinity = c.canSetThreadAffinity;
        Held held(CPU_TOPOLOGY_AUTOMATIC);
        // ASSERT inside the loop ends the whole test at the first case that yields no object.
        ASSERT_NE(held.topology, nullptr) << c.name;
        EXPECT_EQ(CpuTopology_GetKind(&held.topology), c.expectedKind) << c.name;
        EXPECT_TRUE(CpuTopology_IsValid(&held.topology)) << c.name;
        // Whatever the test changed, it put back.
        if (c.canSetProcessAffinity)
        {
            // Only checked where setting was allowed; when it was not, the mask could not have
            // moved in the first place.
            EXPECT_EQ(fake.processMask, c.processMask) << c.name;
        }
    }
}

TEST(CpuTopology, ModesPickTheirSourceAndUnknownModesTheDefault)
{
    FakeProcessor fake;
    fake.SetVendor(4, "GenuineIntel");
    fake.hasGlpiEx = fake.hasGlpi = true;
    // Pairs of {mode, expected kind}. Modes 0 to 3 give the kind of the same number. Mode 4 gives
    // 1 here because extended records are offered. Mode 5, mode 7 and the all-ones value fall back
    // to kind 0.
    const uint32_t expected[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 1}, {5, 0}, {7, 0}, {0xFFFFFFFF, 0}};
    for (const auto& modeAndKind : expected)
    {
        Held held(modeAndKind[0]);
        EXPECT_EQ(CpuTopology_GetKind(&held.topology), modeAndKind[1]) << "mode " << modeAndKind[0];
    }
}

// Select swaps the object in an existing holder for one of the new mode. Kind 1 then kind 0 shows
// the holder now points at a different source.
TEST(CpuTopology, SelectReplacesTheHeldObject)
{
    FakeProcessor fake;
    fake.hasGlpiEx = true;
    ICpuTopology* holder = nullptr;
    CpuTopology_Create(&holder, CPU_TOPOLOGY_GLPI_EX);
    EXPECT_EQ(CpuTopology_GetKind(&holder), 1u);
    CpuTopology_Select(&holder, CPU_TOPOLOGY_DEFAULT);
    EXPECT_EQ(CpuTopology_GetKind(&holder), 0u);
    CpuTopology_Release(&holder);
    EXPECT_EQ(holder, nullptr);
}

// ---- the default source ----------------------------------------------------------------------------

TEST(CpuTopology, DefaultHasOneCoreHoldingEveryProcessor)
{
    // Six processors, a system mask of 0x3F and a narrower process mask of 0x0F. The expectations
    // show which of the two the default source reports.
    FakeProcessor fake;
    testsupport::RecordNoVendor(fake);
    fake.processorCount = 6;
    fake.systemMask = 0x3F;
    fake.processMask = 0x0F;
    Held held(CPU_TOPOLOGY_AUTOMATIC);
    EXPECT_EQ(CpuTopology_GetKind(&held.topology), 0u);
    EXPECT_EQ(CpuTopology_GetGroupCount(&held.topology), 1u);
    EXPECT_EQ(CpuTopology_GetCoreCount(&held.topology), 1u);
    EXPECT_EQ(CpuTopology_GetPackageCount(&held.topology), 1u);
    EXPECT_EQ(CpuTopology_GetLogicalProcessorCount(&held.topology), 6u);
    // Any group number, even 3 when only one group exists, reports first processor 0.
    EXPECT_EQ(CpuTopology_GetGroupFirstProcessor(&held.topology, 3), 0u);
    const CoreAnswer core0 = AskCore(&held.topology, 0);
    // The single core's mask is the whole system mask 0x3F, not the process mask 0x0F.
    EXPECT_EQ(core0.mask, 0x3Fu);
    EXPECT_EQ(core0.group, 0);
    EXPECT_EQ(core0.efficiency, 0);
    // Core 1 and package 1 are past the one core and package, so their masks are 0.
    EXPECT_EQ(AskCore(&held.topology, 1).mask, 0u);
    EXPECT_EQ(CpuTopology_GetPackageMask(&held.topology, 0, 0), 0x3Fu);
    EXPECT_EQ(CpuTopology_GetPackageMask(&held.topology, 1, 0), 0u);
}

// A holder whose object could not be made answers as the default source, not through null.
TEST(CpuTopology, AnEmptyHolderAnswersAsTheDefaultSource)
{
    // No object is ever created: the holder stays null, and every call still answers from the
    // fake's processor count and system mask.
    FakeProcessor fake;
    fake.processorCount = 3;
    fake.systemMask = 0x7;
    ICpuTopology* holder = nullptr;
    EXPECT_EQ(CpuTopology_GetKind(&holder), 0u);
    EXPECT_EQ(CpuTopology_GetLogicalProcessorCount(&holder), 3u);
    EXPECT_EQ(CpuTopology_GetCoreCount(&holder), 1u);
    // Null group and efficiency pointers are accepted; only the mask comes back.
    EXPECT_EQ(CpuTopology_GetCoreMask(&holder, 0, nullptr, nullptr), 0x7u);
    EXPECT_TRUE(CpuTopology_IsValid(&holder));
}

using CpuTopologyOutOfMemory = testsupport::AllocatorSwapFixture<testsupport::FailingAlloc>;

// The fixture swaps in an allocator that fails while m_Recorder.failing is set.
TEST_F(CpuTopologyOutOfMemory, CreateHoldsNothingWhenTheObjectCannotBeAllocated)
{
    FakeProcessor fake;
    fake.hasGlpiEx = true;
    // A non-null dummy holder proves Create overwrites it with null on failure rather than leaving
    // it untouched.
    ICpuTopology* holder = reinterpret_cast<ICpuTopology*>(1);
    // Failing is switched on only around Create so the allocations of the assertions that follow
    // still succeed.
    m_Recorder.failing = true;
    CpuTopology_Create(&holder, CPU_TOPOLOGY_AUTOMATIC);
    m_Recorder.failing = false;
    EXPECT_EQ(holder, nullptr);
    // The null holder then answers as the default source, as in the test above.
    EXPECT_EQ(CpuTopology_GetKind(&holder), 0u);
}

// ---- the extended records ----------------------------------------------------------------------------

TEST(CpuTopology, ExtendedRecordsOfTwoGroupsWithHybridCores)
{
    // Two groups, 112 logical processors, 80 cores. Group 0 holds cores 0-15 of two threads each
    // (32 processors) and cores 16-47 of one each (32 more), so 64. Group 1 holds cores 48-79,
    // ending at bit 47 of its 48 processors. The two-thread cores carry efficiency class 1.
    FakeProcessor fake;
    testsupport::RecordHybridTwoGroups(fake);
    fake.hasGlpiEx = true;
    Held held(CPU_TOPOLOGY_AUTOMATIC);
    ASSERT_EQ(CpuTopology_GetKind(&held.topology), 1u);
    EXPECT_EQ(CpuTopology_GetGroupCount(&held.topology), 2u);
    EXPECT_EQ(CpuTopology_GetCoreCount(&held.topology), 80u);
    EXPECT_EQ(CpuTopology_GetPackageCount(&held.topology), 2u);
    EXPECT_EQ(CpuTopology_GetLogicalProcessorCount(&held.topology), 112u);
    EXPECT_EQ(CpuTopology_GetGroupFirstProcessor(&held.topology, 0), 0u);
    // A group's first processor is the count of active processors in the groups before it: group 1
    // starts after group 0's 64. A group past the end gives 0.
    EXPECT_EQ(CpuTopology_GetGroupFirstProcessor(&held.topology, 1), 64u);
    EXPECT_EQ(CpuTopology_GetGroupFirstProcessor(&held.topology, 2), 0u);

    struct Expected
    {
        uint32_t core;
        uint64_t mask;
        uint16_t group;
        uint8_t efficiency;
    };
    // Core numbers run in record order across groups. Core 48 restarts at bit 0 of group 1, and
    // core 80 is one past the last.
    const Expected cores[] = {
        {0, 0x3, 0, 1},
        {15, uint64_t{3} << 30, 0, 1},
        {16, uint64_t{1} << 32, 0, 0},
        {47, uint64_t{1} << 63, 0, 0},
        {48, 0x3, 1, 1},
        {79, uint64_t{1} << 47, 1, 0},
        {80, 0, 0, 0},
    };
    for (const Expected& e : cores)
    {
        const CoreAnswer answer = AskCore(&held.topology, e.core);
        EXPECT_EQ(answer.mask, e.mask) << "core " << e.core;
        EXPECT_EQ(answer.group, e.group) << "core " << e.core;
        EXPECT_EQ(answer.efficiency, ReportedEfficiency(e.efficiency)) << "core " << e.core;
    }
    // Package 0 fills all 64 bits of group 0 and nothing in group 1. Package 1 covers group 1's 48
    // processors, (1 << 48) - 1.
    EXPECT_EQ(CpuTopology_GetPackageMask(&held.topology, 0, 0), ~uint64_t{0});
    EXPECT_EQ(CpuTopology_GetPackageMask(&held.topology, 0, 1), 0u);
    EXPECT_EQ(CpuTopology_GetPackageMask(&held.topology, 1, 1), (uint64_t{1} << 48) - 1);
    EXPECT_EQ(CpuTopology_GetPackageMask(&held.topology, 2, 0), 0u);
}

TEST(CpuTopology, APackageSpanningGroupsAnswersPerGroup)
{
    // One package with processor 0 in each of two groups. GetPackageMask answers the package's
    // mask inside the one group asked for, and 0 for a group it does not cover.
    FakeProcessor fake;
    fake.hasGlpiEx = true;
    fake.glpiEx =
        GlpiExBuilder().Core(0, 0x1).Core(1, 0x1).Package({{0, 0x1}, {1, 0x1}}).Groups({0x1, 0x1}).bytes;
    Held held(CPU_TOPOLOGY_GLPI_EX);
    EXPECT_EQ(CpuTopology_GetPackageMask(&held.topology, 0, 0), 0x1u);
    EXPECT_EQ(CpuTopology_GetPackageMask(&held.topology, 0, 1), 0x1u);
    EXPECT_EQ(CpuTopology_GetPackageMask(&held.topology, 0, 2), 0u);
    // Group 1 begins at processor 1 because group 0 has one active processor.
    EXPECT_EQ(CpuTopology_GetGroupFirstProcessor(&held.topology, 1), 1u);
}

// Drops the last count bytes of a record buffer to leave a record cut short; count must not exceed
// the size.
std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t count)
{
    bytes.resize(bytes.size() - count);
    return bytes;
}

// The walk trusts no record that would not move it on or that runs past the buffer.
TEST(CpuTopology, ExtendedRecordWalkStopsAtABrokenRecord)
{
    // The expected core and logical counts are what the records before the broken one give. Each
    // full core record here adds two processors (0x3, 0xC, 0x30).
    struct Case
    {
        const char* name;
        std::vector<uint8_t> records;
        uint32_t cores;
        uint32_t logical;
    };
    const auto twoCores = [] { return GlpiExBuilder().Core(0, 0x3).Core(0, 0xC); };
    // Raw's first argument is the relationship number (0 core, 1 NUMA node, 2 cache, 3 package, 4
    // group, as the case names show); its second is the record's stated size.
    const Case cases[] = {
        {"whole", twoCores().Core(0, 0x30).bytes, 3, 6},
        {"zero size", twoCores().Raw(0, 0, 40).Core(0, 0x30).bytes, 2, 4},
        {"size below the header", twoCores().Raw(0, 4, 40).Core(0, 0x30).bytes, 2, 4},
        {"size past the end", twoCores().Raw(0, 4096, 40).bytes, 2, 4},
        {"size off the 8-byte grid", twoCores().Raw(3, 44, 40).Core(0, 0x30).bytes, 2, 4},
        {"core record without its mask", GlpiExBuilder().Raw(0, 32, 24).Core(0, 0x3).bytes, 2, 2},
        {"cut inside the last record", Cut(twoCores().bytes, 4), 1, 2},
        // Records too short for the fields of their kind, last in the buffer.
        {"core record of its header alone", twoCores().Raw(0, 8, 0).bytes, 2, 4},
        {"package record of its header alone", twoCores().Raw(3, 8, 0).bytes, 2, 4},
        {"group record of its header alone", twoCores().Raw(4, 8, 0).bytes, 2, 4},
        {"numa record without its mask", twoCores().Raw(1, 32, 24).bytes, 2, 4},
        {"cache record without its mask", twoCores().Raw(2, 40, 32).bytes, 2, 4},
    };
    for (const Case& c : cases)
    {
        FakeProcessor fake;
        fake.hasGlpiEx = true;
        fake.glpiEx = c.records;
        Held held(CPU_TOPOLOGY_GLPI_EX);
        EXPECT_EQ(CpuTopology_GetCoreCount(&held.topology), c.cores) << c.name;
        EXPECT_EQ(CpuTopology_GetLogicalProcessorCount(&held.topology), c.logical) << c.name;
        EXPECT_EQ(AskCore(&held.topology, c.cores).mask, 0u) << c.name;
        EXPECT_EQ(CpuTopology_GetPackageMask(&held.topology, 0, 0), 0u) << c.name;
        // None of these buffers reaches a group record, so no group is counted and no package mask
        // is set.
        EXPECT_EQ(CpuTopology_GetGroupCount(&held.topology), 0u) << c.name;
        // Dump walks the same buffer, so each broken case also runs the printing path.
        held.topology->Dump();
    }
}

TEST(CpuTopology, ExtendedRecordsThatCannotBeReadLeaveZeroCounts)
{
    FakeProcessor fake;
    testsupport::RecordIntel8Core16Thread(fake);
    fake.hasGlpiEx = true;
    // The records are offered but filling them fails. The automatic choice still settles on kind 1
    // rather than falling back, and every count stays zero.
    fake.glpiExFillFails = true;
    Held held(CPU_TOPOLOGY_AUTOMATIC);
    EXPECT_EQ(CpuTopology_GetKind(&held.topology), 1u);
    EXPECT_EQ(CpuTopology_GetCoreCount(&held.topology), 0u);
    EXPECT_EQ(CpuTopology_GetPackageCount(&held.topology), 0u);
    EXPECT_EQ(CpuTopology_GetLogicalProcessorCount(&held.topology), 0u);
    EXPECT_EQ(CpuTopology_GetGroupCount(&held.topology), 0u);
    EXPECT_EQ(AskCore(&held.topology, 0).mask, 0u);
}

// ---- the fixed-size records --------------------------------------------------------------------------

TEST(CpuTopology, FixedSizeRecordsMaskedByTheSystemAffinity)
{
    // Three processors, a system mask of 0x7F, and a buffer of four core records with a cache and
    // a NUMA record between them.
    FakeProcessor fake;
    fake.hasGlpi = true;
    fake.processorCount = 3;
    fake.systemMask = fake.processMask = 0x7F;
    fake.glpi = GlpiBuilder()
                    .Add(os::RelationProcessorCore, 0x03, 1)
                    .Add(os::RelationCache, 0x03)
                    .Add(os::RelationProcessorCore, 0x0C, 1)
                    .Add(os::RelationNumaNode, 0xFF, 0)
                    .Add(os::RelationProcessorCore, 0x30, 1)
                    .Add(os::RelationProcessorCore, 0xC0, 1)
                    .Add(os::RelationProcessorPackage, 0xFF)
                    .bytes;
    Held held(CPU_TOPOLOGY_AUTOMATIC);
    ASSERT_EQ(CpuTopology_GetKind(&held.topology), 2u);
    EXPECT_EQ(CpuTopology_GetGroupCount(&held.topology), 1u);
    // The answers stop at three cores, the processor count, though the buffer holds four core
    // records. Core 3 (0xC0) gives a zero mask.
    EXPECT_EQ(CpuTopology_GetCoreCount(&held.topology), 3u); // four core records, three processors
    EXPECT_EQ(CpuTopology_GetPackageCount(&held.topology), 1u);
    EXPECT_EQ(CpuTopology_GetLogicalProcessorCount(&held.topology), 3u);
    // Core numbers skip the cache and NUMA records: core 1 is the second core record, 0x0C.
    EXPECT_EQ(AskCore(&held.topology, 1).mask, 0x0Cu);
    EXPECT_EQ(AskCore(&held.topology, 2).mask, 0x30u);
    EXPECT_EQ(AskCore(&held.topology, 3).mask, 0u);
    // The package's 0xFF comes back cut to the system mask, 0x7F.
    EXPECT_EQ(CpuTopology_GetPackageMask(&held.topology, 0, 0), 0x7Fu);
    EXPECT_EQ(CpuTopology_GetPackageMask(&held.topology, 1, 0), 0u);
}

// ---- CPUID ------------------------------------------------------------------------------------------

TEST(CpuTopology, CpuidSourceFromInitialApicIds)
{
    // Each case names a function that sets the fake up. Optional APIC ids replace that setup's
    // processors. The expected core masks are checked only for the first few cores listed.
    struct Case
    {
        const char* name;
        void (*record)(FakeProcessor&);
        std::vector<uint8_t> apicIds;
        uint32_t cores;
        uint32_t packages;
        std::vector<uint64_t> coreMasks; // the first few
    };
    // Eight logical processors per package: four cores of two threads.
    const auto intel4x2 = [](FakeProcessor& fake)
    {
        fake.SetVendor(4, "GenuineIntel");
        fake.SetLeaf(1, 0x000306A9, 0x00080800, 0, 1u << 28);
        fake.SetLeaf(4, 0, 0x0C004121, 0, 0, 0);
    };
    const auto amdCoreCount = [](FakeProcessor& fake)
    {
        fake.SetVendor(0xD, "AuthenticAMD");
        fake.SetLeaf(1, 0x00800F11, 0x00080800, 0, 1u << 28);
        fake.SetLeaf(0x80000000, 0x80000008, 0, 0, 0);
        // Leaf 0x80000008 is set only so that this case follows the path its name describes; the
        // trailing comment gives the intended reading.
        fake.SetLeaf(0x80000008, 0, 0, 0x00000003, 0); // four cores, no id size
    };
    const Case cases[] = {
        {"4 cores x 2 threads", intel4x2, {0, 1, 2, 3, 4, 5, 6, 7}, 4, 1, {0x03, 0x0C, 0x30, 0xC0}},
        {"2 packages", intel4x2, {0, 1, 2, 3, 8, 9, 10, 11}, 4, 2, {0x03, 0x0C, 0x30, 0xC0}},
        {"8 cores x 2 threads", testsupport::RecordIntel8Core16Thread, {}, 8, 1, {0x03, 0x0C, 0x30}},
        {"AMD id size 4", testsupport::RecordAmdZen, {}, 16, 1, {0x1, 0x2}},
        {"AMD core count", amdCoreCount, {0, 1, 2, 3, 4, 5, 6, 7}, 4, 1, {0x03, 0x0C}},
        {"hypervisor with no processors per package", testsupport::RecordHypervisor, {}, 2, 2, {0x1, 0x2}},
    };
    for (const Case& c : cases)
    {
        FakeProcessor fake;
        c.record(fake);
        if (!c.apicIds.empty())
            fake.SetProcessors(c.apicIds);
        // A narrower process mask, which the thread has too; both are put back afterwards.
        fake.processMask = fake.systemMask >> 1;
        fake.threadMask = fake.processMask;
        const uint64_t processMask = fake.processMask;
        const uint64_t threadMask = fake.threadMask;
        Held held(CPU_TOPOLOGY_CPUID);
        EXPECT_EQ(CpuTopology_GetKind(&held.topology), 3u) << c.name;
        EXPECT_EQ(CpuTopology_GetCoreCount(&held.topology), c.cores) << c.name;
        EXPECT_EQ(CpuTopology_GetPackageCount(&held.topology), c.packages) << c.name;
        // One logical processor per APIC id read.
        EXPECT_EQ(CpuTopology_GetLogicalProcessorCount(&held.topology), fake.apicIds.size()) << c.name;
        for (size_t i = 0; i < c.coreMasks.size(); ++i)
            EXPECT_EQ(AskCore(&held.topology, static_cast<uint32_t>(i)).mask, c.coreMasks[i])
                << c.name << " core " << i;
        // The core one past the expected count must answer with an empty mask.
        EXPECT_EQ(AskCore(&held.topology, c.cores).mask, 0u) << c.name;
        // The caller's mask was read first, every processor was visited once, then the masks
        // were put back.
        ASSERT_EQ(fake.threadMaskCalls.size(), fake.apicIds.size() + 2) << c.name;
        EXPECT_EQ(fake.threadMaskCalls.front(), processMask) << c.name;
        for (size_t i = 0; i < fake.apicIds.size(); ++i)
            EXPECT_EQ(fake.threadMaskCalls[i + 1], uint64_t{1} << i) << c.name;
        EXPECT_EQ(fake.threadMaskCalls.back(), threadMask) << c.name;
        EXPECT_EQ(fake.threadMask, threadMask) << c.name;
        EXPECT_EQ(fake.processMask, processMask) << c.name;
    }
}

// Whatever setting the process mask does to the calling thread, the caller ends with the mask
// it came with.
TEST(CpuTopology, CpuidSourceLeavesTheCallersAffinityAsItWas)
{
    // processMaskMovesThread makes the fake also move the calling thread when the process mask is
    // set, as on a process's main thread. The expectations need both masks back as they were
    // either way.
    struct Case
    {
        const char* name;
        bool processMaskMovesThread;
        uint64_t processMask;
        uint64_t threadMask;
    };
    const Case cases[] = {
        {"main thread of the host", true, 0x07, 0x07},
        {"main thread of the host, two processors apart", true, 0x0A, 0x0A},
        {"thread narrower than the process, moved with it", true, 0x0F, 0x02},
        {"thread apart from the process", false, 0x0F, 0x30},
        {"process on every processor", false, 0xFF, 0x05},
    };
    for (const Case& c : cases)
    {
        FakeProcessor fake;
        testsupport::RecordIntel8Core16Thread(fake);
        fake.SetProcessors({0, 1, 2, 3, 4, 5, 6, 7});
        fake.processMaskMovesThread = c.processMaskMovesThread;
        fake.processMask = c.processMask;
        fake.threadMask = c.threadMask;
        Held held(CPU_TOPOLOGY_CPUID);
        EXPECT_EQ(CpuTopology_GetLogicalProcessorCount(&held.topology), 8u) << c.name;
        EXPECT_EQ(fake.threadMask, c.threadMask) << c.name;
        EXPECT_EQ(fake.processMask, c.processMask) << c.name;
    }
}

// The same on this machine's own scheduler, with a process narrower than the system (so that the
// build widens it; on the host that is the main thread's own mask), on the main thread and on
// another thread.
TEST(CpuTopologyOnThisMachine, CpuidSourceLeavesTheCallersAffinityAsItWas)
{
    // Runs on the real scheduler through os:: calls, not the fake.
    uint64_t process = 0;
    uint64_t system = 0;
    ASSERT_TRUE(os::GetProcessAffinityMask(&process, &system));
    // With one processor, clearing its only bit would leave an empty mask.
    if (std::popcount(process) < 2)
        GTEST_SKIP() << "the process runs on one processor: no mask is narrower than its own";
    // Clears the highest set bit. For example a process mask of 0b1011 gives 0b0011.
    const uint64_t narrowProcess = process & ~(uint64_t{1} << (63 - std::countl_zero(process)));
    // Keeps the lowest set bit (x & -x in two's complement): 0b1011 gives 0b0001.
    const uint64_t lowest = process & (~process + 1);
    // Narrowing the process lets the CPUID build find a process mask smaller than the system one
    // and widen it.
    ASSERT_TRUE(os::SetProcessAffinityMask(narrowProcess));

    struct Seen
    {
        bool narrowed = false;
        uint32_t kind = 0;
        uint64_t processBefore = 0;
        uint64_t processAfter = 0;
        uint64_t threadAfter = 0;
    };
    // Narrows the calling thread, builds, reads both masks and puts the thread back.
    const auto buildNarrowed = [](uint64_t mask)
    {
        Seen seen;
        uint64_t ignored = 0;
        // SetThreadAffinityMask returns the thread's previous mask, 0 when the set fails, which is
        // what narrowed records.
        const uint64_t previous = os::SetThreadAffinityMask(mask);
        seen.narrowed = previous != 0;
        os::GetProcessAffinityMask(&seen.processBefore, &ignored);
        {
            Held held(CPU_TOPOLOGY_CPUID);
            seen.kind = CpuTopology_GetKind(&held.topology);
        }
        os::GetProcessAffinityMask(&seen.processAfter, &ignored);
        // Putting the previous mask back returns the mask the thread held after the build, which
        // must still be the narrowed one.
        seen.threadAfter = os::SetThreadAffinityMask(previous);
        return seen;
    };
    struct Case
    {
        const char* name;
        bool ownThread;
        uint64_t mask;
    };
    const Case cases[] = {
        {"main thread on the process's processors", false, narrowProcess},
        {"main thread on one processor", false, lowest},
        {"own thread on the process's processors", true, narrowProcess},
        {"own thread on one processor", true, lowest},
    };
    for (const Case& c : cases)
    {
        Seen seen;
        // A fresh std::thread runs the same steps off the main thread; join waits so seen is
        // written before the checks.
        if (c.ownThread)
            std::thread([&] { seen = buildNarrowed(c.mask); }).join();
        else
            seen = buildNarrowed(c.mask);
        EXPECT_TRUE(seen.narrowed) << c.name;
        EXPECT_EQ(seen.kind, 3u) << c.name;
        EXPECT_EQ(seen.threadAfter, c.mask) << c.name;
        EXPECT_EQ(seen.processAfter, seen.processBefore) << c.name;
    }
    // Puts the process back on its own mask from the start of the test.
    os::SetProcessAffinityMask(process);
}

TEST(CpuTopology, CpuidPackageMasksGroupTheirCores)
{
    FakeProcessor fake;
    fake.SetVendor(4, "GenuineIntel");
    fake.SetLeaf(1, 0x000306A9, 0x00080800, 0, 1u << 28);
    fake.SetLeaf(4, 0, 0x0C004121, 0, 0, 0);
    // APIC ids 0-3 and 8-11 fall in two packages of four processors each: 0x0F and 0xF0.
    fake.SetProcessors({0, 1, 2, 3, 8, 9, 10, 11});
    Held held(CPU_TOPOLOGY_CPUID);
    EXPECT_EQ(CpuTopology_GetPackageMask(&held.topology, 0, 0), 0x0Fu);
    // The CPUID source answers package 1 the same for any group; group 7 still gives 0xF0.
    EXPECT_EQ(CpuTopology_GetPackageMask(&held.topology, 1, 7), 0xF0u);
    EXPECT_EQ(CpuTopology_GetPackageMask(&held.topology, 2, 0), 0u);
}

// The masks name the processors the ids were read on, whatever holes the system mask has (an
// offline processor, a narrowed process on the host).
TEST(CpuTopology, CpuidMasksFollowTheProcessorsOfASystemMaskWithHoles)
{
    struct Case
    {
        const char* name;
        bool hyperThreaded; // four cores of two threads per package, else one processor per package
        uint64_t systemMask;
        // Entries at processors outside the system mask are never read; their value 9 only fills
        // the gap.
        std::vector<uint8_t> apicIdOf; // by processor number; only the mask's processors are read
        std::vector<uint64_t> coreMasks;
        std::vector<uint64_t> packageMasks;
    };
    // Masks are built from processor numbers, not positions among the processors read. In "hole in
    // the middle" (0xCF) processors 6 and 7 carry ids 6 and 7 and form one core, 0xC0, after 0x03
    // and 0x0C.
    const Case cases[] = {
        {"full mask", true, 0xFF, {0, 1, 2, 3, 4, 5, 6, 7}, {0x03, 0x0C, 0x30, 0xC0}, {0xFF}},
        {"one processor per package, processors 1 and 3",
         false,
         0x0A,
         {9, 0, 9, 1},
         {0x02, 0x08},
         {0x02, 0x08}},
        {"hole at the start", true, 0xF0, {9, 9, 9, 9, 0, 1, 2, 3}, {0x30, 0xC0}, {0xF0}},
        {"hole in the middle", true, 0xCF, {0, 1, 2, 3, 9, 9, 6, 7}, {0x03, 0x0C, 0xC0}, {0xCF}},
        {"hole at the end", true, 0x3F, {0, 1, 2, 3, 4, 5}, {0x03, 0x0C, 0x30}, {0x3F}},
        {"two packages apart",
         true,
         0xF0F,
         {0, 1, 2, 3, 9, 9, 9, 9, 8, 9, 10, 11},
         {0x003, 0x00C, 0x300, 0xC00},
         {0x00F, 0xF00}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeProcessor fake;
        fake.SetVendor(4, "GenuineIntel");
        fake.SetLeaf(1, 0x000306A9, 0x00080800, 0, c.hyperThreaded ? 1u << 28 : 0u);
        fake.SetLeaf(4, 0, 0x0C004121, 0, 0, 0);
        fake.apicIds = c.apicIdOf;
        // The processor count is the number of bits in the system mask, six for 0xCF.
        fake.processorCount = static_cast<uint32_t>(std::popcount(c.systemMask));
        // All three masks start equal, so the build needs no widening.
        fake.systemMask = fake.processMask = fake.threadMask = c.systemMask;
        Held held(CPU_TOPOLOGY_CPUID);
        ASSERT_EQ(CpuTopology_GetCoreCount(&held.topology), c.coreMasks.size());
        ASSERT_EQ(CpuTopology_GetPackageCount(&held.topology), c.packageMasks.size());
        for (size_t i = 0; i < c.coreMasks.size(); ++i)
            EXPECT_EQ(AskCore(&held.topology, static_cast<uint32_t>(i)).mask, c.coreMasks[i]) << "core " << i;
        for (size_t i = 0; i < c.packageMasks.size(); ++i)
            EXPECT_EQ(CpuTopology_GetPackageMask(&held.topology, static_cast<uint32_t>(i), 0),
                      c.packageMasks[i])
                << "package " << i;
    }
}

TEST(CpuTopology, CpuidOnOneProcessorReadsNoAffinity)
{
    FakeProcessor fake;
    testsupport::RecordIntel8Core16Thread(fake);
    // With a single processor nothing needs visiting, and the fake logs no thread-mask call at
    // all.
    fake.SetProcessors({5});
    Held held(CPU_TOPOLOGY_CPUID);
    EXPECT_EQ(CpuTopology_GetCoreCount(&held.topology), 1u);
    EXPECT_EQ(CpuTopology_GetPackageCount(&held.topology), 1u);
    EXPECT_TRUE(fake.threadMaskCalls.empty());
}

// ---- dumps ------------------------------------------------------------------------------------------

TEST(CpuTopology, DumpOfTheExtendedRecords)
{
    FakeProcessor fake;
    fake.hasGlpiEx = true;
    // One record of each relationship plus Raw(9, 8, 0), a relationship number no case handles.
    fake.glpiEx = GlpiExBuilder()
                      .Core(0, 0x3, 1)
                      .NumaNode(0, 0, 0xF)
                      .Cache(0, 0x3)
                      .Core(1, 0x4)
                      .Package({{0, 0x3}, {1, 0x4}})
                      .Groups({0x3, 0x4})
                      .Raw(9, 8, 0)
                      .bytes;
    // ScopedHooks collects what is written to debugger output into m_DebuggerOutput.
    testsupport::ScopedHooks hooks;
    Held held(CPU_TOPOLOGY_GLPI_EX);
    held.topology->Dump();
    // The header gives the buffer's byte count, and each record's line is numbered from 0. The
    // total of 3 matches the bits of masks 0x3 and 0x4.
    EXPECT_EQ(hooks.m_DebuggerOutput,
              "GetLogicalProcessorInformationEx: " + std::to_string(fake.glpiEx.size()) +
                  " data bytes\n"
                  "  0: ProcessorCore 0 - group 0, mask 0x3, flags 0x1, efficiency 1\n"
                  "  1: NumaNode 0 - group 0, mask 0xf, node number 0\n"
                  "  2: Cache - group 0, mask 0x3\n"
                  "  3: ProcessorCore 1 - group 1, mask 0x4, flags 0x0, efficiency 0\n"
                  "  4: ProcessorPackage 0 - groups 2 ( 0: group 0, mask 0x3 ), "
                  "( 1: group 1, mask 0x4 )\n"
                  "  5: Group - max groups 2, active groups 2, ( 0: max procs 2, active proc 2, "
                  "active mask 0x3 ), ( 1: max procs 1, active proc 1, active mask 0x4 )\n"
                  "  6: <unknown relationship 9>\n"
                  "Total logical processors: 3\n");
}

TEST(CpuTopology, DumpOfTheFixedSizeRecords)
{
    FakeProcessor fake;
    fake.hasGlpi = true;
    fake.processorCount = 2;
    fake.glpi = GlpiBuilder()
                    .Add(os::RelationProcessorCore, 0x3, 1)
                    .Add(os::RelationNumaNode, 0x3, 0)
                    .Add(os::RelationCache, 0x3)
                    .Add(os::RelationProcessorPackage, 0x3)
                    .Add(7, 0)
                    .bytes;
    testsupport::ScopedHooks hooks;
    Held held(CPU_TOPOLOGY_GLPI);
    held.topology->Dump();
    // The fixed-size dump counts records (items) rather than bytes; relationship 7 prints as
    // unknown.
    EXPECT_EQ(hooks.m_DebuggerOutput, "GetLogicalProcessorInformation: 5 items\n"
                                      "  0: ProcessorCore 0 - mask 0x3, flags 0x1\n"
                                      "  1: NumaNode 0 - mask 0x3, node number 0\n"
                                      "  2: Cache - mask 0x3\n"
                                      "  3: ProcessorPackage 0 - mask 0x3\n"
                                      "  4: <unknown relationship 7>\n"
                                      "Total logical processors: 2\n");
}

TEST(CpuTopology, DefaultAndCpuidSourcesDumpNothing)
{
    FakeProcessor fake;
    testsupport::RecordIntel8Core16Thread(fake);
    testsupport::ScopedHooks hooks;
    // Neither source keeps records, so both dumps write nothing.
    for (uint32_t mode : {CPU_TOPOLOGY_DEFAULT, CPU_TOPOLOGY_CPUID})
    {
        Held held(mode);
        held.topology->Dump();
    }
    EXPECT_EQ(hooks.m_DebuggerOutput, "");
}

} // namespace
