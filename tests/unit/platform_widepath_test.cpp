/*
 * Tests CWidePath and the platform file functions that take UTF-8 paths. CWidePath normalises a
 * UTF-8 path into a buffer and, only on request, builds a UTF-16 long form in a second one. Both
 * buffers come from g_WidePathBufferList and go back to it, so several tests compare its Count
 * before and after to prove reuse. File tests run in a fresh temporary folder from
 * PlatformFileTest. They check how open arguments map to system values, which errors are reported,
 * what each disposition does, that concurrent or repeated closes close once, and how deletion and
 * stdio streams behave.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/spin_barrier.h"
#include "vorl0/platform.h"
#include "vorl0/platform_file.h"
#include "vorl0/widepath.h"
#include "vorl0/widepath_internal.h"

namespace
{

// Converts UTF-16 to UTF-8 for comparisons. A high surrogate followed by a low one becomes one
// code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four bytes. A
// lone half is written as three bytes.
std::string ToUtf8(const char16_t* text)
{
    std::string out;
    for (; *text; ++text)
    {
        uint32_t c = *text;
        // text[1] is readable here because *text is not the terminator, and the pre-increment
        // inside the sum steps past the low half.
        if (c >= 0xD800 && c <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (*++text - 0xDC00);
        if (c < 0x80)
            out += static_cast<char>(c);
        else if (c < 0x800)
            out += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
        else if (c < 0x10000)
            out += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
                    static_cast<char>(0x80 | (c & 0x3F))};
        else
            out += {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
                    static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    return out;
}

// The working directory as the path tools write it: '\\' separators.
std::string WorkingDirectory()
{
    // u8string keeps the path's UTF-8 bytes whatever the narrow encoding is, and separators are
    // flipped to match CWidePath's normalised text.
    const std::u8string utf8 = std::filesystem::current_path().u8string();
    std::string cwd(utf8.begin(), utf8.end());
    for (char& c : cwd)
    {
        if (c == '/')
            c = '\\';
    }
    return cwd;
}

TEST(WidePath, NormalisedAndLongForms)
{
    struct Case
    {
        const char* path;
        const char* normalised;
        const char* wide; // null: no long form
    };
    const Case cases[] = {
        {"C:/game//bin/./x.dll", "C:\\game\\bin\\x.dll", "\\\\?\\C:\\game\\bin\\x.dll"},
        {"C:\\a\\b\\..\\c.txt", "C:\\a\\c.txt", "\\\\?\\C:\\a\\c.txt"},
        {"\\\\server\\share\\f.txt", "\\\\server\\share\\f.txt", "\\\\?\\UNC\\server\\share\\f.txt"},
        {"//server/share/dir//f.txt", "\\\\server\\share\\dir\\f.txt",
         "\\\\?\\UNC\\server\\share\\dir\\f.txt"},
        {"C:\\caf\xC3\xA9\\\xF0\x9F\x98\x80.txt", "C:\\caf\xC3\xA9\\\xF0\x9F\x98\x80.txt",
         "\\\\?\\C:\\caf\xC3\xA9\\\xF0\x9F\x98\x80.txt"},
        {"\\\\?\\C:\\long\\x.dll", "\\\\?\\C:\\long\\x.dll", "\\\\?\\C:\\long\\x.dll"},
        {"C:\\bad\xC3(name", "C:\\bad\xC3(name", ""}, // invalid UTF-8: an empty long form
        {"", "", nullptr},
        {nullptr, "", nullptr},
    };
    for (const Case& c : cases)
    {
        CWidePath path(c.path);
        EXPECT_STREQ(path.Path(), c.normalised) << (c.path ? c.path : "(null)");
        EXPECT_EQ(path.WidePath(), nullptr) << "no long form until asked for";
        const char16_t* wide = path.SetLongPath();
        // SetLongPath returns the same pointer that WidePath reports afterwards.
        EXPECT_EQ(wide, path.WidePath());
        // Null in the table means no long form at all, as for the empty and null paths, whereas an
        // empty string means a long form that exists but holds nothing.
        if (!c.wide)
        {
            EXPECT_EQ(wide, nullptr) << (c.path ? c.path : "(null)");
        }
        else
        {
            ASSERT_NE(wide, nullptr) << c.path;
            EXPECT_EQ(ToUtf8(wide), c.wide) << c.path;
        }
        EXPECT_EQ(path.SetLongPath(), wide) << "made once";
    }
}

TEST(WidePath, RelativePathsAreMadeAbsolute)
{
    CWidePath path("sub//dir/./f.txt");
    // "sub" is relative, so the working directory is put in front before the same normalisation.
    const std::string expected = WorkingDirectory() + "\\sub\\dir\\f.txt";
    EXPECT_EQ(std::string(path.Path()), expected);
    const char16_t* wide = path.SetLongPath();
    ASSERT_NE(wide, nullptr);
    const std::string longForm = ToUtf8(wide);
    EXPECT_EQ(longForm.substr(0, 4), "\\\\?\\");
    EXPECT_EQ(longForm.substr(longForm.size() - expected.size()), expected);
}

TEST(WidePath, LongFormThatDoesNotFitIsEmptyNotCut)
{
    // Within the UTF-8 capacity, but twice as many bytes in UTF-16 as the long form may use.
    const std::string name = "C:\\" + std::string(0x10000, 'n');
    // The normalised text is kept in full even though its long form cannot be made.
    CWidePath path(name.c_str());
    EXPECT_EQ(std::string(path.Path()), name);
    const char16_t* wide = path.SetLongPath();
    ASSERT_NE(wide, nullptr);
    // A form that is too long gives an empty string, neither null nor a truncated path.
    EXPECT_EQ(wide[0], u'\0');

    const std::string fits = "C:\\" + std::string(0xFFF9 - 4 - 3, 'f'); // exactly the UTF-16 room
    path.Set(fits.c_str());
    // Set dropped the long form made for the previous path.
    EXPECT_EQ(path.WidePath(), nullptr);
    ASSERT_NE(path.SetLongPath(), nullptr);
    EXPECT_EQ(ToUtf8(path.WidePath()), "\\\\?\\" + fits);
}

TEST(WidePath, BuffersAreReusedInsteadOfAllocated)
{
    const char* firstPath;
    const char16_t* firstWide;
    {
        CWidePath first("C:\\one.txt");
        firstPath = first.Path();
        firstWide = first.SetLongPath();
    }
    // Once first is destroyed, its path and long-form buffers are back on the list, so the list
    // holds at least two.
    const uint16_t depth = g_WidePathBufferList.Get()->Count();
    EXPECT_GE(depth, 2u);
    {
        CWidePath second("C:\\two.txt");
        // The buffers returned last are handed out first, so second gets first's exact pointers.
        EXPECT_EQ(second.Path(), firstPath);
        EXPECT_EQ(second.SetLongPath(), firstWide);
        // Both buffers came off the list, leaving two fewer than before.
        EXPECT_EQ(g_WidePathBufferList.Get()->Count(), depth - 2);

        // Set gives the long form back and keeps its path buffer.
        second.Set("D:/three.txt");
        EXPECT_EQ(second.Path(), firstPath);
        EXPECT_STREQ(second.Path(), "D:\\three.txt");
        EXPECT_EQ(second.WidePath(), nullptr);
        EXPECT_EQ(g_WidePathBufferList.Get()->Count(), depth - 1);
        // SetLongPath takes back the very buffer that Set just returned.
        EXPECT_EQ(second.SetLongPath(), firstWide);
        EXPECT_EQ(ToUtf8(second.WidePath()), "\\\\?\\D:\\three.txt");

        // Returns the long-form buffer and clears WidePath. The path buffer stays until
        // destruction, which brings the count back to depth.
        second.ReleaseSpareBuffer();
        EXPECT_EQ(second.WidePath(), nullptr);
        EXPECT_EQ(g_WidePathBufferList.Get()->Count(), depth - 1);
    }
    EXPECT_EQ(g_WidePathBufferList.Get()->Count(), depth);
}

// A path taken from the object itself, whole or in part, is normalised as any other text.
TEST(WidePath, SetTakesItsOwnTextOrAPartOfIt)
{
    CWidePath path("C:/game//bin/./x.dll");
    path.SetLongPath();
    // Set receives a pointer into its own buffer, and the result must match normalising a separate
    // copy of that text.
    path.Set(path.Path());
    EXPECT_STREQ(path.Path(), "C:\\game\\bin\\x.dll");
    EXPECT_EQ(path.WidePath(), nullptr);
    ASSERT_NE(path.SetLongPath(), nullptr);
    EXPECT_EQ(ToUtf8(path.WidePath()), "\\\\?\\C:\\game\\bin\\x.dll");

    // A relative tail of its own text is made absolute like any relative path.
    path.Set(path.Path() + 3);
    EXPECT_EQ(std::string(path.Path()), WorkingDirectory() + "\\game\\bin\\x.dll");

    // Buffers still go back to the list: once it holds enough, repeating the same work takes
    // no new one.
    uint16_t depths[2] = {};
    // The first pass lets the list grow to whatever this work needs. The second pass must then
    // take and return buffers without raising the count.
    for (uint16_t& depth : depths)
    {
        {
            CWidePath other("C:\\one\\two.txt");
            other.Set(other.Path());
        }
        depth = g_WidePathBufferList.Get()->Count();
    }
    EXPECT_EQ(depths[1], depths[0]);
}

// Path text lands in the first bytes of each buffer, where the free list keeps its link: this
// also runs under the race checker.
TEST(WidePathConcurrent, ManyThreadsEachGetTheirOwnBuffers)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    // Names include the thread and the round, so a buffer shared by two threads shows up as
    // another thread's text.
    const uint16_t depthBefore = g_WidePathBufferList.Get()->Count();
    std::atomic<int> mismatches{0};
    testsupport::RunOnThreads(
        kThreads,
        [&](int t)
        {
            for (int i = 0; i < kRounds; ++i)
            {
                const std::string name = "C:\\t" + std::to_string(t) + "\\r" + std::to_string(i) + ".bin";
                CWidePath path(name.c_str());
                const char16_t* wide = path.SetLongPath();
                // Yielding between building and checking gives other threads a chance to overwrite
                // a buffer handed out twice.
                std::this_thread::yield();
                if (std::string(path.Path()) != name || !wide || ToUtf8(wide) != "\\\\?\\" + name)
                    mismatches.fetch_add(1);
            }
        });
    // Each live CWidePath here holds at most a path buffer and a long-form buffer, hence a bound
    // of two per thread.
    EXPECT_EQ(mismatches.load(), 0);
    // The list holds no more buffers than were ever in use at once.
    EXPECT_LE(g_WidePathBufferList.Get()->Count(), depthBefore + 2 * kThreads);
}

TEST(WidePath, RootHoldsTheListThroughItsPurge)
{
    OrderedStaticCallback_t* holderList = nullptr;
    // The reference count sits in the bits of State() that kRefCountMask selects.
    const uint32_t countBefore = g_WidePathBufferList.State() & OrderedStatic::kRefCountMask;
    // Taking a reference with true adds one to the count and hands back a callback record for the
    // purge at exit.
    WidePathBufferList_Reference(true, &holderList);
    ASSERT_NE(holderList, nullptr);
    EXPECT_EQ(holderList->m_pfnFunc, &CTSListBase::PurgeAtExit);
    // The record's argument is the list's own callback list, which PurgeAtExit receives.
    EXPECT_EQ(holderList->m_pArg, static_cast<void*>(g_WidePathBufferList.CallbackList()));
    EXPECT_EQ(g_WidePathBufferList.State() & OrderedStatic::kRefCountMask, countBefore + 1);
    WidePathBufferList_Reference(false, nullptr); // drop: the record gives the hold back
    EXPECT_EQ(g_WidePathBufferList.State() & OrderedStatic::kRefCountMask, countBefore + 1);

    const uint16_t depth = g_WidePathBufferList.Get()->Count();
    // Calls the record as the exit path would, and the count drops back by one.
    holderList->m_pfnFunc(holderList->m_pArg);
    EXPECT_EQ(g_WidePathBufferList.State() & OrderedStatic::kRefCountMask, countBefore);
    EXPECT_EQ(g_WidePathBufferList.Get()->Count(), depth) << "other holders remain: nothing is freed";
}

// ---- file handles ---------------------------------------------------------------------

TEST(PlatformOpenFile, ArgumentsMapToTheSystemsValues)
{
    struct Case
    {
        uint32_t access, share, disposition, flags;
        uint32_t error;
        PlatFileOpenRequest_t expected;
    };
    // Access 1, 2 and 3 map to 0x80000000, 0x40000000 and both, and share values up to 7 pass
    // through. Dispositions 0 to 3 become 3, 4, 1 and 2. No flags gives 0x80, flag 16 gives 0x100
    // instead, and flags 1, 2, 8 and 32 add high bits. Out-of-range access, share or disposition
    // values give 87.
    const Case cases[] = {
        {1, 0, 0, 0, 0, {0x80000000, 0, 3, 0x80, false}},
        {2, 7, 1, 0, 0, {0x40000000, 7, 4, 0x80, false}},
        {3, 5, 2, 0, 0, {0xC0000000, 5, 1, 0x80, false}},
        {1, 1, 3, 16, 0, {0x80000000, 1, 2, 0x100, false}},
        {3,
         3,
         0,
         1 | 2 | 8 | 32,
         0,
         {0xC0000000, 3, 3, 0x80 | 0x40000000 | 0x20000000 | 0x08000000 | 0x04000000, false}},
        // Keeping the last-access time asks for the right to write attributes, read-only too.
        {1, 1, 0, 4, 0, {0x80000000 | 0x100, 1, 3, 0x80, true}},
        {3, 0, 0, 4 | 16, 0, {0xC0000000 | 0x100, 0, 3, 0x100, true}},
        {0, 0, 0, 0, 87, {}},
        {4, 0, 0, 0, 87, {}},
        {0xFFFFFFFF, 0, 0, 0, 87, {}},
        {1, 8, 0, 0, 87, {}},
        {1, 0, 4, 0, 87, {}},
        {1, 0, 0xFFFFFFFF, 0, 87, {}},
    };
    for (const Case& c : cases)
    {
        PlatFileOpenRequest_t request = {};
        const uint32_t error = PlatFile_MapOpenArguments(c.access, c.share, c.disposition, c.flags, &request);
        EXPECT_EQ(error, c.error) << c.access << " " << c.share << " " << c.disposition << " " << c.flags;
        // After an error the request is not compared, since only successful mappings have expected
        // values.
        if (error != 0)
            continue;
        EXPECT_EQ(request.m_nDesiredAccess, c.expected.m_nDesiredAccess) << c.access << " " << c.flags;
        EXPECT_EQ(request.m_nShareMode, c.expected.m_nShareMode);
        EXPECT_EQ(request.m_nCreationDisposition, c.expected.m_nCreationDisposition);
        EXPECT_EQ(request.m_nFlagsAndAttributes, c.expected.m_nFlagsAndAttributes) << c.flags;
        EXPECT_EQ(request.m_bKeepLastAccessTime, c.expected.m_bKeepLastAccessTime);
    }
}

// A fresh folder under the system's temporary folder, removed afterwards.
class PlatformFileTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The folder name joins the test name with RunTag(), so each test works in a folder of its
        // own.
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        m_Folder = std::filesystem::temp_directory_path() /
                   (std::string("vorl0_") + info->name() + "_" + testsupport::RunTag());
        // Leftovers are removed first, so create_directories returns true only for a freshly made
        // folder.
        std::filesystem::remove_all(m_Folder);
        ASSERT_TRUE(std::filesystem::create_directories(m_Folder));
    }
    void TearDown() override
    {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(m_Folder, ignored);
    }

    // UTF-8 bytes as given: a narrow filesystem path would pass through the ANSI code page.
    std::string PathOf(const char* name) const
    {
        const std::u8string folder = m_Folder.u8string();
        // Joined with '/', which CWidePath normalises, and the bytes stay UTF-8.
        return std::string(folder.begin(), folder.end()) + "/" + name;
    }

    void WriteFile(const char* name, const std::string& content) const
    {
        // Binary mode writes the content bytes unchanged.
        std::ofstream(m_Folder / name, std::ios::binary) << content;
    }

    std::filesystem::path m_Folder;
};

TEST_F(PlatformFileTest, OpenReportsTheSystemsErrors)
{
    WriteFile("existing.txt", "hello");
    std::filesystem::create_directory(m_Folder / "folder");
    struct Case
    {
        std::string path;
        uint32_t access, share, disposition, flags;
        uint32_t expected;
    };
    // 87 covers bad arguments, an empty path and a name that is not UTF-8. A missing file gives 2
    // and a missing folder 3. Creating over an existing file with disposition 2 gives 80, and
    // opening a folder gives 5. Only the last two cases open a handle, which must then be closed.
    const Case cases[] = {
        {PathOf("existing.txt"), 0, 0, 0, 0, 87},
        {PathOf("existing.txt"), 4, 0, 0, 0, 87},
        {PathOf("existing.txt"), 1, 8, 0, 0, 87},
        {PathOf("existing.txt"), 1, 0, 4, 0, 87},
        {"", 1, 0, 0, 0, 87}, // not the working directory
        {"", 3, 7, 1, 0, 87},
        {PathOf("bad\xC3(name.txt"), 1, 0, 1, 0, 87},
        {PathOf("missing.txt"), 1, 1, 0, 0, 2},
        {PathOf("no_folder") + "/missing.txt", 1, 1, 0, 0, 3},
        {PathOf("no_folder") + "/new.txt", 2, 0, 2, 0, 3},
        {PathOf("existing.txt"), 2, 0, 2, 0, 80},
        {PathOf("folder"), 1, 7, 0, 0, 5},
        {PathOf("existing.txt"), 1, 7, 0, 0, 0},
        {PathOf("existing.txt"), 1, 7, 0, 4 | 8, 0},
    };
    for (const Case& c : cases)
    {
        PlatFileHandle_t handle = nullptr;
        EXPECT_EQ(Plat_OpenFile(c.path.c_str(), c.access, c.share, c.disposition, c.flags, &handle),
                  c.expected)
            << c.path << " " << c.access << " " << c.share << " " << c.disposition << " " << c.flags;
        if (c.expected != 0)
        {
            // A failed open still writes PLAT_INVALID_FILE_HANDLE over the caller's null.
            EXPECT_EQ(handle, PLAT_INVALID_FILE_HANDLE) << c.path;
            continue;
        }
        ASSERT_NE(handle, PLAT_INVALID_FILE_HANDLE);
        EXPECT_EQ(Plat_CloseFile(handle), 0u);
    }
    // Without a place for the handle the call fails with 87, even for a file that exists.
    EXPECT_EQ(Plat_OpenFile(PathOf("existing.txt").c_str(), 1, 0, 0, 0, nullptr), 87u);
    EXPECT_EQ(Plat_OpenFile(nullptr, 1, 0, 0, 0, nullptr), 87u);
    PlatFileHandle_t handle = nullptr;
    EXPECT_EQ(Plat_OpenFile(nullptr, 1, 0, 0, 0, &handle), 87u);
    EXPECT_EQ(handle, PLAT_INVALID_FILE_HANDLE);
}

TEST_F(PlatformFileTest, DispositionsCreateTruncateAndKeep)
{
    struct Case
    {
        uint32_t disposition;
        bool exists;
        uint32_t expected;
        const char* contentAfter; // null: the file does not exist afterwards
    };
    // Read from the table: 0 opens only an existing file, 1 opens or creates and keeps the
    // content, 2 creates only a new file, and 3 creates or empties.
    const Case cases[] = {
        {0, true, 0, "hello"},  {0, false, 2, nullptr}, {1, true, 0, "hello"}, {1, false, 0, ""},
        {2, true, 80, "hello"}, {2, false, 0, ""},      {3, true, 0, ""},      {3, false, 0, ""},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        // Each case uses its own file, d0.txt to d7.txt, so no case sees another's result.
        const std::string name = "d" + std::to_string(index++) + ".txt";
        if (c.exists)
            WriteFile(name.c_str(), "hello");
        PlatFileHandle_t handle = nullptr;
        EXPECT_EQ(Plat_OpenFile(PathOf(name.c_str()).c_str(), 3, 0, c.disposition, 0, &handle), c.expected)
            << c.disposition << (c.exists ? " existing" : " missing");
        if (c.expected == 0)
        {
            EXPECT_EQ(Plat_CloseFile(handle), 0u);
        }
        const std::filesystem::path file = m_Folder / name;
        ASSERT_EQ(std::filesystem::exists(file), c.contentAfter != nullptr) << c.disposition;
        if (c.contentAfter)
        {
            std::ifstream in(file, std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(content, c.contentAfter) << c.disposition << (c.exists ? " existing" : " missing");
        }
    }
}

TEST_F(PlatformFileTest, DeleteOnCloseAndCloseErrors)
{
    PlatFileHandle_t handle = nullptr;
    // Access 3, share 7 and disposition 2 create the file, and with flags 16 | 32 it is gone once
    // closed.
    ASSERT_EQ(Plat_OpenFile(PathOf("scratch.tmp").c_str(), 3, 7, 2, 16 | 32, &handle), 0u);
    EXPECT_EQ(Plat_CloseFile(handle), 0u);
    EXPECT_FALSE(std::filesystem::exists(m_Folder / "scratch.tmp"));
    EXPECT_NE(Plat_CloseFile(handle), 0u) << "a handle closes once";
    // The invalid value is the current process's pseudo handle on Windows: closing it succeeds.
    EXPECT_EQ(Plat_CloseFile(PLAT_INVALID_FILE_HANDLE), 0u);
}

using PlatformFileConcurrent = PlatformFileTest;

// Two threads close the same handles at once: each handle closes exactly once, the other
// close reports 6, and no descriptor is closed twice.
TEST_F(PlatformFileConcurrent, EachHandleClosesOnce)
{
    // Each of the 64 opens gets its own handle to one shared file, and the two threads then close
    // them in the same order.
    WriteFile("shared.txt", "x");
    constexpr int kHandles = 64;
    std::vector<PlatFileHandle_t> handles(kHandles, PLAT_INVALID_FILE_HANDLE);
    for (PlatFileHandle_t& handle : handles)
        ASSERT_EQ(Plat_OpenFile(PathOf("shared.txt").c_str(), 1, 7, 0, 0, &handle), 0u);
    std::atomic<int> closed{0};
    std::atomic<int> refused{0};
    testsupport::RunOnThreads(2,
                              [&](int)
                              {
                                  for (PlatFileHandle_t handle : handles)
                                  {
                                      const uint32_t result = Plat_CloseFile(handle);
                                      (result == 0 ? closed : refused)++;
                                      // A close that loses the race reports 6, and any other code
                                      // fails the test.
                                      EXPECT_TRUE(result == 0 || result == 6) << result;
                                  }
                              });
    // With two threads, each handle yields one success and one refusal, so there are 64 of each.
    EXPECT_EQ(closed.load(), kHandles);
    EXPECT_EQ(refused.load(), kHandles);
}

#if !defined(_WIN32)
// The host has no network shares, but a UNC name still reaches the system rooted: \\tmp\x is
// //tmp/x there, the same file as /tmp/x, and never a path below the working directory.
TEST_F(PlatformFileTest, HostUncNamesStayRooted)
{
    WriteFile("unc.txt", "x");
    // PathOf already starts with '/', so one more gives the leading pair that marks a UNC name.
    const std::string unc = "/" + PathOf("unc.txt");
    PlatFileHandle_t handle = nullptr;
    ASSERT_EQ(Plat_OpenFile(unc.c_str(), 1, 7, 0, 0, &handle), 0u) << unc;
    EXPECT_EQ(Plat_CloseFile(handle), 0u);
    // Delete resolves the same UNC name to the same file.
    EXPECT_TRUE(Plat_DeleteFile(unc.c_str())) << unc;
    EXPECT_FALSE(std::filesystem::exists(m_Folder / "unc.txt"));
}

using PlatformFileDeathTest = PlatformFileTest;

// A process started without standard input gets descriptor 0 from its first open: that handle
// is still not null, and a null, closed or made-up handle closes nothing.
TEST_F(PlatformFileDeathTest, HostHandlesAreNeverNullAndUnknownOnesCloseNothing)
{
    // The threadsafe style runs the child by starting the test binary afresh instead of forking
    // the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WriteFile("input.txt", "x");
    const std::string path = PathOf("input.txt");
    // Prints which check failed and returns 1 for it, so the exit code counts the failures.
    const auto check = [](bool ok, const char* what)
    {
        if (!ok)
            std::fprintf(stderr, "failed: %s\n", what);
        return ok ? 0 : 1;
    };
    // Exit code 0 together with the printed stderr-open means every check passed and standard
    // error was still open after the closes of unknown handles.
    EXPECT_EXIT(
        {
            testsupport::CloseStandardInput();
            int failures = 0;
            PlatFileHandle_t handle = nullptr;
            failures += check(Plat_OpenFile(path.c_str(), 1, 7, 0, 0, &handle) == 0, "open");
            failures += check(handle != nullptr && handle != PLAT_INVALID_FILE_HANDLE, "handle not null");
            failures += check(Plat_CloseFile(nullptr) == 6, "closing null reports 6");
            // Values that no open returned: standard output and error among them stay open.
            for (uintptr_t unknown : {uintptr_t{2}, uintptr_t{3}, uintptr_t{12345}})
                failures += check(Plat_CloseFile(reinterpret_cast<PlatFileHandle_t>(unknown)) == 6,
                                  "closing an unknown handle reports 6");
            failures += check(Plat_CloseFile(handle) == 0, "the file was still open");
            failures += check(Plat_CloseFile(handle) == 6, "a handle closes once");
            std::fprintf(stderr, "stderr-open\n");
            std::_Exit(failures);
        },
        testing::ExitedWithCode(0), "stderr-open");
}
#endif

TEST_F(PlatformFileTest, DeleteFileRemovesOnlyFiles)
{
    WriteFile("victim.txt", "x");
    std::filesystem::create_directory(m_Folder / "folder");
    EXPECT_TRUE(Plat_DeleteFile(PathOf("victim.txt").c_str()));
    EXPECT_FALSE(std::filesystem::exists(m_Folder / "victim.txt"));
    // The second delete fails because the file is gone, and a folder, an empty path and null are
    // refused as well.
    EXPECT_FALSE(Plat_DeleteFile(PathOf("victim.txt").c_str()));
    EXPECT_FALSE(Plat_DeleteFile(PathOf("folder").c_str()));
    EXPECT_TRUE(std::filesystem::exists(m_Folder / "folder"));
    EXPECT_FALSE(Plat_DeleteFile(""));
    EXPECT_FALSE(Plat_DeleteFile(nullptr));
}

TEST_F(PlatformFileTest, StreamsOpenByUtf8PathAndMode)
{
    // The name holds two-byte and three-byte UTF-8 sequences, which must reach the system
    // unchanged.
    const std::string name = "caf\xC3\xA9 \xE2\x82\xAC.txt";
    // The path is made absolute and normalised first: the folder that ".." leaves need not exist.
    const std::string roundabout = PathOf("missing") + "/../" + name;
    FILE* out = Plat_fopen(roundabout.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Plat_fwrite("hello world", 1, 11, out), 11u);
    EXPECT_EQ(Plat_fclose(out), 0);
    // u8path reads the name as UTF-8 when checking for the created file.
    EXPECT_TRUE(std::filesystem::exists(m_Folder / std::filesystem::u8path(name)));

    FILE* in = Plat_fopen(PathOf(name.c_str()).c_str(), "rb");
    ASSERT_NE(in, nullptr);
    char text[16] = {};
    EXPECT_EQ(Plat_fseek(in, 6, SEEK_SET), 0);
    // Sixteen bytes are asked for from offset 6 of an 11-byte file, so only the 5 bytes of "world"
    // arrive and the position ends at 11.
    EXPECT_EQ(Plat_fread(text, 1, sizeof(text), in), 5u);
    EXPECT_STREQ(text, "world");
    EXPECT_EQ(Plat_ftell(in), 11);
    Plat_rewind(in);
    EXPECT_EQ(Plat_ftell(in), 0);
    EXPECT_EQ(Plat_fclose(in), 0);

    // A mode longer than the inline buffer.
    FILE* wide = Plat_fopen(PathOf(name.c_str()).c_str(), "r, ccs=UTF-8");
    ASSERT_NE(wide, nullptr);
    Plat_fclose(wide);

    EXPECT_EQ(Plat_fopen("", "rb"), nullptr);
    EXPECT_EQ(Plat_fopen(nullptr, "rb"), nullptr);
    // The mode is checked as UTF-8 too, so a stray lead byte gives null.
    EXPECT_EQ(Plat_fopen(PathOf(name.c_str()).c_str(), "r\xC3"), nullptr); // not UTF-8
    EXPECT_EQ(Plat_fopen(PathOf("absent.txt").c_str(), "rb"), nullptr);
    // 2^10 is exactly representable as a double, so an exact comparison holds.
    EXPECT_EQ(Plat_pow(2.0, 10.0), 1024.0);
    // The standard streams come back as the runtime's own stdout and stderr objects.
    EXPECT_EQ(Plat_GetStdout(), stdout);
    EXPECT_EQ(Plat_GetStderr(), stderr);
}

} // namespace
