/*
 * Fills a fake processor with recorded CPUID leaves, processor ids and the system's extended
 * processor records for several machines. Sequence gives consecutive ids, and TwoThreadCores
 * builds the records of one group of two-thread cores with their package and group. The hybrid
 * machine starts from the Intel recording, then replaces its records, processor count and masks.
 */
#include "support/recorded_processors.h"

namespace testsupport
{
namespace
{
// Processor ids 0 to count - 1; count 4 gives {0, 1, 2, 3}.
std::vector<uint8_t> Sequence(int count)
{
    std::vector<uint8_t> ids;
    for (int i = 0; i < count; ++i)
        ids.push_back(static_cast<uint8_t>(i));
    return ids;
}

// Cores of two threads each over the low bits of group 0, then the package and the group.
std::vector<uint8_t> TwoThreadCores(int cores)
{
    GlpiExBuilder records;
    for (int core = 0; core < cores; ++core)
    {
        // Core n owns bits 2n and 2n + 1: core 0 gets 0x3, core 1 gets 0xC and core 7 gets 0xC000,
        // and a cache record with the same mask follows each core.
        records.Core(0, uint64_t{3} << (2 * core));
        records.Cache(0, uint64_t{3} << (2 * core));
    }
    // The union of all core masks: 8 cores give 0xFFFF and 4 give 0xFF. The shift needs cores
    // below 32.
    const uint64_t all = (uint64_t{1} << (2 * cores)) - 1;
    // The package and the only group both cover every thread in group 0.
    records.Package({{0, all}}).Groups({all});
    return records.bytes;
}
} // namespace

void RecordIntel8Core16Thread(FakeProcessor& fake)
{
    fake.SetVendor(0x16, "GenuineIntel");
    fake.SetLeaf(1, 0x000906EC, 0x00100800, 0x7FFAFBFF, 0xBFEBFBFF);
    // Leaf 4: L1 data, L1 instruction, L2, L3, end.
    fake.SetLeaf(4, 0, 0x1C004121, 0x01C0003F, 63, 0);
    fake.SetLeaf(4, 1, 0x1C004122, 0x01C0003F, 63, 0);
    fake.SetLeaf(4, 2, 0x1C004143, 0x00C0003F, 1023, 0);
    fake.SetLeaf(4, 3, 0x1C03C163, 0x03C0003F, 16383, 6);
    fake.SetLeaf(7, 0, 0x029C6FBF, 0, 0);
    fake.SetLeaf(0x80000000, 0x80000008, 0, 0, 0);
    fake.SetLeaf(0x80000001, 0, 0, 0x121, 0x2C100800);
    fake.SetBrand("       Intel(R) Core(TM) i9-9900K CPU @ 3.60GHz");
    fake.SetLeaf(0x80000006, 0, 0, 0x01006040, 0);
    fake.SetLeaf(0x80000007, 0, 0, 0, 0x100);
    fake.SetLeaf(0x80000008, 0x3027, 0, 0, 0);
    // 16 ids to match the 8 two-thread cores of the records.
    fake.SetProcessors(Sequence(16));
    fake.glpiEx = TwoThreadCores(8);
}

void RecordAmdZen(FakeProcessor& fake)
{
    fake.SetVendor(0xD, "AuthenticAMD");
    fake.SetLeaf(1, 0x00800F11, 0x00100800, 0x7ED8320B, 0x178BFBFF);
    fake.SetLeaf(7, 0, 0x209C01A9, 0, 0);
    fake.SetLeaf(0x80000000, 0x8000001F, 0x68747541, 0x444D4163, 0x69746E65);
    fake.SetLeaf(0x80000001, 0x00800F11, 0, 0x35C233FF, 0x2FD3FBFF);
    fake.SetBrand("AMD Ryzen 7 1700 Eight-Core Processor          ");
    fake.SetLeaf(0x80000005, 0xFF40FF40, 0xFF40FF40, 0x20080140, 0x40040140);
    fake.SetLeaf(0x80000006, 0x26006400, 0x66006400, 0x02006140, 0x00806140);
    fake.SetLeaf(0x80000007, 0, 0x1B, 0, 0x6799);
    fake.SetLeaf(0x80000008, 0x3030, 0x7, 0x0000400F, 0);
    fake.SetProcessors(Sequence(16));
    fake.glpiEx = TwoThreadCores(8);
}

void RecordAmdFamily15h(FakeProcessor& fake)
{
    fake.SetVendor(0xD, "AuthenticAMD");
    fake.SetLeaf(1, 0x00600F20, 0x00080800, 0x3E98320B, 0x178BFBFF);
    fake.SetLeaf(7, 0, 0x8, 0, 0);
    fake.SetLeaf(0x80000000, 0x8000001E, 0, 0, 0);
    fake.SetLeaf(0x80000001, 0x00600F20, 0x10000000, 0x01EBBFFF, 0x2FD3FBFF);
    fake.SetBrand("AMD FX(tm)-8350 Eight-Core Processor            ");
    fake.SetLeaf(0x80000005, 0xFF20FF18, 0xFF20FF30, 0x10040140, 0x40020140);
    fake.SetLeaf(0x80000006, 0x64000000, 0x64004200, 0x08008140, 0x0040C140);
    fake.SetLeaf(0x80000007, 0, 0, 0, 0x7D9);
    fake.SetLeaf(0x80000008, 0x3030, 0, 0x00004007, 0);
    // 8 ids for 4 two-thread cores, masks 0x3 to 0xC0, all together 0xFF.
    fake.SetProcessors(Sequence(8));
    fake.glpiEx = TwoThreadCores(4);
}

void RecordHypervisor(FakeProcessor& fake)
{
    fake.SetVendor(1, "GenuineIntel");
    fake.SetLeaf(1, 0x000306A9, 0x00000800, 0x80000001, 0x1789FBFF);
    fake.SetLeaf(0x80000000, 0x80000000, 0, 0, 0);
    // No extended records are built here; glpiEx keeps whatever the fake held.
    fake.SetProcessors(Sequence(2));
}

void RecordNoVendor(FakeProcessor& fake)
{
    // Leaf 0 is all zero and no vendor string is set.
    fake.SetLeaf(0, 0, 0, 0, 0);
    fake.SetProcessors(Sequence(4));
}

void RecordHybridTwoGroups(FakeProcessor& fake)
{
    // The Intel CPUID leaves and ids stay; only the records, the processor count and the masks
    // below are replaced.
    RecordIntel8Core16Thread(fake);
    GlpiExBuilder records;
    uint64_t packageMasks[2] = {};
    const int efficiencyCores[2] = {32, 16};
    for (uint16_t group = 0; group < 2; ++group)
    {
        int bit = 0;
        // bit advances two per performance core and one per efficiency core: group 0 reaches 16 *
        // 2 + 32 = 64 bits, group 1 reaches 16 * 2 + 16 = 48.
        for (int core = 0; core < 16; ++core, bit += 2)
            records.Core(group, uint64_t{3} << bit, 1);
        for (int core = 0; core < efficiencyCores[group]; ++core, ++bit)
            records.Core(group, uint64_t{1} << bit, 0);
        // Shifting a 64-bit value by 64 is undefined, so a full group takes all ones directly;
        // group 1 gets (1 << 48) - 1.
        packageMasks[group] = bit == 64 ? ~uint64_t{0} : (uint64_t{1} << bit) - 1;
    }
    // Each package lies in its own group, and the group record lists both groups' masks.
    records.Package({{0, packageMasks[0]}})
        .Package({{1, packageMasks[1]}})
        .Groups({packageMasks[0], packageMasks[1]});
    fake.glpiEx = records.bytes;
    // The count and both masks describe 64 processors, all 64 bits set.
    fake.processorCount = 64;
    fake.systemMask = fake.processMask = ~uint64_t{0};
}

} // namespace testsupport
