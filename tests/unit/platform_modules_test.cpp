/*
 * Tests the module loader over fixture modules built beside the tests: name forms and the module
 * suffix, finding a loaded module by name or by path, its base and size, and the debug-checking
 * load. It also covers filling a table of exports with required and optional entries, the fatal
 * forms that end a child process, kernel32 lookups, and the registry that keeps one node per
 * module. ModuleCopies gives a test a temporary folder whose renamed copies are loaded and
 * unloaded by that test alone. Each test unloads what it loaded, so reference counts return to
 * where they started.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/system_objects.h"
#include "support/temp_folder.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"
#include "vorl0/platform_modules.h"
#include "vorl0/strtools.h"

namespace fs = std::filesystem;

namespace
{

using namespace testsupport;

// A folder of its own for one test, with copies of the fixture modules under new names, so that
// their loading and unloading is the test's alone.
class ModuleCopies : public TempFolderTest
{
protected:
    ModuleCopies() : TempFolderTest("vorl0-modules-") {}

    // The copy's path without its suffix, as module names are given.
    std::string Copy(const char* fixture, const std::string& name)
    {
        fs::copy_file(TestsFolder() / (std::string(fixture) + os::kModuleSuffix),
                      m_Dir / (name + os::kModuleSuffix));
        return Utf8(m_Dir / name);
    }
};

TEST(PlatformModules, NamesTakeTheModuleSuffixAndTheExecutableFolderFirst)
{
    // Every one of these forms loads the same module, whether the extension is absent or different
    // and whether the folder part exists or not.
    const std::string withSuffix = std::string("module_plain") + os::kModuleSuffix;
    // "nowhere" exists in no search path: only the executable's folder has the file part.
    for (const char* name :
         {"module_plain", "module_plain.bin", "nowhere\\module_plain", "nowhere/module_plain.x"})
    {
        SCOPED_TRACE(name);
        // Preset to a non-zero value so the test sees the loader write 0 on success.
        uint32_t error = 1234;
        PlatModule_t module = Plat_LoadModule(name, &error);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(error, 0u);
        // Without asGiven the searched name's extension is ignored; with asGiven the name must
        // match the file name exactly, suffix included.
        EXPECT_EQ(Plat_FindModuleByName("module_plain", false, nullptr, nullptr), module);
        EXPECT_EQ(Plat_FindModuleByName("module_plain.anything", false, nullptr, nullptr), module);
        EXPECT_EQ(Plat_FindModuleByName(withSuffix.c_str(), true, nullptr, nullptr), module);
        EXPECT_TRUE(Plat_IsModuleLoaded("module_plain", false));
        EXPECT_FALSE(Plat_IsModuleLoaded("module_plain.bin", true)); // taken as it is
        Plat_UnloadModule(module);
    }
    uint32_t error = 0;
    // A name found in no search path yields kErrorModNotFound, while a name that is not valid
    // UTF-8 yields kErrorInvalidParameter.
    EXPECT_EQ(Plat_LoadModule("no_such_module_here", &error), nullptr);
    EXPECT_EQ(error, os::kErrorModNotFound);
    EXPECT_EQ(Plat_LoadModule("\xFF", &error), nullptr);
    EXPECT_EQ(error, os::kErrorInvalidParameter);
}

// A name with a folder part names one file: only the module loaded from that file is found, as the
// system's lookup resolves it (a relative folder from the current directory).
TEST_F(ModuleCopies, ANameWithAFolderFindsOnlyTheModuleLoadedFromThere)
{
    PlatModule_t module = Plat_LoadModule("module_plain", nullptr);
    ASSERT_NE(module, nullptr);
    // A second file of the same name now sits in the test's folder but stays unloaded, so a path
    // naming that folder must not find the loaded module.
    Copy("module_plain", "module_plain"); // the same file name elsewhere, not loaded
    // Turns a path into the backslash form that the folder-part cases use.
    const auto windowsForm = [](const fs::path& path)
    {
        std::string text = Utf8(path);
        std::replace(text.begin(), text.end(), '/', '\\');
        return text;
    };
    const std::string loadedFolder = windowsForm(TestsFolder());
    // fs::relative gives an empty path when no relative form exists.
    const std::string relativeFolder = windowsForm(fs::relative(TestsFolder(), fs::current_path()));
    const std::string suffix = os::kModuleSuffix;
    struct Case
    {
        std::string name;
        bool asGiven;
        bool found;
    };
    std::vector<Case> cases = {
        {"module_plain", false, true},
        {"module_plain" + suffix, true, true},
        {"nowhere\\module_plain", false, false},
        {"nowhere/module_plain", false, false},
        {"nowhere\\module_plain" + suffix, true, false},
        {loadedFolder + "\\module_plain", false, true},
        {loadedFolder + "\\module_plain.bin", false, true},
        {loadedFolder + "\\module_plain" + suffix, true, true},
        {windowsForm(m_Dir) + "\\module_plain", false, false},
        {windowsForm(m_Dir) + "\\module_plain" + suffix, true, false},
    };
    if (!relativeFolder.empty()) // none across drives
        cases.push_back({relativeFolder + "\\module_plain", false, true});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Only names whose folder part resolves to the tests folder, whether given in full,
        // relatively or not at all, find the module; the nonexistent folder and the copy's folder
        // do not.
        EXPECT_EQ(Plat_FindModuleByName(c.name.c_str(), c.asGiven, nullptr, nullptr),
                  c.found ? module : nullptr);
        EXPECT_EQ(Plat_IsModuleLoaded(c.name.c_str(), c.asGiven), c.found);
    }
    Plat_UnloadModule(module);
}

TEST(PlatformModules, BaseAndSizeSpanTheLoadedModule)
{
    PlatModule_t module = Plat_LoadModule("module_plain", nullptr);
    ASSERT_NE(module, nullptr);
    // Sentinels of 7 show that the outputs are written rather than left as they were.
    uint64_t base = 7;
    uint64_t size = 7;
    EXPECT_EQ(Plat_FindModuleByName("module_plain", false, &base, &size), module);
    const auto alpha = reinterpret_cast<uintptr_t>(Plat_GetModuleProcAddress(module, "FixtureAlpha"));
    ASSERT_NE(alpha, 0u);
    // The export's address must lie within [base, base + size).
    EXPECT_LE(base, alpha);
    EXPECT_LT(alpha, base + size);
    uint64_t onlySize = 7;
    // The outputs are independent: asking for the size alone reports the same value.
    EXPECT_EQ(Plat_FindModuleByName("module_plain", false, nullptr, &onlySize), module);
    EXPECT_EQ(onlySize, size);

    // A module that is not loaded: the outputs are zeroed all the same.
    base = size = 7;
    EXPECT_EQ(Plat_FindModuleByName("no_such_module_here", false, &base, &size), nullptr);
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(size, 0u);
    base = 7;
    // Even with asGiven and a name that is not valid UTF-8, the base output is still zeroed.
    EXPECT_EQ(Plat_FindModuleByName("\xFF", true, &base, nullptr), nullptr);
    EXPECT_EQ(base, 0u);
    Plat_UnloadModule(module);
}

TEST_F(ModuleCopies, LoadLibraryCheckDebugResults)
{
    // A path that is not valid UTF-8 returns kErrorInvalidParameter and leaves the output
    // untouched, whereas a missing file returns a non-zero error and sets the output to null.
    PlatModule_t sentinel = reinterpret_cast<PlatModule_t>(uintptr_t{0x1234});
    PlatModule_t module = sentinel;
    EXPECT_EQ(Plat_LoadLibraryCheckDebug("\xFF\xFE.dll", &module), os::kErrorInvalidParameter);
    EXPECT_EQ(module, sentinel);

    const std::string missing = Utf8(m_Dir / "missing.dll");
    EXPECT_NE(Plat_LoadLibraryCheckDebug(missing.c_str(), &module), 0u);
    EXPECT_EQ(module, nullptr);

    const std::string path = Copy("module_plain", "loaded") + os::kModuleSuffix;
    EXPECT_EQ(Plat_LoadLibraryCheckDebug(path.c_str(), &module), 0u);
    ASSERT_NE(module, nullptr);
    EXPECT_NE(Plat_GetModuleProcAddress(module, "FixtureBeta"), nullptr);
    Plat_UnloadModule(module);
}

// Any number of debug builds leave one named section, which names the process.
TEST_F(ModuleCopies, DebugBuildsAreMarkedByTheNamedSection)
{
    char name[64];
    // The section name ends in the process id as eight uppercase hex digits, so each process has a
    // name of its own.
    Str_snprintf(name, sizeof(name), "ORBEK-MODULE-DEBUG-%08X", os::GetCurrentProcessId());
    std::vector<PlatModule_t> modules;
    for (const char* copy : {"debug_one", "debug_two"})
    {
        PlatModule_t module = nullptr;
        const std::string path = Copy("module_debug", copy) + os::kModuleSuffix;
        ASSERT_EQ(Plat_LoadLibraryCheckDebug(path.c_str(), &module), 0u);
        ASSERT_NE(Plat_GetModuleProcAddress(module, "BuiltDebug"), nullptr);
        modules.push_back(module);
        // The named section is looked for only off the host.
        if (!kHost)
        {
            EXPECT_TRUE(testsupport::NamedSectionExists(name));
        }
    }
    for (PlatModule_t module : modules)
        Plat_UnloadModule(module);
    if (!kHost)
    {
        EXPECT_TRUE(testsupport::NamedSectionExists(name)); // open until the process ends
    }
}

TEST_F(ModuleCopies, GetProcAddressesFillsTheTableOrNothing)
{
    const char* names[] = {"FixtureAlpha", "FixtureGamma", "FixtureBeta"};
    struct Case
    {
        const char* what;
        const char* module; // fixture copied, or null for a missing module
        std::vector<uint32_t> flags;
        bool loads;
    };
    const Case cases[] = {
        {"optional export missing", "module_plain", {0, 1, 0}, true},
        {"required export missing", "module_plain", {0, 0, 1}, false},
        {"no flags: every export required", "module_plain", {}, false},
        {"module missing", nullptr, {1, 1, 1}, false},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string copyName = "table" + std::to_string(index++);
        const std::string path =
            (c.module ? Copy(c.module, copyName) : Utf8(m_Dir / copyName)) + os::kModuleSuffix;
        // Every slot starts non-null, so any zeroing on failure is visible.
        void* pointers[3] = {&index, &index, &index};
        // The byte counts must agree with the name count: three pointers and four bytes per flag,
        // while an empty flag list passes null and zero. A flag of 1 marks an export optional, so
        // the first case loads with FixtureGamma's slot null and the second fails on it.
        PlatModule_t module =
            Plat_GetProcAddresses(path.c_str(), 3, names, sizeof(pointers), pointers, c.flags.size() * 4,
                                  c.flags.empty() ? nullptr : c.flags.data(), false);
        EXPECT_EQ(module != nullptr, c.loads);
        const std::string fileName = copyName + os::kModuleSuffix;
        if (c.loads)
        {
            EXPECT_NE(pointers[0], nullptr);
            EXPECT_EQ(pointers[1], nullptr);
            EXPECT_EQ(pointers[2], Plat_GetModuleProcAddress(module, "FixtureBeta"));
            EXPECT_TRUE(Plat_IsModuleLoaded(fileName.c_str(), true));
            Plat_UnloadModule(module);
        }
        else
        {
            // Every slot zeroed, also those filled before the failure, and nothing left loaded.
            EXPECT_EQ(pointers[0], nullptr);
            EXPECT_EQ(pointers[1], nullptr);
            EXPECT_EQ(pointers[2], nullptr);
        }
        // After each case the module has been unloaded or was never left loaded, so its file name
        // reports not loaded.
        EXPECT_FALSE(Plat_IsModuleLoaded(fileName.c_str(), true));
    }

    // An empty table may come without arrays: a failed load has no slot to clear.
    const std::string missing = Utf8(m_Dir / "empty_table") + os::kModuleSuffix;
    EXPECT_EQ(Plat_GetProcAddresses(missing.c_str(), 0, nullptr, 0, nullptr, 0, nullptr, false), nullptr);
}

TEST(PlatformModules, GetProcAddressesFatalFormsEndTheProcess)
{
    struct Case
    {
        const char* form;
        const char* message;
    };
    const Case cases[] = {
        {"pointer-bytes", "Plat_GetProcAddresses: invalid pointer byte count\n"},
        {"pointer-count", "Plat_GetProcAddresses: different number of names and pointers\n"},
        {"flag-bytes", "Plat_GetProcAddresses: invalid flag byte count\n"},
        {"flag-count", "Plat_GetProcAddresses: different number of names and flags\n"},
        {"load", "Plat_GetProcAddresses: unable to load 'no_such_module_here.bin', error 126\n"},
        {"export", "Plat_GetProcAddresses: unable to find FixtureGamma in '"},
    };
    const std::string child = Utf8(TestsFolder() / (std::string("process_child") + kExeSuffix));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.form);
        // Each form makes the child give Plat_GetProcAddresses one inconsistent count, a missing
        // module or a missing export; the process must end with exit code 1 and that message.
        const testsupport::ChildResult result = testsupport::RunChild(child, {"get-proc-addresses", c.form});
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        std::string reported = result.out + result.err;
        std::erase(reported, '\r'); // a Windows console stream writes text-mode line ends
        EXPECT_NE(reported.find(c.message), std::string::npos) << reported;
        EXPECT_EQ(reported.find("returned"), std::string::npos);
    }
}

TEST(PlatformModules, Kernel32ExportsComeFromTheLoadedKernel32)
{
    void* entry = Plat_GetKernel32ProcAddress("GetCurrentProcessId");
    if (kHost)
    {
        EXPECT_EQ(entry, nullptr); // the host's stand-in kernel32 has only SetThreadDescription
        EXPECT_NE(Plat_GetKernel32ProcAddress("SetThreadDescription"), nullptr);
    }
    else
    {
        ASSERT_NE(entry, nullptr);
        // Calling the found export must give the same process id as the os layer reports.
        EXPECT_EQ(reinterpret_cast<uint32_t (*)()>(entry)(), os::GetCurrentProcessId());
    }
    EXPECT_EQ(Plat_GetKernel32ProcAddress("NoSuchExportAnywhere"), nullptr);
}

// The registry keeps one node per module, most recently asked for first, and gives each
// module's reference back when it unloads them all.
TEST_F(ModuleCopies, RegistryMovesTheLatestToTheFrontAndUnloadsAtTheEnd)
{
    const std::string a = Copy("module_plain", "registry_a");
    const std::string b = Copy("module_debug", "registry_b");
    const std::string c = Copy("module_plain", "registry_c");
    // Walks the registry's list from First through m_pNext and gives the node names in order.
    auto names = [](const CModuleRegistry& registry)
    {
        std::vector<std::string> list;
        for (const CModuleRegistry::Node_t* node = registry.First(); node; node = node->m_pNext)
            list.push_back(node->m_pszName);
        return list;
    };
    auto loaded = [](const std::string& name) { return Plat_IsModuleLoaded(name.c_str(), false); };
    {
        CModuleRegistry registry;
        // Mode 0 loads a module the process lacks, and each new node goes to the front, so b comes
        // before a.
        EXPECT_NE(registry.FindOrLoadExport(a.c_str(), "FixtureAlpha", 0), nullptr);
        EXPECT_NE(registry.FindOrLoadExport(b.c_str(), "BuiltDebug", 0), nullptr);
        EXPECT_EQ(names(registry), (std::vector<std::string>{b, a}));
        // Asking for a again, for another export, reuses its node and moves it to the front.
        void* beta = registry.FindOrLoadExport(a.c_str(), "FixtureBeta", 0);
        EXPECT_EQ(beta, Plat_GetModuleProcAddress(registry.First()->m_hModule, "FixtureBeta"));
        EXPECT_EQ(names(registry), (std::vector<std::string>{a, b}));
        // A missing export still moves its module's node to the front, although null is returned.
        EXPECT_EQ(registry.FindOrLoadExport(b.c_str(), "NoSuchExport", 0), nullptr);
        EXPECT_EQ(names(registry), (std::vector<std::string>{b, a}));

        // Mode 1 loads nothing: a module the process does not have gives null and no node.
        EXPECT_EQ(registry.FindOrLoadExport(c.c_str(), "FixtureAlpha", 1), nullptr);
        EXPECT_FALSE(loaded(c));
        EXPECT_EQ(names(registry).size(), 2u);
        // Once the process has c loaded, mode 1 finds it and adds a node at the front that holds a
        // reference of its own.
        PlatModule_t own = Plat_LoadModule(c.c_str(), nullptr);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(registry.FindOrLoadExport(c.c_str(), "FixtureAlpha", 1),
                  Plat_GetModuleProcAddress(own, "FixtureAlpha"));
        EXPECT_EQ(names(registry), (std::vector<std::string>{c, b, a}));
        Plat_UnloadModule(own);
        EXPECT_TRUE(loaded(a));
        EXPECT_TRUE(loaded(b));
        EXPECT_TRUE(loaded(c)); // the registry's reference
        // UnloadAll releases each node's reference and empties the list.
        registry.UnloadAll();
        EXPECT_EQ(registry.First(), nullptr);
    }
    // Once the registry's scope has ended, no copy remains loaded.
    EXPECT_FALSE(loaded(a));
    EXPECT_FALSE(loaded(b));
    EXPECT_FALSE(loaded(c));
}

TEST(ModuleRegistry, ProcessRegistryResolvesSystemEntryPoints)
{
    if (kHost)
        GTEST_SKIP() << "the host has no Kernel32.dll";
    // The process-wide registry resolves a system export in mode 0, and mode 1 then finds the same
    // address because the module is already loaded.
    void* entry = Plat_FindOrLoadModuleExport("Kernel32.dll", "TryEnterCriticalSection", 0);
    EXPECT_NE(entry, nullptr);
    EXPECT_EQ(Plat_FindOrLoadModuleExport("Kernel32.dll", "TryEnterCriticalSection", 1), entry);
}

} // namespace
