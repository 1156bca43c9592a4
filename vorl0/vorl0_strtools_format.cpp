// The validating printf family. Specifiers are parsed here and each argument is fetched by its
// own type, so the Windows modifiers (I, I32, I64, w, %hs, %S) mean the same on every target and
// the text is the same on every target: only the digits of floating-point numbers come from the
// C runtime; integers, padding, strings, characters, pointers and non-finite values are written
// here.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "vorl0/dbg.h"
#include "vorl0/os/os.h"
#include "vorl0/strtools.h"

namespace
{

// The runtime's C99 formatter; mingw's own one on Windows, which agrees with glibc on digits.
template <typename T>
int RuntimeFormat(char* buffer, size_t size, const char* format, T value)
{
#if defined(__MINGW32__)
    return __mingw_snprintf(buffer, size, format, value);
#else
    return std::snprintf(buffer, size, format, value);
#endif
}

// Writes what fits below the terminator and counts everything.
class COutput
{
public:
    // A null buffer is given size 0, so nothing is ever stored and only the count grows; that is
    // how a call with no buffer measures the text.
    COutput(char* buffer, size_t size) : m_pBuffer(buffer), m_nSize(buffer ? size : 0) {}

    // Copies only what fits below the terminator slot but always adds the full length to the
    // total, so Total() is the length the whole text needs.
    void Put(const char* text, size_t length)
    {
        if (length == 0)
            return;
        // For example, with size 5 and 3 bytes already counted, Room() is 1, so a 4-byte Put
        // stores one byte and the total becomes 7.
        const size_t room = Room();
        if (room)
            std::memcpy(m_pBuffer + m_nTotal, text, length < room ? length : room);
        m_nTotal += length;
    }
    // Works like Put for a run of one repeated character, with the same clipping and the same
    // counting.
    void Repeat(char c, size_t count)
    {
        if (count == 0)
            return;
        const size_t room = Room();
        if (room)
            std::memset(m_pBuffer + m_nTotal, c, count < room ? count : room);
        m_nTotal += count;
    }
    // Where the runtime may write directly, and how much (terminator included).
    char* WritePtr() const { return Room() ? m_pBuffer + m_nTotal : nullptr; }
    // Room() plus one, because the runtime's size counts its own terminator; that terminator lands
    // on m_pBuffer[m_nSize - 1], the slot Terminate also uses.
    size_t WriteSize() const { return Room() ? Room() + 1 : 0; }
    // Counts the length the runtime reported, which may be more than it could store.
    void Advance(size_t length) { m_nTotal += length; }

    void Terminate()
    {
        // With no buffer there is nothing to terminate. When the text overflowed, the terminator
        // goes in the last byte: size 5 and total 9 write buffer[4].
        if (m_nSize)
            m_pBuffer[m_nTotal < m_nSize ? m_nTotal : m_nSize - 1] = '\0';
    }
    uint64_t Total() const { return m_nTotal; }

private:
    // The bytes left before the terminator slot. With size 5 and total 4, 4 + 1 < 5 is false, so
    // Room() is 0.
    size_t Room() const { return m_nTotal + 1 < m_nSize ? m_nSize - 1 - m_nTotal : 0; }

    char* m_pBuffer;
    size_t m_nSize;
    // 64 bits, so the count can pass the int range; FormatInto turns any total above 0x7FFFFFFF
    // into -1.
    uint64_t m_nTotal = 0;
};

// Set by ParseLength. FetchSigned and FetchUnsigned choose the va_arg type from it; Int32, Wide
// and None fall to their default int cases, and LongDouble reads a long long for integer
// conversions.
enum class ELength
{
    None,
    Char,     // hh
    Short,    // h
    Long,     // l
    LongLong, // ll, q, I64
    Int32,    // I32
    Size,     // I, z, t, j: 64 bits on both targets
    Wide,     // w
    LongDouble
};

// One parsed specifier. A precision of -1 means none was given. The width is 64 bits so an
// oversized count can be seen and rejected before use.
struct Conversion_t
{
    bool m_bLeft = false;
    bool m_bPlus = false;
    bool m_bSpace = false;
    bool m_bAlternate = false;
    bool m_bZero = false;
    int64_t m_nWidth = 0;
    int m_nPrecision = -1;
    ELength m_eLength = ELength::None;
    char m_cConversion = 0;
};

// Writes text padded to the width. The first prefix bytes (sign or 0x) stay ahead of any zero
// fill: "-1.5" with prefix 1, width 8 and the 0 flag gives "-00001.5".
void Pad(COutput& out, const Conversion_t& conv, size_t length, const char* text, size_t prefix,
         bool zeroAllowed)
{
    const size_t width = conv.m_nWidth > 0 ? static_cast<size_t>(conv.m_nWidth) : 0;
    const size_t fill = width > length ? width - length : 0;
    // As in C, '-' overrides '0': left-justified text is always padded with spaces.
    if (conv.m_bLeft)
    {
        out.Put(text, length);
        out.Repeat(' ', fill);
    }
    else if (conv.m_bZero && zeroAllowed)
    {
        out.Put(text, prefix);
        out.Repeat('0', fill);
        out.Put(text + prefix, length - prefix);
    }
    else
    {
        out.Repeat(' ', fill);
        out.Put(text, length);
    }
}

// "%" + flags + precision + length + conversion, for the runtime (no width: padding is ours).
void BuildCoreFormat(const Conversion_t& conv, const char* length, char* format, bool withWidth)
{
    // The callers' 80-byte buffer holds up to five flag characters, a width and a precision of at
    // most ten digits each, the length modifier and the conversion.
    char* p = format;
    *p++ = '%';
    if (conv.m_bAlternate)
        *p++ = '#';
    if (conv.m_bPlus)
        *p++ = '+';
    if (conv.m_bSpace)
        *p++ = ' ';
    // Width and its '-' and '0' flags are passed only on the fallback path, where the runtime
    // writes straight into the output.
    if (withWidth)
    {
        if (conv.m_bLeft)
            *p++ = '-';
        if (conv.m_bZero)
            *p++ = '0';
        p += std::snprintf(p, 24, "%lld", static_cast<long long>(conv.m_nWidth));
    }
    if (conv.m_nPrecision >= 0)
        p += std::snprintf(p, 24, ".%d", conv.m_nPrecision);
    // The modifier is "L" for long double or "" for double.
    for (; *length; ++length)
        *p++ = *length;
    *p++ = conv.m_cConversion;
    *p = '\0';
}

bool IsFloatConversion(char c)
{
    return std::strchr("eEfFgGaA", c) != nullptr;
}

template <typename T>
bool FormatNumber(COutput& out, const Conversion_t& conv, T value, const char* length)
{
    char format[80];
    BuildCoreFormat(conv, length, format, false);
    char core[512];
    // The runtime writes sign, digits and any 0x with no width; Pad applies the width afterwards.
    const int n = RuntimeFormat(core, sizeof(core), format, value);
    if (n < 0)
        return false;
    // A result of 512 or more did not fit in core, so the number is formatted a second time, this
    // time straight into the output.
    if (static_cast<size_t>(n) >= sizeof(core))
    {
        // Long digit strings (huge precisions): let the runtime pad too; it agrees with ours.
        BuildCoreFormat(conv, length, format, conv.m_nWidth > 0 && conv.m_nWidth < 0x7FFFFFFF);
        // When the output is already full, WritePtr is null with size 0, and the C99 snprintf then
        // only returns the length.
        const int full = RuntimeFormat(out.WritePtr(), out.WriteSize(), format, value);
        if (full < 0)
            return false;
        out.Advance(static_cast<size_t>(full));
        return true;
    }
    // The prefix spans the sign and, for %a, the "0x": "-0x1.8p+0" gives prefix 3, so zeros go
    // after "-0x".
    size_t prefix = 0;
    if (core[0] == '-' || core[0] == '+' || core[0] == ' ')
        prefix = 1;
    if (core[prefix] == '0' && (core[prefix + 1] == 'x' || core[prefix + 1] == 'X'))
        prefix += 2;
    // Float conversions always allow zero fill; the precision test matters only for integer
    // conversions.
    const bool zeroAllowed = IsFloatConversion(conv.m_cConversion) || conv.m_nPrecision < 0;
    Pad(out, conv, static_cast<size_t>(n), core, prefix, zeroAllowed);
    return true;
}

// An integer in base 8, 10 or 16, written here: the C rules for sign, '#', precision (a
// minimum count of digits, and no digit at all for 0 with precision 0) and padding.
void FormatInteger(COutput& out, const Conversion_t& conv, uint64_t magnitude, bool negative)
{
    const char c = conv.m_cConversion;
    // 'd', 'i' and 'u' use base 10.
    const unsigned base = c == 'o' ? 8 : (c == 'x' || c == 'X') ? 16 : 10;
    const char* const digitChars = c == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    // Filled backwards from the end. 24 bytes hold the 22 octal digits of the largest 64-bit
    // value.
    char digits[24];
    size_t count = 0;
    // Each base on its own loop, so the division is by a constant.
    if (base == 10)
    {
        // Two digits a division.
        static constexpr char kPairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        uint64_t v = magnitude;
        // Each pass stores the two digits of v % 100, low digit first because the buffer fills
        // from the back. For 12345 the passes store 45 and then 23, and the single 1 is stored
        // last: count 5.
        for (; v >= 100; v /= 100)
        {
            const char* pair = kPairs + 2 * (v % 100);
            digits[sizeof(digits) - ++count] = pair[1];
            digits[sizeof(digits) - ++count] = pair[0];
        }
        // A magnitude of 0 stores no digit. The precision step below supplies it: the default
        // precision 1 gives one '0', and %.0d gives nothing.
        if (v >= 10)
        {
            digits[sizeof(digits) - ++count] = kPairs[2 * v + 1];
            digits[sizeof(digits) - ++count] = kPairs[2 * v];
        }
        else if (v != 0)
        {
            digits[sizeof(digits) - ++count] = static_cast<char>('0' + v);
        }
    }
    else
    {
        // Base 16 or 8 is a power of two, so a shift and the mask base - 1 replace division.
        const unsigned shift = base == 16 ? 4 : 3;
        for (uint64_t v = magnitude; v != 0; v >>= shift)
            digits[sizeof(digits) - ++count] = digitChars[v & (base - 1)];
    }

    size_t precision = conv.m_nPrecision >= 0 ? static_cast<size_t>(conv.m_nPrecision) : 1;
    // '#' with octal makes the first digit a 0.
    if (c == 'o' && conv.m_bAlternate && precision <= count)
        precision = count + 1;
    const size_t zeros = precision > count ? precision - count : 0;

    char prefix[2];
    size_t prefixLength = 0;
    // Only signed conversions get a sign; 'u', 'o' and 'x' ignore '+' and ' '.
    if (c == 'd' || c == 'i')
    {
        if (negative)
            prefix[prefixLength++] = '-';
        else if (conv.m_bPlus)
            prefix[prefixLength++] = '+';
        else if (conv.m_bSpace)
            prefix[prefixLength++] = ' ';
    }
    else if (base == 16 && conv.m_bAlternate && magnitude != 0)
    {
        prefix[prefixLength++] = '0';
        prefix[prefixLength++] = c;
    }

    const size_t length = prefixLength + zeros + count;
    const size_t width = conv.m_nWidth > 0 ? static_cast<size_t>(conv.m_nWidth) : 0;
    const size_t fill = width > length ? width - length : 0;
    // The 0 flag pads with zeros after the sign or prefix, unless a precision is given.
    const bool zeroFill = conv.m_bZero && !conv.m_bLeft && conv.m_nPrecision < 0;
    if (!conv.m_bLeft && !zeroFill)
        out.Repeat(' ', fill);
    out.Put(prefix, prefixLength);
    out.Repeat('0', zeros + (zeroFill ? fill : 0));
    out.Put(digits + sizeof(digits) - count, count);
    if (conv.m_bLeft)
        out.Repeat(' ', fill);
}

template <typename T>
bool FormatFloat(COutput& out, const Conversion_t& conv, T value, const char* length)
{
    // Finite values get their digits from the runtime; only infinity and NaN are spelled out here.
    if (std::isfinite(value))
        return FormatNumber(out, conv, value, length);
    // Infinity keeps its sign, NaN never shows one; neither is zero-padded.
    const bool upper = conv.m_cConversion >= 'A' && conv.m_cConversion <= 'Z';
    // At most one sign character and three letters.
    char text[8];
    size_t n = 0;
    // Only a negative infinity shows '-'. The '+' and ' ' flags still apply to NaN and to positive
    // infinity.
    if (std::isinf(value) && std::signbit(value))
        text[n++] = '-';
    else if (conv.m_bPlus)
        text[n++] = '+';
    else if (conv.m_bSpace)
        text[n++] = ' ';
    std::memcpy(text + n, std::isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"), 3);
    n += 3;
    // zeroAllowed is false, so the '0' flag pads with spaces here.
    Pad(out, conv, n, text, 0, false);
    return true;
}

// One code point as UTF-8; invalid ones become '?'.
size_t EncodeUtf8(uint32_t cp, char* out)
{
    // Surrogate halves and values past 0x10FFFF cannot be encoded, so they become '?'.
    if (cp >= 0x110000 || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = '?';
    if (cp < 0x80)
        return out[0] = static_cast<char>(cp), 1;
    if (cp < 0x800)
    {
        // For example U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, the two bytes C3 A9.
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000)
    {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// The next code point of a wide string: UTF-16 where wchar_t has 16 bits, else UTF-32.
uint32_t NextWide(const wchar_t*& p)
{
    // Advances p past one unit here, and past a second one below when a surrogate pair is joined.
    uint32_t unit = static_cast<uint32_t>(*p++);
    if constexpr (sizeof(wchar_t) == 2)
    {
        if (unit >= 0xD800 && unit <= 0xDBFF)
        {
            // Reads the following unit even when it is the terminator. A zero is not a low
            // surrogate, so an unpaired high surrogate is returned alone and EncodeUtf8 turns it
            // into '?'.
            const uint32_t low = static_cast<uint16_t>(*p);
            if (low >= 0xDC00 && low <= 0xDFFF)
            {
                ++p;
                // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
        }
        return unit;
    }
    return unit;
}

// The precision limits the bytes written; a character that would be cut is left out.
void FormatWideString(COutput& out, const Conversion_t& conv, const wchar_t* text)
{
    if (!text)
        text = L"(null)";
    // The limit is in UTF-8 bytes, and the width is also counted in bytes.
    const size_t limit = conv.m_nPrecision >= 0 ? static_cast<size_t>(conv.m_nPrecision) : SIZE_MAX;
    size_t length = 0;
    for (const wchar_t* p = text; *p;)
    {
        char bytes[4];
        const size_t n = EncodeUtf8(NextWide(p), bytes);
        // With precision 3, "aé" needs 1 + 2 bytes and fits. In "éé" the second é would make 4, so
        // it is left out and length stays 2.
        if (length + n > limit)
            break;
        length += n;
    }
    const size_t width = conv.m_nWidth > 0 ? static_cast<size_t>(conv.m_nWidth) : 0;
    const size_t fill = width > length ? width - length : 0;
    if (!conv.m_bLeft)
        out.Repeat(' ', fill);
    size_t written = 0;
    // Walks the same code points as the measuring pass, so writing stops exactly at the measured
    // length.
    for (const wchar_t* p = text; *p && written < length;)
    {
        char bytes[4];
        const size_t n = EncodeUtf8(NextWide(p), bytes);
        out.Put(bytes, n);
        written += n;
    }
    if (conv.m_bLeft)
        out.Repeat(' ', fill);
}

// The precision limits the bytes copied; Pad never zero-fills a string.
void FormatString(COutput& out, const Conversion_t& conv, const char* text)
{
    if (!text)
        text = "(null)";
    size_t length = 0;
    if (conv.m_nPrecision >= 0)
    {
        // Never read past the precision: the text need not be terminated.
        const size_t limit = static_cast<size_t>(conv.m_nPrecision);
        while (length < limit && text[length])
            ++length;
    }
    else
    {
        length = std::strlen(text);
    }
    Pad(out, conv, length, text, 0, false);
}

bool IsWideText(const Conversion_t& conv)
{
    const char c = conv.m_cConversion;
    // An h modifier keeps the text narrow even with S or C, so %hs and %hC always read char data.
    if (conv.m_eLength == ELength::Short)
        return false;
    return c == 'S' || c == 'C' || conv.m_eLength == ELength::Long || conv.m_eLength == ELength::Wide;
}

wchar_t FetchWideChar(va_list* args)
{
    // A wint_t narrower than int is promoted to int when passed through ..., so the promoted type
    // must be read.
    if constexpr (sizeof(wint_t) < sizeof(int))
        return static_cast<wchar_t>(va_arg(*args, int));
    else
        return static_cast<wchar_t>(va_arg(*args, wint_t));
}

int64_t FetchSigned(const Conversion_t& conv, va_list* args)
{
    switch (conv.m_eLength)
    {
    case ELength::Char:
        // char and short arguments arrive promoted to int and are cut back here: %hhd of 300
        // prints 44.
        return static_cast<signed char>(va_arg(*args, int));
    case ELength::Short:
        return static_cast<short>(va_arg(*args, int));
    case ELength::Long:
        return va_arg(*args, long);
    case ELength::LongLong:
    case ELength::LongDouble:
        return va_arg(*args, long long);
    case ELength::Size:
        return va_arg(*args, ptrdiff_t);
    default:
        return va_arg(*args, int);
    }
}

uint64_t FetchUnsigned(const Conversion_t& conv, va_list* args)
{
    switch (conv.m_eLength)
    {
    case ELength::Char:
        // The same truncation for unsigned: %hhu of -1 prints 255.
        return static_cast<unsigned char>(va_arg(*args, unsigned int));
    case ELength::Short:
        return static_cast<unsigned short>(va_arg(*args, unsigned int));
    case ELength::Long:
        return va_arg(*args, unsigned long);
    case ELength::LongLong:
    case ELength::LongDouble:
        return va_arg(*args, unsigned long long);
    case ELength::Size:
        return va_arg(*args, size_t);
    default:
        return va_arg(*args, unsigned int);
    }
}

const char* ParseLength(const char* p, ELength* length)
{
    switch (*p)
    {
    case 'I':
        if (p[1] == '6' && p[2] == '4')
            return *length = ELength::LongLong, p + 3;
        if (p[1] == '3' && p[2] == '2')
            return *length = ELength::Int32, p + 3;
        return *length = ELength::Size, p + 1;
    case 'h':
        if (p[1] == 'h')
            return *length = ELength::Char, p + 2;
        return *length = ELength::Short, p + 1;
    case 'l':
        if (p[1] == 'l')
            return *length = ELength::LongLong, p + 2;
        return *length = ELength::Long, p + 1;
    case 'q':
        return *length = ELength::LongLong, p + 1;
    case 'j':
    case 'z':
    case 't':
        return *length = ELength::Size, p + 1;
    case 'w':
        return *length = ELength::Wide, p + 1;
    case 'L':
        return *length = ELength::LongDouble, p + 1;
    default:
        return p;
    }
}

// A width or precision; anything above 0x7FFFFFFF reads as kCountTooLarge.
constexpr int64_t kCountTooLarge = int64_t{0x7FFFFFFF} + 1;

// Consumes every digit but stops growing once the value reaches kCountTooLarge, so the value stays
// below 2^35 and never overflows int64.
int64_t ParseDecimal(const char*& p)
{
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
    {
        if (value < kCountTooLarge)
            value = value * 10 + (*p - '0');
    }
    return value < kCountTooLarge ? value : kCountTooLarge;
}

// The full length the text needs, or -1 when it cannot be formatted (over 2^31 - 1 bytes).
int64_t FormatInto(char* buffer, size_t size, const char* format, va_list* args)
{
    // A null buffer with size 0 only counts; the loop stops at the first failed conversion.
    COutput out(buffer, size);
    const char* p = format ? format : "";
    bool ok = true;
    while (*p && ok)
    {
        if (*p != '%')
        {
            // Literal runs between specifiers are short: a plain scan beats a library call.
            const char* next = p + 1;
            while (*next && *next != '%')
                ++next;
            out.Put(p, static_cast<size_t>(next - p));
            p = next;
            continue;
        }
        // start keeps the '%' so that a cut or unknown specifier can be copied out verbatim.
        const char* start = p++;
        if (*p == '%')
        {
            out.Put("%", 1);
            ++p;
            continue;
        }
        Conversion_t conv;
        for (;; ++p)
        {
            if (*p == '-')
                conv.m_bLeft = true;
            else if (*p == '+')
                conv.m_bPlus = true;
            else if (*p == ' ')
                conv.m_bSpace = true;
            else if (*p == '#')
                conv.m_bAlternate = true;
            else if (*p == '0')
                conv.m_bZero = true;
            else
                break;
        }
        if (*p == '*')
        {
            ++p;
            // A negative '*' width means left-justify. INT_MIN negates to 2^31, which equals
            // kCountTooLarge and is rejected below.
            const int width = va_arg(*args, int);
            if (width < 0)
                conv.m_bLeft = true;
            conv.m_nWidth = width < 0 ? -static_cast<int64_t>(width) : width;
        }
        else
        {
            conv.m_nWidth = ParseDecimal(p);
        }
        int64_t precision = -1;
        if (*p == '.')
        {
            ++p;
            if (*p == '*')
            {
                ++p;
                const int given = va_arg(*args, int);
                // A negative '*' precision counts as no precision at all.
                precision = given < 0 ? -1 : given;
            }
            else
            {
                precision = ParseDecimal(p);
            }
        }
        // As the C runtime does: a count that an int cannot hold is a formatting error, never
        // a silently smaller one.
        if (conv.m_nWidth >= kCountTooLarge || precision >= kCountTooLarge)
        {
            ok = false;
            break;
        }
        // Both counts are below 2^31 at this point, so the precision fits an int.
        conv.m_nPrecision = static_cast<int>(precision);
        p = ParseLength(p, &conv.m_eLength);
        conv.m_cConversion = *p;
        if (*p == '\0')
        {
            // A cut specifier at the end is kept as text.
            out.Put(start, static_cast<size_t>(p - start));
            break;
        }
        ++p;
        const bool longDouble = conv.m_eLength == ELength::LongDouble;
        switch (conv.m_cConversion)
        {
        case 'd':
        case 'i':
        {
            const int64_t value = FetchSigned(conv, args);
            // Subtracting in uint64_t gives the magnitude of INT64_MIN, which is 2^63, without
            // signed overflow.
            FormatInteger(out, conv,
                          value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value),
                          value < 0);
            break;
        }
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            FormatInteger(out, conv, FetchUnsigned(conv, args), false);
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            // Only the L modifier reads a long double; every other float conversion reads a
            // double.
            if (longDouble)
                ok = FormatFloat(out, conv, va_arg(*args, long double), "L");
            else
                ok = FormatFloat(out, conv, va_arg(*args, double), "");
            break;
        case 'c':
        case 'C':
            if (IsWideText(conv))
            {
                // A wide character is made into a one-character string so it goes through the
                // UTF-8 path.
                const wchar_t text[2] = {FetchWideChar(args), 0};
                // A zero character is written as one NUL byte: Pad copies one byte from "", which
                // is its terminator.
                if (text[0] == 0)
                {
                    Pad(out, conv, 1, "", 0, false);
                    break;
                }
                Conversion_t whole = conv;
                // Without a precision, a multi-byte character is never cut.
                whole.m_nPrecision = -1;
                FormatWideString(out, whole, text);
            }
            else
            {
                // Characters are promoted to int when passed through ..., so an int is read.
                const char c = static_cast<char>(va_arg(*args, int));
                Pad(out, conv, 1, &c, 0, false);
            }
            break;
        case 's':
        case 'S':
            if (IsWideText(conv))
                FormatWideString(out, conv, va_arg(*args, const wchar_t*));
            else
                FormatString(out, conv, va_arg(*args, const char*));
            break;
        case 'p':
        {
            char text[20];
            // Pointers are always 16 lowercase hex digits, zero-filled and with no 0x, before any
            // width padding.
            const int n = std::snprintf(
                text, sizeof(text), "%016llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(*args, void*))));
            Pad(out, conv, static_cast<size_t>(n), text, 0, false);
            break;
        }
        case 'n':
            // Writing through an argument is how format strings get exploited: consume, ignore.
            (void)va_arg(*args, void*);
            break;
        default:
            // An unknown conversion is echoed from '%' through that character and consumes no
            // argument.
            out.Put(start, static_cast<size_t>(p - start));
            break;
        }
    }
    // The buffer is terminated even after a failure; Str_vsnprintfRet then empties it.
    out.Terminate();
    if (!ok || out.Total() > 0x7FFFFFFFu)
        return -1;
    return static_cast<int64_t>(out.Total());
}

// Reaches 1 after the first report, so at most one report is ever raised per process.
std::atomic<int> g_nIllegalFormatReports{0};

void ReportIllegalSpecifier(char conversion, const char* format)
{
    // The relaxed load skips the exchange once a report has been made. The exchange lets only one
    // racing thread through.
    if (g_nIllegalFormatReports.load(std::memory_order_relaxed) != 0 ||
        g_nIllegalFormatReports.exchange(1) != 0)
        return;
    static const AssertStaticInfo_t s_Info = {"vorl0/vorl0_strtools", "ValidateStringFormatSpecifiers",
                                              "false", AssertLine(1005), 0x14};
    // A true result from Assert_MsgFailedStatic leads to os::DebugBreak.
    if (Assert_MsgFailedStatic(s_Info, "Illegal char string format specifier '%c' (%d) in '%s'", conversion,
                               conversion, format))
        os::DebugBreak();
}

} // namespace

namespace
{
// A width or precision: '*' or digits.
const char* SkipCount(const char* p)
{
    if (*p == '*')
        return p + 1;
    while (*p >= '0' && *p <= '9')
        ++p;
    return p;
}
} // namespace

// Scans only the format string and consumes no arguments. It reports %S and %ls, while %hs and %ws
// pass without a report.
void ValidateStringFormatSpecifiers(const char* format)
{
    if (!format)
        return;
    const char* p = format;
    while (*p)
    {
        // p now points just past the '%'.
        if (*p++ != '%')
            continue;
        if (*p == '%')
        {
            ++p;
            continue;
        }
        while (*p == ' ' || *p == '#' || *p == '+' || *p == '-' || *p == '0')
            ++p;
        p = SkipCount(p);
        if (*p == '.')
            p = SkipCount(p + 1);
        // Only a single 'l' makes "%ls"; 'w' is skipped like the other one-character modifiers.
        bool wide = false;
        // "ll" is skipped as two characters and never marks the conversion wide.
        if (*p == 'l')
        {
            wide = p[1] != 'l';
            p += wide ? 1 : 2;
        }
        else if (*p == 'I' || *p == 'h' || *p == 'w' || *p == 'z')
        {
            ++p;
        }
        const char conversion = *p;
        if (conversion == '\0')
            break;
        if (conversion == 'S' || (conversion == 's' && wide))
            ReportIllegalSpecifier(conversion, format);
        ++p;
    }
}

// Returns the length the full text needs, even when the buffer is smaller, or -1 when formatting
// fails. With no buffer or size below 1 it only measures.
int32_t Str_vsnprintfRet(char* buffer, int32_t size, const char* format, va_list args)
{
    ValidateStringFormatSpecifiers(format);
    va_list copy;
    // FormatInto takes a va_list*. Taking the address of a local copy gives the right type even
    // where va_list is an array type that decays as a parameter.
    va_copy(copy, args);
    const bool write = buffer && size >= 1;
    const int64_t length =
        FormatInto(write ? buffer : nullptr, write ? static_cast<size_t>(size) : 0, format, &copy);
    va_end(copy);
    if (length < 0)
    {
        // After a failure the buffer holds an empty string, not partial text.
        if (write)
            buffer[0] = '\0';
        return -1;
    }
    return static_cast<int32_t>(length);
}

// Returns the number of characters stored: with size 5 and "hello world" the buffer holds "hell"
// and 4 is returned. A missing buffer or a failure returns 0.
int32_t Str_vsnprintf(char* buffer, int32_t size, const char* format, va_list args)
{
    if (!buffer || size < 1)
        return 0;
    const int32_t length = Str_vsnprintfRet(buffer, size, format, args);
    if (length < 0)
        return 0;
    return length >= size ? size - 1 : length;
}

// The variadic entry point; it returns what Str_vsnprintf returns.
int32_t Str_snprintf(char* buffer, int32_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int32_t length = Str_vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}
