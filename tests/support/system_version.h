// The running system's version as the kernel reports it, past any compatibility shim, to check
// what the library's own version checks see.
#pragma once

#include <cstdint>

namespace testsupport
{

struct SystemVersion
{
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t build = 0;
    bool server = false;
};

// False where there is no Windows version (the host).
bool ReadSystemVersion(SystemVersion* version);

} // namespace testsupport
