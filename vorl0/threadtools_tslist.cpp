// The lock-free list's construction check and the release of a global list.
#include <cstddef>
#include <cstring>
#include <new>

#include "vorl0/platform.h"
#include "vorl0/spin_backoff.h"
#include "vorl0/tslist.h"

// Checks the storage's alignment before zeroing the head; a misaligned list ends in a fatal error.
CTSListBase::CTSListBase()
{
    uintptr_t address = reinterpret_cast<uintptr_t>(this);
    // The type promises 16-byte alignment; keep the compiler from folding the check away on
    // that promise, since storage handed to us may break it.
    __asm__("" : "+r"(address));
    if (address % 16 != 0)
        Plat_FatalErrorMsg("CTSListBase: Misaligned list\n");
    m_Head = {};
}

void CTSListBase::Purge(Global_t* list)
{
    using namespace OrderedStatic;
    // fetch_sub returns the old value, so subtracting 1 gives the new count; while any reference
    // is left nothing is purged.
    if (((list->m_State.fetch_sub(1) - 1) & kRefCountMask) != 0)
        return;

    uint32_t value = list->m_State.load();
    // Spins until this call sets the lock bit; compare_exchange_weak refreshes value on failure.
    for (;;)
    {
        if (value & kLock)
        {
            Spin_Pause();
            value = list->m_State.load();
            continue;
        }
        if (list->m_State.compare_exchange_weak(value, value | kLock))
            break;
    }

    value = list->m_State.load();
    // The count is checked again under the lock, since another reference may have been taken
    // meanwhile.
    if ((value & kRefCountMask) == 0)
    {
        if (value & kConstructed)
            list->m_State.fetch_and(~kConstructed);

        CTSListBase* self = list->Storage();
        // Each node popped is released with operator delete.
        while (TSLNodeBase_t* node = self->Pop())
            ::operator delete(node);
        TSLHead_t seen = self->ReadHead();
        for (;;)
        {
            // Clears top and count but keeps the sequence; retries until the exchange wins or the
            // head is already empty.
            const TSLHead_t cleared = {nullptr, 0, seen.m_nSequence, 0};
            if (self->CompareExchangeHead(seen, cleared) || !seen.m_pTop)
                break;
        }

        for (OrderedStaticCallback_t* node = list->m_pCallbacks; node; node = node->m_pNext)
            node->m_pfnFunc(node->m_pArg);
        list->m_pCallbacks = nullptr;
        std::memset(list->m_Storage, 0, sizeof(list->m_Storage));
    }
    list->m_State.fetch_and(~kLock);
}

void CTSListBase::PurgeAtExit(void* arg)
{
    using Layout = OrderedStatic::Layout<sizeof(CTSListBase), alignof(CTSListBase)>;
    // arg is the address of the list's m_pCallbacks field, so stepping back by its offset gives
    // the list.
    auto* layout = reinterpret_cast<Layout*>(static_cast<char*>(arg) - offsetof(Layout, m_pCallbacks));
    Purge(static_cast<Global_t*>(layout));
}

void CTSListBase::StaticAtExit(Global_t* list)
{
    using namespace OrderedStatic;
    list->m_State.fetch_or(kBeingDestroyed);
    uint32_t value = list->m_State.load();
    do
    {
        // The static reference is dropped at most once; a later call finds the bit clear and
        // returns without purging.
        if (!(value & kStaticRef))
            return;
    } while (!list->m_State.compare_exchange_weak(value, value & ~kStaticRef));
    Purge(list);
}
