#include <fstream>
#include <sstream>
#include <string>

#include "support/child_process.h"

namespace testsupport
{

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

ChildResult RunProcessChild(const std::vector<std::string>& args, const Environment& env,
                            ChildStdout stdoutKind)
{
#if defined(_WIN32)
    const char* suffix = ".exe";
#else
    const char* suffix = "";
#endif
    Environment childEnv = env;
    childEnv.push_back({"ASAN_OPTIONS", "handle_segv=0:detect_leaks=0"});
    ChildResult result = RunChild(ExecutableFolder() + "/process_child" + suffix, args, childEnv, stdoutKind);
    // Standard output is in text mode on win64.
    std::erase(result.out, '\r');
    return result;
}

} // namespace testsupport
