// CTSListBase: a lock-free last-in-first-out list. Any number of threads push and pop at once.
// The 16-byte head {top, depth, sequence, 0} is swapped whole by one 16-byte compare-exchange;
// the sequence grows on every push, so a pop that read a top which was popped and pushed back
// meanwhile fails instead of installing a stale link. A node is any block whose first 8 bytes
// the list may use as its link; nodes must stay readable while the list is live.
#pragma once

#include <cstdint>

#include "vorl0/orderedstatic.h"
#include "vorl0/vorl0_api.h"

#if defined(__SANITIZE_THREAD__)
#define VORL0_TSLIST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORL0_TSLIST_TSAN 1
#endif
#endif
#if defined(VORL0_TSLIST_TSAN)
// The race checker's runtime: reads between these calls are not recorded.
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

struct TSLNodeBase_t
{
    TSLNodeBase_t* m_pNext;
};

struct alignas(16) TSLHead_t
{
    TSLNodeBase_t* m_pTop;
    uint16_t m_nDepth;
    uint16_t m_nSequence;
    uint32_t m_nReserved; // always written as 0
};
static_assert(sizeof(TSLHead_t) == 16);

class VORL0_API CTSListBase
{
public:
    // Fatal when this head is not on a 16-byte boundary.
    CTSListBase();
    CTSListBase(const CTSListBase&) = delete;
    CTSListBase& operator=(const CTSListBase&) = delete;

    // Links node in as the new top; returns the previous top.
    TSLNodeBase_t* Push(TSLNodeBase_t* node)
    {
        TSLHead_t seen = ReadHead();
        for (;;)
        {
            __atomic_store_n(&node->m_pNext, seen.m_pTop, __ATOMIC_RELAXED);
            const TSLHead_t next = {node, static_cast<uint16_t>(seen.m_nDepth + 1),
                                    static_cast<uint16_t>(seen.m_nSequence + 1), 0};
            if (CompareExchangeHead(seen, next))
                return seen.m_pTop;
        }
    }

    // Unlinks and returns the top node, or null when the list is empty.
    TSLNodeBase_t* Pop()
    {
        TSLHead_t seen = ReadHead();
        for (;;)
        {
            if (!seen.m_pTop)
                return nullptr;
            TSLNodeBase_t* next = ReadLinkOfTop(seen.m_pTop);
            const TSLHead_t after = {next, static_cast<uint16_t>(seen.m_nDepth - 1), seen.m_nSequence, 0};
            if (CompareExchangeHead(seen, after))
                return seen.m_pTop;
        }
    }

    // Unlinks the whole list in one exchange of the head; returns its top (the newest node, linked
    // to the older ones), or null when the list is empty.
    TSLNodeBase_t* PopAll()
    {
        TSLHead_t seen = ReadHead();
        for (;;)
        {
            if (!seen.m_pTop)
                return nullptr;
            const TSLHead_t empty = {nullptr, 0, seen.m_nSequence, 0};
            if (CompareExchangeHead(seen, empty))
                return seen.m_pTop;
        }
    }

    // A snapshot of the head; the halves are read separately, so it may be torn while others
    // push and pop. Exact when the list is quiet.
    TSLHead_t ReadHead() const
    {
        TSLHead_t head;
        head.m_pTop = __atomic_load_n(&m_Head.m_pTop, __ATOMIC_ACQUIRE);
        const uint64_t counts =
            __atomic_load_n(reinterpret_cast<const uint64_t*>(&m_Head) + 1, __ATOMIC_RELAXED);
        head.m_nDepth = static_cast<uint16_t>(counts);
        head.m_nSequence = static_cast<uint16_t>(counts >> 16);
        head.m_nReserved = static_cast<uint32_t>(counts >> 32);
        return head;
    }

    uint16_t Count() const { return ReadHead().m_nDepth; }

    // The one 16-byte compare-exchange: installs desired when the head equals expected, else
    // loads the current head into expected.
    bool CompareExchangeHead(TSLHead_t& expected, const TSLHead_t& desired)
    {
        const unsigned __int128 want = Pack(expected);
        const unsigned __int128 seen =
            __sync_val_compare_and_swap(reinterpret_cast<unsigned __int128*>(&m_Head), want, Pack(desired));
        if (seen == want)
            return true;
        expected = Unpack(seen);
        return false;
    }

    using Global_t = COrderedStatic<CTSListBase>;

    // The release of a global list: drops one reference; the last one frees every node with
    // operator delete, runs and clears the list's at-destroy callbacks and zeroes the head.
    // Not safe against concurrent pushes and pops.
    static void Purge(Global_t* list);

    // At-destroy callback form of Purge; arg is the global list's callback-list address.
    static void PurgeAtExit(void* arg);

    // The global list's at-exit step: marks it being destroyed, gives back the lasting
    // reference and purges.
    static void StaticAtExit(Global_t* list);

private:
    // The node may have been popped by another thread since the head was read, and its new owner
    // may be writing these very bytes. The value is then thrown away: the exchange fails on the
    // changed top or sequence, so a stale link is never installed. The race is part of the
    // design, so the race checker is told not to record this one read.
    static TSLNodeBase_t* ReadLinkOfTop(TSLNodeBase_t* top)
    {
#if defined(VORL0_TSLIST_TSAN)
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
        TSLNodeBase_t* next = __atomic_load_n(&top->m_pNext, __ATOMIC_RELAXED);
#if defined(VORL0_TSLIST_TSAN)
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
        return next;
    }

    static unsigned __int128 Pack(const TSLHead_t& head)
    {
        const uint64_t counts = static_cast<uint64_t>(head.m_nDepth) |
                                static_cast<uint64_t>(head.m_nSequence) << 16 |
                                static_cast<uint64_t>(head.m_nReserved) << 32;
        return static_cast<unsigned __int128>(reinterpret_cast<uintptr_t>(head.m_pTop)) |
               static_cast<unsigned __int128>(counts) << 64;
    }

    static TSLHead_t Unpack(unsigned __int128 value)
    {
        const uint64_t counts = static_cast<uint64_t>(value >> 64);
        return {reinterpret_cast<TSLNodeBase_t*>(static_cast<uintptr_t>(static_cast<uint64_t>(value))),
                static_cast<uint16_t>(counts), static_cast<uint16_t>(counts >> 16),
                static_cast<uint32_t>(counts >> 32)};
    }

    TSLHead_t m_Head;
};
static_assert(sizeof(CTSListBase) == 16 && alignof(CTSListBase) == 16);
