#include "vorl0/utf.h"

namespace
{
constexpr uint32_t kReplacement = '?';

bool IsValidCodePoint(uint32_t cp)
{
    if (cp >= 0x110000)
        return false;
    if (cp >= 0xD800 && cp <= 0xDFFF)
        return false;
    if ((cp & 0xFFFF) >= 0xFFFE)
        return false;
    return cp < 0xFDD0 || cp > 0xFDEF;
}

bool IsContinuation(uint8_t b)
{
    return b >= 0x80 && b <= 0xBF;
}

int32_t Invalid(int32_t consumed, uint32_t* codePoint, bool* invalid)
{
    *codePoint = kReplacement;
    *invalid = true;
    return consumed;
}

// What to do with an invalid sequence under the caller's flags.
enum class BadInput
{
    Replace,
    Skip,
    Fail
};

BadInput Policy(uint32_t flags)
{
    if (flags & kUtfSkipInvalid)
        return BadInput::Skip;
    if (flags & kUtfFailInvalid)
        return BadInput::Fail;
    return BadInput::Replace;
}

// Results are i32; a text too large to report saturates rather than wrapping to a small size.
int32_t ClampResult(int64_t value)
{
    return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

struct ToUTF16_t
{
    using In = char;
    using Out = char16_t;
    static constexpr int32_t kUnitBytes = 2;
    static constexpr bool kToTerminator = true; // the source's own terminator ends it

    static int32_t Decode(const char* p, uint32_t* cp, bool* bad) { return DecodeUTF8CodePoint(p, cp, bad); }
    static int32_t Units(uint32_t cp) { return cp > 0xFFFF ? 2 : 1; }
    static void Encode(uint32_t cp, int32_t n, char16_t* out)
    {
        if (n == 2)
        {
            out[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out[1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
        else
            out[0] = static_cast<char16_t>(cp);
    }
};

struct ToUTF8_t
{
    using In = char16_t;
    using Out = char;
    static constexpr int32_t kUnitBytes = 1;
    static constexpr bool kToTerminator = false; // a count of code points ends it

    static int32_t Decode(const char16_t* p, uint32_t* cp, bool* bad)
    {
        return DecodeUTF16CodePoint(p, cp, bad);
    }
    static int32_t Units(uint32_t cp)
    {
        if (cp < 0x80)
            return 1;
        if (cp < 0x800)
            return 2;
        if (cp < 0x10000)
            return 3;
        return 4;
    }
    static void Encode(uint32_t cp, int32_t n, char* out)
    {
        switch (n)
        {
        case 1:
            out[0] = static_cast<char>(cp);
            break;
        case 2:
            out[0] = static_cast<char>(0xC0 | (cp >> 6));
            out[1] = static_cast<char>(0x80 | (cp & 0x3F));
            break;
        case 3:
            out[0] = static_cast<char>(0xE0 | (cp >> 12));
            out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out[2] = static_cast<char>(0x80 | (cp & 0x3F));
            break;
        default:
            out[0] = static_cast<char>(0xF0 | (cp >> 18));
            out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out[3] = static_cast<char>(0x80 | (cp & 0x3F));
            break;
        }
    }
};

// Converts nCodePoints code points of src (or up to its terminator) into dst, which has room
// units besides the terminator; a null dst only measures. The result is in bytes and counts the
// terminator: what was written, or what the whole text needs when measuring or when a cut is
// reported.
template <class Dir>
int32_t Convert(const typename Dir::In* src, int32_t nCodePoints, typename Dir::Out* dst, int32_t room,
                uint32_t flags)
{
    const BadInput policy = Policy(flags);
    int64_t needed = 0;
    int32_t written = 0;
    for (int64_t i = 0; Dir::kToTerminator || i < nCodePoints; ++i)
    {
        uint32_t cp;
        bool bad;
        const int32_t used = Dir::Decode(src, &cp, &bad);
        if (Dir::kToTerminator && !bad && cp == 0)
            break;
        src += used;
        if (bad)
        {
            if (policy == BadInput::Skip)
                continue;
            if (policy == BadInput::Fail)
            {
                if (dst)
                    dst[0] = 0;
                return 0;
            }
        }
        const int32_t n = Dir::Units(cp);
        if (!dst)
        {
            needed += n;
            continue;
        }
        if (written + n > room)
        {
            if (!(flags & kUtfReportNeeded))
                break;
            // A reported size reads as success, so an invalid sequence past the cut must fail
            // the call like one before it.
            const int32_t rest =
                Convert<Dir>(src, static_cast<int32_t>(nCodePoints - i - 1), nullptr, 0, flags);
            if (rest == 0)
            {
                dst[0] = 0;
                return 0;
            }
            dst[written] = 0;
            return ClampResult(int64_t(written + n) * Dir::kUnitBytes + rest);
        }
        Dir::Encode(cp, n, dst + written);
        written += n;
    }
    if (!dst)
        return ClampResult((needed + 1) * Dir::kUnitBytes);
    dst[written] = 0;
    return (written + 1) * Dir::kUnitBytes;
}
} // namespace

int32_t DecodeUTF8CodePoint(const char* p, uint32_t* codePoint, bool* invalid)
{
    const auto* s = reinterpret_cast<const uint8_t*>(p);
    const uint8_t b0 = s[0];
    *invalid = false;
    if (b0 < 0x80)
    {
        *codePoint = b0;
        return 1;
    }
    if (b0 < 0xC0 || b0 > 0xF7)
        return Invalid(1, codePoint, invalid);

    // Each continuation byte is checked before the next is read, so a terminator stops the
    // sequence and nothing past it is touched.
    if (!IsContinuation(s[1]))
        return Invalid(1, codePoint, invalid);
    uint32_t cp;
    uint32_t minimum;
    int32_t used;
    if (b0 < 0xE0)
    {
        cp = ((b0 & 0x1Fu) << 6) | (s[1] & 0x3Fu);
        minimum = 0x80;
        used = 2;
    }
    else
    {
        if (!IsContinuation(s[2]))
            return Invalid(2, codePoint, invalid);
        if (b0 < 0xF0)
        {
            cp = ((b0 & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
            minimum = 0x800;
            used = 3;
            // Text that was converted surrogate by surrogate: two 3-byte halves of one pair.
            if (cp >= 0xD800 && cp <= 0xDBFF && s[3] == 0xED && s[4] >= 0xB0 && s[4] <= 0xBF &&
                IsContinuation(s[5]))
            {
                cp = 0x10000 + ((cp - 0xD800) << 10) + ((s[4] - 0xB0u) << 6) + (s[5] - 0x80u);
                minimum = 0x10000;
                used = 6;
            }
        }
        else
        {
            if (!IsContinuation(s[3]))
                return Invalid(3, codePoint, invalid);
            cp = ((b0 & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
            minimum = 0x10000;
            used = 4;
        }
    }
    if (cp < minimum || !IsValidCodePoint(cp))
        return Invalid(used, codePoint, invalid);
    *codePoint = cp;
    return used;
}

int32_t DecodeUTF16CodePoint(const char16_t* p, uint32_t* codePoint, bool* invalid)
{
    const uint32_t u0 = p[0];
    *invalid = false;
    if (u0 < 0xD800 || u0 > 0xDFFF)
    {
        if (u0 >= 0xFFFE || (u0 >= 0xFDD0 && u0 <= 0xFDEF))
            return Invalid(1, codePoint, invalid);
        *codePoint = u0;
        return 1;
    }
    if (u0 <= 0xDBFF)
    {
        const uint32_t u1 = p[1];
        if (u1 >= 0xDC00 && u1 <= 0xDFFF)
        {
            const uint32_t cp = 0x10000 + ((u0 - 0xD800) << 10) + (u1 - 0xDC00);
            if ((cp & 0xFFFF) >= 0xFFFE)
                return Invalid(2, codePoint, invalid);
            *codePoint = cp;
            return 2;
        }
    }
    return Invalid(1, codePoint, invalid);
}

int32_t Str_UTF8ToUTF16(const char* src, char16_t* dst, int32_t dstBytes, uint32_t flags)
{
    if (!dst)
        return src ? Convert<ToUTF16_t>(src, 0, nullptr, 0, flags) : 0;
    if (dstBytes < 2)
        return 0;
    if (!src)
    {
        dst[0] = 0;
        return 0;
    }
    return Convert<ToUTF16_t>(src, 0, dst, dstBytes / 2 - 1, flags);
}

int32_t Str_UTF16ToUTF8Impl(const char16_t* src, int32_t nCodePoints, char* dst, int32_t dstBytes,
                            uint32_t flags)
{
    if (nCodePoints < 0)
        nCodePoints = 0;
    if (!dst)
        return src ? Convert<ToUTF8_t>(src, nCodePoints, nullptr, 0, flags) : 0;
    if (dstBytes < 1)
        return 0;
    if (!src)
    {
        dst[0] = 0;
        return 0;
    }
    return Convert<ToUTF8_t>(src, nCodePoints, dst, dstBytes - 1, flags);
}
