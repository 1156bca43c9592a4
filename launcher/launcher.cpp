// Loads the core module and through it the engine, then hands the process to KelvaneMain.
// Module work goes only through the separately loaded core module, never the static core.
#include "launcher/launcher.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "vorl0/os/os.h"

namespace
{

using PlatModule = void*;
using PlatGetModuleProcAddressFn = void* (*)(PlatModule module, const char* name);
using PlatLoadModuleFn = PlatModule (*)(const char* name, uint32_t* error);
using PlatFindModuleByNameFn = PlatModule (*)(const char* name, bool nameAsGiven, uint64_t* base,
                                              uint64_t* size);
using KelvaneMainFn = int (*)(void* instance, void* previousInstance, char* commandLine, int showCommand,
                              const char* executableFolder, const char* gameName);

// Size of every path buffer here in UTF-16 units, terminator included.
constexpr uint32_t kPathUnits = 260;
constexpr char kCoreModuleName[] = "vorl0";
constexpr char kEngineModuleName[] = "rizovo2";
constexpr char kGameName[] = "vesh";
constexpr char kErrorCaption[] = "Launcher Error";

// Written only by Launcher_LoadCoreLibrary, read only by WinMain, all on the main thread.
struct LauncherState
{
    // Set only after the resolver export is found; the loader and finder below are resolved from
    // this module through that resolver.
    PlatModule m_hCoreModule;
    // Cleared by FailCoreLoad; WinMain resolves KelvaneMain through it.
    PlatGetModuleProcAddressFn m_pfnGetModuleProcAddress;
    PlatLoadModuleFn m_pfnLoadModule;
    PlatFindModuleByNameFn m_pfnFindModuleByName;
} g_Launcher;

bool IsSeparator(char16_t c)
{
    return c == u'\\' || c == u'/';
}

// The executable's folder without a trailing separator. A path that fills the whole buffer was
// cut: deriving a folder from it could name some ancestor folder, so it counts as unreadable.
bool ReadExecutableFolder(char16_t (&folder)[kPathUnits])
{
    char16_t path[kPathUnits];
    const uint32_t length = os::GetExecutablePath(path, kPathUnits);
    if (length == 0 || length >= kPathUnits)
        return false;
    uint32_t i = 0;
    for (; i < kPathUnits && path[i]; ++i)
        folder[i] = path[i];
    for (; i < kPathUnits; ++i)
        folder[i] = u'\0';
    folder[kPathUnits - 1] = u'\0';
    // Scans back to the last separator and ends the text there, so C:\game\launch.exe becomes
    // C:\game; with no separator the whole path is kept.
    for (int end = static_cast<int>(std::char_traits<char16_t>::length(folder)) - 1; end >= 0; --end)
    {
        if (IsSeparator(folder[end]))
        {
            folder[end] = u'\0';
            break;
        }
    }
    return true;
}

// The core module's path: folder, a backslash, the name and the module suffix.
#if defined(_WIN32)
constexpr char16_t kModulePathFormat[] = u"%s\\%s.dll";
#else
constexpr char16_t kModulePathFormat[] = u"%s\\%s.so";
#endif

// Fills each "%s" of the format with the next text; false when the whole path does not fit, so
// that a cut name is never loaded.
bool ComposeModulePath(const char16_t* folder, const char16_t* name, char16_t (&path)[kPathUnits])
{
    // The texts fill the %s markers in order; once both are used, a further %s would be copied
    // literally.
    const char16_t* texts[] = {folder, name};
    size_t nextText = 0;
    uint32_t length = 0;
    auto append = [&](char16_t c)
    {
        // Keeps one unit free for the terminator, so a path holds at most 259 units before append
        // refuses and the whole compose fails.
        if (length + 1 >= kPathUnits)
            return false;
        path[length++] = c;
        return true;
    };
    for (const char16_t* f = kModulePathFormat; *f; ++f)
    {
        if (f[0] == u'%' && f[1] == u's' && nextText < 2)
        {
            for (const char16_t* s = texts[nextText++]; *s; ++s)
                if (!append(*s))
                    return false;
            // Steps over the s; the loop's own increment then moves past the marker.
            ++f;
        }
        else if (!append(*f))
        {
            return false;
        }
    }
    path[length] = u'\0';
    return true;
}

// "%ls" wants wchar_t text; on the host wchar_t is four bytes wide.
struct PrintableWide
{
    wchar_t m_Text[kPathUnits];

    explicit PrintableWide(const char16_t* text)
    {
        uint32_t out = 0;
        for (uint32_t in = 0; text[in] && out + 1 < kPathUnits; ++in)
        {
            // With four-byte wchar_t, a high surrogate followed by a low one becomes one code
            // point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Unpaired surrogates
            // pass through unchanged, and the text is cut at 259 units.
            char32_t c = text[in];
            if constexpr (sizeof(wchar_t) == 4)
            {
                if (c >= 0xD800 && c <= 0xDBFF && text[in + 1] >= 0xDC00 && text[in + 1] <= 0xDFFF)
                {
                    c = 0x10000 + ((c - 0xD800) << 10) + (text[in + 1] - 0xDC00);
                    ++in;
                }
            }
            m_Text[out++] = static_cast<wchar_t>(c);
        }
        m_Text[out] = L'\0';
    }
};

void FailCoreLoad()
{
    // Clearing the resolver leaves no core function reachable for later lookups.
    g_Launcher.m_pfnGetModuleProcAddress = nullptr;
    LauncherError(nullptr, "Failed to load vorl0");
}

} // namespace

void LauncherError(const uint32_t* errorCode, const char* format, ...)
{
    char message[1024];
    va_list args;
    va_start(args, format);
    // Formatted text longer than 1023 bytes is cut by vsnprintf.
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);

    const char* shown = message;
    char* systemText = nullptr;
    char joined[2048];
    // With an error code, a second paragraph gives the code as eight hex digits, as in Error:
    // (0x00000002), followed by the system text or a placeholder when that text is empty.
    if (errorCode)
    {
        systemText = os::FormatSystemError(*errorCode);
        const char* description =
            systemText && systemText[0] ? systemText : "[Failed To Resolve Error Code.]";
        char errorLine[256];
        std::snprintf(errorLine, sizeof(errorLine), "Error: (0x%8.8x) %s", *errorCode, description);
        errorLine[sizeof(errorLine) - 1] = '\0';
        if (errorLine[0])
        {
            std::snprintf(joined, sizeof(joined), "%s\n\n%s", message, errorLine);
            joined[sizeof(joined) - 1] = '\0';
            shown = joined;
        }
    }

    // Room for the joined message plus the Launcher Error prefix and the newline.
    char line[sizeof(joined) + 32];
    const int length = std::snprintf(line, sizeof(line), "Launcher Error: %s\n", shown);
    // snprintf returns the untruncated length, so the count written is clamped to what the buffer
    // holds.
    if (length > 0)
        os::WriteStderr(line, static_cast<size_t>(length) < sizeof(line) ? length : sizeof(line) - 1);
    os::ShowMessageBox(shown, kErrorCaption, os::kMessageBoxOk);
    // Released after the message is written and shown.
    os::FreeSystemErrorText(systemText);
}

// Builds the core module's path beside the executable, loads it, then resolves the core's export
// resolver and, through it, the module loader and finder. Each failure reports and returns false,
// and only full success leaves all of g_Launcher set.
bool Launcher_LoadCoreLibrary()
{
    char16_t folder[kPathUnits];
    char16_t name[kPathUnits];
    char16_t path[kPathUnits];
    if (!ReadExecutableFolder(folder) || os::AnsiToUtf16(kCoreModuleName, name, kPathUnits) == 0 ||
        !ComposeModulePath(folder, name, path))
    {
        // A locate failure shows this box and then FailCoreLoad's own report.
        os::ShowMessageBox("Failed to locate ", kErrorCaption, os::kMessageBoxOk);
        FailCoreLoad();
        return false;
    }

    uint32_t error = 0;
    PlatModule module = os::LoadModule(path, &error);
    if (!module)
    {
        LauncherError(&error, "Failed to load the %s DLL.\n\nPath: \"%ls\"", kCoreModuleName,
                      PrintableWide(path).m_Text);
        FailCoreLoad();
        return false;
    }

    // The resolver itself comes from the os layer; every later lookup, the engine's included, goes
    // through it.
    g_Launcher.m_pfnGetModuleProcAddress = reinterpret_cast<PlatGetModuleProcAddressFn>(
        os::GetModuleExport(module, "Plat_GetModuleProcAddress"));
    if (!g_Launcher.m_pfnGetModuleProcAddress)
    {
        LauncherError(nullptr, "Failed to load vorl0");
        return false;
    }

    g_Launcher.m_hCoreModule = module;
    g_Launcher.m_pfnLoadModule =
        reinterpret_cast<PlatLoadModuleFn>(g_Launcher.m_pfnGetModuleProcAddress(module, "Plat_LoadModule"));
    g_Launcher.m_pfnFindModuleByName = reinterpret_cast<PlatFindModuleByNameFn>(
        g_Launcher.m_pfnGetModuleProcAddress(module, "Plat_FindModuleByName"));
    if (!g_Launcher.m_pfnLoadModule || !g_Launcher.m_pfnFindModuleByName)
    {
        LauncherError(nullptr, "Failed to load vorl0");
        return false;
    }
    return true;
}

extern "C" int WinMain(void* instance, void* previousInstance, char* commandLine, int showCommand)
{
    // A failed load is retried once; two failures end the process with 1.
    if (!Launcher_LoadCoreLibrary() && !Launcher_LoadCoreLibrary())
        return 1;

    // An engine that is already loaded is reused; only when the finder misses is it loaded by
    // name.
    PlatModule engine = g_Launcher.m_pfnFindModuleByName(kEngineModuleName, false, nullptr, nullptr);
    if (!engine)
    {
        uint32_t error = 0;
        engine = g_Launcher.m_pfnLoadModule(kEngineModuleName, &error);
        if (!engine)
        {
            LauncherError(&error, "Unable to load module \"%s\"", kEngineModuleName);
            return 1;
        }
    }

    auto kelvaneMain =
        reinterpret_cast<KelvaneMainFn>(g_Launcher.m_pfnGetModuleProcAddress(engine, "KelvaneMain"));
    // A missing entry point ends the process with 1 and no message.
    if (!kelvaneMain)
        return 1;

    // Stays empty if the folder cannot be read or converted, and the engine is still called with
    // it.
    char folderUtf8[kPathUnits] = "";
    char16_t folder[kPathUnits];
    if (!ReadExecutableFolder(folder))
    {
        LauncherError(nullptr, "Failed to locate this executable's file");
    }
    else if (os::Utf16ToUtf8(folder, folderUtf8, sizeof(folderUtf8)) == 0)
    {
        // Reset because a failed conversion may have written part of the path.
        folderUtf8[0] = '\0';
        LauncherError(nullptr, "Unable to convert path");
    }

    // The engine's return value is not passed on; the launcher returns 0.
    kelvaneMain(instance, previousInstance, commandLine, showCommand, folderUtf8, kGameName);
    return 0;
}
