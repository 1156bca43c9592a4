// The ignore file with arbitrary contents. A load must keep only live entries (started, not run
// out), with terminated names; whatever it kept, saved and loaded again, must come back the same.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorl0/assert_internal.h"
#include "vorl0/memalloc.h"
#include "vorl0/os/os_hooks.h"

namespace
{
constexpr int64_t kNow = 1700000000;

std::string g_Folder;
std::string g_InputPath;
std::string g_RoundTripPath;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// Frees each listed entry through Allocator(), unlinking it first, then clears m_bLoaded so the
// store reads as not loaded.
void Forget(IgnoredAssertionsFile_t& store)
{
    while (AssertTimedIgnore_t* entry = store.m_pHead)
    {
        store.m_pHead = entry->m_pNext;
        Allocator()->Free(entry);
    }
    store.m_bLoaded = 0;
}

// Checks each kept entry against kNow and returns one string per entry in list order, so two
// stores compare with ==. An m_szFile with no terminator aborts before it is read as text.
std::vector<std::string> Describe(const IgnoredAssertionsFile_t& store)
{
    std::vector<std::string> entries;
    for (const AssertTimedIgnore_t* entry = store.m_pHead; entry; entry = entry->m_pNext)
    {
        Check(std::memchr(entry->m_szFile, '\0', sizeof(entry->m_szFile)) != nullptr);
        Check(entry->m_nStartTime <= static_cast<uint64_t>(kNow));
        // Read as signed 32 bits, a duration with the top bit set counts as negative and aborts.
        Check(static_cast<int32_t>(entry->m_nDuration) >= 0);
        // Live means still running at kNow: an entry started at 1699999990 with duration 20 ends
        // at 1700000010 and is kept.
        Check(entry->m_nStartTime + entry->m_nDuration >= static_cast<uint64_t>(kNow));
        entries.push_back(std::to_string(entry->m_nStartTime) + "," + std::to_string(entry->m_nDuration) +
                          "," + std::to_string(entry->m_nLine) + "," + entry->m_szFile);
    }
    return entries;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char folder[] = "/tmp/vorl0-fuzz-ignorefile-XXXXXX";
    Check(::mkdtemp(folder) != nullptr);
    g_Folder = folder;
    g_InputPath = g_Folder + "/ignored_assertions.txt";
    g_RoundTripPath = g_Folder + "/round_trip.txt";
    // Installed before any input, so every load judges liveness at the same instant, kNow.
    os::g_Hooks.GetCalendarTime = [] { return kNow; };
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::FILE* file = std::fopen(g_InputPath.c_str(), "wb");
    Check(file != nullptr);
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    IgnoredAssertionsFile_t store = {0, nullptr, g_InputPath.c_str()};
    LoadIgnoredAssertions(&store);
    const std::vector<std::string> loaded = Describe(store);

    store.m_pszPath = g_RoundTripPath.c_str();
    // Cleared first, so a save that writes nothing cannot leave the previous input's round trip
    // there to be loaded.
    std::remove(g_RoundTripPath.c_str());
    SaveIgnoredAssertions(&store);
    IgnoredAssertionsFile_t again = {0, nullptr, g_RoundTripPath.c_str()};
    LoadIgnoredAssertions(&again);
    // Describe also repeats its checks on the reloaded entries.
    Check(Describe(again) == loaded);

    Forget(store);
    Forget(again);
    return 0;
}
