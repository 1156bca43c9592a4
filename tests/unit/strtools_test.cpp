// Bounded copies, comparisons, number parsing and formatting. The formatting table runs
// unchanged on both targets: the same expected text proves the same output.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "support/hooks.h"
#include "vorl0/strtools.h"

namespace
{

TEST(StrCopy, StrncpyBoundsAndTerminates)
{
    struct Case
    {
        const char* src;
        int32_t size;
        const char* expected; // null: the buffer is untouched
    };
    const Case cases[] = {
        {"hello", 3, "he"}, {"hi", 10, "hi"},      {"", 4, ""},           {nullptr, 4, ""},
        {"x", 1, ""},       {"hello", 0, nullptr}, {nullptr, 0, nullptr}, {"hello", -5, nullptr},
    };
    for (const Case& c : cases)
    {
        // The trace message shows a null source as "(null)", since streaming a null char pointer
        // is undefined.
        SCOPED_TRACE(testing::Message() << (c.src ? c.src : "(null)") << " size " << c.size);
        char buffer[16];
        // The '#' fill tells bytes the copy wrote apart from bytes it left alone. So a written
        // terminator shows as '\0', and an untouched byte still reads '#'.
        std::memset(buffer, '#', sizeof(buffer));
        Str_strncpy(buffer, c.src, c.size);
        if (c.expected)
        {
            EXPECT_STREQ(buffer, c.expected);
            // The byte at index size still reads '#', so at most size bytes, terminator included,
            // are written. For example, "hello" with size 3 gives "he" plus a terminator at index
            // 2, and index 3 is untouched.
            EXPECT_EQ(buffer[c.size], '#');
        }
        else
        {
            // A size of zero or below writes nothing at all, not even a terminator, whether or not
            // the source is null.
            EXPECT_EQ(buffer[0], '#');
        }
    }
}

// dstSize bounds the whole result, terminator included, and maxChars caps how many source
// characters are appended. A maxChars of -1 means the whole source. Example: "ab" + "cdef" with
// size 5 keeps 2 more characters, giving "abcd" plus the terminator in byte 4. A destination that
// already fills its size, such as "abcd" in 5, is left unchanged.
TEST(StrCopy, StrncatCountsAndBounds)
{
    struct Case
    {
        const char* dst;
        const char* src;
        int32_t dstSize;
        int32_t maxChars;
        const char* expected;
    };
    const Case cases[] = {
        {"ab", "cdef", 10, -1, "abcdef"}, {"ab", "cdef", 10, 2, "abcd"}, {"ab", "cdef", 5, -1, "abcd"},
        {"abcd", "x", 5, -1, "abcd"},     {"ab", "cd", 10, 0, "ab"},     {"ab", "cd", 10, 5, "abcd"},
        {"", "xyz", 3, -1, "xy"},         {"ab", "", 10, -1, "ab"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.dst << "+" << c.src << " " << c.dstSize << "/" << c.maxChars);
        char buffer[16];
        std::memset(buffer, '#', sizeof(buffer));
        // strcpy writes the starting text and its terminator. For every case here that ends before
        // index dstSize, so the check on buffer[dstSize] below sees only what Str_strncat wrote.
        std::strcpy(buffer, c.dst);
        // Str_strncat returns its destination pointer.
        EXPECT_EQ(Str_strncat(buffer, c.src, c.dstSize, c.maxChars), buffer);
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(buffer[c.dstSize], '#');
    }
    // A destination without a terminator inside its size is left alone.
    char full[4] = {'a', 'b', 'c', 'd'};
    // The destination has no terminator within its 4 bytes, so there is no end to append at, and
    // all four bytes must stay as they were.
    Str_strncat(full, "x", 4, -1);
    EXPECT_EQ(std::string(full, 4), "abcd");
}

// Str_strcmp returns only -1, 0 or 1 in these cases. Str_stricmp returns the difference of the
// first differing bytes after folding to lower case. Example: "[" against "a" gives '[' - 'a',
// which is negative, whereas folding to upper case would have made it positive. Bytes are compared
// unsigned: 0xE9 against 'a' is positive for both functions. A null pointer sorts before any
// string.
TEST(StrCompare, ReturnConventions)
{
    struct Case
    {
        const char* a;
        const char* b;
        int32_t strcmp;
        int32_t stricmp;
    };
    const Case cases[] = {
        {"a", "b", -1, -1},
        {"b", "a", 1, 1},
        {"abc", "abc", 0, 0},
        {"ABC", "abc", -1, 0},
        {"abcd", "abc", 1, 'd'},
        {"abc", "abcd", -1, -'d'},
        {"Abc", "abD", -1, 'c' - 'd'},
        {"\xE9", "a", 1, 0xE9 - 'a'},
        {"[", "a", -1, '[' - 'a'},
        {"a", nullptr, 1, 1},
        {nullptr, "a", -1, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)"));
        EXPECT_EQ(Str_strcmp(c.a, c.b), c.strcmp);
        EXPECT_EQ(Str_stricmp(c.a, c.b), c.stricmp);
    }
    // The same pointer passed twice must compare equal.
    const char* same = "x";
    EXPECT_EQ(Str_stricmp(same, same), 0);
}

// Folding goes to upper case here, so "[" (0x5B) ranks above 'A' (0x41) and returns 1. Bytes are
// compared as signed chars, so 0xE9 is negative and ranks below 'a'. Results are -1, 0 or 1. An n
// of zero or below compares nothing and gives 0. A shorter string ranks below a longer one that it
// begins.
TEST(StrCompare, StrnicmpFoldsUpperAndComparesSigned)
{
    struct Case
    {
        const char* a;
        const char* b;
        int32_t n;
        int32_t expected;
    };
    const Case cases[] = {
        {"abcX", "ABCy", 3, 0}, {"abc", "abd", 3, -1}, {"abd", "ABC", 3, 1},  {"a", "b", 0, 0},
        {"a", "b", -1, 0},      {"ab", "ab", 10, 0},   {"ab", "abc", 10, -1}, {"[", "a", 1, 1},
        {"\xE9", "a", 1, -1},   {"abc", "abd", 2, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b << " n " << c.n);
        EXPECT_EQ(Str_strnicmp(c.a, c.b, c.n), c.expected);
    }
}

// The prefix match ignores case and must start at the first character. On a match it returns the
// position just past the prefix. A text shorter than the prefix, or one with the prefix later in
// it, gives nullptr, and an empty prefix returns the text itself. Str_strlower changes only A to
// Z: '[' and 0xC9 stay as they are.
TEST(StrCompare, PrefixAndLower)
{
    const char* text = "OPK:rest";
    EXPECT_EQ(Str_stristr_prefix(text, "opk:"), text + 4);
    EXPECT_EQ(Str_stristr_prefix("op", "opk:"), nullptr);
    EXPECT_EQ(Str_stristr_prefix("xopk:", "opk:"), nullptr);
    EXPECT_EQ(Str_stristr_prefix(text, ""), text);
    char lower[] = "AbC-Z[\xC9";
    EXPECT_EQ(Str_strlower(lower), lower);
    EXPECT_STREQ(lower, "abc-z[\xC9");
}

// Spaces and tabs are skipped but a newline is not, so "\n5" gives 0. A sign must directly precede
// the digits, so "- 5" gives 0. "0x" or "0X" switches to hex, and a leading zero alone does not
// mean octal ("007" is 7). A quote takes the next character's code. Parsing stops at the first
// non-digit ("0x1G" is 1), and values wrap modulo 2^32: 4294967297 is 2^32 + 1, so it gives 1.
TEST(StrNumbers, Atoi)
{
    struct Case
    {
        const char* text;
        int32_t expected;
    };
    const Case cases[] = {
        {"  -0x1F", -31},   {"'A", 65},
        {"\t+42abc", 42},   {"0X1f", 31},
        {"abc", 0},         {"", 0},
        {"0x", 0},          {"- 5", 0},
        {"4294967297", 1},  {"-2147483648", INT32_MIN},
        {"0xFFFFFFFF", -1}, {"-'A", -65},
        {"\n5", 0},         {"0x1G", 1},
        {"007", 7},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Str_atoi(c.text), c.expected);
    }
    EXPECT_EQ(Str_atoi(nullptr), 0);
}

// All 64 bits parse in decimal and hex. A minus sign gives 0 rather than a wrapped value.
TEST(StrNumbers, Atoui64AndStrtoull)
{
    struct Case
    {
        const char* text;
        uint64_t expected;
    };
    const Case cases[] = {
        {"18446744073709551615", UINT64_MAX},
        {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
        {"  12", 12},
        {"-5", 0},
        {"'a", 97},
        {"4294967296", 4294967296ull},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Str_atoui64(c.text), c.expected);
    }
    const char* text = "123xyz";
    char* end = nullptr;
    // The end pointer lands on the first character not parsed, here 'x' at offset 3.
    EXPECT_EQ(Str_strtoull(text, &end, 10), 123u);
    EXPECT_EQ(end, text + 3);
    // A null end pointer is accepted.
    EXPECT_EQ(Str_strtoull("ff", nullptr, 16), 255u);
}

// Only a lower-case 'e' starts an exponent, so "1.5E2" stops at 'E' and gives 1.5. Hex and a
// quoted character give integer values, as in Str_atoi. Unlike Str_atoi, a newline is skipped
// here. In "1.2.3" the digits 123 accumulate and only the digit after the last point counts as
// fraction, giving 12.3.
TEST(StrNumbers, Atod)
{
    struct Case
    {
        const char* text;
        double expected;
    };
    const Case cases[] = {
        {"1.5e2", 150.0},    {"1.5E2", 1.5}, {"0x10", 16.0}, {"-0x10", -16.0}, {"'A", 65.0},
        {" \n-2.25", -2.25}, {"", 0.0},      {"+7", 7.0},    {"1.2.3", 12.3},  {"2e-3", 0.002},
        {"5e0", 5.0},        {"abc", 0.0},   {"-.5", -0.5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_DOUBLE_EQ(Str_atod(c.text), c.expected);
    }
    EXPECT_EQ(Str_atod(nullptr), 0.0);
    // Every full eight fraction digits scale by the constant one unit above 1e-8.
    EXPECT_EQ(Str_atod("0.00000001"), 1.0000000000000005e-08);
    EXPECT_NE(Str_atod("0.00000001"), 1e-8);
    // Nine fraction digits mean one eight-digit scale and then one factor of 0.1, each rounded in
    // turn.
    EXPECT_EQ(Str_atod("0.000000001"), 1.0000000000000005e-08 * 0.1);
    EXPECT_EQ(Str_atof("1.5e2"), 150.0f);
    // Str_atof is the double result narrowed to float.
    EXPECT_EQ(Str_atof("0.1"), static_cast<float>(Str_atod("0.1")));
}

// The exponent scales by the exact power of ten, rounded once, so every target gives the same
// bits: the expected values come from exact rational arithmetic of the same steps (digits,
// exponent, then 1.0000000000000005e-08 per eight fraction digits and 0.1 per remaining one).
TEST(StrNumbers, AtodExponentIsExactOnEveryTarget)
{
    struct Case
    {
        const char* text;
        double expected;
    };
    // The cases cover both ends of the int32 exponent range without wrapping, giving 0 and
    // HUGE_VAL. A zero mantissa stays zero whatever the exponent, and "e-0" leaves the value as it
    // is.
    const Case cases[] = {
        {"1e-10", 0x1.b7cdfd9d7bdbbp-34},
        {"1.5e-3", 0x1.89374bc6a7efap-10},
        {"1e-5", 0x1.4f8b588e368f1p-17},
        {"-2.5e-7", -0x1.0c6f7a0b5ed8ep-22},
        {"7e-22", 0x1.a71fc0e147309p-71},
        {"1e-22", 0x1.e392010175ee6p-74},
        {"9e21", 0x1.e7e4171bf4d3ap+72},
        {"1e22", 0x1.0f0cf064dd592p+73},
        // Beyond 10^22 the power is no double; the product is still rounded only once.
        {"1e23", 0x1.52d02c7e14af6p+76},
        {"1e-23", 0x1.82db34012b251p-77},
        {"6.02214076e23", 0x1.fe185ca57c51cp+78},
        {"3.14159e-25", 0x1.84e8f6131f2c8p-82},
        {"123456789e-30", 0x1.2a800d15b2fe8p-73},
        {"12345.678e-27", 0x1.dd99ac40fc3ddp-77},
        {"1.23456789012345678e-300", 0x1.a74fe1c1e8910p-997},
        {"2.2250738585072011e-308", 0x1.0000000000004p-1022},
        {"1e308", 0x1.1ccf385ebc8a0p+1023},
        // Below the normal range the rounding is at the last subnormal bit.
        {"1e-320", 0x0.00000000007e8p-1022},
        {"4.9e-324", 0x0.0000000000001p-1022},
        {"2.4703282292062328e-324", 0x0.0000000000001p-1022},
        {"1e-400", 0.0},
        {"1e-2147483648", 0.0},
        {"1e309", HUGE_VAL},
        {"1e2147483647", HUGE_VAL},
        {"0e500", 0.0},
        {"1.5e-0", 1.5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const double got = Str_atod(c.text);
        // On a mismatch, both values print in hex so the differing bits are visible.
        EXPECT_EQ(got, c.expected) << std::hexfloat << got << " instead of " << c.expected;
    }
}

// No format attribute: the Windows modifiers must reach the function without the compiler's
// glibc-flavoured checks.
std::string Format(const char* format, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, format);
    // Str_vsnprintf returns the characters it actually wrote, which the check below relies on.
    const int32_t length = Str_vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    EXPECT_EQ(length, static_cast<int32_t>(std::strlen(buffer))) << format;
    // Results longer than 255 characters would come back cut to that length.
    return std::string(buffer, static_cast<size_t>(length));
}

// Str_vsnprintfRet reports the full length the text needs, even when the buffer is smaller or
// null.
int32_t FormatRet(char* buffer, int32_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int32_t length = Str_vsnprintfRet(buffer, size, format, args);
    va_end(args);
    return length;
}

// This wrapper lets a test pass a size that differs from the real buffer size.
int32_t FormatSnprintf(char* buffer, int32_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int32_t length = Str_vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

// Worked integer cases: "%hd" of 70000 gives 70000 - 65536 = 4464, and "%hhu" of 300 gives 300 -
// 256 = 44. "%05.3d" ignores the 0 flag once a precision is given. A negative "*" width
// left-justifies. "%+u" and "% x" add no sign to unsigned conversions. Unknown or cut-off
// specifiers such as "%y" and a trailing "%5" are copied literally.
TEST(StrFormat, SameTextOnEveryTarget)
{
    // The sentinel -7 shows whether "%n" wrote anything.
    int written = -7;
    // wchar_t here is the runtime's wide type that %ls takes, not a UTF-16 container.
    const struct
    {
        // Each call runs while the array is built, so every result exists before the loop
        // compares. "%.0f" rounds half to even: 2.5 gives 2 and 3.5 gives 4. "%p" prints sixteen
        // zero-padded hex digits without "0x". A null "%s" prints "(null)", and a precision cuts
        // that text as well.
        std::string got;
        const char* expected;
    } cases[] = {
        {Format("%I64d|%I64u", int64_t{-5}, UINT64_MAX), "-5|18446744073709551615"},
        {Format("%I32d|%I32x", int32_t{-7}, 0xABCDu), "-7|abcd"},
        {Format("%Iu|%Id", size_t{1} << 40, ptrdiff_t{-3}), "1099511627776|-3"},
        {Format("%zu|%lld|%llX", size_t{42}, -1LL << 40, 0xABCDEF0123ULL), "42|-1099511627776|ABCDEF0123"},
        {Format("%hd|%hhu|%ld", 70000, 300, 123L), "4464|44|123"},
        {Format("%5I64d|%-6I32x|", int64_t{42}, 255), "   42|ff    |"},
        {Format("%08.3f|%+d|% d|%.3d|%05.3d", -3.14159, 5, 5, 7, 7), "-003.142|+5| 5|007|  007"},
        {Format("%#x|%#010x|%#o|%x", 255u, 255u, 8u, 0u), "0xff|0x000000ff|010|0"},
        {Format("%+u|% x|%+ o|% 5u|%#.o|%#.0o", 5u, 255u, 8u, 7u, 0u, 0u), "5|ff|10|    7|0|0"},
        {Format("%*d|%-*d|%*d|%.*f", 4, 1, 3, 1, -3, 1, 2, 1.25), "   1|1  |1  |1.25"},
        {Format("%e|%g|%G|%E", 12345.678, 0.0001, 1e100, 123.456), "1.234568e+04|0.0001|1E+100|1.234560E+02"},
        {Format("%a|%.2a|%A", 1.0, 1.999, 0.1), "0x1p+0|0x2.00p+0|0X1.999999999999AP-4"},
        {Format("%f|%F|%+f|%f|%06f|%-5f|", INFINITY, -INFINITY, NAN, -NAN, INFINITY, NAN),
         "inf|-INF|+nan|nan|   inf|nan  |"},
        {Format("%.20f|%.0f|%.0f|%#.0f", 0.1, 2.5, 3.5, 3.0), "0.10000000000000000555|2|4|3."},
        {Format("%Lf", 1.5L), "1.500000"},
        {Format("%p|%20p|", reinterpret_cast<void*>(0xABCDEF), reinterpret_cast<void*>(0x12)),
         "0000000000abcdef|    0000000000000012|"},
        {Format("%c|%-3c|%3c|%hc", 'q', 'q', 'q', 'n'), "q|q  |  q|n"},
        {Format("%s|%.2s|%5.1s|%-4s|%hs", "abc", "abcdef", "xyz", "ab", "narrow"),
         "abc|ab|    x|ab  |narrow"},
        {Format("%s|%.3s", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)),
         "(null)|(nu"},
        {Format("%ws|%S|%ls", L"w\u00e9", L"ab", L"\U0001F600"), "w\xC3\xA9|ab|\xF0\x9F\x98\x80"},
        {Format("%.2ls|%.3ls|%4ls|", L"\u00e9\u00e9", L"\u00e9\u00e9", L"\u00e9"),
         "\xC3\xA9|\xC3\xA9|  \xC3\xA9|"},
        {Format("%lc|%C|%wc|%hC", static_cast<wint_t>(0x20AC), static_cast<wint_t>('x'),
                static_cast<wint_t>('y'), 'z'),
         "\xE2\x82\xAC|x|y|z"},
        {Format("100%%|abc%"), "100%|abc%"},
        {Format("%y|%5"), "%y|%5"},
        {Format("%d%n%d", 1, &written, 2), "12"},
    };
    // Wide arguments come out as UTF-8, and width and precision count those bytes. In "%.2ls" and
    // "%.3ls" of two é (two bytes each), only one é fits, and a character is never split. "%4ls"
    // of one é pads with two spaces.
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expected);
    EXPECT_EQ(written, -7) << "%n never writes";
}

TEST(StrFormat, ReturnConventions)
{
    char buffer[16];
    std::memset(buffer, '#', sizeof(buffer));
    // Str_snprintf returns the 3 characters that fit a 4-byte buffer, and byte 4 is untouched.
    EXPECT_EQ(Str_snprintf(buffer, 4, "%s", "0123456789"), 3);
    EXPECT_STREQ(buffer, "012");
    EXPECT_EQ(buffer[4], '#');

    std::memset(buffer, '#', sizeof(buffer));
    // The same truncated text, but the return is the full length of 10.
    EXPECT_EQ(FormatRet(buffer, 4, "%s", "0123456789"), 10);
    EXPECT_STREQ(buffer, "012");
    EXPECT_EQ(buffer[4], '#');

    // A null buffer with size 0 only measures.
    EXPECT_EQ(FormatRet(nullptr, 0, "%d-%s", 12345, "abc"), 9);
    EXPECT_EQ(FormatRet(buffer, 16, "%d-%s", 12345, "abc"), 9);
    EXPECT_STREQ(buffer, "12345-abc");

    std::memset(buffer, '#', sizeof(buffer));
    // Size 1 holds only the terminator, so the return is 0.
    EXPECT_EQ(Str_snprintf(buffer, 1, "%s", "abc"), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '#');

    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(Str_snprintf(buffer, 0, "%s", "abc"), 0);
    // Sizes of zero and below write nothing and return 0.
    EXPECT_EQ(Str_snprintf(buffer, -3, "%s", "abc"), 0);
    EXPECT_EQ(buffer[0], '#');
}

// The C runtime's own C99 formatter (mingw's on Windows), to compare integers with.
int RuntimeFormat(char* buffer, size_t size, const char* format, long long value)
{
#if defined(__MINGW32__)
    // mingw's own snprintf, which follows C99 for the "ll" conversions compared here.
    return __mingw_snprintf(buffer, size, format, value);
#else
    return std::snprintf(buffer, size, format, value);
#endif
}

// Integers are written by the formatter itself; every flag, width, precision and conversion
// gives what the C runtime gives.
TEST(StrFormat, IntegersMatchTheCRuntime)
{
    // The last entry combines all five flags in one specifier.
    const char* const flags[] = {"", "-", "+", " ", "#", "0", "-0", "+0", "#0", "-+#0 "};
    const char* const widths[] = {"", "1", "5", "12"};
    // A lone "." is a precision of zero, as ".0" is.
    const char* const precisions[] = {"", ".", ".0", ".1", ".4", ".21"};
    const long long values[] = {0,         1,        -1, 8, 255, -4096, 2147483647LL, -2147483647LL - 1,
                                LLONG_MAX, LLONG_MIN};
    // Skipped cases count too, so the total below is the same on every target.
    int compared = 0;
    for (const char* flag : flags)
        for (const char* width : widths)
            for (const char* precision : precisions)
                for (const char conversion : {'d', 'i', 'u', 'o', 'x', 'X'})
                    for (const long long value : values)
                    {
#if defined(__MINGW32__)
                        // Where mingw's runtime departs from C (and glibc, and us): it signs
                        // unsigned conversions, and "%#.0o" of 0 gives nothing instead of "0".
                        const bool unsignedWithSign = conversion != 'd' && conversion != 'i' &&
                                                      (std::strchr(flag, '+') || std::strchr(flag, ' '));
                        const bool octalZero =
                            conversion == 'o' && value == 0 && std::strchr(flag, '#') &&
                            (!std::strcmp(precision, ".") || !std::strcmp(precision, ".0"));
                        // These combinations are skipped on mingw but still counted, so the
                        // expected total does not change.
                        if (unsignedWithSign || octalZero)
                        {
                            ++compared;
                            continue;
                        }
#endif
                        char format[32];
                        // This builds a specifier such as "[%-5.4llx]". The brackets make padding
                        // at either edge visible when the two results differ.
                        std::snprintf(format, sizeof(format), "[%%%s%s%sll%c]", flag, width, precision,
                                      conversion);
                        char ours[96];
                        char runtime[96];
                        const int32_t length = FormatRet(ours, sizeof(ours), format, value);
                        // ASSERT stops at the first mismatch, so one broken rule does not report
                        // thousands of failures.
                        ASSERT_EQ(length, RuntimeFormat(runtime, sizeof(runtime), format, value))
                            << format << value;
                        ASSERT_STREQ(ours, runtime) << format << " " << value;
                        ++compared;
                    }
    // The total is 10 flags × 4 widths × 6 precisions × 6 conversions × 10 values = 14400.
    EXPECT_EQ(compared, 10 * 4 * 6 * 6 * 10);
}

// Digit strings longer than the core buffer take the runtime's own padding path.
TEST(StrFormat, VeryLongNumbers)
{
    // "1." followed by 600 zeros is 602 characters.
    EXPECT_EQ(FormatRet(nullptr, 0, "%.600f", 1.0), 602);
    static char big[1024];
    struct Case
    {
        const char* format;
        size_t one;  // where the digits start
        size_t pipe; // where the '|' lands
    };
    // A 602-character number in a width of 700 gets 98 fill characters. Right-justified, the
    // digits start at 98. Left-justified, they start at 0 and the fill runs from 602 to 699. In
    // every case '|' lands at 700 and the terminator at 701.
    const Case cases[] = {{"%700.600f|", 98, 700}, {"%-700.600f|", 0, 700}, {"%0700.600f|", 98, 700}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.format);
        std::memset(big, '#', sizeof(big));
        ASSERT_EQ(FormatRet(big, sizeof(big), c.format, 1.0), 701);
        EXPECT_EQ(std::string(big + c.one, 3), "1.0");
        EXPECT_EQ(big[c.pipe], '|');
        EXPECT_EQ(big[701], '\0');
        // The 0 flag fills with zeros. Every other case here fills with spaces.
        const char fill = c.format[1] == '0' ? '0' : ' ';
        // This checks one fill byte: the first byte when right-justified, or the byte just after
        // the digits when left-justified.
        EXPECT_EQ(big[c.one == 0 ? 602 : 0], fill);
    }
}

// A text longer than 2^31 - 1 bytes cannot be reported, and a width or precision above
// 2^31 - 1 cannot be honoured: the runtime calls both an error, and so do we.
TEST(StrFormat, FormattingErrorLeavesAnEmptyBuffer)
{
    struct Case
    {
        const char* format;
        int star; // every format takes (star, 1, star, 1) and uses what it needs
    };
    // "x%*d%*d" with INT_MAX overflows the total length even though each width is legal.
    // 4294967297 is 2^32 + 1 and must not wrap to a width of 1. A "*" of INT_MIN means
    // left-justify with a width of 2^31, one past the limit.
    const Case cases[] = {
        {"x%*d%*d", INT_MAX},   {"%99999999999d", 1},  {"%2147483648d", 1},
        {"ab%.2147483648d", 1}, {"%.99999999999x", 1}, {"%*d", INT_MIN},
        {"%-2147483648c", 1},   {"%2147483648.1x", 1}, {"%4294967297d", 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.format);
        char buffer[16];
        std::memset(buffer, '#', sizeof(buffer));
        // On error, Str_vsnprintf returns 0 and leaves an empty string.
        EXPECT_EQ(FormatSnprintf(buffer, 16, c.format, c.star, 1, c.star, 1), 0);
        EXPECT_EQ(buffer[0], '\0');

        std::memset(buffer, '#', sizeof(buffer));
        // Str_vsnprintfRet reports the error as a negative value, both when writing and when only
        // measuring.
        EXPECT_LT(FormatRet(buffer, 16, c.format, c.star, 1, c.star, 1), 0);
        EXPECT_EQ(buffer[0], '\0');
        EXPECT_LT(FormatRet(nullptr, 0, c.format, c.star, 1, c.star, 1), 0);
    }

    // At the limit it is still a length.
    char buffer[16];
    // A width of exactly INT_MAX is still a valid length.
    EXPECT_EQ(FormatRet(buffer, 16, "%*d", INT_MAX, 1), INT_MAX);
    EXPECT_EQ(FormatRet(nullptr, 0, "%2147483647d", 1), INT_MAX);
    // The writing variant reports the 15 characters that fit in 16 bytes.
    EXPECT_EQ(FormatSnprintf(buffer, 16, "%2147483647d", 1), 15);
    // A precision at the limit only caps the text, so "abc" stays 3 characters.
    EXPECT_EQ(FormatRet(nullptr, 0, "%.2147483647s", "abc"), 3);
}

// Measuring first and formatting second, with one argument list.
int32_t MeasureThenFormat(char* buffer, int32_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The same va_list goes to both calls with no va_copy. The second call's expected text holds
    // only if the first leaves the caller's list at its start.
    const int32_t needed = Str_vsnprintfRet(nullptr, 0, format, args);
    const int32_t written = Str_vsnprintf(buffer, size, format, args);
    va_end(args);
    // The text is written whole when it fits, otherwise size - 1 characters. Example: "abcdefgh-7"
    // needs 10 characters, so a size of 6 writes "abcde".
    EXPECT_EQ(written, needed < size ? needed : size - 1);
    return needed;
}

TEST(StrFormat, ArgumentListSurvivesAFirstUse)
{
    char buffer[64];
    EXPECT_EQ(MeasureThenFormat(buffer, sizeof(buffer), "%s-%d-%s-%.1f", "first", 42, "third", 2.5), 18);
    EXPECT_STREQ(buffer, "first-42-third-2.5");
    EXPECT_EQ(MeasureThenFormat(buffer, 6, "%s-%d", "abcdefgh", 7), 10);
    EXPECT_STREQ(buffer, "abcde");
}

int CountReports(const std::string& output)
{
    int count = 0;
    // Each new search starts one past the previous hit, so every occurrence is counted once.
    for (size_t at = output.find("Illegal char string format specifier"); at != std::string::npos;
         at = output.find("Illegal char string format specifier", at + 1))
        ++count;
    return count;
}

// Exits with 10 x (reports before the illegal format) + (reports in all).
[[noreturn]] void ValidateInChild(const char* illegal)
{
    testsupport::ScopedHooks hooks;
    // The report's listener copies it to the debugger's output while one is attached.
    hooks.PretendDebugger(true);
    // Legal formats, and cut specifiers whose terminator must stop the walk.
    const char afterTerminator[][8] = {{'a', '%', '\0', '%', 'S', '\0'},
                                       {'%', '5', '\0', '%', 'S', '\0'},
                                       {'%', 'l', '\0', '%', 'S', '\0'},
                                       {'%', '.', '\0', '%', 'S', '\0'}};
    // Each string ends at a cut specifier, with "%S" hidden after the terminator. No report may
    // come from them.
    for (const char* format : afterTerminator)
        ValidateStringFormatSpecifiers(format);
    const char* legal[] = {"%s|%-5.3hs|%%S|%I64d|%lld|%wc|%lc|%C|%lls|%%", "%%ls", "%ws|%-3.2ws", nullptr};
    // The list includes escaped "%%S" and "%%ls" and a null pointer, none of which may report.
    for (const char* format : legal)
        ValidateStringFormatSpecifiers(format);
    // For a passing case this is 0, so the tens digit of the exit code stays 0.
    const int beforeIllegal = CountReports(hooks.m_DebuggerOutput);
    ValidateStringFormatSpecifiers(illegal);
    // A second illegal format after the first report must not raise another in the same process.
    ValidateStringFormatSpecifiers("%S %ls");
    char text[32];
    Str_snprintf(text, sizeof(text), "%s", "fine");
    // For example, 0 reports before the illegal format and 1 in all give exit code 1, as the death
    // test expects. _Exit skips static destructors and atexit handlers.
    std::_Exit(10 * beforeIllegal + CountReports(hooks.m_DebuggerOutput));
}

// Each case runs in a fresh process: the report happens once per process.
TEST(StrFormatDeathTest, IllegalWideSpecifierIsReportedOncePerProcess)
{
    // The threadsafe style starts the child as a fresh run of the test binary, so no earlier
    // report has happened in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case
    {
        const char* format;
        const char* message;
    };
    // The messages are regular expressions, hence the escaped parentheses and star. 83 and 115 are
    // the character codes of 'S' and 's'.
    const Case cases[] = {
        {"%S", "Illegal char string format specifier 'S' \\(83\\) in '%S'"},
        {"x%-10.*ls", "Illegal char string format specifier 's' \\(115\\) in 'x%-10.\\*ls'"},
        {"%wS", "Illegal char string format specifier 'S' \\(83\\) in '%wS'"},
        // The record names the module as the ignore list knows it, with the line it always had.
        {"%S",
         "vorl0/vorl0_strtools \\(1005\\) : Assertion Failed in function ValidateStringFormatSpecifiers"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.format);
        // Exit code 1 means no report before the illegal format and exactly one in all.
        EXPECT_EXIT(ValidateInChild(c.format), testing::ExitedWithCode(1), c.message);
    }
}

} // namespace
