/*
 * Shared test helpers: reading a whole file, the run tag that names this run's temporary folders,
 * and launching the process_child fixture with the sanitizer's fault handler and leak check turned
 * off.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/child_process.h"
#include "vorl0/os/os.h"

namespace testsupport
{

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string& RunTag()
{
    // Computed once per process; a death test's child inherits its parent's tag through the
    // environment, so both work in the same folders.
    static const std::string s_Tag = []
    {
        const char* inherited = std::getenv(kRunTagVariable);
        return inherited ? std::string(inherited) : std::to_string(os::GetCurrentProcessId());
    }();
    return s_Tag;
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
