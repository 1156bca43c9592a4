/*
 * Installs a pass-through allocator over the C heap as a never-destroyed singleton behind
 * g_pAllocator. Aligned allocation is built on top of it: it over-allocates and stores the raw
 * pointer in the word just below the aligned block, where AlignedFree finds it. The global new and
 * delete operators route through Allocator(). Throwing forms retry and hand each failure to the
 * out-of-memory report, while nothrow forms return null. Aligned forms must be paired with aligned
 * deletes. The operators turn a zero-size request into one byte.
 */
#include "vorl0/memalloc.h"
#include "vorl0/memalloc_internal.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "vorl0/fatalerror.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"
#include "vorl0/startup_internal.h"
#include "vorl0/strtools.h"

IMemAlloc* g_pAllocator = nullptr;

void* CMemPassAlloc::Alloc(uint64_t size)
{
    // Zero gives null, not a unique block, which is why the operators ask for 1 instead.
    if (size == 0)
        return nullptr;
    return std::malloc(size);
}

void* CMemPassAlloc::Realloc(void* block, uint64_t size)
{
    if (!block)
        return std::malloc(size);
    // Size 0 frees the block and returns null, so the old pointer is dead afterwards.
    if (size == 0)
    {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, size);
}

void CMemPassAlloc::Free(void* block)
{
    if (block)
        std::free(block);
}

int CMemPassAlloc::DumpStatsText(char* buffer, uint32_t size)
{
    return Str_snprintf(buffer, static_cast<int32_t>(size), "Heap: pass-through\n");
}

uint32_t CMemPassAlloc::GetStats(MemAllocStats_t* stats)
{
    for (uint64_t& word : stats->m_Words)
        word = 0;
    return 0;
}

void CMemPassAlloc::OutOfMemory(uint64_t size)
{
    // With a debugger attached, this breaks, writes the message and returns, so a retrying caller
    // tries the request again. Otherwise it sends a fatal report and ends the process.
    if (Plat_IsDebuggerAttached())
        os::DebugBreak();
    char message[256];
    Str_snprintf(message, sizeof(message), "***** OUT OF MEMORY! attempted allocation size: %llu ****\n",
                 static_cast<unsigned long long>(size));
    Plat_DebuggerWrite(message);
    if (Plat_IsDebuggerAttached())
        return;
    FatalErrorInfo_t info{};
    info.m_pMessage = "error";
    info.m_nDumpType = MiniDump_GetDefaultType();
    FatalErrorReport_Send(nullptr, &info, nullptr);
    // A failed allocation is a failure: the exit code must not say success.
    Plat_EndProcess(1);
}

void Allocator_CreateSingleton()
{
    // Never destroyed: a late delete from another thread or a runtime destructor must still
    // find a working allocator behind g_pAllocator.
    static IMemAlloc* const s_pAllocator = []
    {
        // Placement into static storage means no destructor runs at exit.
        alignas(CMemPassAlloc) static unsigned char s_Storage[sizeof(CMemPassAlloc)];
        IMemAlloc* allocator = ::new (s_Storage) CMemPassAlloc;
        CoreOrderedRoot.Touch();
        return allocator;
    }();
    g_pAllocator = s_pAllocator;
}

void Allocator_Ensure()
{
    if (!g_pAllocator)
        Allocator_CreateSingleton();
}

void Allocator_EnsureCallback()
{
    Allocator_Ensure();
}

void* AlignedAlloc(uint64_t size, uint64_t alignment)
{
    if (size == 0)
        return nullptr;
    // An alignment that is not a power of two is refused. Alignment 0 passes this test and becomes
    // 8.
    if (alignment & (alignment - 1))
    {
        if (Plat_IsDebuggerAttached())
            os::DebugBreak();
        return nullptr;
    }
    const uint64_t align = alignment < 8 ? 8 : alignment;
    // For size 100 and alignment 64, overhead is 8+63=71, so 171 bytes are requested. A raw
    // pointer of 0x1008 gives (0x1008+71)&~63=0x1040, and the header at 0x1038 still lies inside
    // the raw block.
    const uint64_t overhead = 8 + (align - 1);
    // This guards size+overhead against wrapping.
    if (size > UINT64_MAX - overhead)
        return nullptr;
    void* raw = Allocator()->AllocTagged(kAlignedAllocTag, size + overhead);
    if (!raw)
        return nullptr;
    const uintptr_t block =
        (reinterpret_cast<uintptr_t>(raw) + overhead) & ~static_cast<uintptr_t>(align - 1);
    reinterpret_cast<void**>(block)[-1] = raw;
    return reinterpret_cast<void*>(block);
}

void AlignedFree(void* block)
{
    if (!block)
        return;
    // Aligned blocks are at least 8-aligned, so the mask leaves them unchanged and the header is
    // the word just before the block.
    const uintptr_t header = (reinterpret_cast<uintptr_t>(block) & ~static_cast<uintptr_t>(7)) - 8;
    Allocator()->FreeTagged(kAlignedFreeTag, *reinterpret_cast<void**>(header));
}

// ---- global operator new and delete ------------------------------------------------
// The launcher's copy replaces the process's operators; the module's copy stays its own.

#if defined(VORL0_BUILDING_MODULE) || defined(_WIN32)
#define VORL0_OPERATOR
#else
// Outside modules and Windows, the operators are exported so that this copy replaces the
// process's.
#define VORL0_OPERATOR __attribute__((visibility("default")))
#endif

namespace
{
// Never null: an empty request still gets a unique block.
void* AllocOrReport(size_t size)
{
    return MemAlloc_AllocOrReport(size ? size : 1);
}

void* AlignedAllocOrReport(size_t size, size_t alignment)
{
    const uint64_t request = size ? size : 1;
    return MemAlloc_RetryOrReport(request, [request, alignment] { return AlignedAlloc(request, alignment); });
}
} // namespace

VORL0_OPERATOR void* operator new(size_t size)
{
    return AllocOrReport(size);
}
VORL0_OPERATOR void* operator new[](size_t size)
{
    return AllocOrReport(size);
}
VORL0_OPERATOR void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    // Nothrow forms try once, never report and may return null.
    return Allocator()->Alloc(size ? size : 1);
}
VORL0_OPERATOR void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return Allocator()->Alloc(size ? size : 1);
}
VORL0_OPERATOR void operator delete(void* block) noexcept
{
    Allocator()->Free(block);
}
VORL0_OPERATOR void operator delete[](void* block) noexcept
{
    Allocator()->Free(block);
}
VORL0_OPERATOR void operator delete(void* block, size_t) noexcept
{
    Allocator()->Free(block);
}
VORL0_OPERATOR void operator delete[](void* block, size_t) noexcept
{
    Allocator()->Free(block);
}
VORL0_OPERATOR void operator delete(void* block, const std::nothrow_t&) noexcept
{
    Allocator()->Free(block);
}
VORL0_OPERATOR void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    Allocator()->Free(block);
}

VORL0_OPERATOR void* operator new(size_t size, std::align_val_t alignment)
{
    // Blocks from these forms carry the hidden header, so only the aligned deletes below may free
    // them.
    return AlignedAllocOrReport(size, static_cast<size_t>(alignment));
}
VORL0_OPERATOR void* operator new[](size_t size, std::align_val_t alignment)
{
    return AlignedAllocOrReport(size, static_cast<size_t>(alignment));
}
VORL0_OPERATOR void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    // Returns null on failure or on an alignment that is not a power of two.
    return AlignedAlloc(size ? size : 1, static_cast<size_t>(alignment));
}
VORL0_OPERATOR void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return AlignedAlloc(size ? size : 1, static_cast<size_t>(alignment));
}
VORL0_OPERATOR void operator delete(void* block, std::align_val_t) noexcept
{
    AlignedFree(block);
}
VORL0_OPERATOR void operator delete[](void* block, std::align_val_t) noexcept
{
    AlignedFree(block);
}
VORL0_OPERATOR void operator delete(void* block, size_t, std::align_val_t) noexcept
{
    AlignedFree(block);
}
VORL0_OPERATOR void operator delete[](void* block, size_t, std::align_val_t) noexcept
{
    AlignedFree(block);
}
VORL0_OPERATOR void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept
{
    AlignedFree(block);
}
VORL0_OPERATOR void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept
{
    AlignedFree(block);
}
