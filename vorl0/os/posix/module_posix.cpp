// POSIX backend of the module primitives beyond the launcher's three: dlopen and the loader's
// own records stand in for the Windows loader.
#include <dlfcn.h>
#include <link.h>
#include <strings.h>

#include <atomic>
#include <cstring>

#include "vorl0/os/os.h"
#include "vorl0/os/posix/posix_text.h"
#include "vorl0/os/posix/waitable_posix.h"

namespace os
{

ModuleHandle LoadModuleWithFlags(const char16_t* path, uint32_t /*flags*/, uint32_t* error)
{
    return LoadModule(path, error);
}

ModuleHandle LoadModuleNarrow(const char* name)
{
    char16_t wide[4096];
    // A name that is not valid UTF-8 or exceeds 4096 UTF-16 units yields null, and the load
    // reports no error code.
    if (!name || posix::Utf8ToUtf16(name, wide, 4096) == 0)
        return nullptr;
    return LoadModule(wide, nullptr);
}

bool UnloadModule(ModuleHandle module)
{
    if (module == posix::HostKernel32Module())
        return true; // the stand-in is no real module and is never unloaded
    // dlclose returns 0 on success, so a null handle or a failed close gives false.
    return module && ::dlclose(module) == 0;
}

namespace
{
std::atomic<uint32_t> g_nErrorMode{0};
} // namespace

uint32_t SetErrorMode(uint32_t mode)
{
    // Returns the mode it replaced, as SetErrorMode does.
    return g_nErrorMode.exchange(mode);
}

ModuleHandle FindLoadedModuleNarrow(const char* name)
{
    // kernel32.dll, in any letter case, returns HostKernel32Module() before any conversion; every
    // other name goes through FindLoadedModule.
    if (name && ::strcasecmp(name, "kernel32.dll") == 0)
        return posix::HostKernel32Module();
    char16_t wide[4096];
    if (!name || posix::Utf8ToUtf16(name, wide, 4096) == 0)
        return nullptr;
    return FindLoadedModule(wide);
}

namespace
{
struct MappedRange
{
    uintptr_t loadAddress;
    uintptr_t start;
    uintptr_t end;
    bool found;
};

// dl_iterate_phdr callback: 0 moves on to the next object, and 1 stops the walk once the object
// whose dlpi_addr equals loadAddress is measured.
int FindMappedRange(dl_phdr_info* info, size_t, void* context)
{
    auto* range = static_cast<MappedRange*>(context);
    if (info->dlpi_addr != range->loadAddress)
        return 0;
    uintptr_t start = UINTPTR_MAX;
    uintptr_t end = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i)
    {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD)
            continue;
        // The span runs from the lowest PT_LOAD address to the highest address plus memory size;
        // segments at 0..0x1000 and 0x2000..0x5000 give start 0 and end 0x5000.
        start = header.p_vaddr < start ? header.p_vaddr : start;
        end = header.p_vaddr + header.p_memsz > end ? header.p_vaddr + header.p_memsz : end;
    }
    // With no PT_LOAD segment, start stays UINTPTR_MAX, so this object is skipped and the search
    // goes on.
    if (end <= start)
        return 0;
    range->start = info->dlpi_addr + start;
    range->end = info->dlpi_addr + end;
    range->found = true;
    return 1;
}

// K32GetModuleInformation's answer from the loader: the span of the module's loaded segments.
int HostModuleInformation(void* /*process*/, ModuleHandle module, ModuleInformation* info, uint32_t size)
{
    if (!module || !info || size < sizeof(ModuleInformation))
        return 0;
    link_map* map = nullptr;
    if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map)
        return 0;
    MappedRange range = {map->l_addr, 0, 0, false};
    ::dl_iterate_phdr(&FindMappedRange, &range);
    if (!range.found)
        return 0;
    // The ELF header is read from the first loaded byte; e_entry is relative to l_addr and so is
    // added to it, and 0 reports no entry point.
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(range.start);
    info->m_pBase = reinterpret_cast<void*>(range.start);
    info->m_nImageSize = static_cast<uint32_t>(range.end - range.start);
    info->m_pEntryPoint = header->e_entry ? reinterpret_cast<void*>(map->l_addr + header->e_entry) : nullptr;
    return 1;
}
} // namespace

// Both out pointers must be valid; they are set to null because the loader is queried directly.
ModuleInformationFn LookupModuleInformation(ModuleHandle* kernel32, ModuleHandle* psapi)
{
    *kernel32 = nullptr;
    *psapi = nullptr;
    return &HostModuleInformation;
}

void* CreateNamedSection(const char* /*name*/, uint32_t /*size*/)
{
    // Every call returns the address of this one static byte, a non-null result that maps no
    // memory.
    static char s_Marker;
    return &s_Marker;
}

int ShowOwnedMessageBox(void* owner, const char* text, const char* caption, uint32_t flags)
{
    if (!owner)
        return ShowMessageBox(text, caption, flags);
    return -1; // no dialogs on the host, as for ShowMessageBox
}

} // namespace os
