// Win32 backend of virtual memory: the system calls themselves.
#include <windows.h>

#include "vorl0/os/os.h"

namespace os
{

namespace backend
{
void* VirtualAlloc(void* address, uint64_t size, uint32_t type, uint32_t protection)
{
    // The size is narrowed to SIZE_T; type and protection are the system's flag values passed as
    // they stand.
    return ::VirtualAlloc(address, static_cast<SIZE_T>(size), type, protection);
}
} // namespace backend

bool VirtualFree(void* address, uint64_t size, uint32_t freeType)
{
    return ::VirtualFree(address, static_cast<SIZE_T>(size), freeType) != FALSE;
}

NativeAllocateFn LookupNativeAllocate()
{
    // GetModuleHandleA only finds an already loaded module, so null comes back if ntdll is absent
    // or lacks the export.
    HMODULE ntdll = ::GetModuleHandleA("ntdll");
    if (!ntdll)
        return nullptr;
    return reinterpret_cast<NativeAllocateFn>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtAllocateVirtualMemory")));
}

} // namespace os
