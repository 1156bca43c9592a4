// Win32 backend of the file-handle primitives.
#include <windows.h>

#include <cstddef>

#include "vorl0/os/os_filehandle.h"

namespace os
{

uint32_t OpenFile(const char16_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                  uint32_t flagsAndAttributes, FileHandle* handle)
{
    // The handle is stored even on failure, as INVALID_HANDLE_VALUE, and the result is 0 or the
    // Win32 error code.
    HANDLE file = ::CreateFileW(reinterpret_cast<const wchar_t*>(path), access, share, nullptr, disposition,
                                flagsAndAttributes, nullptr);
    *handle = file;
    return file == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
}

uint32_t SetFileLastAccessTime(FileHandle handle, uint64_t lastAccess)
{
    // The 64-bit value is split into the FILETIME halves: 0x0000000100000002 gives high 1 and low
    // 2; passing null for creation and write times leaves those unchanged.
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

namespace os
{

uint32_t ReadFileAttributes(const char16_t* path)
{
    return ::GetFileAttributesW(reinterpret_cast<const wchar_t*>(path));
}

uint32_t OpenReparsePoint(const char16_t* path, FileHandle* handle)
{
    // OPEN_REPARSE_POINT opens the link itself rather than what it points to, BACKUP_SEMANTICS
    // lets a directory be opened, and full sharing keeps other openers unblocked.
    HANDLE file =
        ::CreateFileW(reinterpret_cast<const wchar_t*>(path), FILE_READ_EA,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    *handle = file;
    return file == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
}

namespace
{
// The symbolic-link form of the reparse record, as FSCTL_GET_REPARSE_POINT returns it.
struct SymbolicLinkReparseRecord
{
    ULONG m_nTag;
    USHORT m_nDataLength;
    USHORT m_nReserved;
    // The substitute name is not null-terminated in the record; its length alone bounds it.
    USHORT m_nSubstituteNameOffset; // bytes, from m_PathBuffer
    USHORT m_nSubstituteNameLength; // bytes
    USHORT m_nPrintNameOffset;
    USHORT m_nPrintNameLength;
    ULONG m_nFlags;
    WCHAR m_PathBuffer[1];
};
constexpr DWORD kGetReparsePoint = 0x000900A8; // FSCTL_GET_REPARSE_POINT
// The buffer size is the largest reparse data the system returns.
constexpr DWORD kReparseBufferBytes = 16384;
} // namespace

uint32_t ReadReparsePoint(FileHandle handle, uint32_t* tag, char16_t* target, uint32_t targetUnits,
                          uint32_t* targetLength)
{
    alignas(8) unsigned char buffer[kReparseBufferBytes] = {};
    DWORD returned = 0;
    if (!::DeviceIoControl(handle, kGetReparsePoint, nullptr, 0, buffer, sizeof(buffer), &returned, nullptr))
        return ::GetLastError();
    const auto* record = reinterpret_cast<const SymbolicLinkReparseRecord*>(buffer);
    *tag = record->m_nTag;
    *targetLength = 0;
    // The target is emptied before the tag check, so a reparse point of another kind yields its
    // tag, length 0 and an empty string.
    if (targetUnits > 0)
        target[0] = u'\0';
    if (record->m_nTag != kReparseTagSymlink)
        return 0;
    const size_t offset = offsetof(SymbolicLinkReparseRecord, m_PathBuffer) + record->m_nSubstituteNameOffset;
    uint32_t units = record->m_nSubstituteNameLength / sizeof(WCHAR);
    // The name's end is checked against the buffer before anything is copied, as offset and length
    // come from the record itself.
    if (offset + units * sizeof(WCHAR) > sizeof(buffer))
        return ERROR_INVALID_DATA;
    *targetLength = units;
    // targetUnits 0 is a length-only query: *targetLength is set and nothing is written to target.
    if (targetUnits == 0)
        return 0;
    // The copy is cut to leave room for the terminator while *targetLength keeps the full length:
    // 25 units into a 10-unit target copies 9 and reports 25.
    if (units > targetUnits - 1)
        units = targetUnits - 1;
    CopyMemory(target, buffer + offset, units * sizeof(WCHAR));
    target[units] = u'\0';
    return 0;
}

std::FILE* OpenStream(const char* path, const char* mode)
{
    wchar_t widePath[1024];
    wchar_t wideMode[16];
    // MB_ERR_INVALID_CHARS makes malformed UTF-8 fail the conversion, as does a path over 1023
    // bytes-worth of units or a mode over 15; either way the result is null with no file opened.
    if (!::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, widePath, 1024) ||
        !::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, mode, -1, wideMode, 16))
        return nullptr;
    return ::_wfopen(widePath, wideMode);
}

} // namespace os
