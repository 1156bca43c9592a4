// Module services shared inside the library: the debug-help lock that serialises module loads,
// the module-information entry point, and the registry of modules loaded for their exports.
#pragma once

#include <cstdint>

#include "vorl0/os/os_module.h"
#include "vorl0/platform.h"

// The lock around every module load and around the debug-help library. Recursive per thread.
struct DbgHelpLock
{
    static void Lock();
    static void Unlock();
};

// The system's module-information function, looked up on first use.
struct PsapiHolder_t
{
    os::ModuleInformationFn m_pfnEntry = nullptr; // the unavailable marker until looked up
    bool m_bInitialised = false;
    PlatModule_t m_hPsapi = nullptr;
    PlatModule_t m_hKernel32 = nullptr;

    PsapiHolder_t() = default;
    ~PsapiHolder_t();
    PsapiHolder_t(const PsapiHolder_t&) = delete;
    PsapiHolder_t& operator=(const PsapiHolder_t&) = delete;
};

// The process's holder, constructed on first use and released at exit.
PsapiHolder_t* GetPsapiHolder();

// Non-zero with *info filled on success; 0 when the system has no such function or it failed.
int Plat_GetModuleInformation(PsapiHolder_t* holder, void* process, PlatModule_t module,
                              os::ModuleInformation* info, uint32_t size);

// Modules found or loaded by name for their exports, most recently used first. Each holds one
// module reference from Plat_LoadModule until UnloadAll.
class CModuleRegistry
{
public:
    struct Node_t
    {
        char* m_pszName;
        Node_t* m_pNext;
        PlatModule_t m_hModule;
    };

    constexpr CModuleRegistry() = default;
    CModuleRegistry(const CModuleRegistry&) = delete;
    CModuleRegistry& operator=(const CModuleRegistry&) = delete;

    // mode 0 finds or loads the module; mode 1 takes it only when the process has it already.
    void* FindOrLoadExport(const char* module, const char* exportName, uintptr_t mode);
    // Gives every module's reference back and forgets the nodes, front first.
    void UnloadAll();

    const Node_t* First() const { return m_pHead; }

private:
    Node_t* m_pHead = nullptr;
};
