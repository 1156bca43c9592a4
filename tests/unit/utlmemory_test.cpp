/*
 * Checks how CUtlMemory sizes, moves, keeps and frees its block, and how InsertWithGrow opens
 * gaps, by watching each request the store makes of the allocator. RecordingAlloc passes requests
 * on to CMemPassAlloc and, only while armed, logs them and can fail exactly one. The fixture's
 * Recorded arms it around a single lambda, so a test sees just that lambda's calls; setup or
 * teardown outside it leaves no trace. Failure tests set m_FailNext before Recorded, read the
 * first logged call, and use ScopedHooks to capture the out-of-memory report and its break. Death
 * tests run the over-limit growth in a child process and match its standard error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "support/allocator_swap.h"
#include "support/hooks.h"
#include "vorl0/memalloc.h"
#include "vorl0/utlmemory.h"

namespace
{

// Records what the stores ask of the allocator while armed, and can fail the next request.
// The record is a fixed array: anything that allocates inside the allocator would re-enter it.
class RecordingAlloc : public CMemPassAlloc
{
public:
    // Which of the three overridden entry points a logged request came through.
    enum Kind
    {
        kAlloc,
        kRealloc,
        kFree
    };
    // One logged request: the size asked for (0 for a free) and the block returned or freed, which
    // is null for a request made to fail.
    struct Call
    {
        Kind kind;
        uint64_t size;
        void* block;
    };

    // Disarmed, the request is forwarded and not logged, so allocations outside Recorded cannot
    // shift the indices the tests read. Armed, a pending failure returns null without reaching the
    // base allocator and is still logged.
    void* Alloc(uint64_t size) override
    {
        if (!m_Armed)
            return CMemPassAlloc::Alloc(size);
        void* block = TakeFailure() ? nullptr : CMemPassAlloc::Alloc(size);
        Record(kAlloc, size, block);
        return block;
    }
    // A failed resize never reaches CMemPassAlloc::Realloc, so the caller's block is left as it
    // was; the tests rely on this to check the store kept its base and elements.
    void* Realloc(void* block, uint64_t size) override
    {
        if (!m_Armed)
            return CMemPassAlloc::Realloc(block, size);
        void* result = TakeFailure() ? nullptr : CMemPassAlloc::Realloc(block, size);
        Record(kRealloc, size, result);
        return result;
    }
    // Frees are forwarded whether armed or not; only the log depends on arming.
    void Free(void* block) override
    {
        if (m_Armed)
            Record(kFree, 0, block);
        CMemPassAlloc::Free(block);
    }

    // One-shot: reading the flag clears it, so only the first request after m_FailNext is set
    // fails and any retry succeeds.
    bool TakeFailure()
    {
        const bool fail = m_FailNext;
        m_FailNext = false;
        return fail;
    }
    // Every call is counted, but only the first 16 are stored; m_nCalls may exceed 16 while
    // m_Calls holds just the earliest ones.
    void Record(Kind kind, uint64_t size, void* block)
    {
        if (m_nCalls < 16)
            m_Calls[m_nCalls] = {kind, size, block};
        ++m_nCalls;
    }

    // Set and cleared only by Recorded.
    bool m_Armed = false;
    // Set by a test just before Recorded; consumed by TakeFailure.
    bool m_FailNext = false;
    Call m_Calls[16] = {};
    // Total calls since the last Recorded began, including any beyond the stored 16.
    int m_nCalls = 0;
};

// Puts the recording allocator behind g_pAllocator for one test and restores the real one.
class UtlMemory : public testsupport::AllocatorSwapFixture<RecordingAlloc>
{
protected:
    // Records only what f asks of the allocator.
    template <class F>
    void Recorded(F f)
    {
        // Cleared before arming, so m_Calls[0] is the first request made by f.
        m_Recorder.m_nCalls = 0;
        m_Recorder.m_Armed = true;
        f();
        // Disarmed as soon as f returns, so destructors and checks that follow are not logged.
        m_Recorder.m_Armed = false;
    }
};

using UtlMemoryDeathTest = UtlMemory;

// Worked cases: {0,0,1,2} gives 32 bytes / 2 = 16 elements; {3,0,4,8} doubles 3 to 6; {0,10,21,2}
// rounds 21 up to 30; a request whose doubling or rounding would pass 0x7FFFFFFF yields 0x7FFFFFFF
// instead of a wrapped value.
TEST(UtlMemoryGrowCount, FollowsTheRoundingAndDoublingRules)
{
    struct Case
    {
        int32_t allocated, growSize, requested, elementSize, expected;
    };
    const Case cases[] = {
        // Nothing allocated: 32 bytes' worth, or the request when larger.
        {0, 0, 1, 2, 16},
        {0, 0, 40, 2, 40},
        {0, 0, 1, 8, 4},
        {0, 0, 1, 1, 32},
        {0, 0, 1, 24, 2},
        {0, 0, 1, 64, 1},
        // Doubling until the request fits.
        {16, 0, 17, 2, 32},
        {16, 0, 100, 2, 128},
        {3, 0, 4, 8, 6},
        // Already large enough: unchanged.
        {16, 0, 10, 2, 16},
        {16, 0, 16, 2, 16},
        // A grow size rounds the request up to its multiple.
        {0, 10, 21, 2, 30},
        {0, 10, 20, 2, 20},
        {20, 10, 21, 4, 30},
        {0, 1, 7, 8, 7},
        // Clamped to the largest count, never wrapped.
        {1 << 30, 0, (1 << 30) + 1, 1, 0x7FFFFFFF},
        {0x7FFFFFF0, 0, 0x7FFFFFFF, 2, 0x7FFFFFFF},
        {0, 0x3FFFFFFF, 0x7FFFFFFF, 1, 0x7FFFFFFF},
        {0, 0, 0x7FFFFFFF, 2, 0x7FFFFFFF},
    };
    for (const Case& c : cases)
    {
        // Names the four inputs on failure, since the cases share one expectation line.
        SCOPED_TRACE(testing::Message()
                     << c.allocated << ", " << c.growSize << ", " << c.requested << ", " << c.elementSize);
        EXPECT_EQ(UtlMemory_ComputeGrowCount(c.allocated, c.growSize, c.requested, c.elementSize),
                  c.expected);
    }
}

// Each step calls Grow(n), which the counts show asking for NumAllocated() + n: with grow size 10,
// 0+1 rounds to 10, 10+11=21 rounds to 30, and 30+10 stays 40; with grow size 0, 16+1=17 doubles
// to 32 and 64+20=84 doubles to 128.
TEST_F(UtlMemory, OwnedStoreGrowsByItsRuleAndKeepsItsElements)
{
    struct Case
    {
        const char* name;
        int growSize;
        std::vector<int> steps;
        std::vector<int> counts;
    };
    const Case cases[] = {
        {"doubling from 32 bytes", 0, {1, 1, 1, 20}, {16, 32, 64, 128}},
        {"first request above 32 bytes", 0, {40, 1}, {40, 80}},
        {"grow size multiples", 10, {1, 11, 10}, {10, 30, 40}},
        {"no growth for fewer than one", 0, {0, -5, 1}, {0, 0, 16}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CUtlMemory<char16_t> memory(c.growSize);
        EXPECT_EQ(memory.GrowSize(), c.growSize);
        for (size_t step = 0; step < c.steps.size(); ++step)
        {
            const int before = memory.NumAllocated();
            // Only the growth itself is logged, not the checks or writes around it.
            Recorded([&] { memory.Grow(c.steps[step]); });
            ASSERT_EQ(memory.NumAllocated(), c.counts[step]) << "step " << step;
            // An unchanged count must mean the allocator was not touched at all.
            if (before == memory.NumAllocated())
            {
                EXPECT_EQ(m_Recorder.m_nCalls, 0) << "step " << step;
                continue;
            }
            // The first block is a fresh one; later ones resize it in place.
            ASSERT_EQ(m_Recorder.m_nCalls, 1) << "step " << step;
            EXPECT_EQ(m_Recorder.m_Calls[0].kind,
                      before == 0 ? RecordingAlloc::kAlloc : RecordingAlloc::kRealloc);
            // Bytes asked equal the new count times sizeof(char16_t), which is 2.
            EXPECT_EQ(m_Recorder.m_Calls[0].size, static_cast<uint64_t>(memory.NumAllocated()) * 2);
            EXPECT_EQ(m_Recorder.m_Calls[0].block, memory.Base());
            EXPECT_FALSE(memory.IsExternallyAllocated());
            // Elements stamped with i + 1 in earlier steps must survive the move; the new tail is
            // stamped next, so every later step checks the whole prefix.
            for (int i = 0; i < before; ++i)
                ASSERT_EQ(memory[i], static_cast<char16_t>(i + 1)) << "step " << step << " element " << i;
            for (int i = before; i < memory.NumAllocated(); ++i)
                memory[i] = static_cast<char16_t>(i + 1);
        }
    }
}

// An exact request of 2048 is kept as asked, and a smaller later request leaves the count alone.
// For pointer elements the first block of 3 comes out as 4, matching the {0,0,1,8} grow-count case
// for 8-byte elements.
TEST_F(UtlMemory, EnsureCapacityReservesWhatTheOwnersAskFor)
{
    CUtlMemory<CThreadedJob*> jobs;
    jobs.EnsureCapacity(2048);
    EXPECT_EQ(jobs.NumAllocated(), 2048);
    jobs.EnsureCapacity(10);
    EXPECT_EQ(jobs.NumAllocated(), 2048);

    CUtlMemory<CJobThread*> workers;
    workers.EnsureCapacity(3);
    EXPECT_EQ(workers.NumAllocated(), 4);
}

TEST_F(UtlMemory, GrowableExternalBufferMovesToTheHeapOnce)
{
    char16_t external[6] = {u'a', u'b', u'c', u'd', u'x', u'y'};
    CUtlMemory<char16_t> memory;
    // Four elements are handed over, so the trailing 'x' and 'y' lie outside the store.
    memory.SetGrowableExternalBuffer(external, 4);
    // The top two bits of GrowWord read 2 while the block is a growable external one.
    EXPECT_EQ(memory.GrowWord() >> 30, 2u);

    // Growing 4 + 1 = 5 doubles to 8 elements, 16 bytes, and the store must allocate fresh rather
    // than resize memory it does not own.
    Recorded([&] { memory.Grow(1); });
    ASSERT_EQ(m_Recorder.m_nCalls, 1);
    EXPECT_EQ(m_Recorder.m_Calls[0].kind, RecordingAlloc::kAlloc);
    EXPECT_EQ(m_Recorder.m_Calls[0].size, 16u);
    ASSERT_NE(memory.Base(), external);
    EXPECT_EQ(memory.NumAllocated(), 8);
    // The top bits drop to 0 once the store owns a heap block.
    EXPECT_EQ(memory.GrowWord() >> 30, 0u);
    EXPECT_TRUE(std::u16string(memory.Base(), 4) == u"abcd");
    // The external array, including the 'x' and 'y' past the handed-over count, is left exactly as
    // it was.
    EXPECT_TRUE(std::u16string(external, 6) == u"abcdxy");

    // From now on the store owns its block: resized in place, freed by the store.
    Recorded([&] { memory.Grow(1); });
    ASSERT_EQ(m_Recorder.m_nCalls, 1);
    EXPECT_EQ(m_Recorder.m_Calls[0].kind, RecordingAlloc::kRealloc);
    EXPECT_TRUE(std::u16string(memory.Base(), 4) == u"abcd");
    void* block = memory.Base();
    // Purge frees exactly the block it owned, once.
    Recorded([&] { memory.Purge(); });
    ASSERT_EQ(m_Recorder.m_nCalls, 1);
    EXPECT_EQ(m_Recorder.m_Calls[0].kind, RecordingAlloc::kFree);
    EXPECT_EQ(m_Recorder.m_Calls[0].block, block);
}

// The whole lambda is logged, destructors included, so zero calls proves that neither a fixed nor
// a growable external buffer is handed to the allocator, even on destruction.
TEST_F(UtlMemory, FixedExternalBufferNeverGrowsAndExternalMemoryIsNeverFreed)
{
    char16_t fixed[4] = {u'a', u'b', u'c', u'd'};
    char16_t growable[4] = {};
    Recorded(
        [&]
        {
            CUtlMemory<char16_t> memory(8);
            memory.SetExternalBuffer(fixed, 4);
            memory.Grow(5);
            EXPECT_EQ(memory.Base(), fixed);
            EXPECT_EQ(memory.NumAllocated(), 4);
            // The fixed mode shows as 1 in the top two bits, while the grow size 8 given to the
            // constructor is kept in the low bits.
            EXPECT_EQ(memory.GrowWord(), (1u << 30) | 8u);

            CUtlMemory<char16_t> other;
            other.SetGrowableExternalBuffer(growable, 4);
        });
    EXPECT_EQ(m_Recorder.m_nCalls, 0);
}

TEST_F(UtlMemory, AllocatorFailureKeepsTheStoreAndReportsOutOfMemory)
{
    struct Case
    {
        const char* name;
        enum
        {
            kEmpty,
            kOwned,
            kGrowableExternal
        } start;
        RecordingAlloc::Kind failedCall;
        uint64_t failedBytes;
    };
    // Failed byte counts: empty 0+1 gives 16 elements, 32 bytes; owned 16+1=17 doubles to 32
    // elements, 64 bytes by Realloc; external 16+1 doubles to 32, 64 bytes by Alloc, since the
    // buffer cannot be resized.
    const Case cases[] = {
        {"first block", Case::kEmpty, RecordingAlloc::kAlloc, 32},
        {"owned block", Case::kOwned, RecordingAlloc::kRealloc, 64},
        {"growable external buffer", Case::kGrowableExternal, RecordingAlloc::kAlloc, 64},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        char16_t external[16] = {u'e', u'x', u't'};
        CUtlMemory<char16_t> memory;
        if (c.start == Case::kOwned)
        {
            memory.Grow(1);
            memory[0] = u'o';
        }
        else if (c.start == Case::kGrowableExternal)
        {
            memory.SetGrowableExternalBuffer(external, 16);
        }
        // Snapshots taken before the failing call; all three must come back unchanged.
        char16_t* const base = memory.Base();
        const int count = memory.NumAllocated();
        const uint32_t word = memory.GrowWord();

        // The hooks report a debugger as attached and capture its output and break count, which
        // the checks below read.
        testsupport::ScopedHooks hooks;
        hooks.PretendDebugger(true);
        m_Recorder.m_FailNext = true;
        Recorded([&] { memory.Grow(1); });

        // Only the first logged call is checked; later ones are not constrained.
        ASSERT_GE(m_Recorder.m_nCalls, 1);
        EXPECT_EQ(m_Recorder.m_Calls[0].kind, c.failedCall);
        EXPECT_EQ(m_Recorder.m_Calls[0].size, c.failedBytes);
        EXPECT_EQ(memory.Base(), base);
        EXPECT_EQ(memory.NumAllocated(), count);
        EXPECT_EQ(memory.GrowWord(), word);
        if (c.start == Case::kOwned)
        {
            EXPECT_EQ(memory[0], u'o');
        }
        // The external buffer is not written by the failed growth.
        EXPECT_EQ(external[0], u'e');
        EXPECT_EQ(hooks.m_Breaks, 1);
        // The report carries the byte count of the refused request.
        EXPECT_NE(hooks.m_DebuggerOutput.find("***** OUT OF MEMORY! attempted allocation size: " +
                                              std::to_string(c.failedBytes) + " ****"),
                  std::string::npos)
            << hooks.m_DebuggerOutput;

        // The store still works once the allocator does.
        memory.Grow(1);
        // m_FailNext was consumed by the failure, so this growth reaches the allocator and
        // succeeds.
        EXPECT_GT(memory.NumAllocated(), count);
    }
}

// Matches a child's standard error that holds every fragment, wherever the report puts them.
class ContainsAllMatcher : public testing::MatcherInterface<const std::string&>
{
public:
    explicit ContainsAllMatcher(std::vector<std::string> fragments) : m_Fragments(std::move(fragments)) {}
    // Stops at the first missing fragment and names it in the explanation.
    bool MatchAndExplain(const std::string& text, testing::MatchResultListener* listener) const override
    {
        for (const std::string& fragment : m_Fragments)
        {
            if (text.find(fragment) == std::string::npos)
            {
                *listener << "lacks \"" << fragment << "\"";
                return false;
            }
        }
        return true;
    }
    void DescribeTo(std::ostream* os) const override
    {
        *os << "contains";
        for (const std::string& fragment : m_Fragments)
            *os << " \"" << fragment << "\"";
    }

private:
    std::vector<std::string> m_Fragments;
};

// MakeMatcher takes ownership of the new'd interface.
testing::Matcher<const std::string&> ContainsAll(std::vector<std::string> fragments)
{
    return testing::MakeMatcher(new ContainsAllMatcher(std::move(fragments)));
}

// Claims an allocation just below the limit over a one-element buffer: the check must stop the
// growth before anything is read from or written to the buffer.
template <class T>
void GrowPastTheLimit(int allocated, int num)
{
    static T buffer[1];
    CUtlMemory<T> memory;
    memory.SetGrowableExternalBuffer(buffer, allocated);
    // In every case below, allocated + num comes to 0x80000000, one past the largest count.
    memory.Grow(num);
}

// Each case's child must exit with code 1, and its standard error must carry the path, the number,
// the function name and the check expression, in any order.
TEST_F(UtlMemoryDeathTest, GrowingPastTheLargestCountRaisesTheFatalAssertion)
{
    struct Case
    {
        const char* function;
        void (*grow)(int, int);
        int allocated;
        int num;
    };
    const Case cases[] = {
        {"CUtlMemory<wchar_t,int>::Grow", &GrowPastTheLimit<char16_t>, 0x7FFFFFF0, 0x10},
        {"CUtlMemory<CThreadedJob *,int>::Grow", &GrowPastTheLimit<CThreadedJob*>, 0x7FFFFFFF, 1},
        {"CUtlMemory<CJobThread *,int>::Grow", &GrowPastTheLimit<CJobThread*>, 1, 0x7FFFFFFF},
        {"CUtlMemory<CExecMultiWorkerJob *,int>::Grow", &GrowPastTheLimit<CExecMultiWorkerJob*>, 0x40000000,
         0x40000000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.function);
        // EXPECT_EXIT runs the growth in a child, so the parent's store and allocator are
        // untouched.
        EXPECT_EXIT(c.grow(c.allocated, c.num), testing::ExitedWithCode(1),
                    ContainsAll({"public/vorl0/utlmemory", "434", c.function,
                                 "( (int64)m_nAllocationCount + (int64)num ) <= 0x7FFFFFFF"}));
    }
}

TEST(UtlMemoryAssert, OverflowRecordCarriesItsFlags)
{
    // Fatal, dialog allowed, and no break inside the entry point: the store breaks by itself.
    EXPECT_EQ(CUtlMemory<char16_t>::kGrowOverflowInfo.m_nFlags, 0x16u);
    // A pointer element type carries the same flags, so the value does not depend on the element.
    EXPECT_EQ(CUtlMemory<CJobThread*>::kGrowOverflowInfo.m_nFlags, 0x16u);
}

// The report names the element type as it is spelled in source, without a class-key, for
// element types that cannot be instantiated here as well as for those that can.
TEST(UtlMemoryAssert, EachStoreNamesItsGrowFunction)
{
    // Names are compared as exact strings, spacing included, such as the blank before each '*'.
    const struct
    {
        const char* name;
        const char* expected;
    } cases[] = {
        {CUtlMemoryInstanceName<char16_t>::kGrowFunction, "CUtlMemory<wchar_t,int>::Grow"},
        {CUtlMemoryInstanceName<CThreadedJob*>::kGrowFunction, "CUtlMemory<CThreadedJob *,int>::Grow"},
        {CUtlMemoryInstanceName<CJobThread*>::kGrowFunction, "CUtlMemory<CJobThread *,int>::Grow"},
        {CUtlMemoryInstanceName<CExecMultiWorkerJob*>::kGrowFunction,
         "CUtlMemory<CExecMultiWorkerJob *,int>::Grow"},
        {CUtlMemoryInstanceName<UtlRBTreeNode_t<void*, int>>::kGrowFunction,
         "CUtlMemory<struct UtlRBTreeNode_t<void *,int>,int>::Grow"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.name, c.expected);
}

TEST_F(UtlMemory, GrowingToTheLargestCountIsAllowed)
{
    // Exactly 0x7FFFFFFF passes the check; the allocator is asked and may refuse.
    static char16_t buffer[1];
    CUtlMemory<char16_t> memory;
    // 0x7FFFFFFE + 1 lands exactly on 0x7FFFFFFF, the highest sum the check accepts.
    memory.SetGrowableExternalBuffer(buffer, 0x7FFFFFFE);
    testsupport::ScopedHooks hooks;
    hooks.PretendDebugger(true);
    m_Recorder.m_FailNext = true;
    Recorded([&] { memory.Grow(1); });
    ASSERT_GE(m_Recorder.m_nCalls, 1);
    // Doubling would pass the limit, so the request is clamped to 0x7FFFFFFF elements of 2 bytes
    // each.
    EXPECT_EQ(m_Recorder.m_Calls[0].size, 0x7FFFFFFFull * 2);
    EXPECT_EQ(memory.NumAllocated(), 0x7FFFFFFE);
    EXPECT_EQ(memory.Base(), buffer);
}

// Five elements "ABCDE" in a heap store.
void FillFive(CUtlGrowableArray<char16_t>& array)
{
    // Inserting 5 into the empty array returns the insertion index, 0, and leaves a 16-element
    // block.
    ASSERT_EQ(CUtlMemory<char16_t>::InsertWithGrow(array, 0, 5), 0);
    for (int i = 0; i < 5; ++i)
        array[i] = static_cast<char16_t>(u'A' + i);
}

// The array's elements, with '?' for the gap, whose contents are not set.
std::u16string Elements(const CUtlGrowableArray<char16_t>& array, const std::u16string& pattern)
{
    // Only Count() elements are copied; positions marked '?' in the pattern are masked, since a
    // gap's contents are unset.
    std::u16string text(array.Base(), array.Base() + array.Count());
    for (size_t i = 0; i < text.size() && i < pattern.size(); ++i)
        if (pattern[i] == u'?')
            text[i] = u'?';
    return text;
}

// An insertion into "ABCDE": the result and the elements after it, '?' marking the gap.
struct InsertCase_t
{
    const char* name;
    int index;
    int n;
    int result;
    std::u16string expected;
};

TEST_F(UtlMemory, InsertWithGrowOpensAGapOrRefuses)
{
    // The result is the insertion index on success and -1 on refusal, with the count unchanged. An
    // index equal to the count appends; one past it is refused.
    const InsertCase_t cases[] = {
        {"middle", 2, 3, 2, u"AB???CDE"},
        {"end moves nothing", 5, 3, 5, u"ABCDE???"},
        {"front", 0, 1, 0, u"?ABCDE"},
        {"past the first growth", 1, 40, 1, u"A" + std::u16string(40, u'?') + u"BCDE"},
        {"nothing to insert", 3, 0, 3, u"ABCDE"},
        {"negative index", -1, 1, -1, u"ABCDE"},
        {"index past the count", 6, 1, -1, u"ABCDE"},
        {"negative count", 2, -1, -1, u"ABCDE"},
    };
    for (const InsertCase_t& c : cases)
    {
        SCOPED_TRACE(c.name);
        CUtlGrowableArray<char16_t> array;
        FillFive(array);
        EXPECT_EQ(CUtlMemory<char16_t>::InsertWithGrow(array, c.index, c.n), c.result);
        EXPECT_EQ(array.Count(), static_cast<int>(c.expected.size()));
        // However the gap was opened, the count stays within the allocated elements.
        EXPECT_LE(array.Count(), array.Memory().NumAllocated());
        EXPECT_TRUE(Elements(array, c.expected) == c.expected);
    }
}

TEST_F(UtlMemory, InsertWithGrowNeverWritesPastAFixedBuffer)
{
    // The fixed buffer holds 8: 5 + 3 fits, while 5 + 4 = 9 is refused wherever the gap would go.
    const InsertCase_t cases[] = {
        {"fits", 1, 3, 1, u"A???BCDE"},
        {"one too many", 5, 4, -1, u"ABCDE"},
        {"middle, too many", 2, 4, -1, u"ABCDE"},
    };
    for (const InsertCase_t& c : cases)
    {
        SCOPED_TRACE(c.name);
        char16_t storage[10];
        std::fill(std::begin(storage), std::end(storage), u'#');
        CUtlGrowableArray<char16_t> array;
        // storage[8] and storage[9] lie past the 8 handed over and keep '#' as sentinels for any
        // write past the end.
        array.Memory().SetExternalBuffer(storage, 8);
        FillFive(array);
        Recorded([&] { EXPECT_EQ(CUtlMemory<char16_t>::InsertWithGrow(array, c.index, c.n), c.result); });
        EXPECT_EQ(m_Recorder.m_nCalls, 0);
        EXPECT_EQ(array.Base(), storage);
        EXPECT_TRUE(Elements(array, c.expected) == c.expected);
        EXPECT_EQ(storage[8], u'#');
        EXPECT_EQ(storage[9], u'#');
    }
}

// FillFive left an owned block of 16, so 5 + 100 needs a Realloc; when it fails, -1 comes back and
// the count, base and elements are unchanged, with one break reported.
TEST_F(UtlMemory, InsertWithGrowRefusesWhenTheAllocatorFails)
{
    CUtlGrowableArray<char16_t> array;
    FillFive(array);
    char16_t* const base = array.Base();
    testsupport::ScopedHooks hooks;
    hooks.PretendDebugger(true);
    m_Recorder.m_FailNext = true;
    Recorded([&] { EXPECT_EQ(CUtlMemory<char16_t>::InsertWithGrow(array, 2, 100), -1); });
    ASSERT_GE(m_Recorder.m_nCalls, 1);
    EXPECT_EQ(m_Recorder.m_Calls[0].kind, RecordingAlloc::kRealloc);
    EXPECT_EQ(array.Count(), 5);
    EXPECT_EQ(array.Base(), base);
    EXPECT_TRUE(std::u16string(array.Base(), 5) == u"ABCDE");
    EXPECT_EQ(hooks.m_Breaks, 1);
}

// A full growable external buffer of 5 takes an append of 2 by moving to the heap; the original
// stack array keeps its contents.
TEST_F(UtlMemory, InsertWithGrowLeavesAGrowableExternalBufferAlone)
{
    char16_t stack[5] = {};
    CUtlGrowableArray<char16_t> array;
    array.Memory().SetGrowableExternalBuffer(stack, 5);
    FillFive(array);
    EXPECT_EQ(array.Base(), stack);
    EXPECT_EQ(CUtlMemory<char16_t>::InsertWithGrow(array, 5, 2), 5);
    EXPECT_NE(array.Base(), stack);
    EXPECT_FALSE(array.Memory().IsExternallyAllocated());
    EXPECT_TRUE(std::u16string(array.Base(), 5) == u"ABCDE");
    EXPECT_TRUE(std::u16string(stack, 5) == u"ABCDE");
}

} // namespace
