#include "payload_end.h"

#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "pe_image.h"

namespace {

// Enough for the PE headers of any image we pack; headers beyond it are not looked for.
constexpr std::size_t PE_HEAD_SIZE = 4096;
// A signature pads the file to a multiple of 8 in front of its certificate table.
constexpr std::size_t MAX_SIGNATURE_PADDING = 7;

// The certificate table of a signed PE image, when it ends the file. The table's place comes
// from the PE headers at the file's start.
std::optional<PeDirectory> CertificateTableAtEnd(std::FILE* file, std::uint64_t fileSize) {
    std::uint8_t head[PE_HEAD_SIZE];
    if (std::fseek(file, 0, SEEK_SET) != 0) {
        return std::nullopt;
    }
    const std::size_t headSize = std::fread(head, 1, sizeof head, file);
    const auto table = FindCertificateTable(head, headSize, fileSize);
    if (!table || std::uint64_t{table->address} + table->size != fileSize) {
        return std::nullopt;
    }
    return table;
}

// A signature appends its certificate table behind the payload, after padding the file with
// zeros to a multiple of 8. The table is not hashed, so anything inside it may have been added
// after signing: the payload's end is looked for only in front of it, from the table's start
// down to 7 zero bytes before it. Without magic at any of those, trailer and header are the
// bytes right in front of the table. False when the file holds no trailer and header there.
bool ReadSignedPayloadEnd(std::FILE* file, const PeDirectory& table, const char* magic,
                          void* header, std::size_t headerLength, PayloadTrailer& trailer,
                          PayloadEnd& found) {
    const std::size_t endSize = PAYLOAD_TRAILER_SIZE + headerLength;
    const std::size_t windowStart = table.address > MAX_SIGNATURE_PADDING + endSize
                                        ? table.address - MAX_SIGNATURE_PADDING - endSize
                                        : 0;
    std::vector<std::uint8_t> window(table.address - windowStart);
    if (window.size() < endSize ||
        std::fseek(file, static_cast<long>(windowStart), SEEK_SET) != 0 ||
        std::fread(window.data(), 1, window.size(), file) != window.size()) {
        return false;
    }
    std::size_t end = window.size();
    for (std::size_t padding = 0;
         padding <= MAX_SIGNATURE_PADDING && endSize <= window.size() - padding; ++padding) {
        // Every byte between this end and the table is padding, so one that is not zero ends
        // the search for this and every longer padding.
        if (padding != 0 && window[window.size() - padding] != 0) {
            break;
        }
        if (MagicMatches(DecodeTrailer(window.data() + window.size() - padding - endSize), magic)) {
            end = window.size() - padding;
            break;
        }
    }
    trailer = DecodeTrailer(window.data() + end - endSize);
    if (headerLength != 0) {
        std::memcpy(header, window.data() + end - headerLength, headerLength);
    }
    found = PayloadEnd{static_cast<std::uint32_t>(windowStart + end), table.size};
    return true;
}

}  // namespace

bool MagicMatches(const PayloadTrailer& trailer, const char* magic) {
    return magic != nullptr && std::strncmp(reinterpret_cast<const char*>(trailer.magic.data()),
                                            magic, PAYLOAD_MAGIC_LENGTH) == 0;
}

bool ReadPayloadEnd(std::FILE* file, const char* magic, void* header, int headerSize,
                    PayloadTrailer& trailer, PayloadEnd* where) {
    if (headerSize < 0 || (headerSize > 0 && header == nullptr)) {
        return false;
    }
    const auto headerLength = static_cast<std::size_t>(headerSize);
    if (headerLength > static_cast<std::size_t>(LONG_MAX) - PAYLOAD_TRAILER_SIZE) {
        return false;
    }
    const long endSize = static_cast<long>(PAYLOAD_TRAILER_SIZE + headerLength);
    if (std::fseek(file, 0, SEEK_END) != 0) {
        return false;
    }
    const long fileSize = std::ftell(file);
    if (fileSize < 0) {
        return false;
    }
    PayloadEnd found{static_cast<std::uint32_t>(fileSize), 0};
    if (const auto table = CertificateTableAtEnd(file, static_cast<std::uint64_t>(fileSize))) {
        if (!ReadSignedPayloadEnd(file, *table, magic, header, headerLength, trailer, found)) {
            return false;
        }
    } else {
        // A shorter file would have its start read as the trailer.
        if (fileSize < endSize || std::fseek(file, -endSize, SEEK_END) != 0) {
            return false;
        }
        std::uint8_t bytes[PAYLOAD_TRAILER_SIZE] = {};
        const bool complete =
            std::fread(bytes, 1, PAYLOAD_TRAILER_SIZE, file) == PAYLOAD_TRAILER_SIZE &&
            (headerLength == 0 || std::fread(header, 1, headerLength, file) == headerLength);
        trailer = DecodeTrailer(bytes);
        if (!complete) {
            return false;
        }
    }
    if (where != nullptr) {
        *where = found;
    }
    return true;
}

bool TrailerInCertificateTable(std::FILE* file, const char* magic, int headerSize) {
    if (headerSize < 0 || std::fseek(file, 0, SEEK_END) != 0) {
        return false;
    }
    const long fileSize = std::ftell(file);
    const auto endSize =
        static_cast<std::uint64_t>(PAYLOAD_TRAILER_SIZE) + static_cast<std::uint64_t>(headerSize);
    // The table ends the file, so the header block at the file's end overlaps it: no signed
    // payload ends there.
    if (fileSize < 0 || static_cast<std::uint64_t>(fileSize) < endSize ||
        !CertificateTableAtEnd(file, static_cast<std::uint64_t>(fileSize)) ||
        std::fseek(file, fileSize - static_cast<long>(endSize), SEEK_SET) != 0) {
        return false;
    }
    std::uint8_t bytes[PAYLOAD_TRAILER_SIZE] = {};
    return std::fread(bytes, 1, sizeof bytes, file) == sizeof bytes &&
           MagicMatches(DecodeTrailer(bytes), magic);
}
