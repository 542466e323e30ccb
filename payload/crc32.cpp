#include "crc32.h"

#if defined(_WIN32)

#include "pe_bytes.h"

namespace {

// table[k][n]: the CRC of byte n followed by k zero bytes, so that eight bytes are folded in at a
// time.
std::uint32_t g_table[8][256];
bool g_built = false;

void BuildTables() {
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        g_table[0][n] = c;
    }
    for (std::uint32_t n = 0; n < 256; ++n) {
        for (int k = 1; k < 8; ++k) {
            g_table[k][n] = (g_table[k - 1][n] >> 8) ^ g_table[0][g_table[k - 1][n] & 0xFF];
        }
    }
    g_built = true;
}

}  // namespace

std::uint32_t UpdateCrc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length) {
    if (!g_built) {
        BuildTables();
    }
    const auto& t = g_table;
    crc = ~crc;
    for (; length >= 8; bytes += 8, length -= 8) {
        const std::uint32_t low = crc ^ pe::Get32(bytes);
        const std::uint32_t high = pe::Get32(bytes + 4);
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^
              t[4][low >> 24] ^ t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^
              t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
    for (; length > 0; ++bytes, --length) {
        crc = t[0][(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

#else

#include <zlib.h>

std::uint32_t UpdateCrc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length) {
    // zlib takes lengths of unsigned int.
    for (; length > 0x40000000; bytes += 0x40000000, length -= 0x40000000) {
        crc = static_cast<std::uint32_t>(crc32(crc, bytes, 0x40000000));
    }
    return static_cast<std::uint32_t>(crc32(crc, bytes, static_cast<uInt>(length)));
}

#endif
