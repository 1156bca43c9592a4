/*
 * Builds the escape tables used to turn escape text back into the byte it stands for. Each entry
 * pairs a byte with the text written after the escape character. The base class keeps the bytes in
 * list order and the texts indexed by byte, and its FindConversion returns the first entry whose
 * text begins the input. The single-character variant adds a reverse table from each text's first
 * character to its byte, so its lookup is one index. Two tables, C strings and JSON, both with a
 * backslash escape and a quote delimiter, are built into static storage by their StaticInit
 * functions and reached through global references.
 */
#include "vorl0/charconversion.h"

#include <cstring>
#include <iterator>

#include "vorl0/startup_internal.h"
#include "vorl0/startup_rows.h"

namespace
{
const CUtlCharConversion::EscapeEntry_t kCStringEscapes[] = {
    {'\n', "n"}, {'\t', "t"},  {'\v', "v"}, {'\b', "b"}, {'\r', "r"}, {'\f', "f"},
    {'\a', "a"}, {'\\', "\\"}, {'?', "?"},  {'\'', "'"}, {'"', "\""},
};

const CUtlCharConversion::EscapeEntry_t kJSONEscapes[] = {
    {'"', "\""}, {'\\', "\\"}, {'\b', "b"}, {'\f', "f"}, {'\n', "n"}, {'\r', "r"}, {'\t', "t"},
};
} // namespace

CUtlCharConversion::CUtlCharConversion(char escapeChar, const char* delimiter, int32_t count,
                                       const EscapeEntry_t* list)
    : m_EscapeChar(escapeChar), m_pDelimiter(delimiter),
      m_nDelimiterLength(delimiter ? static_cast<int32_t>(std::strlen(delimiter)) : 0), m_nCount(0),
      m_nMaxEscapeLength(0), m_List{}, m_Escapes{}
{
    // The list has room for every byte value once; a longer list cannot be meant.
    m_nCount = count < 0 ? 0 : (count > 256 ? 256 : count);
    for (int32_t i = 0; i < m_nCount; ++i)
    {
        const uint8_t c = static_cast<uint8_t>(list[i].m_Char);
        const int32_t length = list[i].m_pText ? static_cast<int32_t>(std::strlen(list[i].m_pText)) : 0;
        m_List[i] = list[i].m_Char;
        // A byte listed twice keeps the later text here, while m_List keeps both places.
        m_Escapes[c].m_nLength = length;
        m_Escapes[c].m_pText = length > 0 ? list[i].m_pText : nullptr;
        // m_nMaxEscapeLength ends as the longest text, raised to 1 when every text is empty.
        if (length > m_nMaxEscapeLength)
            m_nMaxEscapeLength = length;
    }
    if (m_nMaxEscapeLength < 1)
        m_nMaxEscapeLength = 1;
}

char CUtlCharConversion::FindConversion(const char* pString, int32_t* pLength)
{
    for (int32_t i = 0; i < m_nCount; ++i)
    {
        const char c = m_List[i];
        const EscapeText_t& escape = m_Escapes[static_cast<uint8_t>(c)];
        // An entry with empty text matches any input with length 0, so entries after it are never
        // tried.
        if (escape.m_nLength < 1)
        {
            *pLength = escape.m_nLength;
            return c;
        }
        // Stops at the first difference, so a text shorter than the escape ends the compare
        // at its terminator.
        if (std::strncmp(pString, escape.m_pText, static_cast<size_t>(escape.m_nLength)) == 0)
        {
            *pLength = escape.m_nLength;
            return c;
        }
    }
    *pLength = 0;
    // Zero with length 0 means no text begins pString; in the C table, "n..." gives '\n' with
    // length 1.
    return 0;
}

CUtlSingleCharConversion::CUtlSingleCharConversion(char escapeChar, const char* delimiter, int32_t count,
                                                   const EscapeEntry_t* list)
    : CUtlCharConversion(escapeChar, delimiter, count, list), m_Reverse{}
{
    for (int32_t i = 0; i < m_nCount; ++i)
    {
        const EscapeText_t& escape = m_Escapes[static_cast<uint8_t>(m_List[i])];
        if (escape.m_nLength > 0)
            m_Reverse[static_cast<uint8_t>(escape.m_pText[0])] = static_cast<uint8_t>(m_List[i]);
    }
}

char CUtlSingleCharConversion::FindConversion(const char* pString, int32_t* pLength)
{
    // A character no text starts with reads 0 here, so the length is 0.
    const char c = static_cast<char>(m_Reverse[static_cast<uint8_t>(pString[0])]);
    *pLength = c ? 1 : 0;
    return c;
}

// The two tables are built at their start-up rows, the quoted-string table first, and kept to
// the end of the process.
namespace
{
constinit CStartupGlobal<CUtlCStringConversion> s_CStringConversion;
constinit CStartupGlobal<CUtlJSONConversion> s_JSONConversion;
} // namespace

// The references name the raw storage; they refer to a built table only once the matching
// StaticInit has run.
CUtlCStringConversion& g_CStringConversion = reinterpret_cast<CUtlCStringConversion&>(s_CStringConversion);
CUtlJSONConversion& g_JSONConversion = reinterpret_cast<CUtlJSONConversion&>(s_JSONConversion);

void CStringConversion_StaticInit()
{
    s_CStringConversion.Construct('\\', "\"", static_cast<int32_t>(std::size(kCStringEscapes)),
                                  kCStringEscapes);
}

void JSONConversion_StaticInit()
{
    s_JSONConversion.Construct('\\', "\"", static_cast<int32_t>(std::size(kJSONEscapes)), kJSONEscapes);
}
