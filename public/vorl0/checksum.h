// Message digests and checksums: SHA-1 with incremental update, one-shot MD5, and an incremental
// CRC-32 (the reflected IEEE 802.3 polynomial) that runs on carry-less multiplication where the
// processor has it and on slicing-by-16 tables otherwise. All follow their published standards
// bit for bit and are reentrant; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorl0/vorl0_api.h"

// ---- SHA-1 ----------------------------------------------------------------------------------

// One SHA-1 computation. m_block points at m_workspace from construction on; m_count is the
// message length in bits, low word first. After SHA1_Final the digest is in m_digest and the
// state, count and buffer are wiped.
class VORL0_API CSHA1
{
public:
    CSHA1();
    // A copy carries on the same digest in a workspace of its own.
    CSHA1(const CSHA1& other);
    CSHA1& operator=(const CSHA1& other);
    virtual ~CSHA1();

    uint32_t m_state[5];
    uint32_t m_count[2];
    uint8_t m_buffer[64];
    uint8_t m_digest[20];
    // The 16-word message schedule of the last block transformed, in host byte order.
    uint8_t m_workspace[64];
    uint8_t* m_block;
};

VORL0_API void SHA1_Init(CSHA1* ctx);
VORL0_API void SHA1_Update(CSHA1* ctx, const uint8_t* data, uint32_t length);
VORL0_API void SHA1_Final(CSHA1* ctx);
// One compression of a 64-byte block into state, through ctx's workspace.
VORL0_API void SHA1_Transform(CSHA1* ctx, uint32_t state[5], const uint8_t block[64]);

// ---- CRC-32 ---------------------------------------------------------------------------------

// Advances the raw CRC register *crc over length bytes: no initial value, no final complement
// (start at 0xFFFFFFFF and complement the result for the conventional CRC-32). A length below 1
// reads nothing and leaves the register as it is.
VORL0_API void CRC32_ProcessBuffer(uint32_t* crc, const void* data, int32_t length);

// The carry-less-multiplication path on the raw register; length is a multiple of 16 and at
// least 64. Needs PCLMULQDQ and SSE4.1.
VORL0_API uint32_t CRC32_ProcessBufferClmul(const void* data, size_t length, uint32_t crcRegister);

// The slicing-by-16 path in the conventional form: crc is complemented on entry and the result
// on exit.
VORL0_API uint32_t CRC32_ProcessBufferTable(const void* data, size_t length, uint32_t crc);
VORL0_API uint32_t CRC32_ProcessBufferTableThunk(const void* data, size_t length, uint32_t crc);

// ---- MD5 ------------------------------------------------------------------------------------

// One-shot MD5; the digest is the four chaining words in little-endian order.
VORL0_API void MD5_HashBuffer(const void* data, uint32_t length, uint8_t digest[16]);
// One compression of a 64-byte block (sixteen little-endian words) into state.
VORL0_API void MD5_Transform(uint32_t state[4], const uint32_t block[16]);
