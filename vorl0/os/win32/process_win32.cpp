// Win32 backend of the process facet: the command line, the deliberate fault, console control
// events and starting other programs.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "vorl0/os/os.h"

namespace os
{
namespace
{

void (*g_pConsoleHandler)() = nullptr;

BOOL WINAPI OnConsoleControl(DWORD)
{
    if (g_pConsoleHandler)
        g_pConsoleHandler();
    return TRUE;
}

InvalidParameterHandler g_pInvalidParameterHandler = nullptr;

// The runtime's texts are wchar_t, which is UTF-16 here.
void OnInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                        unsigned line, uintptr_t reserved)
{
    if (g_pInvalidParameterHandler)
        g_pInvalidParameterHandler(reinterpret_cast<const char16_t*>(expression),
                                   reinterpret_cast<const char16_t*>(function),
                                   reinterpret_cast<const char16_t*>(file), line, reserved);
}

} // namespace

uint32_t GetCurrentProcessId()
{
    return ::GetCurrentProcessId();
}

const char* GetProcessCommandLine()
{
    const char* line = ::GetCommandLineA();
    return line ? line : "";
}

bool IsAnsiLeadByte(uint8_t byte)
{
    return ::IsDBCSLeadByte(byte) != FALSE;
}

bool InstallConsoleControlHandler(void (*handler)())
{
    g_pConsoleHandler = handler;
    return ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE) != FALSE;
}

bool InstallInvalidParameterHandler(InvalidParameterHandler handler)
{
    g_pInvalidParameterHandler = handler;
    // The toolchain's registration, and the system runtime's own where its version has one.
    ::_set_invalid_parameter_handler(&OnInvalidParameter);
    using SetHandlerFn = _invalid_parameter_handler(__cdecl*)(_invalid_parameter_handler);
    HMODULE runtime = ::GetModuleHandleA("msvcrt.dll");
    auto setHandler = runtime ? reinterpret_cast<SetHandlerFn>(reinterpret_cast<void*>(
                                    ::GetProcAddress(runtime, "_set_invalid_parameter_handler")))
                              : nullptr;
    if (!setHandler)
        return false;
    setHandler(&OnInvalidParameter);
    return true;
}

namespace backend
{

void InstallRuntimePureCallHandler(void (*handler)())
{
    ::_set_purecall_handler(handler);
}

void RaiseAccessFault(uint32_t value, const char* note)
{
    for (;;)
    {
        // A store the compiler cannot see through: no null-pointer reasoning removes or traps it.
        asm volatile("movl %1, (%0)" : : "r"(uintptr_t{0}), "r"(value), "r"(note) : "memory");
    }
}

bool StartProcess(const char* commandLine, uint32_t style, uint32_t waitMs)
{
    if (style == kProcessExecHidden)
        return ::WinExec(commandLine, SW_HIDE) > 31;
    // CreateProcessA may write into the command line.
    char line[1024];
    if (!commandLine || std::strlen(commandLine) >= sizeof(line))
        return false;
    std::strcpy(line, commandLine);
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    BOOL inheritHandles = FALSE;
    DWORD creationFlags = 0;
    if (style == kProcessDetached)
    {
        inheritHandles = TRUE;
        creationFlags = DETACHED_PROCESS;
    }
    else
    {
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
    }
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessA(nullptr, line, nullptr, nullptr, inheritHandles, creationFlags, nullptr, nullptr,
                          &startup, &process))
        return false;
    ::WaitForSingleObject(process.hProcess, waitMs);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

} // namespace backend
} // namespace os
