#include "pe_version.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <vector>

#include "pe_bytes.h"
#include "pe_image.h"

using pe::Get16;
using pe::Get32;
using pe::InBounds;

namespace {

constexpr std::uint32_t VS_VERSION_INFO_ID = 1;
// Neutral first, then the user's language (English, US, where our tests run), then English;
// failing all of them, the first language present.
constexpr std::array<std::uint32_t, 3> LANGUAGE_ORDER = {0x0000, LANGUAGE_ENGLISH_US, 0x0009};

// A VS_VERSIONINFO block's own length is 16 bits: a longer resource is no version block, and
// reading all it declares could take as much memory as the file has bytes.
constexpr std::size_t MAX_VERSION_RESOURCE_SIZE = 0x10000;

// The image's bytes, held in memory or read from an open file a piece at a time: the launcher
// reads an installed library's headers and version resource, never the whole file.
class ImageBytes {
  public:
    ImageBytes(const std::uint8_t* data, std::size_t size)
        : data_(data), file_(nullptr), size_(size) {}
    ImageBytes(std::FILE* file, std::size_t size) : data_(nullptr), file_(file), size_(size) {}

    std::size_t Size() const { return size_; }

    // [offset, offset + length), or null when that lies outside the image or cannot be read;
    // what a file gave is valid until the next call.
    const std::uint8_t* At(std::size_t offset, std::size_t length) {
        if (!InBounds(offset, length, size_)) {
            return nullptr;
        }
        if (data_ != nullptr) {
            return data_ + offset;
        }
        piece_.resize(length);
        if (offset > static_cast<std::size_t>(LONG_MAX) ||
            std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0 ||
            std::fread(piece_.data(), 1, length, file_) != length) {
            return nullptr;
        }
        return piece_.data();
    }

  private:
    const std::uint8_t* data_;
    std::FILE* file_;
    std::size_t size_;
    std::vector<std::uint8_t> piece_;
};

// The image's bytes and its headers, read with the section table.
struct Image {
    ImageBytes& bytes;
    const std::uint8_t* head;
    const PeHeaders& headers;
};

// The file offset of an RVA. The version services read the library as a data file, where a
// section holds its raw size whatever its virtual size; so must we, to agree with them.
bool RvaToOffset(const Image& image, std::uint32_t rva, std::size_t& offset) {
    std::size_t available = 0;
    return MapRva(image.head, image.headers, image.bytes.Size(), rva, RvaRule::RawSize, offset,
                  available);
}

// The id entries of one resource directory, as they stand in the image: 8 bytes each, the name
// (an id) then the target. Valid until the image is read again.
struct IdEntries {
    const std::uint8_t* table;
    std::size_t count;

    std::uint32_t Name(std::size_t i) const { return Get32(table + i * RESOURCE_ENTRY_SIZE); }
    std::uint32_t Target(std::size_t i) const { return Get32(table + i * RESOURCE_ENTRY_SIZE + 4); }
};

// The id entries of the resource directory at tree offset dir; named entries come first and are
// skipped. The tree is [base, base + limit) of the image.
bool ReadIdEntries(const Image& image, std::size_t base, std::size_t limit, std::uint32_t dir,
                   IdEntries& entries) {
    const std::uint8_t* header = InBounds(dir, RESOURCE_DIRECTORY_SIZE, limit)
                                     ? image.bytes.At(base + dir, RESOURCE_DIRECTORY_SIZE)
                                     : nullptr;
    if (header == nullptr) {
        return false;
    }
    const std::size_t named = Get16(header + RESOURCE_NAMED_COUNT_OFFSET);
    const std::size_t ids = Get16(header + RESOURCE_ID_COUNT_OFFSET);
    const std::size_t first = dir + RESOURCE_DIRECTORY_SIZE + named * RESOURCE_ENTRY_SIZE;
    entries.count = ids;
    entries.table = InBounds(first, ids * RESOURCE_ENTRY_SIZE, limit)
                        ? image.bytes.At(base + first, ids * RESOURCE_ENTRY_SIZE)
                        : nullptr;
    return entries.table != nullptr;
}

// Follows the id entry to a subdirectory; the tree has exactly three levels, so no walk can loop.
bool FindSubdirectory(const IdEntries& entries, std::uint32_t id, std::uint32_t& dir) {
    for (std::size_t i = 0; i < entries.count; ++i) {
        if (entries.Name(i) == id) {
            const std::uint32_t target = entries.Target(i);
            if ((target & RESOURCE_HIGH_BIT) == 0) {
                return false;
            }
            dir = target & ~RESOURCE_HIGH_BIT;
            return true;
        }
    }
    return false;
}

// The data entry of the language the version services would take; false when there is none.
bool PickLanguage(const IdEntries& entries, std::uint32_t& dataEntry) {
    if (entries.count == 0) {
        return false;
    }
    std::size_t chosen = 0;
    bool found = false;
    for (std::uint32_t language : LANGUAGE_ORDER) {
        for (std::size_t i = 0; i < entries.count && !found; ++i) {
            if (entries.Name(i) == language) {
                chosen = i;
                found = true;
            }
        }
    }
    const std::uint32_t target = entries.Target(chosen);
    if ((target & RESOURCE_HIGH_BIT) != 0) {
        return false;
    }
    dataEntry = target;
    return true;
}

// Where the version services find VS_FIXEDFILEINFO: the root's value, past the NUL of its key
// wherever that is, 32-bit aligned (offset 40 for the key "VS_VERSION_INFO").
std::size_t FixedInfoOffset(const std::uint8_t* block, std::size_t size) {
    std::size_t keyEnd = VERSION_BLOCK_HEADER_SIZE;
    while (InBounds(keyEnd, 2, size) && Get16(block + keyEnd) != 0) {
        keyEnd += 2;
    }
    return (keyEnd + 2 + 3) & ~std::size_t{3};
}

// The two words of a version at offset in block; false when they do not lie within size.
bool ReadVersionAt(const std::uint8_t* block, std::size_t size, std::size_t offset,
                   VersionQuad& version) {
    if (!InBounds(offset, 8, size)) {
        return false;
    }
    version = VersionQuad::FromWords(Get32(block + offset), Get32(block + offset + 4));
    return true;
}

// The version resource of an image whose headers (head, with the section table) are read.
bool FindVersionResource(ImageBytes& bytes, const std::uint8_t* head, const PeHeaders& headers,
                         std::size_t& offset, std::size_t& length) {
    const auto resources = ReadPeDirectory(head, headers, PE_DIRECTORY_RESOURCE);
    if (!resources || resources->address == 0) {
        return false;
    }
    const Image image{bytes, head, headers};

    std::size_t base = 0;
    if (!RvaToOffset(image, resources->address, base)) {
        return false;
    }
    // Offsets inside the tree are relative to its start and may reach anywhere in the file.
    const std::size_t limit = bytes.Size() - base;
    IdEntries entries{};
    std::uint32_t dir = 0;
    if (!ReadIdEntries(image, base, limit, 0, entries) ||
        !FindSubdirectory(entries, RT_VERSION_TYPE, dir) ||
        !ReadIdEntries(image, base, limit, dir, entries) ||
        !FindSubdirectory(entries, VS_VERSION_INFO_ID, dir) ||
        !ReadIdEntries(image, base, limit, dir, entries)) {
        return false;
    }
    std::uint32_t dataEntry = 0;
    const std::uint8_t* entry =
        PickLanguage(entries, dataEntry) && InBounds(dataEntry, RESOURCE_DATA_ENTRY_SIZE, limit)
            ? bytes.At(base + dataEntry, RESOURCE_DATA_ENTRY_SIZE)
            : nullptr;
    if (entry == nullptr) {
        return false;
    }
    std::size_t resourceOffset = 0;
    const std::size_t resourceLength = Get32(entry + 4);
    if (resourceLength > MAX_VERSION_RESOURCE_SIZE ||
        !RvaToOffset(image, Get32(entry), resourceOffset) ||
        !InBounds(resourceOffset, resourceLength, bytes.Size())) {
        return false;
    }
    offset = resourceOffset;
    length = resourceLength;
    return true;
}

}  // namespace

bool FindPeVersionResource(const std::uint8_t* data, std::size_t size, std::size_t& offset,
                           std::size_t& length) {
    PeHeaders headers;
    ImageBytes bytes(data, size);
    return ReadPeHeaders(data, size, headers) &&
           FindVersionResource(bytes, data, headers, offset, length);
}

bool ReadFixedFileVersion(const std::uint8_t* block, std::size_t size, VersionQuad& version) {
    return block != nullptr &&
           ReadVersionAt(block, size, FixedInfoOffset(block, size) + FIXED_FILE_VERSION_OFFSET,
                         version);
}

bool ReadFixedVersions(const std::uint8_t* block, std::size_t size, VersionQuad& fileVersion,
                       VersionQuad& productVersion) {
    if (!ReadFixedFileVersion(block, size, fileVersion)) {
        return false;
    }
    if (!ReadVersionAt(block, size, FixedInfoOffset(block, size) + FIXED_PRODUCT_VERSION_OFFSET,
                       productVersion)) {
        productVersion = VersionQuad{};
    }
    return true;
}

bool ReadPeFileVersion(const std::uint8_t* data, std::size_t size, VersionQuad& version) {
    std::size_t offset = 0;
    std::size_t length = 0;
    return FindPeVersionResource(data, size, offset, length) &&
           ReadFixedFileVersion(data + offset, length, version);
}

namespace {

// The first bytes of the file, up to the end of its section table as far as its headers say;
// less where the file ends first. Every header check then sees what it would see in the whole
// file. Valid until bytes is read again.
const std::uint8_t* ReadHead(ImageBytes& bytes, std::size_t& size) {
    std::size_t wanted = DOS_HEADER_SIZE;
    for (;;) {
        wanted = std::min(wanted, bytes.Size());
        const std::uint8_t* head = bytes.At(0, wanted);
        size = wanted;
        if (head == nullptr || wanted < DOS_HEADER_SIZE) {
            return head;
        }
        const std::size_t signature = Get32(head + DOS_LFANEW_OFFSET);
        std::size_t end = signature + PE_SIGNATURE_SIZE + COFF_HEADER_SIZE;
        if (InBounds(signature, PE_SIGNATURE_SIZE + COFF_HEADER_SIZE, wanted)) {
            const std::uint8_t* coff = head + signature + PE_SIGNATURE_SIZE;
            end += Get16(coff + COFF_OPTIONAL_SIZE_OFFSET) +
                   std::size_t{Get16(coff + COFF_SECTION_COUNT_OFFSET)} * PE_SECTION_HEADER_SIZE;
        }
        if (end <= wanted || wanted == bytes.Size()) {
            return head;
        }
        wanted = end;
    }
}

}  // namespace

bool ReadPeFileVersion(std::FILE* file, VersionQuad& version) {
    if (file == nullptr || std::fseek(file, 0, SEEK_END) != 0) {
        return false;
    }
    const long end = std::ftell(file);
    if (end < 0) {
        return false;
    }
    // The headers stay in a buffer of their own while the tree is read.
    ImageBytes headBytes(file, static_cast<std::size_t>(end));
    ImageBytes bytes(file, static_cast<std::size_t>(end));
    std::size_t headSize = 0;
    const std::uint8_t* head = ReadHead(headBytes, headSize);
    PeHeaders headers;
    std::size_t offset = 0;
    std::size_t length = 0;
    if (head == nullptr || !ReadPeHeaders(head, headSize, headers) ||
        !FindVersionResource(bytes, head, headers, offset, length)) {
        return false;
    }
    const std::uint8_t* block = bytes.At(offset, length);
    return block != nullptr && ReadFixedFileVersion(block, length, version);
}
