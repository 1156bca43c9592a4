// The crash-report hook. This build has no crash reporter: the hook declines every offer, and
// each fatal path then ends the process its own way.
#include "vorl0/fatalerror.h"

bool FatalErrorReport_Send(MiniDumpWriter_t, const FatalErrorInfo_t*, void*)
{
    return false;
}

uint32_t MiniDump_GetDefaultType()
{
    return 0x161;
}
