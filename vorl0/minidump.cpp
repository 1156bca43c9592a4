// Minidumps: so far only the exception handler's answer; this platform writes no dump from it.
#include "vorl0/minidump.h"

int32_t MiniDumpExceptionHandler(uint32_t, void*, uint32_t)
{
    return 0;
}
