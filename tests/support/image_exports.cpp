/*
 * Reads the exports, the section table, the symbol-table location and the CodeView build id from a
 * 64-bit PE or ELF image held in a string. Each public entry picks a parser by the magic bytes,
 * and every field goes through Reader, whose out-of-range reads yield zero or an empty string
 * instead of touching memory outside the image. Export offsets are optional, empty when an address
 * lies in no section with file data.
 */
#include "support/image_exports.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport
{
namespace
{

class Reader
{
public:
    explicit Reader(const std::string& bytes) : m_Bytes(bytes) {}

    // Checks at first and then compares size with what remains, so a huge at or size cannot wrap;
    // Has(at, 0) accepts at == size().
    bool Has(uint64_t at, uint64_t size) const { return at <= m_Bytes.size() && size <= m_Bytes.size() - at; }

    template <typename T>
    T Read(uint64_t at) const
    {
        // Out-of-range reads give zero, so a truncated image parses to zeros and empty results
        // rather than failing.
        T value{};
        if (Has(at, sizeof(T)))
            std::memcpy(&value, m_Bytes.data() + at, sizeof(T));
        return value;
    }

    std::string String(uint64_t at) const
    {
        if (!Has(at, 0))
            return {};
        // Takes up to the next NUL, or to the end of the image when none follows.
        const size_t end = m_Bytes.find('\0', at);
        return m_Bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

private:
    const std::string& m_Bytes;
};

// Where a 64-bit PE image's file header lies (its "PE\0\0"); 0 for any other file.
uint32_t PeHeader(const Reader& file)
{
    // Offset 0x3C holds the position of the signature; the optional header's magic sits right
    // after the 24 bytes of signature and file header.
    const uint32_t pe = file.Read<uint32_t>(0x3C);
    return file.Read<uint32_t>(pe) == 0x00004550 && file.Read<uint16_t>(pe + 24) == 0x20B ? pe : 0;
}

std::vector<ImageExport> ReadPeExports(const Reader& file)
{
    const uint32_t pe = PeHeader(file);
    if (pe == 0)
        return {};
    const uint16_t sectionCount = file.Read<uint16_t>(pe + 6);
    const uint16_t optionalSize = file.Read<uint16_t>(pe + 20);
    const uint64_t optional = pe + 24;
    // Offsets 108 and 112 of a 64-bit optional header are the data-directory count and the export
    // directory's RVA; with no directories there is nothing to read.
    if (file.Read<uint32_t>(optional + 108) < 1)
        return {};
    const uint32_t exportRva = file.Read<uint32_t>(optional + 112);

    // RVA to file offset, through the section that holds it in the file's raw data.
    const uint64_t sections = optional + optionalSize;
    auto offsetOf = [&](uint32_t rva) -> std::optional<uint64_t>
    {
        for (uint16_t i = 0; i < sectionCount; ++i)
        {
            const uint64_t header = sections + 40ull * i;
            const uint32_t address = file.Read<uint32_t>(header + 12);
            const uint32_t rawSize = file.Read<uint32_t>(header + 16);
            const uint32_t rawOffset = file.Read<uint32_t>(header + 20);
            // Only the raw part counts, since the rest has no bytes in the file. With address
            // 0x1000, rawSize 0x200 and rawOffset 0x400, RVA 0x1010 maps to 0x410.
            if (rva >= address && rva - address < rawSize)
                return uint64_t{rawOffset} + (rva - address);
        }
        return std::nullopt;
    };

    std::vector<ImageExport> exports;
    const std::optional<uint64_t> directory = exportRva ? offsetOf(exportRva) : std::nullopt;
    if (!directory)
        return exports;
    // Export directory fields at 24, 28, 32 and 36: the name count and the RVAs of the function,
    // name and ordinal tables.
    const uint32_t nameCount = file.Read<uint32_t>(*directory + 24);
    const std::optional<uint64_t> functions = offsetOf(file.Read<uint32_t>(*directory + 28));
    const std::optional<uint64_t> names = offsetOf(file.Read<uint32_t>(*directory + 32));
    const std::optional<uint64_t> ordinals = offsetOf(file.Read<uint32_t>(*directory + 36));
    if (!functions || !names || !ordinals)
        return exports;
    for (uint32_t i = 0; i < nameCount; ++i)
    {
        // Name and ordinal tables run in parallel; each ordinal indexes the function table, and
        // the offset stays empty when the function lies outside section data.
        const std::optional<uint64_t> name = offsetOf(file.Read<uint32_t>(*names + 4ull * i));
        const uint16_t ordinal = file.Read<uint16_t>(*ordinals + 2ull * i);
        exports.push_back({name ? file.String(*name) : std::string(),
                           offsetOf(file.Read<uint32_t>(*functions + 4ull * ordinal))});
    }
    return exports;
}

std::vector<ImageExport> ReadElfExports(const Reader& file)
{
    constexpr uint32_t kDynamicSymbols = 11, kNoBits = 8;
    // Only 64-bit little-endian ELF (class 2, data 1) is read.
    if (file.Read<uint8_t>(4) != 2 || file.Read<uint8_t>(5) != 1)
        return {};
    const uint64_t sectionTable = file.Read<uint64_t>(0x28);
    const uint16_t sectionSize = file.Read<uint16_t>(0x3A);
    const uint16_t sectionCount = file.Read<uint16_t>(0x3C);
    auto section = [&](uint32_t index) { return sectionTable + uint64_t{sectionSize} * index; };

    std::vector<ImageExport> exports;
    for (uint16_t s = 0; s < sectionCount; ++s)
    {
        if (file.Read<uint32_t>(section(s) + 4) != kDynamicSymbols)
            continue;
        const uint64_t symbols = file.Read<uint64_t>(section(s) + 24);
        const uint64_t symbolsSize = file.Read<uint64_t>(section(s) + 32);
        // The symbol section's sh_link names its string table; the strings start at that section's
        // sh_offset.
        const uint64_t strings = file.Read<uint64_t>(section(file.Read<uint32_t>(section(s) + 40)) + 24);
        // Entries are 24 bytes; the first is the reserved null symbol, so the walk starts at the
        // second.
        for (uint64_t at = symbols + 24; at + 24 <= symbols + symbolsSize; at += 24)
        {
            const uint8_t binding = file.Read<uint8_t>(at + 4) >> 4;
            const uint16_t home = file.Read<uint16_t>(at + 6);
            // Skips undefined symbols (section 0), special indices at or beyond sectionCount, and
            // bindings other than global (1) and weak (2).
            if (home == 0 || home >= sectionCount || (binding != 1 && binding != 2))
                continue;
            const uint64_t value = file.Read<uint64_t>(at + 8);
            std::optional<uint64_t> offset;
            // value - sh_addr + sh_offset turns an address into a file offset; NOBITS sections
            // have no file bytes and keep an empty offset. Value 0x2040 in a section at address
            // 0x2000 and offset 0x1000 gives 0x1040.
            if (file.Read<uint32_t>(section(home) + 4) != kNoBits)
                offset =
                    value - file.Read<uint64_t>(section(home) + 16) + file.Read<uint64_t>(section(home) + 24);
            exports.push_back({file.String(strings + file.Read<uint32_t>(at)), offset});
        }
    }
    return exports;
}

std::vector<ImageSection> ReadPeSections(const Reader& file)
{
    const uint32_t pe = PeHeader(file);
    if (pe == 0)
        return {};
    const uint16_t sectionCount = file.Read<uint16_t>(pe + 6);
    // Names longer than eight bytes are "/offset" into the string table after the symbols.
    const uint64_t strings = file.Read<uint32_t>(pe + 12) + 18ull * file.Read<uint32_t>(pe + 16);
    const uint64_t table = pe + 24 + file.Read<uint16_t>(pe + 20);
    std::vector<ImageSection> sections;
    for (uint16_t i = 0; i < sectionCount; ++i)
    {
        const uint64_t header = table + 40ull * i;
        // A full eight-byte name has no NUL, hence the cut at 8.
        std::string name = file.String(header).substr(0, 8);
        if (name.size() > 1 && name[0] == '/')
            name = file.String(strings + std::strtoull(name.c_str() + 1, nullptr, 10));
        const uint32_t virtualSize = file.Read<uint32_t>(header + 8);
        const uint32_t rawSize = file.Read<uint32_t>(header + 16);
        // Takes the virtual size when it is nonzero and below the raw size, since raw data may be
        // padded; otherwise the raw size.
        sections.push_back({name, file.Read<uint32_t>(header + 20),
                            virtualSize && virtualSize < rawSize ? virtualSize : rawSize});
    }
    return sections;
}

std::vector<ImageSection> ReadElfSections(const Reader& file)
{
    if (file.Read<uint8_t>(4) != 2 || file.Read<uint8_t>(5) != 1)
        return {};
    const uint64_t sectionTable = file.Read<uint64_t>(0x28);
    const uint16_t sectionSize = file.Read<uint16_t>(0x3A);
    const uint16_t sectionCount = file.Read<uint16_t>(0x3C);
    auto section = [&](uint32_t index) { return sectionTable + uint64_t{sectionSize} * index; };
    // e_shstrndx at 0x3E picks the section holding the names; each header's first word is its name
    // offset.
    const uint64_t names = file.Read<uint64_t>(section(file.Read<uint16_t>(0x3E)) + 24);
    std::vector<ImageSection> sections;
    for (uint16_t s = 0; s < sectionCount; ++s)
        sections.push_back({file.String(names + file.Read<uint32_t>(section(s))),
                            file.Read<uint64_t>(section(s) + 24), file.Read<uint64_t>(section(s) + 32)});
    return sections;
}

bool IsPe(const std::string& image)
{
    return image.compare(0, 2, "MZ") == 0;
}

bool IsElf(const std::string& image)
{
    return image.compare(0, 4,
                         "\x7f"
                         "ELF") == 0;
}

} // namespace

std::vector<ImageExport> ReadImageExports(const std::string& image)
{
    const Reader file(image);
    if (IsPe(image))
        return ReadPeExports(file);
    if (IsElf(image))
        return ReadElfExports(file);
    return {};
}

std::vector<ImageSection> ReadImageSections(const std::string& image)
{
    const Reader file(image);
    if (IsPe(image))
        return ReadPeSections(file);
    if (IsElf(image))
        return ReadElfSections(file);
    return {};
}

std::optional<PeSymbolTable> ReadPeSymbolTable(const std::string& image)
{
    const Reader file(image);
    const uint32_t pe = IsPe(image) ? PeHeader(file) : 0;
    if (pe == 0)
        return std::nullopt;
    return PeSymbolTable{file.Read<uint32_t>(pe + 12), file.Read<uint32_t>(pe + 16)};
}

std::string ReadPeBuildId(const std::string& image)
{
    const Reader file(image);
    const uint32_t pe = IsPe(image) ? PeHeader(file) : 0;
    if (pe == 0)
        return {};
    // The debug directory is data directory 6 of the optional header; its address is virtual.
    const uint64_t optional = pe + 24;
    // Data directories are 8 bytes each, RVA then size, starting at offset 112.
    const uint32_t directory = file.Read<uint32_t>(optional + 112 + 6 * 8);
    const uint32_t directorySize = file.Read<uint32_t>(optional + 112 + 6 * 8 + 4);
    const uint64_t table = optional + file.Read<uint16_t>(pe + 20);
    uint64_t at = 0;
    // at stays 0 when no section holds the directory, which skips the entry loop.
    for (uint16_t i = 0; i < file.Read<uint16_t>(pe + 6) && at == 0; ++i)
    {
        const uint64_t header = table + 40ull * i;
        const uint32_t address = file.Read<uint32_t>(header + 12);
        if (directory >= address && directory < address + file.Read<uint32_t>(header + 16))
            at = file.Read<uint32_t>(header + 20) + uint64_t{directory - address};
    }
    // Entries of 28 bytes; a CodeView one (type 2) points at "RSDS", a GUID and an age.
    for (uint64_t entry = at; at != 0 && entry + 28 <= at + directorySize; entry += 28)
    {
        const uint32_t record = file.Read<uint32_t>(entry + 24);
        // Entry offset 12 is the debug type and 24 the file offset of its data.
        if (file.Read<uint32_t>(entry + 12) != 2 || file.Read<uint32_t>(record) != 0x53445352)
            continue;
        // The GUID as it is written out: its three leading fields as numbers, then eight bytes.
        char id[33];
        // 33 bytes hold 32 hex digits and a NUL: 8, 4 and 4 for the leading fields, 16 for the
        // trailing eight bytes.
        std::snprintf(id, sizeof(id), "%08x%04x%04x", file.Read<uint32_t>(record + 4),
                      file.Read<uint16_t>(record + 8), file.Read<uint16_t>(record + 10));
        for (int b = 0; b < 8; ++b)
            std::snprintf(id + 16 + 2 * b, 3, "%02x", file.Read<uint8_t>(record + 12 + b));
        return id;
    }
    return {};
}

} // namespace testsupport
