#include "payload_reader.h"

#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_status.h"
#include "path.h"
#include "payload_format.h"
#include "pe_image.h"
#include "segment_stream.h"
#include "system_error.h"

namespace {

using FilePtr = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

constexpr unsigned COPY_BUFFER_SIZE = 4096;
// Enough for the PE headers of any image we pack; headers beyond it are not looked for.
constexpr std::size_t PE_HEAD_SIZE = 4096;
// A signature pads the file to a multiple of 8 in front of its certificate table.
constexpr std::size_t MAX_SIGNATURE_PADDING = 7;
// The runtime's default stream buffer is one 4 KiB block here, so every copy block cost a system
// call of its own; with 64 KiB the files take a sixteenth of the calls (docs/performance.md).
constexpr std::size_t STREAM_BUFFER_SIZE = 64 * 1024;

using StreamBuffer = std::unique_ptr<char[]>;

PayloadReport g_report;

void ClearReport() {
    std::memset(&g_report, 0, sizeof g_report);
}

// Records why the call fails; always false. systemError must be taken before anything else
// runs that may change it.
bool Fail(PayloadFault fault, std::uint32_t systemError = 0) {
    g_report.fault = fault;
    g_report.systemError = systemError;
    g_report.size = 0;
    return false;
}

// A buffer for one stream, to outlive it. Without memory the stream keeps the default one.
StreamBuffer UseStreamBuffer(std::FILE* file) {
    StreamBuffer buffer(new (std::nothrow) char[STREAM_BUFFER_SIZE]);
    if (buffer && std::setvbuf(file, buffer.get(), _IOFBF, STREAM_BUFFER_SIZE) != 0) {
        buffer.reset();
    }
    return buffer;
}

bool MagicMatches(const PayloadTrailer& trailer, const char* magic) {
    return magic != nullptr && std::strncmp(reinterpret_cast<const char*>(trailer.magic.data()),
                                            magic, PAYLOAD_MAGIC_LENGTH) == 0;
}

// Opens the container and reads its trailer and header block from the payload's end. Null when the
// file cannot be opened or is too short to hold them, or a read falls short. With streamBuffer
// the file reads through a larger buffer, which the caller keeps until the file is closed.
FilePtr OpenContainer(const char* containerPath, const char* magic, void* header, int headerSize,
                      PayloadTrailer& trailer, StreamBuffer* streamBuffer = nullptr) {
    FilePtr file(nullptr, &std::fclose);
    if (containerPath == nullptr || headerSize < 0 || (headerSize > 0 && header == nullptr)) {
        Fail(PayloadFault::BadArguments);
        return file;
    }
    file.reset(std::fopen(containerPath, "rb"));
    if (!file) {
        Fail(PayloadFault::OpenFailed, LastSystemError());
        return file;
    }
    if (streamBuffer != nullptr) {
        *streamBuffer = UseStreamBuffer(file.get());
    }
    PayloadEnd end;
    if (!ReadPayloadEnd(file.get(), magic, header, headerSize, trailer, &end)) {
        // A read that met the end of the file sets no error: the file is too short.
        const std::uint32_t error = LastSystemError();
        if (std::ferror(file.get()) != 0) {
            Fail(PayloadFault::ReadFailed, error);
        } else {
            Fail(PayloadFault::TooShort);
        }
        file.reset();
        return file;
    }
    g_report.payloadEnd = end.end;
    g_report.certificateSize = end.certificateSize;
    g_report.recordCount = trailer.recordCount;
    if (!MagicMatches(trailer, magic)) {
        // Data appended to a signed program land inside its certificate table, where the
        // payload is never looked for: worth telling apart from a file without a payload.
        const bool appended =
            end.certificateSize != 0 && TrailerInCertificateTable(file.get(), magic, headerSize);
        Fail(appended ? PayloadFault::AddedAfterSigning : PayloadFault::NoMagic);
    }
    return file;
}

// Leaves the file at the found record's segment.
bool FindRecord(std::FILE* file, const PayloadTrailer& trailer, std::string_view recordName,
                WalkedRecord& found) {
    const RecordWalkEnd end = WalkRecords(file, trailer, [&](const WalkedRecord& walked) {
        std::string_view name;
        if (FieldText(walked.header.name.data(), walked.header.name.size(), name) &&
            RecordNamesEqual(name, recordName)) {
            found = walked;
            return true;
        }
        return false;
    });
    switch (end) {
        case RecordWalkEnd::Found:
            return true;
        case RecordWalkEnd::CountReached:
            return Fail(trailer.recordCount <= 0 ? PayloadFault::NoRecords
                                                 : PayloadFault::RecordNotFound);
        case RecordWalkEnd::NotARecord:
            return Fail(PayloadFault::NotARecord);
        case RecordWalkEnd::BadOffset:
            return Fail(PayloadFault::BadOffset);
        case RecordWalkEnd::BadSkip:
            break;
    }
    return Fail(PayloadFault::BadSkip);
}

// The stream tells only that the segment's end was wrong; where its data end, and the tail
// there, tell what.
void ReportTailMismatch(std::FILE* container, std::uint32_t segment, const SegmentStream& stream) {
    Fail(PayloadFault::DamagedRecord);
    g_report.streamStatus = stream.status;
    const auto dataLength = static_cast<std::uint32_t>(stream.zstream.total_in);
    // The stream's budget keeps the data within the stored length.
    const std::uint32_t behindData = stream.storedLength - dataLength;
    if (behindData > SEGMENT_TAIL_SIZE) {
        g_report.fault = PayloadFault::DataEndBeforeTail;
        return;
    }
    const std::uint64_t tailAt = std::uint64_t{segment} + SEGMENT_PREFIX_SIZE + dataLength;
    std::uint8_t bytes[SEGMENT_TAIL_SIZE];
    if (behindData < SEGMENT_TAIL_SIZE || tailAt >= POSITION_LIMIT ||
        std::fseek(container, static_cast<long>(tailAt), SEEK_SET) != 0 ||
        std::fread(bytes, 1, sizeof bytes, container) != sizeof bytes) {
        return;  // the tail is cut short
    }
    const SegmentTail tail = DecodeSegmentTail(bytes);
    const auto size = static_cast<std::uint32_t>(stream.zstream.total_out);
    if (tail.crc != stream.crc) {
        g_report.fault = PayloadFault::CrcMismatch;
        g_report.stored = tail.crc;
        g_report.computed = stream.crc;
    } else if (tail.size != size) {
        g_report.fault = PayloadFault::SizeMismatch;
        g_report.stored = tail.size;
        g_report.computed = size;
    }
}

// Decompresses the segment at the file's position, handing each piece to take, which returns
// false to stop after reporting why. True only when take took every piece and the stream
// verified the segment's end.
bool InflateSegment(std::FILE* container, std::uint32_t segment,
                    bool (*take)(void* context, const std::uint8_t* bytes, std::size_t length),
                    void* context) {
    SegmentStream* stream = SegmentOpen(container);
    if (stream == nullptr) {
        return Fail(PayloadFault::NoStream);
    }
    std::uint8_t buffer[COPY_BUFFER_SIZE];
    bool complete = false;
    for (;;) {
        const int got = SegmentRead(stream, buffer, COPY_BUFFER_SIZE);
        if (got <= 0) {
            // A stream closed before its end reports no error, so the end must be seen here.
            complete = got == 0 && stream->status == Z_STREAM_END;
            if (complete) {
                g_report.size = static_cast<std::uint32_t>(stream->zstream.total_out);
            } else if (stream->status == Z_ERRNO) {
                Fail(PayloadFault::ReadFailed, LastSystemError());
            } else if (stream->status == Z_DATA_ERROR && stream->zstream.msg == nullptr) {
                // zlib names every fault in the compressed data; the tail check names none.
                ReportTailMismatch(container, segment, *stream);
            } else {
                Fail(PayloadFault::DamagedRecord);
                g_report.streamStatus = stream->status;
            }
            break;
        }
        if (!take(context, buffer, static_cast<std::size_t>(got))) {
            break;
        }
    }
    return SegmentClose(stream) == Z_OK && complete;
}

bool WritePiece(void* output, const std::uint8_t* bytes, std::size_t length) {
    return std::fwrite(bytes, 1, length, static_cast<std::FILE*>(output)) == length ||
           Fail(PayloadFault::WriteFailed, LastSystemError());
}

// A file compared with a record, piece by piece.
struct Comparison {
    ReadFunction read;
    void* file;
    std::uint32_t same;  // bytes found equal so far
};

bool ComparePiece(void* context, const std::uint8_t* bytes, std::size_t length) {
    auto& comparison = *static_cast<Comparison*>(context);
    std::uint8_t other[COPY_BUFFER_SIZE];
    std::size_t got = 0;
    int part = 1;
    while (got < length && (part = comparison.read(comparison.file, other + got,
                                                   static_cast<unsigned>(length - got))) > 0) {
        got += static_cast<std::size_t>(part);
    }
    if (part < 0) {
        return Fail(PayloadFault::FileReadFailed, LastSystemError());
    }
    // Equal pieces, the usual case, in one call; byte by byte only to find where they differ.
    std::size_t same = got == length && std::memcmp(other, bytes, length) == 0 ? length : 0;
    while (same < got && other[same] == bytes[same]) {
        ++same;
    }
    comparison.same += static_cast<std::uint32_t>(same);
    return same == length || Fail(PayloadFault::FileDiffers);
}

// The record's time stamp (0: none, keep the time of writing) and no attributes.
bool ApplyTimeStamp(const char* path, std::uint32_t timeStamp) {
    FileStatus status;
    if (!GetFileStatus(path, status)) {
        return false;
    }
    status.lastModifiedTime = timeStamp;
    status.attributes = 0;
    return SetFileStatus(path, status);
}

// Writes the segment to a new file beside the output and moves it into place only when it is
// complete, so that a failure never leaves a damaged or half-replaced file.
bool WriteRecord(std::FILE* container, const WalkedRecord& record, const std::string& outputPath,
                 bool replace) {
    if (outputPath.empty()) {
        return Fail(PayloadFault::NoDestination);
    }
    if (IsReadOnlyFile(outputPath.c_str())) {
        return Fail(PayloadFault::DestinationReadOnly);
    }
    std::string tempPath;
    std::FILE* output = CreateTempFileIn(DirectoryPrefix(outputPath), tempPath);
    if (output == nullptr) {
        return Fail(PayloadFault::TempCreateFailed, LastSystemError());
    }
    const StreamBuffer outputBuffer = UseStreamBuffer(output);
    const bool copied =
        InflateSegment(container, record.offset + RECORD_HEADER_SIZE, WritePiece, output);
    // Closing flushes the last buffered bytes, so its failure is a failed write.
    const bool closed = std::fclose(output) == 0;
    if (copied) {
        if (!closed) {
            Fail(PayloadFault::CloseFailed, LastSystemError());
        } else if (!ApplyTimeStamp(tempPath.c_str(), record.header.timeStamp)) {
            Fail(PayloadFault::TimeStampFailed, LastSystemError());
        } else if (bool existed = false;
                   replace ? !MoveFileOver(tempPath.c_str(), outputPath.c_str())
                           : !MoveFileNoReplace(tempPath.c_str(), outputPath.c_str(), existed)) {
            Fail(existed ? PayloadFault::DestinationExists : PayloadFault::MoveFailed,
                 LastSystemError());
        } else {
            return true;
        }
    }
    RemoveFile(tempPath.c_str());
    return false;
}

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

RecordWalkEnd WalkRecords(std::FILE* file, const PayloadTrailer& trailer,
                          const std::function<bool(const WalkedRecord&)>& visit) {
    if (trailer.recordCount <= 0) {
        return RecordWalkEnd::CountReached;
    }
    if (trailer.firstRecordOffset >= POSITION_LIMIT ||
        std::fseek(file, static_cast<long>(trailer.firstRecordOffset), SEEK_SET) != 0) {
        return RecordWalkEnd::BadOffset;
    }
    std::uint32_t offset = trailer.firstRecordOffset;
    for (std::int16_t i = 0; i < trailer.recordCount; ++i) {
        // A short read at the end of the file leaves zeros, which are no tag.
        std::uint8_t bytes[RECORD_HEADER_SIZE] = {};
        static_cast<void>(std::fread(bytes, 1, sizeof bytes, file));
        const RecordHeader record = DecodeRecordHeader(bytes);
        if (std::memcmp(record.tag.data(), RECORD_TAG, RECORD_TAG_LENGTH) != 0) {
            return RecordWalkEnd::NotARecord;
        }
        if (visit(WalkedRecord{offset, record})) {
            return RecordWalkEnd::Found;
        }
        const std::uint64_t next =
            std::uint64_t{offset} + RECORD_HEADER_SIZE + record.segmentLength;
        if (record.segmentLength >= POSITION_LIMIT || next >= POSITION_LIMIT ||
            std::fseek(file, static_cast<long>(record.segmentLength), SEEK_CUR) != 0) {
            return RecordWalkEnd::BadSkip;
        }
        offset = static_cast<std::uint32_t>(next);
    }
    return RecordWalkEnd::CountReached;
}

const PayloadReport& LastPayloadReport() {
    return g_report;
}

const char* PayloadFaultText(PayloadFault fault) {
    switch (fault) {
        case PayloadFault::None:
            return "no fault";
        case PayloadFault::BadArguments:
            return "bad arguments";
        case PayloadFault::OpenFailed:
            return "cannot open it";
        case PayloadFault::TooShort:
            return "too short for a payload";
        case PayloadFault::ReadFailed:
            return "read failed";
        case PayloadFault::NoMagic:
            return "no payload at its end";
        case PayloadFault::AddedAfterSigning:
            return "a payload added after signing";
        case PayloadFault::NoRecords:
            return "no records";
        case PayloadFault::BadOffset:
            return "bad first-record offset";
        case PayloadFault::NotARecord:
            return "damaged record header";
        case PayloadFault::BadSkip:
            return "bad record length";
        case PayloadFault::RecordNotFound:
            return "no such record";
        case PayloadFault::NoDestination:
            return "no destination";
        case PayloadFault::DestinationReadOnly:
            return "destination read-only";
        case PayloadFault::TempCreateFailed:
            return "cannot create a file in the folder";
        case PayloadFault::NoStream:
            return "out of memory";
        case PayloadFault::DamagedRecord:
            return "damaged record";
        case PayloadFault::CrcMismatch:
            return "damaged record: CRC-32 mismatch";
        case PayloadFault::SizeMismatch:
            return "damaged record: size mismatch";
        case PayloadFault::DataEndBeforeTail:
            return "damaged record: its compressed data end before its tail";
        case PayloadFault::WriteFailed:
            return "write failed";
        case PayloadFault::CloseFailed:
            return "close failed";
        case PayloadFault::TimeStampFailed:
            return "cannot set the time stamp";
        case PayloadFault::MoveFailed:
            return "cannot move the file into place";
        case PayloadFault::DestinationExists:
            return "another file took its place first";
        case PayloadFault::FileDiffers:
            return "the file differs from the record";
        case PayloadFault::FileReadFailed:
            return "reading the file failed";
    }
    return "unknown fault";
}

int CheckPayload(const char* containerPath, const char* magic, void* header, int headerSize) {
    ClearReport();
    PayloadTrailer trailer;
    const FilePtr file = OpenContainer(containerPath, magic, header, headerSize, trailer);
    return file && MagicMatches(trailer, magic) ? 1 : 0;
}

namespace {

// A container open at a record's segment, read through a larger buffer.
struct OpenedRecord {
    StreamBuffer buffer;
    FilePtr file{nullptr, &std::fclose};
    WalkedRecord found{};
};

// Opens the container at the named record's segment; false after reporting why not.
bool OpenRecord(const char* containerPath, const char* recordName, const char* magic, void* header,
                int headerSize, OpenedRecord& record) {
    ClearReport();
    PayloadTrailer trailer;
    record.file = OpenContainer(containerPath, magic, header, headerSize, trailer, &record.buffer);
    if (!record.file || !MagicMatches(trailer, magic)) {
        return false;
    }
    if (recordName == nullptr) {
        return Fail(PayloadFault::BadArguments);
    }
    return FindRecord(record.file.get(), trailer, recordName, record.found);
}

int Extract(const char* containerPath, const char* recordName, const char* destination,
            const char* magic, void* header, int headerSize, bool replace) {
    OpenedRecord record;
    if (!OpenRecord(containerPath, recordName, magic, header, headerSize, record)) {
        return 0;
    }
    const WalkedRecord& found = record.found;
    if (destination == nullptr) {
        Fail(PayloadFault::BadArguments);
        return 0;
    }
    std::string outputPath = destination;
    if (!outputPath.empty() && outputPath.back() == PATH_SEPARATOR) {
        std::string_view storedName;
        static_cast<void>(
            FieldText(found.header.name.data(), found.header.name.size(), storedName));
        outputPath.append(storedName);
    }
    return WriteRecord(record.file.get(), found, outputPath, replace) ? 1 : 0;
}

}  // namespace

int ExtractRecord(const char* containerPath, const char* recordName, const char* destination,
                  const char* magic, void* header, int headerSize) {
    return Extract(containerPath, recordName, destination, magic, header, headerSize, true);
}

int ExtractRecordOnce(const char* containerPath, const char* recordName, const char* destination,
                      const char* magic, void* header, int headerSize) {
    return Extract(containerPath, recordName, destination, magic, header, headerSize, false);
}

int CompareRecord(const char* containerPath, const char* recordName, const char* magic,
                  void* header, int headerSize, ReadFunction read, void* file) {
    OpenedRecord record;
    if (!OpenRecord(containerPath, recordName, magic, header, headerSize, record)) {
        return 0;
    }
    Comparison comparison{read, file, 0};
    // Equal only when the file also ends with the record.
    std::uint8_t extra = 0;
    int more = 0;
    const bool equal = InflateSegment(record.file.get(), record.found.offset + RECORD_HEADER_SIZE,
                                      ComparePiece, &comparison) &&
                       (more = read(file, &extra, 1)) == 0;
    if (more != 0) {
        Fail(more < 0 ? PayloadFault::FileReadFailed : PayloadFault::FileDiffers,
             more < 0 ? LastSystemError() : 0);
    }
    if (!equal) {
        g_report.size = comparison.same;
    }
    return equal ? 1 : 0;
}

int ReadRecordTail(const char* containerPath, const char* recordName, const char* magic,
                   void* header, int headerSize, SegmentTail& tail) {
    OpenedRecord record;
    if (!OpenRecord(containerPath, recordName, magic, header, headerSize, record)) {
        return 0;
    }
    std::FILE* file = record.file.get();
    // The tail ends the segment: its stored length counts the compressed bytes and the tail.
    std::uint8_t prefix[SEGMENT_PREFIX_SIZE];
    std::uint8_t bytes[SEGMENT_TAIL_SIZE];
    std::uint32_t stored = 0;
    if (std::fread(prefix, 1, sizeof prefix, file) != sizeof prefix ||
        (stored = DecodeSegmentPrefix(prefix).storedLength) < SEGMENT_TAIL_SIZE ||
        stored >= POSITION_LIMIT ||
        std::fseek(file, static_cast<long>(stored - SEGMENT_TAIL_SIZE), SEEK_CUR) != 0 ||
        std::fread(bytes, 1, sizeof bytes, file) != sizeof bytes) {
        Fail(PayloadFault::DamagedRecord);
        return 0;
    }
    tail = DecodeSegmentTail(bytes);
    return 1;
}
