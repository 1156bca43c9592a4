/*
 * Tests for the fiber library. Most tests create records with Fiber_Create, give them an entry
 * with Fiber_SetEntry or Fiber_SetEntryWithValue, drive them with Fiber_Resume, and then check the
 * record's fields, flags and reference count. Each entry gets a small state struct through its
 * argument. While on the fiber it records what it saw (current record, local addresses, counts)
 * and hands control back with Fiber_SwitchOut or by returning. Allocator-swapping fixtures replace
 * g_pAllocator to record block sizes or to fail chosen allocations. Concurrent tests join or
 * resume fibers from std::thread workers, and most tests release their records through
 * ReleaseLast.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/allocator_swap.h"
#include "support/death.h"
#include "support/hooks.h"
#include "support/logging_capture.h"
#include "support/os_probe.h"
#include "support/spin_barrier.h"
#include "vorl0/fibertools.h"
#include "vorl0/fibertools_internal.h"
#include "vorl0/logging.h"
#include "vorl0/threadtools.h"
#include "vorl0/threadtools_thread.h"

namespace
{

// Returns the address of a volatile local in this call's frame, which gives callers a rough
// position on whatever stack they are running on; the volatile keeps the local from being removed.
uint64_t LocalAddress()
{
    volatile char here = 0;
    return reinterpret_cast<uint64_t>(&here);
}

// Drops the reference the test holds and checks that it was the last.
void ReleaseLast(FiberRecord_t* record)
{
    EXPECT_EQ(record->m_nRefCount.load(), 1u);
    // Once released, the record may be handed out again by a later Fiber_Create, so the caller
    // must not use it afterwards.
    Fiber_Release(record);
}

// ---- create, resume, yield, finish ---------------------------------------------------------------

struct PingState
{
    // The fiber's own record, which the entry needs to yield through Fiber_SwitchOut; seen holds
    // the value each start passed in, and the two Inside fields snapshot the current and previous
    // records while on the fiber.
    FiberRecord_t* self = nullptr;
    std::vector<uint64_t> seen;
    FiberRecord_t* currentInside = nullptr;
    FiberRecord_t* previousInside = nullptr;
    // One step before each of the two yields and one before returning, so it reads 1, 2 and 3
    // after the successive switches in.
    int steps = 0;
};

// Entry taking a value: records the value and the current and previous records, then yields twice
// and returns on the third switch in.
uint64_t YieldTwice(void* arg, uint64_t value)
{
    auto* state = static_cast<PingState*>(arg);
    state->seen.push_back(value);
    state->currentInside = Fiber_GetCurrent();
    state->previousInside = state->self->m_pPrevious;
    for (int i = 0; i < 2; ++i)
    {
        ++state->steps;
        Fiber_SwitchOut(state->self);
    }
    ++state->steps;
    return 12345; // dropped: a finished fiber reports 0
}

TEST(FiberTest, ResumeRunsToEachYieldAndReportsTheFinish)
{
    // The calling thread's record: the fiber should see it as its previous while running, and it
    // should be current again after every switch back.
    FiberRecord_t* const native = Fiber_GetCurrent();
    ASSERT_NE(native, nullptr) << "the main thread runs on the pool's main record";
    PingState state;
    state.self = Fiber_Create(5, 0);
    ASSERT_NE(state.self, nullptr);
    ASSERT_TRUE(Fiber_SetEntryWithValue(state.self, &YieldTwice, &state));

    // Fiber_Resume returns false while the fiber can go on and true once it has finished or has
    // nothing to run.
    EXPECT_FALSE(Fiber_Resume(state.self, 77)) << "yielded";
    EXPECT_EQ(state.steps, 1);
    EXPECT_EQ(state.seen, std::vector<uint64_t>{77}) << "the first resume's value reaches the entry";
    EXPECT_EQ(state.currentInside, state.self);
    EXPECT_EQ(state.previousInside, native);
    EXPECT_EQ(Fiber_GetCurrent(), native) << "the resumer is current again";
    EXPECT_NE(state.self->m_pSavedContext, nullptr);
    // The previous link is set only while the fiber runs and is cleared when it yields back,
    // together with the claim.
    EXPECT_EQ(state.self->m_pPrevious, nullptr);
    EXPECT_EQ(state.self->m_nFlags.load() & FIBER_FLAG_CLAIMED, 0u) << "the claim ends with the resume";

    // The switch itself passes 1 for a yield and 0 for a finish.
    EXPECT_EQ(Fiber_SwitchToInternal(state.self, 0), 1u);
    EXPECT_EQ(state.steps, 2);
    // STARTED is set by hand before the last raw switch so that the checks after the finish show
    // that the finish clears it.
    state.self->m_nFlags.fetch_or(FIBER_FLAG_STARTED);
    EXPECT_EQ(Fiber_SwitchToInternal(state.self, 0), 0u);
    EXPECT_EQ(state.steps, 3);
    // A finish clears the entry, its argument, the saved context and the stack chain, so the next
    // Resume finds nothing to run and steps stays 3.
    EXPECT_EQ(state.self->m_pfnEntry, nullptr);
    EXPECT_EQ(state.self->m_pEntryArg, nullptr);
    EXPECT_EQ(state.self->m_pSavedContext, nullptr);
    EXPECT_EQ(state.self->m_pStackChainAtEntry, nullptr);
    EXPECT_EQ(state.self->m_nFlags.load() & FIBER_FLAG_STARTED, 0u) << "the finish clears started";

    EXPECT_TRUE(Fiber_Resume(state.self, 0)) << "nothing left to run";
    EXPECT_EQ(state.steps, 3);
    ReleaseLast(state.self);
}

// Entry without a value: counts one run in the int behind its argument and finishes at once.
uint64_t CountEntry(void* arg)
{
    ++*static_cast<int*>(arg);
    return 0;
}

TEST(FiberTest, ARecordWithoutAnEntryFinishesAtOnceAndOneWithoutAStackTakesNone)
{
    // Class 0 gives a record with no stack of its own (m_nStackLow 0); the 64 paint bytes are
    // ignored, so the stride stays 0.
    FiberRecord_t* bare = Fiber_Create(0, 64);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->m_nStackLow, 0u);
    EXPECT_EQ(bare->m_nFlags.load(), FIBER_FLAG_POOLED) << "no stack of its own, no painting";
    EXPECT_EQ(bare->m_nPaintStride, 0u);
    int runs = 0;
    // Setting an entry on a stackless record fails, and resuming it reports finished without
    // running anything.
    EXPECT_FALSE(Fiber_SetEntry(bare, &CountEntry, &runs));
    EXPECT_TRUE(Fiber_Resume(bare, 0));
    ReleaseLast(bare);

    FiberRecord_t* idle = Fiber_Create(1, 0);
    // A stack with no entry finishes at once; once an entry is set, the first resume runs it to
    // the end and the second finds it cleared, so runs stays 1.
    EXPECT_TRUE(Fiber_Resume(idle, 0)) << "a stack but nothing to run";
    ASSERT_TRUE(Fiber_SetEntry(idle, &CountEntry, &runs));
    EXPECT_TRUE(Fiber_Resume(idle, 0));
    EXPECT_TRUE(Fiber_Resume(idle, 0));
    EXPECT_EQ(runs, 1);
    ReleaseLast(idle);

    // Valid classes are 0 through 7; values outside that range, negative ones included, give null
    // instead of a record.
    EXPECT_EQ(Fiber_Create(8, 0), nullptr) << "classes above 7 are outside the interface";
    EXPECT_EQ(Fiber_Create(-1, 0), nullptr);
}

// ---- stacks and painting ------------------------------------------------------------------------------

// The pass-through allocator with zeroed blocks, recording the sizes of the blocks of 512 bytes
// and more (stacks and record blocks, not the small objects behind events).
struct ZeroingRecorder : CMemPassAlloc
{
    // Sizes are recorded only until the 16 slots fill, while big blocks are still allocated.
    // Zeroing every block means any painted word seen later was written by Fiber_Create and not
    // left over in the heap.
    void* Alloc(uint64_t size) override
    {
        if (size >= 512 && count < 16)
            sizes[count++] = size;
        void* block = CMemPassAlloc::Alloc(size);
        if (block)
            std::memset(block, 0, size);
        return block;
    }
    // Copies only the recorded entries, so a fresh count of 0 gives an empty vector.
    std::vector<uint64_t> Sizes() const { return std::vector<uint64_t>(sizes, sizes + count); }
    uint64_t sizes[16] = {};
    size_t count = 0;
};

using FiberAllocTest = testsupport::AllocatorSwapFixture<ZeroingRecorder>;

TEST_F(FiberAllocTest, StackClassesAndPaintStrides)
{
    // Each row gives a class, the paint bytes asked for, the expected stack bytes and the stride
    // in 32-bit words. Class c gets 0x400 << c bytes, e.g. class 5 gives 0x8000. The stride is the
    // paint bytes rounded up to whole words, e.g. 5 gives 2 and 4096 gives 1024. The last two rows
    // check that rounding does not wrap: SIZE_MAX bytes give SIZE_MAX/4+1, where adding 3 first
    // would overflow.
    const struct
    {
        int sizeClass;
        size_t paintBytes;
        uint64_t stackBytes;
        uint64_t stride;
    } cases[] = {
        {1, 0, 0x800, 0},
        {1, 1, 0x800, 1},
        {1, 4, 0x800, 1},
        {2, 5, 0x1000, 2},
        {3, 64, 0x2000, 16},
        {4, 0, 0x4000, 0},
        {5, 4096, 0x8000, 1024},
        {6, 3, 0x10000, 1},
        {7, 0, 0x20000, 0},
        // Strides wider than the stack paint its first word alone, however large.
        {2, 0x10000, 0x1000, 0x4000},
        {1, SIZE_MAX - 3, 0x800, SIZE_MAX / 4},
        {1, SIZE_MAX, 0x800, SIZE_MAX / 4 + 1},
    };
    Fiber_Release(Fiber_Create(0, 0)); // the record pool has grown: only stacks are counted
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sizeClass);
        SCOPED_TRACE(c.paintBytes);
        // Reset for each case, so the expectation of exactly one recorded block covers only this
        // record's stack.
        m_Recorder.count = 0;
        FiberRecord_t* record = Fiber_Create(c.sizeClass, c.paintBytes);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(m_Recorder.Sizes(), std::vector<uint64_t>{c.stackBytes})
            << "the stack comes from the allocator";
        EXPECT_EQ(record->m_nStackHigh - record->m_nStackLow, c.stackBytes);
        EXPECT_EQ(record->m_nPaintStride, c.stride);
        EXPECT_EQ(record->m_nFlags.load(), FIBER_FLAG_POOLED | FIBER_FLAG_OWNS_STACK);
        EXPECT_EQ(record->m_nRefCount.load(), 1u);
        EXPECT_EQ(record->m_pNext.load(), nullptr);
        // Walk the stack as 32-bit words: every painted word must lie on a multiple of the stride.
        // For example, class 3 has 0x2000 bytes, which is 2048 words, and with stride 16 that
        // gives 128 painted words.
        const auto* words = reinterpret_cast<const uint32_t*>(record->m_nStackLow);
        const uint64_t count = c.stackBytes / 4;
        uint64_t painted = 0;
        bool onlyOnStride = true;
        for (uint64_t i = 0; i < count; ++i)
        {
            if (words[i] != FIBER_PAINT_VALUE)
                continue;
            ++painted;
            onlyOnStride = onlyOnStride && c.stride != 0 && i % c.stride == 0;
        }
        // The painted count is count/stride rounded up: stride 1 paints every word, a stride past
        // the end paints only word 0, and stride 0 paints none.
        EXPECT_EQ(painted, c.stride ? (count + c.stride - 1) / c.stride : 0u);
        EXPECT_TRUE(onlyOnStride);
        ReleaseLast(record);
    }
}

// Counts painted 32-bit words in [from, to); a tail shorter than 4 bytes is not read.
uint64_t CountPainted(const FiberRecord_t* record, uint64_t from, uint64_t to)
{
    uint64_t painted = 0;
    for (uint64_t address = from; address + 4 <= to; address += 4)
        painted += *reinterpret_cast<const uint32_t*>(address) == FIBER_PAINT_VALUE;
    return painted;
}

// Filled in by PaintOwnStack: the address of a canary local in the entry's frame and its value
// after painting.
struct PaintProbe
{
    FiberRecord_t* self;
    uint64_t canaryAddress;
    uint64_t canaryAfter;
};

// Paints its own stack with a null top while a known value sits in its frame; the value must still
// be there after the call.
uint64_t PaintOwnStack(void* arg)
{
    auto* probe = static_cast<PaintProbe*>(arg);
    volatile uint64_t canary = 0x0123456789ABCDEFull;
    probe->canaryAddress = reinterpret_cast<uint64_t>(&canary);
    Fiber_PaintStack(probe->self, nullptr);
    probe->canaryAfter = canary;
    return 0;
}

TEST_F(FiberAllocTest, PaintingStaysInsideTheStackAndBelowTheCallersFrame)
{
    FiberRecord_t* record = Fiber_Create(4, 0);
    ASSERT_NE(record, nullptr);
    const uint64_t low = record->m_nStackLow;
    const uint64_t high = record->m_nStackHigh;
    // Stride 1, so every word below the top is painted and the counts are simple to predict.
    record->m_nPaintStride = 1;

    // A top inside the stack: every word below it, none from it on.
    Fiber_PaintStack(record, reinterpret_cast<void*>(low + 0x100));
    // 0x100 bytes below the top make 0x40 words.
    EXPECT_EQ(CountPainted(record, low, high), 0x40u);

    // A top above the stack paints up to its end and not past it: the word after the stack is
    // the allocator's, whose redzone or neighbour must stay untouched.
    std::memset(reinterpret_cast<void*>(low), 0, high - low);
    // The recorded stack is shrunk to 0x200 bytes so that the top at low+0x1000 lies above it.
    // m_nStackHigh is restored before counting so the check spans the whole real stack, where
    // exactly 0x80 words (0x200 / 4) may be painted.
    record->m_nStackHigh = low + 0x200;
    Fiber_PaintStack(record, reinterpret_cast<void*>(low + 0x1000));
    record->m_nStackHigh = high;
    EXPECT_EQ(CountPainted(record, low, high), 0x80u);

    // A null top from code that does not run on the stack paints nothing.
    std::memset(reinterpret_cast<void*>(low), 0, high - low);
    Fiber_PaintStack(record, nullptr);
    EXPECT_EQ(CountPainted(record, low, high), 0u);

    // On the stack, a null top paints below the caller's frame and leaves the frame whole.
    PaintProbe probe{record, 0, 0};
    // Painting now runs on the fiber's own stack, from inside the entry.
    ASSERT_TRUE(Fiber_SetEntry(record, &PaintOwnStack, &probe));
    std::memset(reinterpret_cast<void*>(low), 0, high - low);
    EXPECT_TRUE(Fiber_Resume(record, 0));
    EXPECT_EQ(probe.canaryAfter, 0x0123456789ABCDEFull);
    // Words from the stack's low end up to the canary must be painted, with a slack of 256 words.
    EXPECT_GT(CountPainted(record, low, probe.canaryAddress), (probe.canaryAddress - low) / 4 - 256)
        << "nearly all of the free stack is painted";
    // Nothing from the canary upward is painted, so the entry's frame and everything above it stay
    // whole.
    EXPECT_EQ(CountPainted(record, probe.canaryAddress, high), 0u);
    ReleaseLast(record);
}

struct StackUse
{
    // Written by ReportLocal with its stack position.
    uint64_t local = 0;
};

uint64_t ReportLocal(void* arg)
{
    static_cast<StackUse*>(arg)->local = LocalAddress();
    return 0;
}

TEST(FiberTest, AnEntryArgumentOnTheFibersStackStartsTheStackBelowIt)
{
    FiberRecord_t* record = Fiber_Create(5, 0);
    ASSERT_NE(record, nullptr);
    // A StackUse object is placed in the middle of the fiber's own stack memory and passed as the
    // entry argument.
    const uint64_t middle = (record->m_nStackLow + record->m_nStackHigh) / 2;
    auto* inside = reinterpret_cast<StackUse*>(middle);
    *inside = StackUse{};
    ASSERT_TRUE(Fiber_SetEntry(record, &ReportLocal, inside));
    EXPECT_TRUE(Fiber_Resume(record, 0));
    // The entry ran below the argument, within 0x2000 bytes under it: the stack started below the
    // object instead of at m_nStackHigh.
    EXPECT_LT(inside->local, middle);
    EXPECT_GT(inside->local, middle - 0x2000);

    StackUse outside;
    ASSERT_TRUE(Fiber_SetEntry(record, &ReportLocal, &outside));
    EXPECT_TRUE(Fiber_Resume(record, 0));
    // With an argument that is not on the stack, the fiber starts from the top, so its local lies
    // above the middle but inside the stack.
    EXPECT_GT(outside.local, middle) << "the whole stack is in use";
    EXPECT_LT(outside.local, record->m_nStackHigh);
    ReleaseLast(record);
}

// ---- the record pool ----------------------------------------------------------------------------------

class FiberPoolTest : public FiberAllocTest
{
protected:
    // Records of a test's own pool go on in the process's pool.
    static void Recycle(FiberRecord_t* record)
    {
        // A record taken straight from a test's CFiberPoolState has count 0; setting it to 1 lets
        // Fiber_Release treat this as the last reference.
        record->m_nRefCount.store(1);
        Fiber_Release(record);
    }
};

TEST_F(FiberPoolTest, RecordsAreCarvedFromBlocksAndTakenInOrder)
{
    CFiberPoolState pool;
    COrderedStatic<FiberSpareRecord_t> spare;
    // The number of records in one block of FIBER_RECORD_BLOCK_BYTES.
    constexpr size_t kPerBlock = FIBER_RECORD_BLOCK_BYTES / sizeof(FiberRecord_t);
    std::vector<FiberRecord_t*> taken;
    taken.reserve(kPerBlock + 1);
    m_Recorder.count = 0;

    // The first take allocates one block and hands out its last record; the rest then come from
    // the block's start upward, so the i-th later take must be block + i.
    FiberRecord_t* last = pool.TakeRecord(spare);
    ASSERT_EQ(m_Recorder.Sizes(), std::vector<uint64_t>{FIBER_RECORD_BLOCK_BYTES});
    FiberRecord_t* block = last - (kPerBlock - 1);
    // A freshly carved record is POOLED with no references.
    EXPECT_EQ(last->m_nFlags.load(), FIBER_FLAG_POOLED);
    EXPECT_EQ(last->m_nRefCount.load(), 0u);
    taken.push_back(last);
    for (size_t i = 0; i + 1 < kPerBlock; ++i)
    {
        FiberRecord_t* record = pool.TakeRecord(spare);
        if (record != block + i)
            ADD_FAILURE() << "record " << i << " out of order";
        taken.push_back(record);
    }
    EXPECT_EQ(m_Recorder.count, 1u) << "one block serves " << kPerBlock << " records";
    // One take past a block's records allocates a second block.
    taken.push_back(pool.TakeRecord(spare));
    EXPECT_EQ(m_Recorder.count, 2u);
    EXPECT_EQ(spare.State(), 0u) << "the spare is only for the time before the allocator";
    for (FiberRecord_t* record : taken)
        Recycle(record);
}

TEST_F(FiberPoolTest, BeforeTheAllocatorTheSpareServesOnceAndThenOnlyAFreedRecord)
{
    CFiberPoolState pool;
    COrderedStatic<FiberSpareRecord_t> spare;
    // A record from the process's pool that the helper thread later pushes onto this test pool's
    // free list.
    FiberRecord_t* const freed = Fiber_Create(0, 0);
    m_Recorder.count = 0;
    // go lets the freer start watching the lock; allocatorBack keeps it alive until g_pAllocator
    // is restored.
    std::atomic<bool> go{false}, allocatorBack{false};
    const uint32_t mainId = Thread_GetCurrentThreadId();
    std::thread freer(
        [&]
        {
            // The second take holds the pool's lock once it found nothing free: push only then,
            // so that it is waiting for this record.
            while (!go.load() || pool.m_Lock.m_nOwnerThreadId.load() != mainId)
                std::this_thread::yield();
            pool.m_FreeRecords.Push(freed);
            // The thread's end frees its state through the allocator: not while the test holds
            // g_pAllocator at null, or the two threads race on it.
            while (!allocatorBack.load())
                std::this_thread::yield();
        });

    // With no allocator, the first take is served from the spare static storage, which constructs
    // it.
    g_pAllocator = nullptr;
    FiberRecord_t* first = pool.TakeRecord(spare);
    EXPECT_EQ(first, &spare.Storage()->m_Record);
    EXPECT_FALSE(OrderedStatic::NeverConstructed(spare.State()));
    EXPECT_EQ(first->m_nRefCount.load(), 0u);
    EXPECT_EQ(first->m_nFlags.load() & FIBER_FLAG_POOLED, 0u) << "the spare never enters the pool";

    // With the spare used and no allocator, this take must wait under the pool's lock until a
    // record is freed. The freer pushes one only once it sees that lock owned by this thread.
    g_pAllocator = nullptr;
    go.store(true);
    FiberRecord_t* second = pool.TakeRecord(spare);
    // Restored before the freer may finish, which its own comment requires.
    g_pAllocator = &m_Recorder;
    allocatorBack.store(true);
    freer.join();
    EXPECT_EQ(second, freed) << "waited for the freed record";
    EXPECT_EQ(m_Recorder.count, 0u) << "nothing allocated without an allocator";
    Recycle(second);
    // Releases the spare that the first take constructed.
    spare.Release();
}

// Adapter that lets CountEntry serve as an entry taking a value; the value is ignored.
uint64_t CountEntryWithValue(void* arg, uint64_t)
{
    return CountEntry(arg);
}

TEST(FiberTest, AReusedRecordStartsClean)
{
    FiberRecord_t* record = Fiber_Create(2, 0);
    int runs = 0;
    ASSERT_TRUE(Fiber_SetEntryWithValue(record, &CountEntryWithValue, &runs));
    // Every field a reuse must reset is dirtied: an entry that never ran, a wait predicate and
    // argument, STARTED and the previous link.
    record->m_pfnWaitPredicate = [](void*) { return false; };
    record->m_pWaitArg = &runs;
    record->m_nFlags.fetch_or(FIBER_FLAG_STARTED);
    record->m_pPrevious = record;
    Fiber_Release(record); // released without ever running

    std::vector<FiberRecord_t*> others;
    FiberRecord_t* again = nullptr;
    // Records are taken until the released one comes back, up to 100000 tries. The others are held
    // so they cannot come back first, and are released afterwards.
    while (others.size() < 100000)
    {
        FiberRecord_t* next = Fiber_Create(0, 0);
        if (next == record)
        {
            again = next;
            break;
        }
        others.push_back(next);
    }
    for (FiberRecord_t* other : others)
        Fiber_Release(other);
    ASSERT_EQ(again, record);
    // The reused record has only POOLED set and null entry, wait and previous fields, so resuming
    // it runs nothing and runs stays 0.
    EXPECT_EQ(again->m_nFlags.load(), FIBER_FLAG_POOLED);
    EXPECT_EQ(again->m_pfnEntry, nullptr);
    EXPECT_EQ(again->m_pEntryArg, nullptr);
    EXPECT_EQ(again->m_pfnWaitPredicate, nullptr);
    EXPECT_EQ(again->m_pWaitArg, nullptr);
    EXPECT_EQ(again->m_pPrevious, nullptr);
    EXPECT_TRUE(Fiber_Resume(again, 0));
    EXPECT_EQ(runs, 0);
    ReleaseLast(again);
}

// ---- threads --------------------------------------------------------------------------------------------

TEST(FiberTest, ConvertingAThreadAndTheAttachHook)
{
    // A plain std::thread has no fiber record until it is converted.
    std::thread(
        []
        {
            EXPECT_EQ(Fiber_GetCurrent(), nullptr) << "a thread the library did not start";
            EXPECT_TRUE(Fiber_IsOnLargeStack()) << "no fibers: any code runs where it is";
            FiberRecord_t* own = nullptr;
            // Conversion returns the new native record through the out parameter; that record
            // spans this thread's stack and names it as owner.
            Fiber_EnsureThreadRecord(&own);
            ASSERT_NE(own, nullptr);
            EXPECT_EQ(Fiber_GetCurrent(), own);
            EXPECT_EQ(own->m_nFlags.load(), FIBER_FLAG_NATIVE | FIBER_FLAG_POOLED);
            EXPECT_EQ(own->m_nOwnerThreadId, Thread_GetCurrentThreadId());
            const uint64_t local = LocalAddress();
            EXPECT_LE(own->m_nStackLow, local);
            EXPECT_GT(own->m_nStackHigh, local);
            EXPECT_TRUE(Fiber_IsOnLargeStack()) << "on the native record";

            // Preset to a non-null sentinel, so the check shows that a second conversion writes
            // null.
            FiberRecord_t* second = reinterpret_cast<FiberRecord_t*>(1);
            Fiber_EnsureThreadRecord(&second);
            EXPECT_EQ(second, nullptr) << "already converted: nothing made";
            // On a converted thread, attach with true adds a reference and attach with false drops
            // one.
            Fiber_OnThreadAttach(nullptr, true);
            EXPECT_EQ(own->m_nRefCount.load(), 2u) << "attach on a converted thread adds a reference";
            Fiber_OnThreadAttach(nullptr, false);
            EXPECT_EQ(own->m_nRefCount.load(), 1u);
            // Dropping the last reference clears the current record and the NATIVE flag, leaving
            // only POOLED.
            Fiber_Release(own);
            EXPECT_EQ(Fiber_GetCurrent(), nullptr) << "the last reference ends the conversion";
            EXPECT_EQ(own->m_nFlags.load(), FIBER_FLAG_POOLED);

            // On a thread without a record, attach converts it with a single reference, and the
            // matching detach ends the conversion again.
            Fiber_OnThreadAttach(nullptr, true);
            FiberRecord_t* attached = Fiber_GetCurrent();
            ASSERT_NE(attached, nullptr) << "attach converts a thread without a record";
            EXPECT_EQ(attached->m_nRefCount.load(), 1u);
            Fiber_OnThreadAttach(nullptr, false);
            EXPECT_EQ(Fiber_GetCurrent(), nullptr);
        })
        .join();
}

// A CThread whose Run records the current fiber record and its reference count, for inspection
// after Join.
class RecordProbeThread : public CThread
{
public:
    int32_t Run() override
    {
        m_pRecord = Fiber_GetCurrent();
        m_nRefs = m_pRecord ? m_pRecord->m_nRefCount.load() : 0;
        return 0;
    }
    FiberRecord_t* m_pRecord = nullptr;
    uint32_t m_nRefs = 0;
};

TEST(FiberTest, AStartedThreadRunsOnItsOwnRecordUntilItEnds)
{
    RecordProbeThread thread;
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(thread.Join());
    ASSERT_NE(thread.m_pRecord, nullptr);
    EXPECT_EQ(thread.m_nRefs, 2u) << "the start routine's and the attach hook's";
    // After Join both references have been given back and the record is no longer native.
    EXPECT_EQ(thread.m_pRecord->m_nRefCount.load(), 0u) << "both given back";
    EXPECT_EQ(thread.m_pRecord->m_nFlags.load() & FIBER_FLAG_NATIVE, 0u);
}

TEST(FiberTest, TheModuleStaticsAreBuiltAndPublished)
{
    EXPECT_EQ(g_pFiberJobPool, FiberJobPool_Get());
    // The main record lives inside the pool state itself; it is native, owned by the main thread
    // and never POOLED.
    FiberRecord_t* main = &FiberPoolState_Get()->m_MainRecord;
    EXPECT_NE(main->m_nFlags.load() & FIBER_FLAG_NATIVE, 0u);
    EXPECT_EQ(main->m_nFlags.load() & FIBER_FLAG_POOLED, 0u);
    EXPECT_EQ(main->m_nOwnerThreadId, Thread_GetMainThreadId());
    // That record is current only when the test runs on the main thread.
    if (Thread_GetCurrentThreadId() == Thread_GetMainThreadId())
    {
        EXPECT_EQ(Fiber_GetCurrent(), main);
    }
}

// ---- waiting ------------------------------------------------------------------------------------------

struct Waiter
{
    // self is the waiting fiber and ready its condition. afterWait counts passes after the wait
    // returned, and predicateCleared shows whether the wait fields were reset before the entry
    // went on.
    FiberRecord_t* self = nullptr;
    std::atomic<bool> ready{false};
    int afterWait = 0;
    bool predicateCleared = false;
};

// Wait predicate: reads the atomic flag its argument points to.
bool IsReady(void* arg)
{
    return static_cast<std::atomic<bool>*>(arg)->load();
}

// Entry that waits on the Waiter's flag, then records whether the wait fields were cleared and
// counts one pass.
uint64_t WaitForReady(void* arg)
{
    auto* waiter = static_cast<Waiter*>(arg);
    Fiber_WaitUntil(waiter->self, &IsReady, &waiter->ready);
    waiter->predicateCleared = !waiter->self->m_pfnWaitPredicate && !waiter->self->m_pWaitArg;
    ++waiter->afterWait;
    return 0;
}

TEST(FiberTest, AFiberWaitYieldsOnceAndRunsWhenItsPredicateHolds)
{
    Waiter waiter;
    waiter.ready.store(true); // not tested first: the fiber yields all the same
    waiter.self = Fiber_Create(5, 0);
    ASSERT_TRUE(Fiber_SetEntry(waiter.self, &WaitForReady, &waiter));
    // The first resume stops at the wait and leaves IsReady stored as the record's predicate,
    // although the flag was already true.
    EXPECT_FALSE(Fiber_Resume(waiter.self, 0));
    EXPECT_EQ(waiter.afterWait, 0);
    EXPECT_EQ(waiter.self->m_pfnWaitPredicate, &IsReady);

    waiter.ready.store(false);
    // With the condition false, the fiber is not runnable.
    EXPECT_FALSE(Fiber_IsRunnable(waiter.self));
    // From code that does not run on the fiber's stack the wait does nothing.
    Fiber_WaitUntil(waiter.self, &IsReady, nullptr);
    // The call from outside changed nothing: the wait argument is still the fiber's own flag, not
    // the null passed.
    EXPECT_EQ(waiter.self->m_pWaitArg, &waiter.ready);
    waiter.ready.store(true);
    // A claim makes the fiber unrunnable even while its predicate holds; unclaiming clears CLAIMED
    // and makes it runnable again.
    Fiber_Claim(waiter.self);
    EXPECT_FALSE(Fiber_IsRunnable(waiter.self)) << "claimed elsewhere";
    Fiber_Unclaim(waiter.self);
    EXPECT_TRUE(Fiber_IsRunnable(waiter.self));
    EXPECT_EQ(waiter.self->m_nFlags.load() & FIBER_FLAG_CLAIMED, 0u);

    // Resuming now returns from the wait, which has cleared the predicate and its argument, and
    // the entry finishes.
    EXPECT_TRUE(Fiber_Resume(waiter.self, 0));
    EXPECT_EQ(waiter.afterWait, 1);
    EXPECT_TRUE(waiter.predicateCleared);
    ReleaseLast(waiter.self);
}

// Declared ahead so that Counter::Make can name it.
uint64_t CountAndYield(void* arg);

// A fiber that counts a step, yields, and so on, then counts a last step and ends.
struct Counter
{
    // Makes a class-5 fiber that runs CountAndYield on this Counter, which must outlive the fiber
    // because the entry reads it by pointer; false if either step fails.
    bool Make(std::atomic<int>* counted, int yieldCount)
    {
        self = Fiber_Create(5, 0);
        count = counted;
        yields = yieldCount;
        return self && Fiber_SetEntry(self, &CountAndYield, this);
    }
    FiberRecord_t* self = nullptr;
    std::atomic<int>* count = nullptr;
    int yields = 0;
};

// With yields set to n, it adds n+1 in all, one step before each yield and one before returning,
// so it finishes on the (n+1)-th resume.
uint64_t CountAndYield(void* arg)
{
    auto* counter = static_cast<Counter*>(arg);
    for (int i = 0; i < counter->yields; ++i)
    {
        counter->count->fetch_add(1);
        Fiber_SwitchOut(counter->self);
    }
    counter->count->fetch_add(1);
    return 0;
}

// The argument is a pair of the counter and a target; the predicate holds once the count has
// reached the target.
bool CountReaches(void* arg)
{
    const auto* target = static_cast<const std::pair<std::atomic<int>*, int>*>(arg);
    return target->first->load() >= target->second;
}

TEST(FiberTest, ANativeWaitRunsReadyFibersAndGivesBackTheOneItHolds)
{
    FiberRecord_t* native = Fiber_GetCurrent();
    ASSERT_NE(native, nullptr);
    CFiberJobPool* pool = FiberJobPool_Get();
    // FindRunnableFiber gives null when nothing is queued, so the pool must begin empty.
    ASSERT_EQ(pool->FindRunnableFiber(nullptr), nullptr) << "the job pool starts empty";

    std::atomic<int> count{0};
    std::pair<std::atomic<int>*, int> target{&count, 0};
    Fiber_WaitUntil(native, &CountReaches, &target); // holds already: returns at once
    // A null predicate also returns without blocking.
    Fiber_WaitUntil(native, nullptr, nullptr);

    Counter counters[3];
    for (Counter& counter : counters)
    {
        // Three fibers with 2 yields each add 3 steps apiece, 9 in all, and each is queued with
        // the pool.
        ASSERT_TRUE(counter.Make(&count, 2));
        pool->MakeFiberReady(counter.self, true);
    }
    // All three run to their end (9 steps) on this thread while it waits.
    target.second = 9;
    // While waiting natively, the thread runs the queued fibers until all three have finished and
    // the count reaches 9, leaving the pool empty.
    Fiber_WaitUntil(native, &CountReaches, &target);
    EXPECT_EQ(count.load(), 9);
    EXPECT_EQ(pool->FindRunnableFiber(nullptr), nullptr);

    // A fiber that yielded back to the waiting thread when the wait ends goes back to the queue.
    Counter last;
    ASSERT_TRUE(last.Make(&count, 1));
    last.self->m_nRefCount.fetch_add(1); // the test's own, beside the queue's
    pool->MakeFiberReady(last.self, true);
    // The last fiber adds 1 and yields, which reaches 10 and ends the wait while it is still
    // unfinished. The wait must put it back in the queue with the queue's reference kept, so the
    // count stays 2.
    target.second = 10;
    Fiber_WaitUntil(native, &CountReaches, &target);
    EXPECT_EQ(last.self->m_nRefCount.load(), 2u);
    // Taking it back from the pool takes over the queue's reference, which the first release below
    // gives back. Resuming then adds the final step, giving 11.
    FiberRecord_t* back = pool->FindRunnableFiber(nullptr);
    EXPECT_EQ(back, last.self) << "not lost";
    EXPECT_NE(last.self->m_nFlags.load() & FIBER_FLAG_STARTED, 0u);
    EXPECT_TRUE(Fiber_Resume(last.self, 0));
    EXPECT_EQ(count.load(), 11);
    Fiber_Release(last.self);
    ReleaseLast(last.self);
}

// ---- completion -------------------------------------------------------------------------------------

TEST(FiberTest, AFinishWakesTheWaitersQueuedBeforeItAndLeavesLaterOnesForTheNext)
{
    std::atomic<int> count{0};
    Counter counter;
    ASSERT_TRUE(counter.Make(&count, 1));
    // The first resume counts 1 and yields, so the fiber is started but unfinished.
    EXPECT_FALSE(Fiber_Resume(counter.self, 0));

    // These waiters are queued before the finish, so the next resume, which ends the fiber, must
    // signal each of them.
    FiberWaiterNode_t* early[3];
    for (FiberWaiterNode_t*& node : early)
    {
        node = FiberWaiter_Create();
        counter.self->m_CompletionQueue.Push(node);
    }
    EXPECT_TRUE(Fiber_Resume(counter.self, 0));
    for (FiberWaiterNode_t* node : early)
    {
        EXPECT_TRUE(node->m_Event.Check());
        EXPECT_EQ(node->m_pNext.load(), nullptr) << "the end mark is cleared";
        node->m_Event.Reset();
    }
    EXPECT_EQ(counter.self->m_CompletionQueue.m_pHead.load(), nullptr);
    // After the finish the queue is empty: the head is null and the tail points back at the head.
    EXPECT_EQ(counter.self->m_CompletionQueue.m_pTail.load(), &counter.self->m_CompletionQueue.m_pHead);

    // A waiter pushed after the finish stays unsignalled until the fiber gets a new entry and
    // finishes again; yields set to 0 make that run finish at once.
    FiberWaiterNode_t* late = FiberWaiter_Create();
    counter.self->m_CompletionQueue.Push(late);
    EXPECT_FALSE(late->m_Event.Check());
    counter.yields = 0;
    ASSERT_TRUE(Fiber_SetEntry(counter.self, &CountAndYield, &counter));
    EXPECT_TRUE(Fiber_Resume(counter.self, 0));
    EXPECT_TRUE(late->m_Event.Check()) << "woken by the next finish";
    late->m_Event.Reset();
    for (FiberWaiterNode_t* node : early)
        FiberWaiter_Free(node);
    FiberWaiter_Free(late);
    ReleaseLast(counter.self);
}

// The waiters linked in a completion queue so far; pushes may go on meanwhile (the nodes stay
// until the fiber finishes).
std::vector<FiberWaiterNode_t*> QueuedWaiters(const FiberQueue_t& queue)
{
    std::vector<FiberWaiterNode_t*> nodes;
    // Each node begins with its FiberLink_t, so casting the node to the link reads the next
    // pointer.
    for (void* node = queue.m_pHead.load(); node; node = static_cast<FiberLink_t*>(node)->load())
        nodes.push_back(static_cast<FiberWaiterNode_t*>(node));
    return nodes;
}

TEST(FiberConcurrent, JoinersOnOtherThreadsWakeWhenTheFiberFinishes)
{
    // 20 rounds of 4 joiners each, so joined must reach 80.
    constexpr int kRounds = 20;
    constexpr int kJoiners = 4;
    std::atomic<int> count{0};
    std::atomic<int> joined{0};
    for (int round = 0; round < kRounds; ++round)
    {
        Counter counter;
        ASSERT_TRUE(counter.Make(&count, 1));
        EXPECT_FALSE(Fiber_Resume(counter.self, 0));
        std::vector<std::thread> joiners;
        for (int i = 0; i < kJoiners; ++i)
        {
            joiners.emplace_back(
                [&, i]
                {
                    // Half of them on fiber records of their own, half on pool nodes.
                    FiberRecord_t* own = nullptr;
                    // Odd-numbered joiners convert their thread first; for the others own stays
                    // null and is passed to Fiber_Release as it is.
                    if (i % 2)
                        Fiber_EnsureThreadRecord(&own);
                    Fiber_Join(counter.self);
                    joined.fetch_add(1);
                    Fiber_Release(own);
                });
        }
        // Every joiner in the fiber's completion queue before it finishes; those without a record
        // (which block on their node's event, where the others run fibers while they wait)
        // asleep there, where the events say so.
        std::vector<FiberWaiterNode_t*> queued;
        // Spin until all four joiners' nodes are linked in the completion queue.
        while ((queued = QueuedWaiters(counter.self->m_CompletionQueue)).size() < kJoiners)
            std::this_thread::yield();
        // Then wait until exactly two joiners sleep on their node's events. A negative result from
        // SleepingWaits ends the wait at once.
        EXPECT_TRUE(testsupport::YieldUntil(
            [&]
            {
                int asleep = 0;
                for (FiberWaiterNode_t* node : queued)
                {
                    const int sleeping = testsupport::SleepingWaits(node->m_Event.GetHandle());
                    if (sleeping < 0)
                        return true;
                    asleep += sleeping;
                }
                return asleep == kJoiners / 2;
            }));
        // The second resume finishes the fiber and must wake all four joiners.
        EXPECT_TRUE(Fiber_Resume(counter.self, 0));
        for (std::thread& joiner : joiners)
            joiner.join();
        Fiber_Join(counter.self); // finished: at once
        ReleaseLast(counter.self);
    }
    EXPECT_EQ(joined.load(), kRounds * kJoiners);
}

// ---- the large stack ----------------------------------------------------------------------------------

struct LargeStackProbe
{
    // Filled in by the entries: whether the fiber saw itself on the large stack, where deep and
    // nested code ran, the buffer checksum, and, with migrate, where deep code ran after the fiber
    // was resumed again.
    FiberRecord_t* self = nullptr;
    // Starts true, so a false reading shows that the entry ran and found itself off the large
    // stack.
    bool onLargeStackInFiber = true;
    uint64_t deepLocal = 0;
    bool nestedOnLargeStack = false;
    uint64_t nestedLocal = 0;
    uint64_t deepSum = 0;
    uint64_t afterMigrationLocal = 0;
    bool migrate = false;
};

// Called from DeepWork while already on the large stack: records its position and returns 5, which
// DeepWork turns into 6.
uint64_t NestedDeepWork(void* arg)
{
    auto* probe = static_cast<LargeStackProbe*>(arg);
    probe->nestedLocal = LocalAddress();
    probe->nestedOnLargeStack = Fiber_IsOnLargeStack();
    return 5;
}

// A frame far larger than a 2 KB fiber stack.
uint64_t DeepWork(void* arg)
{
    auto* probe = static_cast<LargeStackProbe*>(arg);
    // A 16 KB frame, eight times the 2 KB stack of a class-1 fiber; volatile keeps every write and
    // read in memory.
    volatile unsigned char buffer[16384];
    for (size_t i = 0; i < sizeof(buffer); ++i)
        buffer[i] = static_cast<unsigned char>(i);
    uint64_t sum = 0;
    for (size_t i = 0; i < sizeof(buffer); i += 512)
        sum += buffer[i];
    probe->deepLocal = reinterpret_cast<uint64_t>(&buffer[0]);
    probe->deepSum = sum;
    // A nested call made from the large stack runs in place, and its result gets 1 added.
    return Fiber_RunOnLargeStack(&NestedDeepWork, probe) + 1;
}

// Entry: notes whether it starts on the large stack and runs DeepWork there. With migrate, it also
// yields once and repeats DeepWork after the next resume, recording where that frame lay.
uint64_t SmallFiber(void* arg)
{
    auto* probe = static_cast<LargeStackProbe*>(arg);
    probe->onLargeStackInFiber = Fiber_IsOnLargeStack();
    Fiber_RunOnLargeStack(&DeepWork, probe);
    if (probe->migrate)
    {
        Fiber_SwitchOut(probe->self);
        probe->afterMigrationLocal = 0;
        Fiber_RunOnLargeStack(&DeepWork, probe);
        probe->afterMigrationLocal = probe->deepLocal;
    }
    return 0;
}

// Recomputes DeepWork's checksum the same way, without any fiber.
uint64_t ExpectedDeepSum()
{
    uint64_t sum = 0;
    for (size_t i = 0; i < 16384; i += 512)
        sum += static_cast<unsigned char>(i);
    return sum;
}

TEST(FiberTest, DeepCodeOfASmallFiberRunsOnTheThreadsOwnStack)
{
    EXPECT_TRUE(Fiber_IsOnLargeStack()) << "on the native record";
    LargeStackProbe outside;
    // When already on the large stack, the call runs the function in place and returns its result.
    EXPECT_EQ(Fiber_RunOnLargeStack(&NestedDeepWork, &outside), 5u) << "in place";
    EXPECT_TRUE(outside.nestedOnLargeStack);

    LargeStackProbe probe;
    // Class 1 gives a 2 KB stack, far too small for DeepWork's frame.
    probe.self = Fiber_Create(1, 0);
    ASSERT_TRUE(Fiber_SetEntry(probe.self, &SmallFiber, &probe));
    const uint64_t here = LocalAddress();
    FiberRecord_t* native = Fiber_GetCurrent();
    EXPECT_TRUE(Fiber_Resume(probe.self, 0));
    EXPECT_FALSE(probe.onLargeStackInFiber);
    EXPECT_EQ(probe.deepSum, ExpectedDeepSum());
    EXPECT_LT(probe.deepLocal, here - 1464) << "below the point of the switch";
    // The deep frame lies on the calling thread's own stack, above its low end.
    EXPECT_GE(probe.deepLocal, native->m_nStackLow);
    EXPECT_TRUE(probe.nestedOnLargeStack);
    // The nested call ran in place, within a few KB of the deep frame.
    EXPECT_LT(probe.nestedLocal, probe.deepLocal + 16384 + 4096) << "nested: run in place";
    EXPECT_GT(probe.nestedLocal, probe.deepLocal - 4096);
    EXPECT_TRUE(Fiber_IsOnLargeStack());
    ReleaseLast(probe.self);
}

TEST(FiberTest, AThreadWithoutARecordIsConvertedForTheResume)
{
    LargeStackProbe probe;
    probe.self = Fiber_Create(1, 0);
    ASSERT_TRUE(Fiber_SetEntry(probe.self, &SmallFiber, &probe));
    std::thread(
        [&]
        {
            // This thread has no record: the resume converts it for the call, lends its stack to
            // the fiber's deep code and ends the conversion afterwards.
            const uint64_t here = LocalAddress();
            EXPECT_TRUE(Fiber_Resume(probe.self, 0));
            EXPECT_FALSE(probe.onLargeStackInFiber) << "the fiber has this thread's stack for deep code";
            EXPECT_LT(probe.deepLocal, here);
            // Within 1 MB below this thread's local, so the deep frame was on this thread's stack.
            EXPECT_GT(probe.deepLocal, here - 0x100000);
            EXPECT_EQ(Fiber_GetCurrent(), nullptr) << "converted only for the time of the resume";
        })
        .join();
    EXPECT_EQ(probe.deepSum, ExpectedDeepSum());
    ReleaseLast(probe.self);
}

TEST(FiberConcurrent, AFiberResumedOnAnotherThreadUsesThatThreadsLargeStack)
{
    LargeStackProbe probe;
    probe.migrate = true;
    // Class 2 with migrate: the first thread runs the first DeepWork and the yield, and the second
    // thread resumes the fiber and runs DeepWork again.
    probe.self = Fiber_Create(2, 0);
    ASSERT_TRUE(Fiber_SetEntry(probe.self, &SmallFiber, &probe));
    uint64_t firstThread = 0;
    uint64_t secondThread = 0;
    std::thread(
        [&]
        {
            firstThread = LocalAddress();
            // false, because the fiber yielded and waits to go on.
            EXPECT_FALSE(Fiber_Resume(probe.self, 0));
        })
        .join();
    std::thread(
        [&]
        {
            secondThread = LocalAddress();
            EXPECT_TRUE(Fiber_Resume(probe.self, 0));
            EXPECT_EQ(Fiber_GetCurrent(), nullptr);
        })
        .join();
    // The second DeepWork's frame lies within 1 MB below the second thread's local, so deep code
    // used the stack of the thread that resumed the fiber.
    EXPECT_LT(probe.afterMigrationLocal, secondThread);
    EXPECT_GT(probe.afterMigrationLocal, secondThread - 0x100000)
        << "the second thread's stack, not the first's";
    EXPECT_EQ(probe.deepSum, ExpectedDeepSum());
    ReleaseLast(probe.self);
}

// ---- logging from a small fiber ------------------------------------------------------------------------

// Records where each message arrived.
class StackRecordingListener : public testsupport::CCapturingListener
{
public:
    // Notes the stack position at which each message reaches the listener, then passes the message
    // on to the capturing base.
    void Log(const LogMessageContext_t* context, const char* text) override
    {
        m_Locals.push_back(LocalAddress());
        CCapturingListener::Log(context, text);
    }
    std::vector<uint64_t> m_Locals;
};

struct DeepLogging
{
    CLoggingSystem* system;
    LogChannelId_t channel;
    FiberRecord_t* self;
    // Starts at LR_ABORT, so a stale value cannot pass for the LR_CONTINUE the test expects.
    LogResponse_t response = LR_ABORT;
};

// Variadic front end that hands its arguments to LogDirect as a va_list pointer at message
// severity; va_end runs only after LogDirect has returned.
LogResponse_t LogFormatted(DeepLogging* logging, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const LogResponse_t response = logging->system->LogDirect(logging->channel, LS_MESSAGE, nullptr, 0,
                                                              LOG_COLOR_UNSPECIFIED, format, &args);
    va_end(args);
    return response;
}

// Entry that logs one formatted message and keeps the response.
uint64_t LogFromTheFiber(void* arg)
{
    auto* logging = static_cast<DeepLogging*>(arg);
    logging->response = LogFormatted(logging, "deep %s %d\n", "message", 2048);
    return 0;
}

TEST(FiberTest, DeepLoggingFromATwoKilobyteFiberRunsOnTheLargeStack)
{
    auto system = std::make_unique<CLoggingSystem>();
    StackRecordingListener listener;
    testsupport::CScriptedPolicy policy;
    ILoggingListener* listeners[] = {&listener};
    ASSERT_TRUE(system->SetListenerStack(0, listeners, 1, &policy));
    DeepLogging logging{system.get(),
                        system->RegisterLoggingChannel("FiberDeep", nullptr, 0, 2, LOG_COLOR_UNSPECIFIED),
                        Fiber_Create(1, 4)};
    ASSERT_EQ(logging.self->m_nStackHigh - logging.self->m_nStackLow, 2048u);
    ASSERT_TRUE(Fiber_SetEntry(logging.self, &LogFromTheFiber, &logging));

    const uint64_t here = LocalAddress();
    EXPECT_TRUE(Fiber_Resume(logging.self, 0));
    EXPECT_EQ(logging.response, LR_CONTINUE);
    ASSERT_EQ(listener.Texts(), std::vector<std::string>{"deep message 2048\n"});
    ASSERT_EQ(listener.m_Locals.size(), 1u);
    // The listener ran below the switch point on the thread's own stack, not on the 2 KB fiber
    // stack.
    EXPECT_LT(listener.m_Locals[0], here - 1464) << "below the point where the thread switched";
    EXPECT_GE(listener.m_Locals[0], Fiber_GetCurrent()->m_nStackLow);
    // The fiber's own stack was not outgrown: its lowest words still hold their paint.
    const uint64_t low = logging.self->m_nStackLow;
    uint64_t untouched = 0;
    // Counts bytes from the stack's low end while the words still hold paint; at least 256 such
    // bytes show the fiber never came near filling its stack.
    while (untouched < 2048 && *reinterpret_cast<const uint32_t*>(low + untouched) == FIBER_PAINT_VALUE)
        untouched += 4;
    EXPECT_GE(untouched, 256u);
    ReleaseLast(logging.self);
}

// ---- a heap that fails ------------------------------------------------------------------------------------

// Takes every free record and waiter node while the heap fails, so that the next of either needs
// a new block; gives them back at the end. They are chained through their own links: nothing is
// allocated while the heap fails.
class DrainedFiberPools
{
public:
    // Fails every allocation from the first on, then takes records and nodes until Fiber_Create
    // and FiberWaiter_Create return null, linking each one through its own m_pNext.
    explicit DrainedFiberPools(testsupport::CountdownFailingAlloc& allocator)
    {
        allocator.Arm(1, testsupport::CountdownFailingAlloc::kFromTheNthOn);
        while (FiberRecord_t* record = Fiber_Create(0, 0))
        {
            record->m_pNext.store(m_pRecords);
            m_pRecords = record;
        }
        while (FiberWaiterNode_t* node = FiberWaiter_Create())
        {
            node->m_pNext.store(m_pNodes);
            m_pNodes = node;
        }
        allocator.Disarm();
    }
    // Each link is cleared before its item is given back, so the item returns to its pool
    // unlinked.
    ~DrainedFiberPools()
    {
        while (FiberRecord_t* record = m_pRecords)
        {
            m_pRecords = static_cast<FiberRecord_t*>(record->m_pNext.exchange(nullptr));
            Fiber_Release(record);
        }
        while (FiberWaiterNode_t* node = m_pNodes)
        {
            m_pNodes = static_cast<FiberWaiterNode_t*>(node->m_pNext.exchange(nullptr));
            FiberWaiter_Free(node);
        }
    }
    DrainedFiberPools(const DrainedFiberPools&) = delete;
    DrainedFiberPools& operator=(const DrainedFiberPools&) = delete;

private:
    FiberRecord_t* m_pRecords = nullptr;
    FiberWaiterNode_t* m_pNodes = nullptr;
};

using FiberOutOfMemory = testsupport::AllocatorSwapFixture<testsupport::CountdownFailingAlloc>;

// Size of one waiter node block: a 64-bit word followed by FIBER_WAITER_BLOCK_NODES nodes; it is
// passed to Arm with the failure mode.
constexpr uint64_t kWaiterBlockBytes =
    sizeof(uint64_t) + FIBER_WAITER_BLOCK_NODES * sizeof(FiberWaiterNode_t);

// A thread without a fiber record waits on a node from the waiter pool. The lock and the join
// have no failure result: a block that fails is reported (under a debugger, so that the report
// returns) and asked for again.
TEST_F(FiberOutOfMemory, AWaiterNodeThatFailsIsReportedAndTriedAgain)
{
    // Runs once with a mutex lock and once with a join, each from a thread without a fiber record.
    for (const bool join : {false, true})
    {
        SCOPED_TRACE(join ? "join" : "mutex lock");
        std::atomic<int> count{0};
        Counter counter;
        ASSERT_TRUE(counter.Make(&count, 1));
        EXPECT_FALSE(Fiber_Resume(counter.self, 0)); // started, and waiting to go on
        FiberAwareMutex_t mutex;
        // The pools are emptied, so the waiter's node needs a new block.
        DrainedFiberPools drained(m_Recorder);
        testsupport::ScopedHooks hooks;
        // With a pretended debugger the report returns and is counted as a break in hooks, so the
        // retry can go on.
        hooks.PretendDebugger(true);
        // Only the first allocation of a waiter block fails; the retry is then served.
        m_Recorder.Arm(1, testsupport::CountdownFailingAlloc::kOnlyTheNth, kWaiterBlockBytes);
        std::thread waiter(
            [&]
            {
                if (join)
                {
                    Fiber_Join(counter.self);
                    EXPECT_EQ(count.load(), 2) << "woken by the finish";
                }
                else
                {
                    mutex.Lock();
                    mutex.Unlock();
                }
            });
        // For the join, the fiber must not finish before the joiner's node is queued, or the join
        // would return without ever needing a node.
        if (join)
        {
            EXPECT_TRUE(testsupport::YieldUntil(
                [&] { return !QueuedWaiters(counter.self->m_CompletionQueue).empty(); }));
        }
        EXPECT_TRUE(Fiber_Resume(counter.self, 0));
        waiter.join();
        m_Recorder.Disarm();
        // Exactly one failed allocation and exactly one report.
        EXPECT_EQ(m_Recorder.Failed(), 1);
        EXPECT_EQ(hooks.m_Breaks, 1);
        ReleaseLast(counter.self);
    }
}

// A thread that resumes a fiber is converted for the time of the call. The conversion has no
// failure result: a record block that fails is reported and asked for again, and the fiber still
// gets the thread's stack for its deep code.
TEST_F(FiberOutOfMemory, AConversionThatFailsIsReportedAndTriedAgain)
{
    LargeStackProbe probe;
    probe.self = Fiber_Create(1, 0);
    ASSERT_TRUE(Fiber_SetEntry(probe.self, &SmallFiber, &probe));
    {
        // Records are drained, so converting the resuming thread needs a new record block, and the
        // first request for one fails.
        DrainedFiberPools drained(m_Recorder);
        testsupport::ScopedHooks hooks;
        hooks.PretendDebugger(true);
        m_Recorder.Arm(1, testsupport::CountdownFailingAlloc::kOnlyTheNth, FIBER_RECORD_BLOCK_BYTES);
        std::thread([&] { EXPECT_TRUE(Fiber_Resume(probe.self, 0)); }).join();
        m_Recorder.Disarm();
        EXPECT_EQ(m_Recorder.Failed(), 1);
        EXPECT_EQ(hooks.m_Breaks, 1);
    }
    EXPECT_FALSE(probe.onLargeStackInFiber) << "the fiber had this thread's stack for deep code";
    EXPECT_EQ(probe.deepSum, ExpectedDeepSum());
    ReleaseLast(probe.self);
}

// Start routine for the raw thread; its result is not checked.
uint32_t ReturnSeven(void*)
{
    return 7;
}

// Without a debugger a started thread that cannot be converted ends the process with the report.
TEST(FiberOutOfMemoryDeathTest, AStartedThreadThatCannotBeConvertedEndsInTheReport)
{
    // The threadsafe style runs the child in a fresh run of the test binary, so the failing
    // allocator and the drained pools exist only there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the child, the pools are drained, every record block from the first on fails, and a raw
    // thread is started. With no debugger, the report on that thread ends the process with code 1
    // before the wait returns, matching the out-of-memory report for that block size.
    EXPECT_EXIT(
        {
            testsupport::CountdownFailingAlloc& failing = testsupport::FailingAllocatorOfTheChild();
            DrainedFiberPools drained(failing);
            failing.Arm(1, testsupport::CountdownFailingAlloc::kFromTheNthOn, FIBER_RECORD_BLOCK_BYTES);
            HANDLE handle = Thread_CreateRaw(&ReturnSeven, nullptr, nullptr, 0, false, nullptr, 0);
            Thread_WaitHandle(handle, TT_INFINITE);
            std::_Exit(0);
        },
        testing::ExitedWithCode(1), testsupport::OutOfMemoryReport(FIBER_RECORD_BLOCK_BYTES));
}

} // namespace
