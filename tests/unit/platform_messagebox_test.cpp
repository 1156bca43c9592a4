#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_folder.h"
#include "vorl0/os/os.h"

namespace fs = std::filesystem;

namespace
{

using namespace testsupport;

// The child program beside an SDL2 that lacks the 133 functions: a module with other exports
// under SDL2's file name, where the child's loader looks first.
class MessageBoxWithoutSDL : public TempFolderTest
{
protected:
    MessageBoxWithoutSDL() : TempFolderTest("vorl0-box-") {}

    void SetUp() override
    {
        TempFolderTest::SetUp();
        fs::create_directories(m_Dir / "lib");
        const std::string program = std::string("process_child") + kExeSuffix;
        fs::copy_file(TestsFolder() / program, m_Dir / program);
        const fs::path library = (kHost ? m_Dir / "lib" : m_Dir) / os::kSDL2ModuleName;
        fs::copy_file(TestsFolder() / (std::string("module_plain") + os::kModuleSuffix), library);
    }
    testsupport::ChildResult Run(const std::vector<std::string>& args, testsupport::Environment env = {})
    {
        if (kHost)
            env.emplace_back("LD_LIBRARY_PATH", Utf8(m_Dir / "lib"));
        testsupport::ChildResult result =
            testsupport::RunChild(Utf8(m_Dir / (std::string("process_child") + kExeSuffix)), args, env);
        std::erase(result.out, '\r'); // a Windows console stream writes text-mode line ends
        std::erase(result.err, '\r');
        return result;
    }
};

TEST_F(MessageBoxWithoutSDL, SystemBoxShowsAndSDLIsNotKept)
{
    // The child reports the box's title, text and result on standard error and its SDL state on
    // standard output.
    const testsupport::ChildResult result = Run({"message-box", "The title", "The text"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "box The title|The text|0\n");
    EXPECT_NE(result.out.find("\nsdl missing\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nsdl module not loaded\n"), std::string::npos) << result.out;
}

TEST_F(MessageBoxWithoutSDL, TestModeShowsNothing)
{
    const testsupport::ChildResult result =
        Run({"message-box", "The title", "The text", "owner"}, {{"ORBEK_TESTMODE", "1"}});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err.find("box "), std::string::npos) << result.err;
}

TEST_F(MessageBoxWithoutSDL, OwnerWindowNeedsSDL)
{
    const testsupport::ChildResult result = Run({"message-box", "The title", "The text", "owner"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE((result.out + result.err).find("Unable to load SDL2\n"), std::string::npos)
        << result.out << result.err;
    EXPECT_EQ(result.err.find("box "), std::string::npos);
}

// A real SDL box on a virtual display of the test's own; its screenshot stays in the build tree.
TEST(PlatformMessageBox, SDLBoxShowsOnAVirtualDisplay)
{
    if (!kHost)
        GTEST_SKIP() << "SDL2 boxes are the host's; under wine the system box path runs";
    const std::string shot = Utf8(TestsFolder() / "artifacts" / "message_box.png");
    const testsupport::ChildResult result =
        testsupport::RunChild("/bin/sh", {std::string(VORL0_TEST_FIXTURES_DIR) + "/xvfb_message_box.sh",
                                          Utf8(TestsFolder() / "process_child"), shot});
    // Exit code 77 from the script means the virtual display could not run here, and skips the
    // test with the script's output.
    if (result.exitCode == 77)
        GTEST_SKIP() << result.out;
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("window "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nexit 0\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\nsdl loaded\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("dismissed by "), std::string::npos) << result.out;
    // The screenshot must begin with the 8-byte PNG signature.
    EXPECT_EQ(testsupport::ReadFile(shot).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

} // namespace
