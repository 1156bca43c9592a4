#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/child_process.h"

namespace testsupport
{

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const Environment& extraEnv)
{
    ChildResult result;
    char outPath[] = "/tmp/vorl0-child-out-XXXXXX";
    char errPath[] = "/tmp/vorl0-child-err-XXXXXX";
    const int outFd = ::mkstemp(outPath);
    const int errFd = ::mkstemp(errPath);
    if (outFd < 0 || errFd < 0)
        return result;

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(outFd, STDOUT_FILENO);
        ::dup2(errFd, STDERR_FILENO);
        for (const auto& [name, value] : extraEnv)
            ::setenv(name.c_str(), value.c_str(), 1);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    if (pid > 0)
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.started = true;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::close(outFd);
    ::close(errFd);
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    ::unlink(outPath);
    ::unlink(errPath);
    return result;
}

void CloseStandardInput()
{
    ::close(STDIN_FILENO);
}

std::string ExecutableFolder()
{
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

} // namespace testsupport
