/*
 * Checks the platform layer's module loading, its UTF-8/UTF-16 conversion and its fatal-error exit
 * from a test binary. A fixture module is loaded and then found by its bare name and by its
 * suffixed name. One export is resolved and called, while an absent symbol and a null module both
 * give null. Conversions run both ways over one table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/child_process.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"

namespace
{

// The test executables sit beside the fixture module "engine_no_entry".
TEST(PlatformModules, LoadFindAndResolveByName)
{
    // A nonzero start shows that a successful load writes 0 rather than leaving the value alone.
    uint32_t error = 1234;
    EXPECT_EQ(Plat_FindModuleByName("engine_no_entry", false, nullptr, nullptr), nullptr);
    PlatModule_t module = Plat_LoadModule("engine_no_entry.bin", &error);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(Plat_FindModuleByName("engine_no_entry", false, nullptr, nullptr), module);
    std::string asGiven = std::string("engine_no_entry") + os::kModuleSuffix;
    // With true, the name carrying os::kModuleSuffix resolves to the same module that the bare
    // name found with false.
    EXPECT_EQ(Plat_FindModuleByName(asGiven.c_str(), true, nullptr, nullptr), module);

    auto entry = reinterpret_cast<int (*)()>(Plat_GetModuleProcAddress(module, "NotTheEntryPoint"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(), 42);
    EXPECT_EQ(Plat_GetModuleProcAddress(module, "KelvaneMain"), nullptr);
    EXPECT_EQ(Plat_GetModuleProcAddress(nullptr, "NotTheEntryPoint"), nullptr);
}

TEST(PlatformModules, MissingModuleReportsTheLoadError)
{
    uint32_t error = 0;
    EXPECT_EQ(Plat_LoadModule("no_such_module_here", &error), nullptr);
    EXPECT_EQ(error, os::kErrorModNotFound);
    EXPECT_EQ(Plat_FindModuleByName("no_such_module_here", false, nullptr, nullptr), nullptr);
}

// The system's strict conversions at the OS boundary, both ways, including U+10000, whose
// low surrogate half encodes to zero.
TEST(OsTextConversion, RoundTripsAndCountsTheTerminator)
{
    struct Case
    {
        const char* utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
        {"\xF0\x90\x80\x80x", u"\U00010000x"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.utf8);
        char16_t wide[16];
        // Counts include the terminator, so the empty string yields 1, and U+10000 followed by 'x'
        // yields 3.
        ASSERT_EQ(os::Utf8ToUtf16(c.utf8, wide, 16), static_cast<int>(c.utf16.size() + 1));
        EXPECT_EQ(std::u16string(wide), c.utf16);
        char narrow[32];
        ASSERT_EQ(os::Utf16ToUtf8(c.utf16.c_str(), narrow, 32), static_cast<int>(std::strlen(c.utf8) + 1));
        EXPECT_STREQ(narrow, c.utf8);
    }
    char16_t small[2];
    // "abc" needs 4 units with its terminator, so 2 are too few and the count is 0 rather than a
    // partial one.
    EXPECT_EQ(os::Utf8ToUtf16("abc", small, 2), 0); // does not fit
}

TEST(PlatformDeathTest, FatalErrorWritesItsTextAndExitsWithOne)
{
    EXPECT_EXIT(Plat_FatalErrorMsg("fatal %d here\n", 42), testing::ExitedWithCode(1), "fatal 42 here");
}

} // namespace
