// Field offsets and constants of the PE format's headers, section table and resource tree
// ("The .rsrc Section"), and of the version resource's blocks, each in one place for every reader
// and writer in pe/.
#pragma once

#include <cstddef>
#include <cstdint>

// MS-DOS header: "MZ", and at 0x3C the offset of "PE\0\0", which the COFF header follows.
inline constexpr std::uint16_t DOS_MAGIC = 0x5A4D;
inline constexpr std::size_t DOS_HEADER_SIZE = 64;
inline constexpr std::size_t DOS_LFANEW_OFFSET = 0x3C;
inline constexpr std::uint32_t PE_SIGNATURE = 0x00004550;
inline constexpr std::size_t PE_SIGNATURE_SIZE = 4;

// COFF file header.
inline constexpr std::size_t COFF_HEADER_SIZE = 20;
inline constexpr std::size_t COFF_SECTION_COUNT_OFFSET = 2;
inline constexpr std::size_t COFF_SYMBOL_TABLE_OFFSET = 8;
inline constexpr std::size_t COFF_SYMBOL_COUNT_OFFSET = 12;
inline constexpr std::size_t COFF_OPTIONAL_SIZE_OFFSET = 16;
inline constexpr std::size_t COFF_SYMBOL_SIZE = 18;

// Optional header; the directory count moves with PE32+'s wider fields.
inline constexpr std::uint16_t OPTIONAL_MAGIC_PE32 = 0x10B;
inline constexpr std::uint16_t OPTIONAL_MAGIC_PE32_PLUS = 0x20B;
inline constexpr std::size_t OPTIONAL_INITIALIZED_DATA_OFFSET = 8;
inline constexpr std::size_t OPTIONAL_SECTION_ALIGNMENT_OFFSET = 32;
inline constexpr std::size_t OPTIONAL_FILE_ALIGNMENT_OFFSET = 36;
inline constexpr std::size_t OPTIONAL_SIZE_OF_IMAGE_OFFSET = 56;
inline constexpr std::size_t OPTIONAL_SIZE_OF_HEADERS_OFFSET = 60;
inline constexpr std::size_t OPTIONAL_CHECKSUM_OFFSET = 64;
inline constexpr std::size_t PE32_DIRECTORY_COUNT_OFFSET = 92;
inline constexpr std::size_t PE32_PLUS_DIRECTORY_COUNT_OFFSET = 108;

// Data directories.
inline constexpr std::size_t DATA_DIRECTORY_SIZE = 8;
inline constexpr std::uint32_t PE_DIRECTORY_RESOURCE = 2;
inline constexpr std::uint32_t PE_DIRECTORY_SECURITY = 4;

// Section table entry (IMAGE_SECTION_HEADER).
inline constexpr std::size_t PE_SECTION_HEADER_SIZE = 40;
inline constexpr std::size_t SECTION_VIRTUAL_SIZE_OFFSET = 8;
inline constexpr std::size_t SECTION_VIRTUAL_ADDRESS_OFFSET = 12;
inline constexpr std::size_t SECTION_RAW_SIZE_OFFSET = 16;
inline constexpr std::size_t SECTION_RAW_POINTER_OFFSET = 20;
inline constexpr std::size_t SECTION_CHARACTERISTICS_OFFSET = 36;

// Resource tree: directories of named then id entries, each entry a key and a target; the high
// bit marks a name in the key and a subdirectory in the target.
inline constexpr std::size_t RESOURCE_DIRECTORY_SIZE = 16;
inline constexpr std::size_t RESOURCE_NAMED_COUNT_OFFSET = 12;
inline constexpr std::size_t RESOURCE_ID_COUNT_OFFSET = 14;
inline constexpr std::size_t RESOURCE_ENTRY_SIZE = 8;
inline constexpr std::size_t RESOURCE_DATA_ENTRY_SIZE = 16;
inline constexpr std::uint32_t RESOURCE_HIGH_BIT = 0x80000000u;

// Resource types and the language the tools write. The names avoid <windows.h>'s RT_ macros.
inline constexpr std::uint32_t RT_ICON_TYPE = 3;
inline constexpr std::uint32_t RT_STRING_TYPE = 6;
inline constexpr std::uint32_t RT_GROUP_ICON_TYPE = 14;
inline constexpr std::uint32_t RT_VERSION_TYPE = 16;
inline constexpr std::uint32_t RT_MANIFEST_TYPE = 24;
inline constexpr std::uint16_t LANGUAGE_ENGLISH_US = 0x0409;

// Version resource: every block of a VS_VERSIONINFO starts with wLength, wValueLength and wType,
// then a NUL-terminated UTF-16 key; its value follows, 32-bit aligned. The root's value is
// VS_FIXEDFILEINFO, which holds each version as two 32-bit words, the most significant first.
inline constexpr std::size_t VERSION_BLOCK_HEADER_SIZE = 6;
inline constexpr std::size_t FIXED_INFO_SIZE = 52;
inline constexpr std::size_t FIXED_FILE_VERSION_OFFSET = 8;
inline constexpr std::size_t FIXED_PRODUCT_VERSION_OFFSET = 16;

static_assert(SECTION_RAW_POINTER_OFFSET + 4 < SECTION_CHARACTERISTICS_OFFSET);
static_assert(SECTION_CHARACTERISTICS_OFFSET + 4 == PE_SECTION_HEADER_SIZE);
static_assert(RESOURCE_ID_COUNT_OFFSET + 2 == RESOURCE_DIRECTORY_SIZE);
