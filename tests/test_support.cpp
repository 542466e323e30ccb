#include "test_support.h"

#include <zlib.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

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

}  // namespace testing_support

namespace testing_support {
namespace {

void Append32Be(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void AppendLe(Bytes& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

std::uint8_t Channel(unsigned x, unsigned y, unsigned channel, std::uint32_t seed) {
    return static_cast<std::uint8_t>((x * 7 + y * 13 + channel * 61 + seed * 31) & 0xFF);
}

}  // namespace

Bytes MakePng(unsigned size, std::uint32_t seed) {
    Bytes rows;
    for (unsigned y = 0; y < size; ++y) {
        rows.push_back(0);  // filter: none
        for (unsigned x = 0; x < size; ++x) {
            for (unsigned c = 0; c < 4; ++c) {
                rows.push_back(c == 3 ? 0xFF : Channel(x, y, c, seed));
            }
        }
    }
    uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
    Bytes packed(packedSize);
    compress2(packed.data(), &packedSize, rows.data(), static_cast<uLong>(rows.size()), 9);
    packed.resize(packedSize);

    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const auto chunk = [&](const char* type, const Bytes& data) {
        Append32Be(png, static_cast<std::uint32_t>(data.size()));
        Bytes typed(type, type + 4);
        typed.insert(typed.end(), data.begin(), data.end());
        png.insert(png.end(), typed.begin(), typed.end());
        Append32Be(png, Crc32(typed));
    };
    Bytes header;
    Append32Be(header, size);
    Append32Be(header, size);
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits per channel, RGBA
    chunk("IHDR", header);
    chunk("IDAT", packed);
    chunk("IEND", {});
    return png;
}

Bytes MakeIconFile(const std::vector<unsigned>& sizes, std::uint32_t seed) {
    std::vector<Bytes> images;
    for (const unsigned size : sizes) {
        if (size >= 256) {
            images.push_back(MakePng(size, seed));
            continue;
        }
        Bytes dib;
        AppendLe(dib, 40, 4);
        AppendLe(dib, size, 4);
        AppendLe(dib, size * 2, 4);  // colour rows and mask rows
        AppendLe(dib, 1, 2);
        AppendLe(dib, 32, 2);
        dib.resize(40, 0);
        for (unsigned y = 0; y < size; ++y) {
            for (unsigned x = 0; x < size; ++x) {
                dib.insert(dib.end(), {Channel(x, y, 2, seed), Channel(x, y, 1, seed),
                                       Channel(x, y, 0, seed), 0xFF});
            }
        }
        dib.resize(dib.size() + ((size + 31) / 32) * 4 * size, 0);
        images.push_back(dib);
    }
    Bytes ico;
    AppendLe(ico, 0, 2);
    AppendLe(ico, 1, 2);
    AppendLe(ico, static_cast<std::uint32_t>(sizes.size()), 2);
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        ico.push_back(static_cast<std::uint8_t>(sizes[i] >= 256 ? 0 : sizes[i]));
        ico.push_back(static_cast<std::uint8_t>(sizes[i] >= 256 ? 0 : sizes[i]));
        ico.insert(ico.end(), {0, 0});
        AppendLe(ico, 1, 2);
        AppendLe(ico, 32, 2);
        AppendLe(ico, static_cast<std::uint32_t>(images[i].size()), 4);
        AppendLe(ico, offset, 4);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const Bytes& image : images) {
        ico.insert(ico.end(), image.begin(), image.end());
    }
    return ico;
}

}  // namespace testing_support
