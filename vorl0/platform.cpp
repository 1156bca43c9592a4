// Platform layer: process control, the debugger's questions and output, modules.
#include "vorl0/platform.h"

#include <cstdio>
#include <cstring>

#include "vorl0/bufferstring.h"
#include "vorl0/os/os.h"
#include "vorl0/strtools.h"

// ---- process control and debugger --------------------------------------------

bool Plat_IsDebuggerAttached()
{
    return os::IsDebuggerPresent();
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

void Plat_EndProcess(uint32_t code)
{
    try
    {
        std::fflush(nullptr);
    }
    catch (...)
    {
        // Ending the process matters more than a stream that failed to flush.
    }
    os::TerminateProcess(code);
}

namespace
{
void WriteFormattedToStderr(const char* format, va_list args)
{
    char text[2048];
    const int32_t length = Str_vsnprintf(text, sizeof(text), format, args);
    os::WriteStderr(text, static_cast<size_t>(length));
}
} // namespace

void Plat_FatalErrorMsg(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteFormattedToStderr(format, args);
    va_end(args);
    if (Plat_IsDebuggerAttached())
        os::DebugBreak();
    Plat_EndProcess(1);
}

void Plat_DebuggerBreakMsg(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteFormattedToStderr(format, args);
    va_end(args);
    if (Plat_IsDebuggerAttached())
        os::DebugBreak();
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

void* Plat_GetKernel32ProcAddress(const char* name)
{
    return os::GetKernel32Export(name);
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
