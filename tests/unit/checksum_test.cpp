/*
 * Tests the SHA-1, MD5 and CRC-32 routines against published vectors, against one another and,
 * when the host has zlib or OpenSSL, against those libraries. Helpers turn digests into lowercase
 * hex and build inputs from an arithmetic byte pattern or a seeded Mersenne Twister, so every run
 * sees the same bytes. SHA-1 tests also inspect CSHA1's state, bit count, buffer and workspace,
 * and the m_block pointer, which must point at its own workspace even after copies and moves. The
 * CRC-32 fixture swaps the global CPU record the checksum code reads, forcing the table path or
 * the carry-less path, and compares each with a bit-at-a-time reference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vorl0/checksum.h"
#include "vorl0/cpu.h"
#include "vorl0/cpu_internal.h"
#include "vorl0/platform.h"

#if defined(VORL0_HAVE_ZLIB)
#include <zlib.h>
#endif
#if defined(VORL0_HAVE_OPENSSL)
#include <openssl/evp.h>
#endif

namespace
{

std::string Hex(const uint8_t* bytes, size_t count)
{
    std::string text;
    // Two hex digits plus snprintf's terminator.
    char pair[3];
    for (size_t i = 0; i < count; ++i)
    {
        std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

std::vector<uint8_t> Pattern(size_t length)
{
    std::vector<uint8_t> bytes(length);
    // Byte i is the low eight bits of i*7+3: 3, 10, 17, and so on. Since 7 is odd, any 256
    // consecutive bytes are all different.
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

std::vector<uint8_t> RandomBytes(size_t length, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(length);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(random());
    return bytes;
}

std::string Sha1Hex(const uint8_t* data, size_t length)
{
    CSHA1 sha;
    SHA1_Init(&sha);
    SHA1_Update(&sha, data, static_cast<uint32_t>(length));
    // The 20-byte digest is read from m_digest after SHA1_Final.
    SHA1_Final(&sha);
    return Hex(sha.m_digest, 20);
}

std::string Md5Hex(const uint8_t* data, size_t length)
{
    uint8_t digest[16];
    MD5_HashBuffer(data, static_cast<uint32_t>(length), digest);
    return Hex(digest, 16);
}

// The CRC register one bit at a time, straight from the polynomial.
uint32_t BitwiseCrcRegister(uint32_t crc, const uint8_t* data, size_t length)
{
    // Reflected form: each byte is xored into the low end, and the register shifts right, xoring
    // in the polynomial whenever the bit shifted out is 1. No initial or final inversion is
    // applied, so callers do those themselves.
    for (size_t i = 0; i < length; ++i)
    {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
    }
    return crc;
}

// ---- SHA-1 ------------------------------------------------------------------------------------

TEST(Sha1, StandardVectors)
{
    struct Case
    {
        std::string message;
        const char* digest;
    };
    // The last case hashes a million 'a' bytes in one update, crossing many blocks.
    const Case cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Sha1Hex(reinterpret_cast<const uint8_t*>(c.message.data()), c.message.size()), c.digest)
            << c.message.size() << " bytes";
    }
}

TEST(Sha1, TailsAroundTheBlockEnd)
{
    struct Case
    {
        size_t length;
        const char* digest;
    };
    // Lengths around the 64-byte block. Up to 55 bytes, the padding byte and the 8-byte length fit
    // in the same block (55+1+8 = 64). From 56 to 63 they spill into another block, and 64, 119,
    // 120 and 128 repeat those edges one block later.
    const Case cases[] = {
        {55, "ddf57317ef34bfee3b6df83d359098930eb278bc"},  {56, "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},
        {63, "c55856749bef509bdfe6bfebfc7bf4e793e82132"},  {64, "bede92be29c3874e1b54ddc77988d606fc857a8e"},
        {65, "b05a80522b053d6dc7e0a517d0e70212c7dad11f"},  {119, "504e27376a6e0f0dba8295b85cb25dc4dfa17d23"},
        {120, "82134b02fb3f702491be9bed581eeab59334acb2"}, {128, "a09133e6730ffe899efb70204cb5646cd5dc24ee"},
    };
    for (const Case& c : cases)
    {
        const std::vector<uint8_t> data = Pattern(c.length);
        EXPECT_EQ(Sha1Hex(data.data(), data.size()), c.digest) << c.length << " bytes";
    }
}

TEST(Sha1, PiecesOfAnySizeGiveTheSameDigestAsOneUpdate)
{
    const std::vector<uint8_t> data = RandomBytes(5000, 1);
    const std::string whole = Sha1Hex(data.data(), data.size());
    std::mt19937 random(2);
    for (int round = 0; round < 50; ++round)
    {
        CSHA1 sha;
        SHA1_Init(&sha);
        size_t offset = 0;
        while (offset < data.size())
        {
            // Pieces of 0 to 199 bytes, empty ones included, enter the buffer at every fill level
            // and sometimes cross a block in one call. The min keeps the last piece inside the
            // data.
            const size_t piece = std::min<size_t>(random() % 200, data.size() - offset);
            SHA1_Update(&sha, data.data() + offset, static_cast<uint32_t>(piece));
            offset += piece;
        }
        SHA1_Final(&sha);
        ASSERT_EQ(Hex(sha.m_digest, 20), whole) << "round " << round;
    }
}

// SHA1_Update may take the processor's own instructions for whole blocks; it must leave the state
// and the workspace exactly as the step-by-step transform does.
TEST(Sha1, UpdateMatchesTheStepByStepTransform)
{
    const std::vector<uint8_t> data = RandomBytes(64 * 5, 3);
    CSHA1 updated;
    SHA1_Init(&updated);
    SHA1_Update(&updated, data.data(), static_cast<uint32_t>(data.size()));

    CSHA1 stepped;
    SHA1_Init(&stepped);
    // Applies the transform to each 64-byte block directly on the state, with no buffering,
    // counting or padding.
    for (size_t offset = 0; offset < data.size(); offset += 64)
        SHA1_Transform(&stepped, stepped.m_state, data.data() + offset);

    EXPECT_EQ(0, std::memcmp(updated.m_state, stepped.m_state, sizeof(updated.m_state)));
    EXPECT_EQ(0, std::memcmp(updated.m_workspace, stepped.m_workspace, sizeof(updated.m_workspace)));
    // The count is in bits: 5 blocks × 64 bytes × 8 = 2560, with nothing carried into the high
    // word.
    EXPECT_EQ(updated.m_count[0], 64u * 5 * 8);
    EXPECT_EQ(updated.m_count[1], 0u);
}

TEST(Sha1, FinalWipesEverythingButTheDigest)
{
    const std::vector<uint8_t> data = RandomBytes(150, 4);
    CSHA1 sha;
    // m_block already aliases m_workspace at construction, before SHA1_Init runs.
    EXPECT_EQ(sha.m_block, sha.m_workspace);
    SHA1_Init(&sha);
    SHA1_Update(&sha, data.data(), static_cast<uint32_t>(data.size()));
    SHA1_Final(&sha);

    // An all-zero block, used both as transform input and as the reference for the cleared fields.
    const uint8_t zeros[64] = {};
    EXPECT_EQ(0, std::memcmp(sha.m_state, zeros, sizeof(sha.m_state)));
    EXPECT_EQ(0, std::memcmp(sha.m_count, zeros, sizeof(sha.m_count)));
    EXPECT_EQ(0, std::memcmp(sha.m_buffer, zeros, sizeof(sha.m_buffer)));
    // The last message block's schedule is gone: the workspace holds that of a zero block.
    CSHA1 zeroBlock;
    uint32_t scratch[5] = {};
    // The transform writes its result into scratch, so only zeroBlock's workspace, the schedule of
    // a zero block, is compared.
    SHA1_Transform(&zeroBlock, scratch, zeros);
    EXPECT_EQ(0, std::memcmp(sha.m_workspace, zeroBlock.m_workspace, sizeof(sha.m_workspace)));
    EXPECT_EQ(Hex(sha.m_digest, 20), Sha1Hex(data.data(), data.size()));
}

// A copy of a running digest is a digest of its own: it works in its own workspace, so the two
// go on apart and either may end first (as in a container that moves its elements).
TEST(Sha1, ACopyWorksInItsOwnWorkspace)
{
    const std::vector<uint8_t> data = RandomBytes(300, 11);
    // Kept on the heap so it can be destroyed below while the assigned copy carries on.
    auto original = std::make_unique<CSHA1>();
    SHA1_Init(original.get());
    SHA1_Update(original.get(), data.data(), 100);

    CSHA1 copied(*original);
    CSHA1 assigned;
    assigned = *original;
    // After copy construction and copy assignment, each object's m_block must point at its own
    // workspace, not at the source's.
    ASSERT_EQ(copied.m_block, copied.m_workspace);
    ASSERT_EQ(assigned.m_block, assigned.m_workspace);
    ASSERT_EQ(original->m_block, original->m_workspace);

    uint8_t schedule[64];
    // A snapshot of the original's workspace shows that finishing the copy writes nothing into it.
    std::memcpy(schedule, original->m_workspace, sizeof(schedule));
    SHA1_Update(&copied, data.data() + 100, 200);
    SHA1_Final(&copied);
    EXPECT_EQ(0, std::memcmp(original->m_workspace, schedule, sizeof(schedule)));
    EXPECT_EQ(Hex(copied.m_digest, 20), Sha1Hex(data.data(), 300));

    // The source is gone before the assigned copy resumes, so that copy must finish using only its
    // own storage.
    original.reset();
    SHA1_Update(&assigned, data.data() + 100, 50);
    SHA1_Final(&assigned);
    EXPECT_EQ(Hex(assigned.m_digest, 20), Sha1Hex(data.data(), 150));

    std::vector<CSHA1> digests(1);
    SHA1_Init(&digests[0]);
    SHA1_Update(&digests[0], data.data(), 70);
    for (int i = 0; i < 8; ++i)
        digests.emplace_back(); // moves the first one each time the vector grows
    SHA1_Update(&digests[0], data.data() + 70, 100);
    SHA1_Final(&digests[0]);
    // After the reallocations, element 0 is a moved object, and its m_block still points at its
    // own workspace.
    EXPECT_EQ(digests[0].m_block, digests[0].m_workspace);
    EXPECT_EQ(Hex(digests[0].m_digest, 20), Sha1Hex(data.data(), 170));
}

TEST(Sha1, BitCountCarriesIntoTheHighWord)
{
    CSHA1 sha;
    SHA1_Init(&sha);
    // Eight bits short of wrapping. One more byte adds 8 bits, taking the low word to 0 and
    // carrying 1 into m_count[1].
    sha.m_count[0] = 0xFFFFFFF8u;
    const uint8_t byte = 0;
    SHA1_Update(&sha, &byte, 1);
    EXPECT_EQ(sha.m_count[0], 0u);
    EXPECT_EQ(sha.m_count[1], 1u);
}

// One update of nearly 4 GiB into a partly filled buffer: the bytes held and the new length
// together pass 32 bits, which must not read as a short update into the 64-byte buffer.
TEST(Sha1, UpdateWhoseEndPassesThirtyTwoBits)
{
    constexpr uint32_t kLength = 0xFFFFFFC1; // with the 63 bytes before it, 2^32 bytes
    const void* zeros = Plat_VirtualAlloc(nullptr, kLength, 3, 1, 0); // reserved, committed, read-only
    if (!zeros)
        GTEST_SKIP() << "no room for 4 GiB of zero pages";
    const std::string text(63, 'a');
    CSHA1 sha;
    SHA1_Init(&sha);
    SHA1_Update(&sha, reinterpret_cast<const uint8_t*>(text.data()), 63);
    SHA1_Update(&sha, static_cast<const uint8_t*>(zeros), kLength);
    // 2^32 bytes are 2^35 bits, so the low word wraps to 0 and the high word holds 2^35 / 2^32 =
    // 8.
    EXPECT_EQ(sha.m_count[0], 0u);
    EXPECT_EQ(sha.m_count[1], 8u);
    SHA1_Final(&sha);
    Plat_VirtualFree(const_cast<void*>(zeros), 0, 8);
    EXPECT_EQ(Hex(sha.m_digest, 20), "c951c0867eefddd3ed4671e6793e3240a63e381a");
}

// ---- MD5 --------------------------------------------------------------------------------------

TEST(Md5, StandardVectors)
{
    struct Case
    {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Md5Hex(reinterpret_cast<const uint8_t*>(c.message.data()), c.message.size()), c.digest)
            << c.message.size() << " bytes";
    }
}

TEST(Md5, TailsThatFitOneBlockAndTailsThatNeedTwo)
{
    struct Case
    {
        size_t length;
        const char* digest;
    };
    // The same block-edge lengths as for SHA-1. MD5 also pads with one byte and an 8-byte length
    // in 64-byte blocks, so 55 bytes fit one block and 56 need two.
    const Case cases[] = {
        {55, "52c0e574e1198de5fe3f8f11440dcb1b"},  {56, "46c9907fc908ee68b1e7b8e71286a518"},
        {63, "a62f6d59e837867693f042f5b8f5a236"},  {64, "7160b8fb5e9e4023d549c3971fbaeead"},
        {65, "70bd662e7aefbda85a0f7244167b7897"},  {119, "e84905d4214f4d1ca56c2cdcc152b143"},
        {120, "e3eb5a6c8669ea01a8c185b8abc8a5dc"}, {128, "10b2da1a82f16d99a81a7203fe9f02cb"},
    };
    for (const Case& c : cases)
    {
        const std::vector<uint8_t> data = Pattern(c.length);
        EXPECT_EQ(Md5Hex(data.data(), data.size()), c.digest) << c.length << " bytes";
    }
}

// ---- CRC-32 -------------------------------------------------------------------------------------

// Puts a CPU record with or without the carry-less path's features behind CRC-32.
class Crc32 : public testing::Test
{
protected:
    // Saves the global CPU record so each test may replace it. TearDown restores it, keeping later
    // tests on the original record.
    void SetUp() override { m_pSaved = g_pChecksumCpuInfo; }
    void TearDown() override { g_pChecksumCpuInfo = m_pSaved; }

    // Asks the real processor, through CpuInfo_Build, whether it has both carry-less multiply and
    // SSE4.1. Tests skip the carry-less path when it does not.
    static bool ProcessorHasClmul()
    {
        const CpuInfo_t* real = CpuInfo_Build();
        return (real->m_Features[1] & CPU_FEATURE1_PCLMULQDQ) && (real->m_Features[1] & CPU_FEATURE1_SSE41);
    }

    // Points the checksum code at m_Record. All features are cleared for the table path, while
    // SSE2, SSE4.2 and PCLMULQDQ are set for the carry-less path. The record is a fixture member,
    // so it stays valid until TearDown restores the saved pointer.
    void UseCarrylessPath(bool carryless)
    {
        m_Record = {};
        if (carryless)
        {
            m_Record.m_Features[0] = CPU_FEATURE0_SSE2;
            m_Record.m_Features[1] = CPU_FEATURE1_SSE42 | CPU_FEATURE1_PCLMULQDQ;
        }
        g_pChecksumCpuInfo = &m_Record;
    }

    // Runs CRC32_ProcessBuffer on a local copy of the register and returns it, with no inversion,
    // so it compares directly with BitwiseCrcRegister.
    uint32_t Register(uint32_t crc, const uint8_t* data, size_t length)
    {
        CRC32_ProcessBuffer(&crc, data, static_cast<int32_t>(length));
        return crc;
    }

    const CpuInfo_t* m_pSaved = nullptr;
    CpuInfo_t m_Record = {};
};

TEST_F(Crc32, CheckValueOnBothPaths)
{
    const char* text = "123456789";
    const auto* data = reinterpret_cast<const uint8_t*>(text);
    for (bool carryless : {false, true})
    {
        if (carryless && !ProcessorHasClmul())
            continue;
        UseCarrylessPath(carryless);
        // Starting from all ones and inverting at the end, "123456789" gives the standard check
        // value 0xCBF43926.
        EXPECT_EQ(~Register(0xFFFFFFFF, data, 9), 0xCBF43926u);
    }
    // The table functions work in inverted form. Passing 0 starts the register at all ones, and
    // the value returned is already the final CRC.
    EXPECT_EQ(CRC32_ProcessBufferTable(data, 9, 0), 0xCBF43926u);
    EXPECT_EQ(CRC32_ProcessBufferTableThunk(data, 9, 0), 0xCBF43926u);
}

TEST_F(Crc32, EveryLengthAndMisalignedStartAgreesWithTheBitwiseRegister)
{
    const std::vector<uint8_t> data = RandomBytes(300 + 16, 5);
    const bool clmul = ProcessorHasClmul();
    // Starts at each offset 0 to 15, so the data is misaligned for 16-byte loads, and lengths 0 to
    // 300 cover short tails and the bulk loop. The 16 extra bytes leave 300 bytes after every
    // start.
    for (size_t start = 0; start < 16; ++start)
    {
        for (size_t length = 0; length <= 300; ++length)
        {
            const uint8_t* p = data.data() + start;
            const uint32_t expected = BitwiseCrcRegister(0x12345678, p, length);
            UseCarrylessPath(false);
            ASSERT_EQ(Register(0x12345678, p, length), expected)
                << "table, start " << start << " length " << length;
            // The table function takes and returns the inverted register, so the seed is inverted
            // going in and the result coming out.
            ASSERT_EQ(~CRC32_ProcessBufferTable(p, length, ~0x12345678u), expected);
            if (!clmul)
                continue;
            UseCarrylessPath(true);
            ASSERT_EQ(Register(0x12345678, p, length), expected)
                << "clmul, start " << start << " length " << length;
            // The direct carry-less call is made only for lengths of at least 64 that are
            // multiples of 16, e.g. 64, 80 and so on up to 288.
            if (length >= 64 && length % 16 == 0)
            {
                ASSERT_EQ(CRC32_ProcessBufferClmul(p, length, 0x12345678), expected) << length;
            }
        }
    }
}

TEST_F(Crc32, SplittingAcrossPathsGivesTheSameRegister)
{
    const std::vector<uint8_t> data = RandomBytes(4096, 6);
    // The bitwise reference over the whole buffer. Each round must reach it by feeding random
    // pieces of 0 to 299 bytes through the chosen path.
    const uint32_t whole = BitwiseCrcRegister(0xFFFFFFFF, data.data(), data.size());
    std::mt19937 random(7);
    for (bool carryless : {false, true})
    {
        if (carryless && !ProcessorHasClmul())
            continue;
        UseCarrylessPath(carryless);
        for (int round = 0; round < 40; ++round)
        {
            uint32_t crc = 0xFFFFFFFF;
            size_t offset = 0;
            while (offset < data.size())
            {
                const size_t piece = std::min<size_t>(random() % 300, data.size() - offset);
                CRC32_ProcessBuffer(&crc, data.data() + offset, static_cast<int32_t>(piece));
                offset += piece;
            }
            ASSERT_EQ(crc, whole) << "round " << round;
        }
    }
}

// The length is a signed count: a negative one must not be read as a huge buffer.
TEST_F(Crc32, EmptyAndNegativeLengthsLeaveTheRegisterAlone)
{
    const uint8_t byte = 0x5A;
    for (bool carryless : {false, true})
    {
        UseCarrylessPath(carryless);
        // INT32_MIN is the most negative count, which has no positive counterpart.
        for (int32_t length : {0, -1, -64, INT32_MIN})
        {
            uint32_t crc = 0xDEADBEEF;
            CRC32_ProcessBuffer(&crc, &byte, length);
            EXPECT_EQ(crc, 0xDEADBEEFu) << length;
        }
        uint32_t crc = 0xDEADBEEF;
        // A null pointer with length 0 must leave the register unchanged.
        CRC32_ProcessBuffer(&crc, nullptr, 0);
        EXPECT_EQ(crc, 0xDEADBEEFu);
    }
}

TEST_F(Crc32, WithoutACpuRecordTheTablePathRuns)
{
    // With no record at all, CRC32_ProcessBuffer must still produce the table result; TearDown
    // restores the saved record.
    g_pChecksumCpuInfo = nullptr;
    const std::vector<uint8_t> data = RandomBytes(1000, 8);
    EXPECT_EQ(Register(0xFFFFFFFF, data.data(), data.size()),
              BitwiseCrcRegister(0xFFFFFFFF, data.data(), data.size()));
}

// ---- beside the system's own libraries (host) -----------------------------------------------------

#if defined(VORL0_HAVE_ZLIB)
TEST_F(Crc32, RandomBuffersMatchZlib)
{
    std::mt19937 random(9);
    for (int round = 0; round < 200; ++round)
    {
        // Lengths from 0 to 19999, each with data seeded by its round number.
        const size_t length = random() % 20000;
        const std::vector<uint8_t> data = RandomBytes(length, static_cast<uint32_t>(round));
        // zlib's crc32 applies the initial and final inversion itself, so it matches the inverted
        // register started at all ones.
        const uint32_t expected =
            static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
        for (bool carryless : {false, true})
        {
            if (carryless && !ProcessorHasClmul())
                continue;
            UseCarrylessPath(carryless);
            ASSERT_EQ(~Register(0xFFFFFFFF, data.data(), data.size()), expected) << length;
        }
    }
}
#endif

#if defined(VORL0_HAVE_OPENSSL)
std::string OpenSslHex(const EVP_MD* type, const std::vector<uint8_t>& data)
{
    uint8_t digest[EVP_MAX_MD_SIZE];
    // EVP_Digest stores the digest length here: 20 bytes for SHA-1, 16 for MD5.
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &size, type, nullptr), 1);
    return Hex(digest, size);
}

TEST(Digests, RandomBuffersMatchOpenSsl)
{
    std::mt19937 random(10);
    for (int round = 0; round < 200; ++round)
    {
        const size_t length = random() % 20000;
        const std::vector<uint8_t> data = RandomBytes(length, static_cast<uint32_t>(round + 1000));
        ASSERT_EQ(Sha1Hex(data.data(), data.size()), OpenSslHex(EVP_sha1(), data)) << length;
        ASSERT_EQ(Md5Hex(data.data(), data.size()), OpenSslHex(EVP_md5(), data)) << length;
    }
}
#endif

} // namespace
