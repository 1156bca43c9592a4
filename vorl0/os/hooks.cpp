#include "vorl0/os/os.h"
#include "vorl0/os/os_hooks.h"

namespace os
{
namespace backend
{
int ShowMessageBox(const char* text, const char* caption, uint32_t flags);
bool IsDebuggerPresent();
void DebugBreak();
void DebuggerOutput(const char* text);
} // namespace backend

constinit const Hooks kDefaultHooks = {
    &backend::ShowMessageBox,
    &backend::IsDebuggerPresent,
    &backend::DebugBreak,
    &backend::DebuggerOutput,
};
constinit Hooks g_Hooks = kDefaultHooks;

int ShowMessageBox(const char* text, const char* caption, uint32_t flags)
{
    return g_Hooks.ShowMessageBox(text, caption, flags);
}

bool IsDebuggerPresent()
{
    return g_Hooks.IsDebuggerPresent();
}

void DebugBreak()
{
    g_Hooks.DebugBreak();
}

void DebuggerOutput(const char* text)
{
    g_Hooks.DebuggerOutput(text);
}

} // namespace os
