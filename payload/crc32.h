// CRC-32 as zlib computes it (polynomial 0xEDB88320, reflected, inverted in and out), for the
// segment stream. In the Windows programs it is our own, with tables built at the first call
// rather than stored: zlib's stored ones were 7.5 KB of every packaged program. Ours folds in 8
// bytes a step, about 1.6 GB/s here against zlib's 3.8 GB/s, which adds some 0.1 ms to a start
// that inflates 300 KB at 300 MB/s; elsewhere, where size does not count, it is zlib's. Not for
// first calls from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32 of the bytes that follow those whose CRC-32 is crc (0 for none).
std::uint32_t UpdateCrc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length);
