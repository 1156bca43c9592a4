// Virtual memory: reserving, committing, decommitting and releasing address space.
#pragma once

#include <cstdint>

namespace os
{

// Allocation and free types, and page protections, with their Win32 values.
enum : uint32_t
{
    kMemCommit = 0x1000,
    kMemReserve = 0x2000,
    kMemDecommit = 0x4000,
    kMemRelease = 0x8000,

    kPageNoAccess = 0x01,
    kPageReadOnly = 0x02,
    kPageReadWrite = 0x04,
    kPageExecute = 0x10,
    kPageExecuteRead = 0x20,
    kPageExecuteReadWrite = 0x40,

    kErrorInvalidAddress = 487,
};

// VirtualAlloc (through the hook table): the region's base, or null with the error in GetLastError. Any
// protection other than the six above is refused (87). The host keeps each reservation's size, so that a
// release frees it whole; committing outside a reservation fails (487).
void* VirtualAlloc(void* address, uint64_t size, uint32_t type, uint32_t protection);

// VirtualFree: kMemRelease with size 0 frees the whole reservation that starts at address;
// kMemDecommit makes the pages of the range inaccessible and drops their contents.
bool VirtualFree(void* address, uint64_t size, uint32_t freeType);

// NtAllocateVirtualMemory's shape: status 0 on success, *base and *size receive the region.
// zeroBits 1 to 31 keeps the region below 2^(32 - zeroBits).
using NativeAllocateFn = int32_t (*)(void* process, void** base, uint64_t zeroBits, uint64_t* size,
                                     uint32_t type, uint32_t protection);

// GetProcAddress(GetModuleHandleA("ntdll"), "NtAllocateVirtualMemory"), or null. The host has no
// ntdll and answers its own equivalent, which places the region in the lowest free gap.
NativeAllocateFn LookupNativeAllocate();

// GetCurrentProcess's pseudo-handle.
inline void* const kCurrentProcess = reinterpret_cast<void*>(static_cast<intptr_t>(-1));

} // namespace os
