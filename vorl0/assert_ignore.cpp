// What the user chose to ignore: the in-memory list for this run, and the 24-hour ignores kept in
// "ignored_assertions.txt" beside the executable.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "vorl0/assert_internal.h"
#include "vorl0/bufferstring.h"
#include "vorl0/commandline.h"
#include "vorl0/fibertools.h"
#include "vorl0/memalloc.h"
#include "vorl0/memalloc_internal.h"
#include "vorl0/platform.h"
#include "vorl0/startup_rows.h"
#include "vorl0/strtools.h"

constinit IgnoredAssertionsFile_t g_IgnoredAssertionsFile = {0, nullptr, nullptr};

namespace
{
constexpr int32_t kFileFormatVersion = 1;
// A size the file cannot have: what a folder reports on some systems, or more than a text of
// 32-bit lengths can hold.
constexpr long kLargestFileBytes = 0x7FFFFFFE;

class CDisableLock
{
public:
    CDisableLock() : m_Mutex(CAssertGlobals::Get()->m_AssertDisableMutex) { m_Mutex.Lock(); }
    ~CDisableLock() { m_Mutex.Unlock(); }
    CDisableLock(const CDisableLock&) = delete;
    CDisableLock& operator=(const CDisableLock&) = delete;

private:
    CThreadRecursiveMutex& m_Mutex;
};

bool ClearAssertStateOption()
{
    static std::atomic<int32_t> s_nClear{-1};
    return Assert_HasCachedOption(s_nClear, "-clearassertstate");
}

void GetIgnoreFilePath(const IgnoredAssertionsFile_t* store, CBufferString& path)
{
    if (store->m_pszPath)
    {
        path.Set(store->m_pszPath);
        return;
    }
    Plat_GetModuleFilenameNoSymlink(path);
    path.StripFilename(false);
    path.AppendPath("ignored_assertions.txt", '\\');
}

AssertIgnoreEntry_t* NewIgnoreEntryHere(const char* file)
{
    CDisableLock lock;
    auto* entry = ::new (MemAlloc_AllocOrReport(sizeof(AssertIgnoreEntry_t))) AssertIgnoreEntry_t;
    Str_strncpy(entry->m_szFile, file, sizeof(entry->m_szFile));
    entry->m_nFirstLine = -1;
    entry->m_nLastLine = -1;
    entry->m_nRemaining = -1;
    CAssertGlobals* globals = CAssertGlobals::Get();
    entry->m_pNext = globals->m_pIgnoreList;
    globals->m_pIgnoreList = entry;
    return entry;
}

uint64_t NewIgnoreEntryOnLargeStack(void* file)
{
    return reinterpret_cast<uintptr_t>(NewIgnoreEntryHere(static_cast<const char*>(file)));
}

// start + duration < now, for a start that is not after now. A negative duration has always
// run out.
bool HasRunOut(uint64_t start, int32_t duration, uint64_t now)
{
    return duration < 0 || now - start > static_cast<uint64_t>(duration);
}

// An entry left out for want of memory would be gone from the file at the next save.
AssertTimedIgnore_t* NewTimedIgnore(uint64_t start, uint32_t duration, const char* file, uint32_t line)
{
    auto* entry = ::new (MemAlloc_AllocOrReport(sizeof(AssertTimedIgnore_t))) AssertTimedIgnore_t;
    entry->m_nStartTime = start;
    entry->m_nDuration = duration;
    Str_strncpy(entry->m_szFile, file, sizeof(entry->m_szFile));
    entry->m_nLine = line;
    entry->m_pNext = nullptr;
    return entry;
}

// Reads the whole file into a terminated heap block; null when it is missing, empty or
// unreadable. size receives its length.
char* ReadIgnoreFile(const char* path, long* size)
{
    FILE* file = Plat_fopen(path, "rb");
    if (!file)
        return nullptr;
    char* buffer = nullptr;
    if (Plat_fseek(file, 0, SEEK_END) == 0)
    {
        *size = Plat_ftell(file);
        if (*size > 0 && *size <= kLargestFileBytes && Plat_fseek(file, 0, SEEK_SET) == 0)
        {
            // A file that could not be read for want of memory must not pass for a missing one:
            // the next save would write the store over it.
            buffer = static_cast<char*>(MemAlloc_AllocOrReport(static_cast<uint64_t>(*size) + 1));
            if (Plat_fread(buffer, 1, static_cast<size_t>(*size), file) != static_cast<size_t>(*size))
            {
                Allocator()->Free(buffer);
                buffer = nullptr;
            }
            if (buffer)
                buffer[*size] = '\0';
        }
    }
    Plat_fclose(file);
    return buffer;
}

// The entries of the file's text in file order, appended at tail; true when an expired or
// future entry was left out. Lines are split at NUL, LF and CR in place.
bool ParseIgnoreFile(char* text, long size, uint64_t now, AssertTimedIgnore_t** tail)
{
    for (long i = 0; i < size; ++i)
    {
        if (text[i] == '\n' || text[i] == '\r')
            text[i] = '\0';
    }
    bool dropped = false;
    bool versionRead = false;
    for (char *line = text, *next = text; line < text + size; line = next)
    {
        // Found before the fields are cut apart below.
        next = line + std::strlen(line) + 1;
        if (!*line)
            continue;
        if (!versionRead)
        {
            // Another version's file is left alone, unread and not rewritten.
            if (Str_atoi(line) != kFileFormatVersion)
                return false;
            versionRead = true;
            continue;
        }
        char* firstComma = std::strchr(line, ',');
        char* secondComma = firstComma ? std::strchr(firstComma + 1, ',') : nullptr;
        char* thirdComma = secondComma ? std::strchr(secondComma + 1, ',') : nullptr;
        // A damaged line is passed over: the valid entries after it still count.
        if (!thirdComma)
            continue;
        *firstComma = *secondComma = *thirdComma = '\0';
        const uint64_t start = Str_atoui64(line);
        const int32_t duration = Str_atoi(firstComma + 1);
        if (start > now || HasRunOut(start, duration, now))
        {
            dropped = true;
            continue;
        }
        AssertTimedIgnore_t* entry = NewTimedIgnore(start, static_cast<uint32_t>(duration), thirdComma + 1,
                                                    static_cast<uint32_t>(Str_atoi(secondComma + 1)));
        *tail = entry;
        tail = &entry->m_pNext;
    }
    return dropped;
}

} // namespace

// At its start-up row "-clearassertstate" deletes the file, which is then not read in this run.
void ClearAssertState_StaticInit()
{
    if (!ClearAssertStateOption())
        return;
    CDisableLock lock;
    CBufferStringN<260> path;
    GetIgnoreFilePath(&g_IgnoredAssertionsFile, path);
    Plat_DeleteFile(path.Get());
    g_IgnoredAssertionsFile.m_bLoaded = 1;
}

bool Assert_SameFileName(const char* file, const char* stored, int32_t storedSize)
{
    return Str_strnicmp(file ? file : "", stored, storedSize - 1) == 0;
}

// ---- the in-memory list ---------------------------------------------------------------------

AssertIgnoreEntry_t* Assert_NewIgnoreEntry(const char* file)
{
    if (!Fiber_IsOnLargeStack())
        return reinterpret_cast<AssertIgnoreEntry_t*>(static_cast<uintptr_t>(
            Fiber_RunOnLargeStack(&NewIgnoreEntryOnLargeStack, const_cast<char*>(file ? file : ""))));
    return NewIgnoreEntryHere(file ? file : "");
}

void Assert_IgnoreFile(AssertDialogResponse_t* record)
{
    Assert_NewIgnoreEntry(record->m_pszFile);
}

void Assert_IgnoreLines(AssertDialogResponse_t* record, uint32_t range, int32_t count)
{
    // Held across both steps: for a moment the new entry covers the whole file.
    CDisableLock lock;
    AssertIgnoreEntry_t* entry = Assert_NewIgnoreEntry(record->m_pszFile);
    entry->m_nFirstLine = static_cast<int32_t>(record->m_nLine - range);
    entry->m_nLastLine = static_cast<int32_t>(record->m_nLine + range);
    entry->m_nRemaining = count > 0 ? count : -1;
}

bool Assert_IsIgnored(const char* file, int32_t line)
{
    CDisableLock lock;
    AssertIgnoreEntry_t** link = &CAssertGlobals::Get()->m_pIgnoreList;
    while (AssertIgnoreEntry_t* entry = *link)
    {
        const bool wholeFile = entry->m_nFirstLine == -1 && entry->m_nLastLine == -1;
        if (Assert_SameFileName(file, entry->m_szFile, sizeof(entry->m_szFile)) &&
            (wholeFile || (entry->m_nFirstLine <= line && line <= entry->m_nLastLine)))
        {
            if (entry->m_nRemaining < 1)
                return true;
            if (entry->m_nRemaining-- != 1)
                return true;
            // Its last match: the entry goes and asks nothing more.
            *link = entry->m_pNext;
            Allocator()->Free(entry);
            continue;
        }
        link = &entry->m_pNext;
    }
    return false;
}

// ---- the persistent store -------------------------------------------------------------------

AssertTimedIgnore_t* IgnoredAssertions_Find(IgnoredAssertionsFile_t* store, const char* file, uint32_t line)
{
    CDisableLock lock;
    for (AssertTimedIgnore_t* entry = store->m_pHead; entry; entry = entry->m_pNext)
    {
        if (entry->m_nLine == line && Assert_SameFileName(file, entry->m_szFile, sizeof(entry->m_szFile)))
            return entry;
    }
    return nullptr;
}

void Assert_IgnorePersistently(const char* file, uint32_t line)
{
    CDisableLock lock;
    AssertIgnoreEntry_t* entry = Assert_NewIgnoreEntry(file);
    entry->m_nFirstLine = static_cast<int32_t>(line);
    entry->m_nLastLine = static_cast<int32_t>(line);
    IgnoredAssertionsFile_t* store = &g_IgnoredAssertionsFile;
    LoadIgnoredAssertions(store);
    const uint64_t now = static_cast<uint64_t>(Plat_GetCalendarTime());
    if (AssertTimedIgnore_t* stored = IgnoredAssertions_Find(store, file, line))
    {
        // One that still has more than 24 hours to run stays as it is.
        if (stored->m_nStartTime + stored->m_nDuration < now + kAssertIgnoreSeconds)
        {
            stored->m_nStartTime = now;
            stored->m_nDuration = kAssertIgnoreSeconds;
            SaveIgnoredAssertions(store);
        }
        return;
    }
    AssertTimedIgnore_t* timed = NewTimedIgnore(now, kAssertIgnoreSeconds, file ? file : "", line);
    timed->m_pNext = store->m_pHead;
    store->m_pHead = timed;
    SaveIgnoredAssertions(store);
}

void LoadIgnoredAssertions(IgnoredAssertionsFile_t* store)
{
    CDisableLock lock;
    if (store->m_bLoaded)
        return;
    store->m_bLoaded = 1;
    const uint64_t now = static_cast<uint64_t>(Plat_GetCalendarTime());
    CBufferStringN<260> path;
    GetIgnoreFilePath(store, path);
    if (ClearAssertStateOption())
    {
        Plat_DeleteFile(path.Get());
        return;
    }

    long size = 0;
    char* text = ReadIgnoreFile(path.Get(), &size);
    if (!text)
        return;
    AssertTimedIgnore_t** tail = &store->m_pHead;
    while (*tail)
        tail = &(*tail)->m_pNext;
    const bool dropped = ParseIgnoreFile(text, size, now, tail);
    Allocator()->Free(text);
    if (!dropped)
        return;
    if (!store->m_pHead)
        Plat_DeleteFile(path.Get());
    else
        SaveIgnoredAssertions(store);
}

void SaveIgnoredAssertions(IgnoredAssertionsFile_t* store)
{
    CDisableLock lock;
    if (!store->m_pHead)
        return;
    CBufferStringN<260> path;
    GetIgnoreFilePath(store, path);
    FILE* file = Plat_fopen(path.Get(), "wb+");
    if (!file)
        return;
    char line[400];
    int32_t length = Str_snprintf(line, sizeof(line), "%d\r\n", kFileFormatVersion);
    Plat_fwrite(line, 1, static_cast<size_t>(length), file);
    for (const AssertTimedIgnore_t* entry = store->m_pHead; entry; entry = entry->m_pNext)
    {
        length = Str_snprintf(line, sizeof(line), "%llu,%u,%u,%s\r\n",
                              static_cast<unsigned long long>(entry->m_nStartTime), entry->m_nDuration,
                              entry->m_nLine, entry->m_szFile);
        Plat_fwrite(line, 1, static_cast<size_t>(length), file);
    }
    Plat_fclose(file);
}
