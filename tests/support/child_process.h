// Runs a whole process and collects what it printed and how it ended.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport
{

struct ChildResult
{
    bool started = false;
    int exitCode = -1; // the full code on win64; the low 8 bits on host (128 + signal when killed)
    std::string out;
    std::string err;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// What the child's standard output is: a file, a pipe, or nothing at all (no console, pipe or
// file: a closed descriptor on host, a null handle on win64). out holds what it wrote.
enum class ChildStdout
{
    File,
    Pipe,
    None,
};

// args are passed as separate arguments; extraEnv is added to this process's environment.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const Environment& extraEnv = {}, ChildStdout stdoutKind = ChildStdout::File);

// Runs the process_child fixture beside the test executable (see tests/fixtures/process_child.cpp).
// A fault ends it by the fault, not by a sanitizer's report; out has no '\r'.
ChildResult RunProcessChild(const std::vector<std::string>& args, const Environment& env = {},
                            ChildStdout stdoutKind = ChildStdout::Pipe);

// The folder of the running test executable.
std::string ExecutableFolder();

// This run of the test program, for the names it makes under the system's temporary folder: the
// same test may run in several processes at once (the lanes of one tree, other trees on the
// machine). It is the process id, handed through the environment (kRunTagVariable) to the
// children that run a death test again, so that they work in their parent's folders.
inline constexpr char kRunTagVariable[] = "VORL0_TEST_RUN";
const std::string& RunTag();

// Reads a whole file; empty when it is missing.
std::string ReadFile(const std::string& path);

#if !defined(_WIN32)
// Closes descriptor 0, so the next descriptor the process opens is 0.
void CloseStandardInput();

// Waits up to timeoutMs until this process has no child at all, running or ended and not yet
// reaped (waitid finds none, and reaps none itself): empty then, else what is still there.
std::string ChildrenLeft(uint32_t timeoutMs);
#endif

} // namespace testsupport
