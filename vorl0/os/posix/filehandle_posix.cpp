// POSIX backend of the file-handle primitives: descriptors with the closest open() flags.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorl0/os/os.h"
#include "vorl0/os/os_filehandle.h"
#include "vorl0/os/posix/posix_text.h"

namespace os
{
namespace
{

struct ErrnoMapping
{
    int error;
    uint32_t code;
};

// The Win32 code a failed file call reports for each errno.
constexpr ErrnoMapping kErrnoToWin32[] = {
    {ENOENT, kErrorFileNotFound},
    {ENOTDIR, kErrorPathNotFound},
    {EACCES, kErrorAccessDenied},
    {EPERM, kErrorAccessDenied},
    {EISDIR, kErrorAccessDenied},
    {EROFS, 19}, // ERROR_WRITE_PROTECT
    {EEXIST, kErrorFileExists},
    {EMFILE, 4}, // ERROR_TOO_MANY_OPEN_FILES
    {ENFILE, 4},
    {ENOMEM, kErrorNotEnoughMemory},
    {ENOSPC, 112}, // ERROR_DISK_FULL
    {EDQUOT, 112},
    {ENAMETOOLONG, kErrorFilenameTooLong},
    {ELOOP, 1921}, // ERROR_CANT_RESOLVE_FILENAME
    {EBUSY, kErrorSharingViolation},
    {ETXTBSY, kErrorSharingViolation},
    {EBADF, kErrorInvalidHandle},
    {EINVAL, kErrorInvalidParameter},
    {EIO, 1117}, // ERROR_IO_DEVICE
};

uint32_t Win32ErrorFromErrno(int error)
{
    for (const ErrnoMapping& mapping : kErrnoToWin32)
    {
        if (mapping.error == error)
            return mapping.code;
    }
    return 31; // ERROR_GEN_FAILURE
}

int ToDescriptor(FileHandle handle)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

// Windows tells a missing folder on the way (3) from a missing file (2); ENOENT covers both.
uint32_t MissingPathError(const char* native)
{
    char parent[PATH_MAX];
    const char* slash = std::strrchr(native, '/');
    if (!slash || slash == native)
        return kErrorFileNotFound;
    const size_t length = static_cast<size_t>(slash - native);
    std::memcpy(parent, native, length);
    parent[length] = '\0';
    struct stat info;
    return ::stat(parent, &info) == 0 && S_ISDIR(info.st_mode) ? kErrorFileNotFound : kErrorPathNotFound;
}

} // namespace

uint32_t OpenFile(const char16_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                  uint32_t flagsAndAttributes, FileHandle* handle)
{
    *handle = kInvalidFileHandle;
    char native[PATH_MAX];
    if (!posix::ToNativePath(path, native, sizeof(native)))
        return kErrorFilenameTooLong;

    const bool read = access & kFileGenericRead;
    const bool write = access & kFileGenericWrite;
    int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    switch (disposition)
    {
    case kFileCreateNew:
        flags |= O_CREAT | O_EXCL;
        break;
    case kFileCreateAlways:
        flags |= O_CREAT | O_TRUNC;
        break;
    case kFileOpenExisting:
        break;
    case kFileOpenAlways:
        flags |= O_CREAT;
        break;
    default:
        return kErrorInvalidParameter;
    }

    int fd;
    do
        fd = ::open(native, flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
    {
        const int error = errno;
        return error == ENOENT ? MissingPathError(native) : Win32ErrorFromErrno(error);
    }
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode))
    {
        ::close(fd);
        return kErrorAccessDenied;
    }
    if (flagsAndAttributes & kFileFlagSequentialScan)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (flagsAndAttributes & kFileFlagDeleteOnClose)
        ::unlink(native);
    *handle = reinterpret_cast<FileHandle>(static_cast<intptr_t>(fd));
    return 0;
}

uint32_t SetFileLastAccessTime(FileHandle handle, uint64_t lastAccess)
{
    const int fd = ToDescriptor(handle);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return Win32ErrorFromErrno(errno);
    if (lastAccess == ~uint64_t{0})
        ::fcntl(fd, F_SETFL, flags | O_NOATIME); // refused for files of other owners: best effort
    return 0;
}

uint32_t CloseFile(FileHandle handle)
{
    // On Windows this value is the current process's pseudo handle, whose close succeeds.
    if (handle == kInvalidFileHandle)
        return 0;
    const int fd = ToDescriptor(handle);
    if (fd < 0)
        return kErrorInvalidHandle;
    return ::close(fd) == 0 ? 0 : Win32ErrorFromErrno(errno);
}

bool RemoveFile(const char16_t* path)
{
    char native[PATH_MAX];
    if (!posix::ToNativePath(path, native, sizeof(native)))
        return false;
    return ::unlink(native) == 0;
}

} // namespace os
