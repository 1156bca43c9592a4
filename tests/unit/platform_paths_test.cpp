#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_folder.h"
#include "vorl0/bufferstring.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"

namespace fs = std::filesystem;

namespace
{

using namespace testsupport;

// A path as the library writes it: '\\' separators.
std::string LibraryForm(const fs::path& path)
{
    std::string text = Utf8(path);
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// Paths compare without case on Windows.
std::string Comparable(std::string text)
{
    std::replace(text.begin(), text.end(), '/', '\\');
    if (!kHost)
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The lines "<label> <text>" that process_child prints, by label (the last one wins).
std::map<std::string, std::string> Items(const std::string& out)
{
    std::map<std::string, std::string> items;
    ForEachLabelledLine(out, [&](const std::string& label, const std::string& text) { items[label] = text; });
    return items;
}

class TempTree : public TempFolderTest
{
protected:
    TempTree() : TempFolderTest("vorl0-paths-") {}

    void Touch(const fs::path& file)
    {
        fs::create_directories(file.parent_path());
        std::FILE* f = std::fopen(file.string().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }

    // Copies the child program into folder and runs it there.
    testsupport::ChildResult RunChildIn(const fs::path& folder, const std::vector<std::string>& args,
                                        const testsupport::Environment& env = {})
    {
        fs::create_directories(folder);
        const fs::path program = folder / (std::string("process_child") + kExeSuffix);
        if (!fs::exists(program))
            fs::copy_file(TestsFolder() / (std::string("process_child") + kExeSuffix), program);
        return testsupport::RunChild(Utf8(program), args, env);
    }
};

TEST(PlatformPaths, ExecutablePathIsReadWholeAndNormalised)
{
    CBufferString raw;
    ASSERT_TRUE(Plat_GetExecutablePathRaw(raw));
    CBufferString named;
    Plat_GetModuleFilename(named);
    EXPECT_STREQ(raw.Get(), named.Get());
    const std::string path = raw.Get();
    EXPECT_NE(path.find("vorl0_tests"), std::string::npos);
    EXPECT_EQ(path.find('/'), std::string::npos);
    EXPECT_EQ(Comparable(path),
              Comparable(Utf8(fs::canonical(TestsFolder())) + "\\vorl0_tests" + kExeSuffix));

    CBufferString resolved;
    Plat_GetModuleFilenameNoSymlink(resolved);
    EXPECT_STREQ(resolved.Get(), raw.Get()); // no links on the way to the build folder
}

// Before the allocator exists the path is read into 2080 units on the stack; a longer path is a
// failure, never a cut path, and where the path is required it is fatal.
TEST_F(TempTree, ExecutablePathTooLongForTheEarlyBufferFails)
{
    const testsupport::ChildResult near = RunChildIn(m_Dir / "near", {"exe-path-early"});
    EXPECT_EQ(Items(near.out)["read"], "1 length " + std::to_string(LibraryForm(m_Dir / "near").size() +
                                                                    std::string("\\process_child").size() +
                                                                    std::string(kExeSuffix).size()));
    if (!kHost)
        GTEST_SKIP() << "Windows start-up cannot run an executable from a path this long";
    fs::path deep = m_Dir;
    while (Utf8(deep).size() < 2100)
        deep /= std::string(200, 'd');
    const testsupport::ChildResult early = RunChildIn(deep, {"exe-path-early"});
    EXPECT_EQ(early.exitCode, 0) << early.err;
    EXPECT_EQ(Items(early.out)["read"], "0 length 0");
    const testsupport::ChildResult fatal = RunChildIn(deep, {"exe-path-fatal"});
    EXPECT_EQ(fatal.exitCode, 1);
    EXPECT_NE(
        (fatal.out + fatal.err)
            .find("Plat_GetModuleFilenameNoSymlink: Unable to get executable filename (300 byte buffer)."),
        std::string::npos)
        << fatal.out << fatal.err;
}

TEST_F(TempTree, FileAttributesTellFoldersFilesAndMissingPaths)
{
    Touch(m_Dir / "file.txt");
    fs::create_directories(m_Dir / u8"d\u00E9j\u00E0");
    const int32_t folder = Plat_GetFileAttributes(Utf8(m_Dir / u8"d\u00E9j\u00E0").c_str());
    ASSERT_NE(folder, -1);
    EXPECT_TRUE(folder & 0x10);
    const int32_t file = Plat_GetFileAttributes(LibraryForm(m_Dir / "file.txt").c_str());
    ASSERT_NE(file, -1);
    EXPECT_FALSE(file & 0x10);
    EXPECT_EQ(Plat_GetFileAttributes(Utf8(m_Dir / "missing").c_str()), -1);
    EXPECT_EQ(Plat_GetFileAttributes("\xFF\xFE"), -1);
    EXPECT_EQ(Plat_GetFileAttributes(""), -1);
}

// A link is replaced by its target; the result ends in a separator only when the path did.
TEST_F(TempTree, ReparsePointsResolveToTheirTargets)
{
    fs::create_directories(m_Dir / "real");
    Touch(m_Dir / "real" / "file.txt");
    std::error_code error;
    fs::create_directory_symlink(m_Dir / "real", m_Dir / "link_dir", error);
    if (error)
        GTEST_SKIP() << "symbolic links cannot be made here: " << error.message();
    fs::create_symlink(m_Dir / "real" / "file.txt", m_Dir / "link_file");
    fs::create_directory_symlink("real", m_Dir / "relative_link");
    const std::string root = LibraryForm(m_Dir);
    struct Case
    {
        std::string path;
        bool result;
        std::string out;
    };
    const Case cases[] = {
        {root + "\\link_dir\\", true, root + "\\real\\"},
        {root + "\\link_dir", true, root + "\\real"},
        {root + "\\link_file", true, root + "\\real\\file.txt"},
        // A link relative to its folder names no drive or root: it stays as it is.
        {root + "\\relative_link", true, root + "\\relative_link"},
        {root + "\\real", false, root + "\\real"},
        {root + "\\missing\\", false, root + "\\missing\\"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        CBufferString out;
        EXPECT_EQ(Plat_ResolveReparsePoint(c.path.c_str(), out), c.result);
        EXPECT_EQ(Comparable(out.Get()), Comparable(c.out));
    }
}

// The game root is found once per process from where the executable is, so each tree is
// searched by a child copied into it.
TEST_F(TempTree, GameRootWalksEveryAncestorForEachPatternInTurn)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> files;   // below the tree
        std::vector<std::string> folders; // below the tree
        std::string exeFolder;            // below the tree
        std::string root;                 // below the tree; "<cwd>" for the working directory
    };
    const Case cases[] = {
        {"the farther vorl0.dll wins over a nearer game\\bin\\win64",
         {"bin/win64/vorl0.dll"},
         {"a/game/bin/win64"},
         "a/b",
         ""},
        {"vorl0.dll beside the executable's folder", {"a/bin/win64/vorl0.dll"}, {}, "a", "a"},
        {"game\\bin\\win64 wins over a nearer game\\bin",
         {},
         {"a/game/bin/win64", "a/b/game/bin"},
         "a/b/c",
         "a/game"},
        {"game\\bin alone", {}, {"a/game/bin"}, "a/b", "a/game"},
        {"a file named like the folder does not count", {"a/game/bin"}, {}, "a/b", "<cwd>"},
        {"nothing: the working directory", {}, {}, "a/b", "<cwd>"},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const fs::path tree = m_Dir / ("t" + std::to_string(index++));
        for (const std::string& file : c.files)
            Touch(tree / file);
        for (const std::string& folder : c.folders)
            fs::create_directories(tree / folder);
        fs::create_directories(tree / "cwd");
        const testsupport::ChildResult result =
            RunChildIn(tree / c.exeFolder, {"game-root"}, {{"VORL0_TEST_CWD", Utf8(tree / "cwd")}});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        std::map<std::string, std::string> items = Items(result.out);
        const fs::path expected = c.root == "<cwd>" ? tree / "cwd" : c.root.empty() ? tree : tree / c.root;
        EXPECT_EQ(Comparable(items["root"]), Comparable(Utf8(expected)));
        EXPECT_EQ(items["root-1"], items["root"]);
        EXPECT_EQ(items["root1"], "<null>");
    }
}

} // namespace
