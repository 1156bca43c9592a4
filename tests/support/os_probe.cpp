/*
 * Polls the probes of the library's own wait objects and critical sections until enough waiters
 * show, within YieldUntil's ten-second limit.
 */
#include "support/os_probe.h"
#include "support/spin_barrier.h"

namespace testsupport
{

bool AwaitSleepingWaits(void* handle, int count)
{
    // A negative count means the platform cannot say, which ends the poll at once with true.
    return YieldUntil([handle, count]
                      { return SleepingWaits(handle) < 0 || SleepingWaits(handle) >= count; });
}

bool AwaitSectionContenders(void* section, int count)
{
    return YieldUntil([section, count]
                      { return SectionContenders(section) < 0 || SectionContenders(section) >= count; });
}

} // namespace testsupport
