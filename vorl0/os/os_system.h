// Facts about the machine and the process: the tick counter, calendar time, the system's
// version, the page size, environment variables, the user name and standard output.
#pragma once

#include <cstdint>
#include <ctime>

namespace os
{

// ---- clock (tick source through the hook table) --------------------------------

// QueryPerformanceFrequency: ticks per second, never 0. The host counts nanoseconds.
int64_t QueryTickFrequency();

// QueryPerformanceCounter: the current tick. The host reads CLOCK_MONOTONIC.
uint64_t QueryTickCounter();

// _time64 (through the hook table): seconds since 1970-01-01 UTC.
int64_t GetCalendarTime();

// localtime_s: the local calendar record of a calendar time; false when it cannot be converted.
bool ToLocalTime(int64_t calendarTime, std::tm* out);

// ---- system -----------------------------------------------------------------------

// VerifyVersionInfoW with major, minor, build and service-pack major each VER_GREATER_EQUAL.
// The host has no Windows version and answers as the newest system: always true.
bool IsVersionAtLeast(uint16_t major, uint16_t minor, uint16_t build, uint16_t servicePackMajor);

// VerifyVersionInfoW(VER_PRODUCT_TYPE == VER_NT_WORKSTATION) failing: a server or domain
// controller. The host answers false.
bool IsServerProduct();

// GetSystemInfo's dwPageSize.
uint32_t GetPageSize();

// ---- environment and user -----------------------------------------------------------

// GetEnvironmentVariableW: with room (size above the value's length), copies the value and
// returns its length in units; without room, returns the units needed including the
// terminator; 0 when the variable is missing or its value is empty. buffer may be null with
// size 0, which measures: an existing empty variable then answers 1.
uint32_t ReadEnvironmentVariable(const char16_t* name, char16_t* buffer, uint32_t size);

// GetUserNameA through the hook table: on success *size receives the bytes written including
// the terminator; false when the name does not fit (then *size receives the bytes needed) or
// cannot be found. The host reports the effective user's account name.
bool QueryUserName(char* buffer, uint32_t* size);

// GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_UNKNOWN: standard output is a
// console, a pipe or a file. The host counts descriptor 1 while it is open, when it was open at
// start-up (whatever dup2 or freopen puts there later is standard output, as the Windows runtime
// makes it) or was adopted since; when it was closed at start-up, a file that a later open puts
// there does not count until adopted.
bool IsStdoutValid();

// SetStdHandle(STD_OUTPUT_HANDLE) with what descriptor 1 is now: it becomes standard output (or,
// closed, none). The Windows runtime does this itself whenever it assigns descriptor 1.
void AdoptStdout();

} // namespace os
