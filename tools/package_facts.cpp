/*
 * Opens a packaged program and gathers the facts its commands check and use: the payload trailer
 * and header block, each record's header, and each segment's prefix and tail, all read through
 * bounded seeks. OpenPackage must run first; LauncherBytes, InflateRecord and PackageFaults then
 * read through the same FILE and the PackageFacts it filled. PackageFaults runs its checks in a
 * fixed order and collects every fault as a line of text instead of stopping at the first.
 * Inflation streams each segment through a sink that keeps content only up to a limit.
 */
#include "package_facts.h"

#include <cstring>

#include "file_status.h"
#include "path.h"
#include "pe_image.h"

namespace ivpack {
namespace {

// Found falls through to "stopped", as does any value not listed.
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
    // offset is checked against POSITION_LIMIT before the cast to long for fseek; a short read
    // counts as failure, so out is fully written only on true.
    return offset < POSITION_LIMIT && std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 &&
           std::fread(out, 1, length, file) == length;
}

FilePtr OpenPackage(const std::string& path, PackageFacts& facts) {
    std::uint64_t size = 0;
    bool regular = true;
    // OpenRegularFile clears regular for a path that is no regular file, which picks the refusal
    // below.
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
    // Both must hold: the payload end read, with the header block's bytes, and the trailer's magic
    // equal to PAYLOAD_MAGIC.
    if (!ReadPayloadEnd(file.get(), PAYLOAD_MAGIC, headerBytes,
                        static_cast<int>(PAYLOAD_HEADER_SIZE), facts.trailer, &facts.payloadEnd) ||
        std::memcmp(facts.trailer.magic.data(), PAYLOAD_MAGIC, PAYLOAD_MAGIC_LENGTH) != 0) {
        Refuse(path, "not a packaged program (no ILVARC trailer)");
        file.reset();
        return file;
    }
    facts.header = DecodeHeader(headerBytes);

    // Each walked record's offset and header are kept as the walk passes them; nameTerminated
    // false means the name field holds no NUL.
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
    // Where the walk stopped, for whatever reason; CheckRecordWalk needs it to equal the trailer's
    // start.
    facts.walkEndOffset = static_cast<std::uint64_t>(std::ftell(file.get()));

    for (RecordFacts& record : facts.records) {
        const std::uint64_t segment = std::uint64_t{record.offset} + RECORD_HEADER_SIZE;
        std::uint8_t bytes[SEGMENT_PREFIX_SIZE];
        // A prefix that cannot be read leaves the record's prefix and tail at their defaults and
        // segmentInFile false.
        if (!ReadAt(file.get(), segment, bytes, sizeof bytes)) {
            continue;
        }
        record.prefix = DecodeSegmentPrefix(bytes);
        // Points SEGMENT_TAIL_SIZE bytes before the end of the stored data; the min keeps the
        // subtraction from wrapping when storedLength is smaller, and the test below then skips
        // the tail read.
        const std::uint64_t tailAt =
            segment + SEGMENT_PREFIX_SIZE + record.prefix.storedLength -
            std::min<std::uint64_t>(record.prefix.storedLength, SEGMENT_TAIL_SIZE);
        if (record.prefix.storedLength >= SEGMENT_TAIL_SIZE &&
            ReadAt(file.get(), tailAt, bytes, SEGMENT_TAIL_SIZE)) {
            record.tail = DecodeSegmentTail(bytes);
            // True only when both prefix and tail were read.
            record.segmentInFile = true;
        }
    }
    return file;
}

std::string ScriptNameText(const PayloadHeader& header) {
    std::string_view name;
    // Empty when the field holds no NUL, which CheckScriptFileName reports as a fault.
    return FieldText(header.scriptName.data(), header.scriptName.size(), name) ? std::string(name)
                                                                               : std::string();
}

namespace {

// A sink that keeps the content's first bytes, up to a limit; past it, none of them.
struct KeptContent {
    // Filled in place; content.size() never exceeds limit, which keeps limit - content.size() from
    // wrapping.
    Bytes& content;
    std::size_t limit;
    // Once false it stays false for the rest of the segment.
    bool kept;
};

// Example: limit 10 and pieces of 4, 4, 4: after 8 bytes the third piece finds 2 bytes of room, so
// kept turns false and the swap releases content's memory; later pieces are ignored. It returns
// true for every piece, so passing the limit is never a failure of the sink. With limit 0 any
// non-empty piece clears kept, which CheckRecords uses to stream without keeping.
bool KeepPiece(void* keptContent, const std::uint8_t* piece, std::size_t length,
               PayloadReport& /*report*/) {
    auto& keep = *static_cast<KeptContent*>(keptContent);
    if (keep.kept && length <= keep.limit - keep.content.size()) {
        keep.content.insert(keep.content.end(), piece, piece + length);
    } else if (keep.kept) {
        keep.kept = false;
        Bytes().swap(keep.content);
    }
    return true;
}

}  // namespace

bool InflateRecord(std::FILE* file, const RecordFacts& record, std::size_t keepLimit,
                   Bytes& content, bool& kept, std::string& problem) {
    // The walk keeps every record's offset below POSITION_LIMIT.
    const std::uint32_t segment = record.offset + RECORD_HEADER_SIZE;
    // A failed seek is reported as a problem without inflating anything.
    if (std::fseek(file, static_cast<long>(segment), SEEK_SET) != 0) {
        problem = "segment out of reach";
        return false;
    }
    KeptContent keep{content, keepLimit, true};
    PayloadReport report;
    if (!InflateSegment(file, segment, KeepPiece, &keep, report)) {
        char line[PAYLOAD_FAULT_LINE_SIZE];
        // The report is turned into one text line that fits in PAYLOAD_FAULT_LINE_SIZE bytes.
        DescribePayloadFault(report, line, sizeof line);
        problem = line;
        return false;
    }
    // kept is written only on success; on failure it keeps the caller's value.
    kept = keep.kept;
    return true;
}

Bytes LauncherBytes(std::FILE* file, const PackageFacts& facts) {
    // An offset past the payload end gives an empty launcher, as does a short read; CheckLauncher
    // then finds no PE image in it.
    if (facts.trailer.firstRecordOffset > facts.payloadEnd.end) {
        return {};
    }
    Bytes launcher(facts.trailer.firstRecordOffset);
    return ReadAt(file, 0, launcher.data(), launcher.size()) ? launcher : Bytes();
}

namespace {

using Faults = std::vector<std::string>;

// The walk from the first record: a count that finds records, reached before the walk ends, and
// the last record ending where the trailer begins.
void CheckRecordWalk(const PackageFacts& facts, Faults& faults) {
    // The trailer is the last PAYLOAD_END_SIZE bytes before payloadEnd.end.
    const std::uint64_t trailerAt = facts.payloadEnd.end - PAYLOAD_END_SIZE;
    // A count of zero or less is a fault even when the walk itself ends well.
    if (facts.trailer.recordCount <= 0) {
        faults.push_back("record count " + std::to_string(facts.trailer.recordCount) +
                         " finds no record");
    }
    // The end offset is compared only after a complete walk, since an early stop already explains
    // a wrong end.
    if (facts.walkEnd != RecordWalkEnd::CountReached) {
        faults.push_back(std::string("record walk ended early: ") + WalkEndText(facts.walkEnd) +
                         " after " + std::to_string(facts.records.size()) + " records");
    } else if (facts.walkEndOffset != trailerAt) {
        faults.push_back("the records do not end where the trailer begins (" +
                         std::to_string(facts.walkEndOffset) + " against " +
                         std::to_string(trailerAt) +
                         "): wrong record count or bytes between records and trailer");
    }
}

// The launcher is a PE file whose last section ends where the first record begins.
void CheckLauncher(std::FILE* file, const PackageFacts& facts, Faults& faults) {
    const std::uint32_t firstRecord = facts.trailer.firstRecordOffset;
    // An offset past the trailer's start ends this check before any launcher bytes are read.
    if (firstRecord > facts.payloadEnd.end - PAYLOAD_END_SIZE) {
        faults.push_back("first-record offset " + std::to_string(firstRecord) +
                         " lies past the trailer");
        return;
    }
    // A launcher that cannot be read comes back empty and is reported as no PE file.
    const Bytes launcher = LauncherBytes(file, facts);
    const auto end = PeRawEnd(launcher.data(), launcher.size());
    if (!end) {
        faults.push_back("the bytes before the first record are no PE file");
    } else if (*end != firstRecord) {
        faults.push_back("first-record offset " + std::to_string(firstRecord) +
                         " is not the launcher's size " + std::to_string(*end));
    }
}

// The header block's script file name, which a run must be able to extract under.
void CheckScriptFileName(const PackageFacts& facts, Faults& faults) {
    if (const std::string name = ScriptNameText(facts.header); name.empty()) {
        faults.push_back("the script file name is empty or holds no NUL");
    } else if (const std::string problem = ScriptNameProblem(name); !problem.empty()) {
        faults.push_back("the script file name \"" + PrintableText(name, TextKind::AnsiBytes) +
                         "\" " + problem + ": no run extracts it");
    }
}

// A record's header against its segment's prefix and tail.
void CheckRecordHeader(const RecordFacts& record, const std::string& label, Faults& faults) {
    if (!record.nameTerminated) {
        faults.push_back(label + ": name field holds no NUL");
    }
    if (record.header.segmentLength !=
        std::uint64_t{record.prefix.storedLength} + SEGMENT_TAIL_SIZE) {
        faults.push_back(label + ": segment length " + std::to_string(record.header.segmentLength) +
                         " is not stored length + 8");
    }
    // Compared only when the tail was read.
    if (record.segmentInFile && record.prefix.size != record.tail.size) {
        faults.push_back(label + ": prefix size and tail size differ");
    }
}

// Every record decompressed and checked. With keepEngine the first engine record is kept in
// engine, for its version, up to VERIFY_ENGINE_LIMIT; every other record streams.
void CheckRecords(std::FILE* file, const PackageFacts& facts, bool keepEngine,
                  std::optional<Bytes>& engine, Faults& faults) {
    bool engineTooLarge = false;
    for (std::size_t i = 0; i < facts.records.size(); ++i) {
        const RecordFacts& r = facts.records[i];
        const std::string label =
            "record " + std::to_string(i) + " (" + PrintableText(r.name, TextKind::AnsiBytes) + ")";
        CheckRecordHeader(r, label, faults);
        // Only the first engine record that inflates is kept: once engine holds content, or one
        // was too large, later engine records stream like the rest. An engine record that fails to
        // inflate leaves the next one to be kept.
        const bool isEngine = keepEngine && RecordNamesEqual(r.name, ENGINE_RECORD_NAME) &&
                              !engine && !engineTooLarge;
        Bytes content;
        bool kept = false;
        std::string problem;
        // A limit of 0 keeps nothing, so other records are only checked to inflate.
        if (!InflateRecord(file, r, isEngine ? VERIFY_ENGINE_LIMIT : 0, content, kept, problem)) {
            faults.push_back(label + ": " + problem);
            continue;
        }
        if (isEngine && kept) {
            engine = std::move(content);
        } else if (isEngine) {
            engineTooLarge = true;
            // VERIFY_ENGINE_LIMIT >> 20 gives the limit in whole MiB.
            faults.push_back(label + ": larger than " + std::to_string(VERIFY_ENGINE_LIMIT >> 20) +
                             " MiB, too large to read its version");
        }
    }
}

// The header block's engine version against the engine's own file version.
void CheckEngineVersion(const Bytes& engine, const PackageFacts& facts, Faults& faults) {
    const auto version = PeFileVersion(engine);
    if (!version) {
        faults.push_back(std::string("the ") + ENGINE_RECORD_NAME + " record is not a PE file");
    } else if (!(*version == facts.header.engineVersion)) {
        faults.push_back("header engine version " + VersionQuadString(facts.header.engineVersion) +
                         " is not the engine's file version " + VersionQuadString(*version));
    }
}

}  // namespace

std::vector<std::string> PackageFaults(std::FILE* file, const PackageFacts& facts,
                                       bool engineVersion) {
    Faults faults;
    // Each check runs whatever the earlier ones found; the engine version is compared only when an
    // engine record was kept.
    CheckRecordWalk(facts, faults);
    CheckLauncher(file, facts, faults);
    CheckScriptFileName(facts, faults);
    std::optional<Bytes> engine;
    CheckRecords(file, facts, engineVersion, engine, faults);
    if (engine) {
        CheckEngineVersion(*engine, facts, faults);
    }
    return faults;
}

}  // namespace ivpack
