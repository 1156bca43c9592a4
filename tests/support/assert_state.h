// The process's assertion state for one test: its messages go to a capturing listener and a
// scripted policy (continue unless told), the two behaviour modes are the test's, and the ignore
// lists, the ignore-all bit and the 24-hour store are emptied before and after. Dialogs get no
// SDL unless a ScopedScriptedSDL gives them one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/environment.h"
#include "support/logging_capture.h"
#include "vorl0/assert_internal.h"
#include "vorl0/memalloc.h"

namespace testsupport
{

class ScopedAssertState
{
public:
    static constexpr int32_t kListenerStack = 100;

    explicit ScopedAssertState(uint32_t codeMode = 0, uint32_t contentMode = 0)
    {
        m_NoSDL.emplace("NO_GAME_ASSERT_DIALOG", "1");
        CAssertGlobals* globals = CAssertGlobals::Get();
        m_nSavedCodeMode = globals->m_nCodeAssertMode;
        m_nSavedContentMode = globals->m_nContentAssertMode;
        globals->m_nCodeAssertMode = codeMode;
        globals->m_nContentAssertMode = contentMode;
        ForgetIgnores();
        CLoggingSystem* system = Logging_GetSystem();
        ILoggingListener* listener = &m_Listener;
        system->SetListenerStack(kListenerStack, &listener, 1, &m_Policy);
        system->SetSystemListenerStack(kListenerStack);
    }

    ~ScopedAssertState()
    {
        CLoggingSystem* system = Logging_GetSystem();
        system->SetSystemListenerStack(0);
        system->SetListenerStack(kListenerStack, nullptr, -1, nullptr);
        ForgetIgnores();
        CAssertGlobals* globals = CAssertGlobals::Get();
        globals->m_nCodeAssertMode = m_nSavedCodeMode;
        globals->m_nContentAssertMode = m_nSavedContentMode;
    }

    ScopedAssertState(const ScopedAssertState&) = delete;
    ScopedAssertState& operator=(const ScopedAssertState&) = delete;

    // Lets the dialogs look for SDL again (the tests' scripted table, normally).
    void AllowSDL()
    {
        m_NoSDL.reset();
        m_NoSDL.emplace("NO_GAME_ASSERT_DIALOG", nullptr);
    }

    // The store reads and writes path from now on, as if not loaded yet.
    static void UseIgnoreFile(const char* path)
    {
        ForgetStore();
        g_IgnoredAssertionsFile.m_pszPath = path;
    }

    // Every ignore of this run, and the store's entries, are gone; the store reads its file again.
    static void ForgetIgnores()
    {
        CAssertGlobals* globals = CAssertGlobals::Get();
        globals->m_AssertDisableMutex.Lock();
        while (AssertIgnoreEntry_t* entry = globals->m_pIgnoreList)
        {
            globals->m_pIgnoreList = entry->m_pNext;
            Allocator()->Free(entry);
        }
        globals->m_nIgnoreAll.store(0);
        ForgetStore();
        g_IgnoredAssertionsFile.m_pszPath = nullptr;
        globals->m_AssertDisableMutex.Unlock();
    }

    // The in-memory ignore entries from the newest: file, first, last, remaining.
    static std::vector<std::string> IgnoreEntries()
    {
        std::vector<std::string> entries;
        CAssertGlobals* globals = CAssertGlobals::Get();
        globals->m_AssertDisableMutex.Lock();
        for (const AssertIgnoreEntry_t* entry = globals->m_pIgnoreList; entry; entry = entry->m_pNext)
            entries.push_back(std::string(entry->m_szFile) + " " + std::to_string(entry->m_nFirstLine) + " " +
                              std::to_string(entry->m_nLastLine) + " " + std::to_string(entry->m_nRemaining));
        globals->m_AssertDisableMutex.Unlock();
        return entries;
    }

    CCapturingListener m_Listener;
    CScriptedPolicy m_Policy;

private:
    static void ForgetStore()
    {
        while (AssertTimedIgnore_t* entry = g_IgnoredAssertionsFile.m_pHead)
        {
            g_IgnoredAssertionsFile.m_pHead = entry->m_pNext;
            Allocator()->Free(entry);
        }
        g_IgnoredAssertionsFile.m_bLoaded = 0;
    }

    std::optional<ScopedEnvironmentVariable> m_NoSDL;
    uint32_t m_nSavedCodeMode;
    uint32_t m_nSavedContentMode;
};

} // namespace testsupport
