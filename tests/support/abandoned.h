// An OS mutex whose owner thread ended without releasing it, so the next wait reports it
// abandoned. Only win64 has such objects: elsewhere the result is null.
#pragma once

namespace testsupport
{

void* CreateAbandonedMutex();
void CloseAbandonedMutex(void* mutex);

} // namespace testsupport
