// Sets and removes this process's environment variables for the life of one test.
#pragma once

#include <string>

namespace testsupport
{

// value null removes the variable; an empty value sets it to the empty string.
void SetEnvironmentVariable(const char* name, const char* value);

// Sets the variable and restores its previous state (value, or absence) afterwards.
class ScopedEnvironmentVariable
{
public:
    ScopedEnvironmentVariable(const char* name, const char* value);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::string m_Name;
    std::string m_Saved;
    bool m_WasSet;
};

} // namespace testsupport
