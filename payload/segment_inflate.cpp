#include "segment_inflate.h"

#include <zlib.h>

#include <cstring>

#include "payload_format.h"
#include "segment_stream.h"
#include "system_error.h"

namespace {

// The stream tells only that the segment's end was wrong; where its data end, and the tail
// there, tell what.
void NameTailFault(std::FILE* file, std::uint32_t segment, const SegmentStream& stream,
                   PayloadReport& report) {
    SetFault(report, PayloadFault::DamagedRecord);
    report.streamStatus = stream.status;
    const auto dataLength = static_cast<std::uint32_t>(stream.zstream.total_in);
    // The stream's budget keeps the data within the stored length.
    const std::uint32_t behindData = stream.storedLength - dataLength;
    if (behindData > SEGMENT_TAIL_SIZE) {
        report.fault = PayloadFault::DataEndBeforeTail;
        return;
    }
    const std::uint64_t tailAt = std::uint64_t{segment} + SEGMENT_PREFIX_SIZE + dataLength;
    std::uint8_t bytes[SEGMENT_TAIL_SIZE];
    if (behindData < SEGMENT_TAIL_SIZE || tailAt >= POSITION_LIMIT ||
        std::fseek(file, static_cast<long>(tailAt), SEEK_SET) != 0 ||
        std::fread(bytes, 1, sizeof bytes, file) != sizeof bytes) {
        return;  // the tail is cut short
    }
    const SegmentTail tail = DecodeSegmentTail(bytes);
    const auto size = static_cast<std::uint32_t>(stream.zstream.total_out);
    if (tail.crc != stream.crc) {
        report.fault = PayloadFault::CrcMismatch;
        report.stored = tail.crc;
        report.computed = stream.crc;
    } else if (tail.size != size) {
        report.fault = PayloadFault::SizeMismatch;
        report.stored = tail.size;
        report.computed = size;
    }
}

// Why a stream stopped short of its verified end.
void NameStreamFault(std::FILE* file, std::uint32_t segment, const SegmentStream& stream,
                     PayloadReport& report) {
    if (stream.status == Z_ERRNO) {
        SetFault(report, PayloadFault::ReadFailed, LastSystemError());
    } else if (stream.status == Z_DATA_ERROR && stream.zstream.msg == nullptr) {
        // zlib names every fault in the compressed data; the stream's checks of the end name none.
        NameTailFault(file, segment, stream, report);
    } else {
        SetFault(report, PayloadFault::DamagedRecord);
        report.streamStatus = stream.status;
    }
}

}  // namespace

bool InflateSegment(std::FILE* file, std::uint32_t segmentOffset, SegmentSink sink, void* context,
                    PayloadReport& report) {
    SegmentStream* stream = SegmentOpen(file);
    if (stream == nullptr) {
        return SetFault(report, PayloadFault::NoStream);
    }
    std::uint8_t piece[INFLATE_PIECE_SIZE];
    bool complete = false;
    for (;;) {
        const int got = SegmentRead(stream, piece, INFLATE_PIECE_SIZE);
        if (got <= 0) {
            // A stream closed before its end reports no error, so the end must be seen here.
            complete = got == 0 && stream->status == Z_STREAM_END;
            if (!complete) {
                NameStreamFault(file, segmentOffset, *stream, report);
            }
            break;
        }
        if (!sink(context, piece, static_cast<std::size_t>(got), report)) {
            break;
        }
    }
    return SegmentClose(stream) == Z_OK && complete;
}

bool WriteToFile(void* outputFile, const std::uint8_t* piece, std::size_t length,
                 PayloadReport& report) {
    auto& output = *static_cast<OutputFile*>(outputFile);
    if (std::fwrite(piece, 1, length, output.file) != length) {
        return SetFault(report, PayloadFault::WriteFailed, LastSystemError());
    }
    output.written += static_cast<std::uint32_t>(length);
    return true;
}

bool CompareWithFile(void* comparison, const std::uint8_t* piece, std::size_t length,
                     PayloadReport& report) {
    auto& compared = *static_cast<Comparison*>(comparison);
    std::uint8_t other[INFLATE_PIECE_SIZE];
    if (length > sizeof other) {
        return SetFault(report, PayloadFault::BadArguments);
    }
    std::size_t got = 0;
    int part = 1;
    while (got < length && (part = compared.read(compared.file, other + got,
                                                 static_cast<unsigned>(length - got))) > 0) {
        got += static_cast<std::size_t>(part);
    }
    if (part < 0) {
        return SetFault(report, PayloadFault::FileReadFailed, LastSystemError());
    }
    // Equal pieces, the usual case, in one call; byte by byte only to find where they differ.
    std::size_t same = got == length && std::memcmp(other, piece, length) == 0 ? length : 0;
    while (same < got && other[same] == piece[same]) {
        ++same;
    }
    compared.same += static_cast<std::uint32_t>(same);
    return same == length || SetFault(report, PayloadFault::FileDiffers);
}
