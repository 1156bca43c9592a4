// POSIX backend of the clock, version, environment and user-name primitives.
#include <fcntl.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "vorl0/os/os_system.h"
#include "vorl0/os/posix/posix_text.h"

namespace os
{

bool ToLocalTime(int64_t calendarTime, std::tm* out)
{
    const time_t value = static_cast<time_t>(calendarTime);
    return ::localtime_r(&value, out) != nullptr;
}

// Linux has no Windows version to compare with; the host build counts as the newest system.
bool IsVersionAtLeast(uint16_t, uint16_t, uint16_t, uint16_t)
{
    return true;
}

bool IsServerProduct()
{
    return false;
}

uint32_t GetPageSize()
{
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<uint32_t>(size) : 4096;
}

uint32_t ReadEnvironmentVariable(const char16_t* name, char16_t* buffer, uint32_t size)
{
    // Names longer than this are not looked up; Windows caps a whole variable at 32767 units.
    char native[4096];
    if (!name || posix::Utf16ToUtf8(name, native, sizeof(native)) == 0)
        return 0;
    if (native[0] == '\0' || std::strchr(native, '='))
        return 0;
    const char* value = ::getenv(native);
    if (!value)
        return 0;
    if (value[0] == '\0')
    {
        // An empty value reads as length 0; measured, it needs its terminator.
        if (buffer && size > 0)
        {
            buffer[0] = u'\0';
            return 0;
        }
        return 1;
    }
    const uint32_t units = posix::Utf8ToUtf16Length(value);
    if (!buffer || units >= size)
        return units + 1;
    posix::Utf8ToUtf16Truncating(value, buffer, size);
    return units;
}

namespace
{
// Whether descriptor 1 is the process's standard output. When it was open at start-up, whatever
// takes it later was put there on purpose (dup2, freopen), as the Windows runtime then moves the
// standard handle too. When it was closed, the next open of any file takes the number (a log file,
// a helper library), and that file is no standard output until the program adopts it.
std::atomic<bool> g_bStdoutAssigned{false};

bool IsDescriptorOneOpen()
{
    return ::fcntl(STDOUT_FILENO, F_GETFD) != -1;
}

// Ahead of every ordinary initialiser of the module, which might already close or reopen it.
[[gnu::constructor(101)]] void RecordStartupStdout()
{
    AdoptStdout();
}
} // namespace

void AdoptStdout()
{
    g_bStdoutAssigned.store(IsDescriptorOneOpen(), std::memory_order_relaxed);
}

bool IsStdoutValid()
{
    return g_bStdoutAssigned.load(std::memory_order_relaxed) && IsDescriptorOneOpen();
}

namespace backend
{

int64_t QueryTickFrequency()
{
    return 1000000000;
}

uint64_t QueryTickCounter()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

int64_t GetCalendarTime()
{
    return static_cast<int64_t>(::time(nullptr));
}

bool QueryUserName(char* buffer, uint32_t* size)
{
    passwd record;
    passwd* found = nullptr;
    char scratch[4096];
    if (::getpwuid_r(::geteuid(), &record, scratch, sizeof(scratch), &found) != 0 || !found ||
        !found->pw_name)
        return false;
    const uint32_t needed = static_cast<uint32_t>(std::strlen(found->pw_name)) + 1;
    if (!buffer || needed > *size)
    {
        *size = needed;
        return false;
    }
    std::memcpy(buffer, found->pw_name, needed);
    *size = needed;
    return true;
}

} // namespace backend
} // namespace os
