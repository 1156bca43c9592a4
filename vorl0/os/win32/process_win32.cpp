// Win32 backend of the process facet: the command line, the deliberate fault, console control
// events and starting other programs.
#include <windows.h>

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

namespace backend
{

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
