/*
 * Tells whether a named file-mapping object exists by opening it for reading and closing the
 * handle at once.
 */
#include <windows.h>

#include "support/system_objects.h"

namespace testsupport
{

bool NamedSectionExists(const char* name)
{
    HANDLE section = ::OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (!section)
        return false;
    ::CloseHandle(section);
    return true;
}

} // namespace testsupport
