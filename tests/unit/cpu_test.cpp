/*
 * Tests CpuInfo_Build, the per-processor topology table and CalculateClockSpeed against
 * FakeProcessor, which supplies recorded cpuid leaves, extended processor records built with
 * GlpiExBuilder, thread masks and a time-stamp counter, and whose State() holds the record that
 * the build fills and returns. Most tests make a fresh FakeProcessor before building, because a
 * second build on the same state returns the stored record without reading cpuid again. Process
 * command-line options reach the build through ScopedProcessOption, and the clock tests swap the
 * os::g_Hooks counter functions in SetUp and put them back in TearDown. One test runs a child
 * process to check start-up, and ThisMachine checks the real hardware only loosely.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/allocator_swap.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/fake_processor.h"
#include "support/recorded_processors.h"
#include "vorl0/commandline.h"
#include "vorl0/cpu.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"

namespace
{
using testsupport::FakeProcessor;
using testsupport::GlpiExBuilder;

// A flat copy of the placement fields of one table slot, so whole slots can be compared and
// printed in one EXPECT_EQ.
struct Entry
{
    uint16_t package;
    uint8_t core;
    uint8_t smt;
    uint8_t group;
    uint8_t index;
    uint64_t performance;
};

// Copies the six fields in declaration order so that brace-built expectations line up with them.
Entry Read(const CpuLogicalProcessor_t& entry)
{
    return {entry.m_nPackage, entry.m_nCore,         entry.m_nSmt,
            entry.m_nGroup,   entry.m_nIndexInGroup, entry.m_nPerformance};
}

bool operator==(const Entry& a, const Entry& b)
{
    return a.package == b.package && a.core == b.core && a.smt == b.smt && a.group == b.group &&
           a.index == b.index && a.performance == b.performance;
}

// Byte fields are widened to int so they print as numbers, not characters.
std::ostream& operator<<(std::ostream& out, const Entry& e)
{
    return out << "{package " << e.package << ", core " << int(e.core) << ", smt " << int(e.smt) << ", group "
               << int(e.group) << ", index " << int(e.index) << ", performance " << e.performance << "}";
}

// What a slot holds when no processor was placed in it: 0xFFFF package, 0xFF core, group and
// index, zero smt and performance.
constexpr Entry kUnplaced = {0xFFFF, 0xFF, 0, 0xFF, 0xFF, 0};

// ---- recorded machines ----------------------------------------------------------------------------

TEST(CpuInfo, RecordedMachines)
{
    // One recorded machine and the record fields expected from it; features and cache are compared
    // word by word, and table says whether a processor table is expected.
    struct Case
    {
        const char* name;
        void (*record)(FakeProcessor&);
        bool systemRecords; // the system offers its extended processor records
        const char* vendor;
        const char* brand;
        uint16_t logical;
        uint16_t physical;
        std::array<uint8_t, 3> features;
        std::array<uint32_t, 6> cache;
        bool table;
    };
    // clang-format off
    const Case cases[] = {
        {"Intel 8 cores 16 threads", testsupport::RecordIntel8Core16Thread, true,
         "GenuineIntel", "Intel(R) Core(TM) i9-9900K CPU @ 3.60GHz",
         16, 8, {0x7F, 0xDF, 0x05}, {32, 0, 256, 0, 16384, 0}, true},
        {"AMD Zen", testsupport::RecordAmdZen, true,
         "AuthenticAMD", "AMD Ryzen 7 1700 Eight-Core Processor          ",
         16, 8, {0x7F, 0xDF, 0x05}, {32, 0x080140, 512, 0x6140, 16384, 0x6140}, true},
        {"AMD family 0x15", testsupport::RecordAmdFamily15h, true,
         "AuthenticAMD", "AMD FX(tm)-8350 Eight-Core Processor            ",
         8, 8, {0x7F, 0xDD, 0x01}, {16, 0x040140, 2048, 0x8140, 8192, 0xC140}, false},
        {"hypervisor with few leaves", testsupport::RecordHypervisor, false,
         "GenuineIntel", "Unknown",
         2, 2, {0x79, 0x05, 0x02}, {0, 0, 0, 0, 0, 0}, true},
        {"no vendor string", testsupport::RecordNoVendor, false,
         "Generic_x86", "Unknown",
         4, 1, {0x00, 0x02, 0x02}, {0, 0, 0, 0, 0, 0}, false},
    };
    // clang-format on
    for (const Case& c : cases)
    {
        FakeProcessor fake;
        c.record(fake);
        // Whether the fake offers extended processor records; the tests depend on this for
        // placement.
        fake.hasGlpiEx = c.systemRecords;
        const CpuInfo_t* info = CpuInfo_Build();
        // The record is written into the fake's own state rather than into separate storage.
        ASSERT_EQ(info, &fake.State().m_Info) << c.name;
        // 88 is kCpuInfoSize, the value that marks the record complete.
        EXPECT_EQ(info->m_nSize, 88u) << c.name;
        EXPECT_STREQ(info->m_pszVendor, c.vendor) << c.name;
        EXPECT_STREQ(info->m_pszBrand, c.brand) << c.name;
        EXPECT_EQ(info->m_nLogicalProcessors, c.logical) << c.name;
        EXPECT_EQ(info->m_nPhysicalProcessors, c.physical) << c.name;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(info->m_Features[i], c.features[i]) << c.name << " feature byte " << i;
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(info->m_nCache[i], c.cache[i]) << c.name << " cache word " << i;
        EXPECT_EQ(info->m_pProcessors != nullptr, c.table) << c.name;
    }
}

TEST(CpuInfo, KeepsTheRawLeafOneRegisters)
{
    FakeProcessor fake;
    testsupport::RecordIntel8Core16Thread(fake);
    const CpuInfo_t* info = CpuInfo_Build();
    // The four leaf 1 registers are kept exactly as the recorded machine returned them.
    EXPECT_EQ(info->m_nLeaf1Eax, 0x000906ECu);
    EXPECT_EQ(info->m_nLeaf1Edx, 0xBFEBFBFFu);
    EXPECT_EQ(info->m_nLeaf1Ecx, 0x7FFAFBFFu);
    EXPECT_EQ(info->m_nLeaf1Ebx, 0x00100800u);
}

TEST(CpuInfo, EightCoresSixteenThreadsPlaceEveryThread)
{
    FakeProcessor fake;
    testsupport::RecordIntel8Core16Thread(fake);
    fake.hasGlpiEx = true;
    const CpuInfo_t* info = CpuInfo_Build();
    ASSERT_NE(info->m_pProcessors, nullptr);
    EXPECT_TRUE(info->m_Features[1] & CPU_FEATURE1_SMT);
    for (int i = 0; i < 16; ++i)
    {
        // Two threads share each core: processor i sits in core i / 2 with smt 1 + i % 2, so
        // processor 5 is core 2, smt 2, index 5.
        const Entry expected = {0, static_cast<uint8_t>(i / 2), static_cast<uint8_t>(1 + i % 2),
                                0, static_cast<uint8_t>(i),     0};
        EXPECT_EQ(Read(info->m_pProcessors[i]), expected) << "processor " << i;
    }
    // Every slot past the sixteenth stays unplaced through to kCpuMaxLogicalProcessors.
    for (int i = 16; i < kCpuMaxLogicalProcessors; ++i)
        ASSERT_EQ(Read(info->m_pProcessors[i]), kUnplaced) << "processor " << i;
    // All performance values are 0, so the cores are not reported as mixed.
    EXPECT_FALSE(info->m_Features[2] & CPU_FEATURE2_MIXED_CORES);
}

TEST(CpuInfo, TwoGroupsOfHybridCores)
{
    FakeProcessor fake;
    testsupport::RecordHybridTwoGroups(fake);
    fake.hasGlpiEx = true;
    const CpuInfo_t* info = CpuInfo_Build();
    // 112 logical processors span two groups: 64 in group 0 and 48 in group 1.
    EXPECT_EQ(info->m_nLogicalProcessors, 112);
    EXPECT_EQ(info->m_nPhysicalProcessors, 80);
    ASSERT_NE(info->m_pProcessors, nullptr);
    // One thread per slot: with more logical processors than cores the width is 1, so each
    // thread counts as a core of its own in its package.
    const uint8_t performance = Plat_GetOSVersion() >= 17 ? 1 : 0;
    // Processor 64 is the first of group 1, so its index in the group and its core number both
    // restart at 0 under package 1; processor 111 is core 47, index 47 there.
    const std::pair<int, Entry> expected[] = {
        {0, {0, 0, 0, 0, 0, performance}}, {31, {0, 31, 0, 0, 31, performance}}, {32, {0, 32, 0, 0, 32, 0}},
        {63, {0, 63, 0, 0, 63, 0}},        {64, {1, 0, 0, 1, 0, performance}},   {111, {1, 47, 0, 1, 47, 0}},
    };
    for (const auto& [index, entry] : expected)
        EXPECT_EQ(Read(info->m_pProcessors[index]), entry) << "processor " << index;
    // The slot just after the last processor is untouched.
    EXPECT_EQ(Read(info->m_pProcessors[112]), kUnplaced);
    EXPECT_EQ((info->m_Features[2] & CPU_FEATURE2_MIXED_CORES) != 0, performance != 0);
}

TEST(CpuInfo, CountsAreKeptBetweenOneAnd256)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> records;
        uint16_t logical;
        uint16_t physical;
    };
    // Five groups of 60 single-processor cores give 300 processors, past the 256 the record can
    // hold.
    GlpiExBuilder wide;
    for (uint16_t group = 0; group < 5; ++group)
    {
        for (int bit = 0; bit < 60; ++bit)
            wide.Core(group, uint64_t{1} << bit);
    }
    // A mask with the low 60 bits set, one bit per processor in each group.
    const uint64_t sixty = (uint64_t{1} << 60) - 1;
    wide.Package({{0, sixty}, {1, sixty}, {2, sixty}, {3, sixty}, {4, sixty}})
        .Groups({sixty, sixty, sixty, sixty, sixty});
    const Case cases[] = {
        {"no processors", GlpiExBuilder().Groups({0}).bytes, 1, 1},
        {"300 processors", wide.bytes, 256, 256},
    };
    for (const Case& c : cases)
    {
        FakeProcessor fake;
        testsupport::RecordIntel8Core16Thread(fake);
        fake.hasGlpiEx = true;
        fake.glpiEx = c.records;
        const CpuInfo_t* info = CpuInfo_Build();
        EXPECT_EQ(info->m_nLogicalProcessors, c.logical) << c.name;
        EXPECT_EQ(info->m_nPhysicalProcessors, c.physical) << c.name;
        if (info->m_pProcessors)
        {
            // Slot 255 is the last that fits: 255 = 4 * 60 + 15, so it is group 4, index 15, and
            // its core number counts across the whole package.
            EXPECT_EQ(Read(info->m_pProcessors[255]), (Entry{0, 255, 0, 4, 15, 0})) << c.name;
        }
    }
}

// A processor that no package claims is left unplaced instead of counted under package 0xFFFF.
TEST(CpuInfo, AProcessorOutsideEveryPackageIsSkipped)
{
    FakeProcessor fake;
    testsupport::RecordIntel8Core16Thread(fake);
    fake.hasGlpiEx = true;
    // The two cores hold processors 0-1 and 2-3, but the package claims only mask 0x3, so
    // processors 2 and 3 are left unplaced.
    fake.glpiEx = GlpiExBuilder().Core(0, 0x3).Core(0, 0xC).Package({{0, 0x3}}).Groups({0xF}).bytes;
    const CpuInfo_t* info = CpuInfo_Build();
    ASSERT_NE(info->m_pProcessors, nullptr);
    // Processor 1 is the second thread of core 0.
    EXPECT_EQ(Read(info->m_pProcessors[1]), (Entry{0, 0, 2, 0, 1, 0}));
    EXPECT_EQ(Read(info->m_pProcessors[2]), kUnplaced);
    EXPECT_EQ(Read(info->m_pProcessors[3]), kUnplaced);
}

// ---- features ----------------------------------------------------------------------------------

// AVX is usable only where the OS saves its state; the system's version alone does not say so.
TEST(CpuInfo, AvxNeedsTheStateTheOsSaves)
{
    struct Case
    {
        const char* name;
        uint32_t leaf1Ecx;
        uint64_t enabledState;
        uint32_t maxLeaf;
        uint32_t leaf7Ebx;
        uint8_t expected;
    };
    // Leaf 1 ECX bits 27 and 28 flag OSXSAVE and AVX, and leaf 7 EBX bit 5 flags AVX2, as the
    // cpuid layout defines them.
    constexpr uint32_t kOsxsave = 1u << 27;
    constexpr uint32_t kAvx = 1u << 28;
    constexpr uint32_t kAvx2 = 1u << 5;
    const Case cases[] = {
        {"AVX and AVX2 with their state", kOsxsave | kAvx, 0x7, 7, kAvx2,
         CPU_FEATURE2_AVX | CPU_FEATURE2_AVX2},
        {"AVX without AVX2", kOsxsave | kAvx, 0x7, 7, 0, CPU_FEATURE2_AVX},
        {"no leaf 7", kOsxsave | kAvx, 0x7, 6, kAvx2, CPU_FEATURE2_AVX},
        {"OS without XSAVE", kAvx, 0x7, 7, kAvx2, CPU_FEATURE2_AVX_UNSUPPORTED},
        {"OS saves no YMM state", kOsxsave | kAvx, 0x3, 7, kAvx2, CPU_FEATURE2_AVX_UNSUPPORTED},
        {"OS saves no SSE state", kOsxsave | kAvx, 0x5, 7, kAvx2, CPU_FEATURE2_AVX_UNSUPPORTED},
        {"processor without AVX", kOsxsave, 0x7, 7, kAvx2, 0},
    };
    for (const Case& c : cases)
    {
        FakeProcessor fake;
        // The first value is the highest leaf reported, so a 6 keeps leaf 7 from being read and
        // AVX2 is not seen.
        fake.SetVendor(c.maxLeaf, "GenuineIntel");
        fake.SetLeaf(1, 0x000906EC, 0, c.leaf1Ecx, 0);
        fake.SetLeaf(7, 0, c.leaf7Ebx, 0, 0);
        // The state-component mask the OS enables; the cases clear one of the three low bits at a
        // time.
        fake.enabledStateMask = c.enabledState;
        EXPECT_EQ(CpuInfo_Build()->m_Features[2], c.expected) << c.name;
    }
}

TEST(CpuInfo, TheAmdOnlyBitNeedsAnAmdVendor)
{
    for (const char* vendor : {"AuthenticAMD", "GenuineIntel"})
    {
        FakeProcessor fake;
        fake.SetVendor(1, vendor);
        // Sets bit 6 of leaf 1 ECX, the bit that the feature flag names.
        fake.SetLeaf(1, 0, 0, 1u << 6, 0);
        const bool amd = std::string(vendor) == "AuthenticAMD";
        EXPECT_EQ((CpuInfo_Build()->m_Features[1] & CPU_FEATURE1_AMD_LEAF1_ECX6) != 0, amd) << vendor;
    }
}

// ---- the build itself ----------------------------------------------------------------------------

CpuProcessState_t* g_pWatched = nullptr;
// Set by the cpuid hook when any cpuid call sees the size word already complete.
bool g_SawComplete = false;

// The size word says the record is complete, so nothing may read 88 there while it is built.
TEST(CpuInfo, TheSizeWordIsWrittenLast)
{
    FakeProcessor fake;
    testsupport::RecordIntel8Core16Thread(fake);
    fake.hasGlpiEx = true;
    g_pWatched = &fake.State();
    g_SawComplete = false;
    // Checks the size word at every cpuid call, so a premature write would be seen while the build
    // is still running.
    fake.onCpuid = [] { g_SawComplete = g_SawComplete || g_pWatched->m_Info.m_nSize == kCpuInfoSize; };
    const CpuInfo_t* info = CpuInfo_Build();
    EXPECT_FALSE(g_SawComplete);
    EXPECT_EQ(info->m_nSize, kCpuInfoSize);

    // The second build returns the same record and makes no cpuid calls, so the completed size
    // word is what marks it as done.
    const int calls = fake.cpuidCalls;
    EXPECT_EQ(CpuInfo_Build(), info);
    EXPECT_EQ(fake.cpuidCalls, calls);
}

using CpuInfoOutOfMemory = testsupport::AllocatorSwapFixture<testsupport::FailingAlloc>;

// Without a topology object the record counts as the default source does.
TEST_F(CpuInfoOutOfMemory, AMissingTopologyCountsAsTheDefaultSource)
{
    FakeProcessor fake;
    testsupport::RecordIntel8Core16Thread(fake);
    fake.hasGlpiEx = true;
    // Allocations fail only around this one build, so the fixture's own set-up and clean-up are
    // unaffected.
    m_Recorder.failing = true;
    const CpuInfo_t* info = CpuInfo_Build();
    m_Recorder.failing = false;
    // 16 logical processors still come through, but physical falls to 1 and no table is made.
    EXPECT_EQ(info->m_nLogicalProcessors, 16);
    EXPECT_EQ(info->m_nPhysicalProcessors, 1);
    EXPECT_EQ(info->m_pProcessors, nullptr);
}

// The unit-test process logs to standard error (support/unit_test_process.h).
TEST(CpuInfo, DetailedSpewListsEveryProcessor)
{
    FakeProcessor fake;
    testsupport::RecordIntel8Core16Thread(fake);
    fake.hasGlpiEx = true;
    // Two cores of two threads each, all under one package in one group, give four lines of
    // detail.
    fake.glpiEx = GlpiExBuilder().Core(0, 0x3).Core(0, 0xC).Package({{0, 0xF}}).Groups({0xF}).bytes;
    fake.State().m_bSpewDetailedCpuInfo = true;
    testing::internal::CaptureStderr();
    CpuInfo_Build();
    // Each line gives group and index, package, core, smt and performance; the header names fake
    // mode 0 when no fake option is set.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "CPU information: physical 2, logical 4 (fake mode 0)\n"
                                                      "  0 - grp 0:0 / phy 0 / cor 0 / smt 1, max freq 0\n"
                                                      "  1 - grp 0:1 / phy 0 / cor 0 / smt 2, max freq 0\n"
                                                      "  2 - grp 0:2 / phy 0 / cor 1 / smt 1, max freq 0\n"
                                                      "  3 - grp 0:3 / phy 0 / cor 1 / smt 2, max freq 0\n");
}

TEST(CpuInfo, NoSpewUnlessAsked)
{
    FakeProcessor fake;
    testsupport::RecordIntel8Core16Thread(fake);
    // Detailed spew is off unless the state asks for it.
    testing::internal::CaptureStderr();
    CpuInfo_Build();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Sets an option on the process's command line for one test, then puts the command line back.
class ScopedProcessOption
{
public:
    // Saves the current line and sets the option on it; a null line is saved as empty, which
    // CreateFromString turns back into an empty command line.
    ScopedProcessOption(const char* option, const char* value)
    {
        const char* line = CommandLine_Get()->GetCommandLineString();
        m_Saved = line ? line : "";
        CommandLine_Get()->SetOption(option, value);
    }
    // Rebuilding from the saved string drops the option again before the next test runs.
    ~ScopedProcessOption() { CommandLine_Get()->CreateFromString(m_Saved.c_str()); }

private:
    std::string m_Saved;
};

TEST(CpuInfo, FakeMixedCoresOnEightCores)
{
    struct Case
    {
        const char* mode;
        std::array<uint64_t, 8> performance; // per core
    };
    // Mode 1 gives the first half of the cores 50 and the rest 100; mode 2 also raises the last
    // core to 150; mode 3 sets the mixed flag but leaves the values at 0.
    const Case cases[] = {
        {"1", {50, 50, 50, 50, 100, 100, 100, 100}},
        {"2", {50, 50, 50, 50, 100, 100, 100, 150}},
        {"3", {0, 0, 0, 0, 0, 0, 0, 0}}, // marked mixed, values left alone
    };
    for (const Case& c : cases)
    {
        ScopedProcessOption option("-fake_mixed_cpu_mode", c.mode);
        FakeProcessor fake;
        testsupport::RecordIntel8Core16Thread(fake);
        fake.hasGlpiEx = true;
        const CpuInfo_t* info = CpuInfo_Build();
        ASSERT_NE(info->m_pProcessors, nullptr) << c.mode;
        EXPECT_TRUE(info->m_Features[2] & CPU_FEATURE2_MIXED_CORES) << c.mode;
        for (int i = 0; i < 16; ++i)
        {
            // Both threads of a core share its value, hence core index i / 2.
            EXPECT_EQ(info->m_pProcessors[i].m_nPerformance, c.performance[i / 2])
                << "mode " << c.mode << ", processor " << i;
        }
    }
}

// The fake needs cores to split; with fewer than two only real differences count.
TEST(CpuInfo, FakeMixedCoresNeedTwoCores)
{
    ScopedProcessOption option("-fake_mixed_cpu_mode", "2");
    FakeProcessor fake;
    testsupport::RecordIntel8Core16Thread(fake);
    fake.hasGlpiEx = true;
    // A single core of two threads, so there are not two cores to split.
    fake.glpiEx = GlpiExBuilder().Core(0, 0x3).Package({{0, 0x3}}).Groups({0x3}).bytes;
    const CpuInfo_t* info = CpuInfo_Build();
    ASSERT_NE(info->m_pProcessors, nullptr);
    EXPECT_FALSE(info->m_Features[2] & CPU_FEATURE2_MIXED_CORES);
    // The thread keeps its recorded value of 0.
    EXPECT_EQ(info->m_pProcessors[1].m_nPerformance, 0u);
}

TEST(CpuInfo, DetailedSpewShowsTheFakeMode)
{
    ScopedProcessOption option("-fake_mixed_cpu_mode", "2");
    FakeProcessor fake;
    testsupport::RecordIntel8Core16Thread(fake);
    fake.hasGlpiEx = true;
    fake.glpiEx = GlpiExBuilder().Core(0, 0x3).Core(0, 0xC).Package({{0, 0xF}}).Groups({0xF}).bytes;
    fake.State().m_bSpewDetailedCpuInfo = true;
    testing::internal::CaptureStderr();
    CpuInfo_Build();
    // With two cores under mode 2, core 0 gets 50 and core 1, being last, gets 150.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "CPU information: physical 2, logical 4 (fake mode 2)\n"
              "  0 - grp 0:0 / phy 0 / cor 0 / smt 1, max freq 50\n"
              "  1 - grp 0:1 / phy 0 / cor 0 / smt 2, max freq 50\n"
              "  2 - grp 0:2 / phy 0 / cor 1 / smt 1, max freq 150\n"
              "  3 - grp 0:3 / phy 0 / cor 1 / smt 2, max freq 150\n");
}

// "-spew_detailed_cpu_info" is read from the process's command line at start-up, where the
// record is built.
// The start-up keeps the option's answer with the thread set-up and builds the record, fake mode
// and all, from the command line. The record's row comes before the one that registers
// "General", so the spew it asks for has no channel yet and is dropped; later builds (a fresh
// record, DetailedSpewListsEveryProcessor) print it.
TEST(CpuInfo, StartUpKeepsTheSpewOptionAndBuildsBeforeGeneralExists)
{
    struct Case
    {
        std::vector<std::string> args;
        int spew;
        bool fake;
    };
    // Each case is the child's argument list, the spew flag it should report, and whether the fake
    // mode was asked for; the option name matches in any case.
    const Case cases[] = {
        {{"cpu"}, 0, false},
        {{"cpu", "-spew_detailed_cpu_info"}, 1, false},
        {{"cpu", "-SPEW_DETAILED_CPU_INFO", "-fake_mixed_cpu_mode", "1"}, 1, true},
    };
    for (const Case& c : cases)
    {
        const testsupport::ChildResult result = testsupport::RunProcessChild(c.args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        unsigned logical = 0, physical = 0;
        // Sentinel values of -1 keep a missing report field from passing as 0.
        int table = 0, spew = -1, mixed = -1;
        // The child writes "pending" first, then its report.
        ASSERT_EQ(std::sscanf(result.out.c_str(), "pending\nlogical=%u physical=%u table=%d spew=%d mixed=%d",
                              &logical, &physical, &table, &spew, &mixed),
                  5)
            << result.out;
        EXPECT_EQ(spew, c.spew);
        // The mixed flag is checked only where a table exists and there are at least two cores,
        // the conditions the fake needs.
        if (c.fake && table && physical >= 2)
        {
            EXPECT_EQ(mixed, 1);
        }
        // The spew asked for at start-up must appear on neither stream.
        EXPECT_EQ(result.out.find("CPU information"), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find("CPU information"), std::string::npos) << result.err;
    }
}

// ---- clock speed ----------------------------------------------------------------------------------

// A performance counter of 3200 ticks a second that moves 40 ticks per reading.
uint64_t g_Counter = 0;

// Replaces the tick frequency with 3200 per second and makes each counter reading move 40 ticks
// on, so a measurement takes a known number of readings.
class ClockSpeed : public testing::Test
{
protected:
    void SetUp() override
    {
        m_Saved = os::g_Hooks;
        g_Counter = 0;
        os::g_Hooks.QueryTickFrequency = []() -> int64_t { return 3200; };
        os::g_Hooks.QueryTickCounter = [] { return g_Counter += 40; };
        // A starting mask other than 1 lets the tests see that the original mask is put back after
        // measuring.
        m_Fake.threadMask = 0x6;
    }
    void TearDown() override { os::g_Hooks = m_Saved; }

    FakeProcessor m_Fake;
    os::Hooks m_Saved;
};

TEST_F(ClockSpeed, TheEnvironmentGivesTheSpeedWithoutMeasuring)
{
    // A usable environment value is returned as is, so the time stamp is never read and the thread
    // mask never changed.
    testsupport::ScopedEnvironmentVariable speed("ORBEK_CLOCK_SPEED_CALCULATION", "3200000000");
    m_Fake.timeStampStep = 1000;
    EXPECT_EQ(CalculateClockSpeed(), 3200000000u);
    EXPECT_EQ(m_Fake.timeStamp, 0u);
    EXPECT_TRUE(m_Fake.threadMaskCalls.empty());
}

TEST_F(ClockSpeed, MeasuresOnProcessorZeroWhenTheEnvironmentSaysNothingUsable)
{
    // 1000 stamp ticks over 120 counter ticks (the first reading past 1/32 s) at 3200 a second.
    for (const char* value : {static_cast<const char*>(nullptr), "0", "abc", "12abc", "", "-5"})
    {
        // Unset, zero, non-numeric, partly numeric, empty and negative values all fall back to
        // measuring.
        testsupport::ScopedEnvironmentVariable speed("ORBEK_CLOCK_SPEED_CALCULATION", value);
        FakeProcessor fake;
        fake.threadMask = 0x6;
        fake.timeStampStep = 1000;
        g_Counter = 0;
        // 1000 ticks * 3200 / 120 is 26666.67, which comes back as 26666.
        EXPECT_EQ(CalculateClockSpeed(), 26666u) << (value ? value : "(unset)");
        // The measurement pins the thread to processor 0 (mask 1), then restores the saved mask
        // 0x6.
        EXPECT_EQ(fake.threadMaskCalls, (std::vector<uint64_t>{1, 0x6})) << (value ? value : "(unset)");
        EXPECT_EQ(CalculateClockSpeed(), 26666u);
        // Two stamp readings of 1000 each; the second call reads nothing more.
        EXPECT_EQ(fake.timeStamp, 2000u); // measured once, then kept
    }
}

TEST_F(ClockSpeed, AStoppedStampCounterGivesTwoGigahertz)
{
    testsupport::ScopedEnvironmentVariable speed("ORBEK_CLOCK_SPEED_CALCULATION", nullptr);
    m_Fake.timeStampStep = 0;
    // With no stamp movement the speed cannot be measured, and 2,000,000,000 is returned.
    EXPECT_EQ(CalculateClockSpeed(), 2000000000u);
}

// ---- this machine ------------------------------------------------------------------------------

TEST(CpuInfo, ThisMachine)
{
    const CpuInfo_t* info = CpuInfo_Build();
    // The record on this machine must be complete.
    ASSERT_EQ(info->m_nSize, kCpuInfoSize);
    EXPECT_GE(info->m_nLogicalProcessors, info->m_nPhysicalProcessors);
    EXPECT_GE(info->m_nPhysicalProcessors, 1);
    EXPECT_NE(info->m_pszVendor, nullptr);
    EXPECT_NE(info->m_pszBrand, nullptr);
    EXPECT_TRUE(info->m_Features[0] & CPU_FEATURE0_SSE2);
    // Both systems offer the extended records, so the table places every processor of the first group.
    ICpuTopology* topology = nullptr;
    CpuTopology_Create(&topology, CPU_TOPOLOGY_AUTOMATIC);
    // The automatic topology kind on this machine must come out as 1; the object is released right
    // after.
    EXPECT_EQ(CpuTopology_GetKind(&topology), 1u);
    CpuTopology_Release(&topology);
    // The logical count equals the system's processor count, held at no more than 256.
    EXPECT_EQ(info->m_nLogicalProcessors, std::min<uint32_t>(os::GetProcessorCount(), 256));
    if (info->m_nLogicalProcessors > 1)
    {
        ASSERT_NE(info->m_pProcessors, nullptr);
        // Every counted processor gets a real package number, none the unplaced 0xFFFF.
        for (int i = 0; i < info->m_nLogicalProcessors; ++i)
            EXPECT_NE(info->m_pProcessors[i].m_nPackage, 0xFFFF) << i;
    }
}

} // namespace
