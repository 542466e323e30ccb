#include "test_support.h"

#include <zlib.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string_view>

#include "payload_format.h"

namespace testing_support {

ScratchDir::ScratchDir() : ScratchDir(std::filesystem::temp_directory_path()) {}

ScratchDir::ScratchDir(const std::filesystem::path& base) {
    std::random_device device;
    std::mt19937 random(device());
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("ivtest-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no scratch directory could be created");
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

Bytes ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> EntryNames(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

bool UnderWine() {
    return std::getenv("WINELOADER") != nullptr;
}

PackageLayout LayoutOf(const Bytes& package) {
    PackageLayout layout;
    layout.trailer = package.size() - PAYLOAD_END_SIZE;
    const PayloadTrailer trailer = DecodeTrailer(package.data() + layout.trailer);
    std::size_t at = trailer.firstRecordOffset;
    for (int i = 0; i < trailer.recordCount; ++i) {
        const std::size_t segment = at + RECORD_HEADER_SIZE;
        const std::uint32_t length = DecodeRecordHeader(package.data() + at).segmentLength;
        layout.records.push_back(at);
        layout.segments.push_back(segment);
        layout.tails.push_back(segment + length - SEGMENT_TAIL_SIZE);
        at = segment + length;
    }
    return layout;
}

void SetScriptName(const std::filesystem::path& package, const std::string& name) {
    Bytes bytes = ReadFileBytes(package);
    const auto field = bytes.end() - static_cast<std::ptrdiff_t>(SCRIPT_NAME_FIELD_SIZE);
    std::fill(field, bytes.end(), 0);
    std::copy(name.begin(), name.end(), field);
    WriteFileBytes(package, bytes);
}

std::int64_t LastWriteSeconds(const std::filesystem::path& path) {
#if defined(_WIN32)
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.string().c_str(), GetFileExInfoStandard, &data)) {
        throw std::runtime_error("cannot read the times of " + path.string());
    }
    // 100 ns steps since 1601.
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
        data.ftLastWriteTime.dwLowDateTime;
    return static_cast<std::int64_t>(ticks / 10000000) - 11644473600LL;
#else
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        throw std::runtime_error("cannot read the times of " + path.string());
    }
    return static_cast<std::int64_t>(info.st_mtime);
#endif
}

Bytes TextContent(std::size_t size, std::uint32_t seed) {
    static constexpr std::string_view words[] = {
        "print ", "let ", "value ", "= ", "42 ", "if ", "then ", "end\n", "loop ", "\"hello\" "};
    std::mt19937 random(seed);
    Bytes out;
    out.reserve(size + 16);
    while (out.size() < size) {
        const std::string_view word = words[random() % std::size(words)];
        out.insert(out.end(), word.begin(), word.end());
    }
    out.resize(size);
    return out;
}

Bytes RandomContent(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (auto& byte : out) {
        byte = static_cast<std::uint8_t>(random());
    }
    return out;
}

Bytes RawDeflate(const Bytes& content, int level, int strategy, int memLevel) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, memLevel, strategy) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    Bytes out(deflateBound(&zs, static_cast<uLong>(content.size())) + 16);
    zs.next_in = const_cast<Bytef*>(content.data());
    zs.avail_in = static_cast<uInt>(content.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (status != Z_STREAM_END) {
        throw std::runtime_error("deflate did not finish");
    }
    return out;
}

Bytes AssembleSegment(const Bytes& deflateData, std::uint32_t crc, std::uint32_t size) {
    Bytes segment(SEGMENT_PREFIX_SIZE + deflateData.size() + SEGMENT_TAIL_SIZE);
    std::copy(deflateData.begin(), deflateData.end(), segment.begin() + SEGMENT_PREFIX_SIZE);
    EncodeSegmentTail(SegmentTail{crc, size}, segment.data() + segment.size() - SEGMENT_TAIL_SIZE);
    EncodeSegmentPrefix(
        SegmentPrefix{static_cast<std::uint32_t>(segment.size() - SEGMENT_PREFIX_SIZE), size},
        segment.data());
    return segment;
}

std::uint32_t Crc32(const Bytes& content) {
    return static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), content.data(), static_cast<uInt>(content.size())));
}

namespace {

// One step of the CRC's register over a byte folded into it, G(x) = (x >> 8) ^ table[x & 0xFF],
// undone: the table's top bytes are all different, so the top byte of G(x) names the index.
std::uint32_t CrcStepBack(std::uint32_t value) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int bit = 0; bit < 8; ++bit) {
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t index = 0;
    while ((table[index] >> 24) != (value >> 24)) {
        ++index;
    }
    return ((value ^ table[index]) << 8) | index;
}

}  // namespace

void ForgeCrc32(Bytes& bytes, std::size_t offset, std::uint32_t crc) {
    // The register after the bytes in front, and the one the bytes behind must start from to
    // end in crc; four steps back from the latter, less the former, are the four bytes.
    const std::uint32_t before =
        ~static_cast<std::uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(offset)));
    std::uint32_t after = ~crc;
    for (std::size_t i = bytes.size(); i > offset + 4; --i) {
        after = CrcStepBack(after) ^ bytes[i - 1];
    }
    for (int i = 0; i < 4; ++i) {
        after = CrcStepBack(after);
    }
    const std::uint32_t patch = after ^ before;
    for (int i = 0; i < 4; ++i) {
        bytes[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(patch >> (8 * i));
    }
}

namespace {

constexpr std::size_t PE_SIGNATURE_AT = 0x40;
constexpr std::size_t SECTION_RAW_AT = 0x200;
constexpr std::size_t WIN_CERTIFICATE_HEADER_SIZE = 8;

}  // namespace

Bytes MinimalPeImage(bool pe32Plus, std::uint32_t rawSize) {
    // The headers fill the first file-alignment block; the section follows.
    std::array<std::uint8_t, SECTION_RAW_AT> headers{};
    std::uint8_t* p = headers.data();
    p[0] = 'M';
    p[1] = 'Z';
    pe::Put32(p + 0x3C, PE_SIGNATURE_AT);
    std::uint8_t* pe = p + PE_SIGNATURE_AT;
    std::memcpy(pe, "PE\0\0", 4);
    std::uint8_t* coff = pe + 4;
    pe::Put16(coff, pe32Plus ? 0x8664 : 0x14C);
    pe::Put16(coff + 2, 1);  // one section
    const std::uint16_t optionalSize = pe32Plus ? 0xF0 : 0xE0;
    pe::Put16(coff + 16, optionalSize);
    pe::Put16(coff + 18, pe32Plus ? 0x22 : 0x102);
    std::uint8_t* optional = coff + 20;
    pe::Put16(optional, pe32Plus ? 0x20B : 0x10B);
    pe::Put32(optional + 32, 0x1000);  // section alignment
    pe::Put32(optional + 36, 0x200);   // file alignment
    pe::Put32(optional + 56, 0x2000);  // size of image
    pe::Put32(optional + 60, 0x200);   // size of headers
    pe::Put32(optional + (pe32Plus ? 108 : 92), 16);
    std::uint8_t* section = optional + optionalSize;
    std::memcpy(section, ".data\0\0\0", 8);
    pe::Put32(section + 8, rawSize);
    pe::Put32(section + 12, 0x1000);
    pe::Put32(section + 16, rawSize);
    pe::Put32(section + 20, SECTION_RAW_AT);
    Bytes image(headers.begin(), headers.end());
    for (std::size_t i = 0; i < rawSize; ++i) {
        image.push_back(static_cast<std::uint8_t>((SECTION_RAW_AT + i) * 7 + 1));
    }
    return image;
}

std::size_t DataDirectoryOffset(const Bytes& image, unsigned index) {
    const std::size_t optional = pe::Get32(image.data() + 0x3C) + 24;
    const bool pe32Plus = pe::Get16(image.data() + optional) == 0x20B;
    return optional + (pe32Plus ? 112 : 96) + index * 8;
}

std::size_t AppendCertificateTable(Bytes& image, std::uint32_t tableSize) {
    const std::size_t padding = (8 - image.size() % 8) % 8;
    image.resize(image.size() + padding, 0);
    const std::size_t table = image.size();
    image.resize(table + tableSize, 0x5A);
    pe::Put32(image.data() + table, tableSize);
    pe::Put16(image.data() + table + 4, 0x0200);  // WIN_CERT_REVISION_2_0
    pe::Put16(image.data() + table + 6, 0x0002);  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
    static_assert(WIN_CERTIFICATE_HEADER_SIZE == 8);
    const std::size_t entry = DataDirectoryOffset(image, 4);
    pe::Put32(image.data() + entry, static_cast<std::uint32_t>(table));
    pe::Put32(image.data() + entry + 4, tableSize);
    return padding;
}

}  // namespace testing_support
