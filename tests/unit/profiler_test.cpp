/*
 * Checks the profiler's budget-group table and its node tree. A new profiler starts with thirty
 * fixed groups in a 32-slot array and a bare root node. FindOrAddBudgetGroup matches names
 * case-insensitively and ORs new flags into a group it finds. Otherwise it appends a copy of the
 * name, doubles the array when it is full and fires the change callback. Node serials, Reset over
 * a subtree and destruction are checked next, the last by counting live blocks through a
 * swapped-in allocator. Allocation failure during an add is tested twice: under a pretended
 * debugger the report returns and the retry succeeds, while in a death test the process exits with
 * code 1.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/allocator_swap.h"
#include "support/death.h"
#include "support/hooks.h"
#include "vorl0/dbg.h"
#include "vorl0/memalloc.h"
#include "vorl0/profiler.h"
#include "vorl0/threadtools.h"

namespace
{

// The name and raw flag value that one fixed group must have; the flags are compared as plain
// numbers.
struct ExpectedGroup
{
    const char* name;
    uint32_t flags;
};

// The fixed groups in their index order; engine code keeps these indices.
constexpr ExpectedGroup kFixedGroups[] = {
    {"Unaccounted", 6},
    {"Server Simulation", 6},
    {"Server Animation", 6},
    {"Server Physics", 6},
    {"Server Game", 6},
    {"Client Input/Output", 1},
    {"Client Rendering", 1},
    {"SoundMix", 1},
    {"SoundOperators", 1},
    {"Client Simulation", 1},
    {"Client_Animation", 1},
    {"Client Physics", 1},
    {"Client Game", 1},
    {"Networking", 6},
    {"Frame Boundary", 6},
    {"Player", 6},
    {"NPCs", 6},
    {"NavMesh", 6},
    {"Rovebot", 6},
    {"Particle Simulation", 1},
    {"Particle/Effect_Rendering", 1},
    {"FileSystem", 6},
    {"Prediction", 1},
    {"Interpolation", 1},
    {"Tools", 5},
    {"Trelk", 1},
    {"Jobs/Coroutines", 6},
    {"Client OScript", 1},
    {"Server OScript", 6},
    {"Other OScript", 6},
};

// Asserts the state that every fresh profiler shares: the thirty fixed groups in order, two spare
// slots (32 allocated), the current node at a root named Root in group 0 with no links, no change
// callback, and output sent to Logging_GeneralMessage. Serial and owner thread differ between
// instances, so the callers check those.
void ExpectFixedSkeleton(const CProfiler& profiler)
{
    ASSERT_EQ(profiler.GetNumBudgetGroups(), 30);
    for (int32_t i = 0; i < 30; ++i)
    {
        EXPECT_STREQ(profiler.GetBudgetGroup(i).m_pszName, kFixedGroups[i].name) << i;
        EXPECT_EQ(profiler.GetBudgetGroup(i).m_nFlags, kFixedGroups[i].flags) << i;
    }
    EXPECT_EQ(profiler.m_nBudgetGroupsAllocated, 32);
    EXPECT_EQ(profiler.m_pCurrentNode, &profiler.m_Root);
    EXPECT_STREQ(profiler.m_Root.m_pszName, "Root");
    EXPECT_EQ(profiler.m_Root.m_nBudgetGroup, 0);
    EXPECT_EQ(profiler.m_Root.m_pParent, nullptr);
    EXPECT_EQ(profiler.m_Root.m_pChild, nullptr);
    EXPECT_EQ(profiler.m_Root.m_pSibling, nullptr);
    EXPECT_EQ(profiler.m_pfnBudgetGroupChanged, nullptr);
    EXPECT_EQ(profiler.m_pfnOutput, &Logging_GeneralMessage);
}

// The global profiler has serial 0 and belongs to the main thread, while a heap instance gets a
// positive serial and the id of the thread that built it.
TEST(BudgetGroups, ProfilerStartsWithTheThirtyFixedGroups)
{
    ExpectFixedSkeleton(g_Profiler);
    EXPECT_EQ(g_Profiler.m_Root.m_nSerial, 0);
    EXPECT_EQ(g_Profiler.m_nOwnerThreadId, Thread_GetMainThreadId());

    auto profiler = std::make_unique<CProfiler>();
    ExpectFixedSkeleton(*profiler);
    EXPECT_GT(profiler->m_Root.m_nSerial, 0);
    EXPECT_EQ(profiler->m_nOwnerThreadId, Thread_GetCurrentThreadId());
}

// Counts calls to m_pfnBudgetGroupChanged; the callback takes no state, so a captureless lambda
// bumps this global instead.
int g_nChanges = 0;

TEST(BudgetGroups, LookupIgnoresCaseAndOrsFlagsWithoutAdding)
{
    CProfiler profiler;
    g_nChanges = 0;
    profiler.m_pfnBudgetGroupChanged = [] { ++g_nChanges; };

    EXPECT_EQ(profiler.FindOrAddBudgetGroup("unaccounted", 0), 0);
    // Server Game starts with flags 6: asking with 8 ORs them to 14, and a later request with 1
    // gives 15, while the index stays 4 both times.
    EXPECT_EQ(profiler.FindOrAddBudgetGroup("Server Game", 8), 4);
    EXPECT_EQ(profiler.GetBudgetGroup(4).m_nFlags, 14u);
    EXPECT_EQ(profiler.FindOrAddBudgetGroup("SERVER game", 1), 4);
    EXPECT_EQ(profiler.GetBudgetGroup(4).m_nFlags, 15u);
    EXPECT_EQ(profiler.FindOrAddBudgetGroup("particle/effect_rendering", 0), 20);
    EXPECT_EQ(profiler.GetNumBudgetGroups(), 30);
    // Finding an existing group, even when its flags change, never fires the change callback or
    // adds an entry.
    EXPECT_EQ(g_nChanges, 0);
}

TEST(BudgetGroups, NewGroupsAppendAndTheArrayDoublesPastItsCapacity)
{
    CProfiler profiler;
    g_nChanges = 0;
    profiler.m_pfnBudgetGroupChanged = [] { ++g_nChanges; };
    const BudgetGroup_t* initial = profiler.m_pBudgetGroups;

    std::string name = "Custom Group";
    // The first added group takes index 30, the first spare slot of the initial 32.
    EXPECT_EQ(profiler.FindOrAddBudgetGroup(name.c_str(), 3), 30);
    // Changing the caller's text afterwards must not change the stored name, so the add has to
    // copy it.
    name[0] = 'X'; // the profiler keeps its own copy
    EXPECT_STREQ(profiler.GetBudgetGroup(30).m_pszName, "Custom Group");
    EXPECT_EQ(profiler.GetBudgetGroup(30).m_nFlags, 3u);
    EXPECT_EQ(profiler.FindOrAddBudgetGroup("Second", 0), 31);
    // Indices 30 and 31 fill the original array, so the pointer and capacity are unchanged.
    EXPECT_EQ(profiler.m_pBudgetGroups, initial);
    EXPECT_EQ(profiler.m_nBudgetGroupsAllocated, 32);

    // The 33rd group overflows 32 slots, so the capacity doubles to 64. The three appends fired
    // the callback three times, and the fixed names survive the move into the new array.
    EXPECT_EQ(profiler.FindOrAddBudgetGroup("Third", 2), 32);
    EXPECT_EQ(profiler.m_nBudgetGroupsAllocated, 64);
    EXPECT_EQ(profiler.GetNumBudgetGroups(), 33);
    EXPECT_EQ(g_nChanges, 3);
    for (int32_t i = 0; i < 30; ++i)
        EXPECT_STREQ(profiler.GetBudgetGroup(i).m_pszName, kFixedGroups[i].name) << i;
    EXPECT_STREQ(profiler.GetBudgetGroup(31).m_pszName, "Second");
    // Added groups are matched case-insensitively like the fixed ones: flags 3 | 4 give 7.
    EXPECT_EQ(profiler.FindOrAddBudgetGroup("custom GROUP", 4), 30);
    EXPECT_EQ(profiler.GetBudgetGroup(30).m_nFlags, 7u);
}

TEST(BudgetGroups, NodesTakeSerialsInOrderAndTheUnaccountedGroup)
{
    // Serials come from one counter, so a node built right after another is exactly one higher. A
    // new node sits in group 0, and building nodes adds no group to the global profiler.
    CProfileNode first("first", nullptr);
    CProfileNode second("second", &first);
    EXPECT_GE(first.m_nSerial, 1);
    EXPECT_EQ(second.m_nSerial, first.m_nSerial + 1);
    EXPECT_EQ(second.m_nBudgetGroup, 0);
    EXPECT_EQ(second.m_pParent, &first);
    EXPECT_EQ(g_Profiler.GetNumBudgetGroups(), 30);
}

// Sets all four counters to one value so that zeroing by Reset can be seen.
void Touch(CProfileNode* node, uint64_t value)
{
    node->m_nTotalCalls = value;
    node->m_nRecursions = value;
    node->m_TotalTime = value;
    node->m_PeakTime = value;
}

bool IsZeroed(const CProfileNode* node)
{
    return node->m_nTotalCalls == 0 && node->m_nRecursions == 0 && node->m_TotalTime == 0 &&
           node->m_PeakTime == 0;
}

// Pushes the node onto the front of the parent's child list, so the child added last comes first
// and earlier ones follow as its siblings. Nodes hung under a profiler's root are freed with it,
// as the memory test counts.
CProfileNode* AddChild(CProfileNode* parent, const char* name)
{
    CProfileNode* node = new CProfileNode(name, parent);
    node->m_pSibling = parent->m_pChild;
    parent->m_pChild = node;
    return node;
}

// Reset walks down and to the following siblings, never up or back.
TEST(BudgetGroups, ResetZeroesTheSubtreeAndTheFollowingSiblings)
{
    CProfiler profiler;
    CProfileNode* later = AddChild(&profiler.m_Root, "later");
    CProfileNode* node = AddChild(&profiler.m_Root, "node"); // first child, "later" follows it
    CProfileNode* grandchild = AddChild(node, "grandchild");
    CProfileNode* orphan = AddChild(node, "orphan");
    node->m_nBudgetGroup = 13;
    later->m_nBudgetGroup = 4;
    orphan->m_nBudgetGroup = CProfileNode::kNoBudgetGroup;
    for (CProfileNode* each : {&profiler.m_Root, later, node, grandchild, orphan})
        Touch(each, 5);

    // Reset on node zeroes node, grandchild, orphan and its following sibling later, but not the
    // root above it.
    node->Reset();

    for (CProfileNode* each : {later, node, grandchild, orphan})
        EXPECT_TRUE(IsZeroed(each)) << each->m_pszName;
    EXPECT_FALSE(IsZeroed(&profiler.m_Root));
    // A child left at kNoBudgetGroup takes its parent's group 13, while groups that are already
    // set are kept: grandchild stays 0 and later stays 4.
    EXPECT_EQ(orphan->m_nBudgetGroup, 13);
    EXPECT_EQ(grandchild->m_nBudgetGroup, 0);
    EXPECT_EQ(later->m_nBudgetGroup, 4);
}

// Passes each call through to CMemPassAlloc and keeps a count of non-null blocks still live, so a
// test can compare the count before and after.
class CountingAlloc : public CMemPassAlloc
{
public:
    void* Alloc(uint64_t size) override
    {
        void* block = CMemPassAlloc::Alloc(size);
        m_nLive += block != nullptr;
        return block;
    }
    void Free(void* block) override
    {
        m_nLive -= block != nullptr;
        CMemPassAlloc::Free(block);
    }
    int64_t m_nLive = 0;
};

using BudgetGroupsMemory = testsupport::AllocatorSwapFixture<CountingAlloc>;

// Every group name, the grown array, the tree below the root and the tables' blocks go back.
TEST_F(BudgetGroupsMemory, DestructionFreesEverythingItOwns)
{
    // The baseline is read first so that only blocks made from here on are counted.
    const int64_t before = m_Recorder.m_nLive;
    auto profiler = std::make_unique<CProfiler>();
    for (const char* name : {"a", "b", "c", "d"})
        profiler->FindOrAddBudgetGroup(name, 0);
    CProfileNode* child = AddChild(&profiler->m_Root, "child");
    AddChild(child, "grandchild");
    AddChild(&profiler->m_Root, "sibling");
    // Blocks planted in the heap list and in two stat-table entries belong to the profiler and
    // must be freed on destruction.
    profiler->m_pHeapBlocks[0] = Allocator()->Alloc(16);
    profiler->m_nHeapBlocks = 1;
    profiler->m_StatTables[0][0].m_pData = Allocator()->Alloc(8);
    profiler->m_StatTables[2][255].m_pData = Allocator()->Alloc(8);
    // the profiler, its grown group array, 34 names, three nodes and three blocks
    EXPECT_EQ(m_Recorder.m_nLive - before, 1 + 1 + 34 + 3 + 3);
    profiler.reset();
    EXPECT_EQ(m_Recorder.m_nLive, before);
}

using BudgetGroupsOutOfMemory = testsupport::AllocatorSwapFixture<testsupport::CountdownFailingAlloc>;

// A profiler whose table is full: its 33rd group needs a copy of the name, then a larger array.
struct FullTable
{
    // Two added groups fill the 32 slots, so the next add must both copy its name and grow the
    // array.
    FullTable()
    {
        profiler = std::make_unique<CProfiler>();
        for (const char* name : {"thirty-first", "thirty-second"})
            profiler->FindOrAddBudgetGroup(name, 0);
    }
    std::unique_ptr<CProfiler> profiler;
};

// Each entry makes the Nth allocation of the next add fail: first the 13-byte copy of
// "thirty-third" with its terminator, then the 64-slot array. The size field is the number the
// out-of-memory report must show.
const struct
{
    const char* name;
    int failing;
    uint64_t size;
} kBudgetGroupRequests[] = {
    {"name copy", 1, sizeof("thirty-third")},
    {"larger array", 2, 64 * sizeof(BudgetGroup_t)},
};

// Under a debugger the report returns and the request is made again: the group is added whole.
TEST_F(BudgetGroupsOutOfMemory, AFailedRequestIsReportedAndTheGroupAdded)
{
    for (const auto& c : kBudgetGroupRequests)
    {
        SCOPED_TRACE(c.name);
        FullTable table;
        CProfiler& profiler = *table.profiler;
        // The hooks record breaks and debugger output, and they pretend a debugger is attached so
        // the report returns instead of ending the process.
        testsupport::ScopedHooks hooks;
        hooks.PretendDebugger(true);
        m_Recorder.Arm(c.failing);
        const int index = profiler.FindOrAddBudgetGroup("thirty-third", 9);
        m_Recorder.Disarm();
        // One failed allocation and one break show that the report ran once. The size is matched
        // with a trailing space so that 13 cannot match a longer number.
        EXPECT_EQ(m_Recorder.Failed(), 1);
        EXPECT_EQ(hooks.m_Breaks, 1);
        EXPECT_NE(hooks.m_DebuggerOutput.find("attempted allocation size: " + std::to_string(c.size) + " "),
                  std::string::npos)
            << hooks.m_DebuggerOutput;
        // After the retry the group sits at index 32 with its flags, and the entries that were
        // moved during the grow are intact.
        EXPECT_EQ(index, 32);
        ASSERT_EQ(profiler.GetNumBudgetGroups(), 33);
        EXPECT_EQ(profiler.m_nBudgetGroupsAllocated, 64);
        EXPECT_STREQ(profiler.GetBudgetGroup(32).m_pszName, "thirty-third");
        EXPECT_EQ(profiler.GetBudgetGroup(32).m_nFlags, 9u);
        EXPECT_STREQ(profiler.GetBudgetGroup(0).m_pszName, "Unaccounted");
        EXPECT_STREQ(profiler.GetBudgetGroup(31).m_pszName, "thirty-second");
    }
}

// With kFromTheNthOn every allocation from the Nth on fails, so the retry fails too and the child
// must exit with code 1 after the report. Reaching _Exit(0) would mean the add returned.
TEST(BudgetGroupsDeathTest, ARequestThatCannotBeHadEndsInTheReport)
{
    for (const auto& c : kBudgetGroupRequests)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                FullTable table;
                testsupport::FailingAllocatorOfTheChild().Arm(
                    c.failing, testsupport::CountdownFailingAlloc::kFromTheNthOn);
                table.profiler->FindOrAddBudgetGroup("thirty-third", 9);
                std::_Exit(0);
            },
            testing::ExitedWithCode(1), testsupport::OutOfMemoryReport(c.size));
    }
}

} // namespace
