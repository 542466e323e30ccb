// The headers of a PE image (PE format: MS-DOS stub, COFF file header, optional header, data
// directories, section table), located with every offset checked, and what the packer, the
// payload reader and the version reader need of them: sections and RVAs, the certificate table
// that a signature appends and the image checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "pe_bytes.h"
#include "pe_format.h"

// Offsets into the image, each checked to lie inside it.
struct PeHeaders {
    std::size_t coffHeader = 0;      // just past "PE\0\0"
    std::size_t optionalHeader = 0;  // its magic tells PE32 from PE32+
    std::size_t optionalSize = 0;
    bool pe32Plus = false;
    std::size_t checksum = 0;          // the CheckSum field
    std::size_t directories = 0;       // the first data directory entry
    std::uint32_t directoryCount = 0;  // entries that lie within the optional header
    std::size_t sectionTable = 0;
    std::uint16_t sectionCount = 0;
};

// False when data does not start with a PE image's headers, or any of them is cut short.
bool ReadPeHeaders(const std::uint8_t* data, std::size_t size, PeHeaders& headers);

// A data directory entry: an RVA, or for the certificate table a file offset, and a size.
struct PeDirectory {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
};
// Entry index of the data directories, or nothing when the optional header holds no such entry.
std::optional<PeDirectory> ReadPeDirectory(const std::uint8_t* data, const PeHeaders& headers,
                                           std::uint32_t index);

// A section table entry, the fields that place the section in memory and in the file.
struct PeSection {
    std::size_t header = 0;  // offset of its entry in the section table
    std::uint32_t virtualSize = 0;
    std::uint32_t virtualAddress = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawPointer = 0;

    // The extent the loader maps: VirtualSize, or the raw size when a linker left it zero.
    std::uint64_t VirtualEnd() const {
        return std::uint64_t{virtualAddress} + (virtualSize != 0 ? virtualSize : rawSize);
    }
};

// Entry index (below headers.sectionCount) of the section table that ReadPeHeaders checked.
inline PeSection ReadSection(const std::uint8_t* data, const PeHeaders& headers,
                             std::size_t index) {
    const std::size_t at = headers.sectionTable + index * PE_SECTION_HEADER_SIZE;
    return {at, pe::Get32(data + at + SECTION_VIRTUAL_SIZE_OFFSET),
            pe::Get32(data + at + SECTION_VIRTUAL_ADDRESS_OFFSET),
            pe::Get32(data + at + SECTION_RAW_SIZE_OFFSET),
            pe::Get32(data + at + SECTION_RAW_POINTER_OFFSET)};
}

// Every entry of the section table, in table order.
std::vector<PeSection> ReadSections(const std::uint8_t* data, const PeHeaders& headers);

// How much of a section's file bytes an RVA may fall into.
enum class RvaRule {
    // Its raw size, whatever its virtual size: what the version services do, reading a library
    // as a data file.
    RawSize,
    // The smaller of virtual and raw size (the raw size when the virtual size is zero): what
    // the loader maps of the file.
    Mapped,
};

// The file bytes [offset, offset + available) that hold rva and the rest of its section, cut at
// fileSize; false when no section holds rva under rule or its bytes lie past the file's end.
bool MapRva(const std::uint8_t* data, const PeHeaders& headers, std::size_t fileSize,
            std::uint32_t rva, RvaRule rule, std::size_t& offset, std::size_t& available);

// The certificate table (WIN_CERTIFICATE structures) of a signed image, from the headers at the
// start of the file: head holds the file's first bytes, fileSize is the whole file's length.
// Nothing when the image has none, or its entry lies outside the file or is empty.
std::optional<PeDirectory> FindCertificateTable(const std::uint8_t* head, std::size_t headSize,
                                                std::uint64_t fileSize);

// Where the image's last section, or an unstripped image's symbol and string tables, end: the
// image's size as linked, before anything appended to it.
std::optional<std::uint64_t> PeRawEnd(const std::uint8_t* data, std::size_t size);

// The image checksum as CheckSumMappedFile computes it: the 16-bit one's-complement sum, with
// end-around carry, of the file's little-endian words (an odd last byte counting as a word),
// with the checksum field counted as zero, plus the file's length.
std::uint32_t ComputePeChecksum(const std::uint8_t* data, std::size_t size,
                                std::size_t checksumOffset);

// Writes the checksum of the whole image into its header. False when data is no PE image.
bool WritePeChecksum(std::vector<std::uint8_t>& image);

// Takes a signature off an image: zeroes the certificate directory and cuts the table off with
// the zero padding in front of it, never into the image as linked. removed tells whether there
// was one. False when image is no PE image.
bool RemoveCertificateTable(std::vector<std::uint8_t>& image, bool& removed);
