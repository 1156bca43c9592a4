#include "vorl0/fatalerror.h"

bool FatalErrorReport_Send(MiniDumpWriter_t, const FatalErrorInfo_t*, void*)
{
    return false;
}

uint32_t MiniDump_GetDefaultType()
{
    return 0x161;
}
