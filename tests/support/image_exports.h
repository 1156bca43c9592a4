// The symbols an executable image exports, read from the file itself: a PE image's export
// directory, or an ELF image's dynamic symbol table (its defined global symbols).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport
{

struct ImageExport
{
    std::string name;
    // Where the exported address lies in the file; empty when nothing of the file is mapped
    // there (uninitialised data).
    std::optional<uint64_t> fileOffset;
};

// Empty when the bytes are neither a 64-bit PE nor a 64-bit little-endian ELF image.
std::vector<ImageExport> ReadImageExports(const std::string& image);

} // namespace testsupport
