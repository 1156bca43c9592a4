// Platform layer: process control, the debugger and modules. Platform functions take and
// return UTF-8, report failure by null/false or a Win32 error code (0 success), and do not log.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "vorl0/vorl0_api.h"

using PlatModule_t = void*;

extern "C"
{

    // ---- process control and debugger ------------------------------------------

    // Ends the process with the code; never returns and runs no at-exit handler.
    [[noreturn]] VORL0_API void Plat_EndProcess(uint32_t code);

    // Reports the printf-style message and leaves through the fatal exit; never returns.
    [[noreturn]] VORL0_API void Plat_FatalErrorMsg(const char* format, ...) VORL0_PRINTF(1, 2);

    // A warning that also breaks into an attached debugger; execution goes on.
    VORL0_API void Plat_DebuggerBreakMsg(const char* format, ...) VORL0_PRINTF(1, 2);

    VORL0_API bool Plat_IsDebuggerAttached();

    // Text for the debugger's output window; printf forms cut to 1000 bytes.
    VORL0_API void Plat_DebuggerWrite(const char* text);
    VORL0_API void Plat_DebuggerPrintf(const char* format, ...) VORL0_PRINTF(1, 2);
    VORL0_API void Plat_DebuggerVPrintf(const char* format, va_list args);

    // ---- modules ------------------------------------------------------------------

    // Loads a module by name: its extension becomes the platform's module suffix, the executable's
    // folder is tried first, then the system search. *error receives 0 or the Win32 load error.
    VORL0_API PlatModule_t Plat_LoadModule(const char* name, uint32_t* error);

    // A module of that name already loaded in the process, or null. Unless nameAsGiven, the name
    // is composed as Plat_LoadModule does. base and size, when given, receive the module's range.
    VORL0_API PlatModule_t Plat_FindModuleByName(const char* name, bool nameAsGiven, uint64_t* base,
                                                 uint64_t* size);

    // The export's address; null for a null module or a missing export.
    VORL0_API void* Plat_GetModuleProcAddress(PlatModule_t module, const char* name);

} // extern "C"
