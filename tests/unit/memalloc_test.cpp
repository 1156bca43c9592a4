/*
 * Tests the allocator front end: the process-wide g_pAllocator singleton, the fixed answers of the
 * pass-through allocator's bookkeeping slots, its heap conventions, the layout of aligned blocks,
 * global operator new forwarding and out-of-memory handling. RecordingAlloc derives from the
 * pass-through allocator so that tests can see every size and tag reaching it, and the
 * AllocatorSwap fixture makes one the active allocator for a test, reachable as m_Recorder. The
 * death test swaps g_pAllocator only inside its child process. A static object's destructor checks
 * that allocation still works while the process exits.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "support/allocator_swap.h"
#include "support/hooks.h"
#include "vorl0/memalloc.h"

namespace
{

// Records the tagged calls and can fail every allocation.
class RecordingAlloc : public CMemPassAlloc
{
public:
    // Counts every call, failed ones included, so m_Allocs counts requests rather than blocks
    // handed out.
    void* Alloc(uint64_t size) override
    {
        ++m_Allocs;
        // A fixed record: growing a container here would come straight back through Alloc.
        if (m_AllocSizeCount < std::size(m_AllocSizes))
            m_AllocSizes[m_AllocSizeCount++] = size;
        return m_Fail ? nullptr : CMemPassAlloc::Alloc(size);
    }
    // Keeps the raw pointer so the aligned tests can compare it with the word stored just before
    // the aligned block.
    void* AllocTagged(uint8_t tag, uint64_t size) override
    {
        m_Tags.push_back(tag);
        m_Sizes.push_back(size);
        m_LastRaw = CMemPassAlloc::AllocTagged(tag, size);
        return m_LastRaw;
    }
    // Pushes onto the same list as AllocTagged, so right after a free the list's last entry is the
    // free's tag.
    void FreeTagged(uint8_t tag, void* block) override
    {
        m_Tags.push_back(tag);
        m_LastFreed = block;
        CMemPassAlloc::FreeTagged(tag, block);
    }

    // When set, only untagged Alloc fails; the tagged slots keep forwarding.
    bool m_Fail = false;
    int m_Allocs = 0;
    uint64_t m_AllocSizes[4] = {};
    // Stops rising at four, so tests reset it to zero before the allocations they want to see.
    size_t m_AllocSizeCount = 0;
    std::vector<uint8_t> m_Tags;
    std::vector<uint64_t> m_Sizes;
    void* m_LastRaw = nullptr;
    void* m_LastFreed = nullptr;
};

using AllocatorSwap = testsupport::AllocatorSwapFixture<RecordingAlloc>;

// Allocator_Ensure makes the singleton; a later Allocator_CreateSingleton must leave the same
// object in place, and that object is a pass-through allocator.
TEST(MemAlloc, SingletonIsCreatedOnceAndStays)
{
    Allocator_Ensure();
    IMemAlloc* first = g_pAllocator;
    ASSERT_NE(first, nullptr);
    Allocator_CreateSingleton();
    EXPECT_EQ(g_pAllocator, first);
    EXPECT_NE(dynamic_cast<CMemPassAlloc*>(first), nullptr);
}

TEST(MemAlloc, PassThroughAnswersTheBookkeepingSlotsWithFixedValues)
{
    CMemPassAlloc pass;
    IMemAlloc& a = pass;
    EXPECT_EQ(a.ReturnArg12(1234), 1234u);
    // Only the low 32 bits of the second argument come back: 0x1'0000'0009 gives 9.
    EXPECT_EQ(a.ReturnSecondArg13(1, 0x1'0000'0009ull), 9u);
    for (uint64_t zero :
         {a.ReturnZero14(), a.ReturnZero15(), a.ReturnZero16(), a.ReturnZero17(), a.ReturnZero19(),
          a.ReturnZero20(), a.ReturnZero21(), a.ReturnZero25(), a.ReturnZero33(), a.ReturnZero35(),
          a.ReturnZero46(), a.ReturnZero47(), a.ReturnZero51()})
        EXPECT_EQ(zero, 0u);
    int local = 0;
    EXPECT_EQ(a.GetSize(&local), 0u);
    EXPECT_EQ(a.ReturnMinusOne30(), 0xFFFFFFFFu);
    uint32_t out = 5;
    EXPECT_EQ(a.ClearOutValue32(&out), 0u);
    EXPECT_EQ(out, 0xFFFFFFFFu);
    EXPECT_EQ(a.ReturnArg41(0x1234'5678'9ull), 0x1234'5678'9ull);
    EXPECT_FALSE(a.ReturnFalse42());
    EXPECT_EQ(a.ReturnFive43(), 5u);
    EXPECT_EQ(a.ReturnFive44(), 5u);
    EXPECT_EQ(a.ReturnThree45(), 3u);
    EXPECT_FALSE(a.IsTrackingAllocator());
    EXPECT_FALSE(a.ReturnFalse50());

    MemAllocStats_t stats;
    // Filling with 0xAB first shows that GetStats writes every word instead of leaving old
    // contents.
    std::memset(&stats, 0xAB, sizeof(stats));
    EXPECT_EQ(a.GetStats(&stats), 0u);
    for (uint64_t word : stats.m_Words)
        EXPECT_EQ(word, 0u);

    char text[64];
    // The return value is the full length of "Heap: pass-through\n", 19 characters.
    EXPECT_EQ(a.DumpStatsText(text, sizeof(text)), 19);
    EXPECT_STREQ(text, "Heap: pass-through\n");
    char cut[10];
    // A 10-byte buffer takes the first nine characters plus the terminator.
    a.DumpStatsText(cut, sizeof(cut));
    EXPECT_STREQ(cut, "Heap: pas");
}

TEST(MemAlloc, HeapSlotsFollowTheRuntimeConventions)
{
    CMemPassAlloc pass;
    // A zero-byte Alloc gives null, while Realloc from null allocates; Realloc to zero frees and
    // returns null; Free(nullptr) is a no-op.
    EXPECT_EQ(pass.Alloc(0), nullptr);
    void* block = pass.Realloc(nullptr, 16);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5A, 16);
    block = pass.Realloc(block, 4096);
    ASSERT_NE(block, nullptr);
    // Growing from 16 to 4096 bytes keeps the first 16 bytes.
    EXPECT_EQ(static_cast<unsigned char*>(block)[15], 0x5A);
    EXPECT_EQ(pass.Realloc(block, 0), nullptr); // freed
    pass.Free(nullptr);
    void* tagged = pass.AllocTagged(0x11, 8);
    ASSERT_NE(tagged, nullptr);
    pass.FreeTagged(0x11, tagged);
}

struct AlignedCase
{
    uint64_t size;
    uint64_t alignment;
    uint64_t requested; // 0: no request reaches the allocator and the result is null
};

TEST_F(AllocatorSwap, AlignedAllocationRequestsAndLayout)
{
    // The request is size + 8 + (alignment - 1): 8 bytes hold the raw pointer, the rest is slack
    // for aligning. 24 at 64 gives 24 + 8 + 63 = 95; alignments 4 and 0 count as 8, giving 24 + 8
    // + 7 = 39. Alignments 48 and 3 and size 0 are refused.
    const AlignedCase cases[] = {
        {24, 64, 95},
        {24, 4, 39},
        {24, 0, 39},
        {24, 8, 39},
        {1, 16, 24},
        {100, 4096, 100 + 8 + 4095},
        {24, 48, 0},
        {0, 16, 0},
        {24, 3, 0},
        {UINT64_MAX - 10, 16, 0}, // size + 8 + 15 overflows: null, not a block that is too small
    };
    for (const AlignedCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " alignment " << c.alignment);
        m_Recorder.m_Tags.clear();
        m_Recorder.m_Sizes.clear();
        void* block = AlignedAlloc(c.size, c.alignment);
        if (c.requested == 0)
        {
            EXPECT_EQ(block, nullptr);
            EXPECT_TRUE(m_Recorder.m_Sizes.empty());
            continue;
        }
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(m_Recorder.m_Sizes, std::vector<uint64_t>{c.requested});
        EXPECT_EQ(m_Recorder.m_Tags, std::vector<uint8_t>{0x36});
        // Alignments below 8 are raised to 8, so the check uses at least 8.
        const uint64_t align = c.alignment < 8 ? 8 : c.alignment;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % align, 0u);
        // AlignedFree finds the raw allocation through this word just before the block.
        EXPECT_EQ(static_cast<void**>(block)[-1], m_Recorder.m_LastRaw);
        // The block and its size lie inside the raw allocation.
        EXPECT_LE(static_cast<char*>(block) + c.size, static_cast<char*>(m_Recorder.m_LastRaw) + c.requested);
        std::memset(block, 0xCD, c.size);

        // The free goes through FreeTagged with tag 0x37 and the raw pointer, not the aligned one.
        AlignedFree(block);
        EXPECT_EQ(m_Recorder.m_Tags.back(), 0x37);
        EXPECT_EQ(m_Recorder.m_LastFreed, m_Recorder.m_LastRaw);
    }
    m_Recorder.m_Tags.clear();
    // A null pointer reaches no tagged call at all.
    AlignedFree(nullptr);
    EXPECT_TRUE(m_Recorder.m_Tags.empty());
}

// An alignment of 48 is refused either way; the break happens only once the hooks report a
// debugger.
TEST_F(AllocatorSwap, BadAlignmentBreaksOnlyUnderADebugger)
{
    testsupport::ScopedHooks hooks;
    EXPECT_EQ(AlignedAlloc(24, 48), nullptr);
    EXPECT_EQ(hooks.m_Breaks, 0);
    hooks.PretendDebugger(true);
    EXPECT_EQ(AlignedAlloc(24, 48), nullptr);
    EXPECT_EQ(hooks.m_Breaks, 1);
}

TEST_F(AllocatorSwap, GlobalNewForwardsAndNeverReturnsNull)
{
    // Only the two empty array allocations below are recorded, in slots 0 and 1.
    m_Recorder.m_AllocSizeCount = 0;
    // Two empty arrays must still be distinct non-null pointers.
    char* a = new char[0];
    char* b = new char[0];
    EXPECT_NE(a, nullptr);
    EXPECT_NE(a, b);
    // An empty request asks for one byte: the allocator's answer to zero is null.
    ASSERT_EQ(m_Recorder.m_AllocSizeCount, 2u);
    EXPECT_EQ(m_Recorder.m_AllocSizes[0], 1u);
    EXPECT_EQ(m_Recorder.m_AllocSizes[1], 1u);
    delete[] a;
    delete[] b;

    struct alignas(64) Wide
    {
        char bytes[64];
    };
    // An over-aligned type goes through the aligned path (tag 0x36), and its delete through tag
    // 0x37.
    Wide* wide = new Wide;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % 64, 0u);
    EXPECT_EQ(m_Recorder.m_Tags.back(), 0x36);
    delete wide;
    EXPECT_EQ(m_Recorder.m_Tags.back(), 0x37);
}

TEST_F(AllocatorSwap, OutOfMemoryUnderADebuggerBreaksReportsAndReturns)
{
    testsupport::ScopedHooks hooks;
    hooks.PretendDebugger(true);
    // Under a debugger OutOfMemory breaks once, writes the size into the message and returns to
    // the caller.
    m_Recorder.OutOfMemory(12345);
    EXPECT_EQ(hooks.m_Breaks, 1);
    EXPECT_EQ(hooks.m_DebuggerOutput, "***** OUT OF MEMORY! attempted allocation size: 12345 ****\n");
}

// Volatile, so storing the result of new counts as a use.
char* volatile g_pSink = nullptr;

TEST(MemAllocDeathTest, OutOfMemoryWithoutADebuggerEndsTheProcessWithFailure)
{
    // With no debugger, a failing allocator makes new end the child with exit code 1; if new
    // returned, _Exit(0) would give code 0 and the expectation would fail.
    EXPECT_EXIT(
        {
            static RecordingAlloc s_Failing;
            s_Failing.m_Fail = true;
            g_pAllocator = &s_Failing;
            g_pSink = new char[64]; // kept, so the allocation cannot be elided
            std::_Exit(0);
        },
        testing::ExitedWithCode(1), "");
}

// Built before anything else in this executable and destroyed after every exit handler that
// registered later: a torn-down allocator would make this late delete crash the test process.
struct LateAllocationAtExit
{
    // Runs during process exit and uses both global new/delete and g_pAllocator directly, so both
    // must still be usable then.
    ~LateAllocationAtExit()
    {
        int* late = new int(5);
        delete late;
        void* block = g_pAllocator->Alloc(32);
        g_pAllocator->Free(block);
    }
};
__attribute__((init_priority(101))) LateAllocationAtExit g_LateAllocationAtExit;

} // namespace
