// UTF decoders and conversions on arbitrary bytes: no read past a terminator (the input sits in
// an exactly sized heap block), results consistent with measuring, valid text round-trips, and
// every road of the conversions gives what converting one code point at a time gives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_text.h"
#include "vorl0/convert_utf.h"
#include "vorl0/utf.h"

namespace
{
void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// The conversions one code point at a time, straight from the decoders: what the fast paths
// must reproduce, result and bytes alike. dst null measures; room excludes the terminator.
template <typename Out, typename Decode>
int32_t Reference(Decode decode, Out* dst, int32_t room, uint32_t flags, int32_t unitBytes)
{
    int64_t written = 0;
    for (;;)
    {
        uint32_t cp;
        bool invalid;
        if (!decode(&cp, &invalid))
            break;
        if (invalid && (flags & kUtfSkipInvalid))
            continue;
        if (invalid && (flags & kUtfFailInvalid))
        {
            if (dst)
                dst[0] = 0;
            return 0;
        }
        Out units[4];
        int32_t n;
        if (unitBytes == 2)
        {
            n = cp > 0xFFFF ? 2 : 1;
            units[0] = static_cast<Out>(n == 2 ? 0xD800 + ((cp - 0x10000) >> 10) : cp);
            units[1] = static_cast<Out>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
        else
        {
            n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
            const uint32_t lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
            units[0] = static_cast<Out>(n == 1 ? cp : lead[n] | (cp >> (6 * (n - 1))));
            for (int32_t i = 1; i < n; ++i)
                units[i] = static_cast<Out>(0x80 | ((cp >> (6 * (n - 1 - i))) & 0x3F));
        }
        if (dst && written + n > room)
        {
            if (!(flags & kUtfReportNeeded))
                break;
            const int32_t rest = Reference<Out>(decode, static_cast<Out*>(nullptr), 0, flags, unitBytes);
            dst[rest == 0 ? 0 : written] = 0;
            return rest == 0 ? 0 : static_cast<int32_t>((written + n) * unitBytes + rest);
        }
        for (int32_t i = 0; i < n; ++i)
        {
            if (dst)
                dst[written + i] = units[i];
        }
        written += n;
    }
    if (dst)
        dst[written] = 0;
    return static_cast<int32_t>((written + 1) * unitBytes);
}

int32_t ReferenceToUtf16(const char* text, char16_t* dst, int32_t dstBytes, uint32_t flags)
{
    const char* p = text;
    const auto decode = [&p](uint32_t* cp, bool* invalid)
    {
        const int32_t used = DecodeUTF8CodePoint(p, cp, invalid);
        if (!*invalid && *cp == 0)
            return false;
        p += used;
        return true;
    };
    return Reference<char16_t>(decode, dst, dst ? dstBytes / 2 - 1 : 0, flags, 2);
}

int32_t ReferenceToUtf8(const char16_t* text, int32_t codePoints, char* dst, int32_t dstBytes, uint32_t flags)
{
    const char16_t* p = text;
    int32_t left = codePoints;
    const auto decode = [&p, &left](uint32_t* cp, bool* invalid)
    {
        if (left == 0)
            return false;
        p += DecodeUTF16CodePoint(p, cp, invalid);
        --left;
        return true;
    };
    return Reference<char>(decode, dst, dst ? dstBytes - 1 : 0, flags, 1);
}

// Both conversions into buffers of a few sizes around the need, with and without the
// needed-size flag, against the reference: same result, same text, nothing written past it.
template <typename Out, typename Convert, typename ConvertReference>
void CompareWithReference(Convert convert, ConvertReference reference, int32_t unitBytes, uint32_t flags)
{
    const int32_t needed = convert(nullptr, 0, flags);
    Check(needed == reference(nullptr, 0, flags));
    const int32_t full = needed > 0 ? needed : 64;
    const int32_t sizes[] = {full, full - unitBytes, full / 2, 17 * unitBytes, 3 * unitBytes, unitBytes};
    for (const int32_t size : sizes)
    {
        if (size < unitBytes)
            continue;
        for (const uint32_t report : {0u, kUtfReportNeeded})
        {
            const size_t units = static_cast<size_t>(size / unitBytes) + 1;
            std::vector<Out> got(units, Out('#'));
            std::vector<Out> expected(units, Out('#'));
            Check(convert(got.data(), size, flags | report) ==
                  reference(expected.data(), size, flags | report));
            Check(got == expected);
        }
    }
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

    for (const EUtfRoad road : {EUtfRoad::Avx512, EUtfRoad::Avx2, EUtfRoad::Sse2})
    {
        Utf_LimitRoad(road);
        CompareWithReference<char16_t>([text](char16_t* dst, int32_t bytes, uint32_t f)
                                       { return Str_UTF8ToUTF16(text, dst, bytes, f); },
                                       [text](char16_t* dst, int32_t bytes, uint32_t f)
                                       { return ReferenceToUtf16(text, dst, bytes, f); },
                                       2, flags);
    }
    Utf_LimitRoad(EUtfRoad::Avx512);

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

    for (const EUtfRoad road : {EUtfRoad::Avx512, EUtfRoad::Avx2, EUtfRoad::Sse2})
    {
        Utf_LimitRoad(road);
        CompareWithReference<char>([text, codePoints](char* dst, int32_t bytes, uint32_t f)
                                   { return Str_UTF16ToUTF8Impl(text, codePoints, dst, bytes, f); },
                                   [text, codePoints](char* dst, int32_t bytes, uint32_t f)
                                   { return ReferenceToUtf8(text, codePoints, dst, bytes, f); },
                                   1, flags);
    }
    Utf_LimitRoad(EUtfRoad::Avx512);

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
    // The same text several times over: long enough for the steps of every road, with whatever
    // it holds at every place of a step.
    if (size > 1 && size < 200)
    {
        std::vector<uint8_t> longer;
        while (longer.size() < 300)
            longer.insert(longer.end(), data + 1, data + size);
        FuzzUtf8(longer.data(), longer.size(), flags);
        FuzzUtf16(longer.data(), longer.size() & ~size_t{1}, flags);
    }
    return 0;
}
