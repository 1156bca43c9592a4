// File handles opened by path: the wide-character file calls with long-path names.
//
// The host backend opens a descriptor with the closest open() flags and reports errno through
// one table of Win32 codes. What it cannot honour: share modes (Linux has no mandatory sharing
// locks: every open is shared), FILE_FLAG_OVERLAPPED and FILE_FLAG_NO_BUFFERING (ignored; all
// I/O on a descriptor is synchronous and cached), FILE_ATTRIBUTE_TEMPORARY (a hint only),
// FILE_FLAG_DELETE_ON_CLOSE (the name is removed right after the open instead of at the last
// close) and the per-handle "leave the last-access time alone" request (O_NOATIME where the
// kernel allows it, else nothing).
#pragma once

#include <cstdint>

#include "vorl0/os/os_sync.h" // kErrorInvalidHandle

namespace os
{

// A HANDLE. The host's is the descriptor number plus one, never null; only the handles that
// OpenFile made and CloseFile has not closed yet reach a descriptor.
using FileHandle = void*;
inline FileHandle const kInvalidFileHandle = reinterpret_cast<FileHandle>(static_cast<intptr_t>(-1));

// CreateFileW values.
enum : uint32_t
{
    kFileGenericRead = 0x80000000,
    kFileGenericWrite = 0x40000000,
    kFileWriteAttributes = 0x00000100,

    kFileShareRead = 0x1,
    kFileShareWrite = 0x2,
    kFileShareDelete = 0x4,

    kFileCreateNew = 1,
    kFileCreateAlways = 2,
    kFileOpenExisting = 3,
    kFileOpenAlways = 4,

    kFileAttributeNormal = 0x00000080,
    kFileAttributeTemporary = 0x00000100,
    kFileFlagOverlapped = 0x40000000,
    kFileFlagNoBuffering = 0x20000000,
    kFileFlagSequentialScan = 0x08000000,
    kFileFlagDeleteOnClose = 0x04000000,
};

// Win32 codes of failed opens beyond those in os.h.
enum : uint32_t
{
    kErrorSharingViolation = 32,
    kErrorFileExists = 80,
    kErrorFilenameTooLong = 206,
};

// CreateFileW(path, access, share, no security attributes, disposition, flagsAndAttributes, no
// template). *handle receives the handle or kInvalidFileHandle; the result is 0 or the Win32
// error. A directory cannot be opened this way (5, as without FILE_FLAG_BACKUP_SEMANTICS).
uint32_t OpenFile(const char16_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                  uint32_t flagsAndAttributes, FileHandle* handle);

// SetFileTime(handle, null, &lastAccess, null); lastAccess all ones stops later accesses
// through this handle from updating the last-access time. 0 or the Win32 error.
uint32_t SetFileLastAccessTime(FileHandle handle, uint64_t lastAccess);

// CloseHandle: 0, or the Win32 error when it failed: 6 (ERROR_INVALID_HANDLE) for a null,
// closed or unknown handle, which touches nothing.
uint32_t CloseFile(FileHandle handle);

// DeleteFileW: true when the file was removed.
bool RemoveFile(const char16_t* path);

} // namespace os
