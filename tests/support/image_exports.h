// An executable image read from the file itself: the symbols it exports (a PE image's export
// directory, or an ELF image's dynamic symbol table: its defined global symbols), its sections and,
// of a PE image, its COFF symbol table's place and size and its build id.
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

struct ImageSection
{
    std::string name; // a PE image's long names resolved through its string table
    uint64_t fileOffset;
    uint64_t size; // the bytes that hold data, without the file's alignment padding
};

// Every section in the order of the section table; empty as for ReadImageExports.
std::vector<ImageSection> ReadImageSections(const std::string& image);

// A PE image's COFF symbol table as its file header places it.
struct PeSymbolTable
{
    uint32_t fileOffset; // 0 when the image has none
    uint32_t count;
};

// Empty when the bytes are not a 64-bit PE image.
std::optional<PeSymbolTable> ReadPeSymbolTable(const std::string& image);

// The build id of a 64-bit PE image: the GUID of the CodeView record in its debug directory, in
// lower-case hex as debuggers name a debug file by it; empty when it has none.
std::string ReadPeBuildId(const std::string& image);

} // namespace testsupport
