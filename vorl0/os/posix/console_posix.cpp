// POSIX backend of the console, stream and event-writing primitives. A terminal on standard
// output stands in for the console: ANSI sequences give its colours, and the cursor column is
// counted from what the library's stream wrapper wrote there (other writes to stdout are not
// seen). There is no event tracing.
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

#include "vorl0/os/os.h"
#include "vorl0/os/posix/posix_text.h"

namespace os
{
namespace
{

constexpr uint16_t kTerminalDefaultAttributes = 0x07;
constexpr uint32_t kErrorNotSupported = 50;

std::atomic<int> g_nStdoutColumn{0};

// Console colour bits (1 blue, 2 green, 4 red) as an ANSI colour index (1 red, 2 green, 4 blue).
int AnsiColorIndex(uint16_t bits)
{
    return ((bits & 4) ? 1 : 0) | ((bits & 2) ? 2 : 0) | ((bits & 1) ? 4 : 0);
}

} // namespace

void NoteStreamWritten(FILE* stream, const void* data, size_t size)
{
    if (stream != stdout || size == 0)
        return;
    const char* text = static_cast<const char*>(data);
    for (size_t i = size; i > 0; --i)
    {
        if (text[i - 1] == '\n' || text[i - 1] == '\r')
        {
            g_nStdoutColumn.store(static_cast<int>(size - i), std::memory_order_relaxed);
            return;
        }
    }
    g_nStdoutColumn.fetch_add(static_cast<int>(size), std::memory_order_relaxed);
}

FILE* OpenStream(const char16_t* path, const char16_t* mode)
{
    char native[PATH_MAX];
    char nativeMode[32];
    if (!posix::ToNativePath(path, native, sizeof(native)) ||
        posix::Utf16ToUtf8(mode, nativeMode, sizeof(nativeMode)) == 0)
        return nullptr;
    return std::fopen(native, nativeMode);
}

namespace backend
{

bool GetConsoleInfo(uint16_t* attributes, int16_t* cursorColumn)
{
    if (!::isatty(STDOUT_FILENO))
        return false;
    *attributes = kTerminalDefaultAttributes;
    const int column = g_nStdoutColumn.load(std::memory_order_relaxed);
    *cursorColumn = static_cast<int16_t>(column > SHRT_MAX ? SHRT_MAX : column);
    return true;
}

bool SetConsoleTextAttributes(uint16_t attributes)
{
    if (!::isatty(STDOUT_FILENO))
        return false;
    char sequence[32];
    if (attributes == kTerminalDefaultAttributes)
    {
        std::strcpy(sequence, "\x1b[0m");
    }
    else
    {
        const int foreground = ((attributes & 8) ? 90 : 30) + AnsiColorIndex(attributes & 7);
        const uint16_t backgroundBits = static_cast<uint16_t>(attributes >> 4);
        if (backgroundBits == 0)
            std::snprintf(sequence, sizeof(sequence), "\x1b[0;%dm", foreground);
        else
            std::snprintf(sequence, sizeof(sequence), "\x1b[0;%d;%dm", foreground,
                          ((backgroundBits & 8) ? 100 : 40) + AnsiColorIndex(backgroundBits & 7));
    }
    // Through the stream, so that the sequence lands between the texts it colours.
    return std::fputs(sequence, stdout) >= 0;
}

uint32_t EventWriteTransfer(uint64_t, const void*, const void*, const void*, uint32_t, const void*)
{
    return kErrorNotSupported;
}

} // namespace backend
} // namespace os
