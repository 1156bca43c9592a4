// How Plat_OpenFile's arguments become the system's open request; apart so tests can read it.
#pragma once

#include <cstdint>

struct PlatFileOpenRequest_t
{
    uint32_t m_nDesiredAccess;
    uint32_t m_nShareMode;
    uint32_t m_nCreationDisposition;
    uint32_t m_nFlagsAndAttributes;
    bool m_bKeepLastAccessTime; // set the last-access time to all ones after the open
};

// 0, or 87 when access, share or disposition lies outside its table.
uint32_t PlatFile_MapOpenArguments(uint32_t access, uint32_t share, uint32_t disposition, uint32_t flags,
                                   PlatFileOpenRequest_t* request);
