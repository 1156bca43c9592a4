// Win32 backend of the clock, version, environment and user-name primitives.
#include <windows.h>

#include <io.h>
#include <time.h>

#include "vorl0/os/os_system.h"

namespace os
{

bool ToLocalTime(int64_t calendarTime, std::tm* out)
{
    const __time64_t value = calendarTime;
    // _localtime64_s returns 0 on success and an error code when it cannot convert the time, for
    // example a negative value.
    return ::_localtime64_s(out, &value) == 0;
}

bool IsVersionAtLeast(uint16_t major, uint16_t minor, uint16_t build, uint16_t servicePackMajor)
{
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.dwBuildNumber = build;
    info.wServicePackMajor = servicePackMajor;
    ULONGLONG condition = 0;
    // All four conditions are tested together, so the system is accepted on its overall version.
    // For example, asking for 6.1 with build 0 and service pack 0 accepts a 10.0 system.
    condition = ::VerSetConditionMask(condition, VER_MAJORVERSION, VER_GREATER_EQUAL);
    condition = ::VerSetConditionMask(condition, VER_MINORVERSION, VER_GREATER_EQUAL);
    condition = ::VerSetConditionMask(condition, VER_BUILDNUMBER, VER_GREATER_EQUAL);
    condition = ::VerSetConditionMask(condition, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return ::VerifyVersionInfoW(&info,
                                VER_MAJORVERSION | VER_MINORVERSION | VER_BUILDNUMBER | VER_SERVICEPACKMAJOR,
                                condition) != FALSE;
}

bool IsServerProduct()
{
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    info.wProductType = VER_NT_WORKSTATION;
    const ULONGLONG condition = ::VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
    // The check asks whether the product type equals workstation. A false answer is reported as a
    // server, and that includes a query that fails.
    return ::VerifyVersionInfoW(&info, VER_PRODUCT_TYPE, condition) == FALSE;
}

uint32_t GetPageSize()
{
    SYSTEM_INFO info = {};
    ::GetSystemInfo(&info);
    // The value is the page granularity used for protection and commit, not the allocation
    // granularity.
    return info.dwPageSize;
}

uint32_t ReadEnvironmentVariable(const char16_t* name, char16_t* buffer, uint32_t size)
{
    // The result is the length without the terminator when the value fits. When size is too small,
    // it is the size needed including the terminator. It is 0 when the variable does not exist.
    return ::GetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(name),
                                     reinterpret_cast<wchar_t*>(buffer), size);
}

void AdoptStdout()
{
    ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(1)));
}

bool IsStdoutValid()
{
    // A missing or unusable handle gives FILE_TYPE_UNKNOWN. A console, disk file or pipe does not.
    return ::GetFileType(::GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_UNKNOWN;
}

namespace backend
{

int64_t QueryTickFrequency()
{
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    // The counter's ticks per second, which is fixed at system boot. QueryTickCounter values are
    // divided by this to get seconds.
    return frequency.QuadPart;
}

uint64_t QueryTickCounter()
{
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    return static_cast<uint64_t>(counter.QuadPart);
}

int64_t GetCalendarTime()
{
    return ::_time64(nullptr);
}

bool QueryUserName(char* buffer, uint32_t* size)
{
    // size carries the buffer capacity in. Afterwards it holds what GetUserNameA reported: the
    // characters copied including the terminator, or the size needed when the buffer was too
    // small.
    DWORD length = *size;
    const BOOL ok = ::GetUserNameA(buffer, &length);
    *size = length;
    return ok != FALSE;
}

} // namespace backend
} // namespace os
