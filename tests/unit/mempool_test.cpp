/*
 * Tests CUtlMemoryPoolMT, a pool of fixed-size blocks carved out of blobs taken from the global
 * allocator, along with the red-black tree a tracked pool keeps its blocks in and the teardown of
 * the array-based pool table. Recording allocators derive from the pass-through allocator and are
 * made active per test by AllocatorSwapFixture, so tests can see blob sizes, the tag call and each
 * free, and can force failures or refusals. Layout tests pin the blob header and where blocks sit;
 * growth tests cover the fixed, increasing, once and tracked modes; stress tests share one pool
 * between threads; the tree tests check every red-black rule after each change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "support/allocator_swap.h"
#include "support/death.h"
#include "support/spin_barrier.h"
#include "vorl0/memalloc.h"
#include "vorl0/mempool.h"
#include "vorl0/mempool_internal.h"
#include "vorl0/utlrbtree.h"

namespace
{

// Records blob allocations, registrations and frees; can fail allocations and claim to track.
class PoolRecordingAlloc : public CMemPassAlloc
{
public:
    // Failed calls are counted apart and never appear in m_nAllocs or m_AllocSizes.
    void* Alloc(uint64_t size) override
    {
        if (m_bFail)
        {
            ++m_nFailed;
            return nullptr;
        }
        void* block = CMemPassAlloc::Alloc(size);
        // Sizes past kMax are dropped while m_nAllocs keeps counting.
        if (m_nAllocs < kMax)
            m_AllocSizes[m_nAllocs] = size;
        ++m_nAllocs;
        return block;
    }
    // Null frees are neither recorded nor counted, so m_nFrees counts real blocks only.
    void Free(void* block) override
    {
        if (block && m_nFrees < kMax)
            m_Freed[m_nFrees] = block;
        if (block)
            ++m_nFrees;
        CMemPassAlloc::Free(block);
    }
    // Only records the call and does not forward it.
    void TagAllocation(void* block, uint32_t tag, int32_t extra) override
    {
        ++m_nTagged;
        m_nLastTag = tag;
        m_nLastExtra = extra;
        m_pLastTagged = block;
    }
    // The tracked-mode test shows that when this answers true, a pool asked for fixed growth
    // reports tracked mode instead.
    bool IsTrackingAllocator() override { return m_bTracking; }

    static constexpr int kMax = 64;
    bool m_bFail = false;
    bool m_bTracking = false;
    int m_nFailed = 0;
    int m_nAllocs = 0;
    uint64_t m_AllocSizes[kMax] = {};
    int m_nFrees = 0;
    void* m_Freed[kMax] = {};
    int m_nTagged = 0;
    uint32_t m_nLastTag = 0;
    int32_t m_nLastExtra = 0;
    void* m_pLastTagged = nullptr;
};

using MemoryPool = testsupport::AllocatorSwapFixture<PoolRecordingAlloc>;

uintptr_t Address(void* block)
{
    return reinterpret_cast<uintptr_t>(block);
}

// Block size is raised to at least 8 and then to a multiple of the alignment: 9 at alignment 8
// gives 16, 20 at 16 gives 32. A block size of 0 forces mode 0.
TEST(MemoryPoolLayout, BlockSizeAndAlignment)
{
    const struct
    {
        int32_t blockSize;
        uint16_t alignment;
        uint32_t mode;
        uint32_t expectedSize;
        uint16_t expectedAlignment;
        uint32_t expectedMode;
    } cases[] = {
        {3, 4, 2, 8, 8, 2},   // below 8 counts as 8, both for size and alignment
        {9, 8, 2, 16, 8, 2},  // raised to the next multiple of the alignment
        {16, 0, 1, 16, 8, 1}, // alignment 0 counts as 8
        {20, 16, 2, 32, 16, 2}, {64, 64, 0, 64, 64, 0}, {0, 16, 2, 0, 16, 0}, // no block size: mode 0
    };
    for (const auto& c : cases)
    {
        CUtlMemoryPoolMT pool(c.blockSize, 4, c.alignment, c.mode, "test", 0);
        EXPECT_EQ(pool.BlockSize(), c.expectedSize) << c.blockSize;
        EXPECT_EQ(pool.Alignment(), c.expectedAlignment) << c.blockSize;
        EXPECT_EQ(pool.GrowMode(), c.expectedMode) << c.blockSize;
    }
    // The library's own static pool.
    EXPECT_EQ(g_GlobalMemoryPool.BlockSize(), 16u);
    EXPECT_EQ(g_GlobalMemoryPool.GrowCount(), 250);
    EXPECT_EQ(g_GlobalMemoryPool.Alignment(), 16u);
    EXPECT_EQ(g_GlobalMemoryPool.GrowMode(), static_cast<uint32_t>(POOL_GROW_FIXED));
}

TEST_F(MemoryPool, FixedModeCarvesBlobsInAddressOrder)
{
    // A 3-byte block becomes 8 bytes. The last constructor argument, 2, reaches TagAllocation as
    // the tag, with -1 as the extra value.
    CUtlMemoryPoolMT pool(3, 4, 4, POOL_GROW_FIXED, "test", 2);
    void* blocks[4];
    for (void*& block : blocks)
        block = pool.Alloc();
    ASSERT_EQ(m_Recorder.m_nAllocs, 1);
    // The blob request is the four 8-byte blocks plus 8 + 14 bytes; the blob-slot test's 86 and
    // 150 show the same 22 extra bytes.
    EXPECT_EQ(m_Recorder.m_AllocSizes[0], 8u + 14u + 4u * 8u);
    EXPECT_EQ(m_Recorder.m_nTagged, 1);
    EXPECT_EQ(m_Recorder.m_nLastTag, 2u);
    EXPECT_EQ(m_Recorder.m_nLastExtra, -1);
    const uintptr_t blob = Address(m_Recorder.m_pLastTagged);
    // The first block sits at the first multiple of the alignment at or after byte 12.
    EXPECT_EQ(Address(blocks[0]), (blob + 12 + 7) & ~uintptr_t{7});
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(Address(blocks[i]), Address(blocks[0]) + 8u * i);
    // The header records the blocks' bytes after the next pointer.
    uint32_t blockBytes;
    // memcpy reads the count at byte 8 with no alignment assumption: four blocks of 8 bytes give
    // 32.
    std::memcpy(&blockBytes, reinterpret_cast<char*>(blob) + 8, 4);
    EXPECT_EQ(blockBytes, 32u);
    EXPECT_EQ(pool.NumBlobs(), 1u);

    // The first blob's four blocks are used up, so this allocation makes a second blob.
    void* fifth = pool.Alloc();
    ASSERT_NE(fifth, nullptr);
    EXPECT_EQ(m_Recorder.m_nAllocs, 2);
    EXPECT_EQ(pool.NumBlobs(), 2u);
    EXPECT_EQ(pool.BlocksInUse(), 5u);
}

TEST_F(MemoryPool, IncreasingModeGrowsByTheBlobNumber)
{
    CUtlMemoryPoolMT pool(8, 32, 8, POOL_GROW_INCREASING, "test", 0);
    // Blob k holds (k + 1) * 32 blocks, so 32 + 64 + 96 allocations fill exactly three blobs, of
    // 22 + 256, 22 + 512 and 22 + 768 bytes.
    for (int i = 0; i < 32 + 64 + 96; ++i)
        ASSERT_NE(pool.Alloc(), nullptr);
    ASSERT_EQ(m_Recorder.m_nAllocs, 3);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(m_Recorder.m_AllocSizes[k], 8u + 14u + (k + 1) * 32u * 8u) << k;
}

TEST_F(MemoryPool, OnceModeStopsAfterItsBlobAndReusesFreedBlocks)
{
    CUtlMemoryPoolMT pool(24, 3, 8, POOL_GROW_ONCE, "test", 0);
    void* blocks[3];
    for (void*& block : blocks)
        ASSERT_NE(block = pool.Alloc(), nullptr);
    // A grow-once pool makes no second blob: the fourth request gets null, and only a freed block
    // can be handed out again.
    EXPECT_EQ(pool.Alloc(), nullptr);
    EXPECT_EQ(m_Recorder.m_nAllocs, 1);
    pool.Free(blocks[1]);
    EXPECT_EQ(pool.Alloc(), blocks[1]);
    EXPECT_EQ(pool.Alloc(), nullptr);

    // With a block size of 0 the pool never asks the allocator for anything.
    CUtlMemoryPoolMT empty(0, 3, 8, POOL_GROW_FIXED, "test", 0);
    EXPECT_EQ(empty.Alloc(), nullptr);
    EXPECT_EQ(m_Recorder.m_nAllocs, 1);
}

TEST_F(MemoryPool, FreedBlocksComeBackInTheOrderFreedAndCountersFollow)
{
    CUtlMemoryPoolMT pool(32, 8, 8, POOL_GROW_FIXED, "test", 0);
    void* blocks[8];
    for (void*& block : blocks)
        block = pool.Alloc();
    EXPECT_EQ(pool.BlocksInUse(), 8u);
    // Freed blocks come back first in, first out: freeing 5, 0, 7, 2 and then allocating four
    // times yields 5, 0, 7, 2.
    const int order[] = {5, 0, 7, 2};
    for (int i : order)
        pool.Free(blocks[i]);
    // A null free changes no counter.
    pool.Free(nullptr);
    EXPECT_EQ(pool.BlocksInUse(), 4u);
    for (int i : order)
        EXPECT_EQ(pool.Alloc(), blocks[i]);
    for (void* block : blocks)
        pool.Free(block);
    EXPECT_EQ(pool.BlocksInUse(), 0u);
    // The peak keeps the highest count in use, 8, after every block has gone back.
    EXPECT_EQ(pool.PeakBlocksInUse(), 8u);
    EXPECT_EQ(m_Recorder.m_nAllocs, 1);
}

// Frees made on other threads count at once, and the peak follows the blocks really out at once,
// never more.
TEST_F(MemoryPool, CountersFollowFreesOfOtherThreads)
{
    // Three threads free two blocks each and are joined one after another, leaving 4 of 10 in use.
    CUtlMemoryPoolMT pool(32, 64, 8, POOL_GROW_FIXED, "test", 0);
    std::vector<void*> blocks;
    for (int i = 0; i < 10; ++i)
        blocks.push_back(pool.Alloc());
    EXPECT_EQ(pool.PeakBlocksInUse(), 10u);
    for (int t = 0; t < 3; ++t)
    {
        std::thread freer(
            [&pool, &blocks]
            {
                pool.Free(blocks.back());
                blocks.pop_back();
                pool.Free(blocks.back());
                blocks.pop_back();
            });
        freer.join();
    }
    EXPECT_EQ(pool.BlocksInUse(), 4u);
    for (int i = 0; i < 6; ++i)
        blocks.push_back(pool.Alloc());
    EXPECT_EQ(pool.BlocksInUse(), 10u);
    // Refilling to 10 leaves the peak as it was; only the eleventh block raises it.
    EXPECT_EQ(pool.PeakBlocksInUse(), 10u);
    blocks.push_back(pool.Alloc());
    EXPECT_EQ(pool.PeakBlocksInUse(), 11u);
    for (void* block : blocks)
        pool.Free(block);
    EXPECT_EQ(pool.BlocksInUse(), 0u);
    EXPECT_EQ(pool.PeakBlocksInUse(), 11u);
}

TEST_F(MemoryPool, ClearFreesEveryBlobAndLeavesAUsablePool)
{
    CUtlMemoryPoolMT pool(16, 2, 8, POOL_GROW_FIXED, "test", 0);
    // Clearing a pool that never grew leaves both lists empty and valid.
    pool.Clear();
    EXPECT_EQ(m_Recorder.m_nFrees, 0);
    void* a = pool.Alloc();
    ASSERT_NE(a, nullptr);
    pool.Free(a);
    // With two blocks per blob, the freed block and two more blobs serve these five allocations:
    // three blobs in all.
    for (int i = 0; i < 5; ++i)
        pool.Alloc();
    ASSERT_EQ(pool.NumBlobs(), 3u);
    pool.Clear();
    // Clear gives back each blob once; the blocks inside them are not freed one by one.
    EXPECT_EQ(m_Recorder.m_nFrees, 3);
    EXPECT_EQ(pool.NumBlobs(), 0u);
    EXPECT_EQ(pool.BlocksInUse(), 0u);
    // Once more on the now empty lists, then the pool grows anew.
    pool.Clear();
    EXPECT_EQ(m_Recorder.m_nFrees, 3);
    EXPECT_NE(pool.Alloc(), nullptr);
    EXPECT_EQ(pool.NumBlobs(), 1u);
    // The pool grows from scratch after Clear: a fourth blob in total.
    EXPECT_EQ(m_Recorder.m_nAllocs, 4);
}

TEST_F(MemoryPool, FailedBlobLeavesThePoolGrowable)
{
    CUtlMemoryPoolMT pool(16, 4, 8, POOL_GROW_FIXED, "test", 0);
    m_Recorder.m_bFail = true;
    EXPECT_EQ(pool.Alloc(), nullptr);
    EXPECT_EQ(m_Recorder.m_nFailed, 1);
    // A failed blob makes no tag call and changes no counter.
    EXPECT_EQ(m_Recorder.m_nTagged, 0);
    EXPECT_EQ(pool.NumBlobs(), 0u);
    EXPECT_EQ(pool.BlocksInUse(), 0u);
    m_Recorder.m_bFail = false;
    // The grow lock was given back: the next call grows normally.
    void* block = pool.Alloc();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(pool.NumBlobs(), 1u);
    EXPECT_EQ(m_Recorder.m_nTagged, 1);
    pool.Free(block);
}

TEST_F(MemoryPool, BlobTooLargeForItsHeaderIsRefused)
{
    const struct
    {
        int32_t blockSize;
        int32_t growCount;
        uint32_t mode;
    } cases[] = {
        {0x10000, 0x10001, POOL_GROW_FIXED}, // 0x100010000 bytes would wrap to 0x10000
        {1 << 20, 8192, POOL_GROW_ONCE},     // 8 GiB
        {0x40000000, 0x7FFFFFFF, POOL_GROW_FIXED},
    };
    for (const auto& c : cases)
    {
        // Each blob's byte count would overflow the 32-bit count in its header, so the pool
        // refuses before calling the allocator, which sees neither a request nor a failure.
        CUtlMemoryPoolMT pool(c.blockSize, c.growCount, 8, c.mode, "test", 0);
        EXPECT_EQ(pool.Alloc(), nullptr) << c.blockSize;
        EXPECT_EQ(pool.NumBlobs(), 0u);
    }
    EXPECT_EQ(m_Recorder.m_nAllocs, 0);
    EXPECT_EQ(m_Recorder.m_nFailed, 0);
}

// Serves blobs through their own slots, apart from the heap's other blocks, and refuses those
// above a size; remembers which addresses it gave as blobs and where each one came back.
class BlobSlotAlloc : public CMemPassAlloc
{
public:
    // Refuses anything above m_nLargestBlob and counts the refusal; remembers up to kMax blobs it
    // gave.
    void* AllocBlob(uint64_t size) override
    {
        if (size > m_nLargestBlob)
        {
            ++m_nRefused;
            return nullptr;
        }
        void* blob = CMemPassAlloc::Alloc(size);
        if (blob && m_nBlobs < kMax)
            m_Blobs[m_nBlobs++] = {blob, size};
        return blob;
    }
    void FreeBlob(void* blob) override
    {
        if (blob && m_nBlobsFreed < kMax)
            m_BlobsFreed[m_nBlobsFreed++] = blob;
        CMemPassAlloc::Free(blob);
    }
    // Counts blobs that come back through the general Free, which the tests require to stay zero.
    void Free(void* block) override
    {
        if (IsBlob(block))
            ++m_nBlobsThroughFree;
        CMemPassAlloc::Free(block);
    }
    // Clears only the blob records; m_nRefused and m_nLargestBlob stay as set.
    void Forget()
    {
        m_nBlobs = 0;
        m_nBlobsFreed = 0;
        m_nBlobsThroughFree = 0;
    }
    bool IsBlob(const void* block) const
    {
        for (int i = 0; i < m_nBlobs; ++i)
        {
            if (m_Blobs[i].memory == block)
                return true;
        }
        return false;
    }
    // Whether the block lies wholly inside one of the blobs handed out.
    bool IsInABlob(const void* block, uint32_t blockSize) const
    {
        const uintptr_t at = Address(const_cast<void*>(block));
        for (int i = 0; i < m_nBlobs; ++i)
        {
            const uintptr_t start = Address(m_Blobs[i].memory);
            // A block must start past the 12-byte header and end within the blob's size.
            if (at >= start + 12 && at + blockSize <= start + m_Blobs[i].size)
                return true;
        }
        return false;
    }

    struct Blob
    {
        void* memory;
        uint64_t size;
    };
    static constexpr int kMax = 16;
    uint64_t m_nLargestBlob = UINT64_MAX;
    int m_nRefused = 0;
    int m_nBlobs = 0;
    Blob m_Blobs[kMax] = {};
    int m_nBlobsFreed = 0;
    void* m_BlobsFreed[kMax] = {};
    int m_nBlobsThroughFree = 0;
};

using MemoryPoolBlobSlots = testsupport::AllocatorSwapFixture<BlobSlotAlloc>;

TEST_F(MemoryPoolBlobSlots, BlobsComeFromTheBlobSlotAndGoBackThroughIt)
{
    const struct
    {
        uint32_t mode;
        int32_t allocs;
        int blobs;
    } cases[] = {
        {POOL_GROW_FIXED, 9, 3},      // 4 + 4 + 1
        {POOL_GROW_INCREASING, 9, 2}, // 4 + 8
        {POOL_GROW_ONCE, 4, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mode);
        m_Recorder.Forget();
        CUtlMemoryPoolMT pool(16, 4, 8, c.mode, "test", 2);
        for (int32_t i = 0; i < c.allocs; ++i)
        {
            void* block = pool.Alloc();
            ASSERT_NE(block, nullptr) << i;
            EXPECT_TRUE(m_Recorder.IsInABlob(block, pool.BlockSize())) << i;
        }
        ASSERT_EQ(m_Recorder.m_nBlobs, c.blobs);
        EXPECT_EQ(pool.NumBlobs(), static_cast<uint16_t>(c.blobs));
        pool.Clear();
        // Clear must return each blob through FreeBlob, and only addresses that were given as
        // blobs.
        ASSERT_EQ(m_Recorder.m_nBlobsFreed, c.blobs);
        for (int i = 0; i < c.blobs; ++i)
            EXPECT_TRUE(m_Recorder.IsBlob(m_Recorder.m_BlobsFreed[i])) << i;
        EXPECT_EQ(m_Recorder.m_nBlobsThroughFree, 0);
    }
}

TEST_F(MemoryPoolBlobSlots, ARefusedBlobGivesNullAndThePoolGoesOn)
{
    // 2 GiB and a little: a blob the allocator does not give, whatever the heap would say.
    {
        // 0x8000 blocks of 0x10000 bytes make 2 GiB plus the header, more than the 1 GiB the
        // allocator allows here.
        CUtlMemoryPoolMT huge(0x10000, 0x8000, 8, POOL_GROW_FIXED, "test", 2);
        m_Recorder.m_nLargestBlob = uint64_t{1} << 30;
        EXPECT_EQ(huge.Alloc(), nullptr);
        EXPECT_EQ(m_Recorder.m_nRefused, 1);
        EXPECT_EQ(huge.NumBlobs(), 0u);
    }

    // Blobs of 4 then 8 blocks of 16 bytes: 86 and 150 bytes; the second is refused.
    CUtlMemoryPoolMT pool(16, 4, 8, POOL_GROW_INCREASING, "test", 2);
    m_Recorder.m_nLargestBlob = 100;
    void* blocks[4];
    for (void*& block : blocks)
        ASSERT_NE(block = pool.Alloc(), nullptr);
    EXPECT_EQ(pool.Alloc(), nullptr);
    // This count includes the refusal from the huge pool above.
    EXPECT_EQ(m_Recorder.m_nRefused, 2);
    EXPECT_EQ(pool.NumBlobs(), 1u);
    EXPECT_EQ(pool.BlocksInUse(), 4u);
    // Freed blocks are handed out again, and the pool grows once blobs are given again.
    pool.Free(blocks[2]);
    // The freed block is handed out again even though the pool cannot grow.
    EXPECT_EQ(pool.Alloc(), blocks[2]);
    m_Recorder.m_nLargestBlob = UINT64_MAX;
    // With the limit lifted, the 150-byte blob is given and the pool grows to a second blob.
    void* fifth = pool.Alloc();
    ASSERT_NE(fifth, nullptr);
    EXPECT_TRUE(m_Recorder.IsInABlob(fifth, pool.BlockSize()));
    EXPECT_EQ(pool.NumBlobs(), 2u);
    EXPECT_EQ(m_Recorder.m_nBlobs, 2);
    pool.Clear();
    EXPECT_EQ(m_Recorder.m_nBlobsFreed, 2);
    EXPECT_EQ(m_Recorder.m_nBlobsThroughFree, 0);
}

TEST(MemoryPoolDeathTest, ZeroGrowCountIsFatal)
{
    // A grow count of 0 makes the constructor print the message and exit with code 1; stdout is
    // sent to stderr, where the death test matches it.
    EXPECT_EXIT(
        {
            testsupport::StdoutToStderr();
            CUtlMemoryPoolMT(16, 0, 8, POOL_GROW_FIXED, "test", 0);
        },
        testing::ExitedWithCode(1), "CUtlMemoryPoolBase: Cannot specify 0 elements to grow each time!\n");
}

TEST_F(MemoryPool, TrackedModeRecordsEachBlockInTheTree)
{
    m_Recorder.m_bTracking = true;
    {
        // With tracking on, blocks come one at a time from the allocator rather than from blobs
        // (NumBlobs stays 0), and each one is an entry in the record's tree.
        CUtlMemoryPoolMT pool(24, 4, 64, POOL_GROW_FIXED, "test", 0);
        ASSERT_EQ(pool.GrowMode(), static_cast<uint32_t>(POOL_GROW_TRACKED));
        PoolTrackingRecord_t* record = pool.TrackingRecord();
        ASSERT_NE(record, nullptr);
        std::vector<void*> blocks;
        for (int i = 0; i < 20; ++i)
        {
            void* block = pool.Alloc();
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(Address(block) % 64, 0u);
            blocks.push_back(block);
        }
        EXPECT_EQ(record->m_Tree.Count(), 20);
        EXPECT_EQ(pool.NumBlobs(), 0u);

        int stranger = 0;
        // Frees of pointers the tree does not hold are ignored, so a double free changes nothing
        // either.
        pool.Free(&stranger); // unknown: neither freed nor counted
        EXPECT_EQ(pool.BlocksInUse(), 20u);
        for (int i = 0; i < 20; i += 2)
            pool.Free(blocks[i]);
        EXPECT_EQ(pool.BlocksInUse(), 10u);
        EXPECT_EQ(record->m_Tree.Count(), 10);
        pool.Free(blocks[0]); // freed already: unknown now
        EXPECT_EQ(pool.BlocksInUse(), 10u);

        // The tree walks in address order.
        std::vector<void*> walked;
        for (int n = record->m_Tree.FirstInorder(); n != -1; n = record->m_Tree.NextInorder(n))
            walked.push_back(record->m_Tree.Element(n));
        EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end(),
                                   [](void* a, void* b) { return Address(a) < Address(b); }));
        EXPECT_EQ(walked.size(), 10u);

        // Clear empties the tree but keeps its node array for the next allocations.
        pool.Clear();
        EXPECT_EQ(pool.BlocksInUse(), 0u);
        EXPECT_EQ(record->m_Tree.Count(), 0);
        EXPECT_GT(record->m_Tree.NumAllocated(), 0); // the node array stays
        EXPECT_EQ(record->m_nZero, 0u);
        void* again = pool.Alloc();
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(record->m_Tree.Count(), 1);
        // Destruction frees the block, the tree and the record (the leak checker watches).
    }
}

// ---- concurrency ----------------------------------------------------------------------------

TEST(MemoryPoolStress, BlocksAreNeverHandedOutTwice)
{
    // Each thread writes a stamp into word 1 of every block it holds and checks it before freeing;
    // a block handed to two threads at once would show the other's stamp.
    constexpr int kThreads = 6;
    constexpr int kRounds = 1500;
    constexpr int kHeld = 6;
    CUtlMemoryPoolMT pool(24, 16, 8, POOL_GROW_FIXED, "stress", 0);
    std::atomic<int> failures{0};
    testsupport::RunOnThreads(kThreads,
                              [&](int thread)
                              {
                                  std::mt19937 random(static_cast<uint32_t>(thread));
                                  for (int round = 0; round < kRounds; ++round)
                                  {
                                      uint64_t* held[kHeld];
                                      const int count = 1 + static_cast<int>(random() % kHeld);
                                      for (int i = 0; i < count; ++i)
                                      {
                                          held[i] = static_cast<uint64_t*>(pool.Alloc());
                                          // round < 1500 shifted by 4 still fits an int, and i < 6
                                          // fits the low four bits, so stamps from different
                                          // rounds and indexes never match.
                                          held[i][1] = static_cast<uint64_t>(thread) << 32 | round << 4 | i;
                                      }
                                      for (int i = 0; i < count; ++i)
                                      {
                                          if (held[i][1] !=
                                              (static_cast<uint64_t>(thread) << 32 | round << 4 | i))
                                              failures.fetch_add(1);
                                          pool.Free(held[i]);
                                      }
                                  }
                              });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(pool.BlocksInUse(), 0u);
    // At most six threads hold six blocks each, so the peak can never pass 36.
    EXPECT_LE(pool.PeakBlocksInUse(), static_cast<uint32_t>(kThreads * kHeld));
    // Every block handed out since lies in the pool's blobs: all of them come back, distinct.
    std::set<void*> seen;
    // Every block of every blob must be free and on the list exactly once, so taking them all
    // gives distinct pointers.
    for (uint32_t i = 0; i < pool.NumBlobs() * 16u; ++i)
        EXPECT_TRUE(seen.insert(pool.Alloc()).second);
    EXPECT_EQ(pool.NumBlobs() * 16u, seen.size());
}

// The first allocations of a new pool race the thread that makes its first blob: while that blob
// still has a block free, no allocation comes back empty. A grow-once pool's one blob holds exactly
// the blocks asked for, so a null there would leave one of them unused for good. A small blob keeps
// the maker's pushes short, so that they often fall between another thread's two looks.
TEST(MemoryPoolStress, AllocationsRacingTheFirstBlobAllGetABlock)
{
    constexpr int kThreads = 4;
    constexpr int kMaxRounds = 20000;
    constexpr auto kTimePerMode = std::chrono::seconds(2);
    for (const PoolGrowMode_t mode : {POOL_GROW_ONCE, POOL_GROW_INCREASING, POOL_GROW_FIXED})
    {
        CUtlMemoryPoolMT* pool = nullptr;
        std::atomic<bool> stop{false};
        std::atomic<int> nulls{0};
        // The main thread and the four workers meet at each barrier: the first releases one
        // allocation per worker, the second waits until all have finished.
        testsupport::SpinBarrier barrier(kThreads + 1);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
        {
            threads.emplace_back(
                [&]
                {
                    for (;;)
                    {
                        barrier.ArriveAndWait(); // the round's pool is made, or the rounds are over
                        if (stop.load())
                            return;
                        // The pool pointer is only read between the two barriers, while roundPool
                        // still exists.
                        if (!pool->Alloc())
                            nulls.fetch_add(1);
                        barrier.ArriveAndWait();
                    }
                });
        }
        int roundsWithNull = 0;
        int roundsWithExtraBlobs = 0;
        const int rounds =
            testsupport::RepeatRounds(kMaxRounds, kTimePerMode,
                                      [&](int)
                                      {
                                          // One blob holds exactly kThreads blocks, so the four
                                          // allocations fill it with no null and no second blob.
                                          CUtlMemoryPoolMT roundPool(16, kThreads, 8, mode, "race", 0);
                                          pool = &roundPool;
                                          nulls.store(0);
                                          barrier.ArriveAndWait();
                                          barrier.ArriveAndWait();
                                          roundsWithNull += nulls.load() != 0 ? 1 : 0;
                                          roundsWithExtraBlobs += roundPool.NumBlobs() != 1 ? 1 : 0;
                                          return true;
                                      });
        // Workers check stop just after the first barrier, so this final arrival lets them return.
        stop.store(true);
        barrier.ArriveAndWait();
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(roundsWithNull, 0) << "mode " << mode << ": rounds of " << rounds
                                     << " where an allocation got null with a block free";
        EXPECT_EQ(roundsWithExtraBlobs, 0)
            << "mode " << mode << ": rounds of " << rounds << " that made more than the one blob needed";
    }
}

// The count of blocks in use is read while other threads take and give back blocks: what it
// says may be stale, but never fewer than none (a block freed after it was counted as handed out
// must not be subtracted from a total read before it was handed out).
TEST(MemoryPoolConcurrent, BlocksInUseReadDuringAllocsAndFreesIsNeverNegative)
{
    constexpr int kThreads = 4;
    CUtlMemoryPoolMT pool(24, 16, 8, POOL_GROW_FIXED, "in use", 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    std::atomic<bool> done{false};
    std::atomic<int32_t> lowest{0};
    testsupport::RunOnThreads(kThreads + 1,
                              [&](int thread)
                              {
                                  // The last thread only reads the count; the others allocate and
                                  // free at once until it is done.
                                  if (thread == kThreads)
                                  {
                                      while (std::chrono::steady_clock::now() < until && lowest.load() >= 0)
                                      {
                                          // Read as signed, so an unsigned count that dropped
                                          // below zero shows as a negative number.
                                          const auto inUse = static_cast<int32_t>(pool.BlocksInUse());
                                          if (inUse < lowest.load())
                                              lowest.store(inUse);
                                      }
                                      done.store(true);
                                      return;
                                  }
                                  while (!done.load())
                                      pool.Free(pool.Alloc());
                              });
    EXPECT_GE(lowest.load(), 0) << "blocks in use read as a negative number";
    EXPECT_EQ(pool.BlocksInUse(), 0u);
}

// ---- the red-black tree --------------------------------------------------------------------

using Tree = CUtlRBTree<void*, int>;

void* Key(uintptr_t value)
{
    return reinterpret_cast<void*>(value);
}

// Checks order, parent links, colours and equal black heights; returns the black height.
int CheckSubtree(const Tree& tree, int node, int parent, uintptr_t low, uintptr_t high, int& count)
{
    // An empty child counts as one black node, the usual leaf of a red-black tree.
    if (node == -1)
        return 1;
    ++count;
    const uintptr_t key = Address(tree.Element(node));
    EXPECT_EQ(tree.Parent(node), parent);
    // The low and high bounds come down from every ancestor, so this checks the whole tree's order
    // and not just each parent.
    EXPECT_TRUE(key >= low && key <= high);
    if (tree.IsRed(node))
    {
        EXPECT_FALSE(tree.IsRed(tree.LeftChild(node))) << "red node with a red child";
        EXPECT_FALSE(tree.IsRed(tree.RightChild(node))) << "red node with a red child";
    }
    const int left = CheckSubtree(tree, tree.LeftChild(node), node, low, key, count);
    const int right = CheckSubtree(tree, tree.RightChild(node), node, key, high, count);
    EXPECT_EQ(left, right) << "black heights differ below " << key;
    // The subtree's black height is the shared height of both sides plus one if this node is
    // black.
    return left + (tree.IsBlack(node) ? 1 : 0);
}

void CheckTree(const Tree& tree)
{
    int count = 0;
    EXPECT_TRUE(tree.IsBlack(tree.Root()));
    CheckSubtree(tree, tree.Root(), -1, 0, UINTPTR_MAX, count);
    // A count that differs from Count means nodes the walk never reached, or a wrong Count.
    EXPECT_EQ(count, tree.Count());
}

TEST(UtlRBTree, RandomInsertsAndRemovalsKeepEveryRule)
{
    Tree tree(&Tree::LessPointer);
    std::mt19937 random(7);
    std::vector<uintptr_t> keys;
    // Keys are multiples of 16, so the later keys[i] + 8 never equal one another or any original
    // key.
    for (uintptr_t k = 1; k <= 300; ++k)
        keys.push_back(k * 16);
    std::shuffle(keys.begin(), keys.end(), random);
    for (uintptr_t key : keys)
    {
        tree.Insert(Key(key));
        CheckTree(tree);
    }
    std::shuffle(keys.begin(), keys.end(), random);
    // Removing leaves, nodes with one child and nodes with two; a removed black leaf must still
    // leave both sides of its parent equally black.
    for (size_t i = 0; i < keys.size(); ++i)
    {
        const int node = tree.Find(Key(keys[i]));
        ASSERT_NE(node, -1);
        tree.RemoveAt(node);
        // RemoveAt only unlinks the node; FreeNode puts its index on the free list.
        tree.FreeNode(node);
        CheckTree(tree);
        // Stops at the first broken tree so that one fault does not flood the output.
        if (HasFailure())
            return;
        if (i % 3 == 0) // interleave insertions that reuse freed nodes
        {
            tree.Insert(Key(keys[i] + 8));
            CheckTree(tree);
        }
    }
    EXPECT_EQ(tree.Find(Key(keys[0])), -1);
}

TEST(UtlRBTree, RedUncleRecoloursWithoutRotating)
{
    Tree tree(&Tree::LessPointer);
    const int two = tree.Insert(Key(2));
    const int one = tree.Insert(Key(1));
    const int three = tree.Insert(Key(3));
    // Inserting 0 under a red 1 whose sibling 3 is also red recolours 1 and 3 black; 2 would turn
    // red but as the root it stays black, and no node moves.
    const int zero = tree.Insert(Key(0));
    EXPECT_EQ(tree.Root(), two);
    EXPECT_EQ(tree.LeftChild(two), one);
    EXPECT_EQ(tree.RightChild(two), three);
    EXPECT_EQ(tree.LeftChild(one), zero);
    EXPECT_TRUE(tree.IsBlack(two));
    EXPECT_TRUE(tree.IsBlack(one));
    EXPECT_TRUE(tree.IsBlack(three));
    EXPECT_TRUE(tree.IsRed(zero));
    CheckTree(tree);
}

TEST(UtlRBTree, NodesRecycleThroughTheFreeList)
{
    Tree tree(&Tree::LessPointer);
    const int only = tree.Insert(Key(5));
    tree.RemoveAt(only);
    tree.FreeNode(only);
    EXPECT_EQ(tree.Root(), -1);
    EXPECT_EQ(tree.Count(), 0);
    EXPECT_EQ(tree.FirstFree(), only);
    EXPECT_TRUE(tree.IsFreeNode(only));
    // The next insert takes the freed index from the head of the free list.
    EXPECT_EQ(tree.Insert(Key(6)), only);

    for (uintptr_t k = 10; k < 20; ++k)
        tree.Insert(Key(k));
    const int freed = tree.Find(Key(12));
    tree.RemoveAt(freed);
    tree.FreeNode(freed);
    // Freeing every node keeps each index on the free list exactly once.
    tree.FreeAllNodes();
    EXPECT_EQ(tree.Root(), -1);
    std::set<int> handedOut;
    // LastAlloc + 1 calls to NewNode must hand out that many distinct indexes, one per node in the
    // array.
    for (int i = 0; i <= tree.LastAlloc(); ++i)
        EXPECT_TRUE(handedOut.insert(tree.NewNode()).second);
    EXPECT_EQ(static_cast<int>(handedOut.size()), tree.LastAlloc() + 1);
    // RemoveAll releases the node array itself and resets both indexes to -1.
    tree.RemoveAll();
    EXPECT_EQ(tree.NumAllocated(), 0);
    EXPECT_EQ(tree.LastAlloc(), -1);
    EXPECT_EQ(tree.FirstFree(), -1);
}

TEST(UtlRBTreeDeathTest, NodeArrayThatCannotGrowIsFatal)
{
    // The allocator refuses and OutOfMemory returns, so the tree's first growth fails and it
    // reports an overflow and exits with code 1.
    EXPECT_EXIT(
        {
            // An allocator that refuses and, as under a debugger, lets the caller go on.
            struct : testsupport::FailingAlloc
            {
                void OutOfMemory(uint64_t) override {}
            } failing;
            failing.failing = true;
            testsupport::StdoutToStderr();
            Allocator_Ensure();
            g_pAllocator = &failing;
            Tree tree(&Tree::LessPointer);
            tree.Insert(Key(1));
        },
        testing::ExitedWithCode(1), "CUtlRBTree overflow with 0 elements!\n");
}

// ---- the array-based variant's teardown -----------------------------------------------------

TEST_F(MemoryPool, TableTeardownFreesBuffersEntriesBlobsAndItself)
{
    IMemAlloc* allocator = g_pAllocator;
    // The table is built by hand through the active allocator and zeroed first, so every field not
    // set stays null.
    auto* table = static_cast<MemoryPoolTable_t*>(allocator->Alloc(sizeof(MemoryPoolTable_t)));
    std::memset(table, 0, sizeof(*table));
    table->m_pOwnedBuffer = allocator->Alloc(32);
    table->m_nEntries = 3;
    table->m_pEntries = static_cast<PoolArrayEntry_t*>(allocator->Alloc(3 * sizeof(PoolArrayEntry_t)));
    for (int i = 0; i < 3; ++i)
        table->m_pEntries[i] = {static_cast<uint32_t>(i), 7};
    // With blob mode 0 each blob's memory is freed as well.
    table->m_nBlobMode = 0;
    table->m_nBlobs = 2;
    table->m_pBlobs = static_cast<PoolArrayBlob_t*>(allocator->Alloc(2 * sizeof(PoolArrayBlob_t)));
    table->m_pBlobs[0] = {100, allocator->Alloc(100)};
    table->m_pBlobs[1] = {200, allocator->Alloc(200)};
    // Destroy frees in this order: owned buffer, entries, each blob's memory, the blob array, then
    // the table itself.
    void* const expected[] = {table->m_pOwnedBuffer,        table->m_pEntries, table->m_pBlobs[0].m_pMemory,
                              table->m_pBlobs[1].m_pMemory, table->m_pBlobs,   table};
    MemoryPoolTable_Destroy(table);
    ASSERT_EQ(m_Recorder.m_nFrees, 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(m_Recorder.m_Freed[i], expected[i]) << i;

    // Blobs of an unknown mode are left alone.
    table = static_cast<MemoryPoolTable_t*>(allocator->Alloc(sizeof(MemoryPoolTable_t)));
    std::memset(table, 0, sizeof(*table));
    char outside[16];
    // The blob points at a stack array; it must not be freed, and the count shows it was not.
    PoolArrayBlob_t blobs[1] = {{16, outside}};
    table->m_nBlobMode = 2;
    table->m_nBlobs = 1;
    table->m_pBlobs = static_cast<PoolArrayBlob_t*>(allocator->Alloc(sizeof(blobs)));
    std::memcpy(table->m_pBlobs, blobs, sizeof(blobs));
    MemoryPoolTable_Destroy(table);
    // Only the blob array and the table are counted: the null buffer and entries are not, as the
    // recorder skips null frees.
    EXPECT_EQ(m_Recorder.m_nFrees, 6 + 2);
    EXPECT_EQ(g_pMemoryPoolTable, nullptr);
}

} // namespace
