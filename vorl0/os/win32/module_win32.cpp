// Win32 backend of the module primitives beyond the launcher's three.
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include "vorl0/os/os.h"

namespace os
{

ModuleHandle LoadModuleWithFlags(const char16_t* path, uint32_t flags, uint32_t* error)
{
    HMODULE module = ::LoadLibraryExW(reinterpret_cast<const wchar_t*>(path), nullptr, flags);
    // GetLastError is read only when the load failed, so a success reports 0 and not a stale code
    // from some earlier call. The error pointer may be null.
    const DWORD lastError = module ? 0 : ::GetLastError();
    if (error)
        *error = lastError;
    return module;
}

ModuleHandle LoadModuleNarrow(const char* name)
{
    return ::LoadLibraryA(name);
}

bool UnloadModule(ModuleHandle module)
{
    // A null handle returns false without calling FreeLibrary, because the && stops the evaluation
    // first.
    return module && ::FreeLibrary(static_cast<HMODULE>(module)) != FALSE;
}

uint32_t SetErrorMode(uint32_t mode)
{
    return ::SetErrorMode(mode);
}

ModuleHandle FindLoadedModuleNarrow(const char* name)
{
    HMODULE module = nullptr;
    // The unchanged-refcount flag gives a handle that holds no reference, so the caller must not
    // free it. A module that is not loaded gives null.
    if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, name, &module))
        return nullptr;
    return module;
}

ModuleInformationFn LookupModuleInformation(ModuleHandle* kernel32, ModuleHandle* psapi)
{
    static_assert(sizeof(ModuleInformation) == sizeof(MODULEINFO), "MODULEINFO's layout");
    *kernel32 = ::LoadLibraryA("Kernel32.dll");
    if (*kernel32)
    {
        if (FARPROC entry = ::GetProcAddress(static_cast<HMODULE>(*kernel32), "K32GetModuleInformation"))
            return reinterpret_cast<ModuleInformationFn>(reinterpret_cast<void*>(entry));
    }
    *psapi = ::LoadLibraryA("psapi.dll");
    if (!*psapi)
        return nullptr;
    return reinterpret_cast<ModuleInformationFn>(
        reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(*psapi), "GetModuleInformation")));
}

void* CreateNamedSection(const char* name, uint32_t size)
{
    // INVALID_HANDLE_VALUE backs the section with the paging file instead of a disk file. The high
    // size word is 0, so size alone sets the length. Failure returns null.
    return ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
}

int ShowOwnedMessageBox(void* owner, const char* text, const char* caption, uint32_t flags)
{
    // With no owner window, the call falls back to the backend's unowned message box.
    if (!owner)
        return ShowMessageBox(text, caption, flags);
    return ::MessageBoxA(static_cast<HWND>(owner), text, caption, flags);
}

} // namespace os
