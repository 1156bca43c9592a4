// Modules beyond the launcher's three calls: loads with search flags, unloading, narrow-name
// lookups, module information and the named page-file section of debug builds.
#pragma once

#include <cstdint>

namespace os
{

using ModuleHandle = void*;

// LoadLibraryExW flags and the SetErrorMode bit that keeps a failed load from showing a dialog.
// The file SDL2 is loaded by: the host's is Debian's libsdl2-2.0-0. Builds of SDL2 for other
// systems than Windows lack its Windows-only function, which the host therefore lets be missing.
#if defined(_WIN32)
inline constexpr char kSDL2ModuleName[] = "SDL2.dll";
inline constexpr const char* kSDL2WindowsOnlyFunction = nullptr;
#else
inline constexpr char kSDL2ModuleName[] = "libSDL2-2.0.so.0";
inline constexpr const char* kSDL2WindowsOnlyFunction = "SDL_SetWindowsMessageHook";
#endif

enum : uint32_t
{
    kLoadWithAlteredSearchPath = 0x8,
    kLoadSearchDllLoadDir = 0x100,
    kLoadSearchApplicationDir = 0x200,
    kLoadSearchSystem32 = 0x800,
    kSemFailCriticalErrors = 0x1,
};

// LoadLibraryExW(path, null, flags): the handle, or null with *error (when given) set from
// GetLastError read right after the call. The host ignores the search flags: a path with a
// separator is opened as it is, a bare name through the loader's own search.
ModuleHandle LoadModuleWithFlags(const char16_t* path, uint32_t flags, uint32_t* error);

// LoadLibraryA(name).
ModuleHandle LoadModuleNarrow(const char* name);

// FreeLibrary; false when module is null or the system refused.
bool UnloadModule(ModuleHandle module);

// SetErrorMode: sets the process's error mode and returns the previous one. The host has no
// error dialogs: it keeps the value and does nothing else.
uint32_t SetErrorMode(uint32_t mode);

// GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, name): a loaded module by
// file name, without taking a reference, or null.
ModuleHandle FindLoadedModuleNarrow(const char* name);

// MODULEINFO: base address, image size, entry point.
struct ModuleInformation
{
    void* m_pBase;
    uint32_t m_nImageSize;
    void* m_pEntryPoint;
};

// K32GetModuleInformation's shape: non-zero on success.
using ModuleInformationFn = int (*)(void* process, ModuleHandle module, ModuleInformation* info,
                                    uint32_t size);

// LoadLibraryA("Kernel32.dll") into *kernel32, its "K32GetModuleInformation"; when that export is
// missing, LoadLibraryA("psapi.dll") into *psapi and its "GetModuleInformation". Null when
// neither is there. The host has neither library: it answers its own equivalent, which reads a
// loaded module's mapped range from the loader, and leaves both handles null.
ModuleInformationFn LookupModuleInformation(ModuleHandle* kernel32, ModuleHandle* psapi);

// CreateFileMappingA(INVALID_HANDLE_VALUE, null, PAGE_READWRITE, 0, size, name): a page-file
// section that stays until the process ends, or null. The host has no named sections: it
// creates nothing and answers a non-null marker.
void* CreateNamedSection(const char* name, uint32_t size);

} // namespace os
