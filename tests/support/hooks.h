// Replaces hook-table entries for the life of one test and restores them after.
#pragma once

#include <string>
#include <vector>

#include "vorl0/os/os_hooks.h"

namespace testsupport
{

struct RecordedBox
{
    std::string caption;
    std::string text;
};

struct StartedProcess
{
    std::string commandLine;
    uint32_t style;
    uint32_t waitMs;
};

// Records message boxes, debugger output and breaks, and programs started (none of which
// starts); can pretend a debugger is attached.
class ScopedHooks
{
public:
    ScopedHooks();
    ~ScopedHooks();

    void PretendDebugger(bool attached) { m_DebuggerAttached = attached; }

    std::vector<RecordedBox> m_Boxes;
    std::string m_DebuggerOutput;
    int m_Breaks = 0;
    std::vector<StartedProcess> m_Started;
    bool m_DebuggerAttached = false;

private:
    os::Hooks m_Saved;
};

} // namespace testsupport
