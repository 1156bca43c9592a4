// What tests of tests/fixtures/process_child (run with RunProcessChild) share: it reports its
// debugger breaks, deliberate faults, dump comment and debugger output on stderr.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace testsupport
{

#if defined(_WIN32)
inline constexpr int kAccessFault = static_cast<int>(0xC0000005);
#else
inline constexpr int kAccessFault = 128 + SIGSEGV;
#endif

// In the child's environment, a debugger counts as attached.
inline const std::pair<std::string, std::string> kPretendDebugger = {"VORL0_TEST_DEBUGGER", "1"};

// The arguments and the environment, for a trace line.
inline std::string DescribeChild(const std::vector<std::string>& args, const Environment& env)
{
    std::string trace;
    for (const std::string& arg : args)
        trace += arg + " ";
    for (const auto& [name, value] : env)
        trace += name + "=" + value + " ";
    return trace;
}

inline int CountOf(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

} // namespace testsupport
