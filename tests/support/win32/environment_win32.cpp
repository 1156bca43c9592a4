/*
 * Sets and restores environment variables through the wide Windows calls, converting UTF-8 text
 * both ways. A null value removes the variable. ScopedEnvironmentVariable records whether the name
 * was set and its old value, then sets the new one. Its destructor puts the old value back, or
 * removes the name if it was not set before.
 */
#include <windows.h>

#include <string>

#include "support/environment.h"

// windows.h makes the name a macro for the wide call: undone, so that this file defines the function
// environment.h declares and not testsupport::SetEnvironmentVariableW.
#undef SetEnvironmentVariable

namespace testsupport
{
namespace
{
std::wstring Widen(const char* text)
{
    // A length of -1 makes the count include the terminating null, so the string is sized with it
    // and the null is cut off after. If the count fails, the one-unit string shrinks to empty.
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(units > 0 ? units : 1, L'\0');
    if (units > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), units);
    wide.resize(wide.size() - 1);
    return wide;
}

std::string Narrow(const wchar_t* text)
{
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(bytes > 0 ? bytes : 1, '\0');
    if (bytes > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), bytes, nullptr, nullptr);
    narrow.resize(narrow.size() - 1);
    return narrow;
}
} // namespace

void SetEnvironmentVariable(const char* name, const char* value)
{
    const std::wstring wideName = Widen(name);
    if (value)
        ::SetEnvironmentVariableW(wideName.c_str(), Widen(value).c_str());
    else
        ::SetEnvironmentVariableW(wideName.c_str(), nullptr);
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const char* name, const char* value) : m_Name(name)
{
    const std::wstring wideName = Widen(name);
    // With a null buffer the call answers the size including the terminator, and 0 is taken to
    // mean the variable is not set.
    const DWORD needed = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    m_WasSet = needed != 0;
    if (m_WasSet)
    {
        std::wstring saved(needed, L'\0');
        ::GetEnvironmentVariableW(wideName.c_str(), saved.data(), needed);
        m_Saved = Narrow(saved.c_str());
    }
    // The new value is set only after the old one is saved, so the destructor can restore it.
    SetEnvironmentVariable(name, value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    SetEnvironmentVariable(m_Name.c_str(), m_WasSet ? m_Saved.c_str() : nullptr);
}

} // namespace testsupport
