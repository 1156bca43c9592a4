/*
 * Runs a program as a child process with fork and execv, and collects its exit code, its stderr
 * and, when asked, its stdout from a temporary file or a pipe. The output files come from mkstemp,
 * are read back with ReadFile after the child has ended and are then unlinked. Also closes
 * standard input, reports children left unreaped after a timeout, and finds the test executable's
 * folder.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "support/child_process.h"

namespace testsupport
{

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const Environment& extraEnv, ChildStdout stdoutKind)
{
    ChildResult result;
    // mkstemp fills in the trailing XXXXXX in place, so the arrays must be writable; the filled-in
    // names are the ones ReadFile and unlink use later.
    char outPath[] = "/tmp/vorl0-child-out-XXXXXX";
    char errPath[] = "/tmp/vorl0-child-err-XXXXXX";
    const int outFd = ::mkstemp(outPath);
    const int errFd = ::mkstemp(errPath);
    int pipeFds[2] = {-1, -1};
    // On any setup failure the default result is returned before a child exists.
    if (outFd < 0 || errFd < 0 || (stdoutKind == ChildStdout::Pipe && ::pipe(pipeFds) != 0))
        return result;

    // execv takes a null-terminated array of non-const pointers; the strings behind them outlive
    // the exec call.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0)
    {
        if (stdoutKind == ChildStdout::File)
            ::dup2(outFd, STDOUT_FILENO);
        else if (stdoutKind == ChildStdout::Pipe)
            ::dup2(pipeFds[1], STDOUT_FILENO);
        else
            ::close(STDOUT_FILENO);
        // Both pipe ends are closed after dup2, so the only write end left in the child is its
        // descriptor 1.
        if (pipeFds[0] >= 0)
            ::close(pipeFds[0]), ::close(pipeFds[1]);
        ::dup2(errFd, STDERR_FILENO);
        // Extra variables are set in the child only, overwriting inherited values, so the parent's
        // environment is unchanged; the _exit(127) below is reached only when execv fails.
        for (const auto& [name, value] : extraEnv)
            ::setenv(name.c_str(), value.c_str(), 1);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // The parent drops its write end even when fork failed; otherwise the read loop below would
    // never see end of file, since the parent itself would still hold a writer.
    if (pipeFds[1] >= 0)
        ::close(pipeFds[1]);
    if (pid > 0)
    {
        // Drain the pipe before waiting, so that a child writing more than the pipe holds ends.
        std::string piped;
        char chunk[4096];
        // read returns 0 only when every write end is closed, i.e. the child has ended or closed
        // stdout; a negative result retries on EINTR and stops on any other error.
        for (ssize_t got; pipeFds[0] >= 0 && (got = ::read(pipeFds[0], chunk, sizeof(chunk))) != 0;)
        {
            if (got > 0)
                piped.append(chunk, static_cast<size_t>(got));
            else if (errno != EINTR)
                break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.started = true;
        // A child killed by a signal gets 128 plus the signal number, so a SIGSEGV shows as
        // kAccessFault.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (stdoutKind == ChildStdout::Pipe)
            result.out = piped;
    }
    if (pipeFds[0] >= 0)
        ::close(pipeFds[0]);
    ::close(outFd);
    ::close(errFd);
    // The files are read only after waitpid has returned and the descriptors are closed.
    if (stdoutKind == ChildStdout::File)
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

// WNOWAIT leaves an ended child unreaped, so the check consumes nothing; ECHILD means no children
// at all, the success case with an empty string.
std::string ChildrenLeft(uint32_t timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        // Zeroed on every pass, because with WNOHANG and no ended child waitid returns 0 and
        // leaves si_pid at 0, which tells a running child from an unreaped one.
        siginfo_t info = {};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        {
            if (errno == ECHILD)
                return {};
            if (errno != EINTR)
                return std::string("waitid failed: ") + std::strerror(errno);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return info.si_pid != 0 ? "an ended child not reaped, pid " + std::to_string(info.si_pid)
                                    : "a child still running";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string ExecutableFolder()
{
    // /proc/self/exe is the Linux link to the running executable; canonical resolves it and throws
    // if that fails.
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

} // namespace testsupport
