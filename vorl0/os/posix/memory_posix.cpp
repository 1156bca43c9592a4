// POSIX backend of virtual memory. A reservation is an inaccessible mapping whose size a table
// keeps, so that a release frees it whole from its base as VirtualFree does; committing is
// mprotect inside a reservation, and decommitting maps fresh inaccessible pages over the range,
// which drops their contents. The table lives in a mapping of its own: this runs before any
// allocator exists.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorl0/os/os.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace os
{
namespace
{

constexpr uint64_t kGranularity = 0x10000;

struct Reservation
{
    uintptr_t m_Base;
    uint64_t m_Size;
};

pthread_mutex_t g_TableLock = PTHREAD_MUTEX_INITIALIZER;
Reservation* g_pTable = nullptr; // sorted by base
size_t g_nTableCount = 0;
size_t g_nTableCapacity = 0;

class TableLock
{
public:
    TableLock() { ::pthread_mutex_lock(&g_TableLock); }
    ~TableLock() { ::pthread_mutex_unlock(&g_TableLock); }
};

uint64_t PageSize()
{
    return GetPageSize();
}

uint64_t AlignDown(uint64_t value, uint64_t alignment)
{
    return value & ~(alignment - 1);
}

uint64_t AlignUp(uint64_t value, uint64_t alignment)
{
    return (value + alignment - 1) & ~(alignment - 1);
}

template <typename T>
T Fail(uint32_t error, T result)
{
    SetLastError(error);
    return result;
}

bool ToNativeProtection(uint32_t protection, int* prot)
{
    switch (protection)
    {
    case kPageNoAccess:
        *prot = PROT_NONE;
        return true;
    case kPageReadOnly:
        *prot = PROT_READ;
        return true;
    case kPageReadWrite:
        *prot = PROT_READ | PROT_WRITE;
        return true;
    case kPageExecute:
        *prot = PROT_EXEC;
        return true;
    case kPageExecuteRead:
        *prot = PROT_READ | PROT_EXEC;
        return true;
    case kPageExecuteReadWrite:
        *prot = PROT_READ | PROT_WRITE | PROT_EXEC;
        return true;
    default:
        return false;
    }
}

// Index of the first reservation whose base is not below base. Table lock held.
size_t LowerBound(uintptr_t base)
{
    size_t low = 0;
    size_t high = g_nTableCount;
    while (low < high)
    {
        const size_t middle = (low + high) / 2;
        if (g_pTable[middle].m_Base < base)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// The reservation that holds the whole range, or null. Table lock held.
Reservation* FindContaining(uintptr_t start, uint64_t length)
{
    size_t index = LowerBound(start + 1);
    if (index == 0)
        return nullptr;
    Reservation& candidate = g_pTable[index - 1];
    if (start - candidate.m_Base > candidate.m_Size || length > candidate.m_Size - (start - candidate.m_Base))
        return nullptr;
    return &candidate;
}

bool Track(uintptr_t base, uint64_t size)
{
    if (g_nTableCount == g_nTableCapacity)
    {
        const size_t capacity = g_nTableCapacity ? g_nTableCapacity * 2 : 4096 / sizeof(Reservation);
        void* grown = ::mmap(nullptr, capacity * sizeof(Reservation), PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (grown == MAP_FAILED)
            return false;
        if (g_pTable)
        {
            std::memcpy(grown, g_pTable, g_nTableCount * sizeof(Reservation));
            ::munmap(g_pTable, g_nTableCapacity * sizeof(Reservation));
        }
        g_pTable = static_cast<Reservation*>(grown);
        g_nTableCapacity = capacity;
    }
    const size_t index = LowerBound(base);
    std::memmove(g_pTable + index + 1, g_pTable + index, (g_nTableCount - index) * sizeof(Reservation));
    g_pTable[index] = {base, size};
    ++g_nTableCount;
    return true;
}

void Untrack(Reservation* entry)
{
    const size_t index = static_cast<size_t>(entry - g_pTable);
    std::memmove(g_pTable + index, g_pTable + index + 1, (g_nTableCount - index - 1) * sizeof(Reservation));
    --g_nTableCount;
}

// A new reservation of length bytes, at base exactly when base is not 0; prot applies to all of
// it (PROT_NONE for a reservation that is not committed).
void* Reserve(uintptr_t base, uint64_t length, int prot)
{
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (base ? MAP_FIXED_NOREPLACE : 0);
    // Without an address, map a granule more and trim, so that the reservation starts on the
    // allocation granularity as Windows reservations do.
    const uint64_t slack = base ? 0 : kGranularity - PageSize();
    void* mapped = ::mmap(reinterpret_cast<void*>(base), length + slack, prot, flags, -1, 0);
    if (mapped == MAP_FAILED)
        return Fail(errno == EEXIST ? uint32_t{kErrorInvalidAddress} : uint32_t{kErrorNotEnoughMemory},
                    nullptr);
    if (base && reinterpret_cast<uintptr_t>(mapped) != base)
    {
        // A kernel without MAP_FIXED_NOREPLACE took the address as a hint only.
        ::munmap(mapped, length);
        return Fail(kErrorInvalidAddress, nullptr);
    }
    if (slack)
    {
        const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
        const uintptr_t aligned = AlignUp(start, kGranularity);
        if (aligned > start)
            ::munmap(mapped, aligned - start);
        if (start + slack > aligned)
            ::munmap(reinterpret_cast<void*>(aligned + length), start + slack - aligned);
        mapped = reinterpret_cast<void*>(aligned);
    }
    TableLock lock;
    if (!Track(reinterpret_cast<uintptr_t>(mapped), length))
    {
        ::munmap(mapped, length);
        return Fail(kErrorNotEnoughMemory, nullptr);
    }
    return mapped;
}

// Makes fresh inaccessible pages over the range, dropping what they held.
bool MapInaccessible(uintptr_t start, uint64_t length)
{
    void* mapped = ::mmap(reinterpret_cast<void*>(start), length, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    return mapped != MAP_FAILED;
}

// ---- the lowest free gap, for bounded reservations ---------------------------------------

// Reads /proc/self/maps a line at a time without the heap.
class MapsReader
{
public:
    MapsReader() : m_Fd(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC)) {}
    ~MapsReader()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }

    // The next mapping's range; false at the end.
    bool Next(uint64_t* start, uint64_t* end)
    {
        char line[512];
        size_t length = 0;
        for (;;)
        {
            if (m_nPos == m_nFill && !Refill())
                return false;
            const char c = m_Buffer[m_nPos++];
            if (c == '\n')
                break;
            if (length + 1 < sizeof(line))
                line[length++] = c;
        }
        line[length] = '\0';
        char* dash = nullptr;
        *start = ParseHex(line, &dash);
        *end = *dash == '-' ? ParseHex(dash + 1, &dash) : *start;
        return true;
    }

private:
    bool Refill()
    {
        if (m_Fd < 0)
            return false;
        const ssize_t got = ::read(m_Fd, m_Buffer, sizeof(m_Buffer));
        if (got <= 0)
            return false;
        m_nPos = 0;
        m_nFill = static_cast<size_t>(got);
        return true;
    }

    static uint64_t ParseHex(char* text, char** end)
    {
        uint64_t value = 0;
        for (;; ++text)
        {
            const char c = *text;
            if (c >= '0' && c <= '9')
                value = value * 16 + static_cast<uint64_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value = value * 16 + static_cast<uint64_t>(c - 'a' + 10);
            else
                break;
        }
        *end = text;
        return value;
    }

    int m_Fd;
    char m_Buffer[4096];
    size_t m_nPos = 0;
    size_t m_nFill = 0;
};

uint64_t LowestMappableAddress()
{
    uint64_t lowest = kGranularity;
    const int fd = ::open("/proc/sys/vm/mmap_min_addr", O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
    {
        char text[32] = {};
        if (::read(fd, text, sizeof(text) - 1) > 0)
        {
            uint64_t value = 0;
            for (const char* p = text; *p >= '0' && *p <= '9'; ++p)
                value = value * 10 + static_cast<uint64_t>(*p - '0');
            if (value > lowest)
                lowest = value;
        }
        ::close(fd);
    }
    return AlignUp(lowest, kGranularity);
}

// The lowest granularity-aligned start of a free gap of length bytes that ends at or below
// limit; 0 when there is none.
uintptr_t FindLowGap(uint64_t length, uint64_t limit)
{
    uint64_t candidate = LowestMappableAddress();
    MapsReader maps;
    uint64_t start = 0;
    uint64_t end = 0;
    for (;;)
    {
        const bool more = maps.Next(&start, &end);
        const uint64_t gapEnd = more ? start : limit;
        if (candidate > limit || length > limit - candidate)
            return 0;
        if (candidate + length <= gapEnd)
            return static_cast<uintptr_t>(candidate);
        if (!more)
            return 0;
        if (end > candidate)
            candidate = AlignUp(end, kGranularity);
    }
}

constexpr int32_t kStatusNoMemory = static_cast<int32_t>(0xC0000017);
constexpr int32_t kStatusConflictingAddresses = static_cast<int32_t>(0xC0000018);
constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);

void* AllocateRange(void* address, uint64_t size, uint32_t type, uint32_t protection, uint64_t* length);

int32_t HostAllocateVirtualMemory(void* /*process*/, void** base, uint64_t zeroBits, uint64_t* size,
                                  uint32_t type, uint32_t protection)
{
    if (!base || !size || *size == 0 || zeroBits > 31)
        return kStatusInvalidParameter;
    uint64_t length = 0;
    if (*base || zeroBits == 0)
    {
        void* region = AllocateRange(*base, *size, type, protection, &length);
        if (!region)
            return *base ? kStatusConflictingAddresses : kStatusNoMemory;
        *base = region;
        *size = length;
        return 0;
    }
    const uint64_t limit = uint64_t{1} << (32 - zeroBits);
    const uint64_t wanted = AlignUp(*size, PageSize());
    // Another thread may map into the gap between the search and the mapping: search again.
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        const uintptr_t gap = FindLowGap(wanted, limit);
        if (!gap)
            return kStatusNoMemory;
        if (void* region = AllocateRange(reinterpret_cast<void*>(gap), wanted, type, protection, &length))
        {
            *base = region;
            *size = length;
            return 0;
        }
    }
    return kStatusNoMemory;
}

// VirtualAlloc's work; *length receives the size of the region returned.
void* AllocateRange(void* address, uint64_t size, uint32_t type, uint32_t protection, uint64_t* length)
{
    int prot = PROT_NONE;
    if (size == 0 || !ToNativeProtection(protection, &prot))
        return Fail(kErrorInvalidParameter, nullptr);
    if (type != kMemReserve && type != kMemCommit && type != (kMemReserve | kMemCommit))
        return Fail(kErrorInvalidParameter, nullptr);
    const uint64_t page = PageSize();
    const uintptr_t wanted = reinterpret_cast<uintptr_t>(address);
    // Beyond the 47-bit user address space nothing can be mapped.
    if (size > (uint64_t{1} << 47) || wanted > (uint64_t{1} << 47))
        return Fail(kErrorNotEnoughMemory, nullptr);
    if ((type & kMemReserve) || !address)
    {
        // Reservations start on the allocation granularity; a commit without an address reserves
        // too, as on Windows.
        const uintptr_t base = AlignDown(wanted, kGranularity);
        *length = AlignUp(wanted + size, page) - base;
        return Reserve(base, *length, (type & kMemCommit) ? prot : PROT_NONE);
    }
    const uintptr_t start = AlignDown(wanted, page);
    *length = AlignUp(wanted + size, page) - start;
    TableLock lock;
    if (!FindContaining(start, *length))
        return Fail(kErrorInvalidAddress, nullptr);
    if (::mprotect(reinterpret_cast<void*>(start), *length, prot) != 0)
        return Fail(kErrorNotEnoughMemory, nullptr);
    return reinterpret_cast<void*>(start);
}

} // namespace

namespace backend
{
void* VirtualAlloc(void* address, uint64_t size, uint32_t type, uint32_t protection)
{
    uint64_t length = 0;
    return AllocateRange(address, size, type, protection, &length);
}
} // namespace backend

bool VirtualFree(void* address, uint64_t size, uint32_t freeType)
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(address);
    TableLock lock;
    if (freeType == kMemRelease)
    {
        if (size != 0)
            return Fail(kErrorInvalidParameter, false);
        const size_t index = LowerBound(start);
        if (index == g_nTableCount || g_pTable[index].m_Base != start)
            return Fail(kErrorInvalidAddress, false);
        ::munmap(address, g_pTable[index].m_Size);
        Untrack(&g_pTable[index]);
        return true;
    }
    if (freeType != kMemDecommit)
        return Fail(kErrorInvalidParameter, false);
    const uint64_t page = PageSize();
    uintptr_t first = AlignDown(start, page);
    uint64_t length = AlignUp(start + size, page) - first;
    if (size == 0)
    {
        // The whole reservation, when address is its base.
        const size_t index = LowerBound(start);
        if (index == g_nTableCount || g_pTable[index].m_Base != start)
            return Fail(kErrorInvalidAddress, false);
        first = start;
        length = g_pTable[index].m_Size;
    }
    if (!FindContaining(first, length))
        return Fail(kErrorInvalidAddress, false);
    if (!MapInaccessible(first, length))
        return Fail(kErrorNotEnoughMemory, false);
    return true;
}

NativeAllocateFn LookupNativeAllocate()
{
    return &HostAllocateVirtualMemory;
}

} // namespace os
