// Fixed-block pools over blobs, with first-in first-out free lists that any thread may use.
#include "vorl0/mempool.h"
#include "vorl0/mempool_internal.h"

#include <new>

#include "vorl0/intrusive_fifo.h"
#include "vorl0/logging.h"
#include "vorl0/memalloc.h"
#include "vorl0/platform.h"
#include "vorl0/startup_internal.h"
#include "vorl0/startup_rows.h"

namespace
{

// ---- the intrusive queues ------------------------------------------------------------------
// Both list shapes (PoolList_t, PoolFreeList_t) have the same two words: the tail and the head
// link.

PoolLink_t* const kChainEnd = reinterpret_cast<PoolLink_t*>(uintptr_t{1});

inline void StoreNext(PoolLink_t* link, PoolLink_t* value)
{
    __atomic_store_n(&link->m_pNext, value, __ATOMIC_RELEASE);
}

inline PoolLink_t* ExchangeNext(PoolLink_t* link, PoolLink_t* value)
{
    return __atomic_exchange_n(&link->m_pNext, value, __ATOMIC_ACQ_REL);
}

template <class List>
inline PoolLink_t* LoadTail(List* list)
{
    return __atomic_load_n(&list->m_pTail, __ATOMIC_ACQUIRE);
}

template <class List>
inline bool CompareExchangeTail(List* list, PoolLink_t* expected, PoolLink_t* desired)
{
    return __atomic_compare_exchange_n(&list->m_pTail, &expected, desired, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

// The pool's lists are intrusive queues whose sentinel is the list's head link.
template <class List>
struct PoolLinks_t
{
    using Queue = List;
    using Node = PoolLink_t;
    using Link = PoolLink_t;
    static PoolLink_t* LinkOf(PoolLink_t* node) { return node; }
    static std::atomic_ref<PoolLink_t*> Next(PoolLink_t* link)
    {
        return std::atomic_ref<PoolLink_t*>(link->m_pNext);
    }
    static std::atomic_ref<PoolLink_t*> Tail(List& list)
    {
        return std::atomic_ref<PoolLink_t*>(list.m_pTail);
    }
    static PoolLink_t* Sentinel(List& list) { return &list.m_Head; }
};

template <class List>
using PoolFifo = CIntrusiveFifo<PoolLinks_t<List>>;

constexpr SpinCounts_t kListBackoff = PoolFifo<PoolList_t>::kBackoff;

template <class List>
void InitList(List* list)
{
    PoolFifo<List>::Init(*list);
}

template <class List>
void Push(List* list, PoolLink_t* node)
{
    PoolFifo<List>::Push(*list, node);
}

PoolLink_t* WaitForNext(PoolLink_t* node)
{
    return PoolFifo<PoolList_t>::WaitForNext(node);
}

// popped: when given, counted while this thread holds the head, which no other popper writes
// meanwhile.
template <class List>
PoolLink_t* Pop(List* list, std::atomic<uint32_t>* popped)
{
    return PoolFifo<List>::Take(*list,
                                [popped](PoolLink_t*)
                                {
                                    if (popped)
                                        popped->store(popped->load(std::memory_order_relaxed) + 1,
                                                      std::memory_order_relaxed);
                                });
}

// Detaches the whole chain (not safe against concurrent pops): swings the tail back to the stub
// and marks the old tail's link, so that the walk knows where the detached chain ends. An empty
// list has nothing to mark: marking the stub itself would leave the marker as the first node.
template <class List>
PoolLink_t* DetachAll(List* list)
{
    PoolLink_t* const stub = &list->m_Head;
    PoolLink_t* oldTail = __atomic_exchange_n(&list->m_pTail, stub, __ATOMIC_ACQ_REL);
    if (oldTail == stub)
        return nullptr;
    StoreNext(oldTail, kChainEnd);
    PoolLink_t* first;
    CSpinBackoff backoff(kListBackoff);
    while (!(first = ExchangeNext(stub, nullptr)))
        backoff.Pause(Thread_Yield);
    for (PoolLink_t* node = first;;)
    {
        PoolLink_t* next = WaitForNext(node);
        if (next == kChainEnd)
        {
            StoreNext(node, nullptr);
            break;
        }
        node = next;
    }
    return first;
}

struct PoolBlob_t
{
    PoolLink_t m_Link;
    uint32_t m_nBlockBytes;
};

// The grow lock is the blob list's head word: taking the chain out of it holds the lock; an
// empty list is held by swinging its tail to a stub on the holder's stack.
class CGrowLock
{
public:
    explicit CGrowLock(PoolList_t* blobs) : m_pBlobs(blobs)
    {
        PoolLink_t* const head = &blobs->m_Head;
        CSpinBackoff backoff(kListBackoff);
        for (;;)
        {
            m_pChain = ExchangeNext(head, nullptr);
            if (m_pChain)
                return;
            if (LoadTail(blobs) != head)
            {
                backoff.Pause(Thread_Yield); // a blob of the size asked for takes a while to carve
                continue;
            }
            m_StackStub.m_pNext = nullptr;
            if (CompareExchangeTail(blobs, head, &m_StackStub))
                return;
        }
    }

    ~CGrowLock()
    {
        PoolLink_t* const head = &m_pBlobs->m_Head;
        if (m_pChain)
        {
            StoreNext(head, m_pChain);
            return;
        }
        if (CompareExchangeTail(m_pBlobs, &m_StackStub, head))
            return;
        StoreNext(head, WaitForNext(&m_StackStub));
    }

    CGrowLock(const CGrowLock&) = delete;
    CGrowLock& operator=(const CGrowLock&) = delete;

private:
    PoolList_t* m_pBlobs;
    PoolLink_t* m_pChain;
    PoolLink_t m_StackStub;
};

constexpr char kMempoolFile[] = "vorl0/mempool";

} // namespace

// ---- CUtlMemoryPoolBase ------------------------------------------------------------------------

CUtlMemoryPoolBase::CUtlMemoryPoolBase(int32_t blockSize, int32_t growCount, uint16_t alignment,
                                       uint32_t growMode, const char* name, uint32_t tag)
    : m_nBlockSize(0), m_nGrowCount(0), m_nGrowMode(0), m_nAlignment(0), m_nNumBlobs(0), m_nTag(0), m_nFlag(0)
{
    ResetCounts();
    m_FreeList.m_nPeakBlocksInUse.store(0, std::memory_order_relaxed);
    InitList(&m_FreeList);
    InitList(&m_BlobList);
    InternalInit(blockSize, growCount, alignment, growMode, name, tag);
}

void CUtlMemoryPoolBase::InternalInit(int32_t blockSize, int32_t growCount, uint16_t alignment,
                                      uint32_t growMode, const char* /*name*/, uint32_t tag)
{
    uint32_t mode = growMode;
    if (blockSize == 0)
        mode = POOL_GROW_ONCE;
    else if (g_pAllocator && g_pAllocator->IsTrackingAllocator())
        mode = POOL_GROW_TRACKED;

    m_nAlignment = alignment < 8 ? 8 : alignment;
    const uint32_t align = m_nAlignment;
    const uint32_t requested = static_cast<uint32_t>(blockSize) < 8 ? 8 : static_cast<uint32_t>(blockSize);
    m_nBlockSize = blockSize ? (requested - 1 + align) & (0u - align) : 0;
    m_nGrowCount = growCount;
    m_FreeList.m_nPeakBlocksInUse.store(0, std::memory_order_relaxed);
    m_nTag = tag;
    m_nGrowMode = mode;

    if (mode == POOL_GROW_TRACKED)
    {
        auto* record = new PoolTrackingRecord_t();
        record->m_Tree.SetLessFunc(&CUtlRBTree<void*, int>::LessPointer);
        Push(&m_BlobList, &record->m_Link);
    }

    if (growCount <= 0 && m_nBlockSize != 0)
    {
        if (Logging_IsChannelEnabled(LOG_GENERAL, LS_ERROR))
        {
            LogSourceLocation_t location;
            Logging_Log(LOG_GENERAL, LS_ERROR,
                        &location.Init(kMempoolFile, 160, "CUtlMemoryPoolBase::InternalInit"),
                        "CUtlMemoryPoolBase: Cannot specify 0 elements to grow each time!\n");
        }
        Plat_FatalExit();
    }

    m_nNumBlobs.store(0, std::memory_order_relaxed);
    ResetCounts();
}

PoolTrackingRecord_t* CUtlMemoryPoolBase::TrackingRecord() const
{
    if (m_nGrowMode != POOL_GROW_TRACKED)
        return nullptr;
    return reinterpret_cast<PoolTrackingRecord_t*>(
        __atomic_load_n(&const_cast<PoolList_t&>(m_BlobList).m_Head.m_pNext, __ATOMIC_ACQUIRE));
}

// The counts are only ever added to, and never on a line that the other side writes. The
// blocks in use that a count sees (handed out, read first, less freed, read after) are at most
// the true number, since a free is counted before its block can be handed out again; so the peak
// is never raised past a number of blocks that were really out at once.
void CUtlMemoryPoolBase::RaisePeak()
{
    const uint32_t allocated = Allocated();
    std::atomic<uint32_t>& peakWord = m_FreeList.m_nPeakBlocksInUse;
    int32_t peak = static_cast<int32_t>(peakWord.load(std::memory_order_relaxed));
    // An older sum of frees only makes the estimate larger: when even that does not pass the
    // peak, the lines that the frees write need not be read.
    if (static_cast<int32_t>(allocated - m_FreeList.m_nFreedSeen.load(std::memory_order_relaxed)) <= peak)
        return;
    const uint32_t freed = Freed();
    m_FreeList.m_nFreedSeen.store(freed, std::memory_order_relaxed);
    const int32_t inUse = static_cast<int32_t>(allocated - freed);
    uint32_t expected = static_cast<uint32_t>(peak);
    while (peak < inUse &&
           !peakWord.compare_exchange_weak(expected, static_cast<uint32_t>(inUse), std::memory_order_relaxed))
        peak = static_cast<int32_t>(expected);
}

uint32_t CUtlMemoryPoolBase::Allocated() const
{
    return m_FreeList.m_nPopped.load(std::memory_order_seq_cst) +
           m_FreeList.m_nAllocatedOtherwise.load(std::memory_order_seq_cst);
}

void CUtlMemoryPoolBase::CountFreed()
{
    // Thread ids of some systems are multiples of 4: their bits are mixed before picking a line.
    const uint32_t line = (os::InlineThreadId() * 0x9E3779B1u) >> 29;
    static_assert(kPoolFreeCounts == 8, "three bits pick the line");
    m_FreeCounts[line].m_nFreed.fetch_add(1, std::memory_order_seq_cst);
}

// Each count only grows: the sum is at least the number freed when the first line was read.
uint32_t CUtlMemoryPoolBase::Freed() const
{
    uint32_t freed = 0;
    for (const PoolFreeCount_t& count : m_FreeCounts)
        freed += count.m_nFreed.load(std::memory_order_seq_cst);
    return freed;
}

void CUtlMemoryPoolBase::ResetCounts()
{
    m_FreeList.m_nPopped.store(0, std::memory_order_relaxed);
    m_FreeList.m_nAllocatedOtherwise.store(0, std::memory_order_relaxed);
    for (PoolFreeCount_t& count : m_FreeCounts)
        count.m_nFreed.store(0, std::memory_order_relaxed);
    m_FreeList.m_nFreedSeen.store(0, std::memory_order_relaxed);
}

void* CUtlMemoryPoolBase::Alloc()
{
    PoolLink_t* block = Pop(&m_FreeList, &m_FreeList.m_nPopped);
    if (!block)
    {
        if (m_nGrowMode == POOL_GROW_TRACKED)
            return AllocTracked();
        if (m_nGrowMode == POOL_GROW_ONCE && m_nNumBlobs.load(std::memory_order_acquire) != 0)
        {
            // The list may have looked empty only because the blob's maker had not pushed its
            // blocks yet; the count is published after them, so this look sees them all.
            block = Pop(&m_FreeList, &m_FreeList.m_nPopped);
        }
        else
        {
            block = static_cast<PoolLink_t*>(Grow());
        }
        if (!block)
            return nullptr;
    }
    RaisePeak();
    return block;
}

void* CUtlMemoryPoolBase::Grow()
{
    CGrowLock lock(&m_BlobList);

    // Another thread may have grown the pool while this one waited for the lock.
    if (PoolLink_t* block = Pop(&m_FreeList, &m_FreeList.m_nPopped))
        return block;

    const uint16_t blobs = m_nNumBlobs.load(std::memory_order_relaxed);
    uint64_t count;
    switch (m_nGrowMode)
    {
    case POOL_GROW_FIXED:
        count = static_cast<uint64_t>(m_nGrowCount);
        break;
    case POOL_GROW_ONCE:
        if (blobs != 0 || m_nBlockSize == 0)
            return nullptr;
        count = static_cast<uint64_t>(m_nGrowCount);
        break;
    case POOL_GROW_INCREASING:
        count = (static_cast<uint64_t>(blobs) + 1) * static_cast<uint64_t>(m_nGrowCount);
        break;
    default:
        return nullptr;
    }

    // The header keeps the blocks' bytes in 32 bits; a larger blob is refused rather than
    // wrapped into a small one carved into more blocks than it holds.
    const uint64_t blockBytes = count * m_nBlockSize;
    if (count == 0 || blockBytes > UINT32_MAX)
        return nullptr;
    const uint64_t blobBytes = blockBytes + m_nAlignment + kBlobExtraBytes;
    IMemAlloc* allocator = Allocator();
    auto* blob = static_cast<PoolBlob_t*>(allocator->AllocBlob(blobBytes));
    if (!blob)
        return nullptr;
    allocator->TagAllocation(blob, m_nTag, -1);
    blob->m_nBlockBytes = static_cast<uint32_t>(blockBytes);
    Push(&m_BlobList, &blob->m_Link);

    const uintptr_t align = m_nAlignment;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(blob) + kBlobHeaderBytes + align - 1) & ~(align - 1);
    for (uint64_t i = 1; i < count; ++i)
        Push(&m_FreeList, reinterpret_cast<PoolLink_t*>(first + i * m_nBlockSize));
    // After the pushes: an allocation that sees the blob made must also see its blocks.
    m_nNumBlobs.store(static_cast<uint16_t>(blobs + 1), std::memory_order_release);
    m_FreeList.m_nAllocatedOtherwise.fetch_add(1, std::memory_order_seq_cst);
    return reinterpret_cast<void*>(first);
}

void* CUtlMemoryPoolBase::AllocTracked()
{
    PoolTrackingRecord_t* record = TrackingRecord();
    record->m_Lock.Lock(kMempoolFile, 586);
    void* block = AlignedAlloc(m_nBlockSize, m_nAlignment);
    if (block)
    {
        record->m_Tree.Insert(block);
        m_FreeList.m_nAllocatedOtherwise.fetch_add(1, std::memory_order_seq_cst);
    }
    record->m_Lock.Unlock();
    if (block)
        RaisePeak();
    return block;
}

void CUtlMemoryPoolBase::Free(void* block)
{
    if (!block)
        return;
    if (m_nGrowMode != POOL_GROW_TRACKED)
    {
        CountFreed();
        Push(&m_FreeList, static_cast<PoolLink_t*>(block));
        return;
    }
    PoolTrackingRecord_t* record = TrackingRecord();
    record->m_Lock.Lock(kMempoolFile, 669);
    CUtlRBTree<void*, int>& tree = record->m_Tree;
    const int node = tree.Find(block);
    if (node != CUtlRBTree<void*, int>::kInvalidIndex)
    {
        CountFreed();
        tree.RemoveAt(node);
        tree.FreeNode(node);
        AlignedFree(block);
    }
    record->m_Lock.Unlock();
}

void CUtlMemoryPoolBase::Clear()
{
    if (m_nGrowMode == POOL_GROW_TRACKED)
    {
        PoolTrackingRecord_t* record = TrackingRecord();
        record->m_Lock.Lock(kMempoolFile, 262);
        record->m_Lock.Lock(kMempoolFile, 340);
        m_nNumBlobs.store(0, std::memory_order_relaxed);
        ResetCounts();
        CUtlRBTree<void*, int>& tree = record->m_Tree;
        for (int node = tree.FirstInorder(); node != CUtlRBTree<void*, int>::kInvalidIndex;
             node = tree.NextInorder(node))
            AlignedFree(tree.Element(node));
        tree.FreeAllNodes();
        record->m_Lock.Unlock();
        record->m_Lock.Unlock();
        return;
    }

    PoolLink_t* blobs = DetachAll(&m_BlobList);
    DetachAll(&m_FreeList); // its blocks live in the blobs freed below
    m_nNumBlobs.store(0, std::memory_order_relaxed);
    ResetCounts();
    IMemAlloc* allocator = blobs ? Allocator() : nullptr;
    while (blobs)
    {
        PoolLink_t* next = blobs->m_pNext;
        allocator->FreeBlob(blobs);
        blobs = next;
    }
}

CUtlMemoryPoolMT::~CUtlMemoryPoolMT()
{
    Clear();
    if (m_nGrowMode == POOL_GROW_TRACKED)
    {
        auto* record = reinterpret_cast<PoolTrackingRecord_t*>(DetachAll(&m_BlobList));
        if (record)
        {
            record->m_Tree.RemoveAll();
            delete record;
        }
    }
}

namespace
{
constinit CStartupGlobal<CUtlMemoryPoolMT> s_GlobalMemoryPool;
} // namespace

CUtlMemoryPoolMT& g_GlobalMemoryPool = reinterpret_cast<CUtlMemoryPoolMT&>(s_GlobalMemoryPool);

// Built at its start-up row; its thunk purges and frees it.
void GlobalMemoryPool_StaticInit()
{
    s_GlobalMemoryPool.Construct(16, 250, 16, POOL_GROW_FIXED, nullptr, 2);
    Startup_AtExit([] { s_GlobalMemoryPool.Destroy(); });
}

// ---- the array-based variant's table -----------------------------------------------------------

MemoryPoolTable_t* g_pMemoryPoolTable = nullptr;

void MemoryPoolTable_Destroy(MemoryPoolTable_t* table)
{
    IMemAlloc* allocator = Allocator();
    allocator->Free(table->m_pOwnedBuffer);
    if (table->m_pEntries)
    {
        for (int32_t i = 0; i < table->m_nEntries; ++i)
            table->m_pEntries[i].m_nFirst = kPoolArrayEntryFree;
        allocator->Free(table->m_pEntries);
    }
    const uint64_t page = Plat_GetPageSize();
    for (int32_t i = 0; i < table->m_nBlobs; ++i)
    {
        const PoolArrayBlob_t& blob = table->m_pBlobs[i];
        if (table->m_nBlobMode == 0)
            allocator->Free(blob.m_pMemory);
        else if (table->m_nBlobMode == 1)
            Plat_VirtualFree(blob.m_pMemory, (blob.m_nBytes + page - 1) / page * page, 8);
    }
    if (table->m_pBlobs)
    {
        if (table->m_nBlobArrayGrowWord & kPoolArrayVirtualBlobArray)
            Plat_VirtualFree(table->m_pBlobs, 0, 8);
        else
            allocator->Free(table->m_pBlobs);
    }
    allocator->Free(table);
}

// Its start-up row builds nothing; only the teardown is registered.
void MemoryPoolTable_StaticInit()
{
    Startup_AtExit(
        []
        {
            if (g_pMemoryPoolTable)
            {
                MemoryPoolTable_Destroy(g_pMemoryPoolTable);
                g_pMemoryPoolTable = nullptr;
            }
        });
}
