// The process's working directory.
#pragma once

#include <cstdint>

namespace os
{

// GetCurrentDirectoryW(capacity, buffer) (through the hook table): the length in units without
// the terminator; when the directory does not fit, the size it needs with the terminator and
// nothing written; 0 on failure. The host answers getcwd's path unchanged.
uint32_t GetWorkingDirectory(char16_t* buffer, uint32_t capacity);

} // namespace os
