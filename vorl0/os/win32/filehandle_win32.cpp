// Win32 backend of the file-handle primitives.
#include <windows.h>

#include "vorl0/os/os_filehandle.h"

namespace os
{

uint32_t OpenFile(const char16_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                  uint32_t flagsAndAttributes, FileHandle* handle)
{
    HANDLE file = ::CreateFileW(reinterpret_cast<const wchar_t*>(path), access, share, nullptr, disposition,
                                flagsAndAttributes, nullptr);
    *handle = file;
    return file == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
}

uint32_t SetFileLastAccessTime(FileHandle handle, uint64_t lastAccess)
{
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(lastAccess);
    time.dwHighDateTime = static_cast<DWORD>(lastAccess >> 32);
    return ::SetFileTime(handle, nullptr, &time, nullptr) ? 0 : ::GetLastError();
}

uint32_t CloseFile(FileHandle handle)
{
    return ::CloseHandle(handle) ? 0 : ::GetLastError();
}

bool RemoveFile(const char16_t* path)
{
    return ::DeleteFileW(reinterpret_cast<const wchar_t*>(path)) != FALSE;
}

} // namespace os
