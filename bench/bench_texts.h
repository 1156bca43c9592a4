// The texts every UTF benchmark converts, here and in the win64 timing program alike.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "vorl0/convert_utf.h"
#include "vorl0/utf.h"

// The prose texts never repeat: a text made of one short string repeated is learnt whole by the
// branch predictor, and a code-point loop then runs faster than on any real text.
enum class EBenchText
{
    Ascii,    // file paths, repeated: there is no branch to learn in ASCII
    Cyrillic, // Russian words: 2-byte letters between ASCII spaces and marks
    Cjk,      // Chinese and Japanese run together: 3-byte characters, full-width marks
    European, // Latin words with about one letter in twenty accented (2 bytes)
    Chat,     // Latin chat with emoji (4 bytes, a surrogate pair) and some Cyrillic words
    Count,
};
inline constexpr const char* kBenchTextNames[] = {"ASCII", "Cyrillic", "CJK", "European", "chat"};
static_assert(std::size(kBenchTextNames) == static_cast<size_t>(EBenchText::Count));
inline constexpr size_t kBenchTextBytes = 64 * 1024;
inline constexpr const char* kBenchPath =
    "C:\\games\\vesh\\content\\maps\\level_04\\textures\\rock_diffuse.tex ";

// splitmix64, so that every standard library makes the same texts (<random>'s distributions
// need not).
class CBenchRandom
{
public:
    explicit CBenchRandom(uint64_t seed) : m_State(seed) {}

    uint32_t Below(uint32_t n)
    {
        uint64_t z = (m_State += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return static_cast<uint32_t>(((z >> 32) * n) >> 32);
    }

    template <size_t N>
    const char* Pick(const char* const (&table)[N])
    {
        return table[Below(N)];
    }

private:
    uint64_t m_State;
};

namespace bench_words
{
inline constexpr const char* kCyrillic[] = {
    "и",     "в",       "не",      "на",     "что",       "он",      "как",     "это",     "мы",
    "были",  "город",   "время",   "дорога", "человек",   "говорил", "сегодня", "вечером", "солнце",
    "ветер", "деревня", "история", "письмо", "работа",    "знаю",    "хорошо",  "тихо",    "лес",
    "река",  "окно",    "дом",     "друг",   "сказал",    "потом",   "всегда",  "когда",   "земля",
    "небо",  "первый",  "новый",   "старый", "маленький", "игра",    "путь",    "сила",    "вода",
    "огонь", "снег",    "зима",    "весна",  "Москва",    "Она",     "Мы",      "Здесь",   "Почему",
};
inline constexpr const char* kCjk[] = {
    "世界", "時間", "今日",   "明日",     "東京",       "学校",   "先生", "電車",   "天気", "友達", "仕事",
    "音楽", "映画", "食べる", "行きます", "ありがとう", "ゲーム", "冒険", "物語",   "城",   "山",   "川",
    "花",   "空",   "我们",   "他们",     "今天",       "中国",   "北京", "朋友",   "工作", "学习", "游戏",
    "可以", "没有", "知道",   "时候",     "问题",       "地方",   "开始", "的",     "是",   "了",   "在",
    "の",   "に",   "は",     "を",       "が",         "で",     "です", "ました", "から", "まで",
};
// Words of several languages without their accents, which are put on letters at random.
inline constexpr const char* kLatin[] = {
    "the",     "and",     "of",     "to",      "in",     "is",     "was",     "for",    "with",   "village",
    "river",   "castle",  "garden", "morning", "letter", "road",   "journey", "market", "bridge", "winter",
    "summer",  "station", "museum", "la",      "le",     "de",     "und",     "der",    "die",    "el",
    "los",     "una",     "casa",   "strasse", "musik",  "cafe",   "hotel",   "noche",  "ciudad", "nacht",
    "stadt",   "monde",   "soleil", "maison",  "porta",  "piazza", "notte",   "sono",   "nous",   "avec",
    "gracias", "senor",   "uber",   "schon",   "korn",   "hojden", "soeur",   "garcon", "paella", "zloty",
};
// The accented forms of a..z (2 bytes each in UTF-8); null: the letter has none here.
inline constexpr const char* kAccented[26] = {
    "áàâäåã", nullptr, "çč",    nullptr, "éèêëě", nullptr,  nullptr, nullptr, "íìîï",
    nullptr,  nullptr, "ł",     nullptr, "ñń",    "óòôöøő", nullptr, nullptr, "ř",
    "ßš",     nullptr, "úùûüů", nullptr, nullptr, nullptr,  "ýÿ",    "žż",
};
inline constexpr const char* kChat[] = {
    "hey",   "lol",  "ok",     "yes",    "no",   "gg",    "brb", "omg",    "see",      "you",  "tonight",
    "at",    "the",  "match",  "server", "lag",  "again", "who", "wants",  "to",       "play", "ready",
    "nice",  "shot", "thanks", "team",   "wait", "for",   "me",  "haha",   "what",     "map",  "next",
    "round", "cya",  "u",      "im",     "in",   "queue", "pls", "invite", "tomorrow",
};
inline constexpr const char* kEmoji[] = {
    "😀", "😂", "😍", "😅", "😭", "🙏", "👍", "👋", "🔥", "🎉", "🎮", "💀", "🤔", "🤣", "🥳", "🚀", "💯", "🏆",
};
inline constexpr const char* kLatinMarks[] = {", ", ", ", ". ", ". ", "! ", "? ", ": ", ".\n"};
inline constexpr const char* kCyrillicMarks[] = {", ", ", ", ". ", ". ", "! ", "? ", " — ", ".\n"};
inline constexpr const char* kCjkMarks[] = {"，", "，", "、", "。", "。", "！", "？", "。\n"};
} // namespace bench_words

// About 64 KB of text of the kind asked for, cut on a code point.
inline std::string MakeBenchText(EBenchText which)
{
    namespace w = bench_words;
    std::string text;
    if (which == EBenchText::Ascii)
    {
        while (text.size() < kBenchTextBytes)
            text += kBenchPath;
        return text;
    }
    CBenchRandom random(0xBE7C4000u + static_cast<uint64_t>(which));
    while (text.size() < kBenchTextBytes)
    {
        switch (which)
        {
        case EBenchText::Cyrillic:
            text += random.Pick(w::kCyrillic);
            break;
        case EBenchText::Cjk:
            text += random.Pick(w::kCjk);
            break;
        case EBenchText::European:
            for (const char* p = random.Pick(w::kLatin); *p; ++p)
            {
                const char* forms = w::kAccented[*p - 'a'];
                // 7% of the letters that have accents: about 5% of all letters.
                if (forms && random.Below(1000) < 70)
                    text.append(forms + 2 * random.Below(static_cast<uint32_t>(std::strlen(forms) / 2)), 2);
                else
                    text += *p;
            }
            break;
        case EBenchText::Chat:
            if (const uint32_t roll = random.Below(100); roll < 8)
            {
                for (uint32_t n = 1 + random.Below(3); n; --n)
                    text += random.Pick(w::kEmoji);
            }
            else
                text += roll < 20 ? random.Pick(w::kCyrillic) : random.Pick(w::kChat);
            break;
        default:
            break;
        }
        const bool mark = random.Below(100) < 15;
        if (which == EBenchText::Cjk)
            text += mark ? random.Pick(w::kCjkMarks) : "";
        else if (mark)
            text += random.Pick(which == EBenchText::Cyrillic ? w::kCyrillicMarks : w::kLatinMarks);
        else
            text += ' ';
    }
    size_t end = kBenchTextBytes;
    while ((static_cast<uint8_t>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

// A short text of at most `bytes` bytes, cut on a code point: a path, a name, a log line. The
// mixed one takes 1- to 4-byte characters in turn every 45 bytes; that it repeats makes no
// difference here, as a per-call timing converts the same short text on every call anyway.
inline std::string MakeShortText(bool multiByte, size_t bytes)
{
    const char* mixed = "caf\xC3\xA9 \xE2\x82\xAC 12 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 "
                        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 abc ";
    std::string text;
    while (text.size() <= bytes)
        text += multiByte ? mixed : kBenchPath;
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

// Exits unless every text is what it claims: valid UTF-8 that every road converts both ways and
// back unchanged (a rejected text would time an early exit), of its intended mix of 1- to
// 4-byte code points, and without a repeat.
inline void CheckBenchTexts()
{
    struct Mix_t
    {
        EBenchText text;
        double low[4]; // the share of code points of 1, 2, 3 and 4 bytes
        double high[4];
    };
    static constexpr Mix_t kMixes[] = {
        {EBenchText::Ascii, {1, 0, 0, 0}, {1, 0, 0, 0}},
        {EBenchText::Cyrillic, {0.1, 0.75, 0, 0}, {0.25, 0.9, 0.01, 0}},
        {EBenchText::Cjk, {0, 0, 0.97, 0}, {0.02, 0, 1, 0}},
        {EBenchText::European, {0.94, 0.03, 0, 0}, {0.97, 0.06, 0, 0}},
        {EBenchText::Chat, {0.7, 0.08, 0, 0.02}, {0.88, 0.2, 0, 0.08}},
    };
    for (const Mix_t& mix : kMixes)
    {
        const std::string text = MakeBenchText(mix.text);
        const auto fail = [&mix](const char* what)
        {
            std::fprintf(stderr, "bench text %s: %s\n", kBenchTextNames[static_cast<int>(mix.text)], what);
            std::exit(1);
        };
        if (text.size() + 4 <= kBenchTextBytes || text.size() > kBenchTextBytes + 64)
            fail("not about 64 KB");
        if (mix.text != EBenchText::Ascii && text.find(text.substr(0, 256), 1) != std::string::npos)
            fail("repeats its start");
        double count[4] = {};
        double codePoints = 0;
        for (const char c : text)
        {
            const auto byte = static_cast<uint8_t>(c);
            if ((byte & 0xC0) == 0x80)
                continue;
            ++codePoints;
            ++count[byte < 0x80 ? 0 : byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : 3];
        }
        for (int i = 0; i < 4; ++i)
        {
            if (count[i] < mix.low[i] * codePoints || count[i] > mix.high[i] * codePoints)
            {
                std::fprintf(stderr, "%d-byte code points: %.3f of the text\n", i + 1, count[i] / codePoints);
                fail("not of its intended mix");
            }
        }
        for (const EUtfRoad road : {EUtfRoad::Sse2, EUtfRoad::Avx2, EUtfRoad::Avx512})
        {
            Utf_LimitRoad(road);
            std::vector<char16_t> wide(text.size() + 1);
            std::vector<char> back(text.size() + 1);
            if (!Str_UTF8ToUTF16(text.c_str(), wide.data(), static_cast<int32_t>(wide.size() * 2),
                                 kUtfFailInvalid))
                fail("rejected as UTF-8");
            if (!Str_UTF16ToUTF8Impl(wide.data(), CountCodePoints(wide.data()), back.data(),
                                     static_cast<int32_t>(back.size()), kUtfFailInvalid) ||
                text != back.data())
                fail("does not come back from UTF-16 unchanged");
        }
    }
    Utf_LimitRoad(EUtfRoad::Avx512);
}
