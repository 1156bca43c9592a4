/*
 * Checks the two built-in escape tables, for quoted strings and for JSON, and the base
 * character-conversion class built from an entry list. Each table's expected escapes sit in one
 * shared list, so the same loops test both directions. One direction turns a character into its
 * escape text. The other turns an escape text back into its character, through both the table's
 * own FindConversion and the base class's list scan called by qualified name. Further cases cover
 * bytes that begin no escape, escapes only one format knows, the order in which the base rule
 * picks among prefixes, and the lengths the constructor derives from its list.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vorl0/charconversion.h"

namespace
{

// One escape: text is the single character expected after the escape character, from EscapeText
// and as FindConversion input, and stands is the character it converts to.
struct Escape
{
    char text;
    char stands;
};

// Binds a table under test to its expectations. Order must match EscapableChars byte for byte,
// while escapes gives the round-trip pairs, which need not follow that order.
struct Table
{
    const char* name;
    // Held by reference, so the tests exercise the shared global objects themselves.
    CUtlCharConversion& table;
    std::string order; // the escapable characters in list order
    std::vector<Escape> escapes;
};

// Built afresh on each call. The quoted-string list has '?' and the single quote, which JSON
// lacks, while JSON escapes only the seven characters of its order string.
std::vector<Table> Tables()
{
    return {
        {"quoted string",
         g_CStringConversion,
         std::string("\n\t\v\b\r\f\a\\?'\""),
         {{'n', '\n'},
          {'t', '\t'},
          {'v', '\v'},
          {'b', '\b'},
          {'r', '\r'},
          {'f', '\f'},
          {'a', '\a'},
          {'\\', '\\'},
          {'?', '?'},
          {'\'', '\''},
          {'"', '"'}}},
        {"JSON",
         g_JSONConversion,
         std::string("\"\\\b\f\n\r\t"),
         {{'"', '"'}, {'\\', '\\'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'}}},
    };
}

TEST(CharConversion, TablesHoldTheirEscapesInListOrder)
{
    for (const Table& t : Tables())
    {
        SCOPED_TRACE(t.name);
        // Both tables share the backslash escape character, a one-character double-quote delimiter
        // and escape texts of at most one character.
        EXPECT_EQ(t.table.EscapeChar(), '\\');
        EXPECT_STREQ(t.table.Delimiter(), "\"");
        EXPECT_EQ(t.table.DelimiterLength(), 1);
        EXPECT_EQ(t.table.MaxEscapeLength(), 1);
        // ASSERT stops this table here on a count mismatch, since the next line reads
        // t.order.size() characters from EscapableChars.
        ASSERT_EQ(t.table.EscapableCount(), static_cast<int32_t>(t.order.size()));
        EXPECT_EQ(std::string(t.table.EscapableChars(), t.order.size()), t.order);
    }
}

TEST(CharConversion, EveryEscapeConvertsBothWays)
{
    for (const Table& t : Tables())
    {
        for (const Escape& e : t.escapes)
        {
            SCOPED_TRACE(testing::Message() << t.name << ": \\" << e.text);
            // Character to escape text.
            ASSERT_NE(t.table.EscapeText(e.stands), nullptr);
            EXPECT_EQ(std::string(t.table.EscapeText(e.stands)), std::string(1, e.text));
            EXPECT_EQ(t.table.EscapeLength(e.stands), 1);

            // Escape text (followed by more text) to character, by the table's own rule and by
            // the base rule's scan of the list.
            const char input[] = {e.text, 'q', 'z', '\0'};
            // Starts at -1 so a call that leaves the length unset is caught. The trailing 'q' and
            // 'z' in input show that a match consumes only the one escape character.
            int32_t length = -1;
            EXPECT_EQ(t.table.FindConversion(input, &length), e.stands);
            EXPECT_EQ(length, 1);
            length = -1;
            // The qualified call bypasses any override and runs the base class's scan of the entry
            // list, which must reach the same character and length.
            EXPECT_EQ(t.table.CUtlCharConversion::FindConversion(input, &length), e.stands);
            EXPECT_EQ(length, 1);
        }
    }
}

TEST(CharConversion, UnknownEscapesAndTheEndOfTheTextGiveNothing)
{
    for (const Table& t : Tables())
    {
        std::string known;
        for (const Escape& e : t.escapes)
            known += e.text;
        // Every byte that starts no escape text, and the terminator of a text that ends right
        // after the escape character.
        for (int value = 0; value < 256; ++value)
        {
            const char c = static_cast<char>(value);
            if (value != 0 && known.find(c) != std::string::npos)
                continue;
            SCOPED_TRACE(testing::Message() << t.name << ": byte " << value);
            const char input[] = {c, '\0'};
            int32_t length = -1;
            EXPECT_EQ(t.table.FindConversion(input, &length), 0);
            EXPECT_EQ(length, 0);
            length = -1;
            EXPECT_EQ(t.table.CUtlCharConversion::FindConversion(input, &length), 0);
            EXPECT_EQ(length, 0);
        }
        // Characters outside the list have no escape text.
        for (int value = 0; value < 256; ++value)
        {
            const char c = static_cast<char>(value);
            // Checked against order (the escapable characters) rather than known (the escape
            // texts). So '\n' is skipped here, but 'n' is tested and must have no escape text.
            if (value != 0 && t.order.find(c) != std::string::npos)
                continue;
            SCOPED_TRACE(testing::Message() << t.name << ": character " << value);
            EXPECT_EQ(t.table.EscapeLength(c), 0);
            EXPECT_EQ(t.table.EscapeText(c), nullptr);
        }
    }
}

TEST(CharConversion, FormatSpecificEscapes)
{
    struct Case
    {
        CUtlCharConversion& table;
        const char* input;
        char expected;
        int32_t length;
    };
    // Escapes one format has and the other lacks. The quoted table converts neither "x41" nor "0".
    // JSON rejects '/', "u0041" and the quoted-string-only 'v', 'a', '?' and single quote, but
    // accepts the double quote.
    const Case cases[] = {
        {g_CStringConversion, "n", '\n', 1}, {g_CStringConversion, "?", '?', 1},
        {g_CStringConversion, "x41", 0, 0},  {g_CStringConversion, "\"", '"', 1},
        {g_CStringConversion, "0", 0, 0},    {g_JSONConversion, "/", 0, 0},
        {g_JSONConversion, "u0041", 0, 0},   {g_JSONConversion, "v", 0, 0},
        {g_JSONConversion, "a", 0, 0},       {g_JSONConversion, "?", 0, 0},
        {g_JSONConversion, "'", 0, 0},       {g_JSONConversion, "\"", '"', 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << (&c.table == &g_JSONConversion ? "JSON" : "quoted") << ": " << c.input);
        int32_t length = -1;
        EXPECT_EQ(c.table.FindConversion(c.input, &length), c.expected);
        EXPECT_EQ(length, c.length);
    }
}

TEST(CharConversion, BaseRuleTakesTheFirstListedPrefix)
{
    struct Case
    {
        const char* name;
        std::vector<CUtlCharConversion::EscapeEntry_t> list;
        const char* input;
        char expected;
        int32_t length;
    };
    // The base rule returns the first listed entry whose text prefixes the input, not the longest.
    // With "abcd", listing "ab" before "abc" gives '1' with length 2, and the swapped order gives
    // '2' with length 3. A text longer than the input cannot match, so "ab" falls to the second
    // entry. An empty text matches at once with length 0, and a null text listed after a match is
    // never reached.
    const Case cases[] = {
        {"shorter text listed first wins", {{'1', "ab"}, {'2', "abc"}}, "abcd", '1', 2},
        {"longer text listed first wins", {{'2', "abc"}, {'1', "ab"}}, "abcd", '2', 3},
        {"text longer than the input", {{'2', "abc"}, {'1', "ab"}}, "ab", '1', 2},
        {"exact end of input", {{'2', "abc"}}, "abc", '2', 3},
        {"truncated input", {{'2', "abc"}}, "a", 0, 0},
        {"empty input", {{'2', "abc"}}, "", 0, 0},
        {"no match", {{'1', "ab"}, {'2', "abc"}}, "ba", 0, 0},
        {"empty text matches at once", {{'1', "ab"}, {'z', ""}, {'2', "q"}}, "q", 'z', 0},
        {"empty text after a match", {{'1', "ab"}, {'z', nullptr}}, "ab", '1', 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The list's storage in c lives through this whole iteration, so the table may read it for
        // every call below.
        CUtlCharConversion table('%', "'", static_cast<int32_t>(c.list.size()), c.list.data());
        int32_t length = -1;
        EXPECT_EQ(table.FindConversion(c.input, &length), c.expected);
        EXPECT_EQ(length, c.length);
    }
}

TEST(CharConversion, BuildingKeepsTheLongestTextAndAtLeastOne)
{
    struct Case
    {
        const char* name;
        std::vector<CUtlCharConversion::EscapeEntry_t> list;
        int32_t longest;
    };
    // MaxEscapeLength is the longest text in the list, e.g. 4 for "a", "abcd" and "ab". It never
    // drops below 1, so a list of only empty texts, or no list at all, still reports 1.
    const Case cases[] = {
        {"longest in the middle", {{'1', "a"}, {'2', "abcd"}, {'3', "ab"}}, 4},
        {"only empty texts", {{'z', ""}}, 1},
        {"empty list", {}, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A two-character delimiter checks that DelimiterLength counts the whole string.
        CUtlCharConversion table('%', "<<", static_cast<int32_t>(c.list.size()), c.list.data());
        EXPECT_EQ(table.MaxEscapeLength(), c.longest);
        EXPECT_EQ(table.DelimiterLength(), 2);
        EXPECT_EQ(table.EscapableCount(), static_cast<int32_t>(c.list.size()));
        for (const CUtlCharConversion::EscapeEntry_t& e : c.list)
        {
            // A null text is expected to count as length 0, like an empty one.
            const int32_t expected = e.m_pText ? static_cast<int32_t>(std::string(e.m_pText).size()) : 0;
            EXPECT_EQ(table.EscapeLength(e.m_Char), expected);
        }
    }
}

} // namespace
