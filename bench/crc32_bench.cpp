// The shipped CRC-32 (UpdateCrc32) against zlib's crc32 on the same buffer, at 4 KiB, 64 KiB,
// 1 MiB and 16 MiB, and the tables alone (the way for processors without carry-less
// multiplication) at 1 MiB. Each round times each contender over about 64 MiB of its size, in
// turns; the median round counts. Built natively and for Windows, where it runs under Wine.
//
// crc32_bench LABEL    prints rows for scripts/bench.sh: case|ours|baseline|ratio|target|met
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "crc32.h"

namespace {

using Update = std::uint32_t (*)(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length);

constexpr int ROUNDS = 11;
constexpr std::size_t BYTES_PER_ROUND = std::size_t{64} << 20;

std::uint32_t ZlibCrc(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length) {
    // Every size here fits zlib's unsigned int.
    return static_cast<std::uint32_t>(crc32(crc, bytes, static_cast<uInt>(length)));
}

// Where the CRCs go, so that no call is left out.
volatile std::uint32_t g_sink;

// Seconds for passes over the buffer.
double Time(Update update, const std::vector<std::uint8_t>& buffer, std::size_t passes) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < passes; ++i) {
        g_sink = update(0, buffer.data(), buffer.size());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const char* label = argc > 1 ? argv[1] : "native";
    for (const std::size_t size : {std::size_t{4} << 10, std::size_t{64} << 10,
                                   std::size_t{1} << 20, std::size_t{16} << 20}) {
        char name[16];
        std::snprintf(name, sizeof name, "%u %s",
                      static_cast<unsigned>(size < (1u << 20) ? size >> 10 : size >> 20),
                      size < (1u << 20) ? "KiB" : "MiB");
        std::vector<std::uint8_t> buffer(size);
        std::uint32_t state = 0x2545F491u;
        for (auto& byte : buffer) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<std::uint8_t>(state >> 24);
        }
        if (UpdateCrc32(0, buffer.data(), size) != ZlibCrc(0, buffer.data(), size) ||
            UpdateCrc32ByTable(0, buffer.data(), size) != ZlibCrc(0, buffer.data(), size)) {
            std::fprintf(stderr, "crc32_bench: the CRCs differ at %s\n", name);
            return 1;
        }
        const std::size_t passes = std::max<std::size_t>(1, BYTES_PER_ROUND / size);
        std::vector<double> ours;
        std::vector<double> tables;
        std::vector<double> zlib;
        for (int round = 0; round < ROUNDS; ++round) {
            ours.push_back(Time(UpdateCrc32, buffer, passes));
            zlib.push_back(Time(ZlibCrc, buffer, passes));
            tables.push_back(Time(UpdateCrc32ByTable, buffer, passes));
        }
        const double bytes = static_cast<double>(passes * size);
        const double oursRate = bytes / Median(ours) / 1e9;
        const double zlibRate = bytes / Median(zlib) / 1e9;
        const double tablesRate = bytes / Median(tables) / 1e9;
        std::printf("CRC-32 %s, %s (%s)|%.2f GB/s|%.2f GB/s (zlib crc32)|%.2f|>= 1.00|%s\n",
                    Crc32Folds() ? "folding" : "tables", name, label, oursRate, zlibRate,
                    oursRate / zlibRate, oursRate >= zlibRate ? "yes" : "no");
        if (size == std::size_t{1} << 20) {
            std::printf(
                "CRC-32 tables alone, %s (%s)|%.2f GB/s|%.2f GB/s (zlib crc32)|%.2f|report|-\n",
                name, label, tablesRate, zlibRate, tablesRate / zlibRate);
        }
    }
    return 0;
}
