// UTF decoders and conversions on arbitrary bytes: no read past a terminator (the input sits in
// an exactly sized heap block), results consistent with measuring, and valid text round-trips.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_text.h"
#include "vorl0/utf.h"

namespace
{
void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// The valid code points of a UTF-8 text, dropping what the flags drop.
std::vector<uint32_t> CodePoints(const char* p, uint32_t flags)
{
    std::vector<uint32_t> result;
    while (*p)
    {
        uint32_t cp;
        bool invalid;
        p += DecodeUTF8CodePoint(p, &cp, &invalid);
        if (!invalid || !(flags & kUtfSkipInvalid))
            result.push_back(cp);
    }
    return result;
}

void FuzzUtf8(const uint8_t* data, size_t size, uint32_t flags)
{
    size_t length = 0;
    char* text = TerminatedCopy(data, size, &length);

    for (const char* p = text; *p;)
    {
        uint32_t cp;
        bool invalid;
        const int32_t used = DecodeUTF8CodePoint(p, &cp, &invalid);
        Check(used >= 1 && used <= 6);
        Check(!invalid || cp == '?');
        p += used;
        Check(p <= text + length);
    }

    const int32_t needed = Str_UTF8ToUTF16(text, nullptr, 0, flags);
    Check(needed == 0 || (needed >= 2 && needed % 2 == 0));
    if (needed >= 2)
    {
        std::vector<char16_t> wide(static_cast<size_t>(needed) / 2);
        Check(Str_UTF8ToUTF16(text, wide.data(), needed, flags) == needed);
        Check(wide[static_cast<size_t>(needed) / 2 - 1] == 0);

        // A smaller buffer with the needed-size flag keeps a prefix of what fits and reports
        // the same need.
        const int32_t half = (needed / 2) & ~1;
        if (half >= 2)
        {
            std::vector<char16_t> small(static_cast<size_t>(half) / 2);
            Check(Str_UTF8ToUTF16(text, small.data(), half, flags | kUtfReportNeeded) == needed);
            const size_t kept = std::char_traits<char16_t>::length(small.data());
            Check(kept < small.size());
            Check(std::memcmp(small.data(), wide.data(), kept * sizeof(char16_t)) == 0);
        }

        // Everything written is valid ('?' included), so the way back neither replaces nor fails,
        // and it gives the same code points (the 6-byte pair form comes back in its 4-byte form).
        int32_t codePoints = 0;
        for (const char16_t* p = wide.data(); *p; ++codePoints)
        {
            uint32_t cp;
            bool invalid;
            p += DecodeUTF16CodePoint(p, &cp, &invalid);
            Check(!invalid);
        }
        const int32_t back = Str_UTF16ToUTF8Impl(wide.data(), codePoints, nullptr, 0, kUtfFailInvalid);
        Check(back >= 1);
        std::vector<char> narrow(static_cast<size_t>(back));
        Check(Str_UTF16ToUTF8Impl(wide.data(), codePoints, narrow.data(), back, kUtfFailInvalid) == back);
        Check(CodePoints(narrow.data(), flags) == CodePoints(text, flags));
    }
    std::free(text);
}

void FuzzUtf16(const uint8_t* data, size_t size, uint32_t flags)
{
    // Exactly sized: the units up to the first zero unit, then the terminator.
    const size_t units = size / 2;
    size_t length = 0;
    while (length < units && (data[length * 2] | data[length * 2 + 1]))
        ++length;
    auto* text = static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t)));
    if (length)
        std::memcpy(text, data, length * sizeof(char16_t));
    text[length] = 0;

    int32_t codePoints = 0;
    for (const char16_t* p = text; *p; ++codePoints)
    {
        uint32_t cp;
        bool invalid;
        const int32_t used = DecodeUTF16CodePoint(p, &cp, &invalid);
        Check(used == 1 || used == 2);
        p += used;
        Check(p <= text + length);
    }

    const int32_t needed = Str_UTF16ToUTF8Impl(text, codePoints, nullptr, 0, flags);
    if (needed >= 1)
    {
        std::vector<char> narrow(static_cast<size_t>(needed));
        Check(Str_UTF16ToUTF8Impl(text, codePoints, narrow.data(), needed, flags) == needed);
        Check(narrow[static_cast<size_t>(needed) - 1] == 0);
        Check(std::strlen(narrow.data()) == static_cast<size_t>(needed) - 1);

        // The UTF-8 produced is valid: it converts back under fail without loss of length.
        const int32_t wideBytes = Str_UTF8ToUTF16(narrow.data(), nullptr, 0, kUtfFailInvalid);
        Check(wideBytes >= 2);
        std::vector<char16_t> wide(static_cast<size_t>(wideBytes) / 2);
        Check(Str_UTF8ToUTF16(narrow.data(), wide.data(), wideBytes, kUtfFailInvalid) == wideBytes);
        if (flags == kUtfFailInvalid)
            Check(std::memcmp(wide.data(), text, (length + 1) * sizeof(char16_t)) == 0);
    }
    std::free(text);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the flags: replace, skip, fail, skip and fail.
    const uint32_t flags = data[0] & 3;
    FuzzUtf8(data + 1, size - 1, flags);
    FuzzUtf16(data + 1, size - 1, flags);
    return 0;
}
