// CRC-32 as zlib computes it (polynomial 0xEDB88320, reflected, inverted in and out), for the
// segment stream. Its tables are built at the first call, not stored: zlib's stored ones were
// 7.5 KB of every packaged program. Not for first calls from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32 of the bytes that follow those whose CRC-32 is crc (0 for none).
std::uint32_t UpdateCrc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length);
