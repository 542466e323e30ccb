/*
 * Carries out the subcommands that read packages without changing them: list, verify, extract and
 * version. list and verify open each package with OpenPackage into PackageFacts and build their
 * output from those facts and the launcher bytes, passing every string taken from a package
 * through JsonString or PrintableText. extract checks the source and destination paths, then hands
 * over to the payload reader's CheckPayload and ExtractRecord. version reads a whole file and
 * prints its PE file version. Each returns EXIT_OK or EXIT_BAD_INPUT, refusals going to stderr.
 */
#include "pack_query.h"

#include <cstdio>
#include <vector>

#include "file_status.h"
#include "pack_common.h"
#include "pack_resources.h"
#include "package_facts.h"
#include "path.h"
#include "payload_reader.h"
#include "toolset_mark.h"

namespace ivpack {
namespace {

// What verify says of a signature: the payload itself is checked the same either way.
std::string SignedText(const PayloadEnd& payloadEnd) {
    // Without a certificate table the text is empty and verify's line ends at the record count.
    if (payloadEnd.certificateSize == 0) {
        return {};
    }
    return ", signed (certificate table of " + std::to_string(payloadEnd.certificateSize) +
           " bytes)";
}

std::string Crc32Text(std::uint32_t crc) {
    char text[9];
    // Eight hex digits and a NUL: 0x1a2b gives "00001a2b".
    std::snprintf(text, sizeof text, "%08x", crc);
    return text;
}

// One package as list shows it, text or a JSON object; problem tells what could not be shown.
std::string Listing(const std::string& path, std::FILE* file, const PackageFacts& facts, bool json,
                    bool named, std::string& problem) {
    const std::string version = VersionQuadString(facts.header.engineVersion);
    const std::string scriptName = ScriptNameText(facts.header);
    const Bytes launcher = LauncherBytes(file, facts);
    const std::string toolset(FindToolsetMark(launcher.data(), launcher.size()));
    // A failure here only sets problem; the rest of the listing is still built.
    const std::string resources = DescribeResources(launcher, json, problem);
    std::string out;
    if (json) {
        out += "{\"file\": " + JsonString(path, TextKind::Utf8) + ", \"engineVersion\": \"" +
               version + "\", \"scriptName\": " + JsonString(scriptName, TextKind::AnsiBytes) +
               ", \"recordCount\": " + std::to_string(facts.trailer.recordCount) +
               ", \"signed\": " + (facts.payloadEnd.certificateSize != 0 ? "true" : "false") +
               ", \"certificateTableSize\": " + std::to_string(facts.payloadEnd.certificateSize) +
               ", \"launcherVersion\": " +
               (toolset.empty() ? "null" : JsonString(toolset, TextKind::AnsiBytes)) + resources +
               ", \"records\": [";
        for (std::size_t i = 0; i < facts.records.size(); ++i) {
            const RecordFacts& r = facts.records[i];
            // The first record follows a newline and the others a comma and newline, so each
            // record sits on its own line.
            out += (i == 0 ? "\n  " : ",\n  ") + std::string("{\"index\": ") + std::to_string(i) +
                   ", \"name\": " + JsonString(r.name, TextKind::AnsiBytes) +
                   ", \"offset\": " + std::to_string(r.offset) +
                   ", \"timeStamp\": " + std::to_string(r.header.timeStamp) + ", \"time\": \"" +
                   UtcTimeText(r.header.timeStamp) +
                   "\", \"storedSize\": " + std::to_string(r.header.segmentLength) +
                   ", \"size\": " + std::to_string(r.tail.size) + ", \"crc32\": \"" +
                   Crc32Text(r.tail.crc) + "\"}";
        }
        return out + "]}";
    }
    // Names and strings from the package may hold escape sequences meant for the terminal.
    if (named) {
        // The file line appears only when several packages are listed.
        out += "file: " + PrintableText(path, TextKind::Utf8) + "\n";
    }
    out += "engine version: " + version + "\n";
    out += "script file name: " + PrintableText(scriptName, TextKind::AnsiBytes) + "\n";
    out += "records: " + std::to_string(facts.trailer.recordCount) + "\n";
    // An empty toolset mark means the launcher was built before marks were written.
    out += "launcher: " +
           (toolset.empty() ? std::string("unknown (before ") + FIRST_MARKED_VERSION + ")"
                            : "ivpack " + PrintableText(toolset, TextKind::AnsiBytes) + "'s") +
           "\n";
    if (facts.payloadEnd.certificateSize != 0) {
        out += "signed: certificate table of " + std::to_string(facts.payloadEnd.certificateSize) +
               " bytes\n";
    }
    out += resources;
    char line[256];
    // The column widths match the row format below; a name longer than 31 characters widens its
    // own row only.
    std::snprintf(line, sizeof line, "%5s  %-31s %10s %-20s %10s %10s  %s\n", "index", "name",
                  "offset", "time", "stored", "size", "crc32");
    out += line;
    for (std::size_t i = 0; i < facts.records.size(); ++i) {
        const RecordFacts& r = facts.records[i];
        std::snprintf(line, sizeof line, "%5zu  %-31s %10u %-20s %10u %10u  %08x\n", i,
                      PrintableText(r.name, TextKind::AnsiBytes).c_str(), r.offset,
                      UtcTimeText(r.header.timeStamp).c_str(), r.header.segmentLength, r.tail.size,
                      r.tail.crc);
        out += line;
    }
    return out;
}

}  // namespace

int RunList(const std::vector<std::string>& paths, bool json) {
    // several decides both the file line in text and whether JSON output is wrapped in an array.
    const bool several = paths.size() > 1;
    bool first = true;
    int code = EXIT_OK;
    std::vector<std::string> objects;
    for (const std::string& path : paths) {
        PackageFacts facts;
        FilePtr file = OpenPackage(path, facts);
        if (!file) {
            // A package that cannot be opened sets the exit code, and the remaining paths are
            // still listed.
            code = EXIT_BAD_INPUT;
            continue;
        }
        std::string problem;
        const std::string listing = Listing(path, file.get(), facts, json, several, problem);
        if (json) {
            objects.push_back(listing);
        } else {
            // Text listings after the first are separated by a blank line.
            std::printf("%s%s", first ? "" : "\n", listing.c_str());
            first = false;
        }
        // Everything else is still shown; the exit code tells that something could not be.
        if (!problem.empty()) {
            // stdout is flushed first so that the refusal follows the listing it belongs to when
            // both streams reach one terminal.
            std::fflush(stdout);
            Refuse(path, "the launcher's resources cannot be read: " + problem);
            code = EXIT_BAD_INPUT;
        }
    }
    // With several paths the output is an array even if only some opened; with one path a single
    // object, or nothing if it failed.
    if (json && several) {
        std::printf("[");
        for (std::size_t i = 0; i < objects.size(); ++i) {
            std::printf("%s%s", i == 0 ? "\n" : ",\n", objects[i].c_str());
        }
        std::printf("\n]\n");
    } else if (json && !objects.empty()) {
        std::printf("%s\n", objects.front().c_str());
    }
    return code;
}

int RunVerify(const std::string& path) {
    PackageFacts facts;
    FilePtr file = OpenPackage(path, facts);
    if (!file) {
        return EXIT_BAD_INPUT;
    }
    const std::vector<std::string> faults = PackageFaults(file.get(), facts, true);
    for (const std::string& fault : faults) {
        std::printf("%s: %s\n", path.c_str(), fault.c_str());
    }
    // Every fault is printed before the exit code reports them.
    if (!faults.empty()) {
        return EXIT_BAD_INPUT;
    }
    std::printf("%s: OK, %zu records%s\n", path.c_str(), facts.records.size(),
                SignedText(facts.payloadEnd).c_str());
    return EXIT_OK;
}

int RunExtract(const std::string& path, const std::string& name, const std::string& dest) {
    // Opening a FIFO would wait for a writer; the reader checks only what it writes.
    if (KindOfPath(path.c_str()) == PathKind::Other) {
        Refuse(path, NOT_A_REGULAR_FILE);
        return EXIT_BAD_INPUT;
    }
    // A directory's file, under the record's stored name, is checked by the final move.
    if (dest.empty() || dest.back() != PATH_SEPARATOR) {
        if (const std::string problem = OutputProblem(dest); !problem.empty()) {
            Refuse(dest, problem);
            return EXIT_BAD_INPUT;
        }
    }
    std::uint8_t header[PAYLOAD_HEADER_SIZE];
    PayloadFile payload;
    // A zero from CheckPayload skips ExtractRecord; either failure is described from the fault the
    // payload reports.
    if (CheckPayload(payload, path.c_str(), PAYLOAD_MAGIC, header,
                     static_cast<int>(PAYLOAD_HEADER_SIZE)) == 0 ||
        ExtractRecord(payload, name.c_str(), dest.c_str()) == 0) {
        Refuse(path, "cannot extract \"" + name + "\" to " + dest + ": " +
                         PayloadFaultText(payload.Report().fault));
        return EXIT_BAD_INPUT;
    }
    return EXIT_OK;
}

int RunVersion(const std::string& path) {
    std::string problem;
    const auto bytes = ReadWholeFile(path, problem);
    if (!bytes) {
        Refuse(path, problem);
        return EXIT_BAD_INPUT;
    }
    bool hasVersion = false;
    const auto version = PeFileVersion(*bytes, &hasVersion);
    if (!version) {
        Refuse(path, "not a PE file");
        return EXIT_BAD_INPUT;
    }
    if (!hasVersion) {
        Refuse(path, "a PE file without a version resource");
        return EXIT_BAD_INPUT;
    }
    // Printed as A.B.C.D on stdout, the only output on success.
    std::printf("%s\n", VersionQuadString(*version).c_str());
    return EXIT_OK;
}

}  // namespace ivpack
