// Runs a whole process and collects what it printed and how it ended.
#pragma once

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

// args are passed as separate arguments; extraEnv is added to this process's environment.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const Environment& extraEnv = {});

// The folder of the running test executable.
std::string ExecutableFolder();

// Reads a whole file; empty when it is missing.
std::string ReadFile(const std::string& path);

#if !defined(_WIN32)
// Closes descriptor 0, so the next descriptor the process opens is 0.
void CloseStandardInput();
#endif

} // namespace testsupport
