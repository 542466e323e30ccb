// Arbitrary bytes as a packaged file: checking and extracting both records must never crash, a
// signed file's payload must end in front of its certificate table, and a failed extraction
// must leave its destination as it was, with no temporary file behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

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

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t CountEntries(const fs::path& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

void Require(bool holds) {
    if (!holds) {
        std::abort();
    }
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
    CheckPayload(s.container.c_str(), PAYLOAD_MAGIC, header, HEADER_SIZE);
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
    if (ExtractRecord(s.container.c_str(), "SCRIPT.COD", s.script.c_str(), PAYLOAD_MAGIC, header,
                      HEADER_SIZE) == 0) {
        Require(ReadAll(s.script) == SENTINEL);
    }
    Require(CountEntries(s.dir) == 3);

    const std::string engineDestination = s.engineDir.string() + "/";
    const int installed =
        ExtractRecord(s.container.c_str(), "IVENGINE.DLL", engineDestination.c_str(), PAYLOAD_MAGIC,
                      header, HEADER_SIZE);
    Require(CountEntries(s.engineDir) == (installed != 0 ? 1u : 0u));
    for (const auto& entry : fs::directory_iterator(s.engineDir)) {
        fs::remove(entry.path());
    }
    return 0;
}
