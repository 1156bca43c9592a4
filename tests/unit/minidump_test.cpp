/*
 * Tests the minidump writer: how dump file names are built, what reaches the dump-writing entry
 * point, retries with smaller dump types, the banner and message box, forced dumps for assertions,
 * the module and thread filter callback, the system's own writer, and the comment buffers. The
 * MiniDumpWriter fixture saves g_MiniDumpState and os::g_Hooks, then points the writer's entry at
 * FakeMiniDumpWriteDump, which records each call in g_Calls and answers from g_Answers. It also
 * fixes the clock through the GetCalendarTime hook. TearDown restores everything it saved, so
 * tests that change the base name, counter or entry leave no trace.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/allocator_swap.h"
#include "support/environment.h"
#include "support/hooks.h"
#include "support/temp_folder.h"
#include "vorl0/fatalerror.h"
#include "vorl0/minidump_internal.h"
#include "vorl0/os/os.h"
#include "vorl0/os/os_hooks.h"
#include "vorl0/platform.h"
#include "vorl0/platform_sdl.h"
#include "vorl0/threadtools.h"

namespace
{

namespace fs = std::filesystem;
using testsupport::Utf8;

// ---- a stand-in for dbghelp's MiniDumpWriteDump ------------------------------------------

struct WriteCall
{
    // One recorded call to FakeMiniDumpWriteDump, copied out of the arguments so tests can inspect
    // it after the call has returned.
    uint32_t processId;
    uint32_t dumpType;
    // True whenever exception information was passed; exceptionThreadId stays 0 when it was not.
    bool hasException;
    uint32_t exceptionThreadId;
    std::vector<std::pair<uint32_t, std::string>> streams; // type, bytes as given
    const void* callbackParam;
    // True only when the callback routine is MiniDump_ModuleFilterCallback, so a null callback or
    // any other routine both read as false.
    bool filterInstalled;
};

// Guards g_Calls and g_Answers while several writer threads call in at once. Tests read the
// vectors without it only after those threads have joined.
std::mutex g_FakeMutex;
std::vector<WriteCall> g_Calls;
std::vector<int32_t> g_Answers; // consumed in order; 1 once they run out
// Run at the start of every recorded write. The nested-dump test uses it to start a second dump
// from inside the first; SetUp and TearDown reset it to null.
void (*g_pfnDuringWrite)() = nullptr;

// The hook runs before anything is recorded, so a write started from the hook is pushed to g_Calls
// ahead of the outer call that triggered it. The result is the next scripted answer, or 1
// (success) once none are left.
int32_t FakeMiniDumpWriteDump(void*, uint32_t processId, void* file, uint32_t dumpType,
                              const os::MINIDUMP_EXCEPTION_INFORMATION* exception,
                              const os::MINIDUMP_USER_STREAM_INFORMATION* userStreams,
                              const os::MINIDUMP_CALLBACK_INFORMATION* callback)
{
    // Called before the lock is taken, because std::mutex is not recursive: a nested write from
    // the hook would deadlock if g_FakeMutex were already held.
    if (g_pfnDuringWrite)
        g_pfnDuringWrite();
    WriteCall call{processId,
                   dumpType,
                   exception != nullptr,
                   exception ? exception->ThreadId : 0,
                   {},
                   callback ? callback->CallbackParam : nullptr,
                   callback && callback->CallbackRoutine == &MiniDump_ModuleFilterCallback};
    // A null stream pointer records no streams rather than dereferencing it.
    for (uint32_t i = 0; userStreams && i < userStreams->UserStreamCount; ++i)
    {
        const os::MINIDUMP_USER_STREAM& stream = userStreams->UserStreamArray[i];
        // Copied with its exact BufferSize, so a terminating NUL the writer includes is kept; the
        // tests compare against strings such as std::string("assert\n", 8).
        call.streams.emplace_back(stream.Type,
                                  std::string(static_cast<const char*>(stream.Buffer), stream.BufferSize));
    }
    std::lock_guard<std::mutex> lock(g_FakeMutex);
    // The writer must have opened a file before calling; a null handle here fails the test without
    // stopping the recording.
    EXPECT_NE(file, nullptr);
    g_Calls.push_back(call);
    if (g_Answers.empty())
        return 1;
    // Answers are used first in, first out: with {0, 1}, the first attempt fails and the retry
    // succeeds.
    const int32_t answer = g_Answers.front();
    g_Answers.erase(g_Answers.begin());
    return answer;
}

// The value the GetCalendarTime hook returns; tests change it between writes to move the timestamp
// in the name.
int64_t g_FakeNow = 0;

// The calendar time that the local clock shows as this date.
int64_t LocalCalendarTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // A value of -1 lets mktime choose daylight saving for the date, so the fields read back as
    // the same local hour and minute, and 14:05:09 shows up as 140509 in names.
    fields.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&fields));
}

// Leaf names only, as UTF-8, collected in a set; tests use its size to count the dumps left in the
// folder.
std::set<std::string> FilesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.insert(Utf8(entry.path().filename()));
    return names;
}

// A temporary dump folder, the fake writer behind the kept entry point, a fixed clock, the
// base name "game", no banner, and the counter at 0. Everything is put back afterwards.
class MiniDumpWriter : public testsupport::TempFolderTest
{
protected:
    // The prefix for the temporary folder's name.
    MiniDumpWriter() : TempFolderTest("vorl0_dump_") {}

    void SetUp() override
    {
        // Saved first: TearDown puts it back even when the folder below cannot be made.
        MiniDumpState_t& state = g_MiniDumpState;
        // The flags, counter, entry point, base-name once-state and base name are everything the
        // tests below overwrite in the shared state.
        m_nSavedFlags = state.m_nDefaultFlags.load();
        m_nSavedCounter = state.m_nCounter.load();
        m_pSavedEntry = state.m_pfnMiniDumpWriteDump.load();
        m_nSavedBaseState = state.m_BaseNameOnce.m_nState.load();
        // The whole 260-byte name buffer is copied, not just the string, so TearDown puts back the
        // exact bytes.
        std::memcpy(m_szSavedBaseName, state.m_szBaseName, sizeof(m_szSavedBaseName));
        // The whole hook table is saved, so the clock hook installed below is removed again in
        // TearDown.
        m_SavedHooks = os::g_Hooks;

        TempFolderTest::SetUp();
        // Ends in the platform separator, so an expected path is simply this prefix plus the file
        // name.
        m_FolderPrefix = Utf8(m_Dir) + static_cast<char>(fs::path::preferred_separator);
        // Held in an optional so that tests writing into the working folder can drop the variable
        // before TearDown.
        m_Override.emplace("OVERRIDE_MINIDUMP_PATH", m_FolderPrefix.c_str());

        // Flags 0 turn writing on, and counter 0 makes the first name in each test carry _0.
        state.m_nDefaultFlags = 0;
        state.m_nCounter = 0;
        state.m_pfnMiniDumpWriteDump = &FakeMiniDumpWriteDump;
        // Sets the once-state to 2, so the writer uses "game" instead of working out the
        // executable's name; tests that want the executable's name set the state back to 0.
        SetBaseName("game");
        // Gives the timestamp part "2023_0306_140509" that most expected names contain.
        g_FakeNow = LocalCalendarTime(2023, 3, 6, 14, 5, 9);
        // A capture-free lambda reading the global, so tests can move the clock just by assigning
        // g_FakeNow.
        os::g_Hooks.GetCalendarTime = [] { return g_FakeNow; };
        g_Calls.clear();
        g_Answers.clear();
        g_pfnDuringWrite = nullptr;
    }

    void TearDown() override
    {
        MiniDumpState_t& state = g_MiniDumpState;
        state.m_nDefaultFlags = m_nSavedFlags;
        state.m_nCounter = m_nSavedCounter;
        state.m_pfnMiniDumpWriteDump = m_pSavedEntry;
        state.m_BaseNameOnce.m_nState = m_nSavedBaseState;
        std::memcpy(state.m_szBaseName, m_szSavedBaseName, sizeof(m_szSavedBaseName));
        os::g_Hooks = m_SavedHooks;
        g_pfnDuringWrite = nullptr;
        // The override is dropped before the base class removes the folder it points at.
        m_Override.reset();
        TempFolderTest::TearDown();
    }

    // Copies the name straight into the state and marks the once-state 2. The tests treat that
    // state as already resolved, while state 0 makes the next write take the executable's name.
    static void SetBaseName(const char* name)
    {
        std::strcpy(g_MiniDumpState.m_szBaseName, name);
        g_MiniDumpState.m_BaseNameOnce.m_nState = 2;
    }

    // Kind 1 turns the name suffix into "forced"; a non-null name replaces the exception's name in
    // the suffix. The dump type is the writer's default, which the tests expect to reach the
    // writer as 0x161.
    static MiniDumpRequest_t Crash(uint32_t code, uint32_t kind = 0, const char* name = nullptr)
    {
        MiniDumpRequest_t request{};
        request.m_nExceptionCode = code;
        request.m_nKind = kind;
        request.m_pszName = name;
        request.m_nDumpType = MiniDump_GetDefaultType();
        return request;
    }

    // The file name the writer reported, or "" when it reported none.
    static std::string Write(MiniDumpRequest_t request, int32_t flags = 0)
    {
        char path[260];
        // Filled with 'x' rather than zeros, so an empty result shows the writer itself put a
        // terminator at the front.
        std::memset(path, 'x', sizeof(path));
        // The boolean result is ignored here; callers check only the reported name.
        MiniDump_Write(&request, path, sizeof(path), flags);
        return path;
    }

    // The override folder with a trailing separator; prepended to file names to build the expected
    // paths.
    std::string m_FolderPrefix;
    std::optional<testsupport::ScopedEnvironmentVariable> m_Override;

private:
    // Values captured in SetUp and written back in TearDown.
    int32_t m_nSavedFlags = 0;
    uint32_t m_nSavedCounter = 0;
    os::MiniDumpWriteDumpFn m_pSavedEntry = nullptr;
    uint32_t m_nSavedBaseState = 0;
    char m_szSavedBaseName[260] = {};
    os::Hooks m_SavedHooks{};
};

// ---- names ----------------------------------------------------------------------------------

TEST_F(MiniDumpWriter, NamesFollowTimeBaseNameCounterAndExceptionInTheOverrideFolder)
{
    struct Case
    {
        const char* baseName;
        int64_t now;
        MiniDumpRequest_t request;
        const char* expected; // after the override folder
    };
    // Names follow base_YYYY_MMDD_HHMMSS_counter_suffix.mdmp. Kind 1 gives "forced" even for a
    // breakpoint code, and an unknown code gives "crash". A given name has its characters other
    // than letters and digits turned into '_' ("two words!" becomes "two_words_"), and an empty
    // name drops the suffix together with its underscore. The counter rises once per write, 0
    // through 7, whatever the base name or time.
    const Case cases[] = {
        {"game", LocalCalendarTime(2023, 3, 6, 14, 5, 9), Crash(0xC0000005),
         "game_2023_0306_140509_0_accessviolation.mdmp"},
        {"game", LocalCalendarTime(1999, 12, 31, 23, 59, 58), Crash(0xC0000094),
         "game_1999_1231_235958_1_intdividebyzero.mdmp"},
        {"server", LocalCalendarTime(2024, 1, 2, 3, 4, 5), Crash(0x80000003, 1),
         "server_2024_0102_030405_2_forced.mdmp"},
        {"game", LocalCalendarTime(2023, 3, 6, 14, 5, 9), Crash(0xC0000005, 1),
         "game_2023_0306_140509_3_forced.mdmp"},
        {"game", LocalCalendarTime(2023, 3, 6, 14, 5, 9), Crash(0x12345678),
         "game_2023_0306_140509_4_crash.mdmp"},
        {"game", LocalCalendarTime(2023, 3, 6, 14, 5, 9), Crash(0xC0000005, 0, "two words!"),
         "game_2023_0306_140509_5_two_words_.mdmp"},
        {"game", LocalCalendarTime(2023, 3, 6, 14, 5, 9), Crash(0xC0000005, 0, "purecall"),
         "game_2023_0306_140509_6_purecall.mdmp"},
        {"game", LocalCalendarTime(2023, 3, 6, 14, 5, 9), Crash(0xC0000005, 0, ""),
         "game_2023_0306_140509_7.mdmp"},
    };
    for (const Case& c : cases)
    {
        // Base name and clock change per case without resetting the counter, which is why the
        // counter part of the expected names keeps rising.
        SetBaseName(c.baseName);
        g_FakeNow = c.now;
        const std::string expected = m_FolderPrefix + c.expected;
        EXPECT_EQ(Write(c.request), expected);
        EXPECT_TRUE(fs::exists(fs::u8path(expected))) << expected;
    }
    // Eight writes leave the counter at 8.
    EXPECT_EQ(g_MiniDumpState.m_nCounter.load(), 8u);
}

// Without the variable the name stands alone: the dump goes to the working folder.
TEST_F(MiniDumpWriter, WithoutTheOverrideTheDumpLandsInTheWorkingFolder)
{
    m_Override.reset();
    // Also removes any value the variable had in the surrounding environment, so nothing redirects
    // the dump.
    testsupport::ScopedEnvironmentVariable unset("OVERRIDE_MINIDUMP_PATH", nullptr);
    const std::string path = Write(Crash(0xC0000005));
    EXPECT_EQ(path, "game_2023_0306_140509_0_accessviolation.mdmp");
    EXPECT_TRUE(fs::exists(path));
    // The file was written outside the temporary folder, so this test removes it itself.
    fs::remove(path);
}

TEST_F(MiniDumpWriter, EveryExceptionCodeHasItsName)
{
    const std::pair<uint32_t, const char*> names[] = {
        {0xC0000005, "accessviolation"},
        {0x80000002, "datatypemisalignment"},
        {0x80000003, "breakpoint"},
        {0x80000004, "singlestep"},
        {0xC0000025, "noncontinuableexception"},
        {0xC000008C, "arrayboundsexceeded"},
        {0xC000008D, "fltdenormaloperand"},
        {0xC000008E, "fltdividebyzero"},
        {0xC000008F, "fltinexactresult"},
        {0xC0000090, "fltinvalidoperation"},
        {0xC0000091, "fltoverflow"},
        {0xC0000092, "fltstackcheck"},
        {0xC0000093, "fltunderflow"},
        {0xC0000094, "intdividebyzero"},
        {0xC0000095, "intoverflow"},
        {0xC0000096, "privinstruction"},
    };
    // Each write takes the next counter value, so only the "_name.mdmp" suffix is compared.
    for (const auto& [code, name] : names)
    {
        const std::string path = Write(Crash(code));
        const std::string suffix = std::string("_") + name + ".mdmp";
        // Guards the substr below against a name shorter than the suffix, for example an empty
        // result.
        ASSERT_GE(path.size(), suffix.size());
        EXPECT_EQ(path.substr(path.size() - suffix.size()), suffix) << std::hex << code;
    }
}

TEST_F(MiniDumpWriter, TheFirstDumpTakesTheExecutablesBaseName)
{
    // State 0 makes the writer derive the base name; for this test binary it is "vorl0_tests", and
    // it is stored back in m_szBaseName.
    g_MiniDumpState.m_BaseNameOnce.m_nState = 0;
    const std::string path = Write(Crash(0xC0000005));
    EXPECT_EQ(path, m_FolderPrefix + "vorl0_tests_2023_0306_140509_0_accessviolation.mdmp");
    EXPECT_STREQ(g_MiniDumpState.m_szBaseName, "vorl0_tests");
}

// Two writers in the same second never share a file name, and the base name is read whole even
// while the first writer is still filling it.
TEST_F(MiniDumpWriter, ConcurrentWritersGetDistinctNames)
{
    // All eight threads race to derive the base name on their first write.
    g_MiniDumpState.m_BaseNameOnce.m_nState = 0;
    constexpr int kThreads = 8;
    constexpr int kDumps = 12;
    std::vector<std::vector<std::string>> paths(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&paths, t]
            {
                for (int i = 0; i < kDumps; ++i)
                    paths[t].push_back(Write(Crash(0xC0000005)));
            });
    }
    for (std::thread& thread : threads)
        thread.join();

    std::set<std::string> distinct;
    for (const std::vector<std::string>& list : paths)
    {
        for (const std::string& path : list)
        {
            // rfind with position 0 is a prefix check: every name must start with the folder, the
            // derived base name and the fixed time.
            EXPECT_EQ(path.rfind(m_FolderPrefix + "vorl0_tests_2023_0306_140509_", 0), 0u) << path;
            distinct.insert(path);
        }
    }
    // 8 threads times 12 dumps gives 96 distinct names and 96 files, so no write overwrote
    // another.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kDumps));
    EXPECT_EQ(FilesIn(m_Dir).size(), static_cast<size_t>(kThreads * kDumps));
}

// The name is cut to the caller's buffer and terminated; a failed write leaves it empty.
TEST_F(MiniDumpWriter, PathOutIsBoundedAndEmptiedOnFailure)
{
    MiniDumpRequest_t request = Crash(0xC0000005);
    char small[24];
    std::memset(small, '#', sizeof(small));
    // With a size of 16, the path is cut to 15 characters plus a terminator, and bytes 16 through
    // 23 must keep their '#'.
    EXPECT_TRUE(MiniDump_Write(&request, small, 16, 0));
    EXPECT_EQ(std::string(small), (m_FolderPrefix + "game").substr(0, 15));
    for (size_t i = 16; i < sizeof(small); ++i)
        EXPECT_EQ(small[i], '#') << i;

    // A single failing answer makes the reported name empty.
    g_Answers = {0};
    EXPECT_EQ(Write(Crash(0xC0000005)), "");
    // A null buffer with size 0 is accepted; the write still succeeds with the default answer 1.
    EXPECT_TRUE(MiniDump_Write(&request, nullptr, 0, 0));
}

TEST_F(MiniDumpWriter, WritingSwitchedOffReportsSuccessWithoutWriting)
{
    MiniDumpRequest_t request = Crash(0xC0000005);
    // Flags of -1, given per call or as the default, switch writing off, yet MiniDump_Write still
    // returns true.
    EXPECT_TRUE(MiniDump_Write(&request, nullptr, 0, -1));
    g_MiniDumpState.m_nDefaultFlags = -1;
    EXPECT_TRUE(MiniDump_Write(&request, nullptr, 0, 0));
    // 3 is the same result a successful write gives elsewhere, even though nothing was written.
    EXPECT_EQ(MiniDump_WriteForException(&request), 3u);
    EXPECT_TRUE(g_Calls.empty());
    EXPECT_TRUE(FilesIn(m_Dir).empty());
    // A counter still at 0 shows that no name was taken when writing was switched off.
    EXPECT_EQ(g_MiniDumpState.m_nCounter.load(), 0u);
}

// ---- what reaches dbghelp ------------------------------------------------------------------

TEST_F(MiniDumpWriter, TheCallCarriesProcessExceptionAndTheFilter)
{
    MiniDumpRequest_t request = Crash(0xC0000005);
    // The first write passes no exception pointers, the second passes a zeroed set; both must
    // carry the process, the default type and the filter.
    Write(request);
    os::ExceptionPointers pointers = {};
    request.m_pExceptionPointers = &pointers;
    Write(request);
    ASSERT_EQ(g_Calls.size(), 2u);
    for (const WriteCall& call : g_Calls)
    {
        EXPECT_EQ(call.processId, os::GetCurrentProcessId());
        EXPECT_EQ(call.dumpType, 0x161u);
        EXPECT_TRUE(call.filterInstalled);
        EXPECT_NE(call.callbackParam, nullptr);
        EXPECT_TRUE(call.streams.empty());
    }
    EXPECT_FALSE(g_Calls[0].hasException);
    EXPECT_TRUE(g_Calls[1].hasException);
    // The thread id comes from the thread that called the writer.
    EXPECT_EQ(g_Calls[1].exceptionThreadId, Thread_GetCurrentThreadId());
}

// E-mail mode trims the default type by its data segments; a full-memory type keeps its type.
TEST_F(MiniDumpWriter, EmailModeDropsDataSegmentsOfTheDefaultTypeOnly)
{
    // Only the default 0x161 loses its low bit, becoming 0x160; 0x163 and 0x61 reach the writer
    // unchanged.
    const std::pair<uint32_t, uint32_t> cases[] = {{0x161, 0x160}, {0x163, 0x163}, {0x61, 0x61}};
    for (const auto& [type, written] : cases)
    {
        MiniDumpRequest_t request = Crash(0xC0000005);
        request.m_nDumpType = type;
        g_Calls.clear();
        Write(request, kMiniDumpEmailMode);
        ASSERT_EQ(g_Calls.size(), 1u);
        EXPECT_EQ(g_Calls[0].dumpType, written) << std::hex << type;
    }
}

// Each failure retries with less memory; failed attempts leave no file behind.
TEST_F(MiniDumpWriter, RetriesDropFullMemoryThenDataSegments)
{
    struct Case
    {
        uint32_t type;
        bool firstDump;
        std::vector<int32_t> answers;
        std::vector<uint32_t> written;
        uint32_t result;
    };
    // Attempts run until one succeeds. For example, with first dump set and answers {0, 0, 1},
    // 0x161 is first tried as 0x163, then as 0x161, then as 0x160, which succeeds, giving result
    // 3. All failing gives 2. A type of 0x160 has nothing left to drop and gets a single attempt.
    const Case cases[] = {
        {0x161, false, {1}, {0x161}, 3},
        {0x161, false, {0, 1}, {0x161, 0x160}, 3},
        {0x161, false, {0, 0}, {0x161, 0x160}, 2},
        {0x161, true, {0, 0, 1}, {0x163, 0x161, 0x160}, 3},
        {0x161, true, {0, 0, 0}, {0x163, 0x161, 0x160}, 2},
        {0x2, false, {0, 0, 0}, {0x2, 0x1, 0x0}, 2},
        {0x160, false, {0}, {0x160}, 2},
    };
    for (const Case& c : cases)
    {
        // The folder is recreated for each case, so the file count below belongs to that case
        // alone.
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir);
        // The writer reads the first-dump marker from the byte at index 5 of this state.
        uint8_t firstDumpState[8] = {};
        firstDumpState[5] = c.firstDump;
        MiniDumpRequest_t request = Crash(0xC0000005);
        request.m_nDumpType = c.type;
        request.m_pFirstDumpState = firstDumpState;
        g_Calls.clear();
        g_Answers = c.answers;

        // The retries happen inside this single call; g_Calls then lists each attempt's type in
        // order.
        EXPECT_EQ(MiniDump_WriteForException(&request), c.result);
        std::vector<uint32_t> written;
        for (const WriteCall& call : g_Calls)
            written.push_back(call.dumpType);
        EXPECT_EQ(written, c.written) << std::hex << c.type;
        // The marker is cleared whether or not any attempt succeeded.
        EXPECT_EQ(firstDumpState[5], 0);
        // The retries lower a working copy of the type; the caller's request keeps the type it
        // asked for.
        EXPECT_EQ(request.m_nDumpType, c.type);
        // Exactly one file remains after a success and none after total failure, so failed
        // attempts delete what they opened.
        EXPECT_EQ(FilesIn(m_Dir).size(), c.result == 3 ? 1u : 0u);
    }
    // No first-dump state at all is fine.
    MiniDumpRequest_t request = Crash(0xC0000005);
    EXPECT_EQ(MiniDump_WriteForException(&request), 3u);
    // A null request fails with 2 instead of being written.
    EXPECT_EQ(MiniDump_WriteForException(nullptr), 2u);
}

// A dump asked for while this thread writes one goes ahead instead of waiting for itself.
TEST_F(MiniDumpWriter, ANestedDumpOnTheWritingThreadSkipsTheQueue)
{
    // Static so the capture-free lambda can reach it; the depth check lets only the outer write
    // start a nested one.
    static int s_nDepth;
    s_nDepth = 0;
    g_pfnDuringWrite = []
    {
        if (s_nDepth++ == 0)
        {
            EXPECT_NE(Write(Crash(0xC0000094)), "");
        }
    };
    EXPECT_NE(Write(Crash(0xC0000005)), "");
    // Two recorded calls mean the nested dump was written while the outer one was still in
    // progress.
    EXPECT_EQ(g_Calls.size(), 2u);
    // After both writes return, the queue is free and has no owning thread.
    EXPECT_FALSE(g_MiniDumpState.m_Queue.IsBusy());
    EXPECT_EQ(g_MiniDumpState.m_Queue.GetOwnerThreadId(), 0u);
}

// ---- banner ---------------------------------------------------------------------------------

TEST_F(MiniDumpWriter, BannerGoesToStandardErrorAndIntoTheBox)
{
    // In the working folder, so that the name is short enough for the whole banner.
    m_Override.reset();
    testsupport::ScopedEnvironmentVariable unset("OVERRIDE_MINIDUMP_PATH", nullptr);
    // Records the message boxes the writer asks for, instead of showing them.
    testsupport::ScopedHooks hooks;
    const std::string wrote = "---------------------------------------------------------\n"
                              "Encountered accessviolation.\n"
                              "Wrote minidump to game_2023_0306_140509_0_accessviolation.mdmp\n"
                              "---------------------------------------------------------";
    testing::internal::CaptureStderr();
    const std::string path = Write(Crash(0xC0000005), kMiniDumpPrintBanner | kMiniDumpShowBannerBox);
    // The banner is printed with two blank lines before and after it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n\n" + wrote + "\n\n");
    fs::remove(path);
    // With SDL2 on the machine the box goes there instead, out of this test's sight.
    const bool systemBoxes = Plat_GetSDL() == nullptr;
    if (systemBoxes)
    {
        ASSERT_EQ(hooks.m_Boxes.size(), 1u);
        EXPECT_EQ(hooks.m_Boxes[0].caption, "Exception");
        EXPECT_EQ(hooks.m_Boxes[0].text, wrote);
    }

    // One failing answer turns the middle line into "Failed to write minidump to"; the name still
    // carries counter 1, since the counter was taken before the attempt.
    g_Answers = {0};
    testing::internal::CaptureStderr();
    Write(Crash(0x80000003, 1), kMiniDumpPrintBanner);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n\n---------------------------------------------------------\n"
              "Encountered forced.\n"
              "Failed to write minidump to game_2023_0306_140509_1_forced.mdmp\n"
              "---------------------------------------------------------\n\n");

    // Without the banner flag the box shows an empty text.
    testing::internal::CaptureStderr();
    // The box flag alone prints nothing to standard error, and the box's text is empty.
    fs::remove(Write(Crash(0xC0000005), kMiniDumpShowBannerBox));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    if (systemBoxes)
    {
        ASSERT_EQ(hooks.m_Boxes.size(), 2u);
        EXPECT_EQ(hooks.m_Boxes[1].text, "");
    }
}

TEST_F(MiniDumpWriter, BannerIsCutTo259Characters)
{
    // A 150-character name plus the folder prefix pushes the banner past 259 characters; only its
    // first 259 are printed, and the surrounding blank lines are kept.
    const std::string longName(150, 'n');
    const std::string path = m_FolderPrefix + "game_2023_0306_140509_0_" + longName + ".mdmp";
    const std::string banner = "---------------------------------------------------------\nEncountered " +
                               longName + ".\nWrote minidump to " + path +
                               "\n---------------------------------------------------------";
    ASSERT_GT(banner.size(), 259u);
    testing::internal::CaptureStderr();
    Write(Crash(0xC0000005, 0, longName.c_str()), kMiniDumpPrintBanner);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n\n" + banner.substr(0, 259) + "\n\n");
}

TEST_F(MiniDumpWriter, EndProcessFlagEndsWithTheExceptionCode)
{
#if defined(_WIN32)
    constexpr int kExitCode = static_cast<int>(0xC0000094);
#else
    constexpr int kExitCode = 0x94; // a Linux parent sees the low 8 bits
#endif
    // EXPECT_EXIT runs the write in a child process, which must end with the exception code as its
    // exit status.
    EXPECT_EXIT(Write(Crash(0xC0000094), kMiniDumpEndProcess), testing::ExitedWithCode(kExitCode), "");
}

// ---- forced dumps for assertions --------------------------------------------------------------

struct ForcedCall
{
    // The request as the writer received it, the first user stream of the dump it produced, and
    // the answer it returned.
    MiniDumpRequest_t request;
    std::string comment; // the stream the dump carried
    uint32_t answer;
};
std::vector<ForcedCall> g_ForcedCalls;
// Default answer 3, which MiniDump_WriteForAssert turns into true.
uint32_t g_nForcedAnswer = 3;

// A listener's writer: writes the dump it is handed and answers as told.
uint32_t RecordingWriter(const MiniDumpRequest_t* request)
{
    // Copied because MiniDump_Write takes a non-const request.
    MiniDumpRequest_t copy = *request;
    const size_t before = g_Calls.size();
    MiniDump_Write(&copy, nullptr, 0, 0);
    std::string comment = "<none>";
    if (g_Calls.size() > before && !g_Calls.back().streams.empty())
    {
        // The comment travels as the first user stream, with stream type 10.
        EXPECT_EQ(g_Calls.back().streams[0].first, 10u);
        comment = g_Calls.back().streams[0].second;
    }
    g_ForcedCalls.push_back({*request, comment, g_nForcedAnswer});
    return g_nForcedAnswer;
}

TEST_F(MiniDumpWriter, ForcedDumpCommentComesFromTheRequest)
{
    const char* strings[] = {"one", nullptr, "two"};
    // The block's count is 3 and its middle entry is null, which is skipped when the strings are
    // joined.
    MiniDumpAdditionalStringData_t block{3, {strings[0], strings[1], strings[2], nullptr}};
    struct Case
    {
        const char* message;
        const char* notes;
        const char* comment;
        FatalErrorContext_t context;
        std::string expected; // with its terminator, as the stream carries it
    };
    // The comment comes from the first of these that is present. A comment from m_Reserved[0] is
    // taken as given, with no newline added. Notes from m_CallerWords[0] give "Notes: ...\n", then
    // the message plus "\n", and otherwise "forced dump\n". Only a context named
    // MiniDumpAdditionalStringData_t with non-null data appends its strings, giving "onetwo".
    // Every expected length includes the terminator.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, {}, std::string("forced dump\n", 13)},
        {"purecall", nullptr, nullptr, {}, std::string("purecall\n", 10)},
        {"purecall", "look here", nullptr, {}, std::string("Notes: look here\n", 18)},
        {"purecall", "look here", "given text", {}, std::string("given text", 11)},
        {nullptr,
         nullptr,
         nullptr,
         {"MiniDumpAdditionalStringData_t", &block},
         std::string("forced dump\nonetwo", 19)},
        {nullptr, nullptr, nullptr, {"SomethingElse_t", &block}, std::string("forced dump\n", 13)},
        {nullptr,
         nullptr,
         nullptr,
         {"MiniDumpAdditionalStringData_t", nullptr},
         std::string("forced dump\n", 13)},
    };
    for (const Case& c : cases)
    {
        g_ForcedCalls.clear();
        FatalErrorInfo_t info{};
        info.m_pMessage = c.message;
        info.m_Context = c.context;
        // Notes and comment are passed as pointers stored in the info's integer words.
        info.m_CallerWords[0] = reinterpret_cast<uintptr_t>(c.notes);
        info.m_Reserved[0] = reinterpret_cast<uintptr_t>(c.comment);
        EXPECT_TRUE(MiniDump_WriteForAssert(&RecordingWriter, &info));
        ASSERT_EQ(g_ForcedCalls.size(), 1u);
        EXPECT_EQ(g_ForcedCalls[0].comment, c.expected) << (c.message ? c.message : "-");
    }
}

TEST_F(MiniDumpWriter, ForcedDumpRequestIsABreakpointOfKindForced)
{
    g_ForcedCalls.clear();
    FatalErrorInfo_t info{};
    info.m_pMessage = "assert";
    // Setting these two flags gives the request m_nFlags 0x5.
    info.m_bFlag0 = 1;
    info.m_bFlag2 = 1;
    info.m_Context = {"AssertionFailureListenerMiniDumpContext_t", &info};
    // Caller words 1 and 2 come back as PassThrough[0] and PassThrough[1].
    info.m_CallerWords[1] = 11;
    info.m_CallerWords[2] = 12;
    EXPECT_TRUE(MiniDump_WriteForAssert(&RecordingWriter, &info));
    // A non-zero dump type in the info is used as is; left at zero, the request gets the default
    // 0x161.
    info.m_nDumpType = 0x2;
    EXPECT_TRUE(MiniDump_WriteForAssert(&RecordingWriter, &info));
    ASSERT_EQ(g_ForcedCalls.size(), 2u);
    const MiniDumpRequest_t& request = g_ForcedCalls[0].request;
    EXPECT_EQ(request.m_nExceptionCode, 0x80000003u);
    EXPECT_EQ(request.m_nKind, 1u);
    EXPECT_EQ(request.m_pExceptionPointers, nullptr);
    EXPECT_EQ(request.m_nDumpType, 0x161u);
    EXPECT_EQ(g_ForcedCalls[1].request.m_nDumpType, 0x2u);
    EXPECT_EQ(request.m_nFlags, 0x5);
    EXPECT_STREQ(request.m_pszName, "assert");
    EXPECT_STREQ(request.m_Context.m_pTypeName, "AssertionFailureListenerMiniDumpContext_t");
    EXPECT_EQ(request.m_Context.m_pData, &info);
    EXPECT_EQ(request.m_PassThrough[0], 11u);
    EXPECT_EQ(request.m_PassThrough[1], 12u);
    EXPECT_EQ(request.m_pCommentBuffer, &g_DumpCommentBuffer);
    // The recorded stream holds the message plus "\n" and its terminator.
    const std::string name = g_Calls[0].streams.empty() ? "" : g_Calls[0].streams[0].second;
    EXPECT_EQ(name, std::string("assert\n", 8));
    EXPECT_EQ(FilesIn(m_Dir).count("game_2023_0306_140509_0_assert.mdmp"), 1u);
}

// The answer is the writer's, and once it has returned no dump carries the assertion's comment.
TEST_F(MiniDumpWriter, ForcedDumpAnswersAndClearsTheCommentAfterwards)
{
    FatalErrorInfo_t info{};
    // Answers 1 and 3 count as written and map to true; 2 and 0 map to false.
    const std::pair<uint32_t, bool> answers[] = {{1, true}, {3, true}, {2, false}, {0, false}};
    for (const auto& [answer, expected] : answers)
    {
        g_nForcedAnswer = answer;
        EXPECT_EQ(MiniDump_WriteForAssert(&RecordingWriter, &info), expected) << answer;
    }
    g_nForcedAnswer = 3;
    // Without a writer there is no dump, and the call reports false.
    EXPECT_FALSE(MiniDump_WriteForAssert(nullptr, &info));

    // A later ordinary write must carry no comment stream, and building the streams now yields
    // none.
    g_Calls.clear();
    Write(Crash(0xC0000005));
    ASSERT_EQ(g_Calls.size(), 1u);
    EXPECT_TRUE(g_Calls[0].streams.empty());
    MiniDumpUserStreams_t streams;
    MiniDump_BuildUserStreams(&streams);
    EXPECT_EQ(streams.m_Information.UserStreamCount, 0u);
}

// ---- module filter ----------------------------------------------------------------------------

uint32_t FilterModule(const char16_t* path, uint32_t flags)
{
    // The path is copied into a mutable string because the callback input takes a non-const
    // pointer; a null path is passed through as null.
    std::u16string copy = path ? path : u"";
    os::MINIDUMP_CALLBACK_INPUT input{};
    input.CallbackType = os::ModuleCallback;
    input.Module.FullPath = path ? copy.data() : nullptr;
    os::MINIDUMP_CALLBACK_OUTPUT output{};
    output.ModuleWriteFlags = flags;
    // The callback returns 1 in every case tested, both here and in the thread cases below.
    EXPECT_EQ(MiniDump_ModuleFilterCallback(nullptr, &input, &output), 1);
    return output.ModuleWriteFlags;
}

TEST(MiniDumpModuleFilter, DataSegmentsOfDriverAndListedModulesAreLeftOut)
{
    struct Case
    {
        const char16_t* path;
        uint32_t flags;
        uint32_t expected;
    };
    // A match clears only 0x2 (0x3 to 0x1, 0x7 to 0x5). Matching is case-sensitive and compares
    // the last path component after either slash kind, so "VORL0.DLL", "vorl0.dll.bak" and
    // "myvorl0.dll" keep their flags. Only the "DriverStore\FileRepository" spelling matches, and
    // "libav" matches as the start of the file name but not as a folder. A null path leaves the
    // flags unchanged.
    const Case cases[] = {
        {u"C:\\Windows\\System32\\DriverStore\\FileRepository\\gpu.inf_amd64\\gpu64.dll", 0x3, 0x1},
        {u"C:\\Windows\\System32\\driverstore\\gpu64.dll", 0x3, 0x3},
        {u"C:\\game\\bin\\win64\\vorl0.dll", 0x7, 0x5},
        {u"C:/game/bin/win64/vorl0.dll", 0x2, 0x0},
        {u"vorl0.dll", 0x2, 0x0},
        {u"C:\\game\\bin\\win64\\VORL0.DLL", 0x3, 0x3},
        {u"C:\\game\\bin\\win64\\vorl0.dll.bak", 0x3, 0x3},
        {u"C:\\game\\bin\\win64\\myvorl0.dll", 0x3, 0x3},
        {u"C:\\game\\bin\\win64\\libavcodec-61.dll", 0x3, 0x1},
        {u"C:\\libav\\codec.dll", 0x3, 0x3},
        {u"C:\\game\\bin\\win64\\rizovo2.dll", 0x3, 0x3},
        {u"C:\\game\\bin\\win64\\vorl0.dll", 0x1, 0x1},
        {nullptr, 0x3, 0x3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FilterModule(c.path, c.flags), c.expected);

    for (const char16_t* name :
         {u"videocodec64.dll", u"audiocodec64.dll", u"mlinference64.dll", u"crashhandler64.dll",
          u"platformclient64.dll", u"vorl0.dll", u"vorl0std.dll"})
    {
        // Each listed name, under any folder, loses 0x2 from 0x3.
        EXPECT_EQ(FilterModule((std::u16string(u"D:\\x\\") + name).c_str(), 0x3), 0x1u);
    }
}

TEST(MiniDumpModuleFilter, OnlyTheWritingThreadStaysWhenAsked)
{
    MiniDumpRequest_t onlyThis{};
    onlyThis.m_nFlags = kMiniDumpRequestOnlyThisThread;
    MiniDumpRequest_t all{};
    // 0x3 leaves out the only-this-thread bit, so every thread is kept.
    all.m_nFlags = 0x3;
    const uint32_t self = Thread_GetCurrentThreadId();
    struct Case
    {
        MiniDumpRequest_t* request;
        uint32_t callbackType;
        uint32_t threadId;
        uint32_t expected;
    };
    // Thread flags are zeroed only for an include-thread callback on a request with the
    // only-this-thread flag, for a thread other than the caller. The caller's own thread, a
    // request without the flag, a null request and any other callback type all keep 0x7.
    const Case cases[] = {
        {&onlyThis, os::IncludeThreadCallback, self + 1, 0},
        {&onlyThis, os::IncludeThreadCallback, self, 0x7},
        {&all, os::IncludeThreadCallback, self + 1, 0x7},
        {nullptr, os::IncludeThreadCallback, self + 1, 0x7},
        {&onlyThis, 1 /* thread callback */, self + 1, 0x7},
    };
    for (const Case& c : cases)
    {
        os::MINIDUMP_CALLBACK_INPUT input{};
        input.CallbackType = c.callbackType;
        input.IncludeThread.ThreadId = c.threadId;
        os::MINIDUMP_CALLBACK_OUTPUT output{};
        output.ThreadWriteFlags = 0x7;
        EXPECT_EQ(MiniDump_ModuleFilterCallback(c.request, &input, &output), 1);
        EXPECT_EQ(output.ThreadWriteFlags, c.expected);
    }
}

// ---- the real dbghelp ----------------------------------------------------------------------------

// Reads the header and the comment stream back from a dump file.
struct DumpFile
{
    // The first header word of the dump file.
    uint32_t signature = 0;
    std::string comment;
    bool hasComment = false;
};

// Reads the header's stream count at offset 8 and the directory position at offset 12. It then
// walks 12-byte entries of type, size and position; with the directory at 32, entry 2 starts at
// 56. word() gives 0 past the end, so a short file yields no streams. Marked maybe_unused because
// it is called only on Windows.
[[maybe_unused]] DumpFile ReadDump(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    DumpFile dump;
    auto word = [&bytes](size_t offset)
    {
        uint32_t value = 0;
        if (offset + 4 <= bytes.size())
            std::memcpy(&value, bytes.data() + offset, 4);
        return value;
    };
    dump.signature = word(0);
    const uint32_t streams = word(8);
    const uint32_t directory = word(12);
    for (uint32_t i = 0; i < streams; ++i)
    {
        const size_t entry = directory + i * 12u;
        // Only type-10 streams are copied; if there were several, the last one in the directory
        // would win.
        if (word(entry) != 10)
            continue;
        const uint32_t size = word(entry + 4);
        const uint32_t rva = word(entry + 8);
        // A stream that would run past the end of the file is skipped, leaving hasComment false.
        if (rva + size <= bytes.size())
        {
            dump.comment.assign(bytes.data() + rva, size);
            dump.hasComment = true;
        }
    }
    return dump;
}

uint32_t WriteWithTheSystem(const MiniDumpRequest_t* request)
{
    // Lets the assertion path hand its request to the exception writer, so the whole chain ends in
    // the system library.
    return MiniDump_WriteForException(request);
}

TEST_F(MiniDumpWriter, TheSystemsWriterWritesARealDumpWithItsComment)
{
    g_MiniDumpState.m_pfnMiniDumpWriteDump = nullptr; // resolved from the real library
    FatalErrorInfo_t info{};
    info.m_pMessage = "direct";
    // Given as notes, so the stream should read "Notes: written by a test\n" with its terminator,
    // 26 bytes.
    info.m_CallerWords[0] = reinterpret_cast<uintptr_t>("written by a test");
    const bool written = MiniDump_WriteForAssert(&WriteWithTheSystem, &info);
    const std::set<std::string> files = FilesIn(m_Dir);
#if defined(_WIN32)
    ASSERT_TRUE(written);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(*files.begin(), "game_2023_0306_140509_0_direct.mdmp");
    const DumpFile dump = ReadDump(m_Dir / *files.begin());
    EXPECT_EQ(dump.signature, 0x504D444Du); // "MDMP"
    ASSERT_TRUE(dump.hasComment);
    EXPECT_EQ(dump.comment, std::string("Notes: written by a test\n", 26));
#else
    // No debug-help library here: every attempt fails and leaves nothing behind.
    EXPECT_FALSE(written);
    EXPECT_TRUE(files.empty());
    // Two counter values were taken by the failed attempts at 0x161 and then 0x160; with no
    // first-dump state there is no third attempt at a larger type.
    EXPECT_EQ(g_MiniDumpState.m_nCounter.load(), 2u);
#endif
}

// A name this writer could not create is somebody else's file, and it stays.
TEST_F(MiniDumpWriter, AFileItCouldNotCreateIsNotDeleted)
{
    const fs::path victim = m_Dir / "victim.mdmp";
    const std::string victimPath = Utf8(victim);
#if defined(_WIN32)
    // An existing file under the name the writer is about to create.
    std::ofstream(victim, std::ios::binary) << "another writer's dump";
    // Shared for deletion, but not for the reading that the dump writer's open would share.
    PlatFileHandle_t other = PLAT_INVALID_FILE_HANDLE;
    ASSERT_EQ(Plat_OpenFile(victimPath.c_str(), 1, 7, 0, 0, &other), 0u);
    // Creating the dump file fails while the other handle is open.
    EXPECT_FALSE(Plat_WriteMiniDumpFile(os::GetCurrentProcessId(), victimPath.c_str(), 1, 0x161, nullptr,
                                        nullptr, nullptr));
    Plat_CloseFile(other);
    // The failed writer must not remove a file it did not create.
    EXPECT_TRUE(fs::exists(victim));
#else
    // A link into a missing folder cannot be opened for writing, but could be removed.
    fs::create_symlink(m_Dir / "missing" / "target.mdmp", victim);
    EXPECT_FALSE(Plat_WriteMiniDumpFile(os::GetCurrentProcessId(), victimPath.c_str(), 1, 0x161, nullptr,
                                        nullptr, nullptr));
    EXPECT_TRUE(fs::is_symlink(victim));
#endif
    // The dump function is never reached, because creating the file failed first.
    EXPECT_TRUE(g_Calls.empty());
}

// ---- comments ---------------------------------------------------------------------------------

TEST(MiniDumpShortComment, AppendsWithinItsThousandBytes)
{
    MiniDump_ClearComment();
    MiniDump_AppendComment("%s %d\n", "first", 1);
    MiniDump_AppendComment("%s", "second");
    EXPECT_STREQ(MiniDump_GetComment(), "first 1\nsecond");
    const std::string filler(2000, 'z');
    MiniDump_AppendComment("%s", filler.c_str());
    // The comment holds 1000 bytes, so it stops at 999 characters plus a terminator.
    EXPECT_EQ(std::strlen(MiniDump_GetComment()), 999u);
    MiniDump_AppendComment("more");
    // Once the comment is full, further appends change nothing.
    EXPECT_EQ(std::strlen(MiniDump_GetComment()), 999u);
    MiniDump_ClearComment();
    EXPECT_STREQ(MiniDump_GetComment(), "");
}

TEST(MiniDumpExceptionHandler, ReportsThatThisPlatformWritesNothing)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Returns 0 and prints a notice instead of writing a dump.
    EXPECT_EQ(MiniDumpExceptionHandler(0xC0000005, nullptr, 2), 0);
    const std::string output =
        testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_NE(output.find("MiniDumpExceptionHandler() is undefined for this platform\n"), std::string::npos);
}

class TagRecorder : public CMemPassAlloc
{
public:
    // Keeps the arguments of the most recent tag call, for comparison with the buffer's own
    // fields.
    void TagAllocation(void* block, uint32_t tag, int32_t extra) override
    {
        m_pBlock = block;
        m_nTag = tag;
        m_nExtra = extra;
    }
    void* m_pBlock = nullptr;
    uint32_t m_nTag = 0;
    int32_t m_nExtra = 0;
};

using DumpCommentBuffer = testsupport::AllocatorSwapFixture<TagRecorder>;

// The allocation is tagged once with the buffer's tag and an extra value of -1, and the memory
// starts zeroed.
TEST_F(DumpCommentBuffer, StartsZeroedAndReportsItsTag)
{
    CDumpCommentBuffer buffer(64, 7);
    EXPECT_EQ(buffer.m_nSize, 64);
    EXPECT_EQ(buffer.m_nTag, 7u);
    EXPECT_EQ(m_Recorder.m_pBlock, buffer.m_pBuffer);
    EXPECT_EQ(m_Recorder.m_nTag, 7u);
    EXPECT_EQ(m_Recorder.m_nExtra, -1);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(buffer.m_pBuffer[i], 0) << i;

    // The global comment buffer is 95000 bytes with tag 2.
    EXPECT_EQ(g_DumpCommentBuffer.m_nSize, 95000);
    EXPECT_EQ(g_DumpCommentBuffer.m_nTag, 2u);
}

TEST_F(DumpCommentBuffer, AppendsAreCutToTheRoomLeftAndTerminated)
{
    CDumpCommentBuffer buffer(8, 2);
    buffer.Append("abc");
    buffer.Append("");
    EXPECT_STREQ(buffer.Get(), "abc");
    // An 8-byte buffer holding "abc" has room for 4 more characters, so "defghij" adds only
    // "defg", leaving 7 characters plus the terminator.
    buffer.Append("defghij"); // room for four more
    EXPECT_STREQ(buffer.Get(), "abcdefg");
    buffer.Append("x"); // full
    EXPECT_STREQ(buffer.Get(), "abcdefg");

    buffer.Clear();
    // Clear zeroes all 8 bytes, not just the first one, and appending starts again from the front.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(buffer.m_pBuffer[i], 0) << i;
    buffer.Append("new");
    EXPECT_STREQ(buffer.Get(), "new");
}

} // namespace
