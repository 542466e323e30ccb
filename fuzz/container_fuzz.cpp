// Arbitrary bytes as a packaged file: checking and extracting both records must never crash, a
// signed file's payload must end in front of its certificate table, and a failed extraction
// must leave its destination as it was, with no temporary file behind. The engine cache's calls
// run over the same bytes and must agree with the extraction: the tail read alone is the
// content's, a comparison finds the content equal and the first byte that differs, and a copy is
// written once.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "crc32.h"
#include "payload_format.h"
#include "payload_reader.h"

namespace {

namespace fs = std::filesystem;

const std::string SENTINEL = "the destination before the extraction\n";

struct Scratch {
    fs::path dir;
    fs::path container;
    fs::path script;     // an existing file the script record would replace
    fs::path engineDir;  // the engine record goes here under its stored name
};

Scratch MakeScratch() {
    // Shared memory keeps the per-input file writes off the disk when it is there.
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "ivfuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    Scratch s;
    s.dir = pattern;
    s.container = s.dir / "package.exe";
    s.script = s.dir / "RUN.COD";
    s.engineDir = s.dir / "system";
    fs::create_directory(s.engineDir);
    return s;
}

const Scratch& TheScratch() {
    static const Scratch scratch = MakeScratch();
    return scratch;
}

void Require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

std::string ReadAll(const fs::path& path) {
    std::string bytes;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    Require(in != nullptr);
    char piece[65536];
    std::size_t got = 0;
    while ((got = std::fread(piece, 1, sizeof piece, in)) > 0) {
        bytes.append(piece, got);
    }
    Require(std::fclose(in) == 0);
    return bytes;
}

std::size_t CountEntries(const fs::path& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// A file compared with a record, held in memory; failAt makes the read there fail.
struct MemoryFile {
    std::string bytes;
    std::size_t at = 0;
    std::size_t failAt = std::string::npos;
};

int ReadMemory(void* context, void* buffer, unsigned size) {
    auto& file = *static_cast<MemoryFile*>(context);
    if (file.at >= file.failAt) {
        return -1;
    }
    const std::size_t count =
        std::min<std::size_t>({size, file.bytes.size() - file.at, file.failAt - file.at});
    std::memcpy(buffer, file.bytes.data() + file.at, count);
    file.at += count;
    return static_cast<int>(count);
}

// The engine record compared with bytes: the result, and the report's fault and equal bytes.
struct Compared {
    bool result;
    PayloadFault fault;
    std::uint32_t same;
};

Compared CompareEngine(PayloadFile& payload, std::string bytes,
                       std::size_t failAt = std::string::npos) {
    MemoryFile file{std::move(bytes), 0, failAt};
    const bool result = payload.Compare(ENGINE_RECORD_NAME, ReadMemory, &file);
    return {result, payload.Report().fault, payload.Report().sameBytes};
}

// What the engine cache does with the record extracted as content, or not extractable.
void CheckCacheCalls(const Scratch& s, PayloadFile& payload, bool installed,
                     const std::string& content) {
    // The stream takes a segment only when its data end where the stored length puts the tail,
    // so the tail read alone is the content's whenever the record extracts.
    SegmentTail tail;
    const bool tailRead = payload.ReadTail(ENGINE_RECORD_NAME, tail);
    if (installed) {
        Require(tailRead);
        Require(tail.crc == UpdateCrc32(0, reinterpret_cast<const std::uint8_t*>(content.data()),
                                        content.size()));
        Require(tail.size == content.size());
    }

    const Compared equal = CompareEngine(payload, content);
    Require(equal.result == installed);
    if (installed) {
        const std::size_t size = content.size();
        // One byte more, one byte fewer, a byte changed halfway, a read that fails at once.
        const Compared longer = CompareEngine(payload, content + "+");
        Require(!longer.result && longer.fault == PayloadFault::FileDiffers && longer.same == size);
        if (size > 0) {
            const Compared shorter = CompareEngine(payload, content.substr(0, size - 1));
            Require(!shorter.result && shorter.fault == PayloadFault::FileDiffers &&
                    shorter.same == size - 1);
            std::string changed = content;
            changed[size / 2] = static_cast<char>(changed[size / 2] ^ 1);
            const Compared differs = CompareEngine(payload, changed);
            Require(!differs.result && differs.fault == PayloadFault::FileDiffers &&
                    differs.same == size / 2);
            const Compared failed = CompareEngine(payload, content, 0);
            Require(!failed.result && failed.fault == PayloadFault::FileReadFailed);
        }
    }

    // Written once: the first extraction gives what ExtractRecord gave, the second finds it
    // there and leaves it.
    const fs::path once = s.engineDir / "once.dll";
    Require(payload.Extract(ENGINE_RECORD_NAME, once.c_str(), false) == installed);
    if (installed) {
        Require(ReadAll(once) == content);
        Require(!payload.Extract(ENGINE_RECORD_NAME, once.c_str(), false));
        Require(payload.Report().fault == PayloadFault::DestinationExists);
        Require(ReadAll(once) == content);
    }
    Require(CountEntries(s.engineDir) == (installed ? 2u : 0u));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Scratch& s = TheScratch();
    {
        std::FILE* out = std::fopen(s.container.c_str(), "wb");
        Require(out != nullptr);
        Require(size == 0 || std::fwrite(data, 1, size, out) == size);
        Require(std::fclose(out) == 0);
    }
    std::ofstream(s.script, std::ios::binary | std::ios::trunc) << SENTINEL;

    std::uint8_t header[PAYLOAD_HEADER_SIZE];
    constexpr int HEADER_SIZE = static_cast<int>(PAYLOAD_HEADER_SIZE);
    // One open file serves every call, as in a run.
    PayloadFile payload;
    CheckPayload(payload, s.container.c_str(), PAYLOAD_MAGIC, header, HEADER_SIZE);
    {
        // A signed file's payload ends in front of its certificate table, never inside it.
        std::FILE* in = std::fopen(s.container.c_str(), "rb");
        Require(in != nullptr);
        PayloadTrailer trailer;
        PayloadEnd where;
        if (ReadPayloadEnd(in, PAYLOAD_MAGIC, header, HEADER_SIZE, trailer, &where)) {
            Require(std::uint64_t{where.end} + where.certificateSize <= size);
        }
        static_cast<void>(TrailerInCertificateTable(in, PAYLOAD_MAGIC, HEADER_SIZE));
        Require(std::fclose(in) == 0);
    }

    // Container, destination and engine directory: anything more is a file left behind.
    if (ExtractRecord(payload, "SCRIPT.COD", s.script.c_str()) == 0) {
        Require(ReadAll(s.script) == SENTINEL);
    }
    Require(CountEntries(s.dir) == 3);

    const std::string engineDestination = s.engineDir.string() + "/";
    const int installed = ExtractRecord(payload, "IVENGINE.DLL", engineDestination.c_str());
    Require(CountEntries(s.engineDir) == (installed != 0 ? 1u : 0u));
    std::string content;
    for (const auto& entry : fs::directory_iterator(s.engineDir)) {
        content = ReadAll(entry.path());
    }
    CheckCacheCalls(s, payload, installed != 0, content);
    for (const auto& entry : fs::directory_iterator(s.engineDir)) {
        fs::remove(entry.path());
    }
    return 0;
}
