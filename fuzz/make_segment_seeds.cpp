// Writes seed inputs for the segment target: read lengths, then segments made by the packer's own
// writer from text and binary content at several levels and strategies.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "payload_format.h"
#include "payload_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Text(std::size_t size) {
    static const char* const words[] = {"print ", "hello ", "args\n", "exit 0\n", "report ", "# "};
    Bytes out;
    std::uint32_t state = 1;
    while (out.size() < size) {
        state = state * 1103515245u + 12345u;
        const std::string word = words[(state >> 16) % 6];
        out.insert(out.end(), word.begin(), word.end());
    }
    out.resize(size);
    return out;
}

Bytes Binary(std::size_t size) {
    Bytes out(size);
    std::uint32_t state = 7;
    for (auto& b : out) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_segment_seeds DIR\n");
        return 2;
    }
    struct Content {
        const char* name;
        Bytes bytes;
    };
    const Content contents[] = {
        {"empty", {}},
        {"text-100", Text(100)},
        {"text-20k", Text(20000)},
        {"binary-5000", Binary(5000)},
        {"binary-70k", Binary(70000)},
    };
    // Read lengths: none (one default), single bytes, odd sizes around the input piece.
    const std::vector<std::vector<std::uint16_t>> lengthSets = {{}, {0}, {4095, 0, 9999}, {65535}};
    int written = 0;
    for (const Content& content : contents) {
        for (const int level : {0, 1, 9}) {
            for (const int strategy : {Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY, Z_FIXED}) {
                const Bytes segment = BuildSegment(content.bytes.data(), content.bytes.size(),
                                                   DeflateSettings{level, strategy});
                const auto& lengths =
                    lengthSets[static_cast<std::size_t>(written) % lengthSets.size()];
                Bytes seed{static_cast<std::uint8_t>(lengths.size())};
                for (const std::uint16_t length : lengths) {
                    seed.push_back(static_cast<std::uint8_t>(length));
                    seed.push_back(static_cast<std::uint8_t>(length >> 8));
                }
                seed.insert(seed.end(), segment.begin(), segment.end());
                const std::string path = std::string(argv[1]) + "/" + content.name + "-l" +
                                         std::to_string(level) + "-s" + std::to_string(strategy);
                std::FILE* out = std::fopen(path.c_str(), "wb");
                if (out == nullptr ||
                    std::fwrite(seed.data(), 1, seed.size(), out) != seed.size() ||
                    std::fclose(out) != 0) {
                    std::fprintf(stderr, "cannot write %s\n", path.c_str());
                    return 1;
                }
                ++written;
            }
        }
    }
    return 0;
}
