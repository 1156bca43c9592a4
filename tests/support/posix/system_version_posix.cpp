/*
 * There is no Windows version here, so reading always fails.
 */
#include "support/system_version.h"

namespace testsupport
{

bool ReadSystemVersion(SystemVersion*)
{
    return false;
}

} // namespace testsupport
