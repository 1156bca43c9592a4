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
#include <cstdio>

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

// ---- attributes and symbolic links ------------------------------------------------------

enum : uint32_t
{
    kFileAttributeDirectory = 0x10,
    kFileAttributeReparsePoint = 0x400,
    kInvalidFileAttributes = 0xFFFFFFFF,
    kReparseTagSymlink = 0xA000000C,
};

// GetFileAttributesW: the attribute bits, or kInvalidFileAttributes. The host reports a folder
// as kFileAttributeDirectory, any other file as kFileAttributeNormal, and a symbolic link (not
// followed) as kFileAttributeReparsePoint, plus the folder bit when its target is a folder.
uint32_t ReadFileAttributes(const char16_t* path);

// CreateFileW(path, FILE_READ_EA, read | write | delete sharing, OPEN_EXISTING,
// FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT): the reparse point itself, not its
// target. 0 or the Win32 error; close the handle with CloseFile.
uint32_t OpenReparsePoint(const char16_t* path, FileHandle* handle);

// DeviceIoControl(FSCTL_GET_REPARSE_POINT) into a zeroed 16384-byte buffer: 0 with *tag, and for
// a symbolic link its substitute name in target (at most targetUnits - 1 units, terminated) with
// its whole length in *targetLength; the Win32 error otherwise. The host's links are symbolic
// links: a target given from the root ("/a/b") comes back as "\??\\a\b", the native prefix
// followed by the rooted path, since the host has no drive letters; a relative one as it is.
uint32_t ReadReparsePoint(FileHandle handle, uint32_t* tag, char16_t* target, uint32_t targetUnits,
                          uint32_t* targetLength);

// _wfopen of a UTF-8 path: the runtime's stream, or null. The host resolves "." and ".."
// segments by name first, as Windows does, so that "a\missing\..\b" opens "a/b".
std::FILE* OpenStream(const char* path, const char* mode);

} // namespace os
