/*
 * Abandoned mutexes do not exist here: creation gives null and closing does nothing.
 */
#include "support/abandoned.h"

namespace testsupport
{

void* CreateAbandonedMutex()
{
    return nullptr;
}

void CloseAbandonedMutex(void*) {}

} // namespace testsupport
