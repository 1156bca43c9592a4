// Escape tables of quoted text formats: the escape character, the delimiter around a string,
// and for each escapable character the text written after the escape character.
//
// Promises:
// - FindConversion reads the text just after an escape character and answers the character it
//   stands for with the length of its escape text, or 0 with length 0 for an unknown escape or
//   the end of the text. It never reads past the text's terminator.
// - The escape table answers, for any character, its escape text (or none, length 0).
#pragma once

#include <cstdint>

#include "vorl0/vorl0_api.h"

class VORL0_API CUtlCharConversion
{
public:
    // One escapable character and the text after the escape character that stands for it.
    struct EscapeEntry_t
    {
        char m_Char;
        const char* m_pText;
    };

    struct EscapeText_t
    {
        int32_t m_nLength;
        const char* m_pText;
    };

    // list holds count entries; their order decides the base rule's first match.
    CUtlCharConversion(char escapeChar, const char* delimiter, int32_t count, const EscapeEntry_t* list);

    // pString points just after an escape character: the first listed character whose escape
    // text is a prefix of it (an empty text matches at once).
    virtual char FindConversion(const char* pString, int32_t* pLength);

    char EscapeChar() const { return m_EscapeChar; }
    const char* Delimiter() const { return m_pDelimiter; }
    int32_t DelimiterLength() const { return m_nDelimiterLength; }
    int32_t EscapableCount() const { return m_nCount; }
    const char* EscapableChars() const { return m_List; }
    int32_t MaxEscapeLength() const { return m_nMaxEscapeLength; }
    const char* EscapeText(char c) const { return m_Escapes[static_cast<uint8_t>(c)].m_pText; }
    int32_t EscapeLength(char c) const { return m_Escapes[static_cast<uint8_t>(c)].m_nLength; }

protected:
    char m_EscapeChar;
    const char* m_pDelimiter;
    int32_t m_nDelimiterLength;
    int32_t m_nCount;
    int32_t m_nMaxEscapeLength;
    char m_List[256];
    EscapeText_t m_Escapes[256];
};

// Formats whose escape texts are all one character: a lookup by that character replaces the
// base rule's scan. The reverse table maps each text's character back to the one it stands for.
class VORL0_API CUtlSingleCharConversion : public CUtlCharConversion
{
public:
    CUtlSingleCharConversion(char escapeChar, const char* delimiter, int32_t count,
                             const EscapeEntry_t* list);

    char FindConversion(const char* pString, int32_t* pLength) override;

protected:
    uint8_t m_Reverse[256];
};

class CUtlCStringConversion : public CUtlSingleCharConversion
{
public:
    using CUtlSingleCharConversion::CUtlSingleCharConversion;
};

class CUtlJSONConversion : public CUtlSingleCharConversion
{
public:
    using CUtlSingleCharConversion::CUtlSingleCharConversion;
};

// The process's two tables, built by static initialisers: quoted-string literals, then JSON.
extern VORL0_API CUtlCStringConversion& g_CStringConversion;
extern VORL0_API CUtlJSONConversion& g_JSONConversion;
