// CRC-32 as zlib computes it (polynomial 0xEDB88320, reflected, inverted in and out): the segment
// stream's check, the packer's record tails, the engine cache's folder name. The same code in
// every build, the shipped programs, ivpack, the sanitized tests and the fuzz targets.
//
// On x86 processors with carry-less multiplication (CPUID asked at the first call) it folds 64
// bytes a step, several times zlib's speed (docs/performance.md); elsewhere, and for the last
// bytes, it looks up 8 bytes a step in tables built at the first call. Built rather than stored:
// stored tables would be 8 KB of every packaged program's file, where .bss costs none. Not for
// first calls from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32 of the bytes that follow those whose CRC-32 is crc (0 for none).
std::uint32_t UpdateCrc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length);

// For the tests and the benchmark: the same by the tables alone, whatever the processor, and
// whether UpdateCrc32 folds on this one.
std::uint32_t UpdateCrc32ByTable(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length);
bool Crc32Folds();
