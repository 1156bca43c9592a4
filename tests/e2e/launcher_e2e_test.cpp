// The launcher as a whole process, run from a temporary copy of the build's bin folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/image_exports.h"
#include "vorl0/os/os.h"

namespace fs = std::filesystem;

namespace
{

#if defined(_WIN32)
constexpr char kExeSuffix[] = ".exe";
constexpr bool kHost = false;
#else
constexpr char kExeSuffix[] = "";
constexpr bool kHost = true;
#endif

std::string Module(const std::string& name)
{
    return name + os::kModuleSuffix;
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    if (start < text.size())
        parts.push_back(text.substr(start));
    return parts;
}

std::string Utf8(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

bool SamePath(const fs::path& a, const fs::path& b)
{
    std::string left = fs::absolute(a).lexically_normal().generic_string();
    std::string right = fs::absolute(b).lexically_normal().generic_string();
    if (!kHost) // file names compare without case on Windows
    {
        for (std::string* text : {&left, &right})
            for (char& c : *text)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return left == right;
}

struct Box
{
    std::string caption;
    std::string text;
};

class LauncherE2E : public testing::Test
{
protected:
    void SetUp() override
    {
        m_Tests = fs::path(testsupport::ExecutableFolder());
        m_Bin = m_Tests.parent_path() / "bin";
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        m_Dir = fs::temp_directory_path() /
                (std::string("vorl0-e2e-") + info->name() + "." + testsupport::RunTag());
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir);
        for (const std::string& file :
             {std::string("launcher") + kExeSuffix, Module("vorl0"), Module("rizovo2")})
            fs::copy_file(m_Bin / file, m_Dir / file);
        for (const char* twin : {"launcher_recording", "launcher_traced"})
            fs::copy_file(m_Tests / (twin + std::string(kExeSuffix)),
                          m_Dir / (twin + std::string(kExeSuffix)));
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_Dir, ignored);
    }

    // Runs the launcher itself, then its recording twin for the message boxes.
    testsupport::ChildResult Run(const std::vector<std::string>& args, std::vector<Box>* boxes = nullptr,
                                 const testsupport::Environment& env = {})
    {
        testsupport::ChildResult real =
            testsupport::RunChild((m_Dir / ("launcher" + std::string(kExeSuffix))).string(), args, env);
        const fs::path log = m_Dir / "boxes.log";
        fs::remove(log);
        testsupport::Environment recordingEnv = env;
        recordingEnv.emplace_back("VORL0_TEST_BOX_LOG", log.string());
        testsupport::ChildResult recorded = testsupport::RunChild(
            (m_Dir / ("launcher_recording" + std::string(kExeSuffix))).string(), args, recordingEnv);
        EXPECT_EQ(recorded.exitCode, real.exitCode);
        EXPECT_EQ(recorded.err, real.err);
        if (boxes)
        {
            for (const std::string& record : Split(testsupport::ReadFile(log.string()), '\x1e'))
            {
                const size_t split = record.find('\x1f');
                boxes->push_back({record.substr(0, split), record.substr(split + 1)});
            }
        }
        return real;
    }

    fs::path m_Tests, m_Bin, m_Dir;
};

TEST_F(LauncherE2E, HandsTheProcessToTheEngine)
{
    std::vector<Box> boxes;
    const testsupport::ChildResult result = Run({"-a", "b c"}, &boxes);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(boxes.empty());

    std::string out = result.out;
    std::erase(out, '\r'); // a Windows console stream writes text-mode line ends
    const std::vector<std::string> lines = Split(out, '\n');
    ASSERT_EQ(lines.size(), 6u) << result.out;
    EXPECT_EQ(lines[0], "command line: -a \"b c\"");
    EXPECT_EQ(lines[1], "show command: 10");
    const std::string folderPrefix = "executable folder: ";
    ASSERT_EQ(lines[2].rfind(folderPrefix, 0), 0u);
    const fs::path folder = lines[2].substr(folderPrefix.size());
    EXPECT_TRUE(folder.is_absolute()) << folder;
    EXPECT_TRUE(SamePath(folder, m_Dir)) << folder;
    EXPECT_EQ(lines[3], "game name: vesh");
    EXPECT_EQ(lines[4].rfind("expanded command line: ", 0), 0u);
    EXPECT_TRUE(lines[4].ends_with(" -a \"b c\"")) << lines[4];
    EXPECT_EQ(lines[5], "argument files: ");
}

// An "@" file beside the launcher: the engine sees the command line with the file's arguments in
// place of the "@" argument, as the core module expanded it.
TEST_F(LauncherE2E, ArgumentFileBesideTheLauncherExpands)
{
    {
        std::FILE* file = std::fopen((m_Dir / "demo.txt").string().c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("// the demonstration's arguments\r\n-from_file 1\r\n\"two words\"\r\n", file);
        std::fclose(file);
    }
    const testsupport::ChildResult result = Run({"-a", "@demo.txt", "-z"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::string out = result.out;
    std::erase(out, '\r');
    const std::vector<std::string> lines = Split(out, '\n');
    ASSERT_EQ(lines.size(), 6u) << result.out;
    EXPECT_EQ(lines[0], "command line: -a @demo.txt -z");
    EXPECT_TRUE(lines[4].ends_with(" -a -from_file 1 \"two words\" -z")) << lines[4];
    EXPECT_EQ(lines[5], "argument files: demo.txt");
}

// An engine module built against public/ alone and linked against the core module uses every
// service an engine needs through the module, and the launcher ends as after any engine.
TEST_F(LauncherE2E, EngineBuiltAgainstThePublicHeadersRuns)
{
    fs::remove(m_Dir / Module("rizovo2"));
    fs::copy_file(m_Tests / Module("engine_face"), m_Dir / Module("rizovo2"));
    const testsupport::ChildResult result = testsupport::RunChild(
        (m_Dir / ("launcher" + std::string(kExeSuffix))).string(), {"-face_jobs", "3000"});
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    std::string out = result.out;
    std::erase(out, '\r');
    EXPECT_EQ(out.find("check failed"), std::string::npos) << out;
    EXPECT_NE(out.find("engine face: all checks passed (3000 jobs)\n"), std::string::npos) << out;
}

TEST_F(LauncherE2E, MissingCoreModuleFailsBothAttempts)
{
    fs::remove(m_Dir / Module("vorl0"));
    std::vector<Box> boxes;
    const testsupport::ChildResult result = Run({}, &boxes);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");

    ASSERT_EQ(boxes.size(), 4u);
    const std::string loadPrefix = "Failed to load the vorl0 DLL.\n\nPath: \"";
    const std::string loadMiddle = "\\" + Module("vorl0") + "\"\n\nError: (0x0000007e) ";
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        const Box& load = boxes[attempt * 2];
        const Box& summary = boxes[attempt * 2 + 1];
        EXPECT_EQ(load.caption, "Launcher Error");
        EXPECT_EQ(load.text.rfind(loadPrefix, 0), 0u) << load.text;
        const size_t middle = load.text.find(loadMiddle);
        ASSERT_NE(middle, std::string::npos) << load.text;
        EXPECT_GT(load.text.size(), middle + loadMiddle.size()); // the system's description follows
        if (kHost)
        {
            EXPECT_EQ(load.text.substr(middle + loadMiddle.size()),
                      "The specified module could not be found.\r\n");
        }
        EXPECT_EQ(summary.caption, "Launcher Error");
        EXPECT_EQ(summary.text, "Failed to load vorl0");
    }
    EXPECT_EQ(result.err, "Launcher Error: " + boxes[0].text + "\nLauncher Error: Failed to load vorl0\n" +
                              "Launcher Error: " + boxes[2].text +
                              "\nLauncher Error: Failed to load vorl0\n");
}

TEST_F(LauncherE2E, MissingEngineModuleIsReported)
{
    fs::remove(m_Dir / Module("rizovo2"));
    std::vector<Box> boxes;
    const testsupport::ChildResult result = Run({}, &boxes);
    EXPECT_EQ(result.exitCode, 1);
    ASSERT_EQ(boxes.size(), 1u);
    const std::string expected = "Unable to load module \"rizovo2\"\n\nError: (0x0000007e) ";
    EXPECT_EQ(boxes[0].text.rfind(expected, 0), 0u) << boxes[0].text;
    EXPECT_GT(boxes[0].text.size(), expected.size());
    EXPECT_EQ(result.err, "Launcher Error: " + boxes[0].text + "\n");
}

TEST_F(LauncherE2E, EngineWithoutEntryPointFailsSilently)
{
    fs::remove(m_Dir / Module("rizovo2"));
    fs::copy_file(m_Tests / Module("engine_no_entry"), m_Dir / Module("rizovo2"));
    std::vector<Box> boxes;
    const testsupport::ChildResult result = Run({}, &boxes);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(boxes.empty());
}

// A folder that fits the path buffer but not 260 bytes of UTF-8 is reported, and the engine still
// runs, handed an empty folder.
TEST_F(LauncherE2E, Utf8FolderTooLong)
{
    std::u8string accented;
    for (int i = 0; i < 60; ++i)
        accented += u8"\u00E9"; // one UTF-16 unit, two UTF-8 bytes
    const fs::path deep = m_Dir / fs::path(accented) / fs::path(accented);
    fs::create_directories(deep);
    for (const std::string& file :
         {std::string("launcher_recording") + kExeSuffix, Module("vorl0"), Module("rizovo2")})
        fs::copy_file(m_Dir / file, deep / file);
    ASSERT_LT(deep.u16string().size() + 24, 260u);
    ASSERT_GT(deep.u8string().size(), 260u);

    const fs::path log = m_Dir / "deep-boxes.log";
    const testsupport::ChildResult result =
        testsupport::RunChild(Utf8(deep / ("launcher_recording" + std::string(kExeSuffix))), {},
                              {{"VORL0_TEST_BOX_LOG", log.string()}});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(testsupport::ReadFile(log.string()), "Launcher Error\x1fUnable to convert path\x1e");
    EXPECT_EQ(result.err, "Launcher Error: Unable to convert path\n");
    std::string out = result.out;
    std::erase(out, '\r');
    EXPECT_NE(out.find("\nexecutable folder: \ngame name: vesh\n"), std::string::npos) << out;
}

// The product is a 64-bit Windows program of the GUI subsystem: it opens no console of its own.
TEST_F(LauncherE2E, LauncherIsAnX64GuiProgram)
{
    if (kHost)
        GTEST_SKIP() << "a Windows executable header exists only on win64";
    const std::string image = testsupport::ReadFile((m_Bin / "launcher.exe").string());
    ASSERT_GT(image.size(), 0x400u);
    auto read16 = [&](size_t at) { return uint16_t(uint8_t(image[at]) | uint8_t(image[at + 1]) << 8); };
    const size_t pe = read16(0x3C) | size_t(read16(0x3E)) << 16;
    ASSERT_LT(pe + 24 + 70, image.size());
    EXPECT_EQ(image.substr(pe, 4), std::string("PE\0\0", 4));
    EXPECT_EQ(read16(pe + 4), 0x8664);  // machine: x64
    EXPECT_EQ(read16(pe + 24), 0x20B);  // optional header of a 64-bit image
    EXPECT_EQ(read16(pe + 24 + 68), 2); // subsystem: Windows GUI
}

// A stand-in core module drives the paths the real one never takes: an engine that is already
// loaded must not be loaded again, a load failure that leaves the code at 0 still shows an error
// line, and a missing export fails each attempt.
TEST_F(LauncherE2E, CoreModuleAnswersDecideTheHandOff)
{
    fs::remove(m_Dir / Module("vorl0"));
    fs::copy_file(m_Tests / Module("core_stub"), m_Dir / Module("vorl0"));
    const std::string codeZero = "Unable to load module \"rizovo2\"\n\nError: (0x00000000) ";
    struct Case
    {
        const char* mode;
        int exitCode;
        const char* out;
        std::vector<std::string> boxPrefixes; // each box text starts with its prefix
        bool systemTextFollows;               // and then has the system's text for the code
    };
    const Case cases[] = {
        {"engine-loaded", 0, "stub engine: vesh, 10, -x\n", {}, false},
        {"load-fails-zero", 1, "", {codeZero}, true},
        {"no-find-export", 1, "", {"Failed to load vorl0", "Failed to load vorl0"}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mode);
        std::vector<Box> boxes;
        const testsupport::ChildResult result = Run({"-x"}, &boxes, {{"VORL0_TEST_CORE_STUB", c.mode}});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        std::string out = result.out;
        std::erase(out, '\r');
        EXPECT_EQ(out, c.out);
        ASSERT_EQ(boxes.size(), c.boxPrefixes.size());
        std::string err;
        for (size_t i = 0; i < boxes.size(); ++i)
        {
            EXPECT_EQ(boxes[i].caption, "Launcher Error");
            EXPECT_EQ(boxes[i].text.rfind(c.boxPrefixes[i], 0), 0u) << boxes[i].text;
            if (c.systemTextFollows)
            {
                EXPECT_GT(boxes[i].text.size(), c.boxPrefixes[i].size());
            }
            else
            {
                EXPECT_EQ(boxes[i].text, c.boxPrefixes[i]);
            }
            err += "Launcher Error: " + boxes[i].text + "\n";
        }
        EXPECT_EQ(result.err, err);
        if (kHost && c.systemTextFollows)
        {
            EXPECT_EQ(boxes[0].text, codeZero + "The operation completed successfully.\r\n");
        }
    }
}

// A path that fills the whole 260-unit buffer was cut, and a core-module path that does not fit
// would be cut too: either way the launcher must fail the attempt rather than load a module from
// some ancestor folder.
TEST_F(LauncherE2E, TooLongPathsFailInsteadOfLoadingACutName)
{
    if (!kHost)
        GTEST_SKIP() << "Windows start-up cannot run an executable from a path this long";
    struct Case
    {
        const char* what;
        size_t folderLength;
        const char* exeName;
    };
    const Case cases[] = {
        {"executable path longer than the buffer", 300, "launcher_recording"},
        {"executable path fits, core-module path does not", 252, "l"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::path deep = m_Dir / (std::string("deep-") + c.exeName);
        while (deep.string().size() < c.folderLength - 2)
            deep /= "d";
        deep = fs::path(deep.string() + std::string(c.folderLength - deep.string().size(), 'x'));
        ASSERT_EQ(deep.string().size(), c.folderLength);
        fs::create_directories(deep);
        fs::copy_file(m_Dir / "launcher_recording", deep / c.exeName);
        for (const std::string& file : {Module("vorl0"), Module("rizovo2")})
            fs::copy_file(m_Dir / file, deep / file);

        const fs::path log = deep / "boxes.log";
        const testsupport::ChildResult result =
            testsupport::RunChild((deep / c.exeName).string(), {}, {{"VORL0_TEST_BOX_LOG", log.string()}});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        std::vector<std::string> texts;
        for (const std::string& record : Split(testsupport::ReadFile(log.string()), '\x1e'))
            texts.push_back(record.substr(record.find('\x1f') + 1));
        EXPECT_EQ(texts, (std::vector<std::string>{"Failed to locate ", "Failed to load vorl0",
                                                   "Failed to locate ", "Failed to load vorl0"}));
        EXPECT_EQ(result.err, "Launcher Error: Failed to load vorl0\nLauncher Error: Failed to load vorl0\n");
    }
}

// ---- start-up and shutdown -------------------------------------------------------------------

// Rows of the start-up table whose initialiser registers no at-exit thunk.
bool RowHasNoThunk(int row)
{
    return row == 6 || row == 8 || row == 12 || row == 14 || row == 16 || row == 17 || row == 19 ||
           row == 22 || row == 23 || (row >= 26 && row <= 32) || row == 49 || row == 56;
}

constexpr int kRows = 58;
constexpr char kChannels[] = "channels LOADING|General|Assert|Console|Developer|DeveloperConsole|"
                             "DeveloperVerbose|Symbols|ToolsStallMonitor|Stack unwinding";

std::vector<std::string> Lines(std::string text)
{
    std::erase(text, '\r');
    return Split(text, '\n');
}

// The traced launcher (tests/fixtures/startup_trace.cpp) shows every row's initialiser in the
// table's order before WinMain, the library's channels with ids in the order of their rows, and
// after WinMain the rows' thunks in exact reverse, then the root's holders from the seventh to the
// first. "-clearassertstate" has deleted the ignore file beside the executable before WinMain.
TEST_F(LauncherE2E, StartUpRunsTheTableAndExitRunsItsThunksInReverse)
{
    const fs::path ignoreFile = m_Dir / "ignored_assertions.txt";
    {
        std::FILE* file = std::fopen(ignoreFile.string().c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("version 1\n", file);
        std::fclose(file);
    }
    const testsupport::ChildResult result = testsupport::RunChild(
        (m_Dir / ("launcher_traced" + std::string(kExeSuffix))).string(),
        {"-clearassertstate", "-spew_detailed_cpu_info"}, {{"VORL0_TEST_TRACE_PROBE", ignoreFile.string()}});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");

    std::vector<std::string> expected;
    for (int row = 1; row <= kRows; ++row)
        expected.push_back("row " + std::to_string(row));
    expected.insert(expected.end(), {"main", kChannels, "probe absent"});
    const size_t engineLines = 6;
    expected.insert(expected.end(), engineLines, "<engine>");
    expected.push_back("exit");
    for (int row = kRows; row >= 1; --row)
    {
        if (!RowHasNoThunk(row))
            expected.push_back("thunk " + std::to_string(row));
    }
    for (int holder = 7; holder >= 1; --holder)
        expected.push_back("holder " + std::to_string(holder));

    std::vector<std::string> lines = Lines(result.out);
    // The engine's own report sits where WinMain ran; the start-up spew of the CPU information was
    // dropped, since "General" did not exist yet at the CPU information's row.
    const auto engine =
        std::find(lines.begin(), lines.end(), "command line: -clearassertstate -spew_detailed_cpu_info");
    ASSERT_NE(engine, lines.end()) << result.out;
    ASSERT_GE(size_t(lines.end() - engine), engineLines);
    std::fill_n(engine, engineLines, "<engine>");
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(result.out.find("CPU information"), std::string::npos);
}

// Plat_EndProcess runs no thunk: the process ends with its code after the start-up, and nothing
// of the shutdown is traced.
TEST_F(LauncherE2E, EndProcessRunsNoThunk)
{
    const testsupport::ChildResult result =
        testsupport::RunChild((m_Dir / ("launcher_traced" + std::string(kExeSuffix))).string(), {},
                              {{"VORL0_TEST_TRACE_END_PROCESS", "1"}});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> expected;
    for (int row = 1; row <= kRows; ++row)
        expected.push_back("row " + std::to_string(row));
    expected.insert(expected.end(), {"main", kChannels});
    EXPECT_EQ(Lines(result.out), expected);
}

// The launcher exports its build-property query and the two driver words, read from the file; the
// words are initialised data holding 1. The host's launcher also exports the global allocation
// operators, which replace the process's own, and what the sanitizer runtime asks for.
TEST_F(LauncherE2E, LauncherExportsExactlyThreeSymbols)
{
    const std::string image =
        testsupport::ReadFile((m_Bin / ("launcher" + std::string(kExeSuffix))).string());
    std::vector<std::string> names;
    for (const testsupport::ImageExport& symbol : testsupport::ReadImageExports(image))
    {
        const bool runtimeOwn = symbol.name.rfind("_Znw", 0) == 0 || symbol.name.rfind("_Zna", 0) == 0 ||
                                symbol.name.rfind("_Zdl", 0) == 0 || symbol.name.rfind("_Zda", 0) == 0 ||
                                symbol.name.rfind("__asan_", 0) == 0 || symbol.name.rfind("__ubsan_", 0) == 0;
        if (kHost && runtimeOwn)
            continue;
        names.push_back(symbol.name);
        if (symbol.name == "NvOptimusEnablement" || symbol.name == "AmdPowerXpressRequestHighPerformance")
        {
            SCOPED_TRACE(symbol.name);
            ASSERT_TRUE(symbol.fileOffset.has_value());
            ASSERT_LE(*symbol.fileOffset + 4, image.size());
            int32_t word = 0;
            std::memcpy(&word, image.data() + *symbol.fileOffset, sizeof(word));
            EXPECT_EQ(word, 1);
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"AmdPowerXpressRequestHighPerformance",
                                               "BinaryProperties_GetValue", "NvOptimusEnablement"}));
}

// What bin/ holds is what a user ships: no debug sections and no symbol table, only a debug link,
// the build id of the image's debug directory, which names the file under the build's debug folder
// that keeps the symbols and lines (where a debugger told of that folder looks for it).
TEST_F(LauncherE2E, ShippedBinariesCarryOnlyADebugLink)
{
    if (kHost)
        GTEST_SKIP()
            << "the host build is not shipped; it keeps its debug sections for the sanitizers' reports";
    const fs::path debugFolder = m_Bin.parent_path() / "debug";
    // Every binary of a shipped kind, also one the build starts to put there later.
    std::vector<std::string> shipped;
    for (const fs::directory_entry& entry : fs::directory_iterator(m_Bin))
    {
        std::string extension = entry.path().extension().string();
        for (char& c : extension)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (entry.is_regular_file() && (extension == ".exe" || extension == ".dll"))
            shipped.push_back(entry.path().filename().string());
    }
    for (const std::string& file : {std::string("launcher") + kExeSuffix, Module("vorl0"), Module("rizovo2")})
        EXPECT_NE(std::find(shipped.begin(), shipped.end(), file), shipped.end()) << file;
    auto hasSection = [](const std::vector<testsupport::ImageSection>& sections, const char* name)
    {
        return std::any_of(sections.begin(), sections.end(),
                           [&](const testsupport::ImageSection& section)
                           { return section.name == name && section.size > 0; });
    };
    for (const std::string& file : shipped)
    {
        SCOPED_TRACE(file);
        const std::string image = testsupport::ReadFile((m_Bin / file).string());
        const std::vector<testsupport::ImageSection> sections = testsupport::ReadImageSections(image);
        ASSERT_FALSE(sections.empty());
        for (const testsupport::ImageSection& section : sections)
        {
            EXPECT_NE(section.name.rfind(".debug", 0), 0u) << section.name;
            EXPECT_NE(section.name.rfind(".zdebug", 0), 0u) << section.name;
            EXPECT_LE(section.name.size(), 8u)
                << "a long section name needs a string table: " << section.name;
        }
        const std::optional<testsupport::PeSymbolTable> symbols = testsupport::ReadPeSymbolTable(image);
        ASSERT_TRUE(symbols.has_value());
        EXPECT_EQ(symbols->fileOffset, 0u);
        EXPECT_EQ(symbols->count, 0u);

        const std::string id = testsupport::ReadPeBuildId(image);
        ASSERT_EQ(id.size(), 32u) << "no build id";
        const fs::path byId = debugFolder / ".build-id" / id.substr(0, 2) / (id.substr(2) + ".debug");
        const std::string debug = testsupport::ReadFile(byId.string());
        ASSERT_FALSE(debug.empty()) << byId.string();
        EXPECT_EQ(debug, testsupport::ReadFile((debugFolder / (file + ".debug")).string()));
        // The debug file is this build's and keeps what the binary gave up: symbols, DWARF, lines.
        EXPECT_EQ(testsupport::ReadPeBuildId(debug), id);
        const std::optional<testsupport::PeSymbolTable> kept = testsupport::ReadPeSymbolTable(debug);
        ASSERT_TRUE(kept.has_value());
        EXPECT_GT(kept->count, 0u);
        const std::vector<testsupport::ImageSection> keptSections = testsupport::ReadImageSections(debug);
        EXPECT_TRUE(hasSection(keptSections, ".debug_info"));
        EXPECT_TRUE(hasSection(keptSections, ".debug_line"));
    }
}

} // namespace
