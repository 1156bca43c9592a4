/*
 * No named file mappings exist here, so every name is absent.
 */
#include "support/system_objects.h"

namespace testsupport
{

bool NamedSectionExists(const char*)
{
    return false;
}

} // namespace testsupport
