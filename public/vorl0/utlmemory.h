// CUtlMemory: the raw element store beneath the library's growable arrays, and
// CUtlGrowableArray, a count of elements in use over one such store.
//
// Promises:
// - Every block comes from the process allocator; a failed allocation is reported through
//   IMemAlloc::OutOfMemory and leaves the store exactly as it was.
// - The allocation count never passes 0x7FFFFFFF: a growth that would pass it raises a fatal
//   assertion and does not happen.
// - Elements are moved as bytes and never constructed or destroyed, so T must be trivially
//   copyable.
// - A store over fixed external memory never grows; one over growable external memory copies
//   its elements into an allocator block on its first growth and owns that block from then on.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "vorl0/dbg.h"
#include "vorl0/memalloc.h"
#include "vorl0/vorl0_api.h"

// The new allocation count for a store of allocationCount elements that must hold requested
// elements: rounded up to a multiple of growSize, or (growSize 0) 32 bytes' worth at first and
// doubling after. Never above 0x7FFFFFFF.
VORL0_API int32_t UtlMemory_ComputeGrowCount(int32_t allocationCount, int32_t growSize, int32_t requested,
                                             int32_t elementSize);

// Resizes an owned block in place through the allocator; any other block (none yet, or external
// memory, which is never freed) is copied into a new allocator block. Null when the allocator
// fails; the old block is then untouched and still valid.
VORL0_API void* UtlMemory_Realloc(void* memory, bool owned, uint64_t newBytes, uint64_t oldBytes);

// Raises a store's overflow assertion and breaks into the debugger when the assertion asks for
// it, since the record keeps the entry point from breaking by itself.
VORL0_API void UtlMemory_ReportOverflow(const AssertStaticInfo_t& info);

// Each element type names its instantiation for the overflow report. Types declared elsewhere
// add their specialisation beside the type; an unnamed type does not compile.
template <class T>
struct CUtlMemoryInstanceName;

// Wide characters are UTF-16 code units; the report keeps the name the store always had.
template <>
struct CUtlMemoryInstanceName<char16_t>
{
    static constexpr const char* kGrowFunction = "CUtlMemory<wchar_t,int>::Grow";
};

class CThreadedJob;
class CJobThread;
class CExecMultiWorkerJob;
template <class T, class I>
struct UtlRBTreeNode_t;

template <>
struct CUtlMemoryInstanceName<CThreadedJob*>
{
    static constexpr const char* kGrowFunction = "CUtlMemory<CThreadedJob *,int>::Grow";
};

template <>
struct CUtlMemoryInstanceName<CJobThread*>
{
    static constexpr const char* kGrowFunction = "CUtlMemory<CJobThread *,int>::Grow";
};

template <>
struct CUtlMemoryInstanceName<CExecMultiWorkerJob*>
{
    static constexpr const char* kGrowFunction = "CUtlMemory<CExecMultiWorkerJob *,int>::Grow";
};

template <>
struct CUtlMemoryInstanceName<UtlRBTreeNode_t<void*, int>>
{
    static constexpr const char* kGrowFunction = "CUtlMemory<struct UtlRBTreeNode_t<void *,int>,int>::Grow";
};

template <class T>
class CUtlGrowableArray;

template <class T, class I = int>
class CUtlMemory
{
    static_assert(std::is_same_v<I, int>, "stores are indexed by int");

public:
    // Grow word layout.
    static constexpr uint32_t kGrowSizeMask = 0x3FFFFFFF;
    static constexpr uint32_t kExternalFixed = 1u << 30;
    static constexpr uint32_t kExternalGrowable = 1u << 31;
    static constexpr int64_t kMaxAllocationCount = 0x7FFFFFFF;

    static constexpr AssertStaticInfo_t kGrowOverflowInfo = {
        "public/vorl0/utlmemory",
        CUtlMemoryInstanceName<T>::kGrowFunction,
        "( (int64)m_nAllocationCount + (int64)num ) <= 0x7FFFFFFF",
        AssertLine(434),
        ASSERT_FLAG_FATAL | ASSERT_FLAG_DIALOG_ALLOWED | ASSERT_FLAG_NO_CALLSITE_BREAK,
    };

    // growSize 0 doubles; otherwise growth rounds up to a multiple of it.
    explicit CUtlMemory(int growSize = 0) : m_nGrowSize(static_cast<uint32_t>(growSize) & kGrowSizeMask) {}
    ~CUtlMemory() { Purge(); }

    CUtlMemory(const CUtlMemory&) = delete;
    CUtlMemory& operator=(const CUtlMemory&) = delete;

    // Over memory the caller keeps alive and never hands over; this store never grows.
    void SetExternalBuffer(T* memory, int numElements)
    {
        Purge();
        m_pMemory = memory;
        m_nAllocationCount = numElements;
        m_nGrowSize = (m_nGrowSize & kGrowSizeMask) | kExternalFixed;
    }

    // Over memory the caller keeps alive until the first growth moves the elements out of it.
    void SetGrowableExternalBuffer(T* memory, int numElements)
    {
        Purge();
        m_pMemory = memory;
        m_nAllocationCount = numElements;
        m_nGrowSize = (m_nGrowSize & kGrowSizeMask) | kExternalGrowable;
    }

    T* Base() { return m_pMemory; }
    const T* Base() const { return m_pMemory; }
    T& operator[](I i) { return m_pMemory[i]; }
    const T& operator[](I i) const { return m_pMemory[i]; }
    int NumAllocated() const { return m_nAllocationCount; }
    int GrowSize() const { return static_cast<int>(m_nGrowSize & kGrowSizeMask); }
    uint32_t GrowWord() const { return m_nGrowSize; }
    bool IsExternallyAllocated() const { return (m_nGrowSize & (kExternalFixed | kExternalGrowable)) != 0; }
    bool IsReadOnlySize() const { return (m_nGrowSize & kExternalFixed) != 0; }

    // Makes room for num more elements than are allocated.
    void Grow(int num = 1);

    // Grows until at least num elements are allocated.
    void EnsureCapacity(int num)
    {
        if (num > m_nAllocationCount)
            Grow(num - m_nAllocationCount);
    }

    // Frees an owned block; external memory is only let go.
    void Purge()
    {
        if (m_pMemory && !IsExternallyAllocated())
            Allocator()->Free(m_pMemory);
        m_pMemory = nullptr;
        m_nAllocationCount = 0;
    }

    // Opens a gap of n elements at index and returns index. The gap's contents are not set.
    // -1 when index lies outside 0..count, n is negative, or the store cannot hold the result
    // (fixed external memory, a failed allocation); the array is then unchanged.
    static int InsertWithGrow(CUtlGrowableArray<T>& array, int index, int n);

private:
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved as bytes");

    T* m_pMemory = nullptr;
    int m_nAllocationCount = 0;
    uint32_t m_nGrowSize = 0;
};

template <class T>
class CUtlGrowableArray
{
public:
    explicit CUtlGrowableArray(int growSize = 0) : m_Memory(growSize) {}

    int Count() const { return m_Size; }
    T* Base() { return m_Memory.Base(); }
    const T* Base() const { return m_Memory.Base(); }
    T& operator[](int i) { return m_Memory[i]; }
    const T& operator[](int i) const { return m_Memory[i]; }
    CUtlMemory<T, int>& Memory() { return m_Memory; }
    const CUtlMemory<T, int>& Memory() const { return m_Memory; }

    // Appends one element; -1 (and nothing appended) when the store cannot grow.
    int AddToTail(const T& element)
    {
        const int index = CUtlMemory<T, int>::InsertWithGrow(*this, m_Size, 1);
        if (index >= 0)
            m_Memory[index] = element;
        return index;
    }
    // Empties the array; the memory stays.
    void RemoveAll() { m_Size = 0; }

private:
    friend class CUtlMemory<T, int>;

    int m_Size = 0;
    CUtlMemory<T, int> m_Memory;
};

template <class T, class I>
void CUtlMemory<T, I>::Grow(int num)
{
    if (num < 1 || (m_nGrowSize & kExternalFixed))
        return;
    const int64_t requested = static_cast<int64_t>(m_nAllocationCount) + num;
    if (requested > kMaxAllocationCount)
    {
        // Growing anyway would hand the caller a block smaller than the count it asked for.
        UtlMemory_ReportOverflow(kGrowOverflowInfo);
        return;
    }
    const int32_t newCount = UtlMemory_ComputeGrowCount(m_nAllocationCount, GrowSize(),
                                                        static_cast<int32_t>(requested), sizeof(T));
    const uint64_t newBytes = static_cast<uint64_t>(newCount) * sizeof(T);
    void* block = UtlMemory_Realloc(m_pMemory, !IsExternallyAllocated(), newBytes,
                                    static_cast<uint64_t>(m_nAllocationCount) * sizeof(T));
    if (!block)
    {
        // The old block is still valid and still ours (or still the caller's).
        Allocator()->OutOfMemory(newBytes);
        return;
    }
    m_pMemory = static_cast<T*>(block);
    m_nGrowSize &= kGrowSizeMask;
    m_nAllocationCount = newCount;
}

template <class T, class I>
int CUtlMemory<T, I>::InsertWithGrow(CUtlGrowableArray<T>& array, int index, int n)
{
    const int count = array.m_Size;
    if (n < 0 || index < 0 || index > count)
        return -1;
    if (n == 0)
        return index;
    CUtlMemory& memory = array.m_Memory;
    // count never exceeds the allocation, so the shortfall fits in an int.
    const int64_t needed = static_cast<int64_t>(count) + n;
    if (needed > memory.m_nAllocationCount)
        memory.Grow(static_cast<int>(needed - memory.m_nAllocationCount));
    if (needed > memory.m_nAllocationCount)
        return -1;
    array.m_Size = static_cast<int>(needed);
    if (count - index > 0)
        std::memmove(memory.m_pMemory + index + n, memory.m_pMemory + index,
                     static_cast<size_t>(count - index) * sizeof(T));
    return index;
}
