// Path analysis and normalisation.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "vorl0/bufferstring.h"
#include "vorl0/os/os.h"
#include "vorl0/os/os_hooks.h"
#include "vorl0/platform.h"
#include "vorl0/strtools.h"

namespace
{

// Str_AnalyzePathRoot reports a kind and the root's length, and Str_GetPathRootLength must agree.
// Kind 0 with length 0 marks a malformed root, such as an empty UNC server or share, a pack prefix
// without a valid inner root, or null; kind 1 marks text with no root. Example:
// opk:c:/game/pak01.opk:models/a.mdl is "opk:" (4) plus "c:/game/pak01.opk:" (18), so 22.
TEST(StrPathRoot, KindsAndLengths)
{
    struct Case
    {
        const char* path;
        uint32_t kind;
        int32_t length;
    };
    const Case cases[] = {
        {"C:\\x", 2, 3},
        {"c:/x", 2, 3},
        {"C:x", 3, 2},
        {"C:", 3, 2},
        {"\\x", 4, 1},
        {"/x", 4, 1},
        {"\\\\server\\share\\dir", 2, 15},
        {"//server/share", 2, 14},
        {"\\\\server", 2, 8},
        {"\\\\server\\", 2, 9},
        {"\\\\\\x", 0, 0},
        {"\\\\server\\\\share", 0, 0},
        {"\\\\", 0, 0},
        {"dir\\x", 1, 0},
        {"1:x", 1, 0},
        {"", 1, 0},
        {"opk:c:/game/pak01.opk:models/a.mdl", 2, 22},
        {"OPK:c:/a", 2, 6},
        {"ugc:123:file", 2, 8},
        {"opk:opk:a:b.opk:c", 2, 16},
        {"opk:x", 0, 0},
        {"opk:opk:a:b", 0, 0},
        {"ugc:opk:x", 0, 0},
        {"opk:ugc:ugc:1:2", 0, 0},
        {nullptr, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        // kind starts at 99 so that a call which never writes it fails the check.
        uint32_t kind = 99;
        EXPECT_EQ(Str_AnalyzePathRoot(c.path, &kind), c.length);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(Str_GetPathRootLength(c.path), c.length);
    }
}

// Drive-qualified and UNC roots count as absolute, but a root-relative \x does not. opk: is
// absolute and ugc: is not; an opk: wrapped around ugc: gives ugc's answer, and ugcx without a
// colon is no prefix.
TEST(StrPathRoot, AbsoluteAndPackPrefix)
{
    struct Case
    {
        const char* path;
        bool absolute;
        bool pack;
    };
    const Case cases[] = {
        {"C:x", true, false},         {"C:\\x", true, false},    {"\\\\server", true, false},
        {"\\x", false, false},        {"x\\y", false, false},    {"", false, false},
        {"opk:x", true, true},        {"OPK:opk:x", true, true}, {"ugc:1:x", false, true},
        {"opk:ugc:1:x", false, true}, {"ugcx", false, false},    {nullptr, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        EXPECT_EQ(Str_IsAbsolutePath(c.path), c.absolute);
        EXPECT_EQ(Str_HasPackPrefix(c.path), c.pack);
    }
}

// Runs on an exact-size heap copy so that a read or write past the text is caught.
bool RemoveDotSlashes(const char* input, char sep, std::string* result)
{
    const size_t size = std::strlen(input) + 1;
    std::unique_ptr<char[]> copy(new char[size]);
    std::memcpy(copy.get(), input, size);
    // The text is copied out whether or not the call succeeds, but cases that fail skip checking
    // it.
    const bool ok = Str_RemoveDotSlashes(copy.get(), sep);
    *result = copy.get();
    return ok;
}

// sep is the separator written back, and either slash is accepted on input. A .. with nothing
// before it to cancel is kept, x.. is an ordinary name, and runs of separators collapse except the
// pair that opens a UNC root. An unclosed $( still stops .. removal so only slashes change, while
// an unclosed % is plain text.
TEST(StrRemoveDotSlashes, NormalisesAndKeepsFloors)
{
    struct Case
    {
        const char* input;
        char sep;
        bool ok;
        const char* expected; // null: not checked
    };
    const Case cases[] = {
        {"a\\b\\..\\c", '/', true, "a/c"},
        {"b\\..\\c", '/', true, "c"},
        {"a\\b\\..", '\\', true, "a"},
        {"a\\..\\..\\b", '\\', true, "..\\b"},
        {"..\\..\\a", '\\', true, "..\\..\\a"},
        {"x..\\y\\..\\z", '\\', true, "x..\\z"},
        {"a\\.\\b", '\\', true, "a\\b"},
        {"./a/./b/.", '/', true, "a/b"},
        {"a\\\\\\\\b", '\\', true, "a\\b"},
        {"\\\\\\\\server\\share", '\\', true, "\\\\server\\share"},
        {"a/b\\c", '\\', true, "a\\b\\c"},
        {"", '\\', true, ""},
        // Roots are never cut into.
        {"C:\\.", '\\', true, "C:\\"},
        {"C:\\a\\..", '\\', true, "C:\\"},
        {"C:\\a\\..\\b", '\\', true, "C:\\b"},
        {"\\a\\..", '\\', true, "\\"},
        {"\\\\server\\share\\.", '\\', true, "\\\\server\\share\\"},
        {"\\\\server\\share\\a\\..\\b", '\\', true, "\\\\server\\share\\b"},
        {"\\\\.\\pipe\\x", '\\', true, "\\\\.\\pipe\\x"},
        {"C:a\\..\\x", '\\', true, "C:x"},
        {"opk:a\\..\\x", '\\', true, "opk:x"},
        // Climbing above a root fails.
        {"C:\\..\\x", '\\', false, nullptr},
        {"C:..\\x", '\\', false, nullptr},
        {"C:\\a\\..\\..\\x", '\\', false, nullptr},
        {"\\\\server\\share\\..\\x", '\\', false, nullptr},
        {"\\..\\x", '\\', false, nullptr},
        {"opk:c:/g/pak.opk:a/../../x", '\\', false, nullptr},
        // Variables are floors.
        {"$(ROOT)\\..\\x", '\\', true, "$(ROOT)\\..\\x"},
        {"${ROOT}\\..\\x", '\\', true, "${ROOT}\\..\\x"},
        {"$(A(B))\\..\\x", '\\', true, "$(A(B))\\..\\x"},
        {"$HOME/../x", '/', true, "$HOME/../x"},
        {"%APPDATA%\\..\\x", '\\', true, "%APPDATA%\\..\\x"},
        {"$(ROOT)\\a\\..\\x", '\\', true, "$(ROOT)\\x"},
        {"$(OPEN\\a\\..\\b", '/', true, "$(OPEN/a/../b"},
        {"%NOTAVAR\\a\\..\\b", '\\', true, "%NOTAVAR\\b"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.input);
        std::string result;
        EXPECT_EQ(RemoveDotSlashes(c.input, c.sep, &result), c.ok);
        if (c.expected)
        {
            EXPECT_EQ(result, c.expected);
        }
    }
    // A null buffer returns false.
    EXPECT_FALSE(Str_RemoveDotSlashes(nullptr, '\\'));
}

// Each case is edited in place inside a std::string's own buffer.
TEST(StrPathEdit, DoubleSlashesAndFixSlashes)
{
    struct Case
    {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"a\\\\\\b", "a\\\\b"},   {"a//b", "a/b"}, {"\\\\x", "\\\\x"}, {"\\\\\\x", "\\\\x"},
        {"a\\\\\\\\b", "a\\\\b"}, {"//", "//"},    {"ab", "ab"},       {"a/\\b/\\", "a\\b\\"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.input);
        std::string text = c.input;
        Str_RemoveDoubleSlashes(text.data());
        EXPECT_STREQ(text.c_str(), c.expected);
    }
    char mixed[] = "a/b\\c//d";
    // Str_FixSlashes only swaps separators to the given one and never merges a run, so // stays
    // two characters.
    Str_FixSlashes(mixed, '/');
    EXPECT_STREQ(mixed, "a/b/c//d");
    Str_FixSlashes(mixed, '\\');
    EXPECT_STREQ(mixed, "a\\b\\c\\\\d");
}

TEST(StrPathEdit, UnqualifiedFileName)
{
    struct Case
    {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"C:\\dir\\file.txt", "file.txt"},
        {"dir\\sub\\", "sub\\"},
        {"C:\\", ""},
        {"file", "file"},
        {"\\\\server\\share\\x", "x"},
        {"\\\\server\\share", ""},
        {"C:file", "file"},
        {"a/b", "b"},
        {"\\x", "x"},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        const char* result = Str_UnqualifiedFileName(c.path);
        // Confirms the returned pointer does not lie before the input before it is read.
        ASSERT_GE(result, c.path);
        EXPECT_STREQ(result, c.expected);
    }
}

// size counts the terminator. With 6, "name." fills five characters and none of the extension
// fits; with 7, one character of it does. The last extension is replaced, a dot in a folder name
// is not, and a leading dot on the extension is not doubled.
TEST(StrPathEdit, SetExtensionWithinSize)
{
    struct Case
    {
        const char* path;
        const char* extension;
        int32_t size;
        const char* expected;
    };
    const Case cases[] = {
        {"bin\\engine", "dll", 64, "bin\\engine.dll"},
        {"a.b\\c", ".x", 64, "a.b\\c.x"},
        {"x.txt", "dll", 64, "x.dll"},
        {"a.tar.gz", "zip", 64, "a.tar.zip"},
        {"x.txt", ".dll", 6, "x.dll"},
        {"name", "ext", 6, "name."},
        {"name", "ext", 7, "name.e"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        char buffer[80];
        // Filling with # before the copy lets buffer[size] show whether anything was written at or
        // past size.
        std::memset(buffer, '#', sizeof(buffer));
        std::strcpy(buffer, c.path);
        Str_SetExtension(buffer, c.extension, c.size);
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(buffer[c.size], '#') << "wrote past size";
    }
}

// Any character other than letters, digits, dot, hyphen and underscore becomes an underscore, byte
// by byte, and a null name is accepted.
TEST(StrPathEdit, SafeFileName)
{
    char name[] = "a b/c:d*e.f-g_h\xC3\xA9";
    Str_MakeSafeFileName(name);
    EXPECT_STREQ(name, "a_b_c_d_e.f-g_h__");
    Str_MakeSafeFileName(nullptr);
}

// Replaces the working directory the platform layer reads.
class StrFixupPath : public testing::Test
{
protected:
    // The hook is restored after each test so that the replaced directory source does not carry
    // over into later tests.
    void SetUp() override { m_Saved = os::g_Hooks.GetWorkingDirectory; }
    void TearDown() override { os::g_Hooks.GetWorkingDirectory = m_Saved; }

    // An empty text makes the call fail; a text of 600 characters is too long for it.
    static void SetWorkingDirectory(const char* text)
    {
        s_Directory = text;
        // The lambda captures nothing and reads the static s_Directory, so it fits the plain
        // function-pointer hook. It returns 0 on failure; if the buffer is too small it returns
        // the size needed including the terminator; otherwise it returns the length after widening
        // each byte, terminator included, to one char16_t unit.
        os::g_Hooks.GetWorkingDirectory = [](char16_t* buffer, uint32_t capacity) -> uint32_t
        {
            if (s_Directory.empty())
                return 0;
            if (s_Directory.size() >= capacity)
                return static_cast<uint32_t>(s_Directory.size() + 1);
            for (size_t i = 0; i <= s_Directory.size(); ++i)
                buffer[i] = static_cast<unsigned char>(s_Directory.c_str()[i]);
            return static_cast<uint32_t>(s_Directory.size());
        };
    }

    // Holds a copy, so the caller's text may go away after SetWorkingDirectory returns.
    static inline std::string s_Directory;
    uint32_t (*m_Saved)(char16_t*, uint32_t) = nullptr;
};

TEST_F(StrFixupPath, AgainstWorkingDirectories)
{
    struct Case
    {
        const char* cwd;
        const char* path;
        bool ok;
        const char* expected;
    };
    // 600 characters exceed the capacity the path code asks with, so the hook returns the needed
    // size and the path stays relative, as with an empty directory.
    const std::string longDirectory = "C:\\" + std::string(600, 'd');
    const Case cases[] = {
        {"C:\\game\\bin", "x\\y.txt", true, "C:\\game\\bin\\x\\y.txt"},
        {"C:\\game\\bin", "a/./b//c", true, "C:\\game\\bin\\a\\b\\c"},
        {"C:\\game\\bin", "..\\cfg", true, "C:\\game\\cfg"},
        {"C:\\game\\bin", "\\root\\f", true, "C:\\root\\f"},
        {"C:\\game\\bin", "\\", true, "C:\\"},
        {"C:\\game\\bin", "D:\\a\\..\\b", true, "D:\\b"},
        {"C:\\game\\bin", "D:rel", true, "D:rel"},
        {"C:\\game\\bin", "opk:c:/g/p.opk:a/./b", true, "opk:c:\\g\\p.opk:a\\b"},
        {"C:\\game\\bin", "", true, ""},
        {"C:\\game\\bin", "C:/..\\x", false, "C:\\..\\x"},
        {"C:\\game\\bin", "\\\\?\\C:\\a\\..\\b", true, "\\\\?\\C:\\a\\..\\b"},
        {"C:\\game\\bin", "\\\\.\\pipe\\name/x", true, "\\\\.\\pipe\\name/x"},
        // A share keeps its root, also for a path rooted on the current drive.
        {"\\\\server\\share\\dir", "\\top", true, "\\\\server\\share\\top"},
        {"\\\\server\\share\\dir", "rel", true, "\\\\server\\share\\dir\\rel"},
        {"\\\\server\\share\\dir", "..\\..\\x", false, "..\\..\\x"},
        // The host's working directory has a one-character root.
        {"/home/user", "\\etc\\x", true, "\\etc\\x"},
        {"/home/user", "a", true, "\\home\\user\\a"},
        // Without a working directory the path stays relative to ".".
        {"", "a\\b", true, "a\\b"},
        {longDirectory.c_str(), "a", true, "a"},
    };
    for (const Case& c : cases)
    {
        // Only the first 40 characters of the directory are traced, so the long case stays
        // readable.
        SCOPED_TRACE(std::string(c.cwd).substr(0, 40) + " | " + c.path);
        SetWorkingDirectory(c.cwd);
        char out[300];
        std::memset(out, '#', sizeof(out));
        EXPECT_EQ(Str_FixupPath(out, sizeof(out), c.path), c.ok);
        EXPECT_STREQ(out, c.expected);
    }
}

// Source and destination may be the same buffer, and the results match the separate-buffer cases,
// the failure included.
TEST_F(StrFixupPath, FixesAPathInItsOwnBuffer)
{
    SetWorkingDirectory("C:\\game\\bin");
    struct Case
    {
        const char* path;
        bool ok;
        const char* expected;
    };
    const Case cases[] = {
        {"x\\.\\y", true, "C:\\game\\bin\\x\\y"},
        {"D:/a/../b", true, "D:\\b"},
        {"C:/..\\x", false, "C:\\..\\x"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        char buffer[64];
        std::strcpy(buffer, c.path);
        EXPECT_EQ(Str_FixupPath(buffer, sizeof(buffer), buffer), c.ok);
        EXPECT_STREQ(buffer, c.expected);
    }
}

// A string made absolute from its own text: inline, on the heap (the working directory does not
// fit its block), and already absolute.
TEST_F(StrFixupPath, MakeAbsoluteOfTheStringsOwnText)
{
    const std::string directory = "C:\\" + std::string(100, 'w');
    SetWorkingDirectory(directory.c_str());
    const std::string longName(20, 'r');
    const std::string absolute = "D:\\" + std::string(40, 'a');
    struct Case
    {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"rel", directory + "\\rel"},
        {longName, directory + "\\" + longName},
        {absolute, absolute},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        CBufferString s;
        s.Set(c.path.c_str());
        // The source is the string's own text while the string is also the destination, so the
        // call must read the path before it overwrites that storage.
        Str_MakeAbsolutePath(s, s.Get());
        EXPECT_EQ(std::string(s.Get()), c.expected);
    }
}

// The size counts the terminator: 8 leaves room for 7 characters, so C:\game\bin\x is cut to
// C:\game and out[8] stays untouched. A failing path is cut the same way, to C:\.. with size 6. A
// size of zero or a null buffer returns false.
TEST_F(StrFixupPath, CutsAtTheBufferSize)
{
    SetWorkingDirectory("C:\\game\\bin");
    char out[16];
    std::memset(out, '#', sizeof(out));
    EXPECT_TRUE(Str_FixupPath(out, 8, "x"));
    EXPECT_STREQ(out, "C:\\game");
    EXPECT_EQ(out[8], '#');

    std::memset(out, '#', sizeof(out));
    EXPECT_FALSE(Str_FixupPath(out, 6, "C:\\..\\abcdef"));
    EXPECT_STREQ(out, "C:\\..");
    EXPECT_FALSE(Str_FixupPath(out, 0, "x"));
    EXPECT_FALSE(Str_FixupPath(nullptr, 8, "x"));
}

// Str_MakeAbsolutePath replaces whatever the string held. Paths that already have a drive and ugc
// paths, even the malformed ugc:opk:x, stay exactly as given, forward slashes included. \\\x, a
// malformed root, is appended after a separator with its slashes kept.
TEST_F(StrFixupPath, MakeAbsoluteKeepsDrivesPacksAndEmptyPaths)
{
    SetWorkingDirectory("C:\\w");
    struct Case
    {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"C:x", "C:x"},  {"E:\\a/b", "E:\\a/b"}, {"ugc:1:x", "ugc:1:x"}, {"ugc:opk:x", "ugc:opk:x"},
        {"", "C:\\w\\"}, {"rel", "C:\\w\\rel"},  {"\\top", "C:\\top"},   {"\\\\\\x", "C:\\w\\\\\\\\x"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        CBufferStringN<260> out;
        out.Set("stale");
        Str_MakeAbsolutePath(out, c.path);
        EXPECT_STREQ(out.Get(), c.expected);
    }

    // An empty path is the working directory as a folder (Str_FixupPath keeps it empty).
    const Case emptyPath[] = {
        {"C:\\w", "C:\\w\\"},
        {"C:\\", "C:\\"},
        {"\\\\server\\share", "\\\\server\\share\\"},
        {"", ".\\"},
    };
    for (const Case& c : emptyPath)
    {
        SCOPED_TRACE(c.path);
        SetWorkingDirectory(c.path);
        CBufferString out;
        Str_MakeAbsolutePath(out, "");
        EXPECT_STREQ(out.Get(), c.expected);
    }
}

// Plat_getcwd returns false when the directory cannot be read, whether it is empty or, for the
// null case, 600 characters long, and then writes . instead. trailing appends one backslash in
// both outcomes.
TEST_F(StrFixupPath, PlatGetcwd)
{
    struct Case
    {
        const char* cwd;
        bool trailing;
        bool ok;
        const char* expected;
    };
    const Case cases[] = {
        {"C:\\w", false, true, "C:\\w"}, {"C:\\w", true, true, "C:\\w\\"}, {"", false, false, "."},
        {"", true, false, ".\\"},        {nullptr, false, false, "."},
    };
    const std::string longDirectory = "C:\\" + std::string(600, 'd');
    for (const Case& c : cases)
    {
        SetWorkingDirectory(c.cwd ? c.cwd : longDirectory.c_str());
        CBufferString out;
        EXPECT_EQ(Plat_getcwd(out, c.trailing), c.ok);
        EXPECT_STREQ(out.Get(), c.expected);
    }
}

// Without the fixture the real platform hook is used, so Str_FixupPath resolves against the
// process's actual directory. sub\.. cancels, so the expected result is that directory with
// backslashes, one trailing separator and then file.
TEST(StrPlatGetcwd, ReadsTheRealWorkingDirectory)
{
    CBufferString out;
    ASSERT_TRUE(Plat_getcwd(out, false));
    EXPECT_GT(Str_GetPathRootLength(out.Get()), 0) << out.Get();
    char fixed[1024];
    ASSERT_TRUE(Str_FixupPath(fixed, sizeof(fixed), "sub\\..\\file"));
    std::string expected = out.Get();
    Str_FixSlashes(expected.data(), '\\');
    if (expected.back() != '\\')
        expected += '\\';
    EXPECT_EQ(std::string(fixed), expected + "file");
}

} // namespace
