// Modules kept for their exports, and the system's module-information entry point.
#include "vorl0/platform_modules.h"

#include <cstring>

#include "vorl0/memalloc.h"
#include "vorl0/orderedstatic.h"
#include "vorl0/os/os.h"
#include "vorl0/startup_rows.h"

// ---- module registry -----------------------------------------------------------------------

void CModuleRegistry::UnloadAll()
{
    // The list is detached before any module is unloaded, so the registry already reads as empty
    // while the nodes are given back one by one, front first.
    Node_t* node = m_pHead;
    m_pHead = nullptr;
    while (node)
    {
        Node_t* next = node->m_pNext;
        Plat_UnloadModule(node->m_hModule);
        Allocator()->Free(node->m_pszName);
        Allocator()->Free(node);
        node = next;
    }
}

void* CModuleRegistry::FindOrLoadExport(const char* module, const char* exportName, uintptr_t mode)
{
    Node_t* previous = nullptr;
    // Names match exactly and case-sensitively through strcmp. previous trails one node behind, so
    // a hit can be unlinked without a second walk.
    for (Node_t* node = m_pHead; node; previous = node, node = node->m_pNext)
    {
        if (std::strcmp(node->m_pszName, module) != 0)
            continue;
        // A hit that is not already first moves to the front. Repeated lookups of the same module
        // then end on the first comparison.
        if (previous)
        {
            previous->m_pNext = node->m_pNext;
            node->m_pNext = m_pHead;
            m_pHead = node;
        }
        // A found module is never loaded again, even when it lacks the export; the answer is then
        // whatever Plat_GetModuleProcAddress returns.
        return Plat_GetModuleProcAddress(node->m_hModule, exportName);
    }
    // Only mode 1 asks whether the process has the module already. Every other value behaves as
    // mode 0 and loads it.
    if (mode == 1 && !Plat_IsModuleLoaded(module, false))
        return nullptr;
    // This reference belongs to the new node and is given back only by UnloadAll.
    PlatModule_t handle = Plat_LoadModule(module, nullptr);
    if (!handle)
        return nullptr;
    const size_t nameBytes = std::strlen(module) + 1;
    auto* node = static_cast<Node_t*>(Allocator()->Alloc(sizeof(Node_t)));
    auto* name = static_cast<char*>(Allocator()->Alloc(nameBytes));
    if (!node || !name)
    {
        // Without a record the reference could never be given back.
        Allocator()->Free(node);
        Allocator()->Free(name);
        Plat_UnloadModule(handle);
        return nullptr;
    }
    std::memcpy(name, module, nameBytes);
    *node = {name, m_pHead, handle};
    m_pHead = node;
    return Plat_GetModuleProcAddress(handle, exportName);
}

namespace
{
// Usable from load time on; its start-up row builds nothing and registers the unloading at exit.
constinit CModuleRegistry g_ModuleRegistry;
} // namespace

void ModuleRegistry_StaticInit()
{
    // Unloading is left to exit time, so exports handed out stay callable for the whole run.
    Startup_AtExit([] { g_ModuleRegistry.UnloadAll(); });
}

void* Plat_FindOrLoadModuleExport(const char* module, const char* exportName, uintptr_t mode)
{
    return g_ModuleRegistry.FindOrLoadExport(module, exportName, mode);
}

// ---- module information --------------------------------------------------------------------

PsapiHolder_t::~PsapiHolder_t()
{
    Plat_UnloadModule(m_hKernel32);
    Plat_UnloadModule(m_hPsapi);
}

namespace
{
constinit COrderedStatic<PsapiHolder_t> g_PsapiHolder;
} // namespace

ORDERED_STATIC_ROW(PsapiHolder_StaticInit, g_PsapiHolder)

PsapiHolder_t* GetPsapiHolder()
{
    return g_PsapiHolder.Get();
}

int Plat_GetModuleInformation(PsapiHolder_t* holder, void* process, PlatModule_t module,
                              os::ModuleInformation* info, uint32_t size)
{
    // The flag is set before the lookup, so a failed lookup is not retried. Later calls see a null
    // entry and return 0.
    if (!holder->m_bInitialised)
    {
        holder->m_bInitialised = true;
        // The lookup stores the two module handles in the holder, and its destructor gives them
        // back.
        holder->m_pfnEntry = os::LookupModuleInformation(&holder->m_hKernel32, &holder->m_hPsapi);
    }
    if (!holder->m_pfnEntry)
        return 0;
    return holder->m_pfnEntry(process, module, info, size);
}
