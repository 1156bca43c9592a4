// Platform layer: process control and the debugger, virtual memory, modules and paths, time and
// the system's version, environment variables, file handles, the environment block's stack
// fields, console colours and the runtime's streams. Platform functions take and return UTF-8,
// report failure by null/false or a Win32 error code (0 success), and log only the reason of a
// fatal exit and what their comment says.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "vorl0/vorl0_api.h"

using PlatModule_t = void*;

extern "C"
{

    // ---- process control and debugger ------------------------------------------
    //
    // The fatal exit, which every fatal path of the library ends in: when Plat_ShouldCrashOnFatal
    // holds, a store of 0xDEADBEEF at address zero (an access fault for a crash record to catch),
    // otherwise Plat_EndProcess(1).

    // Flushes every stream, then ends the process with the code; runs no at-exit handler. The
    // first call may break into an attached debugger (a non-zero code, or with debug exits
    // asked for) and honours the debug-exit modes of "DEBUG_EXITPROCESS" or
    // "-debug_exitprocess" N: 1 faults for non-zero codes, 666 faults for non-zero codes, 777
    // always faults, any other positive N always faults. Later calls only flush and terminate.
    [[noreturn]] VORL0_API void Plat_EndProcess(uint32_t code);

    // Terminates at once with the code, without flushing or any hook.
    [[noreturn]] VORL0_API void Plat_TerminateProcess(uint32_t code);

    // Flushes every runtime stream; a failure while flushing is ignored.
    VORL0_API void Plat_FlushAllStreams();

    // Plat_EndProcess(1): the console control handler.
    [[noreturn]] VORL0_API void Plat_EndProcessWithError();

    // Reports the printf-style message and leaves through the fatal exit; never returns.
    [[noreturn]] VORL0_API void Plat_FatalErrorMsg(const char* format, ...) VORL0_PRINTF(1, 2);

    // The fatal exit itself, for fatal paths that have reported their message already.
    [[noreturn]] VORL0_API void Plat_FatalExit();

    // True in test mode; else false under a debugger; else true when standard output is no
    // console, pipe or file.
    VORL0_API bool Plat_ShouldCrashOnFatal();

    // A warning that also breaks into an attached debugger; execution goes on.
    VORL0_API void Plat_DebuggerBreakMsg(const char* format, ...) VORL0_PRINTF(1, 2);

    // Asked anew each call; always false with "-stealthdebugger" on the command line (read once).
    VORL0_API bool Plat_IsDebuggerAttached();

    // Starts an external debugger for this process: the IDE tool first when preferIdeTool, then
    // the just-in-time debugger, then (unless preferIdeTool) the IDE tool. With wait, checks for
    // an attached debugger up to 301 times, 200 ms apart, and breaks as soon as one is there.
    VORL0_API void Plat_AttachDebugger(bool wait, bool preferIdeTool);

    // Text for the debugger's output window; printf forms cut to 1000 bytes.
    VORL0_API void Plat_DebuggerWrite(const char* text);
    VORL0_API void Plat_DebuggerPrintf(const char* format, ...) VORL0_PRINTF(1, 2);
    VORL0_API void Plat_DebuggerVPrintf(const char* format, va_list args);

    // "-testmode" on the command line or "ORBEK_TESTMODE" in the environment; fixed at first use.
    VORL0_API bool Plat_IsInTestMode();
    VORL0_API bool Plat_IsInTestModeNoForce();

    // False with "-nocustomermachine", else true; fixed at first use.
    VORL0_API bool Plat_IsCustomerMachine();

    // "-ignorecontentasserts" on the command line; fixed at first use.
    VORL0_API bool Plat_IgnoreContentAsserts();

    // Under a debugger with the verifier's "vrfcore" module loaded, starts the IDE tool that
    // prepares the application verifier's settings for this process; otherwise nothing.
    VORL0_API void Plat_SetupAppVerifier();

    // ---- virtual memory -----------------------------------------------------------------

    // flags: 1 reserve, 2 commit, 3 both (bit 0x10 is ignored; anything else gives null without
    // a system call). protection: bits 1 read, 2 write, 4 execute; 2, 6 and 8 and above are
    // refused by the system. upperBound 0 means none; otherwise the whole region ends at or below
    // it, or the result is null and nothing stays reserved. Null on failure, with the system's
    // error in the thread's last error.
    VORL0_API void* Plat_VirtualAlloc(void* address, uint64_t size, uint32_t flags, uint32_t protection,
                                      uint64_t upperBound);

    // flags 4 decommits size bytes at address; 8 releases the whole reservation that starts at
    // address, whatever size says; any other value is false without a system call.
    VORL0_API bool Plat_VirtualFree(void* address, uint64_t size, uint32_t flags);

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

    // Loads path under the module-loading lock: an absolute path with the safe search flags (on a
    // system of rank 17 and above, else the altered search path), a relative one through the
    // standard search. 0 with *module set, 87 when the path is not valid UTF-8 (*module
    // untouched), else the load error (never 0) with *module null. A module that exports
    // "BuiltDebug" is reported on "Developer" and, the first time, marked by the named section
    // "ORBEK-MODULE-DEBUG-%08X" (process id).
    VORL0_API uint32_t Plat_LoadLibraryCheckDebug(const char* path, PlatModule_t* module);

    VORL0_API bool Plat_IsModuleLoaded(const char* name, bool nameAsGiven);

    // Loads module (its text unchanged) and fills pointers[i] with the export names[i]. Bit 0 of
    // flags[i] marks an export optional; without flags all are required. pointerBytes = count * 8,
    // flagBytes = count * 4 (or 0); a mismatch is fatal. A failed load or a missing required
    // export is fatal with fatalOnFailure; otherwise every pointer is zeroed, the module is not
    // left loaded and the result is null. Returns the module, which stays loaded.
    VORL0_API PlatModule_t Plat_GetProcAddresses(const char* module, int count, const char** names,
                                                 size_t pointerBytes, void** pointers, size_t flagBytes,
                                                 const uint32_t* flags, bool fatalOnFailure);

    // Drops one reference on a module; nothing for null.
    VORL0_API void Plat_UnloadModule(PlatModule_t module);

    // An export of the already loaded kernel32.dll, or null.
    VORL0_API void* Plat_GetKernel32ProcAddress(const char* name);

    // GetFileAttributesW's bits for a UTF-8 path (0x10 a folder, 0x400 a reparse point), or -1.
    VORL0_API int32_t Plat_GetFileAttributes(const char* path);

    // The game root folder, found once: walking up from the executable's folder, the first
    // folder holding "bin\win64\vorl0.dll", else the "game" subfolder of the first holding
    // "game\bin\win64", else of the first holding "game\bin"; else the working directory.
    // Null for an index above 0.
    VORL0_API const char* Plat_GetGameRootDirectory(int index);

    // The export of a module found or loaded once by name and kept until exit. mode 0 finds or
    // loads the module; mode 1 only takes a module the process has loaded already.
    VORL0_API void* Plat_FindOrLoadModuleExport(const char* module, const char* exportName, uintptr_t mode);

    // The debug-help library: from the executable's folder, from "OGAME"'s "bin\win64", through
    // the system's search, then from the system folder. Kept once found; null otherwise.
    VORL0_API PlatModule_t Plat_LoadDbgHelp();

} // extern "C"

class CBufferString;

// The executable's full path, normalised with '\\' separators; false when it cannot be read or
// does not fit. Empties out first.
VORL0_API bool Plat_GetExecutablePathRaw(CBufferString& out);

// The executable's full path, normalised with '\\' separators. Fatal when it cannot be read.
VORL0_API void Plat_GetModuleFilename(CBufferString& out);

// The same with every symbolic link among its folders (and the file) replaced by its target.
VORL0_API void Plat_GetModuleFilenameNoSymlink(CBufferString& out);

// out = path, or the target of the symbolic link that path names (given from a drive or the
// root), with a trailing '\\' only when path had one. False when path is no reparse point or
// the link cannot be read (one that cannot be opened is also a warning on "General"); before the
// allocator exists, true with out = path.
VORL0_API bool Plat_ResolveReparsePoint(const char* path, CBufferString& out);

// Tries the debug-help candidates "dbghelp\\10\\dbghelp.dll", "dbghelp\\8.1\\dbghelp.dll",
// "dbghelp\\8\\dbghelp.dll" and "dbghelp.dll" in path's folder (replaceFileName: in place of its
// file name; else below path itself). A candidate that does not fit path's buffer is skipped.
VORL0_API PlatModule_t Plat_TryLoadDbgHelpFromDir(CBufferString& path, bool replaceFileName);

// The working directory as UTF-8, with '\\' appended when trailingSeparator. When it cannot be
// read (or is longer than 511 UTF-16 units) out becomes "." (".\\") and the result is false.
VORL0_API bool Plat_getcwd(CBufferString& out, bool trailingSeparator);

// ---- time, system version, environment --------------------------------------------

struct tm;

extern "C"
{

    // The high-resolution clock, initialised on first use. Ticks never go back: a call never
    // returns less than any call, on any thread, returned before it.
    VORL0_API void Plat_InitTiming();
    VORL0_API uint64_t Plat_GetTicks();
    VORL0_API double Plat_GetSecondsSinceStart();
    // Whole milliseconds from startTick to endTick (unsigned difference), without overflow.
    VORL0_API uint64_t Plat_TicksToMilliseconds(uint64_t startTick, uint64_t endTick);

    // Seconds since 1970-01-01 UTC.
    VORL0_API int64_t Plat_GetCalendarTime();
    // The local calendar record of now; zero-filled when it cannot be converted.
    VORL0_API void Plat_GetLocalTime(struct tm* out);

    // The system's version as one number, larger for newer systems: 0 older than 5.0, then 6 to
    // 21 (17 is a Windows 10 workstation, 21 build 22000 or later). Computed once.
    VORL0_API int32_t Plat_GetOSVersion();
    // At least version 6.4 build 0.
    VORL0_API bool Plat_IsWindowsVersionOrGreater();
    VORL0_API bool Plat_IsWindowsBuildOrGreater(uint16_t major, uint16_t minor, uint16_t build,
                                                uint16_t servicePackMajor);
    VORL0_API uint32_t Plat_GetPageSize();

    // An existing variable with an empty value counts as present.
    VORL0_API bool Plat_HasEnv(const char* name);

    // Copies the terminated account name into buffer; false when the name cannot be read or
    // does not fit in size bytes (the buffer is then emptied), or when size is below 1 (then
    // nothing is written).
    VORL0_API bool Plat_GetUserName(char* buffer, int size);

    // Standard output is a console, a pipe or a file.
    VORL0_API bool Plat_IsStdoutValid();

    VORL0_API bool Plat_DeleteFile(const char* path);

} // extern "C"

// ---- file handles --------------------------------------------------------------------

using PlatFileHandle_t = void*;
inline PlatFileHandle_t const PLAT_INVALID_FILE_HANDLE =
    reinterpret_cast<PlatFileHandle_t>(static_cast<intptr_t>(-1));

extern "C"
{

    // Opens a file by UTF-8 path; returns 0 or a Win32 error code, and *pHandle receives the
    // handle or PLAT_INVALID_FILE_HANDLE. access: 1 read, 2 write, 3 both. share: 0 to 7 (read
    // 1, write 2, delete 4). disposition: 0 open existing, 1 open always, 2 create new, 3 create
    // always. flags: 1 overlapped, 2 no buffering, 4 leave the last-access time alone,
    // 8 sequential scan, 16 temporary, 32 delete on close. Any other access, share or
    // disposition, an empty path or one that cannot be converted gives 87.
    VORL0_API uint32_t Plat_OpenFile(const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                                     uint32_t flags, PlatFileHandle_t* pHandle);

    // 0, or the Win32 error when the handle could not be closed.
    VORL0_API uint32_t Plat_CloseFile(PlatFileHandle_t handle);

} // extern "C"

// The variable's value in out, returning out's text; null when it is missing, empty or unreadable.
VORL0_API const char* Plat_GetEnv(const char* name, CBufferString& out);

// Replaces environment references in text: syntax 0 "%NAME%", syntax 1 "$NAME" or "${NAME}".
// References to unset variables, empty names and unterminated references stay as written;
// values are not expanded again. Unless append, out is emptied first. Returns out's text.
VORL0_API const char* Plat_ExpandEnvironmentVariables(const char* text, CBufferString& out, bool append,
                                                      int syntax);

// ---- thread environment block ---------------------------------------------------------

// The head of the calling thread's environment block: the same three words on both targets.
struct PlatTebHead_t
{
    uint64_t m_ExceptionList;
    uint64_t m_StackBase;
    uint64_t m_StackLimit;
};

struct PlatTebStackFields_t
{
    uint64_t m_DeallocationStack;
    uint32_t m_GuaranteedStackBytes;
};

// ---- console colours and the runtime's streams --------------------------------------------

// The console colour state of standard output, saved once: foreground bits 0-3 (1 blue,
// 2 green, 4 red, 8 intensity), background bits 4-7.
struct PlatConsoleColorState_t
{
    uint32_t m_nInitialForeground;
    uint16_t m_nCurrentForeground;
    uint16_t m_nBackgroundAsForeground; // the saved background expressed in foreground bits
    uint16_t m_nBackground;
};

extern "C"
{

    VORL0_API PlatTebHead_t* Plat_GetTeb();
    // write false: reads both fields into *fields; true: writes them from it.
    VORL0_API void Plat_SwapTebStackFields(bool write, PlatTebStackFields_t* fields);

    // Saves standard output's console attributes; without a console, light grey on black.
    VORL0_API void Plat_SaveConsoleColor(PlatConsoleColorState_t* state);
    // Each non-zero component switches its colour on. A foreground equal to the background
    // becomes the saved one instead. Returns the foreground before the call.
    VORL0_API uint16_t Plat_SetConsoleColor(PlatConsoleColorState_t* state, int red, int green, int blue,
                                            int bright);
    VORL0_API void Plat_RestoreConsoleColor(PlatConsoleColorState_t* state, uint16_t foreground);
    // The console cursor's column; 0 when standard output is no console.
    VORL0_API int Plat_GetConsoleCursorColumn();

    // The runtime's own streams and calls; Plat_fopen takes a UTF-8 path (any length, made
    // absolute and normalised) and a UTF-8 mode, and gives null for an empty path.
    VORL0_API FILE* Plat_GetStdout();
    VORL0_API FILE* Plat_GetStderr();
    VORL0_API FILE* Plat_fopen(const char* path, const char* mode);
    VORL0_API FILE* Plat_fopenNarrow(const char* path, const char* mode);
    VORL0_API int Plat_fclose(FILE* stream);
    VORL0_API int Plat_fflush(FILE* stream);
    VORL0_API size_t Plat_fread(void* buffer, size_t size, size_t count, FILE* stream);
    VORL0_API size_t Plat_fwrite(const void* buffer, size_t size, size_t count, FILE* stream);
    VORL0_API int Plat_fseek(FILE* stream, long offset, int origin);
    VORL0_API long Plat_ftell(FILE* stream);
    VORL0_API void Plat_rewind(FILE* stream);
    VORL0_API double Plat_pow(double base, double exponent);

} // extern "C"
