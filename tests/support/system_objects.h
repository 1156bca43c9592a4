// Questions about system objects that the library creates and only the system can answer.
#pragma once

namespace testsupport
{

// Whether a named file mapping of that name exists (OpenFileMappingA). The host has none: false.
bool NamedSectionExists(const char* name);

} // namespace testsupport
