/*
 * Fills a SystemVersion from ntdll's RtlGetVersion, found at run time. Answers false when ntdll or
 * the function can't be found or the call answers nonzero, and leaves the output untouched then.
 */
#include <windows.h>

#include "support/system_version.h"

namespace testsupport
{

bool ReadSystemVersion(SystemVersion* version)
{
    // ntdll's RtlGetVersion answers with the real version whatever the executable declares.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    auto getVersion = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                                  reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                            : nullptr;
    if (!getVersion)
        return false;
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    if (getVersion(&info) != 0)
        return false;
    version->major = static_cast<uint16_t>(info.dwMajorVersion);
    version->minor = static_cast<uint16_t>(info.dwMinorVersion);
    version->build = static_cast<uint16_t>(info.dwBuildNumber);
    // Any product type other than workstation counts as server.
    version->server = info.wProductType != VER_NT_WORKSTATION;
    return true;
}

} // namespace testsupport
