// The thread module's own pieces: the table lock, the small-id allocator and the start record,
// shared by its source and the tests that drive them.
#pragma once

#include <cstdint>

#include "vorl0/threadtools_thread.h"

// The lock of the record and hook lists (which lie beside it) and of every hook call.
struct CThreadTable
{
    CThreadOwnedSpinLock m_Lock;
    uint64_t m_nReserved;
};

// Small ids: bit 0 of the bitmap stays set, so the first thread gets 1; the counter starts at
// MAX_RECYCLEABLE_THREAD_IDS and its ids are never reused. The caller holds the allocator's lock.
class VORL0_API CThreadIdAllocator
{
public:
    // Ends the process once the counter reaches 0x7FFFFFFF.
    uint32_t Take();
    void Give(uint32_t id);

    uint32_t m_Bits[MAX_RECYCLEABLE_THREAD_IDS / 32] = {1};
    uint32_t m_nCounter = 0;
};

VORL0_API CThreadTable* ThreadTable_Get();

// What Start hands the new thread; allocator-owned, freed by the last of starter and thread.
struct CThreadInit_t
{
    CThread* m_pThread;
    int32_t m_nPriority;
    CThreadSyncEvent* m_pInitEvent;
    bool* m_pbInitSuccess;
};
