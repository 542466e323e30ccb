#include "package_facts.h"

#include <cstring>

#include "file_status.h"
#include "path.h"
#include "pe_image.h"
#include "segment_stream.h"

namespace ivpack {
namespace {

const char* WalkEndText(RecordWalkEnd end) {
    switch (end) {
        case RecordWalkEnd::CountReached:
            return "record count reached";
        case RecordWalkEnd::NotARecord:
            return "a record header without the FILE tag";
        case RecordWalkEnd::BadOffset:
            return "first-record offset out of reach";
        case RecordWalkEnd::BadSkip:
            return "a segment length that cannot be skipped";
        case RecordWalkEnd::Found:
            break;
    }
    return "stopped";
}

}  // namespace

bool ReadAt(std::FILE* file, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
    return offset < POSITION_LIMIT && std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 &&
           std::fread(out, 1, length, file) == length;
}

FilePtr OpenPackage(const std::string& path, PackageFacts& facts) {
    std::uint64_t size = 0;
    bool regular = true;
    FilePtr file(OpenRegularFile(path.c_str(), size, regular), &std::fclose);
    if (!file) {
        Refuse(path, regular ? "cannot read" : NOT_A_REGULAR_FILE);
        return file;
    }
    if (TrailerInCertificateTable(file.get(), PAYLOAD_MAGIC,
                                  static_cast<int>(PAYLOAD_HEADER_SIZE))) {
        Refuse(path,
               "tampered: a payload trailer inside the certificate table, which the signature "
               "does not cover");
        file.reset();
        return file;
    }
    std::uint8_t headerBytes[PAYLOAD_HEADER_SIZE] = {};
    if (!ReadPayloadEnd(file.get(), PAYLOAD_MAGIC, headerBytes,
                        static_cast<int>(PAYLOAD_HEADER_SIZE), facts.trailer, &facts.payloadEnd) ||
        std::memcmp(facts.trailer.magic.data(), PAYLOAD_MAGIC, PAYLOAD_MAGIC_LENGTH) != 0) {
        Refuse(path, "not a packaged program (no ILVARC trailer)");
        file.reset();
        return file;
    }
    facts.header = DecodeHeader(headerBytes);

    facts.walkEnd = WalkRecords(file.get(), facts.trailer, [&](const WalkedRecord& walked) {
        RecordFacts record;
        record.offset = walked.offset;
        record.header = walked.header;
        std::string_view name;
        record.nameTerminated =
            FieldText(walked.header.name.data(), walked.header.name.size(), name);
        record.name = std::string(name);
        facts.records.push_back(record);
        return false;
    });
    facts.walkEndOffset = static_cast<std::uint64_t>(std::ftell(file.get()));

    for (RecordFacts& record : facts.records) {
        const std::uint64_t segment = std::uint64_t{record.offset} + RECORD_HEADER_SIZE;
        std::uint8_t bytes[SEGMENT_PREFIX_SIZE];
        if (!ReadAt(file.get(), segment, bytes, sizeof bytes)) {
            continue;
        }
        record.prefix = DecodeSegmentPrefix(bytes);
        const std::uint64_t tailAt =
            segment + SEGMENT_PREFIX_SIZE + record.prefix.storedLength -
            std::min<std::uint64_t>(record.prefix.storedLength, SEGMENT_TAIL_SIZE);
        if (record.prefix.storedLength >= SEGMENT_TAIL_SIZE &&
            ReadAt(file.get(), tailAt, bytes, SEGMENT_TAIL_SIZE)) {
            record.tail = DecodeSegmentTail(bytes);
            record.segmentInFile = true;
        }
    }
    return file;
}

std::string ScriptNameText(const PayloadHeader& header) {
    std::string_view name;
    return FieldText(header.scriptName.data(), header.scriptName.size(), name) ? std::string(name)
                                                                               : std::string();
}

bool InflateRecord(std::FILE* file, const RecordFacts& record, std::size_t keepLimit,
                   Bytes& content, bool& kept, std::uint64_t& consumed, std::string& problem) {
    if (std::fseek(file, static_cast<long>(record.offset + RECORD_HEADER_SIZE), SEEK_SET) != 0) {
        problem = "segment out of reach";
        return false;
    }
    SegmentStream* stream = SegmentOpen(file);
    if (stream == nullptr) {
        problem = "no segment stream";
        return false;
    }
    std::uint8_t buffer[SEGMENT_BUFFER_SIZE];
    int got = 0;
    kept = true;
    while ((got = SegmentRead(stream, buffer, sizeof buffer)) > 0) {
        const auto length = static_cast<std::size_t>(got);
        if (kept && length <= keepLimit - content.size()) {
            content.insert(content.end(), buffer, buffer + length);
        } else if (kept) {
            kept = false;
            Bytes().swap(content);
        }
    }
    const bool reachedEnd = stream->status == Z_STREAM_END;
    consumed = stream->zstream.total_in;
    const int status = SegmentClose(stream);
    if (status != Z_OK || !reachedEnd) {
        problem = status == Z_DATA_ERROR  ? "corrupt data, or CRC-32 or size mismatch"
                  : status == Z_BUF_ERROR ? "compressed data end early"
                                          : "read error (status " + std::to_string(status) + ")";
        return false;
    }
    return true;
}

Bytes LauncherBytes(std::FILE* file, const PackageFacts& facts) {
    if (facts.trailer.firstRecordOffset > facts.payloadEnd.end) {
        return {};
    }
    Bytes launcher(facts.trailer.firstRecordOffset);
    return ReadAt(file, 0, launcher.data(), launcher.size()) ? launcher : Bytes();
}

std::vector<std::string> PackageFaults(std::FILE* file, const PackageFacts& facts,
                                       bool engineVersion) {
    std::vector<std::string> faults;
    const auto violation = [&faults](const std::string& what) { faults.push_back(what); };
    const std::uint64_t trailerAt = facts.payloadEnd.end - PAYLOAD_END_SIZE;
    if (facts.trailer.recordCount <= 0) {
        violation("record count " + std::to_string(facts.trailer.recordCount) + " finds no record");
    }
    if (facts.walkEnd != RecordWalkEnd::CountReached) {
        violation(std::string("record walk ended early: ") + WalkEndText(facts.walkEnd) +
                  " after " + std::to_string(facts.records.size()) + " records");
    } else if (facts.walkEndOffset != trailerAt) {
        violation("the records do not end where the trailer begins (" +
                  std::to_string(facts.walkEndOffset) + " against " + std::to_string(trailerAt) +
                  "): wrong record count or bytes between records and trailer");
    }
    // The launcher is a PE file whose last section ends where the first record begins.
    if (facts.trailer.firstRecordOffset > trailerAt) {
        violation("first-record offset " + std::to_string(facts.trailer.firstRecordOffset) +
                  " lies past the trailer");
    } else {
        Bytes launcher(facts.trailer.firstRecordOffset);
        const auto end = ReadAt(file, 0, launcher.data(), launcher.size())
                             ? PeRawEnd(launcher.data(), launcher.size())
                             : std::nullopt;
        if (!end) {
            violation("the bytes before the first record are no PE file");
        } else if (*end != launcher.size()) {
            violation("first-record offset " + std::to_string(launcher.size()) +
                      " is not the launcher's size " + std::to_string(*end));
        }
    }
    if (const std::string name = ScriptNameText(facts.header); name.empty()) {
        violation("the script file name is empty or holds no NUL");
    } else if (const std::string problem = ScriptNameProblem(name); !problem.empty()) {
        violation("the script file name \"" + PrintableText(name, TextKind::AnsiBytes) + "\" " +
                  problem + ": no run extracts it");
    }

    std::optional<Bytes> engine;
    bool engineTooLarge = false;
    for (std::size_t i = 0; i < facts.records.size(); ++i) {
        const RecordFacts& r = facts.records[i];
        const std::string label =
            "record " + std::to_string(i) + " (" + PrintableText(r.name, TextKind::AnsiBytes) + ")";
        if (!r.nameTerminated) {
            violation(label + ": name field holds no NUL");
        }
        if (r.header.segmentLength != std::uint64_t{r.prefix.storedLength} + SEGMENT_TAIL_SIZE) {
            violation(label + ": segment length " + std::to_string(r.header.segmentLength) +
                      " is not stored length + 8");
        }
        if (r.segmentInFile && r.prefix.size != r.tail.size) {
            violation(label + ": prefix size and tail size differ");
        }
        // The first engine record is held, for its version; every other record streams.
        const bool isEngine = engineVersion && RecordNamesEqual(r.name, ENGINE_RECORD_NAME) &&
                              !engine && !engineTooLarge;
        Bytes content;
        bool kept = false;
        std::uint64_t consumed = 0;
        std::string problem;
        if (!InflateRecord(file, r, isEngine ? VERIFY_ENGINE_LIMIT : 0, content, kept, consumed,
                           problem)) {
            violation(label + ": " + problem);
            continue;
        }
        if (consumed + SEGMENT_TAIL_SIZE != r.prefix.storedLength) {
            violation(label + ": the deflate data do not end where the tail begins");
        }
        if (isEngine && kept) {
            engine = std::move(content);
        } else if (isEngine) {
            engineTooLarge = true;
            violation(label + ": larger than " + std::to_string(VERIFY_ENGINE_LIMIT >> 20) +
                      " MiB, too large to read its version");
        }
    }
    if (engine) {
        const auto version = PeFileVersion(*engine);
        if (!version) {
            violation(std::string("the ") + ENGINE_RECORD_NAME + " record is not a PE file");
        } else if (!(*version == facts.header.engineVersion)) {
            violation("header engine version " + FormatVersion(facts.header.engineVersion) +
                      " is not the engine's file version " + FormatVersion(*version));
        }
    }
    return faults;
}

}  // namespace ivpack
