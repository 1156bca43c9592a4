// Platform layer: process control, the debugger's questions and output, virtual memory, modules,
// paths and the game root.
#include "vorl0/platform.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "vorl0/bufferstring.h"
#include "vorl0/commandline.h"
#include "vorl0/logging.h"
#include "vorl0/memalloc.h"
#include "vorl0/orderedstatic.h"
#include "vorl0/os/os.h"
#include "vorl0/platform_log.h"
#include "vorl0/platform_modules.h"
#include "vorl0/startup_rows.h"
#include "vorl0/strtools.h"
#include "vorl0/threadtools.h"
#include "vorl0/widepath.h"
#include "vorl0/widetext.h"

// ---- the logging hand-off ---------------------------------------------------------------

void LogOnGeneral(LogSeverity_t severity, const LogSourceLocation_t* location, const char* format,
                  va_list args)
{
    // Once the general channel is registered, the message goes through the logging system. Before
    // that, it is formatted here and written straight to stderr.
    if (Logging_IsChannelRegistered(LOG_GENERAL))
    {
        va_list copy;
        // The list is copied so that LogDirect can consume its own copy while the caller's args
        // stays untouched.
        va_copy(copy, args);
        Logging_GetSystem()->LogDirect(LOG_GENERAL, severity, location, 0, LOG_COLOR_UNSPECIFIED, format,
                                       &copy);
        va_end(copy);
        return;
    }
    // The fallback formats into a fixed 2048-byte stack buffer and does no heap allocation.
    char text[2048];
    const int32_t length = Str_vsnprintf(text, sizeof(text), format, args);
    os::WriteStderr(text, static_cast<size_t>(length));
}

void LogOnGeneralF(LogSeverity_t severity, const LogSourceLocation_t* location, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogOnGeneral(severity, location, format, args);
    va_end(args);
}

// ---- process control and debugger --------------------------------------------

namespace
{
// The IDE automation tool that attaches the IDE's debugger ("-attachtoprocessid") and prepares
// application-verifier settings ("-appverifier_setup") for a process.
constexpr char kIdeToolName[] = "vorl0_ideattach.exe";
// The hidden IDE tool is waited on for up to 30 s before the debugger check decides whether it
// attached.
constexpr uint32_t kIdeToolWaitMs = 30000;

// The first Plat_EndProcess sets this, so the debugger break and the debug-exit modes run once,
// even when several threads end the process.
std::atomic<bool> g_bEnding{false};

// The answers fixed at first use. Whichever thread computes one first stores it; every thread
// computes the same value, so no lock is needed.
std::atomic<bool> g_bTestModeComputed{false};
std::atomic<bool> g_bTestMode{false};
// Starts as true, so a command line with neither option counts as a customer machine.
std::atomic<bool> g_bCustomerMachine{true};
std::atomic<bool> g_bCustomerMachineComputed{false};
std::atomic<bool> g_bContentAssertsComputed{false};
std::atomic<bool> g_bIgnoreContentAsserts{false};

bool IsStealthDebugger()
{
    // The option is read once, and later calls reuse the answer. It makes Plat_IsDebuggerAttached
    // report no debugger.
    static const bool s_bStealth = CommandLine_Get()->HasOption("-stealthdebugger");
    return s_bStealth;
}

void BreakIfDebuggerAttached()
{
    if (Plat_IsDebuggerAttached())
        os::DebugBreak();
}

// The deliberate faults of the debug exits; text stays in this frame for a crash record.
[[noreturn]] void FaultWithExitText(uint32_t code)
{
    char text[32];
    // For example, code 3 gives "exitprocess_3".
    Str_snprintf(text, sizeof(text), "exitprocess_%d", static_cast<int>(code));
    os::RaiseAccessFault(0xDEADBEEF, text);
}

// The debug-exit modes, asked for by the first Plat_EndProcess. Returns when the process is
// to terminate normally.
void RunDebugExit(uint32_t code)
{
    CBufferStringN<50> environment;
    const char* environmentValue = Plat_GetEnv("DEBUG_EXITPROCESS", environment);
    // Nothing happens unless DEBUG_EXITPROCESS exists in the environment or -debug_exitprocess is
    // on the command line.
    if (!environmentValue && (!CommandLine_Exists() || !CommandLine_Get()->HasOption("-debug_exitprocess")))
        return;
    const char* value =
        CommandLine_Exists()
            ? CommandLine_Get()->OptionValue("-debug_exitprocess", static_cast<const char*>(nullptr))
            : nullptr;
    // A clean exit also breaks into an attached debugger. Plat_EndProcess has already done so for
    // non-zero codes.
    if (code == 0)
        BreakIfDebuggerAttached();
    // The command-line option's value takes precedence over the environment variable's.
    if (!value)
        value = environmentValue;
    if (!value)
        return;
    const int32_t mode = Str_atoi(value);
    if (mode <= 0)
        return;
    // Mode 1 faults with the exit text, and mode 666 faults bare, but both only for non-zero
    // codes. Mode 777 always faults bare. Any other positive value always faults with the text.
    // Zero, negative or non-numeric values return, and the process then terminates normally.
    switch (mode)
    {
    case 1:
        if (code != 0)
            FaultWithExitText(code);
        return;
    case 666:
        if (code != 0)
            os::RaiseAccessFault(0, nullptr);
        return;
    case 777:
        os::RaiseAccessFault(0, nullptr);
    default:
        FaultWithExitText(code);
    }
}
} // namespace

void Plat_FlushAllStreams()
{
    try
    {
        // fflush(nullptr) flushes every open output stream.
        std::fflush(nullptr);
    }
    catch (...)
    {
        // Ending the process matters more than a stream that failed to flush.
    }
}

void Plat_TerminateProcess(uint32_t code)
{
    os::TerminateProcess(code);
}

void Plat_EndProcess(uint32_t code)
{
    Plat_FlushAllStreams();
    // exchange returns the old value, so only the first caller among all threads runs the break
    // and the debug exit. Later callers flush and terminate directly.
    if (!g_bEnding.exchange(true))
    {
        if (code != 0)
            BreakIfDebuggerAttached();
        RunDebugExit(code);
    }
    Plat_TerminateProcess(code);
}

void Plat_EndProcessWithError()
{
    Plat_EndProcess(1);
}

void Plat_FatalExit()
{
    // A crash is preferred here so that a crash record exists. Otherwise the process ends with
    // code 1.
    if (Plat_ShouldCrashOnFatal())
        os::RaiseAccessFault(0xDEADBEEF, nullptr);
    Plat_EndProcess(1);
}

void Plat_FatalErrorMsg(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogOnGeneral(LS_ERROR, nullptr, format, args);
    va_end(args);
    Plat_FatalExit();
}

bool Plat_ShouldCrashOnFatal()
{
    // Test mode always crashes. With a debugger attached, the normal exit is used. Otherwise the
    // process crashes only when stdout has no usable handle.
    if (Plat_IsInTestMode())
        return true;
    if (Plat_IsDebuggerAttached())
        return false;
    return !os::IsStdoutValid();
}

void Plat_DebuggerBreakMsg(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogOnGeneral(LS_WARNING, nullptr, format, args);
    va_end(args);
    BreakIfDebuggerAttached();
}

bool Plat_IsDebuggerAttached()
{
    // -stealthdebugger makes the process act as though no debugger were attached.
    if (IsStealthDebugger())
        return false;
    return os::IsDebuggerPresent();
}

void Plat_AttachDebugger(bool wait, bool preferIdeTool)
{
    if (Plat_IsDebuggerAttached())
        return;
    const uint32_t processId = os::GetCurrentProcessId();
    char ideTool[128];
    Str_snprintf(ideTool, sizeof(ideTool), "%s -attachtoprocessid %d", kIdeToolName,
                 static_cast<int>(processId));
    bool attached = false;
    // When the IDE tool is preferred, it runs hidden first. The debugger check that follows
    // decides whether the just-in-time debugger is still needed.
    if (preferIdeTool)
    {
        os::StartProcess(ideTool, os::kProcessHidden, kIdeToolWaitMs);
        attached = Plat_IsDebuggerAttached();
    }
    if (!attached)
    {
        char justInTime[128];
        Str_snprintf(justInTime, sizeof(justInTime), "vsjitdebugger.exe -p %d", static_cast<int>(processId));
        // The just-in-time debugger is started detached and waited on without a time limit.
        const bool started = os::StartProcess(justInTime, os::kProcessDetached, os::kWaitInfinite);
        // When the IDE tool is not preferred, it is tried only if the just-in-time debugger could
        // not be started at all.
        if (!preferIdeTool && !started)
            os::StartProcess(ideTool, os::kProcessHidden, kIdeToolWaitMs);
    }
    if (!wait)
        return;
    // 301 checks 200 ms apart give a debugger about 60 s to attach. On attach, the process breaks
    // at once. After the last check it returns without breaking.
    for (int check = 0; check < 301; ++check)
    {
        if (Plat_IsDebuggerAttached())
        {
            os::DebugBreak();
            return;
        }
        os::Sleep(200);
    }
}

void Plat_DebuggerWrite(const char* text)
{
    os::DebuggerOutput(text);
}

void Plat_DebuggerVPrintf(const char* format, va_list args)
{
    // The formatter cuts output longer than 999 characters.
    char text[1000];
    Str_vsnprintf(text, sizeof(text), format, args);
    Plat_DebuggerWrite(text);
}

void Plat_DebuggerPrintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Plat_DebuggerVPrintf(format, args);
    va_end(args);
}

bool Plat_IsInTestMode()
{
    // The acquire load pairs with the release store below, so a thread that sees the computed flag
    // also sees the stored answer through the relaxed read.
    if (!g_bTestModeComputed.load(std::memory_order_acquire))
    {
        g_bTestMode.store(CommandLine_Get()->HasOption("-testmode") || Plat_HasEnv("ORBEK_TESTMODE"),
                          std::memory_order_relaxed);
        g_bTestModeComputed.store(true, std::memory_order_release);
    }
    return g_bTestMode.load(std::memory_order_relaxed);
}

bool Plat_IsInTestModeNoForce()
{
    // This gives the same answer as Plat_IsInTestMode, and nothing here forces test mode on.
    return Plat_IsInTestMode();
}

bool Plat_IsCustomerMachine()
{
    if (!g_bCustomerMachineComputed.load(std::memory_order_acquire))
    {
        ICommandLine* commandLine = CommandLine_Get();
        // -nocustomermachine wins when both options appear. -retail only confirms the default of
        // true.
        if (commandLine->HasOption("-nocustomermachine"))
            g_bCustomerMachine.store(false, std::memory_order_relaxed);
        else if (commandLine->HasOption("-retail"))
            g_bCustomerMachine.store(true, std::memory_order_relaxed);
        g_bCustomerMachineComputed.store(true, std::memory_order_release);
    }
    return g_bCustomerMachine.load(std::memory_order_relaxed);
}

bool Plat_IgnoreContentAsserts()
{
    if (!g_bContentAssertsComputed.load(std::memory_order_acquire))
    {
        // A non-zero index from FindOptionIndex counts as the option being present.
        g_bIgnoreContentAsserts.store(CommandLine_Get()->FindOptionIndex("-ignorecontentasserts", 0) != 0,
                                      std::memory_order_relaxed);
        g_bContentAssertsComputed.store(true, std::memory_order_release);
    }
    return g_bIgnoreContentAsserts.load(std::memory_order_relaxed);
}

void Plat_SetupAppVerifier()
{
    // This runs only when a debugger is attached and a module named vrfcore is already loaded in
    // the process.
    if (!Plat_IsDebuggerAttached() || !Plat_FindModuleByName("vrfcore", false, nullptr, nullptr))
        return;
    char command[512];
    Str_snprintf(command, sizeof(command), "%s -appverifier_setup %d", kIdeToolName,
                 static_cast<int>(os::GetCurrentProcessId()));
    // In the exec-hidden style, the tool is launched through WinExec and is not waited on.
    os::StartProcess(command, os::kProcessExecHidden, 0);
}

// Start-up rows of this module: console control events end the process with code 1, and the
// application verifier is prepared when a debugger watches the start.
void ConsoleControlHandler_StaticInit()
{
    // Any console control event, such as Ctrl+C or closing the console, ends the process with code
    // 1.
    os::InstallConsoleControlHandler(&Plat_EndProcessWithError);
}

void AppVerifier_StaticInit()
{
    Plat_SetupAppVerifier();
}

// ---- virtual memory ------------------------------------------------------------------------

namespace
{
uint32_t ToPageProtection(uint32_t protection)
{
    // The codes combine read 1, write 2 and execute 4, so 3 is read-write, 5 is execute-read and 7
    // is all three. Write without read (2 or 6) has no case here.
    switch (protection)
    {
    case 0:
        return os::kPageNoAccess;
    case 1:
        return os::kPageReadOnly;
    case 3:
        return os::kPageReadWrite;
    case 4:
        return os::kPageExecute;
    case 5:
        return os::kPageExecuteRead;
    case 7:
        return os::kPageExecuteReadWrite;
    default:
        return 0xFFFFFFFF; // no system equivalent: the system refuses it
    }
}

// zeroBits for NtAllocateVirtualMemory: the region then lies below 2^(32 - zeroBits).
uint64_t ZeroBitsForBound(uint64_t upperBound)
{
    // Any bound of 2 GiB or more gives 1, which keeps the region below 2^31. Otherwise the loop
    // stops at the first zeroBits whose limit 2^(32 - zeroBits) is at most the bound. For example,
    // bound 0x3000000 stops at 7, with limit 2^25 = 0x2000000.
    if (upperBound >= 0x80000000ull)
        return 1;
    uint64_t zeroBits = 2;
    while (zeroBits < 32 && (uint64_t{1} << (32 - zeroBits)) > upperBound)
        ++zeroBits;
    return zeroBits;
}

bool EndsAtOrBelow(const void* base, uint64_t size, uint64_t upperBound)
{
    const uint64_t start = reinterpret_cast<uintptr_t>(base);
    // This tests start + size <= upperBound without the addition, so a large size cannot overflow.
    // It compares size with the room left above start.
    return start <= upperBound && size <= upperBound - start;
}
} // namespace

void* Plat_VirtualAlloc(void* address, uint64_t size, uint32_t flags, uint32_t protection,
                        uint64_t upperBound)
{
    uint32_t type = 0;
    // Bit 0x10 is ignored. Value 1 reserves, 2 commits and 3 does both. Any other value returns
    // null.
    switch (flags & ~0x10u)
    {
    case 1:
        type = os::kMemReserve;
        break;
    case 2:
        type = os::kMemCommit;
        break;
    case 3:
        type = os::kMemCommit | os::kMemReserve;
        break;
    default:
        return nullptr;
    }
    const uint32_t pageProtection = ToPageProtection(protection);
    // With no bound, or for a commit that reserves nothing, the plain allocation is used and
    // nothing is checked against a bound.
    if (upperBound == 0 || !(type & os::kMemReserve))
        return os::VirtualAlloc(address, size, type, pageProtection);

    // The native allocator is looked up once. When it is unavailable, the bounded request falls
    // through to a plain allocation that is checked afterwards.
    static const os::NativeAllocateFn s_pfnNativeAllocate = os::LookupNativeAllocate();
    if (s_pfnNativeAllocate)
    {
        void* base = address;
        uint64_t regionSize = size;
        const int32_t status = s_pfnNativeAllocate(os::kCurrentProcess, &base, ZeroBitsForBound(upperBound),
                                                   &regionSize, type, pageProtection);
        if (status == 0)
        {
            // The native call may round the region. The region is kept only when at least size
            // bytes ended at or under the bound. Otherwise it is released and the plain path is
            // tried.
            if (regionSize >= size && EndsAtOrBelow(base, size, upperBound))
                return base;
            os::VirtualFree(base, 0, os::kMemRelease);
        }
    }
    void* base = os::VirtualAlloc(address, size, type, pageProtection);
    // A failed plain allocation returns null as is. One that lands above the bound is released,
    // and null is returned.
    if (!base || EndsAtOrBelow(base, size, upperBound))
        return base;
    os::VirtualFree(base, 0, os::kMemRelease);
    return nullptr;
}

bool Plat_VirtualFree(void* address, uint64_t size, uint32_t flags)
{
    // 8 releases the whole reservation, which requires size 0. 4 decommits size bytes. Any other
    // flag value frees nothing and returns false.
    if (flags == 8)
        return os::VirtualFree(address, 0, os::kMemRelease);
    if (flags == 4)
        return os::VirtualFree(address, size, os::kMemDecommit);
    return false;
}

// ---- modules ----------------------------------------------------------------------

namespace
{
constexpr int kModuleNamePartBytes = 512;
constexpr int kWidePathUnits = 260;

// The two halves of a module name, the file part carrying the module suffix in place of its
// extension. False when a part does not fit its 512-byte array: a cut name would name another
// module.
struct ModuleName_t
{
    char m_szFolder[kModuleNamePartBytes];
    char m_szFile[kModuleNamePartBytes];

    bool Split(const char* name)
    {
        if (!name)
            return false;
        const char* file = Str_UnqualifiedFileName(name);
        const size_t folderLength = static_cast<size_t>(file - name);
        const size_t fileLength = std::strlen(file);
        if (folderLength >= sizeof(m_szFolder) || fileLength >= sizeof(m_szFile))
            return false;
        std::memcpy(m_szFolder, name, folderLength);
        m_szFolder[folderLength] = '\0';
        std::memcpy(m_szFile, file, fileLength + 1);
        // The extension is cut at the last dot when no separator follows it. For example,
        // "bin\engine.dll" gives folder "bin\" and stem "engine", and the suffix is then appended.
        char* dot = std::strrchr(m_szFile, '.');
        if (dot && !std::strpbrk(dot, "\\/"))
            *dot = '\0';
        const size_t stemLength = std::strlen(m_szFile);
        // sizeof counts the suffix's terminator, so this keeps room for the stem, the whole suffix
        // and the terminating zero.
        if (stemLength + sizeof(os::kModuleSuffix) > sizeof(m_szFile))
            return false;
        std::memcpy(m_szFile + stemLength, os::kModuleSuffix, sizeof(os::kModuleSuffix));
        return true;
    }
};

// The marker section of debug builds exists once per process.
std::atomic<bool> g_bModuleDebugMarker{false};

void MarkDebugModule(const char* path)
{
    if (Logging_IsChannelEnabled(LOG_DEVELOPER, LS_WARNING))
        Logging_Log(LOG_DEVELOPER, LS_WARNING, nullptr, "Module %s is a debug build\n", path);
    // Only the first debug module in the process creates the section. Later ones only log.
    if (g_bModuleDebugMarker.exchange(true))
        return;
    char name[512];
    // %08X pads the process id to eight hex digits; for example, id 0x1A4 ends the name with
    // 000001A4.
    Str_snprintf(name, sizeof(name), "ORBEK-MODULE-DEBUG-%08X", os::GetCurrentProcessId());
    // The handle stays open until the process ends: the section is what other tools look for.
    os::CreateNamedSection(name, 1024);
}

[[noreturn]] void GetProcAddressesFatal(uint32_t line, const char* format, ...) VORL0_PRINTF(2, 3);
void GetProcAddressesFatal(uint32_t line, const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    Str_vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    LogSourceLocation_t location;
    // The message is logged on the general channel with a location naming Plat_GetProcAddresses,
    // then the process ends through the fatal path.
    Logging_Log(LOG_GENERAL, LS_ERROR, &location.Init("vorl0/platform", line, "Plat_GetProcAddresses"), "%s",
                text);
    Plat_FatalExit();
}
} // namespace

PlatModule_t Plat_LoadModule(const char* name, uint32_t* error)
{
    if (error)
        *error = 0;
    ModuleName_t parts;
    if (!parts.Split(name))
    {
        if (error)
            *error = os::kErrorInvalidParameter;
        return nullptr;
    }
    CBufferStringN<260> path;
    // A relative name is first tried beside the executable. If that fails, or the executable path
    // cannot be read, the folder-plus-file name is loaded as given, and only that second attempt's
    // error is reported.
    if (!Str_IsAbsolutePath(name) && Plat_GetExecutablePathRaw(path))
    {
        path.StripFilename(false);
        path.AppendPath(parts.m_szFile, '\\');
        PlatModule_t module = nullptr;
        if (Plat_LoadLibraryCheckDebug(path.Get(), &module) == 0)
            return module;
    }
    path.Set(parts.m_szFolder);
    path.Append(parts.m_szFile);
    path.FixSlashes('\\');
    PlatModule_t module = nullptr;
    const uint32_t result = Plat_LoadLibraryCheckDebug(path.Get(), &module);
    if (error)
        *error = result;
    return result == 0 ? module : nullptr;
}

uint32_t Plat_LoadLibraryCheckDebug(const char* path, PlatModule_t* module)
{
    // The load runs under the DbgHelp lock, which is released on both the early return and the
    // normal path.
    DbgHelpLock::Lock();
    const bool absolute = Str_IsAbsolutePath(path);
    PlatModule_t handle = nullptr;
    uint32_t error = 0;
    {
        CWideText<kWidePathUnits> widePath(path);
        if (!widePath.Get())
        {
            DbgHelpLock::Unlock();
            return os::kErrorInvalidParameter;
        }
        // On OS version 17 or later, absolute paths search only the module's own folder, the
        // application folder and System32. If that fails, the altered-search-path load is retried.
        if (absolute && Plat_GetOSVersion() >= 17)
        {
            // SetErrorMode returns the old mode, so the first call reads it and the second adds
            // fail-critical-errors to the old bits. The old mode is restored right after the load.
            const uint32_t previous = os::SetErrorMode(os::kSemFailCriticalErrors);
            os::SetErrorMode(previous | os::kSemFailCriticalErrors);
            handle = os::LoadModuleWithFlags(
                widePath.Get(),
                os::kLoadSearchDllLoadDir | os::kLoadSearchApplicationDir | os::kLoadSearchSystem32, &error);
            os::SetErrorMode(previous);
            if (!handle)
                handle = os::LoadModuleWithFlags(widePath.Get(), os::kLoadWithAlteredSearchPath, &error);
        }
        else
        {
            handle = os::LoadModuleWithFlags(
                widePath.Get(), absolute ? uint32_t{os::kLoadWithAlteredSearchPath} : 0u, &error);
        }
    }
    DbgHelpLock::Unlock();

    uint32_t result = 0;
    if (handle)
    {
        // A module that exports BuiltDebug is logged and marked as a debug build.
        if (os::GetModuleExport(handle, "BuiltDebug"))
            MarkDebugModule(path);
    }
    else
    {
        // A failed load with no system error still reports 1, so a result of 0 means only success.
        result = error != 0 ? error : 1;
    }
    // *module is written even on failure, as null.
    if (module)
        *module = handle;
    return result;
}

PlatModule_t Plat_FindModuleByName(const char* name, bool nameAsGiven, uint64_t* base, uint64_t* size)
{
    if (base)
        *base = 0;
    if (size)
        *size = 0;
    CBufferStringN<260> composed;
    if (!nameAsGiven)
    {
        ModuleName_t parts;
        if (!parts.Split(name))
            return nullptr;
        composed.ComposeFileName(parts.m_szFolder, parts.m_szFile, '\\');
        name = composed.Get();
    }
    if (!name)
        return nullptr;
    CWideText<kWidePathUnits> wideName(name);
    if (!wideName.Get())
        return nullptr;
    PlatModule_t module = os::FindLoadedModule(wideName.Get());
    // A handle of -1 is treated the same as a module that was not found.
    if (module == reinterpret_cast<PlatModule_t>(static_cast<intptr_t>(-1)))
        module = nullptr;
    // When neither base nor size is wanted, the handle is returned without querying module
    // information.
    if (!base && !size)
        return module;
    if (!module)
        return nullptr;
    os::ModuleInformation info = {};
    if (!Plat_GetModuleInformation(GetPsapiHolder(), os::kCurrentProcess, module, &info, sizeof(info)))
        return nullptr;
    if (base)
        *base = reinterpret_cast<uintptr_t>(info.m_pBase);
    if (size)
        *size = info.m_nImageSize;
    return module;
}

bool Plat_IsModuleLoaded(const char* name, bool nameAsGiven)
{
    return Plat_FindModuleByName(name, nameAsGiven, nullptr, nullptr) != nullptr;
}

void* Plat_GetModuleProcAddress(PlatModule_t module, const char* name)
{
    if (!module)
        return nullptr;
    return os::GetModuleExport(module, name);
}

PlatModule_t Plat_GetProcAddresses(const char* module, int count, const char** names, size_t pointerBytes,
                                   void** pointers, size_t flagBytes, const uint32_t* flags,
                                   bool fatalOnFailure)
{
    // pointerBytes and flagBytes are array sizes in bytes, at 8 per pointer and 4 per flag. For
    // example, count 3 needs pointerBytes 24 and, with flags, flagBytes 12. Any mismatch is fatal,
    // whatever fatalOnFailure says.
    if (pointerBytes % 8 != 0)
        GetProcAddressesFatal(4638, "%s: invalid pointer byte count\n", "Plat_GetProcAddresses");
    if (count < 0 || static_cast<size_t>(count) != pointerBytes / 8)
        GetProcAddressesFatal(4642, "%s: different number of names and pointers\n", "Plat_GetProcAddresses");
    if (flagBytes % 4 != 0)
        GetProcAddressesFatal(4646, "%s: invalid flag byte count\n", "Plat_GetProcAddresses");
    if (flags && static_cast<size_t>(count) != flagBytes / 4)
        GetProcAddressesFatal(4652, "%s: different number of names and flags\n", "Plat_GetProcAddresses");

    PlatModule_t handle = nullptr;
    const uint32_t error = Plat_LoadLibraryCheckDebug(module, &handle);
    if (error != 0)
    {
        if (fatalOnFailure)
            GetProcAddressesFatal(4662, "%s: unable to load '%s', error %d\n", "Plat_GetProcAddresses",
                                  module, static_cast<int>(error));
        if (pointerBytes != 0) // an empty table may come without an array
            std::memset(pointers, 0, pointerBytes);
        return nullptr;
    }
    for (int i = 0; i < count; ++i)
    {
        pointers[i] = os::GetModuleExport(handle, names[i]);
        // Flag bit 1 marks an export as optional, so its pointer may stay null without the call
        // failing.
        const bool optional = flags && (flags[i] & 1);
        if (pointers[i] || optional)
            continue;
        if (fatalOnFailure)
            GetProcAddressesFatal(4679, "%s: unable to find %s in '%s'\n", "Plat_GetProcAddresses", names[i],
                                  module);
        // A missing required export, when the call is not fatal, unloads the module and clears the
        // whole table, including pointers already found.
        os::UnloadModule(handle);
        std::memset(pointers, 0, pointerBytes);
        return nullptr;
    }
    return handle;
}

void Plat_UnloadModule(PlatModule_t module)
{
    if (module)
        os::UnloadModule(module);
}

void* Plat_GetKernel32ProcAddress(const char* name)
{
    // Every thread computes the same handle; whichever stores first, the value is the same.
    static std::atomic<PlatModule_t> s_hKernel32{nullptr};
    static std::atomic<bool> s_bComputed{false};
    if (!s_bComputed.load(std::memory_order_acquire))
    {
        // The handle is found, not loaded, so no reference is held. A null result makes every
        // later lookup return null.
        s_hKernel32.store(os::FindLoadedModuleNarrow("kernel32.dll"), std::memory_order_relaxed);
        s_bComputed.store(true, std::memory_order_release);
    }
    PlatModule_t kernel32 = s_hKernel32.load(std::memory_order_relaxed);
    return kernel32 ? os::GetModuleExport(kernel32, name) : nullptr;
}

// ---- paths ------------------------------------------------------------------------------

namespace
{
// The longest path the system allows, in UTF-16 units.
constexpr uint32_t kRawPathUnits = 32767;
constexpr uint32_t kEarlyPathUnits = 2080;

bool IsPathSeparator(char c)
{
    return c == '\\' || c == '/';
}

[[noreturn]] void ExecutablePathFatal(const CBufferString& out)
{
    LogSourceLocation_t location;
    LogOnGeneralF(LS_ERROR, &location.Init("vorl0/platform", 3023, "Plat_GetModuleFilenameNoSymlink"),
                  "%s: Unable to get executable filename (%d byte buffer).",
                  "Plat_GetModuleFilenameNoSymlink", out.Capacity());
    Plat_FatalExit();
}
} // namespace

bool Plat_GetExecutablePathRaw(CBufferString& out)
{
    out.Clear();
    // Before the allocator exists, a 2080-unit stack buffer is used. With the allocator, a
    // 32767-unit heap block is used, and the stack buffer remains the fallback if that allocation
    // fails.
    char16_t early[kEarlyPathUnits];
    char16_t* buffer = early;
    uint32_t capacity = kEarlyPathUnits;
    if (g_pAllocator)
    {
        if (void* block = g_pAllocator->Alloc(kRawPathUnits * sizeof(char16_t)))
        {
            buffer = static_cast<char16_t*>(block);
            capacity = kRawPathUnits;
        }
    }
    const uint32_t length = os::GetExecutablePath(buffer, capacity);
    // A path that fills the whole buffer was cut: its folder could be some other folder.
    const bool read = length != 0 && length < capacity;
    if (read)
    {
        out.SetUnicode(buffer, static_cast<int32_t>(length));
        out.RemoveDotSlashes('\\');
    }
    // Only a heap block is freed. The stack buffer needs no release.
    if (buffer != early)
        g_pAllocator->Free(buffer);
    return read;
}

void Plat_GetModuleFilename(CBufferString& out)
{
    if (!Plat_GetExecutablePathRaw(out))
        ExecutablePathFatal(out);
}

void Plat_GetModuleFilenameNoSymlink(CBufferString& out)
{
    if (!Plat_GetExecutablePathRaw(out))
        ExecutablePathFatal(out);
    CBufferStringN<260> path;
    path.Set(out.Get(), out.Length());
    out.Clear();
    CBufferStringN<260> prefix;
    const char* text = path.Get();
    for (int32_t i = 0; i < path.Length(); ++i)
    {
        prefix.Append(text + i, 1);
        if (IsPathSeparator(text[i]) || i + 1 == path.Length())
        {
            Plat_ResolveReparsePoint(prefix.Get(), out);
            prefix.Set(out.Get(), out.Length());
        }
    }
}

bool Plat_ResolveReparsePoint(const char* path, CBufferString& out)
{
    out.Set(path);
    // Without the allocator, the path is returned unresolved and counted as success.
    if (!g_pAllocator)
        return true;
    CWidePath widePath(path);
    const char16_t* wide = widePath.SetLongPath();
    if (!wide || !wide[0])
        return false;
    const uint32_t attributes = os::ReadFileAttributes(wide);
    // An unreadable path, or one that is not a reparse point, returns false with out still holding
    // the path unchanged.
    if (attributes == os::kInvalidFileAttributes || !(attributes & os::kFileAttributeReparsePoint))
        return false;
    os::FileHandle handle = os::kInvalidFileHandle;
    if (os::OpenReparsePoint(wide, &handle) != 0)
    {
        if (Logging_IsChannelEnabled(LOG_GENERAL, LS_WARNING))
            Logging_LogNoLocation(
                LOG_GENERAL, LS_WARNING,
                "Warning: Found a reparse point (ntfs symlink) for %s but CreateFile failed\n", path);
        return false;
    }
    constexpr uint32_t kTargetUnits = 1024;
    char16_t target[kTargetUnits];
    uint32_t tag = 0;
    uint32_t targetLength = 0;
    const uint32_t error = os::ReadReparsePoint(handle, &tag, target, kTargetUnits, &targetLength);
    os::CloseFile(handle);
    // A reparse point that is not a symbolic link, or one whose data could not be read, returns
    // true with out unchanged.
    if (error != 0 || tag != os::kReparseTagSymlink)
        return true;
    char text[1024];
    // A target that filled its buffer, or that failed to convert to UTF-8, is rejected.
    if (targetLength >= kTargetUnits || os::Utf16ToUtf8(target, text, sizeof(text)) == 0)
        return false;
    // The link's own trailing separator is kept, and only that: a link that is the last
    // component names a file or folder, not a folder to go on in.
    const size_t pathLength = std::strlen(path);
    const bool trailingSeparator = pathLength > 0 && IsPathSeparator(path[pathLength - 1]);
    const char* colon = text[0] ? std::strchr(text + 1, ':') : nullptr;
    const char* resolved = nullptr;
    if (colon)
        resolved = colon - 1; // the drive letter, after the native prefix
    else if (std::strncmp(text, "\\??\\", 4) == 0 && IsPathSeparator(text[4]))
        resolved = text + 4; // a target from the root of a system without drive letters
    if (resolved)
    {
        out.Set(resolved);
        if (trailingSeparator)
            out.Append("\\");
    }
    return true;
}

bool Plat_getcwd(CBufferString& out, bool trailingSeparator)
{
    char16_t directory[512];
    const uint32_t length = os::GetWorkingDirectory(directory, 512);
    // A directory that does not fit is reported by its needed size, not its text.
    if (length == 0 || length >= 512)
    {
        // The fallback is the relative current folder, with a trailing separator when one was
        // asked for.
        out.Set(trailingSeparator ? ".\\" : ".");
        return false;
    }
    out.SetUnicode(directory, static_cast<int32_t>(length));
    if (trailingSeparator)
        out.Append("\\");
    return true;
}

int32_t Plat_GetFileAttributes(const char* path)
{
    // With the allocator, CWidePath's long-path form allows paths past 260 units. Without it,
    // paths must fit in 260 UTF-16 units. Both branches give -1 on a failed conversion, the same
    // value as unreadable attributes.
    if (g_pAllocator)
    {
        CWidePath widePath(path);
        const char16_t* wide = widePath.SetLongPath();
        if (!wide || !wide[0])
            return -1;
        return static_cast<int32_t>(os::ReadFileAttributes(wide));
    }
    CWideText<kWidePathUnits> widePath(path);
    if (!widePath.Get())
        return -1;
    return static_cast<int32_t>(os::ReadFileAttributes(widePath.Get()));
}

// ---- game root --------------------------------------------------------------------------

namespace
{
struct GameRoot_t
{
    CBufferStringN<200> m_Root;
    CThreadOnceFlag m_Computed;
};

constinit COrderedStatic<GameRoot_t> g_GameRoot;

bool IsExistingFolder(const char* path)
{
    const int32_t attributes = Plat_GetFileAttributes(path);
    return attributes != -1 && (attributes & os::kFileAttributeDirectory);
}

struct GameRootPattern_t
{
    const char* m_pszBelow;
    bool m_bFolder;     // what lies below must be a folder; else anything will do
    bool m_bGameFolder; // the root is the folder's "game" subfolder
};

// The patterns are tried in order, each walking up from the executable folder. A folder that holds
// bin\win64\vorl0.dll is the root itself. A folder that holds game\bin\win64 or game\bin as
// folders gives its game subfolder as the root.
constexpr GameRootPattern_t kGameRootPatterns[] = {
    {"bin\\win64\\vorl0.dll", false, false},
    {"game\\bin\\win64", true, true},
    {"game\\bin", true, true},
};

bool FindGameRoot(const char* executableFolder, CBufferString& root)
{
    CBufferStringN<260> folder;
    CBufferStringN<260> candidate;
    for (const GameRootPattern_t& pattern : kGameRootPatterns)
    {
        folder.Set(executableFolder);
        // The walk stops at a folder that does not exist, or at the top. The next pattern then
        // starts again from the executable folder.
        while (IsExistingFolder(folder.Get()))
        {
            candidate.Set(folder.Get(), folder.Length());
            candidate.AppendPath(pattern.m_pszBelow, '\\');
            const int32_t attributes = Plat_GetFileAttributes(candidate.Get());
            if (attributes != -1 && (!pattern.m_bFolder || (attributes & os::kFileAttributeDirectory)))
            {
                root.Set(folder.Get(), folder.Length());
                if (pattern.m_bGameFolder)
                    root.AppendPath("game", '\\');
                return true;
            }
            const int32_t length = folder.Length();
            folder.StripFilename(false);
            // A strip that leaves the text empty or no shorter ends the walk. Without this check,
            // the walk could repeat the same folder forever.
            if (folder.IsEmpty() || folder.Length() >= length)
                break;
        }
    }
    return false;
}
} // namespace

ORDERED_STATIC_ROW(GameRoot_StaticInit, g_GameRoot)

const char* Plat_GetGameRootDirectory(int index)
{
    // Only index 0 or below has a root. Positive indexes give null.
    if (index > 0)
        return nullptr;
    GameRoot_t* gameRoot = g_GameRoot.Get();
    // The root is computed only when TryBegin returns true, then marked done. After that, calls
    // return the stored text.
    if (gameRoot->m_Computed.TryBegin())
    {
        CBufferStringN<260> folder;
        Plat_GetModuleFilenameNoSymlink(folder);
        folder.StripFilename(false);
        folder.RemoveDotSlashes('\\');
        if (!FindGameRoot(folder.Get(), gameRoot->m_Root))
            Plat_getcwd(gameRoot->m_Root, false);
        gameRoot->m_Computed.MarkDone();
    }
    return gameRoot->m_Root.Get();
}
