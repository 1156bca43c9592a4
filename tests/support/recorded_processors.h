// CPUID leaves, APIC ids and the system's processor records of a few machines, for the fake
// processor. Each call fills the fake; the test decides which sources the system offers.
#pragma once

#include "support/fake_processor.h"

namespace testsupport
{

// 8 cores, 16 threads, one package; leaf 4 caches of 32 KB, 256 KB and 16 MB.
void RecordIntel8Core16Thread(FakeProcessor& fake);

// Family 0x17, 8 cores, 16 threads; caches from the extended leaves.
void RecordAmdZen(FakeProcessor& fake);

// Family 0x15: four modules of two cores, which the system reports as four cores with two threads.
void RecordAmdFamily15h(FakeProcessor& fake);

// A virtual machine that offers leaves 0, 1 and 0x80000000 only, and claims HTT with zero
// logical processors per package; two processors.
void RecordHypervisor(FakeProcessor& fake);

// A processor whose leaf 0 reports no leaves; four processors.
void RecordNoVendor(FakeProcessor& fake);

// Two groups of a two-package hybrid machine: per package 16 two-thread performance cores
// (efficiency class 1) and single-thread efficiency cores (class 0), 32 in the first package
// and 16 in the second. 112 logical processors, 80 cores.
void RecordHybridTwoGroups(FakeProcessor& fake);

} // namespace testsupport
