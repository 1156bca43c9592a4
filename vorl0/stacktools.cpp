// The debug-help library and the lock that serialises it together with every module load.
#include <atomic>
#include <cstring>

#include "vorl0/bufferstring.h"
#include "vorl0/orderedstatic.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"
#include "vorl0/platform_modules.h"
#include "vorl0/startup_rows.h"
#include "vorl0/threadtools.h"
#include "vorl0/widetext.h"

// ---- debug-help lock -------------------------------------------------------------------------

namespace
{
// The spin lock sits in an ordered static, so its own start-up row builds it. Every Lock and
// Unlock below goes through Get(). The lock is owned per thread: a thread that already holds it
// takes it again and raises the recursion count.
constinit COrderedStatic<CThreadOwnedSpinLock> g_DbgHelpLock;
} // namespace

ORDERED_STATIC_ROW(DbgHelpLock_StaticInit, g_DbgHelpLock)

void DbgHelpLock::Lock()
{
    g_DbgHelpLock.Get()->Lock("vorl0/stacktools", 1297);
}

void DbgHelpLock::Unlock()
{
    g_DbgHelpLock.Get()->Unlock();
}

// ---- debug-help library ----------------------------------------------------------------------

namespace
{
// The versioned folders are tried before the bare name. The first candidate that loads is
// returned. Only index 0 also pulls in dbgcore.
constexpr const char* kDbgHelpCandidates[] = {
    "dbghelp\\10\\dbghelp.dll",
    "dbghelp\\8.1\\dbghelp.dll",
    "dbghelp\\8\\dbghelp.dll",
    "dbghelp.dll",
};

// Caches the first handle stored. Its acquire loads pair with the acq_rel exchange at the end of
// Plat_LoadDbgHelp.
std::atomic<PlatModule_t> g_hDbgHelp{nullptr};

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

// Loads a full candidate path through the UTF-16 call, so that folders of any language work.
PlatModule_t LoadCandidate(const char* path)
{
    CWideText<260> widePath(path);
    // A path that cannot be converted counts as a failed load, so the caller moves on to the next
    // candidate.
    if (!widePath.Get())
        return nullptr;
    return os::LoadModuleWithFlags(widePath.Get(), 0, nullptr);
}
} // namespace

// With replaceFileName, the text after the last separator is replaced; with no separator, insertAt
// stays 0 and the whole path is replaced. Example: room 259, insertAt 240:
// "dbghelp\10\dbghelp.dll" (22 chars) ends at 262 and is skipped, while "dbghelp.dll" (11) ends at
// 251 and is tried.
PlatModule_t Plat_TryLoadDbgHelpFromDir(CBufferString& path, bool replaceFileName)
{
    // The candidates go into the path's own buffer; one that does not fit is skipped, never cut.
    const int32_t room = path.Capacity() - 1;
    int32_t insertAt = 0;
    if (replaceFileName)
    {
        const char* text = path.Get();
        for (int32_t i = path.Length(); i > 0; --i)
        {
            if (IsSeparator(text[i - 1]))
            {
                insertAt = i;
                break;
            }
        }
    }
    else
    {
        // One more character is needed for the backslash.
        if (path.Length() + 1 > room)
            return nullptr;
        path.Append("\\");
        insertAt = path.Length();
    }
    for (size_t i = 0; i < sizeof(kDbgHelpCandidates) / sizeof(kDbgHelpCandidates[0]); ++i)
    {
        const int32_t candidateLength = static_cast<int32_t>(std::strlen(kDbgHelpCandidates[i]));
        if (insertAt + candidateLength > room)
            continue;
        path.TruncateAt(insertAt);
        path.Append(kDbgHelpCandidates[i], candidateLength);
        PlatModule_t module = LoadCandidate(path.Get());
        if (!module)
            continue;
        if (i == 0)
        {
            constexpr char kDbgCore[] = "dbghelp\\10\\dbgcore.dll";
            // sizeof counts the terminator, hence the minus one. This load's result is ignored, so
            // a missing dbgcore never fails the call.
            if (insertAt + static_cast<int32_t>(sizeof(kDbgCore)) - 1 <= room)
            {
                path.TruncateAt(insertAt);
                path.Append(kDbgCore);
                LoadCandidate(path.Get()); // kept loaded beside dbghelp
            }
        }
        return module;
    }
    return nullptr;
}

// The search goes from the cached handle to this module's folder, then OGAME's bin\win64, then the
// loader's own search by name, then system32 under SYSTEMROOT and WINDIR. A total failure stores
// null, so a later call searches again.
PlatModule_t Plat_LoadDbgHelp()
{
    if (PlatModule_t known = g_hDbgHelp.load(std::memory_order_acquire))
        return known;
    CBufferStringN<1024> path;
    PlatModule_t module = nullptr;
    Plat_GetModuleFilenameNoSymlink(path);
    if (!path.IsEmpty())
        module = Plat_TryLoadDbgHelpFromDir(path, true);
    if (!module)
    {
        CBufferStringN<260> gameFolder;
        if (Plat_GetEnv("OGAME", gameFolder))
        {
            Plat_ExpandEnvironmentVariables(gameFolder.Get(), path, false, 0);
            path.AppendPath("bin\\win64", '\\');
            module = Plat_TryLoadDbgHelpFromDir(path, false);
        }
    }
    if (!module)
        module = os::LoadModuleNarrow("dbghelp.dll");
    if (!module)
    {
        Plat_ExpandEnvironmentVariables("%SYSTEMROOT%\\system32\\dbghelp.dll", path, false, 0);
        module = os::LoadModuleNarrow(path.Get());
        if (!module)
        {
            Plat_ExpandEnvironmentVariables("%WINDIR%\\system32\\dbghelp.dll", path, false, 0);
            module = os::LoadModuleNarrow(path.Get());
        }
    }
    // Two threads may search at once; the first result stored stays.
    PlatModule_t expected = nullptr;
    // If another thread stored first, the exchange changes nothing, and this call still returns
    // the handle it loaded itself.
    g_hDbgHelp.compare_exchange_strong(expected, module, std::memory_order_acq_rel);
    return module;
}
