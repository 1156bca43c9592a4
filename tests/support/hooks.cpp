/*
 * Points the message-box, debugger and process-start hooks at lambdas that record into the
 * ScopedHooks reached through g_pActive, and restores the saved table on destruction.
 */
#include "support/hooks.h"

namespace testsupport
{
namespace
{
ScopedHooks* g_pActive = nullptr;
} // namespace

ScopedHooks::ScopedHooks() : m_Saved(os::g_Hooks)
{
    g_pActive = this;
    os::g_Hooks.ShowMessageBox = [](const char* text, const char* caption, uint32_t)
    {
        // Null caption or text is stored as an empty string.
        g_pActive->m_Boxes.push_back({caption ? caption : "", text ? text : ""});
        return 1;
    };
    os::g_Hooks.IsDebuggerPresent = [] { return g_pActive->m_DebuggerAttached; };
    os::g_Hooks.DebugBreak = [] { ++g_pActive->m_Breaks; };
    os::g_Hooks.DebuggerOutput = [](const char* text) { g_pActive->m_DebuggerOutput += text; };
    os::g_Hooks.StartProcess = [](const char* commandLine, uint32_t style, uint32_t waitMs)
    {
        g_pActive->m_Started.push_back({commandLine ? commandLine : "", style, waitMs});
        // Nothing is started; every request is recorded and reports failure.
        return false;
    };
}

ScopedHooks::~ScopedHooks()
{
    os::g_Hooks = m_Saved;
    g_pActive = nullptr;
}

} // namespace testsupport
