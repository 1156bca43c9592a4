// Fixed-block memory pools. CUtlMemoryPoolBase hands out blocks of one size carved from larger
// allocations (blobs) and takes them back, from any thread.
//
// Promises:
// - Grow modes 0-2: Alloc and Free are lock-free on the common path; Alloc waits only while
//   another thread grows the pool or sits between the two steps of a list operation.
// - The free list is first-in, first-out: a freed block comes back after every block freed
//   before it.
// - Blocks are aligned to the pool's alignment (at least 8); block sizes are multiples of it.
// - Alloc answers null when mode 0 is exhausted, the block size is 0, or memory for a new blob
//   (or a tracked block) cannot be had; the pool stays usable.
// - When the allocator tracks allocations, every block is its own aligned allocation recorded in
//   a red-black tree of addresses (mode 3), under a spin lock.
// - Clear must not run while other threads allocate or free.
#pragma once

#include <atomic>
#include <cstdint>

#include "vorl0/threadtools.h"
#include "vorl0/utlrbtree.h"
#include "vorl0/vorl0_api.h"

enum PoolGrowMode_t : uint32_t
{
    POOL_GROW_ONCE = 0,       // one blob of grow-count blocks, then null
    POOL_GROW_INCREASING = 1, // the k-th blob holds k x grow-count blocks
    POOL_GROW_FIXED = 2,      // every blob holds grow-count blocks
    POOL_GROW_TRACKED = 3,    // no blobs: each block its own aligned allocation
};

// The link word of the pool's intrusive queues: the first 8 bytes of a free block or a blob.
struct PoolLink_t
{
    PoolLink_t* m_pNext;
};

// A queue with a tail pointer and a stub head word; empty when the tail points at the stub.
struct PoolList_t
{
    PoolLink_t* m_pTail;
    PoolLink_t m_Head;
};

// The free list, shaped as PoolList_t, with its two ends on cache lines of their own: pushers
// (Free) work the tail, poppers (Alloc) the head, and neither slows the other. The head keeps the
// counts that poppers update, so that counting writes a line the popper has just written.
struct PoolFreeList_t
{
    alignas(64) PoolLink_t* m_pTail;
    alignas(64) PoolLink_t m_Head;
    // Blocks handed out since the last Clear: popped (counted by the popper while it holds the
    // head, so with a plain store), and those handed out otherwise (a new blob's first, tracked).
    std::atomic<uint32_t> m_nPopped;
    std::atomic<uint32_t> m_nAllocatedOtherwise;
    std::atomic<uint32_t> m_nPeakBlocksInUse;
    std::atomic<uint32_t> m_nFreedSeen; // a sum of the free counts once read: at most their present sum
};

// Frees are counted on one of several lines, picked by thread, so that freeing threads do not
// fight over one counter on top of the tail; the number freed is their sum.
struct alignas(64) PoolFreeCount_t
{
    std::atomic<uint32_t> m_nFreed; // counted before the push
};
inline constexpr int kPoolFreeCounts = 8;

// The mode-3 record: shaped as a blob header with no blocks, the only entry of the blob list.
struct PoolTrackingRecord_t
{
    PoolLink_t m_Link;
    uint32_t m_nZero;
    CUtlRBTree<void*, int> m_Tree;
    CThreadOwnedSpinLock m_Lock;
    uint64_t m_nReserved;
};

class VORL0_API CUtlMemoryPoolBase
{
public:
    // The blob header: { next, bytes of blocks } in 12 bytes; blocks start at the first multiple
    // of the alignment at or after kBlobHeaderBytes.
    static constexpr uint32_t kBlobHeaderBytes = 12;
    static constexpr uint32_t kBlobExtraBytes = 14;

    // name is accepted and not kept.
    CUtlMemoryPoolBase(int32_t blockSize, int32_t growCount, uint16_t alignment, uint32_t growMode,
                       const char* name, uint32_t tag);
    CUtlMemoryPoolBase(const CUtlMemoryPoolBase&) = delete;
    CUtlMemoryPoolBase& operator=(const CUtlMemoryPoolBase&) = delete;

    void InternalInit(int32_t blockSize, int32_t growCount, uint16_t alignment, uint32_t growMode,
                      const char* name, uint32_t tag);

    void* Alloc();
    // Null is ignored; in mode 3 an address the pool does not know is ignored too.
    void Free(void* block);
    // Frees every blob (tracked: every block); all blocks handed out become invalid.
    void Clear();

    uint32_t BlockSize() const { return m_nBlockSize; }
    int32_t GrowCount() const { return m_nGrowCount; }
    uint32_t GrowMode() const { return m_nGrowMode; }
    uint16_t Alignment() const { return m_nAlignment; }
    // The frees are read first: each was counted after its block was counted handed out, so the
    // total handed out read after them covers them all and the difference is never below zero.
    uint32_t BlocksInUse() const
    {
        const uint32_t freed = Freed();
        return Allocated() - freed;
    }
    uint32_t PeakBlocksInUse() const { return m_FreeList.m_nPeakBlocksInUse.load(std::memory_order_relaxed); }
    uint16_t NumBlobs() const { return m_nNumBlobs.load(std::memory_order_relaxed); }
    // Mode 3 only; null otherwise.
    PoolTrackingRecord_t* TrackingRecord() const;

protected:
    ~CUtlMemoryPoolBase() = default;

    void* AllocTracked();
    void* Grow();
    void RaisePeak();
    void CountFreed();
    void ResetCounts();
    uint32_t Allocated() const;
    uint32_t Freed() const;

    // Read on every call, written only by construction, growth and Clear.
    alignas(64) uint32_t m_nBlockSize;
    int32_t m_nGrowCount;
    uint32_t m_nGrowMode;
    uint16_t m_nAlignment;
    std::atomic<uint16_t> m_nNumBlobs;
    PoolList_t m_BlobList; // its head word is also the grow lock
    uint32_t m_nTag;
    uint8_t m_nFlag;
    // Blocks in use: handed out less freed.
    PoolFreeList_t m_FreeList;
    PoolFreeCount_t m_FreeCounts[kPoolFreeCounts];
};

// The pool as the library declares its instances; both names are this one implementation.
class VORL0_API CUtlMemoryPoolMT : public CUtlMemoryPoolBase
{
public:
    using CUtlMemoryPoolBase::CUtlMemoryPoolBase;
    // Clear; in mode 3 also the tracking record and its tree.
    ~CUtlMemoryPoolMT();
};

using CUtlMemoryPool = CUtlMemoryPoolMT;

// The core library's own static pool: 16-byte blocks, 250 per blob, 16-byte aligned.
extern VORL0_API CUtlMemoryPoolMT& g_GlobalMemoryPool;
