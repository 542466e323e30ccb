#include "crc32.h"

#include "pe_bytes.h"

#if defined(__i386__) || defined(__x86_64__)
#define IVCRC_FOLDING
#include <cpuid.h>
#include <emmintrin.h>
#include <wmmintrin.h>
#endif

// In the reflected order the CRC works in, bit 0 of a 32-bit value is the coefficient of x^31
// and bit 31 that of x^0; a byte's bit 0 comes first in the message. P is x^32 plus this.
constexpr std::uint32_t POLYNOMIAL = 0xEDB88320u;

namespace {

using Update = std::uint32_t (*)(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length);

// table[k][n]: the CRC of byte n followed by k zero bytes, so that eight bytes are folded in at a
// time.
std::uint32_t g_table[8][256];
// ByTable or ByFolding, which take and give the CRC not inverted.
Update g_update = nullptr;

void BuildTables() {
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) != 0 ? POLYNOMIAL ^ (c >> 1) : c >> 1;
        }
        g_table[0][n] = c;
    }
    for (std::uint32_t n = 0; n < 256; ++n) {
        for (int k = 1; k < 8; ++k) {
            g_table[k][n] = (g_table[k - 1][n] >> 8) ^ g_table[0][g_table[k - 1][n] & 0xFF];
        }
    }
}

std::uint32_t ByTable(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length) {
    const auto& t = g_table;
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
    return crc;
}

#ifdef IVCRC_FOLDING

// Folding, after Intel's white paper "Fast CRC Computation for Generic Polynomials Using
// PCLMULQDQ Instruction". The CRC is the message, as a polynomial over GF(2), times x^32 mod P.
// A 16-byte block X with D bits of the message behind it adds X x^D to the message. With H and L
// its first and second 64-bit halves, X x^D = H x^(D+64) + L x^D, which mod P is
// H (x^(D+64) mod P) + L (x^D mod P): two carry-less products of at most 95 bits. Added (XOR)
// into the block D bits further on, they leave the CRC as it was, and X is gone.
//
// In the reflected order a little-endian load puts the message's first bit, its highest power,
// in bit 0, so no byte is swapped. Two effects of that order show in the exponents: the product
// of two 64-bit halves, read as 128 bits, comes out multiplied by x, and a multiplier held in the
// low 32 bits of its half reads as itself times x^32. So the multipliers are x^(D+64-33) and
// x^(D-33).

// x^n mod P, reflected.
constexpr std::uint32_t PowerOfXModP(std::size_t n) {
    std::uint32_t r = 0x80000000u;
    for (; n > 0; --n) {
        r = (r & 1) != 0 ? POLYNOMIAL ^ (r >> 1) : r >> 1;
    }
    return r;
}

constexpr std::size_t BLOCK = 16;

#define IVCRC_TARGET __attribute__((target("pclmul,sse2")))
// The 32-bit Windows ABI keeps the stack aligned to 4 bytes only; a 16-byte spill needs 16.
#if defined(__i386__)
#define IVCRC_ALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#define IVCRC_ALIGN_STACK
#endif

// The multipliers that move a block BYTES on: the first half's (the higher powers) in the low
// lane.
template <std::size_t BYTES>
IVCRC_TARGET inline __m128i Multipliers() {
    constexpr std::uint32_t first = PowerOfXModP(8 * BYTES + 31);
    constexpr std::uint32_t second = PowerOfXModP(8 * BYTES - 33);
    return _mm_set_epi32(0, static_cast<int>(second), 0, static_cast<int>(first));
}

IVCRC_TARGET inline __m128i Load(const std::uint8_t* bytes) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

// block moved on by the multipliers' distance and added into next.
IVCRC_TARGET inline __m128i Fold(__m128i block, __m128i next, __m128i multipliers) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(block, multipliers, 0x00),
                                       _mm_clmulepi64_si128(block, multipliers, 0x11)),
                         next);
}

// Four blocks in flight, so that the products' latency overlaps (named, not an array, which
// -Os would keep in memory), then one at a time. The last block's remainder is its CRC from 0,
// by the tables, which then take the bytes behind it.
IVCRC_TARGET IVCRC_ALIGN_STACK std::uint32_t ByFolding(std::uint32_t crc, const std::uint8_t* bytes,
                                                       std::size_t length) {
    if (length < 4 * BLOCK) {
        return ByTable(crc, bytes, length);
    }
    __m128i x0 = _mm_xor_si128(Load(bytes), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = Load(bytes + BLOCK);
    __m128i x2 = Load(bytes + 2 * BLOCK);
    __m128i x3 = Load(bytes + 3 * BLOCK);
    const __m128i byFour = Multipliers<4 * BLOCK>();
    for (bytes += 4 * BLOCK, length -= 4 * BLOCK; length >= 4 * BLOCK;
         bytes += 4 * BLOCK, length -= 4 * BLOCK) {
        x0 = Fold(x0, Load(bytes), byFour);
        x1 = Fold(x1, Load(bytes + BLOCK), byFour);
        x2 = Fold(x2, Load(bytes + 2 * BLOCK), byFour);
        x3 = Fold(x3, Load(bytes + 3 * BLOCK), byFour);
    }
    const __m128i byOne = Multipliers<BLOCK>();
    __m128i x = Fold(Fold(Fold(x0, x1, byOne), x2, byOne), x3, byOne);
    for (; length >= BLOCK; bytes += BLOCK, length -= BLOCK) {
        x = Fold(x, Load(bytes), byOne);
    }
    std::uint8_t last[BLOCK];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x);
    return ByTable(ByTable(0, last, BLOCK), bytes, length);
}

// cpuid.h's own check, not the compiler's CPU model, which a start-up without the C runtime's
// constructors leaves unfilled.
bool ProcessorFolds() {
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_PCLMUL) != 0 && (d & bit_SSE2) != 0;
}

#endif

// The tables are built, and the way chosen, at the first call.
Update Chosen() {
    if (g_update == nullptr) {
        BuildTables();
#ifdef IVCRC_FOLDING
        g_update = ProcessorFolds() ? ByFolding : ByTable;
#else
        g_update = ByTable;
#endif
    }
    return g_update;
}

}  // namespace

std::uint32_t UpdateCrc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length) {
    return ~Chosen()(~crc, bytes, length);
}

std::uint32_t UpdateCrc32ByTable(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length) {
    Chosen();  // builds the tables
    return ~ByTable(~crc, bytes, length);
}

bool Crc32Folds() {
    return Chosen() != ByTable;
}
