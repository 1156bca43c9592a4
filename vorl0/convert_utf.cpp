// UTF-8 <-> UTF-16. The decoders below define every result. The conversions take a faster road
// over what needs no care (valid text that fits) and hand everything else, invalid input, the
// last bytes before the end and a full buffer, to the decoders one code point at a time.
#include "vorl0/utf.h"

#include <atomic>
#include <cstring>

#include "vorl0/convert_utf.h"

#if defined(__x86_64__) && defined(__SSE2__)
#define VORL0_UTF_X86 1
#include <immintrin.h>
#endif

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

// A UTF-8 source runs to its terminator, whose place is known up front; a UTF-16 source runs
// for a count of code points.
struct Utf8Source_t
{
    const uint8_t* m_pNext;
    const uint8_t* m_pEnd;
    bool Done() const { return m_pNext == m_pEnd; }
    int64_t Left() const { return m_pEnd - m_pNext; }
};

struct Utf16Source_t
{
    const char16_t* m_pNext;
    int64_t m_nLeft;
    bool Done() const { return m_nLeft == 0; }
    int64_t Left() const { return m_nLeft; }
};

#if defined(VORL0_UTF_X86)

// ---- x86-64 kernels ---------------------------------------------------------------------------
// SSE2 is always there: runs of ASCII go 16 at a time. Processors with AVX2 take 32 bytes or 16
// units a step whatever their mix (further below), and runs of ASCII 32 at a time. Processors
// with AVX-512 (BW, VL, VBMI2) take 64 bytes or 32 units a step, whatever their mix: they
// validate the whole step with masks, gather each code point's bytes with compress and write
// exactly what the step converts with masked stores, so nothing past the output is ever touched;
// their runs of ASCII go to the AVX2 ones, which are faster.

#if !defined(__clang__)
// GCC 12's own AVX-512 headers trip this warning (their undefined-vector idiom).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define VORL0_UTF_WIDE_TARGET                                                                                \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))

// The widest road the processor has.
EUtfRoad ProcessorRoad()
{
    static const EUtfRoad s_Road = []
    {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
            __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
            __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt"))
            return EUtfRoad::Avx512;
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
            __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt"))
            return EUtfRoad::Avx2;
        return EUtfRoad::Sse2;
    }();
    return s_Road;
}

std::atomic<EUtfRoad> g_RoadLimit{EUtfRoad::Avx512};

EUtfRoad Road()
{
    const EUtfRoad limit = g_RoadLimit.load(std::memory_order_relaxed);
    const EUtfRoad has = ProcessorRoad();
    return limit < has ? limit : has;
}

// Runs of ASCII, 16 bytes at a time, while 16 are left and fit.
template <bool kWrite>
int64_t WidenAscii(const uint8_t*& next, const uint8_t* end, char16_t* dst, int64_t count, int64_t limit)
{
    const uint8_t* p = next;
    while (end - p >= 16 && limit - count >= 16)
    {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (_mm_movemask_epi8(bytes) != 0)
            break;
        if constexpr (kWrite)
        {
            const __m128i zero = _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + count), _mm_unpacklo_epi8(bytes, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + count + 8), _mm_unpackhi_epi8(bytes, zero));
        }
        p += 16;
        count += 16;
    }
    next = p;
    return count;
}

// Runs of ASCII units, 16 at a time, while 16 code points are left and fit.
template <bool kWrite>
int64_t NarrowAscii(const char16_t*& next, int64_t& left, char* dst, int64_t count, int64_t limit)
{
    const char16_t* p = next;
    const __m128i nonAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i zero = _mm_setzero_si128();
    while (left >= 16 && limit - count >= 16)
    {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
        const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(_mm_or_si128(low, high), nonAscii), zero);
        if (_mm_movemask_epi8(ascii) != 0xFFFF)
            break;
        if constexpr (kWrite)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + count), _mm_packus_epi16(low, high));
        p += 16;
        left -= 16;
        count += 16;
    }
    next = p;
    return count;
}

#define VORL0_UTF_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))

// Runs of ASCII, 32 at a time, while 32 are left and fit. On processors with AVX-512 these beat
// the 64-byte steps too (bench_text measures every road side by side), so every road with AVX2
// hands its runs of ASCII to them.
template <bool kWrite>
VORL0_UTF_AVX2_TARGET int64_t WidenAsciiAvx2(const uint8_t*& next, const uint8_t* end, char16_t* dst,
                                             int64_t count, int64_t limit)
{
    const uint8_t* p = next;
    const __m256i zero = _mm256_setzero_si256();
    while (end - p >= 32 && limit - count >= 32)
    {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        if (_mm256_movemask_epi8(block) != 0)
            break;
        if constexpr (kWrite)
        {
            const __m256i ordered = _mm256_permute4x64_epi64(block, 0xD8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + count), _mm256_unpacklo_epi8(ordered, zero));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + count + 16),
                                _mm256_unpackhi_epi8(ordered, zero));
        }
        p += 32;
        count += 32;
    }
    next = p;
    return count;
}

// The same the other way, and then 16 more where they are ASCII.
template <bool kWrite>
VORL0_UTF_AVX2_TARGET int64_t NarrowAsciiAvx2(const char16_t*& next, int64_t& left, char* dst, int64_t count,
                                              int64_t limit)
{
    const char16_t* p = next;
    int64_t n = left; // a local the stores below cannot alias
    const __m256i nonAscii = _mm256_set1_epi16(static_cast<short>(0xFF80));
    while (n >= 32 && limit - count >= 32)
    {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16));
        if (!_mm256_testz_si256(_mm256_or_si256(low, high), nonAscii))
            break;
        if constexpr (kWrite)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + count),
                                _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xD8));
        p += 32;
        n -= 32;
        count += 32;
    }
    if (n >= 16 && limit - count >= 16)
    {
        const __m256i units = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        if (_mm256_testz_si256(units, nonAscii))
        {
            if constexpr (kWrite)
                _mm_storeu_si128(
                    reinterpret_cast<__m128i*>(dst + count),
                    _mm_packus_epi16(_mm256_castsi256_si128(units), _mm256_extracti128_si256(units, 1)));
            p += 16;
            n -= 16;
            count += 16;
        }
    }
    next = p;
    left = n;
    return count;
}

// Bytes below c, unsigned.
VORL0_UTF_WIDE_TARGET inline uint64_t BytesBelow(__m512i bytes, uint8_t c)
{
    return _mm512_cmplt_epu8_mask(bytes, _mm512_set1_epi8(static_cast<char>(c)));
}

// The rules of validity beyond the length of a sequence, one bit each, that look at up to four
// bytes: the byte checked must be in the first class and the bytes before it in the others.
//   0: E0 then 80..9F (overlong)          4: EF B7 then 90..AF (U+FDD0 to U+FDEF)
//   1: ED then A0..BF (surrogate)         5: EF BF then BE..BF (U+FFFE, U+FFFF)
//   2: F0 then 80..8F (overlong)          6: F0..F4, ?F, BF then BE..BF (U+xFFFE, U+xFFFF)
//   3: F4 then 90..BF (above U+10FFFF)    7: C0, C1, F5..FF (overlong or too large leads)
struct Utf8RuleTables_t
{
    uint8_t m_Classes[4][128]; // [bytes before the one checked][byte - 0x80]
};

constexpr Utf8RuleTables_t MakeUtf8RuleTables()
{
    Utf8RuleTables_t t{};
    for (int b = 0x80; b < 0x100; ++b)
    {
        const auto in = [b](int low, int high) { return b >= low && b <= high ? 1 : 0; };
        t.m_Classes[0][b - 0x80] =
            static_cast<uint8_t>(in(0x80, 0x9F) | in(0xA0, 0xBF) << 1 | in(0x80, 0x8F) << 2 |
                                 in(0x90, 0xBF) << 3 | in(0x90, 0xAF) << 4 | in(0xBE, 0xBF) << 5 |
                                 in(0xBE, 0xBF) << 6 | (in(0xC0, 0xC1) | in(0xF5, 0xFF)) << 7);
        t.m_Classes[1][b - 0x80] = static_cast<uint8_t>(
            in(0xE0, 0xE0) | in(0xED, 0xED) << 1 | in(0xF0, 0xF0) << 2 | in(0xF4, 0xF4) << 3 |
            in(0xB7, 0xB7) << 4 | in(0xBF, 0xBF) << 5 | in(0xBF, 0xBF) << 6 | 1 << 7);
        t.m_Classes[2][b - 0x80] =
            static_cast<uint8_t>(0x0F | in(0xEF, 0xEF) << 4 | in(0xEF, 0xEF) << 5 |
                                 (in(0x80, 0xBF) & ((b & 0x0F) == 0x0F)) << 6 | 1 << 7);
        t.m_Classes[3][b - 0x80] = static_cast<uint8_t>(0x3F | in(0xF0, 0xF4) << 6 | 1 << 7);
    }
    return t;
}

constexpr Utf8RuleTables_t kUtf8Rules = MakeUtf8RuleTables();

// The classes of an ASCII byte: it meets no rule, except those that do not look at its place.
constexpr uint8_t kAsciiClasses[4] = {0x00, 0x80, 0x8F, 0xBF};

// Each byte's classes as the byte `before` places before the one checked.
VORL0_UTF_WIDE_TARGET inline __m512i ClassesOf(__m512i bytes, uint64_t high, int before)
{
    const __m512i low = _mm512_loadu_si512(kUtf8Rules.m_Classes[before]);
    const __m512i upper = _mm512_loadu_si512(kUtf8Rules.m_Classes[before] + 64);
    return _mm512_mask_mov_epi8(_mm512_set1_epi8(static_cast<char>(kAsciiClasses[before])), high,
                                _mm512_permutex2var_epi8(low, bytes, upper));
}

// Bytes 32 * half on of v, one 16-bit lane each.
VORL0_UTF_WIDE_TARGET inline __m512i WidenHalf(__m512i v, int half)
{
    return _mm512_cvtepu8_epi16(half ? _mm512_extracti64x4_epi64(v, 1) : _mm512_castsi512_si256(v));
}

// Converts 64 bytes a step while 66 are left (so the three after a step can be read) and 64 units
// fit (a byte never gives more than one unit). A step converts the code points that start in its
// first 61 bytes and lie wholly in it; at an invalid sequence, a 6-byte pair or a step that
// starts inside a sequence it converts what comes before and returns, for the careful path.
template <bool kWrite>
VORL0_UTF_WIDE_TARGET int64_t Utf8ToUtf16Wide(const uint8_t*& next, const uint8_t* end, char16_t* dst,
                                              int64_t count, int64_t limit)
{
    const uint8_t* p = next;
    // Byte i - k in place i; the first places get bytes from the end, which meet no rule there
    // since a step starts at the start of a code point.
    const __m512i places =
        _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43,
                        42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22,
                        21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m512i shift1 = _mm512_sub_epi8(places, _mm512_set1_epi8(1));
    const __m512i shift2 = _mm512_sub_epi8(places, _mm512_set1_epi8(2));
    const __m512i shift3 = _mm512_sub_epi8(places, _mm512_set1_epi8(3));
    while (end - p >= 66 && limit - count >= 64)
    {
        const __m512i bytes = _mm512_loadu_si512(p);
        const uint64_t high = _mm512_movepi8_mask(bytes);
        if (high == 0)
        {
            count = WidenAsciiAvx2<kWrite>(p, end, dst, count, limit);
            continue;
        }
        const uint64_t continuation = high & BytesBelow(bytes, 0xC0);
        if (continuation & 1)
            break;
        const uint64_t lead2 = high & ~continuation;            // C0 to FF
        const uint64_t lead3 = high & ~BytesBelow(bytes, 0xE0); // E0 to FF
        const uint64_t lead4 = high & ~BytesBelow(bytes, 0xF0); // F0 to FF
        // Every lead needs as many continuation bytes as its length, and nothing else is one.
        uint64_t error = (lead2 << 1 | lead3 << 2 | lead4 << 3) ^ continuation;
        // The rules over up to four bytes: each byte's classes as the byte checked and as the
        // first, second and third before it, lined up and met all together.
        const __m512i rules = _mm512_ternarylogic_epi32(
            ClassesOf(bytes, high, 0), _mm512_permutexvar_epi8(shift1, ClassesOf(bytes, high, 1)),
            _mm512_permutexvar_epi8(shift2, ClassesOf(bytes, high, 2)), 0x80);
        error |= _mm512_test_epi8_mask(rules, _mm512_permutexvar_epi8(shift3, ClassesOf(bytes, high, 3)));

        // Take the code points that start below 61, and below 3 bytes before the first error:
        // those lie wholly before it and are valid.
        const uint64_t starts = ~continuation;
        const int firstError = static_cast<int>(_tzcnt_u64(error)); // 64 when there is none
        const int cut = firstError - 3 < 61 ? (firstError - 3 > 0 ? firstError - 3 : 0) : 61;
        const uint64_t take = starts & ((uint64_t{1} << cut) - 1);
        // The step ends where its last code point does: a stray continuation byte after it is
        // the careful path's to report.
        int taken = 0;
        if (take)
        {
            const int last = 63 - __builtin_clzll(take);
            taken =
                last + 1 + static_cast<int>((lead2 >> last & 1) + (lead3 >> last & 1) + (lead4 >> last & 1));
        }
        const int n = static_cast<int>(_mm_popcnt_u64(take));
        if constexpr (kWrite)
        {
            const __m512i first = _mm512_maskz_compress_epi8(take, bytes);
            const __m512i second = _mm512_maskz_compress_epi8(take, _mm512_loadu_si512(p + 1));
            const __m512i third = _mm512_maskz_compress_epi8(take, _mm512_loadu_si512(p + 2));
            const __m512i fourth = _mm512_maskz_compress_epi8(take, _mm512_loadu_si512(p + 3));
            for (int half = 0; half * 32 < n; ++half)
            {
                // 32 code points a time, one 16-bit lane each.
                const __m512i x3F = _mm512_set1_epi16(0x3F);
                const __m512i lead = WidenHalf(first, half);
                const __m512i b1 = _mm512_and_si512(WidenHalf(second, half), x3F);
                const __m512i b2 = _mm512_and_si512(WidenHalf(third, half), x3F);
                const int inHalf = n - half * 32 >= 32 ? 32 : n - half * 32;
                const uint32_t inHalfMask = inHalf == 32 ? ~0u : (1u << inHalf) - 1;
                const uint32_t two = _mm512_cmpge_epu16_mask(lead, _mm512_set1_epi16(0xC0));
                const uint32_t three = _mm512_cmpge_epu16_mask(lead, _mm512_set1_epi16(0xE0));
                const uint32_t four = _mm512_cmpge_epu16_mask(lead, _mm512_set1_epi16(0xF0)) & inHalfMask;
                __m512i units = lead;
                units = _mm512_mask_mov_epi16(
                    units, two,
                    _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(lead, _mm512_set1_epi16(0x1F)), 6),
                                    b1));
                units = _mm512_mask_mov_epi16(
                    units, three,
                    _mm512_or_si512(_mm512_or_si512(_mm512_slli_epi16(lead, 12), _mm512_slli_epi16(b1, 6)),
                                    b2));
                if (four == 0)
                {
                    _mm512_mask_storeu_epi16(dst + count, inHalfMask, units);
                    count += inHalf;
                    continue;
                }
                // A 4-byte sequence gives its high surrogate in its own place and its low one
                // right after it.
                units = _mm512_mask_mov_epi16(
                    units, four,
                    _mm512_add_epi16(
                        _mm512_set1_epi16(static_cast<short>(0xD7C0)),
                        _mm512_or_si512(_mm512_or_si512(_mm512_slli_epi16(
                                                            _mm512_and_si512(lead, _mm512_set1_epi16(7)), 8),
                                                        _mm512_slli_epi16(b1, 2)),
                                        _mm512_srli_epi16(b2, 4))));
                const __m512i lows = _mm512_maskz_compress_epi16(
                    four,
                    _mm512_or_si512(
                        _mm512_set1_epi16(static_cast<short>(0xDC00)),
                        _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(b2, _mm512_set1_epi16(0x0F)), 6),
                                        _mm512_and_si512(WidenHalf(fourth, half), x3F))));
                uint64_t highPlaces = inHalfMask;
                uint64_t lowPlaces = 0;
                int inserted = 0;
                for (uint32_t pairs = four; pairs; pairs &= pairs - 1)
                {
                    const int at = static_cast<int>(_tzcnt_u32(pairs)) + inserted + 1;
                    const uint64_t below = (uint64_t{1} << at) - 1;
                    highPlaces = (highPlaces & below) | (highPlaces & ~below) << 1;
                    lowPlaces |= uint64_t{1} << at;
                    ++inserted;
                }
                const int total = inHalf + inserted;
                const __m512i placed =
                    _mm512_or_si512(_mm512_maskz_expand_epi16(static_cast<uint32_t>(highPlaces), units),
                                    _mm512_maskz_expand_epi16(static_cast<uint32_t>(lowPlaces), lows));
                _mm512_mask_storeu_epi16(dst + count, total >= 32 ? ~0u : (1u << total) - 1, placed);
                if (total > 32)
                {
                    // What did not fit the first 32 places goes on in the next 32.
                    const int highsUsed = static_cast<int>(_mm_popcnt_u32(static_cast<uint32_t>(highPlaces)));
                    const int lowsUsed = static_cast<int>(_mm_popcnt_u32(static_cast<uint32_t>(lowPlaces)));
                    const __m512i highRest =
                        _mm512_maskz_compress_epi16(highsUsed >= 32 ? 0u : ~0u << highsUsed, units);
                    const __m512i lowRest =
                        _mm512_maskz_compress_epi16(lowsUsed >= 32 ? 0u : ~0u << lowsUsed, lows);
                    const __m512i more = _mm512_or_si512(
                        _mm512_maskz_expand_epi16(static_cast<uint32_t>(highPlaces >> 32), highRest),
                        _mm512_maskz_expand_epi16(static_cast<uint32_t>(lowPlaces >> 32), lowRest));
                    _mm512_mask_storeu_epi16(dst + count + 32, (1u << (total - 32)) - 1, more);
                }
                count += total;
            }
        }
        else
        {
            count += n + static_cast<int>(_mm_popcnt_u64(take & lead4));
        }
        p += taken;
        if (error)
            break;
    }
    next = p;
    return count;
}

// Converts 32 units a step while 33 code points are left (so the unit after a step can be read)
// and 96 bytes fit (three a unit at most). A step converts its units up to a high surrogate in
// its last place, which the next step takes; at an unpaired surrogate or a noncharacter it
// converts what comes before and returns, for the careful path.
template <bool kWrite>
VORL0_UTF_WIDE_TARGET int64_t Utf16ToUtf8Wide(const char16_t*& next, int64_t& left, char* dst, int64_t count,
                                              int64_t limit)
{
    const char16_t* p = next;
    while (left >= 33 && limit - count >= 96)
    {
        const __m512i units = _mm512_loadu_si512(p);
        const uint32_t ascii = _mm512_cmplt_epu16_mask(units, _mm512_set1_epi16(0x80));
        if (ascii == 0xFFFFFFFF)
        {
            count = NarrowAsciiAvx2<kWrite>(p, left, dst, count, limit);
            continue;
        }
        const __m512i fromD800 = _mm512_sub_epi16(units, _mm512_set1_epi16(static_cast<short>(0xD800)));
        const uint32_t highs = _mm512_cmplt_epu16_mask(fromD800, _mm512_set1_epi16(0x400));
        const uint32_t lows = _mm512_cmplt_epu16_mask(
            _mm512_sub_epi16(units, _mm512_set1_epi16(static_cast<short>(0xDC00))), _mm512_set1_epi16(0x400));
        // A low surrogate right after every high one and nowhere else; no noncharacter, in the
        // BMP (U+FDD0 to U+FDEF, U+FFFE, U+FFFF) or as a pair (a high ?FF with a low DFFE, DFFF).
        uint64_t error = (uint64_t{highs} << 1 ^ lows) & 0xFFFFFFFF;
        error |=
            _mm512_cmplt_epu16_mask(_mm512_sub_epi16(units, _mm512_set1_epi16(static_cast<short>(0xFDD0))),
                                    _mm512_set1_epi16(0x20)) |
            _mm512_cmpge_epu16_mask(units, _mm512_set1_epi16(static_cast<short>(0xFFFE)));
        const uint32_t highsEndingFF =
            highs & _mm512_cmpeq_epi16_mask(_mm512_and_si512(units, _mm512_set1_epi16(0x3F)),
                                            _mm512_set1_epi16(0x3F));
        error |= highsEndingFF << 1 & lows &
                 _mm512_cmpge_epu16_mask(units, _mm512_set1_epi16(static_cast<short>(0xDFFE)));
        int cut = static_cast<int>(_tzcnt_u64(error | uint64_t{1} << 32)); // 32 when there is no error
        if (cut > 0 && (highs >> (cut - 1)) & 1)
            --cut; // never part a pair
        const uint32_t take = cut == 32 ? 0xFFFFFFFF : (1u << cut) - 1;
        // Bytes per unit: 1, 2, 3, 4 for a high surrogate (its pair), 0 for the low after it.
        const uint32_t two = ~ascii & _mm512_cmplt_epu16_mask(units, _mm512_set1_epi16(0x800));
        const uint32_t three = ~ascii & ~two & ~highs & ~lows;
        if constexpr (kWrite)
        {
            const __m512i after = _mm512_loadu_si512(p + 1);
            for (int half = 0; half < 2; ++half)
            {
                const __m512i u = _mm512_cvtepu16_epi32(half ? _mm512_extracti64x4_epi64(units, 1)
                                                             : _mm512_castsi512_si256(units));
                const __m512i v = _mm512_cvtepu16_epi32(half ? _mm512_extracti64x4_epi64(after, 1)
                                                             : _mm512_castsi512_si256(after));
                const __mmask16 inHalf = static_cast<__mmask16>(take >> (16 * half));
                const __mmask16 isTwo = static_cast<__mmask16>(two >> (16 * half)) & inHalf;
                const __mmask16 isThree = static_cast<__mmask16>(three >> (16 * half)) & inHalf;
                const __mmask16 isFour = static_cast<__mmask16>(highs >> (16 * half)) & inHalf;
                const __mmask16 isOne = static_cast<__mmask16>(ascii >> (16 * half)) & inHalf;
                const __m512i x3F = _mm512_set1_epi32(0x3F);
                const __m512i x80 = _mm512_set1_epi32(0x80);
                __m512i lane = u;
                lane = _mm512_mask_mov_epi32(
                    lane, isTwo,
                    _mm512_or_si512(_mm512_or_si512(_mm512_set1_epi32(0xC0), _mm512_srli_epi32(u, 6)),
                                    _mm512_slli_epi32(_mm512_or_si512(x80, _mm512_and_si512(u, x3F)), 8)));
                lane = _mm512_mask_mov_epi32(
                    lane, isThree,
                    _mm512_or_si512(
                        _mm512_or_si512(
                            _mm512_or_si512(_mm512_set1_epi32(0xE0), _mm512_srli_epi32(u, 12)),
                            _mm512_slli_epi32(
                                _mm512_or_si512(x80, _mm512_and_si512(_mm512_srli_epi32(u, 6), x3F)), 8)),
                        _mm512_slli_epi32(_mm512_or_si512(x80, _mm512_and_si512(u, x3F)), 16)));
                const __m512i cp = _mm512_add_epi32(
                    _mm512_slli_epi32(u, 10),
                    _mm512_add_epi32(v, _mm512_set1_epi32(0x10000 - (0xD800 << 10) - 0xDC00)));
                lane = _mm512_mask_mov_epi32(
                    lane, isFour,
                    _mm512_or_si512(
                        _mm512_or_si512(
                            _mm512_or_si512(_mm512_set1_epi32(0xF0), _mm512_srli_epi32(cp, 18)),
                            _mm512_slli_epi32(
                                _mm512_or_si512(x80, _mm512_and_si512(_mm512_srli_epi32(cp, 12), x3F)), 8)),
                        _mm512_or_si512(
                            _mm512_slli_epi32(
                                _mm512_or_si512(x80, _mm512_and_si512(_mm512_srli_epi32(cp, 6), x3F)), 16),
                            _mm512_slli_epi32(_mm512_or_si512(x80, _mm512_and_si512(cp, x3F)), 24))));
                // Each lane's bytes from its length; low surrogates and lanes past the cut have none.
                __m512i length = _mm512_maskz_mov_epi32(isOne, _mm512_set1_epi32(1));
                length = _mm512_mask_mov_epi32(length, isTwo, _mm512_set1_epi32(2));
                length = _mm512_mask_mov_epi32(length, isThree, _mm512_set1_epi32(3));
                length = _mm512_mask_mov_epi32(length, isFour, _mm512_set1_epi32(4));
                const __m512i used =
                    _mm512_srlv_epi32(_mm512_set1_epi32(-1),
                                      _mm512_sub_epi32(_mm512_set1_epi32(32), _mm512_slli_epi32(length, 3)));
                const uint64_t keep = _mm512_test_epi8_mask(used, used);
                const int bytesOut = static_cast<int>(_mm_popcnt_u64(keep));
                _mm512_mask_storeu_epi8(dst + count,
                                        bytesOut == 64 ? ~uint64_t{0} : (uint64_t{1} << bytesOut) - 1,
                                        _mm512_maskz_compress_epi8(keep, lane));
                count += bytesOut;
            }
        }
        else
        {
            count += _mm_popcnt_u32(take & ascii) + 2 * _mm_popcnt_u32(take & two) +
                     3 * _mm_popcnt_u32(take & three) + 4 * _mm_popcnt_u32(take & highs);
        }
        p += cut;
        left -= cut - _mm_popcnt_u32(take & highs);
        if (error)
            break;
    }
    next = p;
    return count;
}

// ---- AVX2: 32 bytes or 16 units a step, whatever their mix ------------------------------------
// Each place of a step is converted as if a code point started there; the places that start one
// are then packed together. Without masked byte stores, output goes out in pieces of 8 bytes that
// may reach up to 8 bytes past what a step converts: the 8 bytes there are read before the step
// writes and put back after it, so the caller's buffer past the output reads as before.

// Shuffle controls that pack the kept places of each 8 bytes of 16 to the front of those 8: by
// bytes (one table a half), and by 16-bit units.
struct PackTables_t
{
    uint64_t m_Bytes[2][256];
    uint64_t m_Units[256][2];
};

constexpr uint64_t WithByte(uint64_t v, int at, uint64_t b)
{
    return (v & ~(uint64_t{0xFF} << (8 * at))) | b << (8 * at);
}

constexpr PackTables_t MakePackTables()
{
    PackTables_t t{};
    for (int m = 0; m < 256; ++m)
    {
        for (int half = 0; half < 2; ++half)
        {
            uint64_t bytes = 0x8080808080808080;
            uint64_t units = 0x8080808080808080;
            int o = 0;
            int u = 0;
            for (int i = 0; i < 8; ++i)
            {
                if (m >> i & 1)
                    bytes = WithByte(bytes, o++, static_cast<uint64_t>(8 * half + i));
            }
            for (int i = 0; i < 4; ++i)
            {
                if (m >> (4 * half + i) & 1)
                {
                    units = WithByte(units, u++, static_cast<uint64_t>(8 * half + 2 * i));
                    units = WithByte(units, u++, static_cast<uint64_t>(8 * half + 2 * i + 1));
                }
            }
            t.m_Bytes[half][m] = bytes;
            t.m_Units[m][half] = units;
        }
    }
    return t;
}

constexpr PackTables_t kPack = MakePackTables();

inline uint64_t Load64(const void* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline void Store64(void* p, uint64_t v)
{
    std::memcpy(p, &v, 8);
}

// A 16-bit constant in every lane, built once before a loop and hidden from the compiler, which
// would otherwise build it anew from a general register at every use.
VORL0_UTF_AVX2_TARGET inline __m256i Opaque16(int v)
{
    __m256i c = _mm256_set1_epi16(static_cast<short>(v));
    __asm__("" : "+x"(c));
    return c;
}

// One bit a 16-bit lane from lanes that are all ones or all zeros.
VORL0_UTF_AVX2_TARGET inline uint32_t LaneBits(__m256i lanes)
{
    return static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_packs_epi16(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1))));
}

// Unsigned 16-bit: low <= a < low + count.
VORL0_UTF_AVX2_TARGET inline __m256i InRangeU16(__m256i a, int low, int count)
{
    const __m256i d = _mm256_sub_epi16(a, _mm256_set1_epi16(static_cast<short>(low)));
    return _mm256_cmpeq_epi16(_mm256_min_epu16(d, _mm256_set1_epi16(static_cast<short>(count - 1))), d);
}

// Unsigned bytes at or above c.
VORL0_UTF_AVX2_TARGET inline __m256i AtLeastU8(__m256i a, int c)
{
    return _mm256_cmpeq_epi8(_mm256_max_epu8(a, _mm256_set1_epi8(static_cast<char>(c))), a);
}

VORL0_UTF_AVX2_TARGET inline __m256i Equal8(__m256i a, int c)
{
    return _mm256_cmpeq_epi8(a, _mm256_set1_epi8(static_cast<char>(c)));
}

// Writes the places of `v` (8 lanes of 16 bits) that `keep` marks, packed.
VORL0_UTF_AVX2_TARGET inline char* PackUnits(__m128i v, uint32_t keep, char* out)
{
    const __m128i packed =
        _mm_shuffle_epi8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPack.m_Units[keep & 0xFF])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
    out += 2 * _mm_popcnt_u32(keep & 15);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_unpackhi_epi64(packed, packed));
    return out + 2 * _mm_popcnt_u32(keep >> 4 & 15);
}

// Writes the bytes of `v` that `keep` (16 bits) marks, packed.
VORL0_UTF_AVX2_TARGET inline char* PackBytes(__m128i v, uint32_t keep, char* out)
{
    const __m128i control = _mm_unpacklo_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kPack.m_Bytes[0][keep & 0xFF])),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kPack.m_Bytes[1][keep >> 8 & 0xFF])));
    const __m128i packed = _mm_shuffle_epi8(v, control);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
    out += _mm_popcnt_u32(keep & 0xFF);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_unpackhi_epi64(packed, packed));
    return out + _mm_popcnt_u32(keep >> 8 & 0xFF);
}

// The rules of validity a lead and the high half of the byte after it decide, one bit each,
// met when the lead's high half, its low half and the next byte's high half all have the bit.
//   0: C0, C1 (overlong)            3: F0 then 8x (overlong)
//   1: E0 then 8x, 9x (overlong)    4: F4 then 9x to Bx (above U+10FFFF)
//   2: ED then Ax, Bx (surrogate)   5: F5 to FF
struct LeadRules_t
{
    uint8_t m_High[16];
    uint8_t m_Low[16];
    uint8_t m_NextHigh[16];
};

constexpr LeadRules_t MakeLeadRules()
{
    LeadRules_t t{};
    t.m_High[0xC] = 1;
    t.m_High[0xE] = 2 | 4;
    t.m_High[0xF] = 8 | 16 | 32;
    t.m_Low[0] = 1 | 2 | 8;
    t.m_Low[1] = 1;
    t.m_Low[4] = 16;
    for (int i = 5; i < 16; ++i)
        t.m_Low[i] = 32;
    t.m_Low[0xD] |= 4;
    for (int i = 0; i < 16; ++i)
        t.m_NextHigh[i] =
            static_cast<uint8_t>(1 | 32 | (i == 8 || i == 9 ? 2 : 0) | (i == 0xA || i == 0xB ? 4 : 0) |
                                 (i == 8 ? 8 : 0) | (i >= 9 && i <= 0xB ? 16 : 0));
    return t;
}

constexpr LeadRules_t kLeadRules = MakeLeadRules();

VORL0_UTF_AVX2_TARGET inline __m256i Lookup16(const uint8_t* table, __m256i index)
{
    return _mm256_shuffle_epi8(
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table))), index);
}

// Converts the code points that start in the first 29 bytes of a step of 32 while 36 bytes are
// left (the step reads 3 past its end) and 48 units fit (what a step writes, and the 8 bytes
// after it that it puts back). A 4-byte sequence gives its high surrogate in its lead's place and its low one
// in the next. At an invalid sequence, a 6-byte pair or a step that starts inside a sequence it converts what
// comes before and returns.
template <bool kWrite>
VORL0_UTF_AVX2_TARGET int64_t Utf8ToUtf16Avx2(const uint8_t*& next, const uint8_t* end, char16_t* dst,
                                              int64_t count, int64_t limit)
{
    const uint8_t* p = next;
    if (end - p < 36 || limit - count < 48)
        return count;
    char* out = kWrite ? reinterpret_cast<char*>(dst + count) : nullptr; // measuring has no dst
    const __m256i x3F = Opaque16(0x3F);
    const __m256i x7FF = Opaque16(0x7FF);
    const __m256i x07 = Opaque16(7);
    const __m256i x3C0 = Opaque16(0x3C0);
    const __m256i xD7C0 = Opaque16(0xD7C0);
    const __m256i xDC00 = Opaque16(0xDC00);
    const __m256i x7F = Opaque16(0x7F);
    const __m256i xBF = Opaque16(0xBF);
    const __m256i xDF = Opaque16(0xDF);
    const __m256i xEF = Opaque16(0xEF);
    const __m256i nibble = Opaque16(0x0F0F);
    const __m256i zero = _mm256_setzero_si256();
    while (end - p >= 36 && limit - count >= 48)
    {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const auto high = static_cast<uint32_t>(_mm256_movemask_epi8(block));
        if (high == 0)
        {
            count = WidenAsciiAvx2<kWrite>(p, end, dst, count, limit);
            if constexpr (kWrite)
                out = reinterpret_cast<char*>(dst + count);
            continue;
        }
        const auto bit6 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(block, 1)));
        const auto bit5 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(block, 2)));
        const auto bit4 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(block, 3)));
        const uint32_t continuation = high & ~bit6;
        const uint32_t lead2 = high & bit6;  // C0 to FF
        const uint32_t lead3 = lead2 & bit5; // E0 to FF
        const uint32_t lead4 = lead3 & bit4; // F0 to FF
        // Every lead needs as many continuation bytes as its length, and nothing else is one.
        const uint32_t badShape = (lead2 << 1 | lead3 << 2 | lead4 << 3) ^ continuation;

        const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        const __m256i third = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
        const __m256i rules = _mm256_and_si256(
            _mm256_and_si256(
                Lookup16(kLeadRules.m_High, _mm256_and_si256(_mm256_srli_epi16(block, 4), nibble)),
                Lookup16(kLeadRules.m_Low, _mm256_and_si256(block, nibble))),
            Lookup16(kLeadRules.m_NextHigh, _mm256_and_si256(_mm256_srli_epi16(second, 4), nibble)));
        auto badValue = static_cast<uint32_t>(~_mm256_movemask_epi8(_mm256_cmpeq_epi8(rules, zero)));
        // Noncharacters: EF B7 90..AF (U+FDD0 to U+FDEF), EF BF BE..BF (U+FFFE, U+FFFF), and
        // F0..F4 ?F BF BE..BF (U+xFFFE, U+xFFFF). Each has a BF or B7 second or third.
        const __m256i rare =
            _mm256_or_si256(_mm256_or_si256(Equal8(second, 0xBF), Equal8(second, 0xB7)), Equal8(third, 0xBF));
        if (!_mm256_testz_si256(rare, rare))
        {
            const __m256i fourth = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3));
            const __m256i isEF = Equal8(block, 0xEF);
            const __m256i fdd0 = _mm256_and_si256(
                _mm256_and_si256(isEF, Equal8(second, 0xB7)),
                _mm256_cmpeq_epi8(
                    _mm256_min_epu8(_mm256_sub_epi8(third, _mm256_set1_epi8(static_cast<char>(0x90))),
                                    _mm256_set1_epi8(0x1F)),
                    _mm256_sub_epi8(third, _mm256_set1_epi8(static_cast<char>(0x90)))));
            const __m256i fffe =
                _mm256_and_si256(_mm256_and_si256(isEF, Equal8(second, 0xBF)), AtLeastU8(third, 0xBE));
            const __m256i planeEnd = _mm256_and_si256(
                _mm256_and_si256(AtLeastU8(block, 0xF0),
                                 Equal8(_mm256_and_si256(second, _mm256_set1_epi8(0x0F)), 0x0F)),
                _mm256_and_si256(Equal8(third, 0xBF), AtLeastU8(fourth, 0xBE)));
            badValue |= static_cast<uint32_t>(
                _mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(fdd0, fffe), planeEnd)));
        }

        uint32_t starts;
        int taken;
        bool stop = false;
        if (__builtin_expect((badShape | badValue) == 0, 1))
        {
            // All 32 valid: the step ends at the first start from 29 on (32 when a 4-byte
            // sequence fills 28 to 31). A branch rather than the cut below keeps the next step's
            // load from waiting for the checks.
            starts = ~continuation & ((1u << 29) - 1);
            taken = 29 + static_cast<int>(_tzcnt_u32((~continuation >> 29 & 7) | 8));
        }
        else
        {
            // Take the code points that start below 29, before any that is bad, and 3 bytes
            // before a bad shape: those lie wholly before it.
            const int shapeCut = static_cast<int>(_tzcnt_u32(badShape)) - 3;
            const int valueCut = static_cast<int>(_tzcnt_u32(badValue));
            int cut = shapeCut < valueCut ? shapeCut : valueCut;
            stop = cut < 29;
            if (cut > 29)
                cut = 29;
            if (cut <= 0)
                break;
            starts = ~continuation & ((1u << cut) - 1);
            const int last = 31 - __builtin_clz(starts);
            taken =
                last + 1 + static_cast<int>((lead2 >> last & 1) + (lead3 >> last & 1) + (lead4 >> last & 1));
        }
        const uint32_t keep = starts | (starts & lead4) << 1;
        const int units = static_cast<int>(_mm_popcnt_u32(keep));
        if constexpr (kWrite)
        {
            const uint64_t past = Load64(out + 2 * units);
            if (lead4 == 0)
            {
                // No pairs, the most common mix: 2 bytes give ((b0 << 6) | c1) & 7FF, and 3 bytes
                // the same shifted on by 6 with c2 below (b0's bit 4 drops out of 16 bits).
                for (int half = 0; half < 2; ++half)
                {
                    const __m256i b0 = _mm256_cvtepu8_epi16(half ? _mm256_extracti128_si256(block, 1)
                                                                 : _mm256_castsi256_si128(block));
                    const __m256i b1 = _mm256_cvtepu8_epi16(half ? _mm256_extracti128_si256(second, 1)
                                                                 : _mm256_castsi256_si128(second));
                    const __m256i b2 = _mm256_cvtepu8_epi16(half ? _mm256_extracti128_si256(third, 1)
                                                                 : _mm256_castsi256_si128(third));
                    const __m256i two = _mm256_and_si256(
                        _mm256_or_si256(_mm256_slli_epi16(b0, 6), _mm256_and_si256(b1, x3F)), x7FF);
                    const __m256i three =
                        _mm256_or_si256(_mm256_slli_epi16(two, 6), _mm256_and_si256(b2, x3F));
                    __m256i u = _mm256_blendv_epi8(b0, two, _mm256_cmpgt_epi16(b0, xBF));
                    u = _mm256_blendv_epi8(u, three, _mm256_cmpgt_epi16(b0, xDF));
                    const uint32_t keepHalf = keep >> (16 * half);
                    out = PackUnits(_mm256_castsi256_si128(u), keepHalf & 0xFF, out);
                    out = PackUnits(_mm256_extracti128_si256(u, 1), keepHalf >> 8 & 0xFF, out);
                }
                Store64(out, past);
                p += taken;
                count += units;
                if (stop)
                    break;
                continue;
            }
            for (int half = 0; half < 2; ++half)
            {
                const __m256i b0 = _mm256_cvtepu8_epi16(half ? _mm256_extracti128_si256(block, 1)
                                                             : _mm256_castsi256_si128(block));
                const __m256i b1 = _mm256_cvtepu8_epi16(half ? _mm256_extracti128_si256(second, 1)
                                                             : _mm256_castsi256_si128(second));
                const __m256i b2 = _mm256_cvtepu8_epi16(half ? _mm256_extracti128_si256(third, 1)
                                                             : _mm256_castsi256_si128(third));
                const __m256i c1 = _mm256_and_si256(b1, x3F);
                const __m256i c2 = _mm256_and_si256(b2, x3F);
                const __m256i two = _mm256_and_si256(_mm256_or_si256(_mm256_slli_epi16(b0, 6), c1), x7FF);
                const __m256i three =
                    _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(b0, 12), _mm256_slli_epi16(c1, 6)), c2);
                const __m256i highSurrogate = _mm256_add_epi16(
                    xD7C0, _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(b0, x07), 8),
                                                           _mm256_slli_epi16(c1, 2)),
                                           _mm256_srli_epi16(c2, 4)));
                // The low surrogate in the place after a 4-byte lead, from the lead's third and
                // fourth bytes.
                const __m256i lowSurrogate = _mm256_or_si256(
                    _mm256_or_si256(xDC00, c2), _mm256_and_si256(_mm256_slli_epi16(b1, 6), x3C0));
                __m256i u = _mm256_blendv_epi8(b0, lowSurrogate, _mm256_cmpgt_epi16(b0, x7F));
                u = _mm256_blendv_epi8(u, two, _mm256_cmpgt_epi16(b0, xBF));
                u = _mm256_blendv_epi8(u, three, _mm256_cmpgt_epi16(b0, xDF));
                u = _mm256_blendv_epi8(u, highSurrogate, _mm256_cmpgt_epi16(b0, xEF));
                const uint32_t keepHalf = keep >> (16 * half);
                out = PackUnits(_mm256_castsi256_si128(u), keepHalf & 0xFF, out);
                out = PackUnits(_mm256_extracti128_si256(u, 1), keepHalf >> 8 & 0xFF, out);
            }
            Store64(out, past);
        }
        p += taken;
        count += units;
        if (stop)
            break;
    }
    next = p;
    return count;
}

// Converts 16 units a step while 17 code points are left (so the unit after a step can be read)
// and 64 bytes fit (what a step writes, and the 8 bytes after it that it puts back). A step converts its
// units up to a high surrogate in its last place, which the next step takes; at an unpaired surrogate or a
// noncharacter it converts what comes before and returns.
template <bool kWrite>
VORL0_UTF_AVX2_TARGET int64_t Utf16ToUtf8Avx2(const char16_t*& next, int64_t& left, char* dst, int64_t count,
                                              int64_t limit)
{
    const char16_t* p = next;
    int64_t n = left; // a local the stores below cannot alias
    if (n < 17 || limit - count < 64)
        return count;
    char* out = kWrite ? dst + count : nullptr; // measuring has no dst
    const __m256i x3F = Opaque16(0x3F);
    const __m256i x80 = Opaque16(0x80);
    const __m256i xFF = Opaque16(0xFF);
    const __m256i xC0 = Opaque16(0xC0);
    const __m256i xE0 = Opaque16(0xE0);
    const __m256i xF0 = Opaque16(0xF0);
    const __m256i x3FF = Opaque16(0x3FF);
    const __m256i x40 = Opaque16(0x40);
    const __m256i x0F = Opaque16(0x0F);
    const __m256i x03 = Opaque16(0x03);
    const __m256i highTop = Opaque16(0xD800 >> 10);
    const __m256i lowTop = Opaque16(0xDC00 >> 10);
    const __m256i xFDD0 = Opaque16(0xFDD0);
    const __m256i zero = _mm256_setzero_si256();
    while (n >= 17 && limit - count >= 64)
    {
        const __m256i units = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i over7F = _mm256_cmpgt_epi16(_mm256_srli_epi16(units, 7), zero);
        if (_mm256_testz_si256(over7F, over7F))
        {
            count = NarrowAsciiAvx2<kWrite>(p, n, dst, count, limit);
            if constexpr (kWrite)
                out = dst + count;
            continue;
        }
        const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        const __m256i over7FF = _mm256_cmpgt_epi16(_mm256_srli_epi16(units, 11), zero);
        const __m256i isHigh = _mm256_cmpeq_epi16(_mm256_srli_epi16(units, 10), highTop);
        const __m256i isLow = _mm256_cmpeq_epi16(_mm256_srli_epi16(units, 10), lowTop);
        const uint32_t highs = LaneBits(isHigh);
        const uint32_t lows = LaneBits(isLow);
        // A low surrogate right after every high one and nowhere else; no noncharacter, in the
        // BMP (U+FDD0 to U+FDEF, U+FFFE, U+FFFF) or as a pair (a high ?FF before a low DFFE or
        // DFFF, found at the high).
        // Both are rare: a unit from FDD0 on, a high surrogate ending in 3F.
        const __m256i endsIn3F = _mm256_cmpeq_epi16(_mm256_and_si256(units, x3F), x3F);
        const __m256i rare = _mm256_or_si256(_mm256_cmpeq_epi16(_mm256_max_epu16(units, xFDD0), units),
                                             _mm256_and_si256(isHigh, endsIn3F));
        uint32_t nonchars = 0;
        if (!_mm256_testz_si256(rare, rare))
            nonchars = LaneBits(_mm256_or_si256(
                _mm256_or_si256(InRangeU16(units, 0xFDD0, 0x20), InRangeU16(units, 0xFFFE, 2)),
                _mm256_and_si256(_mm256_and_si256(isHigh, endsIn3F), InRangeU16(after, 0xDFFE, 2))));
        const uint32_t error = ((highs << 1 ^ lows) & 0xFFFF) | nonchars;
        int cut;
        if (__builtin_expect(error == 0, 1))
        {
            // A branch rather than the cut below keeps the next step's load from waiting for
            // the checks.
            cut = 16 - static_cast<int>(highs >> 15);
        }
        else
        {
            cut = static_cast<int>(_tzcnt_u32(error));
            if (cut > 0 && (highs >> (cut - 1) & 1))
                --cut; // never part a pair
        }
        if (cut == 0)
            break;
        const uint32_t take = (1u << cut) - 1;
        int bytes;
        if constexpr (kWrite)
        {
            // The first two bytes of each unit's sequence in one 16-bit lane, the rest in
            // another: 1, 2, 3 bytes for a unit of the BMP; all 4 of a pair in the high
            // surrogate's lanes and none in the low one's.
            const __m256i tail = _mm256_or_si256(x80, _mm256_and_si256(units, x3F));
            const __m256i middle = _mm256_or_si256(x80, _mm256_and_si256(_mm256_srli_epi16(units, 6), x3F));
            __m256i first2 =
                _mm256_blendv_epi8(units,
                                   _mm256_or_si256(_mm256_or_si256(xC0, _mm256_srli_epi16(units, 6)),
                                                   _mm256_slli_epi16(tail, 8)),
                                   over7F);
            first2 = _mm256_blendv_epi8(first2,
                                        _mm256_or_si256(_mm256_or_si256(xE0, _mm256_srli_epi16(units, 12)),
                                                        _mm256_slli_epi16(middle, 8)),
                                        over7FF);
            __m256i rest = tail;
            __m256i restUsed = _mm256_and_si256(over7FF, xFF);
            if (highs)
            {
                // U+10000 + (high - D800) * 400 + (low - DC00): its top 11 bits from the high
                // surrogate, the low 10 from the low one.
                const __m256i top = _mm256_add_epi16(_mm256_and_si256(units, x3FF),
                                                     x40); // cp >> 10
                const __m256i pairFirst2 = _mm256_or_si256(
                    _mm256_or_si256(xF0, _mm256_srli_epi16(top, 8)),
                    _mm256_slli_epi16(_mm256_or_si256(x80, _mm256_and_si256(_mm256_srli_epi16(top, 2), x3F)),
                                      8));
                const __m256i pairRest = _mm256_or_si256(
                    _mm256_or_si256(x80, _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(top, x03), 4),
                                                         _mm256_and_si256(_mm256_srli_epi16(after, 6), x0F))),
                    _mm256_slli_epi16(_mm256_or_si256(x80, _mm256_and_si256(after, x3F)), 8));
                first2 = _mm256_blendv_epi8(first2, pairFirst2, isHigh);
                rest = _mm256_blendv_epi8(rest, pairRest, isHigh);
                restUsed = _mm256_or_si256(restUsed, isHigh);
            }
            const __m256i first2Used = _mm256_andnot_si256(isLow, _mm256_or_si256(xFF, over7F));
            restUsed = _mm256_andnot_si256(isLow, restUsed);
            // Lanes of 4 bytes, units 0-3 and 8-11 in one register, 4-7 and 12-15 in the other;
            // the bytes of the lanes before the cut, 4 a lane.
            const __m256i lanesLo = _mm256_unpacklo_epi16(first2, rest);
            const __m256i lanesHi = _mm256_unpackhi_epi16(first2, rest);
            const uint64_t cutBytes = cut == 16 ? ~uint64_t{0} : (uint64_t{1} << (4 * cut)) - 1;
            const auto usedLo =
                static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_unpacklo_epi16(first2Used, restUsed)));
            const auto usedHi =
                static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_unpackhi_epi16(first2Used, restUsed)));
            const uint32_t keep0 = usedLo & static_cast<uint32_t>(cutBytes) & 0xFFFF;
            const uint32_t keep1 = usedHi & static_cast<uint32_t>(cutBytes >> 16) & 0xFFFF;
            const uint32_t keep2 = usedLo >> 16 & static_cast<uint32_t>(cutBytes >> 32) & 0xFFFF;
            const uint32_t keep3 = usedHi >> 16 & static_cast<uint32_t>(cutBytes >> 48);
            bytes =
                static_cast<int>(_mm_popcnt_u32(keep0 | keep1 << 16) + _mm_popcnt_u32(keep2 | keep3 << 16));
            const uint64_t past = Load64(out + bytes);
            out = PackBytes(_mm256_castsi256_si128(lanesLo), keep0, out);
            out = PackBytes(_mm256_castsi256_si128(lanesHi), keep1, out);
            out = PackBytes(_mm256_extracti128_si256(lanesLo, 1), keep2, out);
            out = PackBytes(_mm256_extracti128_si256(lanesHi, 1), keep3, out);
            Store64(out, past);
        }
        else
        {
            const uint32_t ascii = ~LaneBits(over7F) & 0xFFFF;
            const uint32_t beyond2 = LaneBits(over7FF);
            bytes = static_cast<int>(_mm_popcnt_u32(take) + _mm_popcnt_u32(take & ~ascii) +
                                     _mm_popcnt_u32(take & beyond2 & ~lows) + _mm_popcnt_u32(take & highs) -
                                     2 * _mm_popcnt_u32(take & lows));
        }
        p += cut;
        n -= cut - static_cast<int>(_mm_popcnt_u32(take & highs));
        count += bytes;
        if (error)
            break;
    }
    next = p;
    left = n;
    return count;
}

#endif

struct ToUTF16_t
{
    using Source = Utf8Source_t;
    using Out = char16_t;
    static constexpr int32_t kUnitBytes = 2;

    static void DecodeOne(Source& src, uint32_t* cp, bool* bad)
    {
        src.m_pNext += DecodeUTF8CodePoint(reinterpret_cast<const char*>(src.m_pNext), cp, bad);
    }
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

    // One valid 1- to 4-byte sequence that fits, converted; false, with nothing done, for
    // anything that needs care: an invalid or 6-byte sequence, one of the last three bytes
    // before the end, a full buffer.
    template <bool kWrite>
    [[gnu::always_inline]] static bool StepPlain(Source& src, char16_t* dst, int64_t& count, int64_t limit)
    {
        const uint8_t*& p = src.m_pNext;
        const uint8_t* const end = src.m_pEnd;
        const uint32_t b0 = p[0];
        if (b0 < 0x80)
        {
            if (count >= limit)
                return false;
            if constexpr (kWrite)
                dst[count] = static_cast<char16_t>(b0);
            ++count;
            ++p;
            return true;
        }
        if (end - p < 3)
            return false;
        const uint32_t b1 = p[1];
        const uint32_t b2 = p[2];
        if (b0 < 0xE0)
        {
            if ((b0 < 0xC2) | ((b1 & 0xC0) != 0x80) | (count >= limit))
                return false;
            if constexpr (kWrite)
                dst[count] = static_cast<char16_t>((b0 & 0x1F) << 6 | (b1 & 0x3F));
            ++count;
            p += 2;
            return true;
        }
        if (b0 < 0xF0)
        {
            const uint32_t cp = (b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F);
            if (((b1 & 0xC0) != 0x80) | ((b2 & 0xC0) != 0x80) | (cp < 0x800) | (cp - 0xD800 < 0x800) |
                (cp - 0xFDD0 < 0x20) | (cp >= 0xFFFE) | (count >= limit))
                return false;
            if constexpr (kWrite)
                dst[count] = static_cast<char16_t>(cp);
            ++count;
            p += 3;
            return true;
        }
        const uint32_t b3 = p[3];
        const uint32_t cp = (b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F);
        if ((b0 > 0xF4) | ((b1 & 0xC0) != 0x80) | ((b2 & 0xC0) != 0x80) | ((b3 & 0xC0) != 0x80) |
            (cp < 0x10000) | (cp > 0x10FFFF) | ((cp & 0xFFFE) == 0xFFFE) | (count + 2 > limit))
            return false;
        if constexpr (kWrite)
            Encode(cp, 2, dst + count);
        count += 2;
        p += 4;
        return true;
    }

#if defined(VORL0_UTF_X86)
    // What a step of each kernel needs left, and room, to do anything.
    static constexpr int64_t kWideStep = 66;
    static constexpr int64_t kAvx2Step = 36;
    static constexpr int64_t kWideRoom = 64;
    static constexpr int64_t kAvx2Room = 48;

    template <bool kWrite>
    static int64_t Wide(Source& src, char16_t* dst, int64_t count, int64_t limit)
    {
        return Utf8ToUtf16Wide<kWrite>(src.m_pNext, src.m_pEnd, dst, count, limit);
    }
    template <bool kWrite>
    static int64_t Avx2(Source& src, char16_t* dst, int64_t count, int64_t limit)
    {
        return Utf8ToUtf16Avx2<kWrite>(src.m_pNext, src.m_pEnd, dst, count, limit);
    }
    template <bool kWrite>
    static int64_t AsciiRun(Source& src, char16_t* dst, int64_t count, int64_t limit)
    {
        return WidenAscii<kWrite>(src.m_pNext, src.m_pEnd, dst, count, limit);
    }
#endif
};

struct ToUTF8_t
{
    using Source = Utf16Source_t;
    using Out = char;
    static constexpr int32_t kUnitBytes = 1;

    static void DecodeOne(Source& src, uint32_t* cp, bool* bad)
    {
        src.m_pNext += DecodeUTF16CodePoint(src.m_pNext, cp, bad);
        --src.m_nLeft;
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

    // One valid unit or pair that fits, converted; false, with nothing done, for anything else.
    template <bool kWrite>
    [[gnu::always_inline]] static bool StepPlain(Source& src, char* dst, int64_t& count, int64_t limit)
    {
        const char16_t*& p = src.m_pNext;
        int64_t& left = src.m_nLeft;
        const uint32_t u0 = p[0];
        if (u0 < 0x80)
        {
            if (count >= limit)
                return false;
            if constexpr (kWrite)
                dst[count] = static_cast<char>(u0);
            ++count;
        }
        else if (u0 < 0x800)
        {
            if (count + 2 > limit)
                return false;
            if constexpr (kWrite)
                Encode(u0, 2, dst + count);
            count += 2;
        }
        else if (u0 - 0xD800 >= 0x800)
        {
            if ((u0 - 0xFDD0 < 0x20) | (u0 >= 0xFFFE) | (count + 3 > limit))
                return false;
            if constexpr (kWrite)
                Encode(u0, 3, dst + count);
            count += 3;
        }
        else
        {
            // Only a high surrogate reads the unit after it, as the decoder does.
            if (u0 > 0xDBFF)
                return false;
            const uint32_t u1 = p[1];
            const uint32_t cp = 0x10000 + ((u0 - 0xD800) << 10) + (u1 - 0xDC00);
            if ((u1 - 0xDC00 >= 0x400) | ((cp & 0xFFFE) == 0xFFFE) | (count + 4 > limit))
                return false;
            if constexpr (kWrite)
                Encode(cp, 4, dst + count);
            count += 4;
            ++p;
        }
        ++p;
        --left;
        return true;
    }

#if defined(VORL0_UTF_X86)
    static constexpr int64_t kWideStep = 33;
    static constexpr int64_t kAvx2Step = 17;
    static constexpr int64_t kWideRoom = 96;
    static constexpr int64_t kAvx2Room = 64;

    template <bool kWrite>
    static int64_t Wide(Source& src, char* dst, int64_t count, int64_t limit)
    {
        return Utf16ToUtf8Wide<kWrite>(src.m_pNext, src.m_nLeft, dst, count, limit);
    }
    template <bool kWrite>
    static int64_t Avx2(Source& src, char* dst, int64_t count, int64_t limit)
    {
        return Utf16ToUtf8Avx2<kWrite>(src.m_pNext, src.m_nLeft, dst, count, limit);
    }
    template <bool kWrite>
    static int64_t AsciiRun(Source& src, char* dst, int64_t count, int64_t limit)
    {
        return NarrowAscii<kWrite>(src.m_pNext, src.m_nLeft, dst, count, limit);
    }
#endif
};

// Converts (or, without kWrite, counts) what needs no care, as long as it fits below limit,
// and leaves the rest to the careful path, which gives the same result for all of this.
template <class Dir, bool kWrite>
int64_t CopyPlain(typename Dir::Source& source, typename Dir::Out* dst, int64_t count, int64_t limit)
{
    typename Dir::Source src = source; // a local copy the compiler can keep in registers
#if defined(VORL0_UTF_X86)
    const EUtfRoad road = Road();
    if (road != EUtfRoad::Sse2)
    {
        // Short of a step's text or room the kernels have nothing to do: the rest goes the plain
        // way, without a call per code point.
        const int64_t step = road == EUtfRoad::Avx512 ? Dir::kWideStep : Dir::kAvx2Step;
        const int64_t room = road == EUtfRoad::Avx512 ? Dir::kWideRoom : Dir::kAvx2Room;
        while (src.Left() >= step && limit - count >= room)
        {
            count = road == EUtfRoad::Avx512 ? Dir::template Wide<kWrite>(src, dst, count, limit)
                                             : Dir::template Avx2<kWrite>(src, dst, count, limit);
            if (src.Done() || !Dir::template StepPlain<kWrite>(src, dst, count, limit))
            {
                source = src;
                return count;
            }
        }
    }
    int ascii = 8; // ASCII units in a row: a long run is worth 16 at a time, and so is a start
#endif
    while (!src.Done())
    {
#if defined(VORL0_UTF_X86)
        if (*src.m_pNext >= 0x80)
        {
            ascii = 0;
        }
        else if (++ascii > 8)
        {
            ascii = 0;
            count = Dir::template AsciiRun<kWrite>(src, dst, count, limit);
            if (src.Done())
                break;
        }
#endif
        if (!Dir::template StepPlain<kWrite>(src, dst, count, limit))
            break;
    }
    source = src;
    return count;
}

// Converts src into dst, which has room units besides the terminator; a null dst only
// measures. The result is in bytes and counts the terminator: what was written, or what the
// whole text needs when measuring or when a cut is reported.
// count: units already written (by a short text's own loop).
template <class Dir>
int32_t Convert(typename Dir::Source src, typename Dir::Out* dst, int32_t room, uint32_t flags,
                int64_t count = 0)
{
    const BadInput policy = Policy(flags);
    const int64_t limit = dst ? room : INT64_MAX;
    for (;;)
    {
        count = dst ? CopyPlain<Dir, true>(src, dst, count, limit)
                    : CopyPlain<Dir, false>(src, dst, count, limit);
        if (src.Done())
            break;
        uint32_t cp;
        bool bad;
        Dir::DecodeOne(src, &cp, &bad);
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
        if (count + n > limit)
        {
            if (!(flags & kUtfReportNeeded))
                break;
            // A reported size reads as success, so an invalid sequence past the cut must fail
            // the call like one before it.
            const int32_t rest = Convert<Dir>(src, nullptr, 0, flags);
            if (rest == 0)
            {
                dst[0] = 0;
                return 0;
            }
            dst[count] = 0;
            return ClampResult((count + n) * Dir::kUnitBytes + rest);
        }
        if (dst)
            Dir::Encode(cp, n, dst + count);
        count += n;
    }
    if (!dst)
        return ClampResult((count + 1) * Dir::kUnitBytes);
    dst[count] = 0;
    return static_cast<int32_t>((count + 1) * Dir::kUnitBytes);
}
} // namespace

namespace
{
// Up to this many bytes or units a text is short: the kernels' set-up costs more than they gain.
constexpr int64_t kShortText = 64;
// The same for UTF-16 in code points, below the first run of ASCII worth 16 at a time.
constexpr int32_t kShortUnits = 16;

// Most texts are short (paths, names, log lines): they skip the careful path's set-up and go a
// code point at a time, runs of 16 ASCII bytes at once. Stops at the end, or where the careful
// path must go on: anything but a valid code point that fits.
const uint8_t* Utf8Short(const uint8_t* p, const uint8_t* end, char16_t* dst, int64_t room, int64_t& count)
{
    int64_t n = count;
    while (p < end)
    {
        if (n >= room)
            break;
        const uint32_t b0 = p[0];
        if (b0 < 0x80)
        {
#if defined(VORL0_UTF_X86)
            if (end - p >= 16 && room - n >= 16)
            {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                const int mask = _mm_movemask_epi8(bytes);
                if (mask == 0)
                {
                    const __m128i zero = _mm_setzero_si128();
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + n), _mm_unpacklo_epi8(bytes, zero));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + n + 8), _mm_unpackhi_epi8(bytes, zero));
                    p += 16;
                    n += 16;
                    continue;
                }
                // The ASCII bytes before the first other one go without loading them again.
                const int run = __builtin_ctz(static_cast<unsigned>(mask));
                for (int i = 0; i < run; ++i)
                    dst[n + i] = static_cast<char16_t>(p[i]);
                p += run;
                n += run;
                continue;
            }
#endif
            dst[n++] = static_cast<char16_t>(b0);
            ++p;
            continue;
        }
        // Each byte is read only once the one before it is known to be a lead or continuation
        // byte, so the terminator stops a sequence before anything past it is read.
        const uint32_t b1 = p[1];
        if ((b1 & 0xC0) != 0x80)
            break;
        if (b0 < 0xE0)
        {
            if (b0 < 0xC2)
                break;
            dst[n++] = static_cast<char16_t>((b0 & 0x1F) << 6 | (b1 & 0x3F));
            p += 2;
            continue;
        }
        const uint32_t b2 = p[2];
        if ((b2 & 0xC0) != 0x80)
            break;
        if (b0 < 0xF0)
        {
            const uint32_t cp = (b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F);
            if ((cp < 0x800) | (cp - 0xD800 < 0x800) | (cp - 0xFDD0 < 0x20) | (cp >= 0xFFFE))
                break;
            dst[n++] = static_cast<char16_t>(cp);
            p += 3;
            continue;
        }
        const uint32_t b3 = p[3];
        const uint32_t cp = (b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F);
        if ((b0 > 0xF4) | ((b3 & 0xC0) != 0x80) | (cp < 0x10000) | (cp > 0x10FFFF) |
            ((cp & 0xFFFE) == 0xFFFE) | (n + 2 > room))
            break;
        dst[n] = static_cast<char16_t>(0xD7C0 + (cp >> 10));
        dst[n + 1] = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
        n += 2;
        p += 4;
    }
    count = n;
    return p;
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
    if (dst && dstBytes < 2)
        return 0;
    if (!src)
    {
        if (dst)
            dst[0] = 0;
        return 0;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(src);
    const uint8_t* const end = bytes + std::strlen(src);
    if (!dst || end - bytes > kShortText)
        return Convert<ToUTF16_t>(Utf8Source_t{bytes, end}, dst, dst ? dstBytes / 2 - 1 : 0, flags);
    const int32_t room = dstBytes / 2 - 1;
    int64_t count = 0;
    const uint8_t* const next = Utf8Short(bytes, end, dst, room, count);
    if (next == end)
    {
        dst[count] = 0;
        return static_cast<int32_t>((count + 1) * 2);
    }
    return Convert<ToUTF16_t>(Utf8Source_t{next, end}, dst, room, flags, count);
}

int32_t Str_UTF16ToUTF8Impl(const char16_t* src, int32_t nCodePoints, char* dst, int32_t dstBytes,
                            uint32_t flags)
{
    if (nCodePoints < 0)
        nCodePoints = 0;
    if (dst && dstBytes < 1)
        return 0;
    if (!src)
    {
        if (dst)
            dst[0] = 0;
        return 0;
    }
    if (!dst || nCodePoints > kShortUnits)
        return Convert<ToUTF8_t>(Utf16Source_t{src, nCodePoints}, dst, dst ? dstBytes - 1 : 0, flags);
    // A short text goes a code point at a time without the careful path's set-up, as far as it
    // can.
    Utf16Source_t source{src, nCodePoints};
    const int32_t room = dstBytes - 1;
    int64_t count = 0;
    while (!source.Done() && ToUTF8_t::StepPlain<true>(source, dst, count, room))
    {
    }
    if (source.Done())
    {
        dst[count] = 0;
        return static_cast<int32_t>(count + 1);
    }
    return Convert<ToUTF8_t>(source, dst, room, flags, count);
}

void Utf_LimitRoad(EUtfRoad widest)
{
#if defined(VORL0_UTF_X86)
    g_RoadLimit.store(widest, std::memory_order_relaxed);
#else
    (void)widest;
#endif
}

EUtfRoad Utf_RoadInUse()
{
#if defined(VORL0_UTF_X86)
    return Road();
#else
    return EUtfRoad::Sse2;
#endif
}
