#include "payload_reader.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "file_status.h"
#include "path.h"
#include "payload_format.h"
#include "segment_inflate.h"
#include "system_error.h"

namespace {

// The runtime's default stream buffer is one 4 KiB block here, so every copy block cost a system
// call of its own; with 64 KiB the files take a sixteenth of the calls (docs/performance.md).
constexpr std::size_t STREAM_BUFFER_SIZE = 64 * 1024;

using StreamBuffer = std::unique_ptr<char[]>;

// A buffer for one stream, to outlive it. Without memory the stream keeps the default one.
StreamBuffer UseStreamBuffer(std::FILE* file) {
    StreamBuffer buffer(new (std::nothrow) char[STREAM_BUFFER_SIZE]);
    if (buffer && std::setvbuf(file, buffer.get(), _IOFBF, STREAM_BUFFER_SIZE) != 0) {
        buffer.reset();
    }
    return buffer;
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
                 bool replace, PayloadReport& report) {
    if (outputPath.empty()) {
        return SetFault(report, PayloadFault::NoDestination);
    }
    if (IsReadOnlyFile(outputPath.c_str())) {
        return SetFault(report, PayloadFault::DestinationReadOnly);
    }
    std::string tempPath;
    std::FILE* output = CreateTempFileIn(DirectoryPrefix(outputPath), tempPath);
    if (output == nullptr) {
        return SetFault(report, PayloadFault::TempCreateFailed, LastSystemError());
    }
    const StreamBuffer outputBuffer = UseStreamBuffer(output);
    OutputFile sink{output, 0};
    const bool copied =
        InflateSegment(container, record.offset + RECORD_HEADER_SIZE, WriteToFile, &sink, report);
    // Closing flushes the last buffered bytes, so its failure is a failed write.
    const bool closed = std::fclose(output) == 0;
    if (copied) {
        if (!closed) {
            SetFault(report, PayloadFault::CloseFailed, LastSystemError());
        } else if (!ApplyTimeStamp(tempPath.c_str(), record.header.timeStamp)) {
            SetFault(report, PayloadFault::TimeStampFailed, LastSystemError());
        } else if (bool existed = false;
                   replace ? !MoveFileOver(tempPath.c_str(), outputPath.c_str())
                           : !MoveFileNoReplace(tempPath.c_str(), outputPath.c_str(), existed)) {
            SetFault(report, existed ? PayloadFault::DestinationExists : PayloadFault::MoveFailed,
                     LastSystemError());
        } else {
            report.size = sink.written;
            return true;
        }
    }
    RemoveFile(tempPath.c_str());
    return false;
}

}  // namespace

PayloadFile::~PayloadFile() {
    Close();
}

void PayloadFile::Close() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    buffer_.reset();
}

bool PayloadFile::Open(const char* containerPath, const char* magic, void* header, int headerSize) {
    Close();
    report_ = PayloadReport{};
    if (containerPath == nullptr || headerSize < 0 || (headerSize > 0 && header == nullptr)) {
        return SetFault(report_, PayloadFault::BadArguments);
    }
    file_ = std::fopen(containerPath, "rb");
    if (file_ == nullptr) {
        return SetFault(report_, PayloadFault::OpenFailed, LastSystemError());
    }
    buffer_ = UseStreamBuffer(file_);
    PayloadEnd end;
    if (!ReadPayloadEnd(file_, magic, header, headerSize, trailer_, &end)) {
        // A read that met the end of the file sets no error: the file is too short.
        const std::uint32_t error = LastSystemError();
        const bool readFailed = std::ferror(file_) != 0;
        Close();
        return readFailed ? SetFault(report_, PayloadFault::ReadFailed, error)
                          : SetFault(report_, PayloadFault::TooShort);
    }
    report_.payloadEnd = end.end;
    report_.certificateSize = end.certificateSize;
    report_.recordCount = trailer_.recordCount;
    if (!MagicMatches(trailer_, magic)) {
        // Data appended to a signed program land inside its certificate table, where the
        // payload is never looked for: worth telling apart from a file without a payload.
        const bool appended =
            end.certificateSize != 0 && TrailerInCertificateTable(file_, magic, headerSize);
        Close();
        return SetFault(report_,
                        appended ? PayloadFault::AddedAfterSigning : PayloadFault::NoMagic);
    }
    return true;
}

bool PayloadFile::Begin() {
    const PayloadReport opened = report_;
    report_ = PayloadReport{};
    report_.payloadEnd = opened.payloadEnd;
    report_.certificateSize = opened.certificateSize;
    report_.recordCount = opened.recordCount;
    // Open failed, or was never called.
    return file_ != nullptr || SetFault(report_, PayloadFault::BadArguments);
}

bool PayloadFile::FindRecord(const char* recordName, WalkedRecord& found) {
    if (recordName == nullptr) {
        return SetFault(report_, PayloadFault::BadArguments);
    }
    const std::string_view wanted = recordName;
    const RecordWalkEnd end = WalkRecords(file_, trailer_, [&](const WalkedRecord& walked) {
        std::string_view name;
        if (FieldText(walked.header.name.data(), walked.header.name.size(), name) &&
            RecordNamesEqual(name, wanted)) {
            found = walked;
            return true;
        }
        return false;
    });
    switch (end) {
        case RecordWalkEnd::Found:
            return true;
        case RecordWalkEnd::CountReached:
            return SetFault(report_, trailer_.recordCount <= 0 ? PayloadFault::NoRecords
                                                               : PayloadFault::RecordNotFound);
        case RecordWalkEnd::NotARecord:
            return SetFault(report_, PayloadFault::NotARecord);
        case RecordWalkEnd::BadOffset:
            return SetFault(report_, PayloadFault::BadOffset);
        case RecordWalkEnd::BadSkip:
            break;
    }
    return SetFault(report_, PayloadFault::BadSkip);
}

bool PayloadFile::Extract(const char* recordName, const char* destination, bool replace) {
    WalkedRecord found{};
    if (!Begin() || !FindRecord(recordName, found)) {
        return false;
    }
    if (destination == nullptr) {
        return SetFault(report_, PayloadFault::BadArguments);
    }
    std::string outputPath = destination;
    if (!outputPath.empty() && outputPath.back() == PATH_SEPARATOR) {
        std::string_view storedName;
        static_cast<void>(
            FieldText(found.header.name.data(), found.header.name.size(), storedName));
        outputPath.append(storedName);
    }
    return WriteRecord(file_, found, outputPath, replace, report_);
}

bool PayloadFile::Compare(const char* recordName, ReadFunction read, void* file) {
    WalkedRecord found{};
    if (!Begin() || !FindRecord(recordName, found)) {
        return false;
    }
    Comparison comparison{read, file, 0};
    // Equal only when the file also ends with the record.
    std::uint8_t extra = 0;
    int more = 0;
    const bool equal = InflateSegment(file_, found.offset + RECORD_HEADER_SIZE, CompareWithFile,
                                      &comparison, report_) &&
                       (more = read(file, &extra, 1)) == 0;
    if (more != 0) {
        SetFault(report_, more < 0 ? PayloadFault::FileReadFailed : PayloadFault::FileDiffers,
                 more < 0 ? LastSystemError() : 0);
    }
    report_.sameBytes = comparison.same;
    return equal;
}

bool PayloadFile::ReadTail(const char* recordName, SegmentTail& tail) {
    WalkedRecord found{};
    if (!Begin() || !FindRecord(recordName, found)) {
        return false;
    }
    // The tail ends the segment: its stored length counts the compressed bytes and the tail.
    std::uint8_t prefix[SEGMENT_PREFIX_SIZE];
    std::uint8_t bytes[SEGMENT_TAIL_SIZE];
    std::uint32_t stored = 0;
    if (std::fread(prefix, 1, sizeof prefix, file_) != sizeof prefix ||
        (stored = DecodeSegmentPrefix(prefix).storedLength) < SEGMENT_TAIL_SIZE ||
        stored >= POSITION_LIMIT ||
        std::fseek(file_, static_cast<long>(stored - SEGMENT_TAIL_SIZE), SEEK_CUR) != 0 ||
        std::fread(bytes, 1, sizeof bytes, file_) != sizeof bytes) {
        return SetFault(report_, PayloadFault::DamagedRecord);
    }
    tail = DecodeSegmentTail(bytes);
    return true;
}

int CheckPayload(PayloadFile& payload, const char* containerPath, const char* magic, void* header,
                 int headerSize) {
    return payload.Open(containerPath, magic, header, headerSize) ? 1 : 0;
}

int ExtractRecord(PayloadFile& payload, const char* recordName, const char* destination) {
    return payload.Extract(recordName, destination, true) ? 1 : 0;
}
