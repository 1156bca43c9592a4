// POSIX backend of the file-handle primitives: descriptors with the closest open() flags.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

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

// The descriptors OpenFile handed out and CloseFile has not closed yet, one bit each, in
// chunks made on first use. Only these are ever closed through a handle: a null, stale or made-up
// handle must not close standard input or a descriptor that other code owns.
constexpr int kDescriptorsPerChunk = 4096;
constexpr int kChunks = 1024; // descriptors below 4M; a larger one fails the open with 4 (host only)
constexpr int kWordsPerChunk = kDescriptorsPerChunk / 64;

struct DescriptorChunk
{
    std::atomic<uint64_t> m_Words[kWordsPerChunk];
};
std::atomic<DescriptorChunk*> g_OpenDescriptors[kChunks];

std::atomic<uint64_t>* DescriptorWord(int fd, bool create)
{
    if (fd < 0 || fd >= kChunks * kDescriptorsPerChunk)
        return nullptr;
    std::atomic<DescriptorChunk*>& slot = g_OpenDescriptors[fd / kDescriptorsPerChunk];
    DescriptorChunk* chunk = slot.load(std::memory_order_acquire);
    if (!chunk && create)
    {
        auto* fresh = new (std::nothrow) DescriptorChunk{};
        if (!fresh)
            return nullptr;
        if (slot.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel))
            chunk = fresh;
        else
            delete fresh; // another thread made it first
    }
    return chunk ? &chunk->m_Words[(fd % kDescriptorsPerChunk) / 64] : nullptr;
}

uint64_t DescriptorBit(int fd)
{
    return uint64_t{1} << (fd % 64);
}

// A handle is the descriptor + 1, so descriptor 0 is never the null handle.
FileHandle ToHandle(int fd)
{
    return reinterpret_cast<FileHandle>(static_cast<intptr_t>(fd) + 1);
}

// The descriptor of a handle that OpenFile made and nobody closed, else -1.
int ToDescriptor(FileHandle handle)
{
    const intptr_t value = reinterpret_cast<intptr_t>(handle) - 1;
    if (value < 0 || value > INT_MAX)
        return -1;
    const int fd = static_cast<int>(value);
    const std::atomic<uint64_t>* word = DescriptorWord(fd, false);
    return word && (word->load(std::memory_order_acquire) & DescriptorBit(fd)) ? fd : -1;
}

// Records fd as handed out and gives its handle; a descriptor that cannot be recorded is closed.
uint32_t HandOut(int fd, FileHandle* handle)
{
    std::atomic<uint64_t>* word = DescriptorWord(fd, true);
    if (!word)
    {
        ::close(fd);
        return fd >= kChunks * kDescriptorsPerChunk ? Win32ErrorFromErrno(EMFILE)
                                                    : Win32ErrorFromErrno(ENOMEM);
    }
    word->fetch_or(DescriptorBit(fd), std::memory_order_release);
    *handle = ToHandle(fd);
    return 0;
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
    const uint32_t error = HandOut(fd, handle);
    if (error == 0 && (flagsAndAttributes & kFileFlagDeleteOnClose))
        ::unlink(native);
    return error;
}

uint32_t SetFileLastAccessTime(FileHandle handle, uint64_t lastAccess)
{
    const int fd = ToDescriptor(handle);
    if (fd < 0)
        return kErrorInvalidHandle;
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
    // Whoever clears the bit closes the descriptor: two closes of one handle close it once.
    const uint64_t bit = DescriptorBit(fd);
    if (!(DescriptorWord(fd, false)->fetch_and(~bit, std::memory_order_acq_rel) & bit))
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

namespace os
{

namespace
{
// Windows names "link\" and "link" alike; Linux would follow a link named with a trailing '/'.
void DropTrailingSeparators(char* native)
{
    size_t length = std::strlen(native);
    while (length > 1 && native[length - 1] == '/')
        native[--length] = '\0';
}
} // namespace

uint32_t ReadFileAttributes(const char16_t* path)
{
    char native[PATH_MAX];
    if (!posix::ToNativePath(path, native, sizeof(native)))
        return kInvalidFileAttributes;
    DropTrailingSeparators(native);
    struct stat info;
    if (::lstat(native, &info) != 0)
        return kInvalidFileAttributes;
    if (S_ISLNK(info.st_mode))
    {
        struct stat target;
        const bool folder = ::stat(native, &target) == 0 && S_ISDIR(target.st_mode);
        return kFileAttributeReparsePoint | (folder ? uint32_t{kFileAttributeDirectory} : 0u);
    }
    return S_ISDIR(info.st_mode) ? uint32_t{kFileAttributeDirectory} : uint32_t{kFileAttributeNormal};
}

uint32_t OpenReparsePoint(const char16_t* path, FileHandle* handle)
{
    *handle = kInvalidFileHandle;
    char native[PATH_MAX];
    if (!posix::ToNativePath(path, native, sizeof(native)))
        return kErrorFilenameTooLong;
    DropTrailingSeparators(native);
    const int fd = ::open(native, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? MissingPathError(native) : Win32ErrorFromErrno(errno);
    return HandOut(fd, handle);
}

uint32_t ReadReparsePoint(FileHandle handle, uint32_t* tag, char16_t* target, uint32_t targetUnits,
                          uint32_t* targetLength)
{
    const int fd = ToDescriptor(handle);
    if (fd < 0)
        return kErrorInvalidHandle;
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return Win32ErrorFromErrno(errno);
    if (!S_ISLNK(info.st_mode))
        return 4390; // ERROR_NOT_A_REPARSE_POINT
    char link[PATH_MAX + 8] = "\\??\\";
    const size_t prefix = 4;
    const ssize_t length = ::readlinkat(fd, "", link + prefix, PATH_MAX);
    if (length < 0)
        return Win32ErrorFromErrno(errno);
    link[prefix + static_cast<size_t>(length)] = '\0';
    // A target from the root keeps the native prefix in front of it; a relative one has none.
    const char* text = link[prefix] == '/' ? link : link + prefix;
    for (char* p = link + prefix; *p; ++p)
    {
        if (*p == '/')
            *p = '\\';
    }
    *tag = kReparseTagSymlink;
    *targetLength = posix::Utf8ToUtf16Length(text);
    if (targetUnits > 0)
        posix::Utf8ToUtf16Truncating(text, target, targetUnits);
    return 0;
}

namespace
{
// Drops "." segments and resolves ".." segments by name, as Windows does before it opens a path.
void ResolveDotSegments(char* path)
{
    const bool rooted = path[0] == '/';
    char* out = path + (rooted ? 1 : 0);
    const char* in = out;
    char* const start = out;
    while (*in)
    {
        const char* end = in;
        while (*end && *end != '/')
            ++end;
        const size_t length = static_cast<size_t>(end - in);
        // Writing may overwrite the terminator at end: decide whether to go on first.
        const bool last = *end == '\0';
        if (length == 0 || (length == 1 && in[0] == '.'))
        {
            // an empty or "." segment adds nothing
        }
        else if (length == 2 && in[0] == '.' && in[1] == '.')
        {
            // The segment before it, without its separator; a ".." of its own stays.
            char* back = out > start ? out - 1 : start;
            while (back > start && back[-1] != '/')
                --back;
            const bool previousIsUp = out - back == 3 && back[0] == '.' && back[1] == '.';
            if (out > start && !previousIsUp)
            {
                out = back;
            }
            else if (!rooted)
            {
                std::memcpy(out, "../", 3);
                out += 3;
            }
        }
        else
        {
            std::memmove(out, in, length);
            out += length;
            *out++ = '/';
        }
        if (last)
            break;
        in = end + 1;
    }
    if (out > start && out[-1] == '/')
        --out;
    *out = '\0';
}
} // namespace

std::FILE* OpenStream(const char* path, const char* mode)
{
    if (!path || !mode)
        return nullptr;
    char native[PATH_MAX];
    const size_t length = std::strlen(path);
    if (length + 1 > sizeof(native))
        return nullptr;
    std::memcpy(native, path, length + 1);
    for (char* p = native; *p; ++p)
    {
        if (*p == '\\')
            *p = '/';
    }
    ResolveDotSegments(native);
    return std::fopen(native[0] ? native : ".", mode);
}

} // namespace os
