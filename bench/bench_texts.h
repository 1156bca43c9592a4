// The texts every UTF benchmark converts, here and in the win64 timing program alike.
#pragma once

#include <cstdint>
#include <string>

#include "vorl0/utf.h"

// About 64 KB of text: file paths for ASCII, and a mix of 1- to 4-byte characters.
inline std::string MakeBenchText(bool multiByte)
{
    const char* ascii = "C:\\games\\vesh\\content\\maps\\level_04\\textures\\rock_diffuse.tex ";
    const char* mixed = "caf\xC3\xA9 \xE2\x82\xAC 12 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 "
                        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 abc ";
    std::string text;
    while (text.size() < 64 * 1024)
        text += multiByte ? mixed : ascii;
    return text;
}

// The bench text cut to at most `bytes` bytes on a code point: a path, a name, a log line.
inline std::string MakeShortText(bool multiByte, size_t bytes)
{
    std::string text = MakeBenchText(multiByte);
    size_t end = bytes;
    while ((static_cast<uint8_t>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

inline int32_t CountCodePoints(const char16_t* p)
{
    int32_t count = 0;
    while (*p)
    {
        uint32_t cp;
        bool invalid;
        p += DecodeUTF16CodePoint(p, &cp, &invalid);
        ++count;
    }
    return count;
}
