// SHA-1, CRC-32 and MD5.
#include "vorl0/checksum.h"

#include <immintrin.h>

#include <array>
#include <cstring>
#include <utility>

#include "vorl0/cpu.h"
#include "vorl0/cpu_internal.h"
#include "vorl0/os/os.h"

namespace
{
inline uint32_t RotateLeft(uint32_t value, int bits)
{
    return (value << bits) | (value >> (32 - bits));
}

inline uint32_t LoadLittleEndian32(const uint8_t* bytes)
{
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}
} // namespace

// ---- SHA-1 ----------------------------------------------------------------------------------

bool g_bChecksumShaExtensions = false;

bool Checksum_DetectShaExtensions()
{
    uint32_t regs[4];
    os::Cpuid(0, 0, regs);
    if (regs[0] < 7)
        return false;
    os::Cpuid(1, 0, regs);
    const bool ssse3 = regs[2] & (1u << 9);
    const bool sse41 = regs[2] & (1u << 19);
    os::Cpuid(7, 0, regs);
    return ssse3 && sse41 && (regs[1] & (1u << 29));
}

namespace
{

// The ring of schedule words: word i lives in slot i mod 16.
struct ShaRing_t
{
    uint32_t* w;
    uint32_t Blend(int i)
    {
        const uint32_t value =
            RotateLeft(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
        w[i & 15] = value;
        return value;
    }
};

// Twenty steps of one kind. Steps 0-15 read their word from the block (big-endian on first use).
template <int kKind>
inline void ShaSteps(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, ShaRing_t ring,
                     int first)
{
    constexpr uint32_t kConstants[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
    for (int i = first; i < first + 20; ++i)
    {
        uint32_t word;
        if (i < 16)
            word = ring.w[i] = __builtin_bswap32(ring.w[i]);
        else
            word = ring.Blend(i);
        uint32_t f;
        if constexpr (kKind == 0)
            f = d ^ (b & (c ^ d));
        else if constexpr (kKind == 2)
            f = (b & c) | (d & (b | c));
        else
            f = b ^ c ^ d;
        const uint32_t t = RotateLeft(a, 5) + f + e + word + kConstants[kKind];
        e = d;
        d = c;
        c = RotateLeft(b, 30);
        b = a;
        a = t;
    }
}

// SHA-NI: four steps per instruction. On entry to group i, next holds E plus schedule vector
// M(i). The group finishes M(i+1), derives the next group's E plus M(i+1) from the working
// variables it starts from, runs its four steps in place, and starts the later vectors: M(i+2)
// takes M(i) in and M(i+3) is begun. After the last group, start holds the variables it started
// from.
template <int kGroup>
__attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline void
ShaNiGroup(__m128i& abcd, __m128i& next, __m128i& start, __m128i* message)
{
    const __m128i current = message[kGroup & 3];
    if constexpr (kGroup >= 3 && kGroup <= 18)
        message[(kGroup + 1) & 3] = _mm_sha1msg2_epu32(message[(kGroup + 1) & 3], current);
    start = abcd;
    __m128i following = next;
    if constexpr (kGroup < 19)
        following = _mm_sha1nexte_epu32(start, message[(kGroup + 1) & 3]);
    abcd = _mm_sha1rnds4_epu32(abcd, next, kGroup / 5);
    next = following;
    if constexpr (kGroup >= 1 && kGroup <= 16)
        message[(kGroup + 3) & 3] = _mm_sha1msg1_epu32(message[(kGroup + 3) & 3], current);
    if constexpr (kGroup >= 2 && kGroup <= 17)
        message[(kGroup + 2) & 3] = _mm_xor_si128(message[(kGroup + 2) & 3], current);
}

template <int... kGroups>
__attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline void
ShaNiGroups(__m128i& abcd, __m128i& next, __m128i& start, __m128i* message,
            std::integer_sequence<int, kGroups...>)
{
    (ShaNiGroup<kGroups>(abcd, next, start, message), ...);
}

// A block's sixteen words, big-endian, four to a vector with the first word highest.
__attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline void ShaNiLoad(const uint8_t* block,
                                                                                 __m128i* words)
{
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
    for (int i = 0; i < 4; ++i)
        words[i] =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), byteSwap);
}

// With schedule given, the last block's words 64-79 are left there as the step-by-step ring holds
// them; they are the last four schedule vectors, each in reverse word order.
__attribute__((target("sha,sse4.1,ssse3"))) void ShaNiBlocks(uint32_t state[5], const uint8_t* data,
                                                             size_t blocks, uint8_t* schedule)
{
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    __m128i message[4];
    for (; blocks; --blocks, data += 64)
    {
        const __m128i savedAbcd = abcd;
        const __m128i savedE = e;
        ShaNiLoad(data, message);
        __m128i next = _mm_add_epi32(e, message[0]);
        __m128i start;
        ShaNiGroups(abcd, next, start, message, std::make_integer_sequence<int, 20>());
        e = _mm_sha1nexte_epu32(start, savedE);
        abcd = _mm_add_epi32(abcd, savedAbcd);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
    if (schedule)
    {
        for (int i = 0; i < 4; ++i)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(schedule + 16 * i),
                             _mm_shuffle_epi32(message[i], 0x1B));
    }
}

// Whole blocks, on the processor's own instructions where it has them. With keepSchedule the
// workspace ends as the step-by-step transform leaves it.
void ShaBlocks(CSHA1* ctx, const uint8_t* data, size_t blocks, bool keepSchedule)
{
    if (!g_bChecksumShaExtensions)
    {
        for (; blocks; --blocks, data += 64)
            SHA1_Transform(ctx, ctx->m_state, data);
        return;
    }
    ShaNiBlocks(ctx->m_state, data, blocks, keepSchedule ? ctx->m_block : nullptr);
}

// SHA1_Update's steps; Final has no use for the schedule, which it wipes.
void ShaUpdate(CSHA1* ctx, const uint8_t* data, uint32_t length, bool keepSchedule)
{
    uint32_t j = (ctx->m_count[0] >> 3) & 63;
    const uint32_t bits = length << 3;
    ctx->m_count[0] += bits;
    if (ctx->m_count[0] < bits)
        ++ctx->m_count[1];
    ctx->m_count[1] += length >> 29;

    uint32_t i = 0;
    // In 64 bits: a length near 4 GiB added to the bytes held must not wrap to a short update.
    if (uint64_t{j} + length >= 64)
    {
        i = 64 - j;
        std::memcpy(ctx->m_buffer + j, data, i);
        ShaBlocks(ctx, ctx->m_buffer, 1, keepSchedule);
        const uint32_t blocks = (length - i) / 64;
        if (blocks)
            ShaBlocks(ctx, data + i, blocks, keepSchedule);
        i += blocks * 64;
        j = 0;
    }
    if (length > i)
        std::memcpy(ctx->m_buffer + j, data + i, length - i);
}
} // namespace

CSHA1::CSHA1() : m_block(m_workspace) {}

// m_block must keep pointing at this object's own workspace, never at the one copied from.
CSHA1::CSHA1(const CSHA1& other) : m_block(m_workspace)
{
    *this = other;
}

CSHA1& CSHA1::operator=(const CSHA1& other)
{
    if (this == &other)
        return *this;
    std::memcpy(m_state, other.m_state, sizeof(m_state));
    std::memcpy(m_count, other.m_count, sizeof(m_count));
    std::memcpy(m_buffer, other.m_buffer, sizeof(m_buffer));
    std::memcpy(m_digest, other.m_digest, sizeof(m_digest));
    std::memcpy(m_workspace, other.m_block, sizeof(m_workspace));
    return *this;
}

CSHA1::~CSHA1() = default;

void SHA1_Init(CSHA1* ctx)
{
    ctx->m_state[0] = 0x67452301;
    ctx->m_state[1] = 0xEFCDAB89;
    ctx->m_state[2] = 0x98BADCFE;
    ctx->m_state[3] = 0x10325476;
    ctx->m_state[4] = 0xC3D2E1F0;
    ctx->m_count[0] = 0;
    ctx->m_count[1] = 0;
}

void SHA1_Transform(CSHA1* ctx, uint32_t state[5], const uint8_t block[64])
{
    std::memcpy(ctx->m_block, block, 64);
    ShaRing_t ring{reinterpret_cast<uint32_t*>(ctx->m_block)};
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    ShaSteps<0>(a, b, c, d, e, ring, 0);
    ShaSteps<1>(a, b, c, d, e, ring, 20);
    ShaSteps<2>(a, b, c, d, e, ring, 40);
    ShaSteps<3>(a, b, c, d, e, ring, 60);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void SHA1_Update(CSHA1* ctx, const uint8_t* data, uint32_t length)
{
    ShaUpdate(ctx, data, length, true);
}

void SHA1_Final(CSHA1* ctx)
{
    // 0x80, zeros up to 448 bits modulo 512, then the bit count as it stood, high word first,
    // both big-endian: fed in one update, the same bytes as one at a time.
    uint8_t padding[64 + 8] = {0x80};
    const uint32_t used = (ctx->m_count[0] >> 3) & 63;
    const uint32_t zeros = (used < 56 ? 55 : 119) - used;
    uint8_t* count = padding + 1 + zeros;
    for (int i = 0; i < 8; ++i)
        count[i] = static_cast<uint8_t>(ctx->m_count[i < 4 ? 1 : 0] >> ((3 - (i & 3)) * 8));
    ShaUpdate(ctx, padding, 1 + zeros + 8, false);
    for (int i = 0; i < 20; ++i)
        ctx->m_digest[i] = static_cast<uint8_t>(ctx->m_state[i >> 2] >> ((3 - (i & 3)) * 8));

    // Leave nothing of the message behind. The last block's schedule goes too: one more transform
    // of the zeroed buffer would leave the schedule of a zero block, which is all zeros.
    std::memset(ctx->m_buffer, 0, sizeof(ctx->m_buffer));
    std::memset(ctx->m_state, 0, sizeof(ctx->m_state));
    std::memset(ctx->m_count, 0, sizeof(ctx->m_count));
    std::memset(ctx->m_block, 0, sizeof(ctx->m_workspace));
}

// ---- CRC-32 ---------------------------------------------------------------------------------

const CpuInfo_t* g_pChecksumCpuInfo = nullptr;

namespace
{
using CrcTables_t = std::array<std::array<uint32_t, 256>, 16>;

constexpr CrcTables_t MakeCrcTables()
{
    CrcTables_t tables{};
    for (uint32_t i = 0; i < 256; ++i)
    {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit)
            r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1)));
        tables[0][i] = r;
    }
    for (int k = 1; k < 16; ++k)
    {
        for (uint32_t i = 0; i < 256; ++i)
            tables[k][i] = (tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFF];
    }
    return tables;
}
constexpr CrcTables_t kCrcTables = MakeCrcTables();

// Byte k of a 16-byte step indexes table 15 - k.
inline uint32_t CrcStep16(uint32_t r, const uint8_t* p)
{
    const uint32_t w0 = LoadLittleEndian32(p) ^ r;
    const uint32_t w1 = LoadLittleEndian32(p + 4);
    const uint32_t w2 = LoadLittleEndian32(p + 8);
    const uint32_t w3 = LoadLittleEndian32(p + 12);
    return kCrcTables[15][w0 & 0xFF] ^ kCrcTables[14][(w0 >> 8) & 0xFF] ^ kCrcTables[13][(w0 >> 16) & 0xFF] ^
           kCrcTables[12][w0 >> 24] ^ kCrcTables[11][w1 & 0xFF] ^ kCrcTables[10][(w1 >> 8) & 0xFF] ^
           kCrcTables[9][(w1 >> 16) & 0xFF] ^ kCrcTables[8][w1 >> 24] ^ kCrcTables[7][w2 & 0xFF] ^
           kCrcTables[6][(w2 >> 8) & 0xFF] ^ kCrcTables[5][(w2 >> 16) & 0xFF] ^ kCrcTables[4][w2 >> 24] ^
           kCrcTables[3][w3 & 0xFF] ^ kCrcTables[2][(w3 >> 8) & 0xFF] ^ kCrcTables[1][(w3 >> 16) & 0xFF] ^
           kCrcTables[0][w3 >> 24];
}

bool CrcCanUseClmul(const CpuInfo_t* info)
{
    return info && (info->m_Features[0] & CPU_FEATURE0_SSE2) && (info->m_Features[1] & CPU_FEATURE1_SSE42) &&
           (info->m_Features[1] & CPU_FEATURE1_PCLMULQDQ);
}
} // namespace

uint32_t CRC32_ProcessBufferTable(const void* data, size_t length, uint32_t crc)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t r = ~crc;
    for (; length >= 64; length -= 64, p += 64)
    {
        r = CrcStep16(r, p);
        r = CrcStep16(r, p + 16);
        r = CrcStep16(r, p + 32);
        r = CrcStep16(r, p + 48);
    }
    for (; length; --length, ++p)
        r = (r >> 8) ^ kCrcTables[0][(r ^ *p) & 0xFF];
    return ~r;
}

uint32_t CRC32_ProcessBufferTableThunk(const void* data, size_t length, uint32_t crc)
{
    return CRC32_ProcessBufferTable(data, length, crc);
}

namespace
{
__attribute__((target("pclmul,sse4.1"), always_inline)) inline __m128i ClmulLoad(const uint8_t* at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Folds a lane forward: its low half times the first constant, its high half times the second.
__attribute__((target("pclmul,sse4.1"), always_inline)) inline __m128i
ClmulFold(__m128i lane, __m128i constants, __m128i next)
{
    const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
    const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}
} // namespace

__attribute__((target("pclmul,sse4.1"))) uint32_t CRC32_ProcessBufferClmul(const void* data, size_t length,
                                                                           uint32_t crcRegister)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    __m128i x1 = _mm_xor_si128(ClmulLoad(p), _mm_cvtsi32_si128(static_cast<int>(crcRegister)));
    __m128i x2 = ClmulLoad(p + 16);
    __m128i x3 = ClmulLoad(p + 32);
    __m128i x4 = ClmulLoad(p + 48);
    p += 64;
    length -= 64;

    const __m128i by512 = _mm_set_epi64x(0x1C6E41596LL, 0x154442BD4LL);
    for (; length >= 64; length -= 64, p += 64)
    {
        x1 = ClmulFold(x1, by512, ClmulLoad(p));
        x2 = ClmulFold(x2, by512, ClmulLoad(p + 16));
        x3 = ClmulFold(x3, by512, ClmulLoad(p + 32));
        x4 = ClmulFold(x4, by512, ClmulLoad(p + 48));
    }

    const __m128i by128 = _mm_set_epi64x(0x0CCAA009ELL, 0x1751997D0LL);
    x1 = ClmulFold(x1, by128, x2);
    x1 = ClmulFold(x1, by128, x3);
    x1 = ClmulFold(x1, by128, x4);
    for (; length >= 16; length -= 16, p += 16)
        x1 = ClmulFold(x1, by128, ClmulLoad(p));

    // 128 bits to 64: the low half times the second constant, added to the high half.
    const __m128i low32 = _mm_set_epi32(0, -1, 0, -1);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, by128, 0x10));
    // 64 bits to 32 bits and a carry: the low word times x^64 mod P.
    const __m128i by64 = _mm_set_epi64x(0, 0x163CD6124LL);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, low32), by64, 0x00));

    // Barrett reduction with the polynomial (low) and its reciprocal (high).
    const __m128i barrett = _mm_set_epi64x(0x1F7011641LL, 0x1DB710641LL);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

void CRC32_ProcessBuffer(uint32_t* crc, const void* data, int32_t length)
{
    // The count is signed; a negative one has nothing to read.
    if (length <= 0)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t remaining = static_cast<size_t>(length);
    if (remaining >= 64 && CrcCanUseClmul(g_pChecksumCpuInfo))
    {
        const size_t folded = remaining & ~size_t{15};
        *crc = CRC32_ProcessBufferClmul(p, folded, *crc);
        p += folded;
        remaining -= folded;
        if (!remaining)
            return;
    }
    *crc = ~CRC32_ProcessBufferTable(p, remaining, ~*crc);
}

// ---- MD5 ------------------------------------------------------------------------------------

namespace
{
// The sine-derived constants: floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t kMd5Sine[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391,
};
constexpr int kMd5Shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Step i of 64; the four working variables rotate through a, b, c, d.
template <int kStep>
inline __attribute__((always_inline)) void Md5Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d,
                                                   const uint32_t* block)
{
    constexpr int kRound = kStep / 16;
    constexpr int kWord = kRound == 0   ? kStep
                          : kRound == 1 ? (5 * kStep + 1) & 15
                          : kRound == 2 ? (3 * kStep + 5) & 15
                                        : (7 * kStep) & 15;
    // Everything that does not wait for b first, so the chain through b stays short.
    uint32_t t = a + block[kWord] + kMd5Sine[kStep];
    if constexpr (kRound == 0)
        t += d ^ (b & (c ^ d));
    else if constexpr (kRound == 1)
        t += (c & ~d) + (b & d); // the two halves of (b & d) | (c & ~d) never overlap
    else if constexpr (kRound == 2)
        t += b ^ c ^ d;
    else
        t += c ^ (b | ~d);
    a = b + RotateLeft(t, kMd5Shift[kRound][kStep & 3]);
}

template <int... kQuads>
inline __attribute__((always_inline)) void Md5Steps(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d,
                                                    const uint32_t* block,
                                                    std::integer_sequence<int, kQuads...>)
{
    ((Md5Step<4 * kQuads>(a, b, c, d, block), Md5Step<4 * kQuads + 1>(d, a, b, c, block),
      Md5Step<4 * kQuads + 2>(c, d, a, b, block), Md5Step<4 * kQuads + 3>(b, c, d, a, block)),
     ...);
}
} // namespace

void MD5_Transform(uint32_t state[4], const uint32_t block[16])
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    Md5Steps(a, b, c, d, block, std::make_integer_sequence<int, 16>());
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5_HashBuffer(const void* data, uint32_t length, uint8_t digest[16])
{
    uint32_t state[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
    const uint32_t count[2] = {length << 3, length >> 29};
    uint32_t block[16];
    uint8_t* bytes = reinterpret_cast<uint8_t*>(block);

    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (uint32_t blocks = length / 64; blocks; --blocks, p += 64)
    {
        std::memcpy(block, p, 64);
        MD5_Transform(state, block);
    }

    const uint32_t r = length & 63;
    if (r)
        std::memcpy(bytes, p, r);
    bytes[r] = 0x80;
    if (r >= 56)
    {
        std::memset(bytes + r + 1, 0, 63 - r);
        MD5_Transform(state, block);
        std::memset(bytes, 0, 56);
    }
    else
    {
        std::memset(bytes + r + 1, 0, 55 - r);
    }
    block[14] = count[0];
    block[15] = count[1];
    MD5_Transform(state, block);
    std::memcpy(digest, state, 16);
}
