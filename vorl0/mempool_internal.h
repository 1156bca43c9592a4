// The pool module's at-exit teardown of a table that nothing in the library builds, kept for its
// source and its tests.
#pragma once

#include <cstdint>

#include "vorl0/vorl0_api.h"

// ---- the array-based pool variant ----------------------------------------------------------
// It exists only inside a lazily built static table that nothing in this library builds; the
// teardown at exit frees one when somebody did.

struct PoolArrayBlob_t
{
    uint32_t m_nBytes;
    void* m_pMemory;
};

struct PoolArrayEntry_t
{
    uint32_t m_nFirst; // kPoolArrayEntryFree when the entry is free
    uint32_t m_nSecond;
};

inline constexpr uint32_t kPoolArrayEntryFree = 0x80000000;
// Bit 30 of the blob array's grow word: the array is virtual memory.
inline constexpr uint32_t kPoolArrayVirtualBlobArray = 1u << 30;

struct MemoryPoolTable_t
{
    void* m_pOwnedBuffer;
    PoolArrayEntry_t* m_pEntries; // owned
    int32_t m_nEntries;
    uint8_t m_nBlobMode; // 0 allocator, 1 virtual memory, other values: not freed
    PoolArrayBlob_t* m_pBlobs;
    int32_t m_nBlobs;
    uint32_t m_nBlobArrayGrowWord;
};

// Null unless somebody builds the table; the at-exit teardown frees it and clears the pointer.
extern VORL0_API MemoryPoolTable_t* g_pMemoryPoolTable;

// Frees the table's buffers, blobs and the table itself (allocator memory).
VORL0_API void MemoryPoolTable_Destroy(MemoryPoolTable_t* table);
