// The unit-test process itself: the library's log output goes to standard error, where death
// tests read it. The default listener on standard output is tested in child processes.
#include <cstdio>

#include "vorl0/assert_internal.h"
#include "vorl0/logging.h"

namespace
{
[[maybe_unused]] const bool g_bLoggingToStderr = []
{
    static CSimpleLoggingListener s_StderrListener(stderr);
    ILoggingListener* listener = &s_StderrListener;
    CLoggingSystem* system = Logging_GetSystem();
    return system->SetListenerStack(0, &listener, 1, system->GetDefaultPolicy());
}();

// A code assertion that a test raises on purpose only logs here, as a content assertion does:
// in the program's own mode it would end the test process. The modes are tested in children.
[[maybe_unused]] const bool g_bAssertionsOnlyLog = []
{
    CAssertGlobals::Get()->m_nCodeAssertMode = 0;
    return true;
}();
} // namespace
