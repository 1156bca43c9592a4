// String tools: path analysis and normalisation, bounded copies, comparisons and number parsing.
// The printf family lives in vorl0_strtools_format.cpp.
#include "vorl0/strtools.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vorl0/bufferstring.h"
#include "vorl0/platform.h"

namespace
{

constexpr bool IsSep(char c)
{
    return c == '\\' || c == '/';
}

constexpr bool IsAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool IsAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

constexpr unsigned char FoldLower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// prefix is lower case ASCII.
bool StartsWithNoCase(const char* s, const char* prefix)
{
    for (; *prefix; ++s, ++prefix)
    {
        if (FoldLower(static_cast<unsigned char>(*s)) != static_cast<unsigned char>(*prefix))
            return false;
    }
    return true;
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int32_t AnalyzeUncRoot(const char* path, uint32_t* kind)
{
    const char* p = path + 2;
    if (*p == '\0' || IsSep(*p))
        return *kind = kPathRootInvalid, 0;
    while (*p && !IsSep(*p))
        ++p;
    if (*p == '\0')
        return *kind = kPathRootAbsolute, static_cast<int32_t>(p - path);
    ++p;
    if (IsSep(*p))
        return *kind = kPathRootInvalid, 0;
    while (*p && !IsSep(*p))
        ++p;
    if (*p)
        ++p;
    *kind = kPathRootAbsolute;
    return static_cast<int32_t>(p - path);
}

bool IsDevicePath(const char* path)
{
    return path[0] == '\\' && path[1] == '\\' && (path[2] == '?' || path[2] == '.') && path[3] == '\\';
}

bool IsNameChar(char c)
{
    return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_';
}

// A variable segment at path[i]: $(...), ${...} (nesting brackets of the same kind), $NAME or
// %NAME%. Returns 0 for none, 1 with *end just after the variable, -1 for a bracket that never
// closes.
int MatchVariable(const char* path, size_t i, size_t length, size_t* end)
{
    if (path[i] == '$')
    {
        const char open = path[i + 1];
        if (open == '(' || open == '{')
        {
            const char close = open == '(' ? ')' : '}';
            int depth = 0;
            for (size_t j = i + 1; j < length; ++j)
            {
                if (path[j] == open)
                    ++depth;
                else if (path[j] == close && --depth == 0)
                    return *end = j + 1, 1;
            }
            return -1;
        }
        if (IsNameChar(open))
            return *end = i + 2, 1;
        return 0;
    }
    if (path[i] == '%')
    {
        size_t j = i + 1;
        while (j < length && path[j] != '%' && !IsSep(path[j]))
            ++j;
        if (j > i + 1 && j < length && path[j] == '%')
            return *end = j + 1, 1;
    }
    return 0;
}

void RemoveRange(char* path, size_t* length, size_t from, size_t to)
{
    std::memmove(path + from, path + to, *length - to + 1);
    *length -= to - from;
}

// Only a share root or the current drive's root act as a floor of their own; drive and pack
// roots are guarded by the ':' rules.
bool HasSeparatorRoot(const char* path, uint32_t kind)
{
    return kind == kPathRootCurrentDrive || (kind == kPathRootAbsolute && IsSep(path[0]) && IsSep(path[1]));
}

// Resolves ".." segments; false when one would climb above a root.
bool ResolveDotDots(char* path, size_t length)
{
    uint32_t kind = 0;
    const size_t root = static_cast<size_t>(Str_AnalyzePathRoot(path, &kind));
    const bool separatorRoot = HasSeparatorRoot(path, kind);
    size_t floor = separatorRoot ? root : 0;
    size_t i = floor;
    while (i < length)
    {
        if (i == 0 || IsSep(path[i - 1]))
        {
            size_t end = 0;
            const int variable = MatchVariable(path, i, length, &end);
            if (variable < 0)
                return true;
            if (variable > 0)
            {
                while (end < length && !IsSep(path[end]))
                    ++end;
                if (end < length)
                    ++end;
                floor = i = end;
                continue;
            }
        }
        if (!(path[i] == '.' && path[i + 1] == '.' && (IsSep(path[i + 2]) || path[i + 2] == '\0')))
        {
            ++i;
            continue;
        }
        const size_t after = i + 2 + (IsSep(path[i + 2]) ? 1 : 0);
        const char prev = i > 0 ? path[i - 1] : '\0';
        if (separatorRoot && i == root)
            return false;
        if (i == floor || (!IsSep(prev) && prev != ':'))
        {
            floor = i = after;
            continue;
        }
        if (prev == ':' || (i >= 2 && path[i - 2] == ':'))
            return false;
        const size_t separator = i - 1;
        size_t start = separator;
        while (start > floor && !IsSep(path[start - 1]) && path[start - 1] != ':')
            --start;
        if (start == separator)
            return false;
        if (IsSep(path[i + 2]))
        {
            RemoveRange(path, &length, start, after);
        }
        else
        {
            // ".." ends the path: the separator before the removed segment goes too, unless it
            // belongs to a root.
            size_t from = start;
            if (start > floor && IsSep(path[start - 1]) && start - 1 >= root &&
                !(start >= 2 && path[start - 2] == ':'))
                from = start - 1;
            RemoveRange(path, &length, from, after);
        }
        i = start < length ? start : length;
    }
    return true;
}

// Within the string object or its buffer.
bool PointsInto(const CBufferString& s, const char* p)
{
    const auto input = reinterpret_cast<uintptr_t>(p);
    const auto object = reinterpret_cast<uintptr_t>(&s);
    const auto buffer = reinterpret_cast<uintptr_t>(s.Get());
    return (input >= object && input < object + sizeof(CBufferString)) ||
           (input >= buffer && input < buffer + static_cast<uint32_t>(s.Capacity()));
}

} // namespace

// ---- paths ----------------------------------------------------------------------------

bool Str_HasPackPrefix(const char* path)
{
    return path && (StartsWithNoCase(path, "opk:") || StartsWithNoCase(path, "ugc:"));
}

int32_t Str_AnalyzePathRoot(const char* path, uint32_t* kind)
{
    uint32_t dummy = 0;
    if (!kind)
        kind = &dummy;
    if (!path)
        return *kind = kPathRootInvalid, 0;
    if (IsAsciiLetter(path[0]) && path[1] == ':')
    {
        if (IsSep(path[2]))
            return *kind = kPathRootAbsolute, 3;
        return *kind = kPathRootDriveOnly, 2;
    }
    if (IsSep(path[0]) && IsSep(path[1]))
        return AnalyzeUncRoot(path, kind);
    if (IsSep(path[0]))
        return *kind = kPathRootCurrentDrive, 1;

    const char* rest = path;
    int prefixes = 0;
    while (StartsWithNoCase(rest, "opk:"))
        rest += 4, ++prefixes;
    if (StartsWithNoCase(rest, "ugc:"))
        rest += 4, ++prefixes;
    if (prefixes == 0)
        return *kind = kPathRootRelative, 0;
    if (Str_HasPackPrefix(rest))
        return *kind = kPathRootInvalid, 0;
    int colons = 0;
    const char* lastColon = nullptr;
    for (const char* p = rest; *p; ++p)
    {
        if (*p == ':')
            ++colons, lastColon = p;
    }
    if (colons < prefixes)
        return *kind = kPathRootInvalid, 0;
    *kind = kPathRootAbsolute;
    return static_cast<int32_t>(lastColon + 1 - path);
}

int32_t Str_GetPathRootLength(const char* path)
{
    return Str_AnalyzePathRoot(path, nullptr);
}

bool Str_IsAbsolutePath(const char* path)
{
    if (!path || !*path)
        return false;
    if (IsAsciiLetter(path[0]) && path[1] == ':')
        return true;
    if (IsSep(path[0]) && IsSep(path[1]))
        return true;
    const char* p = path;
    bool anyPack = false;
    while (StartsWithNoCase(p, "opk:"))
        p += 4, anyPack = true;
    return anyPack && !StartsWithNoCase(p, "ugc:");
}

void Str_MakeAbsolutePath(CBufferString& out, const char* path)
{
    if (!path)
    {
        out.Clear();
        return;
    }
    // out's own text is rewritten (and may move) before it is read: work from a copy.
    CBufferStringN<260> pathCopy;
    if (PointsInto(out, path))
    {
        pathCopy.Set(path);
        path = pathCopy.Get();
    }
    if (!*path)
    {
        // The working directory itself, as a folder.
        Plat_getcwd(out, false);
        out.EnsureTrailingSlash('\\', false);
        return;
    }
    if (Str_HasPackPrefix(path))
    {
        out.Set(path);
        return;
    }
    uint32_t kind = 0;
    const int32_t root = Str_AnalyzePathRoot(path, &kind);
    if (kind == kPathRootAbsolute || kind == kPathRootDriveOnly)
    {
        out.Set(path);
        return;
    }
    Plat_getcwd(out, false);
    if (kind == kPathRootCurrentDrive)
    {
        // The working directory's own root: a drive, a share, or the host's "/".
        const int32_t cwdRoot = Str_GetPathRootLength(out.Get());
        if (cwdRoot < out.Length())
            out.TruncateAt(cwdRoot);
        if (out.IsEmpty())
        {
            out.Set(path);
            return;
        }
        out.EnsureTrailingSlash('\\', false);
        out.AppendPath(path + root, '\\');
        return;
    }
    out.AppendPath(path, '\\');
}

bool Str_FixupPath(char* out, uint32_t outSize, const char* path)
{
    if (!out || outSize < 1)
        return false;
    const int32_t size = static_cast<int32_t>(outSize > 0x3FFFFFFFu ? 0x3FFFFFFFu : outSize);
    if (!path)
    {
        out[0] = '\0';
        return false;
    }
    // Device and long-form paths mean exactly what they say; normalising would change them.
    if (IsDevicePath(path))
    {
        Str_strncpy(out, path, size);
        return true;
    }
    // An empty path names no file; it must not become the working directory.
    if (!*path)
    {
        out[0] = '\0';
        return true;
    }
    // A path fixed in its own buffer is read after the buffer has been rewritten: keep a copy.
    CBufferStringN<260> pathCopy;
    const auto first = reinterpret_cast<uintptr_t>(path);
    if (first >= reinterpret_cast<uintptr_t>(out) && first < reinterpret_cast<uintptr_t>(out) + outSize)
    {
        pathCopy.Set(path);
        path = pathCopy.Get();
    }
    bool fixed = false;
    {
        out[0] = '\0';
        CBufferString text;
        text.SetPtr(out, size, 0, false, false);
        Str_MakeAbsolutePath(text, path);
        text.FixSlashes('\\');
        fixed = text.RemoveDotSlashes('\\') != nullptr;
    }
    if (!fixed)
    {
        Str_strncpy(out, path, size);
        Str_FixSlashes(out, '\\');
    }
    return fixed;
}

bool Str_RemoveDotSlashes(char* path, char sep)
{
    if (!path)
        return false;
    size_t length = std::strlen(path);

    // Runs of separators become one; a leading run keeps two, so a share keeps its "\\".
    size_t w = 0;
    size_t r = 0;
    while (r < length && IsSep(path[r]))
    {
        if (r < 2)
            path[w++] = path[r];
        ++r;
    }
    for (; r < length; ++r)
    {
        if (IsSep(path[r]) && w > 0 && IsSep(path[w - 1]))
            continue;
        path[w++] = path[r];
    }
    path[w] = '\0';
    length = w;

    // "." segments go, but never inside a share's root (as in "\\.\pipe").
    size_t start = 0;
    if (IsSep(path[0]) && IsSep(path[1]))
        start = static_cast<size_t>(Str_GetPathRootLength(path));
    w = r = start;
    while (r < length)
    {
        const char prev = w > 0 ? path[w - 1] : '\0';
        if (path[r] == '.' && IsSep(path[r + 1]) && (w == 0 || IsSep(prev) || prev == ':'))
        {
            r += 2;
            continue;
        }
        path[w++] = path[r++];
    }
    path[w] = '\0';
    length = w;

    // A final "\." goes; a root keeps its separator ("C:\." is "C:\").
    if (length >= 3 && IsSep(path[length - 2]) && path[length - 1] == '.')
    {
        const size_t root = static_cast<size_t>(Str_GetPathRootLength(path));
        size_t cut = length - 2;
        if (cut < root || path[cut - 1] == ':')
            cut = length - 1;
        if (cut >= root)
        {
            path[cut] = '\0';
            length = cut;
        }
    }

    if (!ResolveDotDots(path, length))
        return false;
    Str_FixSlashes(path, sep);
    return true;
}

void Str_RemoveDoubleSlashes(char* path)
{
    if (!path)
        return;
    size_t length = std::strlen(path);
    if (length < 3)
        return;
    for (size_t i = 1; i < length; ++i)
    {
        if (IsSep(path[i]) && IsSep(path[i + 1]))
            RemoveRange(path, &length, i, i + 1);
    }
}

void Str_FixSlashes(char* path, char sep)
{
    if (!path)
        return;
    for (; *path; ++path)
    {
        if (IsSep(*path))
            *path = sep;
    }
}

const char* Str_UnqualifiedFileName(const char* path)
{
    if (!path)
        return nullptr;
    const size_t root = static_cast<size_t>(Str_GetPathRootLength(path));
    const size_t length = std::strlen(path);
    // The last character is not examined: "dir\sub\" yields "sub\".
    for (size_t i = length >= 1 ? length - 1 : 0; i > root;)
    {
        --i;
        if (IsSep(path[i]))
            return path + i + 1;
    }
    return path + (root < length ? root : length);
}

void Str_SetExtension(char* path, const char* extension, int32_t size)
{
    if (!path || size < 1)
        return;
    const size_t length = std::strlen(path);
    for (size_t i = length; i > 0; --i)
    {
        const char c = path[i - 1];
        if (c == '.')
        {
            if (static_cast<int64_t>(i - 1) < size)
                path[i - 1] = '\0';
            break;
        }
        if (IsSep(c))
            break;
    }
    if (!extension)
        return;
    if (extension[0] != '.')
        Str_strncat(path, ".", size, -1);
    Str_strncat(path, extension, size, -1);
}

void Str_MakeSafeFileName(char* name)
{
    if (!name)
        return;
    for (; *name; ++name)
    {
        const char c = *name;
        if (!(IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_'))
            *name = '_';
    }
}

// ---- copying and comparing ---------------------------------------------------------------

void Str_strncpy(char* dst, const char* src, int32_t size)
{
    if (!dst || size < 1)
        return;
    int32_t i = 0;
    if (src)
    {
        for (; i < size - 1 && src[i]; ++i)
            dst[i] = src[i];
    }
    dst[i] = '\0';
}

char* Str_strncat(char* dst, const char* src, int32_t dstSize, int32_t maxChars)
{
    if (!dst || !src || dstSize < 1)
        return dst;
    // dst's length, bounded so an unterminated buffer is never read past its size.
    int32_t dstLength = 0;
    while (dstLength < dstSize && dst[dstLength])
        ++dstLength;
    const size_t srcLength = std::strlen(src);
    int64_t n = (maxChars >= 0 && static_cast<size_t>(maxChars) < srcLength)
                    ? maxChars
                    : static_cast<int64_t>(srcLength);
    if (dstLength + n >= dstSize)
        n = static_cast<int64_t>(dstSize) - dstLength - 1;
    if (n < 1)
        return dst;
    std::memcpy(dst + dstLength, src, static_cast<size_t>(n));
    dst[dstLength + n] = '\0';
    return dst;
}

namespace
{
// Orders by the pointers alone where that decides: the same text is equal and a null text
// sorts first. False when the bytes must be compared.
bool OrderedByPointers(const char* a, const char* b, int32_t* result)
{
    *result = a == b ? 0 : (!a ? -1 : 1);
    return a == b || !a || !b;
}
} // namespace

int32_t Str_strcmp(const char* a, const char* b)
{
    int32_t order;
    if (OrderedByPointers(a, b, &order))
        return order;
    const int result = std::strcmp(a, b);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

int32_t Str_stricmp(const char* a, const char* b)
{
    int32_t order;
    if (OrderedByPointers(a, b, &order))
        return order;
    for (;; ++a, ++b)
    {
        const unsigned char ca = FoldLower(static_cast<unsigned char>(*a));
        const unsigned char cb = FoldLower(static_cast<unsigned char>(*b));
        if (ca != cb || ca == 0)
            return static_cast<int32_t>(ca) - static_cast<int32_t>(cb);
    }
}

int32_t Str_strnicmp(const char* a, const char* b, int32_t n)
{
    int32_t order;
    if (n < 1)
        return 0;
    if (OrderedByPointers(a, b, &order))
        return order;
    for (int32_t i = 0; i < n; ++i)
    {
        signed char ca = static_cast<signed char>(a[i]);
        signed char cb = static_cast<signed char>(b[i]);
        if (ca >= 'a' && ca <= 'z')
            ca = static_cast<signed char>(ca - ('a' - 'A'));
        if (cb >= 'a' && cb <= 'z')
            cb = static_cast<signed char>(cb - ('a' - 'A'));
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == 0)
            return 0;
    }
    return 0;
}

const char* Str_stristr_prefix(const char* s, const char* prefix)
{
    if (!s || !prefix)
        return nullptr;
    for (; *prefix; ++s, ++prefix)
    {
        if (FoldLower(static_cast<unsigned char>(*s)) != FoldLower(static_cast<unsigned char>(*prefix)))
            return nullptr;
    }
    return s;
}

char* Str_strlower(char* s)
{
    if (!s)
        return s;
    for (char* p = s; *p; ++p)
        *p = static_cast<char>(FoldLower(static_cast<unsigned char>(*p)));
    return s;
}

// ---- numbers -------------------------------------------------------------------------------

namespace
{
// The magnitude after optional spaces, tabs and sign: "0x" hexadecimal, a quoted character's
// code or decimal digits, wrapping in 64 bits.
uint64_t ParseMagnitude(const char* p)
{
    uint64_t value = 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
    {
        for (p += 2; HexDigitValue(*p) >= 0; ++p)
            value = value * 16 + static_cast<uint64_t>(HexDigitValue(*p));
        return value;
    }
    if (p[0] == '\'')
        return static_cast<unsigned char>(p[1]);
    for (; IsAsciiDigit(*p); ++p)
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    return value;
}

const char* SkipSpacesAndTabs(const char* p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

// An unsigned integer of up to 2048 bits, just enough for value x 5^e at the exponents that
// do not already end in zero or infinity.
class CBigInt
{
public:
    static constexpr int kLimbs = 64;

    explicit CBigInt(uint64_t value)
        : m_Limbs{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)}
    {
        m_nUsed = m_Limbs[1] ? 2 : m_Limbs[0] ? 1 : 0;
    }

    void MultiplyBy(uint32_t factor)
    {
        uint64_t carry = 0;
        for (int i = 0; i < m_nUsed; ++i)
        {
            carry += static_cast<uint64_t>(m_Limbs[i]) * factor;
            m_Limbs[i] = static_cast<uint32_t>(carry);
            carry >>= 32;
        }
        if (carry)
            m_Limbs[m_nUsed++] = static_cast<uint32_t>(carry);
    }
    void MultiplyByPowerOfFive(int32_t exponent)
    {
        for (; exponent >= 13; exponent -= 13)
            MultiplyBy(1220703125); // 5^13, the largest power of five in 32 bits
        for (; exponent > 0; --exponent)
            MultiplyBy(5);
    }
    void ShiftLeft(int32_t bits)
    {
        const int words = bits / 32;
        const int rest = bits % 32;
        // From the top down, so every source limb is read before it is overwritten.
        for (int i = m_nUsed + words; i >= 0; --i)
        {
            const int from = i - words;
            const uint32_t high = from >= 0 && from < m_nUsed ? m_Limbs[from] : 0;
            const uint32_t low = from >= 1 && from - 1 < m_nUsed ? m_Limbs[from - 1] : 0;
            m_Limbs[i] = rest ? (high << rest) | (low >> (32 - rest)) : high;
        }
        m_nUsed += words + 1;
        Trim();
    }
    bool IsAtLeast(const CBigInt& other) const
    {
        if (m_nUsed != other.m_nUsed)
            return m_nUsed > other.m_nUsed;
        for (int i = m_nUsed - 1; i >= 0; --i)
        {
            if (m_Limbs[i] != other.m_Limbs[i])
                return m_Limbs[i] > other.m_Limbs[i];
        }
        return true;
    }
    void Subtract(const CBigInt& other) // other <= this
    {
        int64_t borrow = 0;
        for (int i = 0; i < m_nUsed; ++i)
        {
            const int64_t difference =
                static_cast<int64_t>(m_Limbs[i]) - (i < other.m_nUsed ? other.m_Limbs[i] : 0) - borrow;
            m_Limbs[i] = static_cast<uint32_t>(difference);
            borrow = difference < 0;
        }
        Trim();
    }
    bool IsZero() const { return m_nUsed == 0; }
    int32_t BitLength() const
    {
        return m_nUsed ? (m_nUsed - 1) * 32 + 32 - __builtin_clz(m_Limbs[m_nUsed - 1]) : 0;
    }
    // The 64 bits from bit `low` up, and whether anything below `low` is set.
    uint64_t BitsFrom(int32_t low, bool* anyBelow) const
    {
        uint64_t bits = 0;
        for (int i = 63; i >= 0; --i)
            bits = bits << 1 | Bit(low + i);
        *anyBelow = false;
        for (int32_t i = 0; i < low && !*anyBelow; ++i)
            *anyBelow = Bit(i) != 0;
        return bits;
    }

private:
    uint64_t Bit(int32_t index) const
    {
        return index / 32 < m_nUsed ? (m_Limbs[index / 32] >> (index % 32)) & 1 : 0;
    }
    void Trim()
    {
        while (m_nUsed && m_Limbs[m_nUsed - 1] == 0)
            --m_nUsed;
    }

    uint32_t m_Limbs[kLimbs + 2] = {};
    int m_nUsed = 0;
};

// The double nearest to (q + f) x 2^exponent, f in [0, 1) being non-zero when `sticky`; ties go
// to even, below the normal range included.
double RoundToDouble(uint64_t q, int32_t exponent, bool sticky)
{
    const int32_t bits = 64 - __builtin_clzll(q);
    const int32_t top = exponent + bits - 1;
    const int32_t drop = top >= -1022 ? bits - 53 : -1074 - exponent;
    uint64_t mantissa;
    if (drop <= 0)
    {
        mantissa = q << -drop;
    }
    else if (drop > 64)
    {
        return 0.0;
    }
    else
    {
        mantissa = drop == 64 ? 0 : q >> drop;
        const bool half = (q >> (drop - 1)) & 1;
        const bool below = (drop > 1 && (q & ((uint64_t{1} << (drop - 1)) - 1)) != 0) || sticky;
        if (half && (below || (mantissa & 1)))
            ++mantissa;
    }
    const int64_t field = int64_t{exponent} + drop + 1074;
    if (field >= 2046)
        return HUGE_VAL;
    const uint64_t pattern = (static_cast<uint64_t>(field) << 52) + mantissa;
    double result;
    std::memcpy(&result, &pattern, sizeof(result));
    return result;
}

// value x 10^exponent, rounded once, for a finite positive value. The powers up to 10^22 are
// exact doubles, so one multiplication or division is already exact arithmetic rounded once;
// beyond them the product is formed exactly in integers. The runtime's pow is not used: it
// need not be exact, and the targets' runtimes differ.
double ScaleByPowerOfTen(double value, int32_t exponent)
{
    static constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (exponent >= 0 && exponent <= 22)
        return value * kExactPowers[exponent];
    if (exponent < 0 && exponent >= -22)
        return value / kExactPowers[-exponent];
    // Every finite double times 10^400 overflows, and times 10^-800 is below half the
    // smallest one.
    if (exponent > 400)
        return HUGE_VAL;
    if (exponent < -800)
        return 0.0;

    // value = m x 2^k with m a 53-bit integer; 10^e = 5^e x 2^e.
    int binary = 0;
    const double fraction = std::frexp(value, &binary);
    const uint64_t m = static_cast<uint64_t>(std::ldexp(fraction, 53));
    binary -= 53;
    binary += exponent;
    if (exponent > 0)
    {
        CBigInt product(m);
        product.MultiplyByPowerOfFive(exponent);
        const int32_t length = product.BitLength();
        if (length <= 64)
        {
            bool unused;
            return RoundToDouble(product.BitsFrom(0, &unused), binary, false);
        }
        bool sticky;
        const uint64_t top = product.BitsFrom(length - 64, &sticky);
        return RoundToDouble(top, binary + (length - 64), sticky);
    }
    // m x 2^binary / 5^d: 64 quotient bits by long division, the remainder as the sticky bit.
    CBigInt divisor(1);
    divisor.MultiplyByPowerOfFive(-exponent);
    CBigInt remainder(m);
    const int32_t shift = divisor.BitLength() - 1 - remainder.BitLength(); // remainder < divisor
    remainder.ShiftLeft(shift);
    uint64_t quotient = 0;
    for (int i = 0; i < 64; ++i)
    {
        remainder.ShiftLeft(1);
        quotient <<= 1;
        if (remainder.IsAtLeast(divisor))
        {
            remainder.Subtract(divisor);
            quotient |= 1;
        }
    }
    return RoundToDouble(quotient, binary - shift - 64, !remainder.IsZero());
}
} // namespace

int32_t Str_atoi(const char* s)
{
    if (!s)
        return 0;
    const char* p = SkipSpacesAndTabs(s);
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    uint32_t value = static_cast<uint32_t>(ParseMagnitude(p));
    if (negative)
        value = 0u - value;
    return static_cast<int32_t>(value);
}

uint64_t Str_atoui64(const char* s)
{
    if (!s)
        return 0;
    return ParseMagnitude(SkipSpacesAndTabs(s));
}

uint64_t Str_strtoull(const char* s, char** end, int base)
{
    return std::strtoull(s, end, base);
}

double Str_atod(const char* s)
{
    if (!s || !*s)
        return 0.0;
    const char* p = s;
    while ((*p >= 9 && *p <= 13) || *p == ' ')
        ++p;
    double sign = 1.0;
    if (*p == '-' || *p == '+')
        sign = *p++ == '-' ? -1.0 : 1.0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
    {
        double value = 0.0;
        for (p += 2; HexDigitValue(*p) >= 0; ++p)
            value = value * 16.0 + HexDigitValue(*p);
        return value * sign;
    }
    if (p[0] == '\'')
        return static_cast<unsigned char>(p[1]) * sign;

    double value = 0.0;
    int digits = 0;
    int digitsAtDot = -1;
    for (;; ++p)
    {
        if (IsAsciiDigit(*p))
            value = value * 10.0 + (*p - '0'), ++digits;
        else if (*p == '.')
            digitsAtDot = digits;
        else
            break;
    }
    if (*p == 'e')
    {
        const int32_t exponent = Str_atoi(p + 1);
        if (exponent != 0 && value != 0.0 && std::isfinite(value))
            value = ScaleByPowerOfTen(value, exponent);
    }
    if (digitsAtDot >= 0 && digits > digitsAtDot)
    {
        // One unit above the double nearest 1e-8: the same scaling on every target.
        constexpr double kEightDigits = 1.0000000000000005e-08;
        int fraction = digits - digitsAtDot;
        for (; fraction >= 8; fraction -= 8)
            value *= kEightDigits;
        for (; fraction > 0; --fraction)
            value *= 0.1;
    }
    return value * sign;
}

float Str_atof(const char* s)
{
    return static_cast<float>(Str_atod(s));
}
