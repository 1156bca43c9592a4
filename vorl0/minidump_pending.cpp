// TEMPORARY stand-in; see minidump_pending.h. Without a handle of its own the writer passes the
// current-process value on.
#include "vorl0/minidump_pending.h"

uint32_t Process_Open(uint32_t, uint32_t, HANDLE* out)
{
    *out = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
    return 1;
}
