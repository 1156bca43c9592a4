// Fiber records, as far as threads need them so far: a thread's native record, made at its start
// and released when it ends.
#include "vorl0/fibertools.h"

#include <new>

#include "vorl0/memalloc.h"
#include "vorl0/platform.h"
#include "vorl0/threadtools.h"

namespace
{
thread_local FiberRecord_t* t_pCurrentFiber = nullptr;

void SetCurrent(FiberRecord_t* record)
{
    t_pCurrentFiber = record;
}

// A native record describes the thread's own stack, widened to what the environment block says
// was reserved (and guaranteed) for it.
FiberRecord_t* CreateNativeRecord()
{
    void* block = Allocator()->Alloc(sizeof(FiberRecord_t));
    if (!block)
        return nullptr;
    auto* record = ::new (block) FiberRecord_t;
    record->m_CompletionQueue.m_pTail.store(&record->m_CompletionQueue.m_pHead);
    record->m_nRefCount.store(1);
    record->m_nFlags.store(FIBER_FLAG_POOLED);

    SetCurrent(record);
    const PlatTebHead_t* teb = Plat_GetTeb();
    record->m_nStackLow = teb->m_StackLimit;
    record->m_nStackHigh = teb->m_StackBase;
    PlatTebStackFields_t fields;
    Plat_SwapTebStackFields(false, &fields);
    if (fields.m_DeallocationStack < record->m_nStackLow)
        record->m_nStackLow = fields.m_DeallocationStack;
    if (fields.m_GuaranteedStackBytes != 0 &&
        fields.m_DeallocationStack + fields.m_GuaranteedStackBytes > record->m_nStackHigh)
        record->m_nStackHigh = fields.m_DeallocationStack + fields.m_GuaranteedStackBytes;
    record->m_nFlags.fetch_or(FIBER_FLAG_NATIVE);
    record->m_nOwnerThreadId = Thread_GetCurrentThreadId();
    return record;
}
} // namespace

__attribute__((noinline)) FiberRecord_t* Fiber_GetCurrent()
{
    return t_pCurrentFiber;
}

void Fiber_EnsureThreadRecord(FiberRecord_t** out)
{
    *out = nullptr;
    if (Fiber_GetCurrent())
        return;
    *out = CreateNativeRecord();
}

void Fiber_Release(FiberRecord_t* record)
{
    if (record && record->m_nRefCount.fetch_sub(1) == 1)
        Fiber_FreeRecord(record);
}

void Fiber_FreeRecord(FiberRecord_t* record)
{
    if (record->m_nFlags.load() & FIBER_FLAG_NATIVE)
    {
        if (Fiber_GetCurrent() == record)
            SetCurrent(nullptr);
        record->m_nStackLow = 0;
        record->m_nStackHigh = 0;
        record->m_nFlags.fetch_and(~FIBER_FLAG_NATIVE);
        record->m_nOwnerThreadId = 0;
    }
    if (record->m_nFlags.load() & FIBER_FLAG_POOLED)
    {
        record->~FiberRecord_t();
        Allocator()->Free(record);
    }
}
