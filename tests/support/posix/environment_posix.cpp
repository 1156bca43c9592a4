/*
 * Sets or removes variables with setenv and unsetenv; ScopedEnvironmentVariable restores the
 * earlier value, or absence, when it ends.
 */
#include <stdlib.h>

#include "support/environment.h"

namespace testsupport
{

void SetEnvironmentVariable(const char* name, const char* value)
{
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const char* name, const char* value) : m_Name(name)
{
    // Copied at once, because the setenv below may invalidate the pointer getenv returned.
    const char* previous = ::getenv(name);
    m_WasSet = previous != nullptr;
    if (previous)
        m_Saved = previous;
    SetEnvironmentVariable(name, value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    SetEnvironmentVariable(m_Name.c_str(), m_WasSet ? m_Saved.c_str() : nullptr);
}

} // namespace testsupport
