// Platform layer: process control, the debugger's questions and output, virtual memory, modules.
#include "vorl0/platform.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "vorl0/bufferstring.h"
#include "vorl0/commandline.h"
#include "vorl0/os/os.h"
#include "vorl0/platform_log.h"
#include "vorl0/strtools.h"

// ---- the logging hand-off ---------------------------------------------------------------

void LogOnGeneral(LogSeverity_t severity, const LogSourceLocation_t* location, const char* format,
                  va_list args)
{
    if (Logging_IsChannelRegistered(LOG_GENERAL))
    {
        va_list copy;
        va_copy(copy, args);
        Logging_GetSystem()->LogDirect(LOG_GENERAL, severity, location, 0, LOG_COLOR_UNSPECIFIED, format,
                                       &copy);
        va_end(copy);
        return;
    }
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
constexpr uint32_t kIdeToolWaitMs = 30000;

std::atomic<bool> g_bEnding{false};

// The answers fixed at first use. Whichever thread computes one first stores it; every thread
// computes the same value, so no lock is needed.
std::atomic<bool> g_bTestModeComputed{false};
std::atomic<bool> g_bTestMode{false};
std::atomic<bool> g_bCustomerMachine{true};
std::atomic<bool> g_bCustomerMachineComputed{false};
std::atomic<bool> g_bContentAssertsComputed{false};
std::atomic<bool> g_bIgnoreContentAsserts{false};

bool IsStealthDebugger()
{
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
    Str_snprintf(text, sizeof(text), "exitprocess_%d", static_cast<int>(code));
    os::RaiseAccessFault(0xDEADBEEF, text);
}

// The debug-exit modes, asked for by the first Plat_EndProcess. Returns when the process is
// to terminate normally.
void RunDebugExit(uint32_t code)
{
    CBufferStringN<50> environment;
    const char* environmentValue = Plat_GetEnv("DEBUG_EXITPROCESS", environment);
    if (!environmentValue && (!CommandLine_Exists() || !CommandLine_Get()->HasOption("-debug_exitprocess")))
        return;
    const char* value =
        CommandLine_Exists()
            ? CommandLine_Get()->OptionValue("-debug_exitprocess", static_cast<const char*>(nullptr))
            : nullptr;
    if (code == 0)
        BreakIfDebuggerAttached();
    if (!value)
        value = environmentValue;
    if (!value)
        return;
    const int32_t mode = Str_atoi(value);
    if (mode <= 0)
        return;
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
    if (preferIdeTool)
    {
        os::StartProcess(ideTool, os::kProcessHidden, kIdeToolWaitMs);
        attached = Plat_IsDebuggerAttached();
    }
    if (!attached)
    {
        char justInTime[128];
        Str_snprintf(justInTime, sizeof(justInTime), "vsjitdebugger.exe -p %d", static_cast<int>(processId));
        const bool started = os::StartProcess(justInTime, os::kProcessDetached, os::kWaitInfinite);
        if (!preferIdeTool && !started)
            os::StartProcess(ideTool, os::kProcessHidden, kIdeToolWaitMs);
    }
    if (!wait)
        return;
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
    return Plat_IsInTestMode();
}

bool Plat_IsCustomerMachine()
{
    if (!g_bCustomerMachineComputed.load(std::memory_order_acquire))
    {
        ICommandLine* commandLine = CommandLine_Get();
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
        g_bIgnoreContentAsserts.store(CommandLine_Get()->FindOptionIndex("-ignorecontentasserts", 0) != 0,
                                      std::memory_order_relaxed);
        g_bContentAssertsComputed.store(true, std::memory_order_release);
    }
    return g_bIgnoreContentAsserts.load(std::memory_order_relaxed);
}

void Plat_SetupAppVerifier()
{
    if (!Plat_IsDebuggerAttached() || !Plat_FindModuleByName("vrfcore", false, nullptr, nullptr))
        return;
    char command[512];
    Str_snprintf(command, sizeof(command), "%s -appverifier_setup %d", kIdeToolName,
                 static_cast<int>(os::GetCurrentProcessId()));
    os::StartProcess(command, os::kProcessExecHidden, 0);
}

// Start-up steps of this module: console control events end the process with code 1, and the
// application verifier is prepared when a debugger watches the start.
namespace
{
[[maybe_unused]] const bool g_bConsoleControlHandlerInstalled =
    os::InstallConsoleControlHandler(&Plat_EndProcessWithError);
[[maybe_unused]] const bool g_bAppVerifierSetUp = (Plat_SetupAppVerifier(), true);
} // namespace

// ---- virtual memory ------------------------------------------------------------------------

namespace
{
uint32_t ToPageProtection(uint32_t protection)
{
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
    return start <= upperBound && size <= upperBound - start;
}
} // namespace

void* Plat_VirtualAlloc(void* address, uint64_t size, uint32_t flags, uint32_t protection,
                        uint64_t upperBound)
{
    uint32_t type = 0;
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
    if (upperBound == 0 || !(type & os::kMemReserve))
        return os::VirtualAlloc(address, size, type, pageProtection);

    static const os::NativeAllocateFn s_pfnNativeAllocate = os::LookupNativeAllocate();
    if (s_pfnNativeAllocate)
    {
        void* base = address;
        uint64_t regionSize = size;
        const int32_t status = s_pfnNativeAllocate(os::kCurrentProcess, &base, ZeroBitsForBound(upperBound),
                                                   &regionSize, type, pageProtection);
        if (status == 0)
        {
            if (regionSize >= size && EndsAtOrBelow(base, size, upperBound))
                return base;
            os::VirtualFree(base, 0, os::kMemRelease);
        }
    }
    void* base = os::VirtualAlloc(address, size, type, pageProtection);
    if (!base || EndsAtOrBelow(base, size, upperBound))
        return base;
    os::VirtualFree(base, 0, os::kMemRelease);
    return nullptr;
}

bool Plat_VirtualFree(void* address, uint64_t size, uint32_t flags)
{
    if (flags == 8)
        return os::VirtualFree(address, 0, os::kMemRelease);
    if (flags == 4)
        return os::VirtualFree(address, size, os::kMemDecommit);
    return false;
}

// ---- modules ----------------------------------------------------------------------

namespace
{
constexpr int kModuleNameUnits = 512;

bool IsSeparator(char16_t c)
{
    return c == u'\\' || c == u'/';
}

// "dir\name.ext" -> "dir\name<suffix>", returning where the file part starts.
bool ComposeModuleName(const char* name, char16_t* out, int outUnits, int* fileStart)
{
    if (!name || os::Utf8ToUtf16(name, out, outUnits) == 0)
        return false;
    int length = 0;
    int file = 0;
    int dot = -1;
    for (; out[length]; ++length)
    {
        if (IsSeparator(out[length]))
            file = length + 1, dot = -1;
        else if (out[length] == u'.')
            dot = length;
    }
    if (dot >= file)
        length = dot;
    for (const char* s = os::kModuleSuffix; *s; ++s)
    {
        if (length + 1 >= outUnits)
            return false;
        out[length++] = static_cast<char16_t>(*s);
    }
    out[length] = u'\0';
    *fileStart = file;
    return true;
}

// The executable's folder with a separator, then the file part; false when it does not fit.
bool ExecutableFolderPath(const char16_t* file, char16_t* out, uint32_t outUnits)
{
    const uint32_t length = os::GetExecutablePath(out, outUnits);
    if (length == 0 || length >= outUnits)
        return false;
    uint32_t folderEnd = length;
    while (folderEnd > 0 && !IsSeparator(out[folderEnd - 1]))
        --folderEnd;
    uint32_t fileLength = 0;
    while (file[fileLength])
        ++fileLength;
    if (folderEnd + fileLength + 1 > outUnits)
        return false;
    std::memcpy(out + folderEnd, file, (fileLength + 1) * sizeof(char16_t));
    return true;
}
} // namespace

PlatModule_t Plat_LoadModule(const char* name, uint32_t* error)
{
    if (error)
        *error = 0;
    char16_t composed[kModuleNameUnits];
    int fileStart = 0;
    if (!ComposeModuleName(name, composed, kModuleNameUnits, &fileStart))
    {
        if (error)
            *error = os::kErrorInvalidParameter;
        return nullptr;
    }
    char16_t besideExecutable[1024];
    if (ExecutableFolderPath(composed + fileStart, besideExecutable, 1024))
    {
        if (PlatModule_t module = os::LoadModule(besideExecutable, nullptr))
            return module;
    }
    return os::LoadModule(composed, error);
}

PlatModule_t Plat_FindModuleByName(const char* name, bool nameAsGiven, uint64_t* base, uint64_t* size)
{
    if (base)
        *base = 0;
    if (size)
        *size = 0;
    char16_t composed[kModuleNameUnits];
    int fileStart = 0;
    if (nameAsGiven)
    {
        if (!name || os::Utf8ToUtf16(name, composed, kModuleNameUnits) == 0)
            return nullptr;
    }
    else if (!ComposeModuleName(name, composed, kModuleNameUnits, &fileStart))
    {
        return nullptr;
    }
    return os::FindLoadedModule(composed);
}

void* Plat_GetModuleProcAddress(PlatModule_t module, const char* name)
{
    if (!module)
        return nullptr;
    return os::GetModuleExport(module, name);
}

// ---- paths ------------------------------------------------------------------------------

bool Plat_getcwd(CBufferString& out, bool trailingSeparator)
{
    char16_t directory[512];
    const uint32_t length = os::GetWorkingDirectory(directory, 512);
    if (length == 0 || length >= 512)
    {
        out.Set(trailingSeparator ? ".\\" : ".");
        return false;
    }
    out.SetUnicode(directory, static_cast<int32_t>(length));
    if (trailingSeparator)
        out.Append("\\");
    return true;
}

// Until the executable-path services exist, the path is read into a stack array, which also
// serves before the allocator exists.
void Plat_GetModuleFilename(CBufferString& out)
{
    char16_t path[2080];
    const uint32_t length = os::GetExecutablePath(path, 2080);
    if (length == 0)
    {
        LogSourceLocation_t location;
        LogOnGeneralF(LS_ERROR, &location.Init("vorl0/platform", 3023, "Plat_GetModuleFilenameNoSymlink"),
                      "%s: Unable to get executable filename (%d byte buffer).",
                      "Plat_GetModuleFilenameNoSymlink", out.Capacity());
        Plat_FatalExit();
    }
    out.SetUnicode(path, static_cast<int32_t>(length));
    out.RemoveDotSlashes('\\');
}
