// Win32 backend of the processor counts, affinity masks and the system's processor records.
#include <windows.h>

#include <cstddef>

#include "vorl0/os/os_cpu.h"

// Our record layouts are the system's.
static_assert(sizeof(os::GROUP_AFFINITY) == sizeof(::GROUP_AFFINITY));
// The record types are laid over buffers the system fills, so any drift in a member offset stops
// the build instead of misreading processor records.
static_assert(offsetof(os::PROCESSOR_RELATIONSHIP, GroupMask) ==
              offsetof(::PROCESSOR_RELATIONSHIP, GroupMask));
static_assert(offsetof(os::CACHE_RELATIONSHIP, GroupMask) == offsetof(::CACHE_RELATIONSHIP, GroupMask));
static_assert(offsetof(os::NUMA_NODE_RELATIONSHIP, GroupMask) ==
              offsetof(::NUMA_NODE_RELATIONSHIP, GroupMask));
static_assert(offsetof(os::GROUP_RELATIONSHIP, GroupInfo) == offsetof(::GROUP_RELATIONSHIP, GroupInfo));
static_assert(sizeof(os::PROCESSOR_GROUP_INFO) == sizeof(::PROCESSOR_GROUP_INFO));
static_assert(offsetof(os::SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor) ==
              offsetof(::SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor));
// The older fixed-size records are checked by whole size too, since callers step through their
// buffer one record at a time.
static_assert(sizeof(os::SYSTEM_LOGICAL_PROCESSOR_INFORMATION) ==
              sizeof(::SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
static_assert(offsetof(os::SYSTEM_LOGICAL_PROCESSOR_INFORMATION, Cache) ==
              offsetof(::SYSTEM_LOGICAL_PROCESSOR_INFORMATION, Cache));

namespace os
{
namespace backend
{
namespace
{
using GlpiExFunction = BOOL(WINAPI*)(LOGICAL_PROCESSOR_RELATIONSHIP, PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX,
                                     PDWORD);
using GlpiFunction = BOOL(WINAPI*)(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION, PDWORD);

// kernel32 stays loaded for the life of the process, so an export found once stays valid.
void* FindKernel32Export(const char* name)
{
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    return kernel32 ? reinterpret_cast<void*>(::GetProcAddress(kernel32, name)) : nullptr;
}

GlpiExFunction ResolveGlpiEx()
{
    // The static is initialised once on first call, so the export lookup runs at most once; a
    // missing export is cached as null and never looked up again.
    static const GlpiExFunction function =
        reinterpret_cast<GlpiExFunction>(FindKernel32Export("GetLogicalProcessorInformationEx"));
    return function;
}

GlpiFunction ResolveGlpi()
{
    static const GlpiFunction function =
        reinterpret_cast<GlpiFunction>(FindKernel32Export("GetLogicalProcessorInformation"));
    return function;
}

// Reports the size the system wants even when the call failed for lack of room, so a caller can
// retry with a larger buffer: passing *length 0 when 1920 bytes are needed returns false with
// *length set to 1920; any other failure leaves *length as passed.
bool Answer(BOOL ok, DWORD size, uint32_t* length)
{
    if (ok || ::GetLastError() == ERROR_INSUFFICIENT_BUFFER)
        *length = size;
    return ok != FALSE;
}

bool QueryGlpiEx(void* buffer, uint32_t* length)
{
    DWORD size = *length;
    // Only reachable through FindProcessorInformationExQuery, which hands this out only when the
    // export was found; RelationAll asks for every relationship kind in one buffer.
    const BOOL ok =
        ResolveGlpiEx()(::RelationAll, static_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer), &size);
    return Answer(ok, size, length);
}

bool QueryGlpi(void* buffer, uint32_t* length)
{
    DWORD size = *length;
    // Like QueryGlpiEx, only handed out by FindProcessorInformationQuery once the export is known
    // to exist.
    const BOOL ok = ResolveGlpi()(static_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION>(buffer), &size);
    return Answer(ok, size, length);
}
} // namespace

uint32_t GetProcessorCount()
{
    SYSTEM_INFO info = {};
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors;
}

bool GetProcessAffinityMask(uint64_t* processMask, uint64_t* systemMask)
{
    // Both masks start at 0, so on failure the outputs are still written, as 0 unless the system
    // wrote them first.
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    const BOOL ok = ::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system);
    *processMask = process;
    *systemMask = system;
    return ok != FALSE;
}

bool SetProcessAffinityMask(uint64_t mask)
{
    return ::SetProcessAffinityMask(::GetCurrentProcess(), static_cast<DWORD_PTR>(mask)) != FALSE;
}

uint64_t SetThreadAffinityMask(uint64_t mask)
{
    // Returns the thread's previous mask, 0 when the call fails.
    return ::SetThreadAffinityMask(::GetCurrentThread(), static_cast<DWORD_PTR>(mask));
}

ProcessorInformationQuery FindProcessorInformationExQuery()
{
    // Null tells the caller the newer query is absent, so it can try FindProcessorInformationQuery
    // instead.
    return ResolveGlpiEx() ? &QueryGlpiEx : nullptr;
}

ProcessorInformationQuery FindProcessorInformationQuery()
{
    return ResolveGlpi() ? &QueryGlpi : nullptr;
}

} // namespace backend
} // namespace os
