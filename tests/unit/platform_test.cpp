#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"

namespace
{

// The test executables sit beside the fixture module "engine_no_entry".
TEST(PlatformModules, LoadFindAndResolveByName)
{
    uint32_t error = 1234;
    EXPECT_EQ(Plat_FindModuleByName("engine_no_entry", false, nullptr, nullptr), nullptr);
    PlatModule_t module = Plat_LoadModule("engine_no_entry.bin", &error);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(Plat_FindModuleByName("engine_no_entry", false, nullptr, nullptr), module);
    std::string asGiven = std::string("engine_no_entry") + os::kModuleSuffix;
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

TEST(PlatformDeathTest, FatalErrorWritesItsTextAndExitsWithOne)
{
    EXPECT_EXIT(Plat_FatalErrorMsg("fatal %d here\n", 42), testing::ExitedWithCode(1), "fatal 42 here");
}

} // namespace
