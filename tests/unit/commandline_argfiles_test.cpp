/*
 * Tests the expansion of @name.txt argument files by running a copy of the child program in a
 * temporary tree and reading what it reports back. The fixture builds the tree with the child in
 * bin and a working folder named work, and passes that folder through VORL0_TEST_CWD. Parse
 * collects the child's labelled output lines into a Report. Each case writes its files, runs the
 * child, compares the arguments, loaded-file list and debugger output, then deletes its files. Two
 * further tests call CCommandLine::LoadParameterFile directly under test hooks.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/hooks.h"
#include "support/temp_folder.h"
#include "vorl0/commandline.h"
#include "vorl0/commandline_internal.h"

namespace fs = std::filesystem;

namespace
{

using namespace testsupport;

void WriteFile(const fs::path& path, const std::string& text)
{
    // Creates missing parent folders first, since cases place files in subfolders such as
    // work/sub. Binary mode keeps "\r\n" line ends exactly as written.
    fs::create_directories(path.parent_path());
    std::FILE* file = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

// What the child reports: the arguments after its action, the loaded-files string and what went
// to the debugger output ('|' for line ends).
struct Report
{
    std::string exe;
    std::vector<std::string> args;
    std::string files;
    std::string debug;
};

Report Parse(const std::string& out)
{
    Report report;
    // Labels other than these four are ignored. Each arg line appends one argument in order, while
    // a repeated exe, files or debug label keeps only its last text.
    ForEachLabelledLine(out,
                        [&](const std::string& label, const std::string& text)
                        {
                            if (label == "exe")
                                report.exe = text;
                            else if (label == "arg")
                                report.args.push_back(text);
                            else if (label == "files")
                                report.files = text;
                            else if (label == "debug")
                                report.debug = text;
                        });
    return report;
}

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    // Steps past each inserted text, so a replacement that contains from is not replaced again.
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// A tree with the child program in "bin" and the working directory "work".
class ArgumentFiles : public TempFolderTest
{
protected:
    ArgumentFiles() : TempFolderTest("vorl0-argfiles-") {}

    void SetUp() override
    {
        TempFolderTest::SetUp();
        fs::create_directories(m_Dir / "work");
        fs::create_directories(m_Dir / "bin");
        const std::string program = std::string("process_child") + kExeSuffix;
        // The child is copied into the tree, so searches beside the executable and in its parent
        // folders stay inside the temporary tree.
        fs::copy_file(TestsFolder() / program, m_Dir / "bin" / program);
    }

    Report Run(const std::vector<std::string>& args, testsupport::Environment env = {})
    {
        // The first argument selects the child's argument-files action, and the child reports only
        // the arguments after it.
        std::vector<std::string> all = {"argument-files"};
        all.insert(all.end(), args.begin(), args.end());
        // Appended to the caller's environment, so every run works in the work folder.
        env.emplace_back("VORL0_TEST_CWD", Utf8(m_Dir / "work"));
        const testsupport::ChildResult result = testsupport::RunChild(
            Utf8(m_Dir / "bin" / (std::string("process_child") + kExeSuffix)), all, env);
        // A non-zero exit is reported with the child's error output, but its output is still
        // parsed.
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return Parse(result.out);
    }
};

TEST_F(ArgumentFiles, ExpandIntoTheCommandLine)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> files; // below the tree
        testsupport::Environment env;
        std::vector<std::string> expected;
        std::string loaded; // "{top}": the tree as the child names it
        std::string debug;
    };
    std::string chain;
    for (int i = 1; i <= 10; ++i)
        chain += "-d" + std::to_string(i) + " ";
    std::vector<std::pair<std::string, std::string>> chainFiles;
    // Ten files in which dN.txt holds -dN and names dN+1.txt, a chain longer than the nesting
    // limit. d11.txt is never written.
    for (int i = 1; i <= 10; ++i)
        chainFiles.push_back({"work/d" + std::to_string(i) + ".txt",
                              "-d" + std::to_string(i) + " @d" + std::to_string(i + 1) + ".txt"});
    // Loaded names appear as written, joined by ", ". A file that is not loaded leaves its @
    // argument in place. In the nesting cases, the first file name that is already loaded, or that
    // lies too deep, stays a literal argument. With the autoargs variable set, the autoargs file
    // is found under game\..\autoargs at the tree's top, and its arguments come after all others.
    const Case cases[] = {
        {"two lines",
         {"-x", "@cfg.txt", "-y"},
         {{"work/cfg.txt", "-a\n-b 5\n"}},
         {},
         {"-x", "-a", "-b", "5", "-y"},
         "cfg.txt",
         ""},
        {"comments and line ends",
         {"@cfg.txt"},
         {{"work/cfg.txt", "//-skipped\r\n-a//kept\r\n\r\n \"q r\"\r\n// -also skipped\n//\n-z"}},
         {},
         {"-a//kept", "q r", "-z"},
         "cfg.txt",
         ""},
        {"not a .txt name, and a lone @",
         {"@cfg.cfg", "@", "@.tx"},
         {{"work/cfg.cfg", "-a"}},
         {},
         {"@cfg.cfg", "@", "@.tx"},
         "",
         ""},
        {"missing file",
         {"@nofile.txt", "-a"},
         {},
         {},
         {"@nofile.txt", "-a"},
         "",
         "Parameter file 'nofile.txt' not found, skipping...|"},
        {"nesting looks beside the naming file first",
         {"@cfg.txt"},
         {{"work/cfg.txt", "-a @sub/inner.txt -z"},
          {"work/sub/inner.txt", "-b @deeper.txt"},
          {"work/sub/deeper.txt", "-c"},
          {"work/deeper.txt", "-wrong"}},
         {},
         {"-a", "-b", "-c", "-z"},
         "cfg.txt, sub/inner.txt, deeper.txt",
         ""},
        {"two files in a row",
         {"@one.txt", "@two.txt"},
         {{"work/one.txt", "1"}, {"work/two.txt", "2"}},
         {},
         {"1", "2"},
         "one.txt, two.txt",
         ""},
        {"a file naming itself is not expanded again",
         {"@self.txt"},
         {{"work/self.txt", "-s @self.txt"}},
         {},
         {"-s", "@self.txt"},
         "self.txt",
         ""},
        {"two files naming each other",
         {"@a.txt"},
         {{"work/a.txt", "-a @b.txt"}, {"work/b.txt", "-b @a.txt"}},
         {},
         {"-a", "-b", "@a.txt"},
         "a.txt, b.txt",
         ""},
        {"nesting stops eight files deep",
         {"@d1.txt"},
         chainFiles,
         {},
         {"-d1", "-d2", "-d3", "-d4", "-d5", "-d6", "-d7", "-d8", "@d9.txt"},
         "d1.txt, d2.txt, d3.txt, d4.txt, d5.txt, d6.txt, d7.txt, d8.txt",
         ""},
        {"the executable's folder, and game below its parents",
         {"@exe.txt", "@parent.txt", "@cwdgame.txt"},
         {{"bin/exe.txt", "-e"}, {"game/parent.txt", "-p"}, {"work/game/cwdgame.txt", "-g"}},
         {},
         {"-e", "-p", "-g"},
         "exe.txt, parent.txt, cwdgame.txt",
         ""},
        {"autoargs follow everything",
         {"-x", "@cfg.txt"},
         {{"work/cfg.txt", "-c"}, {"autoargs/process_child.txt", "-auto 1"}},
         {{"autoargs", "1"}},
         {"-x", "-c", "-auto", "1"},
         "cfg.txt, {top}\\game\\..\\autoargs\\process_child.txt",
         "Found Application AutoArgs file '{top}\\game\\..\\autoargs\\process_child.txt'|"},
        {"autoargs off with -noautoargs",
         {"-noautoargs"},
         {{"autoargs/process_child.txt", "-auto"}},
         {{"autoargs", ""}},
         {"-noautoargs"},
         "",
         ""},
        {"autoargs off with a leading part of -noautoargs",
         {"-NOAUTO"},
         {{"autoargs/process_child.txt", "-auto"}},
         {{"autoargs", "1"}},
         {"-NOAUTO"},
         "",
         ""},
        {"autoargs only with the variable",
         {"-x"},
         {{"autoargs/process_child.txt", "-auto"}},
         {},
         {"-x"},
         "",
         ""},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        for (const auto& [path, text] : c.files)
            WriteFile(m_Dir / path, text);
        const Report report = Run(c.args, c.env);
        // The child names its executable with backslashes. Everything before "\bin\" is the tree's
        // top, which replaces {top} in the expected strings.
        const std::string top = report.exe.substr(0, report.exe.rfind("\\bin\\"));
        EXPECT_EQ(report.args, c.expected);
        EXPECT_EQ(report.files, Replace(c.loaded, "{top}", top));
        EXPECT_EQ(report.debug, Replace(c.debug, "{top}", top));
        // Removes this case's files so later cases cannot find them in the tree.
        for (const auto& [path, text] : c.files)
            fs::remove(m_Dir / path);
        ++index;
    }
}

// All files of one command line share 32768 bytes: a longer file is cut, and a file for whose
// path no room is left is not read.
TEST_F(ArgumentFiles, SharedBufferCutsAndRefuses)
{
    // 40000 bytes of x exceed the 32768-byte shared buffer, so this read is cut. No room is then
    // left for small.txt, which stays a literal argument.
    WriteFile(m_Dir / "work" / "big.txt", "-big " + std::string(40000, 'x'));
    WriteFile(m_Dir / "work" / "small.txt", "-small");
    const Report report = Run({"@big.txt", "@small.txt"});
    ASSERT_EQ(report.args.size(), 3u);
    EXPECT_EQ(report.args[0], "-big");
    EXPECT_EQ(report.args[1].find_first_not_of('x'), std::string::npos);
    EXPECT_GT(report.args[1].size(), 32000u);
    // The cut argument fills most of the buffer, but less than 32768 minus the 5 bytes of "-big "
    // before it.
    EXPECT_LT(report.args[1].size(), 32768u - 5u);
    EXPECT_EQ(report.args[2], "@small.txt");
    EXPECT_EQ(report.files, "big.txt, small.txt");
    EXPECT_EQ(report.debug, "Error reading args file|");
}

TEST(ArgumentFileSearch, NamesMustEndInTxt)
{
    testsupport::ScopedHooks hooks;
    // Starts non-empty to show that a refused name clears the found-path output.
    char found[260] = "stale";
    for (const char* name : {"cfg", ".tx", "cfg.txt.bak", "a.TXT_"})
    {
        SCOPED_TRACE(name);
        // Every name fails the ending check, including "cfg.txt.bak", which contains ".txt", and
        // "a.TXT_". The length passed is the name's own.
        EXPECT_EQ(CCommandLine::LoadParameterFile(name, static_cast<int>(std::strlen(name)), nullptr, found,
                                                  sizeof(found)),
                  nullptr);
        EXPECT_STREQ(found, "");
    }
    EXPECT_EQ(hooks.m_DebuggerOutput, ""); // ignored without a word
    // The upper-case .TXT ending passes the name check, so the search runs and, finding nothing,
    // writes the not-found line.
    EXPECT_EQ(CCommandLine::LoadParameterFile("nowhere_at_all.TXT", 18, nullptr, found, sizeof(found)),
              nullptr);
    EXPECT_EQ(hooks.m_DebuggerOutput, "Parameter file 'nowhere_at_all.TXT' not found, skipping...\n");
}

} // namespace
