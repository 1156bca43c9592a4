/*
 * Converts text between UTF-8 and UTF-16, and turns Windows paths and arguments into host paths
 * and quoted command-line words. The strict conversions fail whole, returning 0, on any invalid
 * sequence or short buffer, and count the terminator in their result. The truncating and length
 * helpers read each invalid byte as U+FFFD, so a host path always converts, and the length helper
 * counts exactly the units the truncating one writes.
 */
#include "vorl0/os/posix/posix_text.h"

#include <cstring>

namespace os::posix
{
namespace
{

// Decodes one scalar value; returns the bytes used, 0 on an invalid sequence.
int DecodeUtf8(const unsigned char* s, uint32_t* codePoint)
{
    unsigned char lead = s[0];
    if (lead < 0x80)
    {
        *codePoint = lead;
        return 1;
    }
    int length;
    uint32_t value;
    uint32_t minimum;
    // The lead byte's high bits give the sequence length, and the minimum rejects overlong forms:
    // C0 80 decodes to 0, below 0x80, and is refused, while C3 A9 gives (3<<6)|0x29 = 0xE9.
    if ((lead & 0xE0) == 0xC0)
        length = 2, value = lead & 0x1F, minimum = 0x80;
    else if ((lead & 0xF0) == 0xE0)
        length = 3, value = lead & 0x0F, minimum = 0x800;
    else if ((lead & 0xF8) == 0xF0)
        length = 4, value = lead & 0x07, minimum = 0x10000;
    else
        return 0;
    for (int i = 1; i < length; ++i)
    {
        // A terminator fails this test like any other non-continuation byte, so decoding never
        // reads past the end of the string.
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (s[i] & 0x3F);
    }
    // Values above U+10FFFF and in the surrogate range are not scalar values and are refused.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *codePoint = value;
    return length;
}

int EncodeUtf8(uint32_t c, char* out)
{
    if (c < 0x80)
    {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800)
    {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000)
    {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// Invalid bytes read as U+FFFD, one byte each, where a conversion must not fail.
int DecodeUtf8OrReplace(const unsigned char* s, uint32_t* codePoint)
{
    const int used = DecodeUtf8(s, codePoint);
    if (used != 0)
        return used;
    *codePoint = 0xFFFD;
    // Only the bad byte is consumed, so decoding resumes at the byte after it.
    return 1;
}

int Utf16Units(uint32_t c)
{
    return c >= 0x10000 ? 2 : 1;
}

void EncodeUtf16(uint32_t c, char16_t* out)
{
    if (c < 0x10000)
    {
        out[0] = static_cast<char16_t>(c);
        return;
    }
    c -= 0x10000;
    // For U+1F600, subtracting 0x10000 leaves 0xF600, which yields the units 0xD83D and 0xDE00.
    out[0] = static_cast<char16_t>(0xD800 | (c >> 10));
    out[1] = static_cast<char16_t>(0xDC00 | (c & 0x3FF));
}

} // namespace

int Utf8ToUtf16(const char* text, char16_t* out, int outUnits)
{
    if (!text || !out || outUnits <= 0)
        return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    int written = 0;
    for (;;)
    {
        uint32_t c;
        int used = DecodeUtf8(s, &c);
        if (used == 0)
            return 0;
        const int units = Utf16Units(c);
        // A text that does not fit fails whole with 0 rather than being cut.
        if (written + units > outUnits)
            return 0;
        EncodeUtf16(c, out + written);
        written += units;
        // The terminator is encoded and counted, so "hi" returns 3.
        if (c == 0)
            return written;
        s += used;
    }
}

int Utf16ToUtf8(const char16_t* text, char* out, int outBytes)
{
    if (!text || !out || outBytes <= 0)
        return 0;
    int written = 0;
    for (size_t i = 0;; ++i)
    {
        uint32_t c = text[i];
        // D83D followed by DE00 combines to 0x10000 + (0x3D<<10) + 0x200 = 0x1F600; a surrogate
        // outside a pair, including a high one just before the terminator, fails the whole
        // conversion.
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
        {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        else if (c >= 0xD800 && c <= 0xDFFF)
        {
            return 0;
        }
        char encoded[4];
        int length = EncodeUtf8(c, encoded);
        if (written + length > outBytes)
            return 0;
        std::memcpy(out + written, encoded, static_cast<size_t>(length));
        written += length;
        if (c == 0)
            return written;
    }
}

uint32_t Utf8ToUtf16Truncating(const char* text, char16_t* out, uint32_t capacity)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    uint32_t written = 0;
    while (*s)
    {
        uint32_t c;
        const int used = DecodeUtf8OrReplace(s, &c);
        const uint32_t units = Utf16Units(c);
        // The >= keeps one unit for the terminator: with capacity 4, "abcd" writes "abc" and
        // returns 4, while "abc" returns 3.
        if (written + units >= capacity)
        {
            out[written] = u'\0';
            return capacity;
        }
        EncodeUtf16(c, out + written);
        written += units;
        s += used;
    }
    out[written] = u'\0';
    return written;
}

uint32_t Utf8ToUtf16Length(const char* text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    uint32_t units = 0;
    while (*s)
    {
        uint32_t c;
        const int used = DecodeUtf8OrReplace(s, &c);
        units += Utf16Units(c);
        s += used;
    }
    return units;
}

bool ToNativePath(const char16_t* path, char* out, size_t outBytes)
{
    if (!path)
        return false;
    // "\\?\C:\x" becomes "C:/x" once the prefix is dropped and the separators are turned.
    if (path[0] == u'\\' && path[1] == u'\\' && path[2] == u'?' && path[3] == u'\\')
    {
        path += 4;
        // The long UNC form: UNC\server becomes //server, where the marker left in place would
        // make the path relative to the working directory.
        if (path[0] == u'U' && path[1] == u'N' && path[2] == u'C' && path[3] == u'\\')
        {
            // Only "UNC" is skipped; the backslash after it becomes the second slash of
            // "//server".
            path += 3;
            if (outBytes < 2)
                return false;
            out[0] = '/';
            ++out;
            --outBytes;
        }
    }
    if (Utf16ToUtf8(path, out, static_cast<int>(outBytes)) == 0)
        return false;
    for (char* p = out; *p; ++p)
    {
        if (*p == '\\')
            *p = '/';
    }
    return true;
}

size_t QuoteWindowsArgument(const char* arg, char* out)
{
    // An argument such as a\b is copied unchanged, because backslashes need escaping only before a
    // quote.
    if (arg[0] && !std::strpbrk(arg, " \t\n\v\""))
    {
        const size_t length = std::strlen(arg);
        if (out)
            std::memcpy(out, arg, length);
        return length;
    }
    // With a null out, the same pass only counts, which gives the size to allocate before a
    // second, writing call.
    size_t length = 0;
    auto put = [&](char c, size_t count)
    {
        for (size_t i = 0; i < count; ++i, ++length)
        {
            if (out)
                out[length] = c;
        }
    };
    put('"', 1);
    size_t backslashes = 0;
    for (const char* p = arg; *p; ++p)
    {
        if (*p == '\\')
        {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote itself escaped.
        put('\\', *p == '"' ? backslashes * 2 + 1 : backslashes);
        backslashes = 0;
        put(*p, 1);
    }
    put('\\', backslashes * 2);
    put('"', 1);
    return length;
}

} // namespace os::posix
