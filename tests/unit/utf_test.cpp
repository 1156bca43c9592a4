/*
 * Checks the UTF-8 and UTF-16 code point decoders and the two converters between them against
 * tables of hand-built cases, then runs long texts through each processor road the suite names
 * (Sse2, Avx2, Avx512). The table tests pin down the converters' flag rules: flag 0 turns an
 * invalid sequence into one '?', flag 1 drops it, flag 2 fails the whole call with a result of 0,
 * and flag 8 reports the full size needed when the buffer is too small. Both converters return a
 * byte count that includes the terminator. The road tests build texts from pieces whose UTF-8 and
 * UTF-16 forms are both written out, so every expected output is assembled from those pieces
 * rather than computed by a converter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vorl0/convert_utf.h"
#include "vorl0/utf.h"

namespace
{

// Code point the decoders hand back for any invalid sequence, and the character the converters
// write in its place.
constexpr uint32_t kQ = '?';

// One UTF-8 decode case: the input bytes, the code point and invalid flag expected back, and how
// many bytes the decoder must report it used.
struct Utf8DecodeCase_t
{
    const char* name;
    std::string bytes;
    uint32_t codePoint;
    bool invalid;
    int32_t consumed;
};

TEST(UtfDecode, Utf8CodePoints)
{
    // A surrogate pair written as two 3-byte halves is valid and decodes to one code point over 6
    // bytes. Invalid input still reports how many bytes to step over: a high half followed by a
    // broken low half consumes only its own 3 bytes, and a sequence cut by the terminator stops
    // before it, so the next call reads the terminator.
    const Utf8DecodeCase_t cases[] = {
        {"ascii", "A", 0x41, false, 1},
        {"terminator", std::string(1, '\0'), 0, false, 1},
        {"two bytes", "\xC3\xA9", 0xE9, false, 2},
        {"three bytes", "\xE2\x82\xAC", 0x20AC, false, 3},
        {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, false, 4},
        {"highest valid", "\xF4\x8F\xBF\xBD", 0x10FFFD, false, 4},
        {"just past the noncharacters", "\xEF\xB7\xB0", 0xFDF0, false, 3},
        {"surrogate pair as two 3-byte halves", "\xED\xA0\xBD\xED\xB8\x80", 0x1F600, false, 6},
        {"overlong zero", "\xC0\x80", kQ, true, 2},
        {"overlong 3-byte", "\xE0\x80\x80", kQ, true, 3},
        {"overlong 4-byte", "\xF0\x80\x80\x80", kQ, true, 4},
        {"lone encoded surrogate", "\xED\xA0\x80", kQ, true, 3},
        {"encoded low surrogate", "\xED\xB0\x80", kQ, true, 3},
        {"high half without a valid low half", "\xED\xA0\xBD\xED\x41", kQ, true, 3},
        {"U+FFFE", "\xEF\xBF\xBE", kQ, true, 3},
        {"U+1FFFF", "\xF0\x9F\xBF\xBF", kQ, true, 4},
        {"U+1FFFF as a pair", "\xED\xA0\xBF\xED\xBF\xBF", kQ, true, 6},
        {"U+FDD0", "\xEF\xB7\x90", kQ, true, 3},
        {"U+FDEF", "\xEF\xB7\xAF", kQ, true, 3},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kQ, true, 4},
        {"lone continuation", "\x80", kQ, true, 1},
        {"F8 lead", "\xF8\x80\x80\x80\x80", kQ, true, 1},
        {"FF lead", "\xFF", kQ, true, 1},
        {"2-byte cut by terminator", std::string("\xC3\0", 2), kQ, true, 1},
        {"3-byte cut by terminator", std::string("\xE2\x82\0", 3), kQ, true, 2},
        {"4-byte cut by terminator", std::string("\xF0\x9F\x98\0", 4), kQ, true, 3},
        {"2-byte followed by ascii", "\xC3\x41", kQ, true, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Exactly sized copy, so a read past the terminator shows under the sanitizers.
        std::vector<char> input(c.bytes.begin(), c.bytes.end());
        // Cases that already end in a terminator byte (the terminator case and the cut ones) get
        // none added, so the terminator is the last byte of the buffer.
        if (input.empty() || input.back() != '\0')
            input.push_back('\0');
        // Both outputs start at values no case expects, so each check shows that the decoder wrote
        // them rather than left them alone.
        uint32_t cp = 0xDEADBEEF;
        bool invalid = !c.invalid;
        // The return value is the number of bytes consumed, which a caller adds to its pointer to
        // reach the next code point.
        EXPECT_EQ(DecodeUTF8CodePoint(input.data(), &cp, &invalid), c.consumed);
        EXPECT_EQ(cp, c.codePoint);
        EXPECT_EQ(invalid, c.invalid);
    }
}

// Same layout as the UTF-8 case, with the input in 16-bit units and the consumed count in units.
struct Utf16DecodeCase_t
{
    const char* name;
    std::u16string units;
    uint32_t codePoint;
    bool invalid;
    int32_t consumed;
};

TEST(UtfDecode, Utf16CodePoints)
{
    // A high surrogate followed by a non-surrogate or by the terminator consumes only itself; a
    // pair is consumed whole, 2 units, even when it names a noncharacter such as U+1FFFF.
    const Utf16DecodeCase_t cases[] = {
        {"bmp", u"A", 0x41, false, 1},
        {"terminator", std::u16string(1, u'\0'), 0, false, 1},
        {"U+FFFD", u"\xFFFD", 0xFFFD, false, 1},
        {"pair", u"\xD83D\xDE00", 0x1F600, false, 2},
        {"highest pair", u"\xDBFF\xDFFD", 0x10FFFD, false, 2},
        {"lone low surrogate", u"\xDC00", kQ, true, 1},
        {"high surrogate then ascii", u"\xD83D\x0041", kQ, true, 1},
        {"high surrogate at the end", u"\xD83D", kQ, true, 1},
        {"U+FDD0", u"\xFDD0", kQ, true, 1},
        {"U+FFFF", u"\xFFFF", kQ, true, 1},
        {"U+FFFE", u"\xFFFE", kQ, true, 1},
        {"U+1FFFF as a pair", u"\xD83F\xDFFF", kQ, true, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Exactly sized copy with a terminator appended only when missing, as in the UTF-8 test.
        std::vector<char16_t> input(c.units.begin(), c.units.end());
        if (input.empty() || input.back() != u'\0')
            input.push_back(u'\0');
        uint32_t cp = 0xDEADBEEF;
        bool invalid = !c.invalid;
        EXPECT_EQ(DecodeUTF16CodePoint(input.data(), &cp, &invalid), c.consumed);
        EXPECT_EQ(cp, c.codePoint);
        EXPECT_EQ(invalid, c.invalid);
    }
}

// One UTF-8 to UTF-16 conversion case: the destination size in bytes, the flags, the expected
// return and the text expected in the buffer.
struct ToUtf16Case_t
{
    const char* name;
    const char* src;
    int32_t dstBytes; // 0: measure with a null destination
    uint32_t flags;
    // Bytes including the terminator: the full need, the bytes written when cut without flag 8, or
    // 0 on failure.
    int32_t result;
    std::u16string output;
};

TEST(UtfConvert, Utf8ToUtf16)
{
    // Worked example: "a" plus U+00E9 is two units and a terminator, 6 bytes; a 4-byte buffer
    // takes "a" and the terminator and returns 4, or 6 with flag 8. A pair needs both units at
    // once, so with 4 bytes only the terminator fits and the result is 2. An empty source still
    // needs 2 bytes for its terminator.
    const ToUtf16Case_t cases[] = {
        {"fits", "a\xC3\xA9", 64, 0, 6, u"a\xE9"},
        {"cut without report", "a\xC3\xA9", 4, 0, 4, u"a"},
        {"cut with report gives the full need", "a\xC3\xA9", 4, 8, 6, u"a"},
        {"odd size rounds down", "a\xC3\xA9", 5, 8, 6, u"a"},
        {"exact fit", "a\xC3\xA9", 6, 8, 6, u"a\xE9"},
        {"pair does not fit in one unit", "\xF0\x9F\x98\x80", 4, 0, 2, u""},
        {"pair does not fit, reported", "\xF0\x9F\x98\x80", 4, 8, 6, u""},
        {"pair", "\xF0\x9F\x98\x80", 64, 0, 6, u"\xD83D\xDE00"},
        {"6-byte pair form", "\xED\xA0\xBD\xED\xB8\x80", 64, 0, 6, u"\xD83D\xDE00"},
        {"replace",
         "a\x80"
         "b",
         64, 0, 8, u"a?b"},
        {"flag 4 has no effect",
         "a\x80"
         "b",
         64, 4, 8, u"a?b"},
        {"skip",
         "a\x80"
         "b",
         64, 1, 6, u"ab"},
        {"fail",
         "a\x80"
         "b",
         64, 2, 0, u""},
        {"skip wins over fail",
         "a\x80"
         "b",
         64, 3, 6, u"ab"},
        {"fail on a broken sequence at the end", "ab\xE2\x82", 64, 2, 0, u""},
        {"empty", "", 64, 0, 2, u""},
        // A size reported after a cut would be taken as success; an invalid byte after the cut
        // must fail the call as one before it does.
        {"fail and report with invalid past the cut", "a\xC3\xA9\x80", 4, 2 | 8, 0, u""},
        {"report with invalid past the cut replaces", "a\xC3\xA9\x80", 4, 8, 8, u"a"},
        {"skip and report with invalid past the cut", "a\xC3\xA9\x80", 4, 1 | 2 | 8, 6, u"a"},
        {"measure", "a\xC3\xA9\xF0\x9F\x98\x80", 0, 0, 10, u""},
        {"measure replace",
         "a\x80"
         "b",
         0, 0, 8, u""},
        {"measure skip",
         "a\x80"
         "b",
         0, 1, 6, u""},
        {"measure fail",
         "a\x80"
         "b",
         0, 2, 0, u""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.dstBytes == 0)
        {
            EXPECT_EQ(Str_UTF8ToUTF16(c.src, nullptr, 0, c.flags), c.result);
            continue;
        }
        // (dstBytes + 1) / 2 units cover an odd byte count, yet the converter must use only whole
        // units within dstBytes, so a 5-byte buffer behaves like 4; the '#' fill shows where the
        // terminator landed.
        std::vector<char16_t> dst((static_cast<size_t>(c.dstBytes) + 1) / 2, u'#');
        EXPECT_EQ(Str_UTF8ToUTF16(c.src, dst.data(), c.dstBytes, c.flags), c.result);
        // Reading up to the first null checks both the text and that a terminator was written.
        EXPECT_EQ(std::u16string(dst.data()), c.output);
    }
}

TEST(UtfConvert, Utf8ToUtf16NullAndTinyBuffers)
{
    // Filled with '#' to show which calls write the terminator.
    char16_t dst[4] = {u'#', u'#', u'#', u'#'};
    // A null source still writes an empty string when the destination has room, and returns 0.
    EXPECT_EQ(Str_UTF8ToUTF16(nullptr, dst, sizeof(dst), 0), 0);
    EXPECT_EQ(dst[0], u'\0');
    EXPECT_EQ(Str_UTF8ToUTF16(nullptr, nullptr, 0, 0), 0);

    dst[0] = u'#';
    // One byte cannot hold a 16-bit terminator, and a zero size returns 0 even with flag 8, so no
    // need is reported in either call.
    EXPECT_EQ(Str_UTF8ToUTF16("abc", dst, 1, 0), 0);
    EXPECT_EQ(Str_UTF8ToUTF16("abc", dst, 0, 8), 0);
    EXPECT_EQ(dst[0], u'#') << "a buffer below 2 bytes is not written";

    // Two bytes hold the terminator only; with flag 8 the result is the full need of "abc", 4
    // units or 8 bytes.
    EXPECT_EQ(Str_UTF8ToUTF16("abc", dst, 2, 8), 8) << "room for the terminator only";
    EXPECT_EQ(dst[0], u'\0');
}

// UTF-16 to UTF-8 case; nCodePoints caps how many code points are converted, a surrogate pair
// counting once.
struct ToUtf8Case_t
{
    const char* name;
    std::u16string src;
    int32_t nCodePoints;
    int32_t dstBytes; // 0: measure with a null destination
    uint32_t flags;
    int32_t result;
    std::string output;
};

TEST(UtfConvert, Utf16ToUtf8)
{
    // Example: "a", a pair and "b" take 1 + 4 + 1 bytes plus the terminator, 7; with 4 bytes the
    // 4-byte code point does not fit after "a", so the result is 2, or 7 with flag 8. Asking for 0
    // code points still writes and counts the terminator, 1.
    const ToUtf8Case_t cases[] = {
        {"pair counts once",
         u"a\xD83D\xDE00"
         "b",
         3, 64, 0, 7,
         "a\xF0\x9F\x98\x80"
         "b"},
        {"two and three bytes", u"\xE9\x20AC", 2, 64, 0, 6, "\xC3\xA9\xE2\x82\xAC"},
        {"only the code points asked for", u"abcdef", 2, 64, 0, 3, "ab"},
        {"none", u"abc", 0, 64, 0, 1, ""},
        {"cut before a 4-byte code point",
         u"a\xD83D\xDE00"
         "b",
         3, 4, 0, 2, "a"},
        {"cut, reported",
         u"a\xD83D\xDE00"
         "b",
         3, 4, 8, 7, "a"},
        {"exact fit", u"a\xD83D\xDE00", 2, 6, 8, 6, "a\xF0\x9F\x98\x80"},
        {"replace",
         u"a\xDC00"
         "b",
         3, 64, 0, 4, "a?b"},
        {"skip",
         u"a\xDC00"
         "b",
         3, 64, 1, 3, "ab"},
        {"fail",
         u"a\xDC00"
         "b",
         3, 64, 2, 0, ""},
        {"skip wins over fail",
         u"a\xDC00"
         "b",
         3, 64, 3, 3, "ab"},
        {"noncharacter replaced", u"\xFFFF", 1, 64, 0, 2, "?"},
        {"fail and report with invalid past the cut", u"a\xE9\xDC00", 3, 2, 2 | 8, 0, ""},
        {"report with invalid past the cut replaces", u"a\xE9\xDC00", 3, 2, 8, 5, "a"},
        {"measure",
         u"a\xD83D\xDE00"
         "b",
         3, 0, 0, 7, ""},
        {"measure fail", u"a\xDC00", 2, 0, 2, 0, ""},
        {"measure skip", u"a\xDC00", 2, 0, 1, 2, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<char16_t> src(c.src.begin(), c.src.end());
        src.push_back(u'\0');
        if (c.dstBytes == 0)
        {
            EXPECT_EQ(Str_UTF16ToUTF8Impl(src.data(), c.nCodePoints, nullptr, 0, c.flags), c.result);
            continue;
        }
        // Sized exactly to dstBytes, since UTF-8 sizes are whole bytes and need no rounding.
        std::vector<char> dst(static_cast<size_t>(c.dstBytes), '#');
        EXPECT_EQ(Str_UTF16ToUTF8Impl(src.data(), c.nCodePoints, dst.data(), c.dstBytes, c.flags), c.result);
        EXPECT_EQ(std::string(dst.data()), c.output);
    }
}

TEST(UtfConvert, Utf16ToUtf8EdgeInputs)
{
    // A terminator unit inside the range is converted like any other unit.
    const char16_t embedded[] = {u'a', u'\0', u'b', u'\0'};
    char dst[8];
    std::memset(dst, '#', sizeof(dst));
    // The count, not the null unit, ends the range: three code points 'a', '\0', 'b' plus the
    // closing terminator make 4 bytes.
    EXPECT_EQ(Str_UTF16ToUTF8Impl(embedded, 3, dst, sizeof(dst), 0), 4);
    EXPECT_EQ(std::string(dst, 4), std::string("a\0b\0", 4));

    std::memset(dst, '#', sizeof(dst));
    // A null source writes an empty string and returns 0 whatever the code point count.
    EXPECT_EQ(Str_UTF16ToUTF8Impl(nullptr, 3, dst, sizeof(dst), 0), 0);
    EXPECT_EQ(dst[0], '\0');
    EXPECT_EQ(Str_UTF16ToUTF8Impl(nullptr, 3, nullptr, 0, 0), 0);

    dst[0] = '#';
    EXPECT_EQ(Str_UTF16ToUTF8Impl(u"abc", 3, dst, 0, 0), 0);
    EXPECT_EQ(dst[0], '#') << "a size below 1 is not written";
    // A 1-byte buffer takes the terminator alone, and without flag 8 the result is that 1 byte.
    EXPECT_EQ(Str_UTF16ToUTF8Impl(u"abc", 3, dst, 1, 0), 1);
    EXPECT_EQ(dst[0], '\0');
}

// Converts each valid text to UTF-16 and back under flag 2, so any sequence the converters took as
// invalid would fail the call with 0.
TEST(UtfConvert, ValidTextRoundTrips)
{
    const char* texts[] = {
        "",
        "plain ascii path\\to\\file.txt",
        "caf\xC3\xA9 \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBD",
        "\xEF\xBF\xBD\xEF\xB7\x8F\xEF\xB7\xB0",
    };
    for (const char* text : texts)
    {
        SCOPED_TRACE(text);
        // Measuring first with a null destination gives the exact size, which the second call must
        // then return unchanged.
        const int32_t wideBytes = Str_UTF8ToUTF16(text, nullptr, 0, 2);
        ASSERT_GE(wideBytes, 2);
        std::vector<char16_t> wide(static_cast<size_t>(wideBytes) / 2);
        ASSERT_EQ(Str_UTF8ToUTF16(text, wide.data(), wideBytes, 2), wideBytes);

        // The UTF-16 to UTF-8 call takes a count of code points rather than units, so the wide
        // text is walked with the decoder to count them.
        int32_t codePoints = 0;
        for (const char16_t* p = wide.data(); *p;)
        {
            uint32_t cp;
            bool invalid;
            p += DecodeUTF16CodePoint(p, &cp, &invalid);
            ASSERT_FALSE(invalid);
            ++codePoints;
        }
        const int32_t narrowBytes = Str_UTF16ToUTF8Impl(wide.data(), codePoints, nullptr, 0, 2);
        // A round trip must give back exactly the source bytes and terminator, so the byte need
        // equals strlen + 1.
        ASSERT_EQ(narrowBytes, static_cast<int32_t>(std::strlen(text)) + 1);
        std::vector<char> narrow(static_cast<size_t>(narrowBytes));
        ASSERT_EQ(Str_UTF16ToUTF8Impl(wide.data(), codePoints, narrow.data(), narrowBytes, 2), narrowBytes);
        EXPECT_STREQ(narrow.data(), text);
    }
}

// ---- long texts on every road ---------------------------------------------------------------
// Long texts take faster roads than one code point at a time (16 ASCII bytes at a time, and on
// processors with AVX-512 steps of 64 bytes or 32 units); each must give what the decoders give.
// The texts are built from known code points, so the expected units and bytes come from the
// pieces, not from a second converter.

struct Piece_t
{
    // The same code point in both encodings; joining pieces builds an input and its expected
    // output together.
    std::string utf8;
    std::u16string utf16;
};

// One code point of every length, with valid neighbours of every invalid range.
std::vector<Piece_t> ShortText()
{
    return {
        {"a", u"a"},
        {"\xC3\xA9", u"\xE9"},
        {"\xE2\x82\xAC", u"\x20AC"},
        {"\xE6\x97\xA5", u"\x65E5"},
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"\xD0\x96", u"\x0416"},
        {"\xEF\xBF\xBD", u"\xFFFD"},
        {"\xEF\xB7\x8F", u"\xFDCF"},
        {"\xEF\xB7\xB0", u"\xFDF0"},
        {"\xED\x9F\xBF", u"\xD7FF"},
        {"\xEE\x80\x80", u"\xE000"},
        {"\xF4\x8F\xBF\xBD", u"\xDBFF\xDFFD"},
        {"\xF0\x90\x80\x80", u"\xD800\xDC00"},
        {"\xDF\xBF", u"\x07FF"},
        {"\xE0\xA0\x80", u"\x0800"},
    };
}

// About 500 code points of every length, with runs of ASCII long enough for the ASCII roads.
std::vector<Piece_t> LongText()
{
    const std::vector<Piece_t> kinds = ShortText();
    std::vector<Piece_t> text;
    for (int i = 0; i < 500; ++i)
    {
        // i % 97 < 40 makes runs of 40 ASCII letters at i = 0..39, 97..136 and so on; the other
        // places step through the kinds by 7, and since 7 and the 15 kinds share no factor, every
        // kind is visited before any repeats.
        if (i % 97 < 40)
            text.push_back(
                {std::string(1, static_cast<char>('A' + i % 26)), std::u16string(1, u'A' + i % 26)});
        else
            text.push_back(kinds[(i * 7) % kinds.size()]);
    }
    return text;
}

// A long text for the kernels, and a short one (under 64 bytes and 16 code points with any
// invalid sequence added) that converts in a loop of its own.
std::vector<std::vector<Piece_t>> Texts()
{
    return {LongText(), ShortText()};
}

// Concatenates pieces [from, to) in the encoding picked by the unit size: 1-byte units take the
// UTF-8 form, wider units the UTF-16 form.
template <typename Unit>
std::basic_string<Unit> Join(const std::vector<Piece_t>& pieces, size_t from, size_t to)
{
    std::basic_string<Unit> out;
    for (size_t i = from; i < to; ++i)
    {
        if constexpr (sizeof(Unit) == 1)
            out += pieces[i].utf8;
        else
            out += pieces[i].utf16;
    }
    return out;
}

// Runs the test body on every road the processor has.
class UtfRoads : public testing::TestWithParam<EUtfRoad>
{
protected:
    // Utf_LimitRoad caps the road to the parameter; if the processor cannot reach that road, the
    // one in use differs and the test is skipped rather than run again on a lower road.
    void SetUp() override
    {
        Utf_LimitRoad(GetParam());
        if (Utf_RoadInUse() != GetParam())
            GTEST_SKIP() << "this processor does not have this road";
    }
    // Restores the Avx512 limit so tests after this suite are not left capped to a lower road.
    void TearDown() override { Utf_LimitRoad(EUtfRoad::Avx512); }
};

INSTANTIATE_TEST_SUITE_P(EveryRoad, UtfRoads,
                         testing::Values(EUtfRoad::Sse2, EUtfRoad::Avx2, EUtfRoad::Avx512),
                         [](const testing::TestParamInfo<EUtfRoad>& info) {
                             // Gives each instance a readable name in place of the parameter's
                             // index.
                             return info.param == EUtfRoad::Avx512 ? "Avx512"
                                    : info.param == EUtfRoad::Avx2 ? "Avx2"
                                                                   : "Sse2";
                         });

// An invalid sequence at every place of a long text: one '?' there, nothing with skip, and an
// empty result with fail; everything around it converted as ever.
TEST_P(UtfRoads, Utf8ToUtf16InvalidAtEveryPlace)
{
    for (const std::vector<Piece_t>& text : Texts())
    {
        SCOPED_TRACE(testing::Message() << text.size() << " code points");
        const char* const invalid[] = {
            "\x80",             // stray continuation
            "\xC0\x80",         // overlong
            "\xC1\xBF",         // overlong
            "\xE0\x9F\xBF",     // overlong
            "\xED\xA0\x80",     // surrogate
            "\xEF\xB7\x90",     // U+FDD0
            "\xEF\xB7\xAF",     // U+FDEF
            "\xEF\xBF\xBE",     // U+FFFE
            "\xF0\x8F\xBF\xBF", // overlong
            "\xF4\x90\x80\x80", // above U+10FFFF
            "\xF5\x80\x80\x80", // no such lead
            "\xF4\x8F\xBF\xBF", // U+10FFFF
            "\xF0\x9F\xBF\xBF", // U+1FFFF
            "\xF8",             // no lead
            "\xE2\x82",         // cut short
        };
        // Places run from the start up to 160 pieces in, or over every place of the short text,
        // including just after its last piece.
        for (size_t at = 0; at <= std::min<size_t>(160, text.size()); ++at)
        {
            const std::string before = Join<char>(text, 0, at);
            const std::string after = Join<char>(text, at, text.size());
            const std::u16string expectedBefore = Join<char16_t>(text, 0, at);
            const std::u16string expectedAfter = Join<char16_t>(text, at, text.size());
            for (const char* bad : invalid)
            {
                SCOPED_TRACE(testing::Message()
                             << "at " << at << " bad " << testing::PrintToString(std::string(bad)));
                const std::string input = before + bad + after;
                // Every UTF-8 byte yields at most one unit (a 4-byte code point yields two), so
                // input.size() + 1 units hold any result and its terminator.
                std::vector<char16_t> out(input.size() + 1, u'#');
                const auto bytes = static_cast<int32_t>(out.size() * 2);
                // Every listed sequence, whatever its length, must turn into exactly one '?'.
                const std::u16string replaced = expectedBefore + u"?" + expectedAfter;
                ASSERT_EQ(Str_UTF8ToUTF16(input.c_str(), out.data(), bytes, 0),
                          static_cast<int32_t>(replaced.size() + 1) * 2);
                ASSERT_EQ(std::u16string(out.data()), replaced);
                const std::u16string skipped = expectedBefore + expectedAfter;
                ASSERT_EQ(Str_UTF8ToUTF16(input.c_str(), out.data(), bytes, 1),
                          static_cast<int32_t>(skipped.size() + 1) * 2);
                ASSERT_EQ(std::u16string(out.data()), skipped);
                // With flag 2 the call returns 0 but still leaves an empty string in the buffer.
                ASSERT_EQ(Str_UTF8ToUTF16(input.c_str(), out.data(), bytes, 2), 0);
                ASSERT_EQ(out[0], u'\0');
                // Measuring with a null destination must agree with the replacing conversion's
                // result.
                ASSERT_EQ(Str_UTF8ToUTF16(input.c_str(), nullptr, 0, 0),
                          static_cast<int32_t>(replaced.size() + 1) * 2);
            }
        }
    }
}

TEST_P(UtfRoads, Utf16ToUtf8InvalidAtEveryPlace)
{
    for (const std::vector<Piece_t>& text : Texts())
    {
        SCOPED_TRACE(testing::Message() << text.size() << " code points");
        const std::u16string invalid[] = {
            u"\xD800", // high surrogate without a low one
            u"\xDC00", // low surrogate alone
            u"\xFDD0", // noncharacters
            u"\xFDEF",       u"\xFFFE", u"\xFFFF",
            u"\xD83F\xDFFE", // U+1FFFE
            u"\xDBFF\xDFFF", // U+10FFFF
        };
        for (size_t at = 0; at <= std::min<size_t>(120, text.size()); ++at)
        {
            const std::u16string before = Join<char16_t>(text, 0, at);
            const std::u16string after = Join<char16_t>(text, at, text.size());
            const std::string expectedBefore = Join<char>(text, 0, at);
            const std::string expectedAfter = Join<char>(text, at, text.size());
            for (const std::u16string& bad : invalid)
            {
                SCOPED_TRACE(testing::Message()
                             << "at " << at << " bad " << std::hex << static_cast<int>(bad[0]));
                const std::u16string input = before + bad + after;
                // The bad entry counts as one code point, the pairs included, so the count is the
                // pieces plus one.
                const auto codePoints = static_cast<int32_t>(text.size() + 1);
                // One unit gives at most 3 bytes and a pair 4, so three bytes per unit plus a
                // terminator is always enough room.
                std::vector<char> out(input.size() * 3 + 1, '#');
                const auto bytes = static_cast<int32_t>(out.size());
                const std::string replaced = expectedBefore + "?" + expectedAfter;
                ASSERT_EQ(Str_UTF16ToUTF8Impl(input.c_str(), codePoints, out.data(), bytes, 0),
                          static_cast<int32_t>(replaced.size() + 1));
                ASSERT_EQ(std::string(out.data()), replaced);
                const std::string skipped = expectedBefore + expectedAfter;
                ASSERT_EQ(Str_UTF16ToUTF8Impl(input.c_str(), codePoints, out.data(), bytes, 1),
                          static_cast<int32_t>(skipped.size() + 1));
                ASSERT_EQ(std::string(out.data()), skipped);
                ASSERT_EQ(Str_UTF16ToUTF8Impl(input.c_str(), codePoints, out.data(), bytes, 2), 0);
                ASSERT_EQ(out[0], '\0');
            }
        }
    }
}

// Every buffer size: the longest run of whole code points that fits, the need reported with
// flag 8, and not one byte changed past the terminator, in the buffer or after it.
TEST_P(UtfRoads, LongTextsCutOnCodePointsAtEverySize)
{
    for (const std::vector<Piece_t>& text : Texts())
    {
        SCOPED_TRACE(testing::Message() << text.size() << " code points");
        const std::string narrow = Join<char>(text, 0, text.size());
        const std::u16string wide = Join<char16_t>(text, 0, text.size());
        const auto codePoints = static_cast<int32_t>(text.size());
        const auto wideNeed = static_cast<int32_t>(wide.size() + 1) * 2;
        const auto narrowNeed = static_cast<int32_t>(narrow.size() + 1);
        // Only even sizes are tried, as odd ones round down to the even size below.
        for (int32_t size = 2; size <= wideNeed; size += 2)
        {
            size_t fit = 0;
            size_t units = 0;
            // fit counts the whole pieces whose units still leave room for the terminator; for the
            // short text, size 4 fits "a" and size 6 adds U+00E9.
            while (fit < text.size() && (units + text[fit].utf16.size() + 1) * 2 <= static_cast<size_t>(size))
                units += text[fit++].utf16.size();
            const std::u16string expected = wide.substr(0, units);
            for (const uint32_t report : {0u, kUtfReportNeeded})
            {
                // Eight extra '#' units past the size catch any write beyond the buffer the call
                // was given.
                std::vector<char16_t> out(static_cast<size_t>(size) / 2 + 8, u'#');
                const int32_t result = Str_UTF8ToUTF16(narrow.c_str(), out.data(), size, report);
                // Flag 8, or a buffer that took everything, returns the full need; a cut without
                // the flag returns the bytes written.
                ASSERT_EQ(result, report || fit == text.size()
                                      ? wideNeed
                                      : static_cast<int32_t>(expected.size() + 1) * 2)
                    << size;
                ASSERT_EQ(std::u16string(out.data()), expected) << size;
                // Everything after the terminator, inside and past the given size, must still be
                // '#'.
                ASSERT_EQ(
                    std::u16string(out.begin() + static_cast<std::ptrdiff_t>(expected.size()) + 1, out.end()),
                    std::u16string(out.size() - expected.size() - 1, u'#'))
                    << size;
            }
        }
        // Sizes run from 1, room for the terminator alone, up to the full need.
        for (int32_t size = 1; size <= narrowNeed; ++size)
        {
            size_t fit = 0;
            size_t bytes = 0;
            // Same fitting rule as above, counted in bytes.
            while (fit < text.size() && bytes + text[fit].utf8.size() + 1 <= static_cast<size_t>(size))
                bytes += text[fit++].utf8.size();
            const std::string expected = narrow.substr(0, bytes);
            for (const uint32_t report : {0u, kUtfReportNeeded})
            {
                std::vector<char> out(static_cast<size_t>(size) + 8, '#');
                const int32_t result =
                    Str_UTF16ToUTF8Impl(wide.c_str(), codePoints, out.data(), size, report);
                ASSERT_EQ(result, report || fit == text.size() ? narrowNeed
                                                               : static_cast<int32_t>(expected.size() + 1))
                    << size;
                ASSERT_EQ(std::string(out.data()), expected) << size;
                ASSERT_EQ(
                    std::string(out.begin() + static_cast<std::ptrdiff_t>(expected.size()) + 1, out.end()),
                    std::string(out.size() - expected.size() - 1, '#'))
                    << size;
            }
        }
    }
}

// A text that ends in what the skip flag drops: the buffer past the terminator reads as before
// however far a faster road wrote ahead of its output.
TEST_P(UtfRoads, SkippedEndLeavesTheBufferPastTheTextAlone)
{
    // The text opens with a run of 40 ASCII letters, so 0 to 80 pieces end the kept text first in
    // ASCII and then in wider code points.
    const std::vector<Piece_t> text = LongText();
    for (size_t pieces = 0; pieces <= 80; ++pieces)
    {
        SCOPED_TRACE(pieces);
        const std::string narrow = Join<char>(text, 0, pieces);
        const std::u16string wide = Join<char16_t>(text, 0, pieces);

        // Flag 1 drops all twelve stray continuation bytes, so the output must equal the kept text
        // alone.
        const std::string input8 = narrow + std::string(12, '\x80');
        // Sixteen spare units beyond the input length give room for any write past the terminator
        // to show.
        std::vector<char16_t> out16(input8.size() + 16, u'#');
        ASSERT_EQ(Str_UTF8ToUTF16(input8.c_str(), out16.data(), static_cast<int32_t>(out16.size() * 2), 1),
                  static_cast<int32_t>(wide.size() + 1) * 2);
        ASSERT_EQ(std::u16string(out16.data()), wide);
        ASSERT_EQ(std::u16string(out16.begin() + static_cast<std::ptrdiff_t>(wide.size()) + 1, out16.end()),
                  std::u16string(out16.size() - wide.size() - 1, u'#'));

        const std::u16string input16 = wide + std::u16string(12, u'\xDC00');
        std::vector<char> out8(input16.size() * 3 + 16, '#');
        // Each lone low surrogate counts as a code point, so the count is the pieces plus the 12
        // dropped ones.
        ASSERT_EQ(Str_UTF16ToUTF8Impl(input16.c_str(), static_cast<int32_t>(pieces + 12), out8.data(),
                                      static_cast<int32_t>(out8.size()), 1),
                  static_cast<int32_t>(narrow.size() + 1));
        ASSERT_EQ(std::string(out8.data()), narrow);
        ASSERT_EQ(std::string(out8.begin() + static_cast<std::ptrdiff_t>(narrow.size()) + 1, out8.end()),
                  std::string(out8.size() - narrow.size() - 1, '#'));
    }
}

} // namespace
