#include "pe_image.h"

#include <algorithm>

#include "pe_bytes.h"

using pe::Get16;
using pe::Get32;
using pe::InBounds;

namespace {

// Signing pads the file to a multiple of 8 in front of the table.
constexpr std::size_t CERTIFICATE_ALIGNMENT = 8;

}  // namespace

bool ReadPeHeaders(const std::uint8_t* data, std::size_t size, PeHeaders& headers) {
    if (data == nullptr || size < DOS_HEADER_SIZE || Get16(data) != DOS_MAGIC) {
        return false;
    }
    const std::size_t signature = Get32(data + DOS_LFANEW_OFFSET);
    if (!InBounds(signature, PE_SIGNATURE_SIZE + COFF_HEADER_SIZE, size) ||
        Get32(data + signature) != PE_SIGNATURE) {
        return false;
    }
    PeHeaders found;
    found.coffHeader = signature + PE_SIGNATURE_SIZE;
    found.sectionCount = Get16(data + found.coffHeader + COFF_SECTION_COUNT_OFFSET);
    found.optionalSize = Get16(data + found.coffHeader + COFF_OPTIONAL_SIZE_OFFSET);
    found.optionalHeader = found.coffHeader + COFF_HEADER_SIZE;
    if (!InBounds(found.optionalHeader, found.optionalSize, size) ||
        found.optionalSize < OPTIONAL_CHECKSUM_OFFSET + 4) {
        return false;
    }
    std::size_t countOffset = 0;
    switch (Get16(data + found.optionalHeader)) {
        case OPTIONAL_MAGIC_PE32:
            countOffset = PE32_DIRECTORY_COUNT_OFFSET;
            break;
        case OPTIONAL_MAGIC_PE32_PLUS:
            countOffset = PE32_PLUS_DIRECTORY_COUNT_OFFSET;
            found.pe32Plus = true;
            break;
        default:
            return false;
    }
    found.checksum = found.optionalHeader + OPTIONAL_CHECKSUM_OFFSET;
    // Entries beyond the optional header's size do not exist, whatever the count says.
    if (InBounds(countOffset, 4, found.optionalSize)) {
        const std::size_t room = (found.optionalSize - countOffset - 4) / DATA_DIRECTORY_SIZE;
        found.directoryCount = static_cast<std::uint32_t>(
            std::min<std::size_t>(Get32(data + found.optionalHeader + countOffset), room));
        found.directories = found.optionalHeader + countOffset + 4;
    }
    found.sectionTable = found.optionalHeader + found.optionalSize;
    if (!InBounds(found.sectionTable, std::size_t{found.sectionCount} * PE_SECTION_HEADER_SIZE,
                  size)) {
        return false;
    }
    headers = found;
    return true;
}

std::optional<PeDirectory> ReadPeDirectory(const std::uint8_t* data, const PeHeaders& headers,
                                           std::uint32_t index) {
    if (index >= headers.directoryCount) {
        return std::nullopt;
    }
    const std::uint8_t* entry = data + headers.directories + index * DATA_DIRECTORY_SIZE;
    return PeDirectory{Get32(entry), Get32(entry + 4)};
}

std::vector<PeSection> ReadSections(const std::uint8_t* data, const PeHeaders& headers) {
    std::vector<PeSection> sections;
    for (std::size_t i = 0; i < headers.sectionCount; ++i) {
        sections.push_back(ReadSection(data, headers, i));
    }
    return sections;
}

bool MapRva(const std::uint8_t* data, const PeHeaders& headers, std::size_t fileSize,
            std::uint32_t rva, RvaRule rule, std::size_t& offset, std::size_t& available) {
    for (std::size_t i = 0; i < headers.sectionCount; ++i) {
        const PeSection section = ReadSection(data, headers, i);
        const std::uint32_t extent = rule == RvaRule::RawSize || section.virtualSize == 0
                                         ? section.rawSize
                                         : std::min(section.virtualSize, section.rawSize);
        if (rva < section.virtualAddress || rva - section.virtualAddress >= extent) {
            continue;
        }
        // The first section that holds the RVA decides, as in the system's own lookup. The
        // offset may wrap where size_t has 32 bits; it then lies past any file.
        const std::size_t delta = rva - section.virtualAddress;
        const std::size_t start = section.rawPointer + delta;
        if (start < section.rawPointer || start >= fileSize) {
            return false;
        }
        offset = start;
        available = std::min(extent - delta, fileSize - start);
        return true;
    }
    return false;
}

std::optional<PeDirectory> FindCertificateTable(const std::uint8_t* head, std::size_t headSize,
                                                std::uint64_t fileSize) {
    PeHeaders headers;
    if (!ReadPeHeaders(head, headSize, headers)) {
        return std::nullopt;
    }
    const auto table = ReadPeDirectory(head, headers, PE_DIRECTORY_SECURITY);
    if (!table || table->size == 0 || table->address > fileSize ||
        table->size > fileSize - table->address) {
        return std::nullopt;
    }
    return table;
}

std::optional<std::uint64_t> PeRawEnd(const std::uint8_t* data, std::size_t size) {
    PeHeaders headers;
    if (!ReadPeHeaders(data, size, headers)) {
        return std::nullopt;
    }
    std::uint64_t end = headers.sectionTable + headers.sectionCount * PE_SECTION_HEADER_SIZE;
    for (std::size_t i = 0; i < headers.sectionCount; ++i) {
        const PeSection section = ReadSection(data, headers, i);
        if (section.rawSize != 0) {
            end = std::max(end, std::uint64_t{section.rawPointer} + section.rawSize);
        }
    }
    // An unstripped image carries the COFF symbol and string tables behind its sections.
    const std::uint64_t symbols = Get32(data + headers.coffHeader + COFF_SYMBOL_TABLE_OFFSET);
    const std::uint64_t strings =
        symbols + std::uint64_t{Get32(data + headers.coffHeader + COFF_SYMBOL_COUNT_OFFSET)} *
                      COFF_SYMBOL_SIZE;
    if (symbols != 0 && strings <= size && 4 <= size - strings) {
        end = std::max(end, strings + Get32(data + strings));
    }
    return end;
}

std::uint32_t ComputePeChecksum(const std::uint8_t* data, std::size_t size,
                                std::size_t checksumOffset) {
    const auto byteAt = [&](std::size_t i) -> std::uint32_t {
        const bool inField = i >= checksumOffset && i - checksumOffset < 4;
        return i < size && !inField ? data[i] : 0;
    };
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < size; i += 2) {
        sum += byteAt(i) | (byteAt(i + 1) << 8);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum + static_cast<std::uint32_t>(size);
}

bool WritePeChecksum(std::vector<std::uint8_t>& image) {
    PeHeaders headers;
    if (!ReadPeHeaders(image.data(), image.size(), headers)) {
        return false;
    }
    pe::Put32(image.data() + headers.checksum,
              ComputePeChecksum(image.data(), image.size(), headers.checksum));
    return true;
}

bool RemoveCertificateTable(std::vector<std::uint8_t>& image, bool& removed) {
    removed = false;
    PeHeaders headers;
    if (!ReadPeHeaders(image.data(), image.size(), headers)) {
        return false;
    }
    const auto table = ReadPeDirectory(image.data(), headers, PE_DIRECTORY_SECURITY);
    if (!table || (table->address == 0 && table->size == 0)) {
        return true;
    }
    const std::uint64_t rawEnd = PeRawEnd(image.data(), image.size()).value_or(image.size());
    std::uint8_t* entry =
        image.data() + headers.directories + PE_DIRECTORY_SECURITY * DATA_DIRECTORY_SIZE;
    pe::Put32(entry, 0);
    pe::Put32(entry + 4, 0);
    removed = true;
    // A table that overlaps the image as linked is no table of a signature: keep the bytes.
    if (table->address < rawEnd || table->address > image.size()) {
        return true;
    }
    std::size_t cut = table->address;
    while (cut > rawEnd && table->address - cut < CERTIFICATE_ALIGNMENT - 1 &&
           image[cut - 1] == 0) {
        --cut;
    }
    image.resize(cut);
    return true;
}
