// Pure-call handling. GCC's code calls the runtime's __cxa_pure_virtual, not the Windows runtime's
// _purecall: this object defines it and routes it to the installed handler on both targets. It
// is an object of its own, so that nothing else of the runtime's pure-call object is needed.
#include <atomic>
#include <exception>

#include "vorl0/os/os.h"

namespace os
{
namespace backend
{
// The runtime's own registration (_set_purecall_handler), where it has one.
void InstallRuntimePureCallHandler(void (*handler)());
} // namespace backend

namespace
{
std::atomic<void (*)()> g_pfnPureCallHandler{nullptr};
} // namespace

void InstallPureCallHandler(void (*handler)())
{
    g_pfnPureCallHandler.store(handler);
    backend::InstallRuntimePureCallHandler(handler);
}

void (*GetPureCallHandler())()
{
    return g_pfnPureCallHandler.load();
}

} // namespace os

extern "C" [[noreturn]] void __cxa_pure_virtual()
{
    if (void (*handler)() = os::GetPureCallHandler())
        handler();
    // The handler returned (a debugger let it go on): the runtime's own way.
    static constexpr char kText[] = "pure virtual method called\n";
    os::WriteStderr(kText, sizeof(kText) - 1);
    std::terminate();
}
