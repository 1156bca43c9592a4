// POSIX backend: the closest Linux equivalent of each Win32 call, with Win32 results.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorl0/os/os.h"
#include "vorl0/os/posix/posix_text.h"
#include "vorl0/os/posix/waitable_posix.h"

namespace os
{

uint32_t GetExecutablePath(char16_t* buffer, uint32_t capacity)
{
    if (!buffer || capacity == 0)
        return 0;
    char path[4096];
    // readlink does not terminate its result, so one byte is kept free for the terminator set
    // below; a failed or empty read gives 0.
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
        return 0;
    path[length] = '\0';
    // GetModuleFileNameW semantics: a cut path is terminated and reported as a full buffer.
    return posix::Utf8ToUtf16Truncating(path, buffer, capacity);
}

// _exit ends the process at once with the code, without running atexit handlers or flushing stdio
// buffers.
void TerminateProcess(uint32_t code)
{
    ::_exit(static_cast<int>(code));
}

void WriteStderr(const char* text, size_t length)
{
    // A partial write resumes where it stopped and EINTR is retried; any other error or a
    // zero-byte write drops the rest.
    while (length > 0)
    {
        ssize_t written = ::write(STDERR_FILENO, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

ModuleHandle LoadModule(const char16_t* path, uint32_t* error)
{
    char native[4096];
    if (!posix::ToNativePath(path, native, sizeof(native)))
    {
        if (error)
            *error = kErrorInvalidParameter;
        return nullptr;
    }
    // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here; RTLD_LOCAL
    // keeps the module's symbols out of lookups made for later modules.
    void* module = ::dlopen(native, RTLD_NOW | RTLD_LOCAL);
    if (error)
    {
        // A path with a '/' names one file, so an existing file that dlopen refused is reported as
        // a bad format rather than as missing; a bare name is searched by dlopen itself, so no
        // file check applies.
        if (module)
            *error = kErrorSuccess;
        else if (std::strchr(native, '/') && ::access(native, F_OK) == 0)
            *error = kErrorBadExeFormat;
        else
            *error = kErrorModNotFound;
    }
    return module;
}

namespace
{
// A bare name matches a loaded module's file name; a name with a folder part names one file, as
// GetModuleHandleW resolves it (a relative folder from the current directory), and matches the
// module loaded from that file.
struct FindModuleQuery
{
    const char* baseName;
    // byFile is set when the name holds a '/'; device and inode then identify that file.
    bool byFile;
    dev_t device;
    ino_t inode;
    char foundPath[4096];
    bool found;
};

const char* BaseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int MatchLoadedModule(dl_phdr_info* info, size_t, void* context)
{
    auto* query = static_cast<FindModuleQuery*>(context);
    if (!info->dlpi_name || !info->dlpi_name[0])
        return 0;
    struct stat file;
    // By file, each module's own path is stat'ed, so other spellings of the same file match on
    // device and inode; by name, the base names must be equal, letter case included.
    if (query->byFile ? ::stat(info->dlpi_name, &file) != 0 || file.st_dev != query->device ||
                            file.st_ino != query->inode
                      : std::strcmp(BaseName(info->dlpi_name), query->baseName) != 0)
        return 0;
    std::snprintf(query->foundPath, sizeof(query->foundPath), "%s", info->dlpi_name);
    query->found = true;
    return 1;
}
} // namespace

ModuleHandle FindLoadedModule(const char16_t* name)
{
    char native[4096];
    if (!posix::ToNativePath(name, native, sizeof(native)))
        return nullptr;
    // "lib/libfoo.so" is looked up by file from the current directory, and "libfoo.so" by base
    // name.
    FindModuleQuery query{BaseName(native), std::strchr(native, '/') != nullptr, 0, 0, {}, false};
    if (query.byFile)
    {
        struct stat file;
        if (::stat(native, &file) != 0)
            return nullptr;
        query.device = file.st_dev;
        query.inode = file.st_ino;
    }
    ::dl_iterate_phdr(&MatchLoadedModule, &query);
    if (!query.found)
        return nullptr;
    // GetModuleHandleW takes no reference: drop the one RTLD_NOLOAD adds, the module stays.
    void* module = ::dlopen(query.foundPath, RTLD_NOW | RTLD_NOLOAD);
    if (module)
        ::dlclose(module);
    return module;
}

void* GetModuleExport(ModuleHandle module, const char* name)
{
    if (!module || !name)
        return nullptr;
    // The kernel32 handle is not a dlopen handle, so its exports come from HostKernel32Export.
    if (module == posix::HostKernel32Module())
        return posix::HostKernel32Export(name);
    return ::dlsym(module, name);
}

namespace
{
struct SystemErrorText
{
    uint32_t code;
    const char* text;
};

// The texts a Windows system gives for the codes this backend produces.
constexpr SystemErrorText kSystemErrorTexts[] = {
    {0, "The operation completed successfully.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {5, "Access is denied.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {126, "The specified module could not be found.\r\n"},
    {127, "The specified procedure could not be found.\r\n"},
    {193, "%1 is not a valid Win32 application.\r\n"},
};
} // namespace

char* FormatSystemError(uint32_t code)
{
    // An unknown code gives null; a found text is a heap copy that the caller releases with
    // FreeSystemErrorText.
    for (const SystemErrorText& entry : kSystemErrorTexts)
    {
        if (entry.code == code)
            return ::strdup(entry.text);
    }
    return nullptr;
}

void FreeSystemErrorText(char* text)
{
    std::free(text);
}

int Utf16ToUtf8(const char16_t* text, char* out, int outBytes)
{
    return posix::Utf16ToUtf8(text, out, outBytes);
}

int Utf8ToUtf16(const char* text, char16_t* out, int outUnits)
{
    return posix::Utf8ToUtf16(text, out, outUnits);
}

int AnsiToUtf16(const char* text, char16_t* out, int outUnits)
{
    // ANSI text is converted as UTF-8.
    return posix::Utf8ToUtf16(text, out, outUnits);
}

namespace backend
{

int ShowMessageBox(const char*, const char*, uint32_t)
{
    return -1;
}

bool IsDebuggerPresent()
{
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char status[4096];
    // Only the first 4095 bytes are read, which keeps one byte for the terminator that strstr
    // needs.
    ssize_t length = ::read(fd, status, sizeof(status) - 1);
    ::close(fd);
    if (length <= 0)
        return false;
    status[length] = '\0';
    const char* tracer = std::strstr(status, "TracerPid:");
    // The 10 skips "TracerPid:", and strtol skips the whitespace before the number; a non-zero
    // tracer process id means the process is being traced.
    return tracer && std::strtol(tracer + 10, nullptr, 10) != 0;
}

// With no debugger attached, the default action for SIGTRAP ends the process.
void DebugBreak()
{
    ::raise(SIGTRAP);
}

void DebuggerOutput(const char* text)
{
    // The text goes to stderr only while a tracer is attached.
    if (text && IsDebuggerPresent())
        WriteStderr(text, std::strlen(text));
}

} // namespace backend
} // namespace os
