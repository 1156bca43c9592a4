// The minidump module's comment and writer entry points.
#include <cstdarg>
#include <cstring>

#include "vorl0/fatalerror.h"
#include "vorl0/strtools.h"

namespace
{
char g_szDumpComment[1000];
} // namespace

void MiniDump_AppendComment(const char* format, ...)
{
    const size_t length = std::strlen(g_szDumpComment);
    va_list args;
    va_start(args, format);
    Str_vsnprintf(g_szDumpComment + length, static_cast<int32_t>(sizeof(g_szDumpComment) - length), format,
                  args);
    va_end(args);
}

void MiniDump_ClearComment()
{
    g_szDumpComment[0] = '\0';
}

const char* MiniDump_GetComment()
{
    return g_szDumpComment;
}

// Stands in for the writer until the minidump module exists: the declining hook never calls
// it, and without a writer no dump is written.
uint32_t MiniDump_WriteForException(const MiniDumpRequest_t*)
{
    return 2;
}
