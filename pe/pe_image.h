// The headers of a PE image (PE format: MS-DOS stub, COFF file header, optional header, data
// directories, section table), located with every offset checked, and what the packer and the
// payload reader need of them: the certificate table that a signature appends and the image
// checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

inline constexpr std::uint32_t PE_DIRECTORY_RESOURCE = 2;
inline constexpr std::uint32_t PE_DIRECTORY_SECURITY = 4;
inline constexpr std::size_t PE_SECTION_HEADER_SIZE = 40;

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
std::optional<PeDirectory> ReadPeDirectory(const std::uint8_t* data, const PeHeaders& headers,
                                           std::uint32_t index);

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
