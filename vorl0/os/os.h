// The only door to the operating system. Everything above this layer is portable C++.
// Contracts follow the Win32 calls they stand for: Win32 error codes (0 = success) on both
// backends, UTF-8 char and UTF-16 char16_t at the boundary, Windows-form paths ('\\' is a
// separator on both backends).
#pragma once

#include <cstddef>
#include <cstdint>

namespace os
{

using ModuleHandle = void*;

#if defined(_WIN32)
inline constexpr char kModuleSuffix[] = ".dll";
#else
inline constexpr char kModuleSuffix[] = ".so";
#endif

// Win32 error codes that the backends produce and callers test.
enum : uint32_t
{
    kErrorSuccess = 0,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorAccessDenied = 5,
    kErrorNotEnoughMemory = 8,
    kErrorInvalidParameter = 87,
    kErrorModNotFound = 126,
    kErrorProcNotFound = 127,
    kErrorBadExeFormat = 193,
};

// ---- process ----------------------------------------------------------------

// GetModuleFileNameW(null): writes the executable's path, returns its length in units.
// A result equal to capacity means the path was cut; 0 means it could not be read.
uint32_t GetExecutablePath(char16_t* buffer, uint32_t capacity);

// Ends the process at once with the code; no at-exit handlers run (TerminateProcess). Should the
// system call return, the thread sleeps in 100 ms steps for ever.
[[noreturn]] void TerminateProcess(uint32_t code);

// GetCurrentProcessId.
uint32_t GetCurrentProcessId();

// GetCommandLineA: the process's whole command line, argument 0 included, kept for the life of
// the process; never null. The host rebuilds it once from its arguments, each quoted the way a
// Windows program's start-up code would split it back. Uses no heap: callable before anything
// of the library exists.
const char* GetProcessCommandLine();

// IsDBCSLeadByte: the byte starts a two-byte character in the process's ANSI code page. The
// host's code page is UTF-8, which is no double-byte code page: always false.
bool IsAnsiLeadByte(uint8_t byte);

// Stores value at address zero (through the hook table): a real access violation, 0xC0000005 on
// Windows and SIGSEGV on the host, that neither the optimiser nor a sanitizer removes. note
// (may be null) stays reachable from the faulting frame for a crash record. A hook that returns
// is followed by the real fault.
[[noreturn]] void RaiseAccessFault(uint32_t value, const char* note);

// SetConsoleCtrlHandler(handler, TRUE): every console control event (break, close, logoff,
// shutdown) calls handler, which does not return. The host turns SIGINT and SIGTERM into such
// events and serves them on a thread of its own, since flushing streams inside a signal handler
// is not safe. False when it could not be installed.
bool InstallConsoleControlHandler(void (*handler)());

enum : uint32_t
{
    // CreateProcessA without inherited handles, no creation flags, window hidden.
    kProcessHidden = 0,
    // CreateProcessA with inherited handles and DETACHED_PROCESS.
    kProcessDetached = 1,
    // WinExec(commandLine, SW_HIDE); never waited for.
    kProcessExecHidden = 2,
};

// Starts a program by its command line (through the hook table) in one of the styles above,
// waits up to waitMs (0xFFFFFFFF: no limit) for it to end and closes its handles. False when it
// did not start. The host runs the first word as a program found on PATH with the other words
// as its arguments; handle inheritance and window modes mean nothing there. It reaps a child it
// did not wait for to its end when that child ends, and no other child of the process.
bool StartProcess(const char* commandLine, uint32_t style, uint32_t waitMs);

// Writes raw bytes to standard error, unbuffered.
void WriteStderr(const char* text, size_t length);

// ---- the language runtime's fault handlers -------------------------------------

// _set_purecall_handler(handler): a call of a pure virtual function runs handler, the GCC
// runtime's entry for it (__cxa_pure_virtual, vorl0/os/purecall.cpp) included. A handler that
// returns leaves the runtime to end the process its own way.
void InstallPureCallHandler(void (*handler)());

// The handler installed above, or null.
void (*GetPureCallHandler())();

// What the runtime reports of an invalid argument; the texts are null in a release runtime.
using InvalidParameterHandler = void (*)(const char16_t* expression, const char16_t* function,
                                         const char16_t* file, uint32_t line, uintptr_t reserved);

// _set_invalid_parameter_handler(handler): a runtime function given an invalid argument runs
// handler; when it returns, the function fails as the runtime documents. The win32 backend
// registers it with the toolchain's runtime library and with the system's msvcrt.dll; it answers
// false when that has no registration of its own (older versions, wine), and then no runtime
// function reports to it. The host's C runtime has no such reports at all (false): its functions
// answer bad arguments with error codes, or end the process themselves.
bool InstallInvalidParameterHandler(InvalidParameterHandler handler);

// ---- modules ----------------------------------------------------------------

// LoadLibraryExW(path, null, LOAD_WITH_ALTERED_SEARCH_PATH). On null, *error (when given)
// receives the Win32 code: 126 when the file is missing, 193 when it is no loadable module.
ModuleHandle LoadModule(const char16_t* path, uint32_t* error);

// GetModuleHandleW: a module already loaded in the process, or null. A bare name matches a
// module's file name; a name with a folder part (a relative one from the current directory)
// matches only the module loaded from that file.
ModuleHandle FindLoadedModule(const char16_t* name);

// GetProcAddress: the export's address, or null.
void* GetModuleExport(ModuleHandle module, const char* name);

// ---- text -------------------------------------------------------------------

// FormatMessageA(FROM_SYSTEM | ALLOCATE_BUFFER | IGNORE_INSERTS, code, user language):
// the system's text for the code, ending as the system gives it, or null when it has none.
// Free the text with FreeSystemErrorText.
char* FormatSystemError(uint32_t code);
void FreeSystemErrorText(char* text);

// WideCharToMultiByte(CP_UTF8, 0, text, -1, out, outBytes): bytes written including the
// terminator, 0 when the text does not fit or is not valid UTF-16.
int Utf16ToUtf8(const char16_t* text, char* out, int outBytes);

// MultiByteToWideChar(CP_UTF8, 0, text, -1, out, outUnits): the same result convention.
int Utf8ToUtf16(const char* text, char16_t* out, int outUnits);

// MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, -1, out, outUnits): units written
// including the terminator, 0 on failure. The host's code page is UTF-8.
int AnsiToUtf16(const char* text, char16_t* out, int outUnits);

// ---- user interface and debugger (through the hook table) ----------------------

enum : uint32_t
{
    kMessageBoxOk = 0x0,
};

// MessageBoxA(no owner, text, caption, flags). The host has no dialogs and answers -1 at
// once, as a headless Windows desktop does.
int ShowMessageBox(const char* text, const char* caption, uint32_t flags);

// MessageBoxA(owner, text, caption, flags); a null owner goes through ShowMessageBox above.
int ShowOwnedMessageBox(void* owner, const char* text, const char* caption, uint32_t flags);

// IsDebuggerPresent. The host answers from /proc/self/status TracerPid.
bool IsDebuggerPresent();

// DebugBreak: raises a breakpoint trap.
void DebugBreak();

// OutputDebugStringA. The host writes to stderr while a debugger is attached, else drops it.
void DebuggerOutput(const char* text);

} // namespace os

#include "vorl0/os/os_console.h"
#include "vorl0/os/os_cpu.h"
#include "vorl0/os/os_filehandle.h"
#include "vorl0/os/os_memory.h"
#include "vorl0/os/os_module.h"
#include "vorl0/os/os_path.h"
#include "vorl0/os/os_sync.h"
#include "vorl0/os/os_system.h"
#include "vorl0/os/os_thread.h"
