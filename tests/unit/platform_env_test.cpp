#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "support/allocator_swap.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/hooks.h"
#include "support/temp_folder.h"
#include "vorl0/bufferstring.h"
#include "vorl0/os/os_hooks.h"
#include "vorl0/os/os_system.h"
#include "vorl0/platform.h"
#include "vorl0/strtools.h"

namespace
{

using testsupport::ScopedEnvironmentVariable;

// ---- environment ------------------------------------------------------------------

// Values around the 500-unit inline read: 499 units fit with the terminator, 500 and more need
// the second read at the reported size.
TEST(PlatformEnv, ValuesOfEveryLengthReadWhole)
{
    struct Case
    {
        std::string value;
    };
    const Case cases[] = {
        {"1"},
        {std::string(498, 'a')},
        {std::string(499, 'b')},
        {std::string(500, 'c')},
        {std::string(501, 'd')},
        {std::string(600, 'e')},
        {std::string(5000, 'f') + "end"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80"},             // multi-byte and a surrogate pair
        {std::string(498, 'g') + "\xC3\xA9"},         // 499 units, 500 bytes
        {std::string(499, 'h') + "\xF0\x9F\x98\x80"}, // the pair crosses the 500 units
    };
    for (const Case& c : cases)
    {
        ScopedEnvironmentVariable set("VORL0_TEST_VALUE", c.value.c_str());
        CBufferString out;
        const char* result = Plat_GetEnv("VORL0_TEST_VALUE", out);
        ASSERT_NE(result, nullptr) << c.value.size();
        EXPECT_EQ(result, out.Get());
        EXPECT_EQ(std::string(result), c.value) << c.value.size();
        EXPECT_FALSE(out.IsTruncated());
        EXPECT_TRUE(Plat_HasEnv("VORL0_TEST_VALUE"));
    }
}

TEST(PlatformEnv, MissingEmptyAndUnreadableNames)
{
    ScopedEnvironmentVariable empty("VORL0_TEST_EMPTY", "");
    ScopedEnvironmentVariable missing("VORL0_TEST_MISSING", nullptr);
    struct Case
    {
        const char* name;
        bool present;
    };
    const Case cases[] = {
        {"VORL0_TEST_EMPTY", true}, // set to an empty value: present, but no value
        {"VORL0_TEST_MISSING", false},
        {"", false},
        {"BAD\xC3(", false}, // invalid UTF-8 cannot be converted
        {nullptr, false},
    };
    for (const Case& c : cases)
    {
        CBufferString out;
        out.Set("stale");
        EXPECT_EQ(Plat_GetEnv(c.name, out), nullptr) << (c.name ? c.name : "(null)");
        EXPECT_STREQ(out.Get(), "") << "the output is emptied first";
        EXPECT_EQ(Plat_HasEnv(c.name), c.present) << (c.name ? c.name : "(null)");
    }
}

TEST(PlatformEnv, LongNamesAreConvertedThroughAnAllocatedBuffer)
{
    const std::string name = "VORL0_TEST_" + std::string(150, 'N');
    ScopedEnvironmentVariable set(name.c_str(), "long-named");
    CBufferString out;
    EXPECT_STREQ(Plat_GetEnv(name.c_str(), out), "long-named");
    EXPECT_TRUE(Plat_HasEnv(name.c_str()));
}

// A name whose UTF-16 block fails is not taken for a variable that is not set: the block is
// reported (under a debugger, so that the report returns) and asked for again.
TEST(PlatformEnv, ALongNameWhoseBlockFailsIsStillLookedUp)
{
    const std::string name = "VORL0_TEST_" + std::string(150, 'N');
    ScopedEnvironmentVariable set(name.c_str(), "long-named");
    testsupport::CountdownFailingAlloc failing;
    testsupport::ScopedHooks hooks;
    hooks.PretendDebugger(true);
    CBufferString out;
    const char* value = nullptr;
    {
        testsupport::ScopedAllocatorSwap swap(failing);
        failing.Arm(1, testsupport::CountdownFailingAlloc::kOnlyTheNth, (name.size() + 1) * sizeof(char16_t));
        value = Plat_GetEnv(name.c_str(), out);
        failing.Disarm();
    }
    EXPECT_EQ(failing.Failed(), 1);
    EXPECT_EQ(hooks.m_Breaks, 1);
    EXPECT_STREQ(value, "long-named");
}

TEST(PlatformEnv, ExpansionInBothSyntaxes)
{
    ScopedEnvironmentVariable a("A", "1");
    ScopedEnvironmentVariable path("VORL0_TEST_DIR", "C:\\games");
    ScopedEnvironmentVariable empty("VORL0_TEST_EMPTY", "");
    ScopedEnvironmentVariable unset("UNSET", nullptr);
    ScopedEnvironmentVariable nested("VORL0_TEST_NESTED", "%A%$A");
    struct Case
    {
        int syntax;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {0, "%A%x", "1x"},
        {0, "%UNSET%x", "%UNSET%x"},
        {0, "%%", "%%"},
        {0, "a%b", "a%b"},
        {0, "x%A%y%A%z", "x1y1z"},
        {0, "%VORL0_TEST_DIR%\\bin\\%A%", "C:\\games\\bin\\1"},
        {0, "%VORL0_TEST_EMPTY%!", "%VORL0_TEST_EMPTY%!"},
        {0, "%A", "%A"},
        {0, "%A%%A%", "11"},
        {0, "100%", "100%"},
        {0, "$A", "$A"},
        {0, "%VORL0_TEST_NESTED%", "%A%$A"}, // values are not expanded again
        {0, "", ""},
        {1, "$A/b", "1/b"},
        {1, "${A}b", "1b"},
        {1, "$-x", "$-x"},
        {1, "${A", "${A"},
        {1, "$Ab", "$Ab"},
        {1, "${}x", "${}x"},
        {1, "$", "$"},
        {1, "a$", "a$"},
        {1, "$A$A", "11"},
        {1, "${VORL0_TEST_DIR}\\x $UNSET", "C:\\games\\x $UNSET"},
        {1, "%A%", "%A%"},
        {1, "$VORL0_TEST_NESTED", "%A%$A"},
        {2, "%A% $A ${A}", "%A% $A ${A}"},
        {-1, "%A%", "%A%"},
    };
    for (const Case& c : cases)
    {
        CBufferString out;
        out.Set("before ");
        const char* result = Plat_ExpandEnvironmentVariables(c.text, out, false, c.syntax);
        EXPECT_EQ(result, out.Get());
        EXPECT_STREQ(result, c.expected) << "syntax " << c.syntax << ": " << c.text;

        CBufferString appended;
        appended.Set("before ");
        Plat_ExpandEnvironmentVariables(c.text, appended, true, c.syntax);
        EXPECT_EQ(std::string(appended.Get()), std::string("before ") + c.expected);
    }
}

TEST(PlatformEnv, ExpandedValuesLongerThanTheInlineBuffers)
{
    const std::string longValue(3000, 'v');
    const std::string longName = "VORL0_TEST_" + std::string(80, 'L');
    ScopedEnvironmentVariable value(longName.c_str(), longValue.c_str());
    const std::string text = "<%" + longName + "%>";
    CBufferStringN<60> out;
    Plat_ExpandEnvironmentVariables(text.c_str(), out, false, 0);
    EXPECT_EQ(std::string(out.Get()), "<" + longValue + ">");
}

// The name or text may be the output's own: read in place, expanded in place, or appended to
// itself.
TEST(PlatformEnv, NameAndTextMayBeTheOutputsOwn)
{
    ScopedEnvironmentVariable a("VORL0_TEST_A", "alpha");
    CBufferString name;
    name.Set("VORL0_TEST_A");
    EXPECT_STREQ(Plat_GetEnv(name.Get(), name), "alpha");
    name.Set("VORL0_TEST_MISSING_TOO");
    EXPECT_EQ(Plat_GetEnv(name.Get(), name), nullptr);
    EXPECT_TRUE(name.IsEmpty());

    const std::string longText = std::string(300, 'x') + "%VORL0_TEST_A%y";
    for (const std::string& text : {std::string("<%VORL0_TEST_A%>"), longText})
    {
        CBufferString expanded;
        expanded.Set(text.c_str());
        const std::string alone = std::string(text).replace(text.find('%'), 14, "alpha");
        EXPECT_EQ(std::string(Plat_ExpandEnvironmentVariables(expanded.Get(), expanded, false, 0)), alone);

        CBufferStringN<16> appended;
        appended.Set(text.c_str());
        Plat_ExpandEnvironmentVariables(appended.Get(), appended, true, 0);
        EXPECT_EQ(std::string(appended.Get()), text + alone);

        // Only part of its own text.
        CBufferString tail;
        tail.Set(text.c_str());
        Plat_ExpandEnvironmentVariables(tail.Get() + text.find('%'), tail, false, 0);
        EXPECT_EQ(std::string(tail.Get()), alone.substr(text.find('%')));
    }
}

// ---- fixed-array formatting ----------------------------------------------------------

template <size_t N>
struct Guarded
{
    char text[N];
    char guard[8];
};

TEST(PlatformFormat, SprintfSafeUsesTheWholeArrayAndNoMore)
{
    Guarded<32> small;
    std::memset(&small, 'x', sizeof(small));
    EXPECT_EQ(Str_sprintf_safe(small.text, "%s-%d", "id", 42), 5);
    EXPECT_STREQ(small.text, "id-42");

    const std::string longText(100, 'L');
    EXPECT_EQ(Str_sprintf_safe(small.text, "<%s>", longText.c_str()), 31);
    EXPECT_EQ(std::string(small.text), "<" + std::string(30, 'L'));
    EXPECT_EQ(std::string(small.guard, 8), std::string(8, 'x'));

    Guarded<2048> large;
    std::memset(&large, 'x', sizeof(large));
    EXPECT_EQ(Str_sprintf_safe(large.text, "%s", longText.c_str()), 100);
    EXPECT_EQ(std::string(large.text), longText);
    const std::string huge(3000, 'H');
    EXPECT_EQ(Str_sprintf_safe(large.text, "%s", huge.c_str()), 2047);
    EXPECT_EQ(std::string(large.text), std::string(2047, 'H'));
    EXPECT_EQ(std::string(large.guard, 8), std::string(8, 'x'));
}

// ---- user name --------------------------------------------------------------------

const char* g_PretendUser = nullptr;

bool PretendUserName(char* buffer, uint32_t* size)
{
    if (!g_PretendUser)
        return false;
    const uint32_t needed = static_cast<uint32_t>(std::strlen(g_PretendUser)) + 1;
    if (needed > *size)
    {
        *size = needed;
        return false;
    }
    std::memcpy(buffer, g_PretendUser, needed);
    *size = needed;
    return true;
}

TEST(PlatformUserName, ResultAndBufferFollowTheCallersSize)
{
    struct Case
    {
        const char* user; // null: the name cannot be read
        int size;
        bool expected;
        const char* text; // what the buffer holds afterwards
    };
    const Case cases[] = {
        {"SYSTEM", 64, true, "SYSTEM"},
        {"SYSTEM", 7, true, "SYSTEM"},
        {"SYSTEM", 6, false, ""}, // no room for the terminator: the call fails, the buffer is emptied
        {"a", 2, true, "a"},
        {"", 1, true, ""},
        {nullptr, 64, false, ""},
    };
    os::Hooks saved = os::g_Hooks;
    os::g_Hooks.QueryUserName = &PretendUserName;
    for (const Case& c : cases)
    {
        g_PretendUser = c.user;
        char buffer[80];
        std::memset(buffer, 'x', sizeof(buffer));
        EXPECT_EQ(Plat_GetUserName(buffer, c.size), c.expected)
            << (c.user ? c.user : "(none)") << " " << c.size;
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(buffer[c.size], 'x') << "wrote past the caller's size";
    }
    os::g_Hooks = saved;
}

TEST(PlatformUserName, NoRoomWritesNothing)
{
    os::Hooks saved = os::g_Hooks;
    os::g_Hooks.QueryUserName = &PretendUserName;
    g_PretendUser = "SYSTEM";
    for (int size : {0, -1, -100})
    {
        char buffer[8];
        std::memset(buffer, 'x', sizeof(buffer));
        EXPECT_FALSE(Plat_GetUserName(buffer + 4, size)) << size;
        EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(8, 'x')) << size;
    }
    EXPECT_FALSE(Plat_GetUserName(nullptr, 16));
    os::g_Hooks = saved;
}

TEST(PlatformUserName, RealAccountNameIsReadAndTerminated)
{
    char name[256];
    ASSERT_TRUE(Plat_GetUserName(name, sizeof(name)));
    const size_t length = std::strlen(name);
    EXPECT_GT(length, 0u);
    char tight[256];
    std::memset(tight, 'x', sizeof(tight));
    EXPECT_TRUE(Plat_GetUserName(tight, static_cast<int>(length + 1)));
    EXPECT_STREQ(tight, name);
    char small[1];
    small[0] = 'x';
    EXPECT_FALSE(Plat_GetUserName(small, 1));
    EXPECT_EQ(small[0], '\0');
}

TEST(PlatformStdout, StandardOutputOfATestIsUsable)
{
    // The test runners give every test executable a pipe or a console for standard output.
    EXPECT_TRUE(Plat_IsStdoutValid());
}

TEST(PlatformStdoutDeathTest, ClosedStandardOutputIsNotUsable)
{
    // The exit code carries the answers: before the close (true) and after it (false).
    EXPECT_EXIT(
        {
            const bool before = Plat_IsStdoutValid();
            std::fclose(stdout);
            std::exit((before ? 2 : 0) + (Plat_IsStdoutValid() ? 1 : 0));
        },
        testing::ExitedWithCode(2), "");
}

// Standard output routed on purpose after start-up is standard output still (the Windows runtime
// moves the standard handle whenever it assigns descriptor 1), so a fatal error ends in an orderly
// exit rather than the deliberate fault. Each way of routing it runs in a child of its own.
TEST(PlatformStdoutDeathTest, StandardOutputRoutedAfterStartUpCounts)
{
    // The run's name: where a death test runs in a new process, that process names it the same.
    const std::string path = testsupport::Utf8(std::filesystem::temp_directory_path() /
                                               ("vorl0_stdout_routed." + testsupport::RunTag() + ".txt"));
    const struct
    {
        const char* name;
        void (*route)(const char* path);
    } cases[] = {
        {"dup2 of a pipe",
         [](const char*)
         {
             int ends[2] = {-1, -1};
#if defined(_WIN32)
             _pipe(ends, 4096, _O_BINARY);
             _dup2(ends[1], 1);
#else
             pipe(ends);
             dup2(ends[1], 1);
#endif
         }},
        {"freopen of a file", [](const char* path) { std::freopen(path, "w", stdout); }},
        {"closed, then a file opened in its place",
         [](const char* path)
         {
             std::fclose(stdout);
             std::fopen(path, "w");
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                std::fflush(stdout);
                c.route(path.c_str());
                std::fprintf(stderr, "valid=%d crash=%d\n", Plat_IsStdoutValid(), Plat_ShouldCrashOnFatal());
                std::exit(0);
            },
            testing::ExitedWithCode(0), "valid=1 crash=0");
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// When descriptor 1 was closed at start-up, the next open of any file takes its number; that file
// is not standard output, and a fatal error faults, until the program adopts it.
TEST(PlatformStdout, AFileThatTakesADescriptorClosedAtStartUpCountsOnlyOnceAdopted)
{
    if (!testsupport::kHost)
        GTEST_SKIP() << "descriptor numbers are the host's: a Windows process started without standard "
                        "output has a null standard handle, which no open changes";
    const testsupport::ChildResult result =
        testsupport::RunProcessChild({"stdout-taken"}, {}, testsupport::ChildStdout::None);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("start=0 taken=1 opened=0 crash=1 adopted=1 crash=0\n"), std::string::npos)
        << result.err;
}

} // namespace
