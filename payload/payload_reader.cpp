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
#include "segment_inflate.h"
#include "system_error.h"

namespace {

using FilePtr = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

// The runtime's default stream buffer is one 4 KiB block here, so every copy block cost a system
// call of its own; with 64 KiB the files take a sixteenth of the calls (docs/performance.md).
constexpr std::size_t STREAM_BUFFER_SIZE = 64 * 1024;

using StreamBuffer = std::unique_ptr<char[]>;

PayloadReport g_report;

void ClearReport() {
    g_report = PayloadReport{};
}

// Records why the call fails; always false. systemError must be taken before anything else
// runs that may change it.
bool Fail(PayloadFault fault, std::uint32_t systemError = 0) {
    return SetFault(g_report, fault, systemError);
}

// A buffer for one stream, to outlive it. Without memory the stream keeps the default one.
StreamBuffer UseStreamBuffer(std::FILE* file) {
    StreamBuffer buffer(new (std::nothrow) char[STREAM_BUFFER_SIZE]);
    if (buffer && std::setvbuf(file, buffer.get(), _IOFBF, STREAM_BUFFER_SIZE) != 0) {
        buffer.reset();
    }
    return buffer;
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
    OutputFile sink{output, 0};
    const bool copied =
        InflateSegment(container, record.offset + RECORD_HEADER_SIZE, WriteToFile, &sink, g_report);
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
            g_report.size = sink.written;
            return true;
        }
    }
    RemoveFile(tempPath.c_str());
    return false;
}

}  // namespace

const PayloadReport& LastPayloadReport() {
    return g_report;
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
                                      CompareWithFile, &comparison, g_report) &&
                       (more = read(file, &extra, 1)) == 0;
    if (more != 0) {
        Fail(more < 0 ? PayloadFault::FileReadFailed : PayloadFault::FileDiffers,
             more < 0 ? LastSystemError() : 0);
    }
    g_report.size = comparison.same;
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
