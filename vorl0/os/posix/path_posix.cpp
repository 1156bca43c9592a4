// POSIX backend: the working directory, with GetCurrentDirectoryW's results.
#include <unistd.h>

#include "vorl0/os/os_path.h"
#include "vorl0/os/posix/posix_text.h"

namespace os::backend
{

uint32_t GetWorkingDirectory(char16_t* buffer, uint32_t capacity)
{
    char path[4096];
    if (!::getcwd(path, sizeof(path)))
        return 0;
    const uint32_t needed = posix::Utf8ToUtf16Length(path);
    // As with GetCurrentDirectoryW, a null or too small buffer gets the size needed including the
    // terminator, so "/home" with capacity 5 returns 6; a buffer that fits gets the length without
    // it.
    if (!buffer || needed >= capacity)
        return needed + 1;
    posix::Utf8ToUtf16Truncating(path, buffer, capacity);
    return needed;
}

} // namespace os::backend
