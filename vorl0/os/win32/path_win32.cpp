// Win32 backend: the working directory.
#include <windows.h>

#include "vorl0/os/os_path.h"

namespace os::backend
{

uint32_t GetWorkingDirectory(char16_t* buffer, uint32_t capacity)
{
    return ::GetCurrentDirectoryW(capacity, reinterpret_cast<wchar_t*>(buffer));
}

} // namespace os::backend
