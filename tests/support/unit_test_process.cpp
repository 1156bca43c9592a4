/*
 * Installs a standard-error logging listener as the only entry of the listener stack, then sets
 * code assertions to mode 0. The listener is a function-local static, so it lasts for the whole
 * run.
 */
#include "support/unit_test_process.h"

#include <cstdio>

#include "vorl0/assert_internal.h"
#include "vorl0/logging.h"

namespace testsupport
{

void UnitTestProcess::SetUp()
{
    static CSimpleLoggingListener s_StderrListener(stderr);
    ILoggingListener* listener = &s_StderrListener;
    CLoggingSystem* system = Logging_GetSystem();
    ASSERT_TRUE(system->SetListenerStack(0, &listener, 1, system->GetDefaultPolicy()));
    CAssertGlobals::Get()->m_nCodeAssertMode = 0;
}

} // namespace testsupport
