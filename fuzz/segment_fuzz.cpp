// Arbitrary segment bytes read in lengths the input picks, checked against zlib inflating the same
// bytes in one go: the stream must report a verified end exactly when the data, CRC-32 and size
// are right, and must deliver exactly the inflated bytes.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "payload_format.h"
#include "segment_stream.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads of the lengths the input picks; the rest of a long segment goes in reads of the whole
// buffer. Reads of one byte each over a segment that inflates to megabytes would otherwise take
// longer than the run allows, and any position is still reachable by mixing lengths.
constexpr std::size_t PICKED_READS = 1024;

void Require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// The content of a well-formed segment, or nothing. Only the stored length's bytes after the
// prefix belong to the segment, and the tail must end them.
std::optional<Bytes> Reference(const std::uint8_t* segment, std::size_t size) {
    std::uint8_t prefixBytes[SEGMENT_PREFIX_SIZE] = {};
    for (std::size_t i = 0; i < SEGMENT_PREFIX_SIZE && i < size; ++i) {
        prefixBytes[i] = segment[i];
    }
    const SegmentPrefix prefix = DecodeSegmentPrefix(prefixBytes);
    const std::size_t available = size > SEGMENT_PREFIX_SIZE ? size - SEGMENT_PREFIX_SIZE : 0;
    const std::size_t length = prefix.storedLength < available ? prefix.storedLength : available;
    const std::uint8_t* data = segment + (size > SEGMENT_PREFIX_SIZE ? SEGMENT_PREFIX_SIZE : size);

    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        std::abort();
    }
    Bytes out;
    std::uint8_t chunk[65536];
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(length);
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        status = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), chunk, z.next_out);
    }
    const std::size_t used = length - z.avail_in;
    inflateEnd(&z);
    if (status != Z_STREAM_END || length - used < SEGMENT_TAIL_SIZE ||
        prefix.storedLength - used != SEGMENT_TAIL_SIZE) {
        return std::nullopt;
    }
    const SegmentTail tail = DecodeSegmentTail(data + used);
    const auto crc =
        static_cast<std::uint32_t>(crc32(0L, out.data(), static_cast<uInt>(out.size())));
    if (tail.crc != crc || tail.size != static_cast<std::uint32_t>(out.size())) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

// Input: a count n (0-15), n read lengths of two bytes each (used in turn), then the segment.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t count = data[0] & 0x0F;
    if (size < 1 + 2 * count) {
        return 0;
    }
    std::vector<unsigned> lengths;
    for (std::size_t i = 0; i < count; ++i) {
        lengths.push_back(1u + pe::Get16(data + 1 + 2 * i));
    }
    if (lengths.empty()) {
        lengths.push_back(SEGMENT_BUFFER_SIZE);
    }
    const std::uint8_t* segment = data + 1 + 2 * count;
    const std::size_t segmentSize = size - 1 - 2 * count;

    // fmemopen refuses an empty buffer; one spare byte past the end never belongs to the input.
    Bytes file(segmentSize + 1, 0);
    std::copy(segment, segment + segmentSize, file.begin());
    std::FILE* in = fmemopen(file.data(), segmentSize == 0 ? 1 : segmentSize, "rb");
    Require(in != nullptr);
    if (segmentSize == 0) {
        std::fgetc(in);
    }
    SegmentStream* stream = SegmentOpen(in);
    Require(stream != nullptr);

    // Each piece is compared where it lands in zlib's output as it comes: reads of one byte
    // each over a long segment would otherwise spend more on collecting them than on reading.
    const std::optional<Bytes> expected = Reference(segment, segmentSize);
    static std::uint8_t buffer[65536];
    constexpr auto WHOLE_BUFFER = static_cast<unsigned>(sizeof buffer);
    std::size_t delivered = 0;
    bool same = true;
    bool verified = false;
    for (std::size_t call = 0;; ++call) {
        const unsigned length = call < PICKED_READS ? lengths[call % lengths.size()] : WHOLE_BUFFER;
        const int got = SegmentRead(stream, buffer, length);
        Require(got >= -1 && got <= static_cast<int>(length));
        if (got <= 0) {
            verified = got == 0 && stream->status == Z_STREAM_END;
            break;
        }
        const auto piece = static_cast<std::size_t>(got);
        same = same && expected && piece <= expected->size() - delivered &&
               std::memcmp(buffer, expected->data() + delivered, piece) == 0;
        delivered += piece;
    }
    // A verified end stays the end.
    Require(!verified || SegmentRead(stream, buffer, 1) == 0);
    const int closed = SegmentClose(stream);
    std::fclose(in);

    Require(verified == expected.has_value());
    if (verified) {
        Require(closed == Z_OK);
        Require(same && delivered == expected->size());
    }
    return 0;
}
