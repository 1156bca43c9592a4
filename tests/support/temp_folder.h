// A folder of its own for each test, under the system's temporary folder, and the path helpers
// the file-system tests share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "support/child_process.h"

namespace testsupport
{

#if defined(_WIN32)
inline constexpr bool kHost = false;
inline constexpr char kExeSuffix[] = ".exe";
#else
inline constexpr bool kHost = true;
inline constexpr char kExeSuffix[] = "";
#endif

inline std::string Utf8(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Where the test executables and the fixture programs and modules are built.
inline std::filesystem::path TestsFolder()
{
    return std::filesystem::u8path(ExecutableFolder());
}

// Calls fn(label, text) for each line "<label> <text>" of a child's report, in order; a line
// without a space has an empty text, and a '\r' before the line end is dropped.
template <typename Fn>
void ForEachLabelledLine(std::string_view out, Fn&& fn)
{
    while (!out.empty())
    {
        const size_t end = out.find('\n');
        std::string_view line = out.substr(0, end);
        out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const size_t space = line.find(' ');
        fn(std::string(line.substr(0, space)),
           space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1)));
    }
}

// m_Dir is "<temp>/<prefix><test name>.<run tag>" in canonical form, empty at the start of each test
// and removed after it.
class TempFolderTest : public testing::Test
{
protected:
    explicit TempFolderTest(const char* prefix) : m_Prefix(prefix) {}

    void SetUp() override
    {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        m_Dir = std::filesystem::temp_directory_path() / (m_Prefix + info->name() + "." + RunTag());
        std::filesystem::remove_all(m_Dir);
        std::filesystem::create_directories(m_Dir);
        m_Dir = std::filesystem::canonical(m_Dir); // the form the system reports back
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_Dir, ignored);
    }

    std::string m_Prefix;
    std::filesystem::path m_Dir;
};

} // namespace testsupport
