// Win32 backend of the console, stream and event-writing primitives.
#include <windows.h>

#include <evntprov.h>
#include <stdio.h>

#include "vorl0/os/os.h"

namespace os
{

// Nothing is recorded for a stream write on this backend, so all three arguments go unused.
void NoteStreamWritten(FILE*, const void*, size_t)
{
    // The console itself knows where its cursor stands.
}

// char16_t and wchar_t are both 16-bit UTF-16 units on Windows, so the path and mode are passed
// through with casts alone; a failed open returns null as _wfopen gives it.
FILE* OpenStream(const char16_t* path, const char16_t* mode)
{
    return ::_wfopen(reinterpret_cast<const wchar_t*>(path), reinterpret_cast<const wchar_t*>(mode));
}

namespace backend
{

bool GetConsoleInfo(uint16_t* attributes, int16_t* cursorColumn)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    // GetConsoleScreenBufferInfo fails when standard output is not a console, for instance
    // redirected to a file, and then both outputs are left untouched.
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return false;
    *attributes = info.wAttributes;
    *cursorColumn = info.dwCursorPosition.X;
    return true;
}

bool SetConsoleTextAttributes(uint16_t attributes)
{
    return ::SetConsoleTextAttribute(::GetStdHandle(STD_OUTPUT_HANDLE), attributes) != FALSE;
}

uint32_t EventWriteTransfer(uint64_t handle, const void* descriptor, const void* activityId,
                            const void* relatedActivityId, uint32_t count, const void* data)
{
    // The returned value is the system's status code, 0 on success; the data pointer loses its
    // const only because the system's signature takes it non-const.
    return ::EventWriteTransfer(handle, static_cast<PCEVENT_DESCRIPTOR>(descriptor),
                                static_cast<LPCGUID>(activityId), static_cast<LPCGUID>(relatedActivityId),
                                count, static_cast<PEVENT_DATA_DESCRIPTOR>(const_cast<void*>(data)));
}

} // namespace backend
} // namespace os
