// The calling thread's environment block: its stack fields, which stack switching keeps in step.
#include <cstddef>

#include "vorl0/os/os.h"
#include "vorl0/platform.h"

// Plat_GetTeb's cast depends on these checks: both views of the block agree on the offsets of the
// two stack fields and on their size.
static_assert(offsetof(PlatTebHead_t, m_StackBase) == offsetof(os::TebHead, m_StackBase));
static_assert(offsetof(PlatTebHead_t, m_StackLimit) == offsetof(os::TebHead, m_StackLimit));
static_assert(sizeof(PlatTebHead_t) == sizeof(os::TebHead));

PlatTebHead_t* Plat_GetTeb()
{
    return reinterpret_cast<PlatTebHead_t*>(os::GetTeb());
}

// Each call copies in one direction only: write stores the caller's fields into the block, and
// otherwise they are read out into fields.
void Plat_SwapTebStackFields(bool write, PlatTebStackFields_t* fields)
{
    if (write)
        os::WriteTebDeallocation(fields->m_DeallocationStack, fields->m_GuaranteedStackBytes);
    else
        os::ReadTebDeallocation(&fields->m_DeallocationStack, &fields->m_GuaranteedStackBytes);
}
