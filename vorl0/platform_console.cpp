// Platform layer: standard output's console colours and the runtime's stream calls.
#include <cmath>
#include <cstdio>

#include "vorl0/memalloc.h"
#include "vorl0/memalloc_internal.h"
#include "vorl0/os/os.h"
#include "vorl0/platform.h"
#include "vorl0/utf.h"
#include "vorl0/widepath.h"

// ---- console colours ----------------------------------------------------------------------

namespace
{
// What the state holds when standard output is no console: light grey on black.
constexpr uint16_t kNoConsoleAttributes = 0x07;
} // namespace

// Splits the console attributes into a low foreground nibble and a high background nibble. With no
// console it uses 0x07, giving foreground 7 and background 0. The background is also kept moved
// down into foreground bit positions, so 0x10 becomes 1 and 0xC0 becomes 12, which lets
// Plat_SetConsoleColor compare against it directly.
void Plat_SaveConsoleColor(PlatConsoleColorState_t* state)
{
    uint16_t attributes = 0;
    int16_t column = 0;
    if (!os::GetConsoleInfo(&attributes, &column))
        attributes = kNoConsoleAttributes;
    state->m_nInitialForeground = attributes & 0x0F;
    state->m_nCurrentForeground = static_cast<uint16_t>(attributes & 0x0F);
    state->m_nBackground = static_cast<uint16_t>(attributes & 0xF0);
    state->m_nBackgroundAsForeground =
        static_cast<uint16_t>(((attributes & 0x40) ? 4 : 0) | ((attributes & 0x20) ? 2 : 0) |
                              ((attributes & 0x10) ? 1 : 0) | ((attributes & 0x80) ? 8 : 0));
}

// Builds the foreground from flags: red gives 4, green 2, blue 1 and bright 8, so red plus bright
// is 12. The saved background is kept in the attributes written. Returns the foreground that was
// current, for passing back to Plat_RestoreConsoleColor.
uint16_t Plat_SetConsoleColor(PlatConsoleColorState_t* state, int red, int green, int blue, int bright)
{
    const uint16_t previous = state->m_nCurrentForeground;
    uint16_t foreground =
        static_cast<uint16_t>((red ? 4 : 0) | (green ? 2 : 0) | (blue ? 1 : 0) | (bright ? 8 : 0));
    // Text in the background's own colour would not show.
    if (foreground == state->m_nBackgroundAsForeground)
        foreground = static_cast<uint16_t>(state->m_nInitialForeground);
    state->m_nCurrentForeground = foreground;
    os::SetConsoleTextAttributes(static_cast<uint16_t>(foreground | state->m_nBackground));
    return previous;
}

// Writes the given foreground over the saved background without the background clash check that
// Plat_SetConsoleColor makes.
void Plat_RestoreConsoleColor(PlatConsoleColorState_t* state, uint16_t foreground)
{
    os::SetConsoleTextAttributes(static_cast<uint16_t>(foreground | state->m_nBackground));
    state->m_nCurrentForeground = foreground;
}

int Plat_GetConsoleCursorColumn()
{
    uint16_t attributes = 0;
    int16_t column = 0;
    // Gives 0 when standard output is no console.
    return os::GetConsoleInfo(&attributes, &column) ? column : 0;
}

// ---- streams ------------------------------------------------------------------------------

FILE* Plat_GetStdout()
{
    return stdout;
}

FILE* Plat_GetStderr()
{
    return stderr;
}

// Opens only when the path converts to a non-empty wide long path and the mode converts. Otherwise
// it returns null without calling the OS.
FILE* Plat_fopen(const char* path, const char* mode)
{
    CWidePath widePath(path);
    const char16_t* wide = widePath.SetLongPath();
    // A short mode fits the inline buffer; a longer one is allocated.
    char16_t inlineMode[12];
    char16_t* wideMode = inlineMode;
    const int32_t needed = mode ? Str_UTF8ToUTF16(mode, nullptr, 0, kUtfFailInvalid) : 0;
    if (needed > static_cast<int32_t>(sizeof(inlineMode)))
        wideMode = static_cast<char16_t*>(MemAlloc_AllocOrReport(static_cast<uint64_t>(needed)));
    const bool modeConverted = needed > 0 && Str_UTF8ToUTF16(mode, wideMode, needed, kUtfFailInvalid) > 0;
    FILE* stream = nullptr;
    if (wide && wide[0] && modeConverted)
        stream = os::OpenStream(wide, wideMode);
    // Frees the mode buffer only when it was allocated rather than taken from the inline array.
    if (wideMode != inlineMode)
        Allocator()->Free(wideMode);
    return stream;
}

FILE* Plat_fopenNarrow(const char* path, const char* mode)
{
    return std::fopen(path, mode);
}

int Plat_fclose(FILE* stream)
{
    return std::fclose(stream);
}

int Plat_fflush(FILE* stream)
{
    return std::fflush(stream);
}

size_t Plat_fread(void* buffer, size_t size, size_t count, FILE* stream)
{
    return std::fread(buffer, size, count, stream);
}

size_t Plat_fwrite(const void* buffer, size_t size, size_t count, FILE* stream)
{
    const size_t written = std::fwrite(buffer, size, count, stream);
    // Reports the bytes actually written, which is items written times item size. Three 4-byte
    // items fully written report 12, and a short write reports less.
    os::NoteStreamWritten(stream, buffer, written * size);
    return written;
}

int Plat_fseek(FILE* stream, long offset, int origin)
{
    return std::fseek(stream, offset, origin);
}

long Plat_ftell(FILE* stream)
{
    return std::ftell(stream);
}

void Plat_rewind(FILE* stream)
{
    std::rewind(stream);
}

double Plat_pow(double base, double exponent)
{
    return std::pow(base, exponent);
}
