// The four-part version that Windows keeps for a file ("A.B.C.D", each part 16 bits): the one
// type for a file's and a product's version and for the engine version of the payload's header
// block, with its conversions, parsing and formatting, in the manner of LLVM's VersionTuple.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct VersionQuad {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t third = 0;
    std::uint16_t fourth = 0;

    // VS_FIXEDFILEINFO holds a version as two 32-bit words: the most significant holds major and
    // minor, the least significant third and fourth, the earlier part in the upper half.
    static constexpr VersionQuad FromWords(std::uint32_t mostSignificant,
                                           std::uint32_t leastSignificant) {
        return {static_cast<std::uint16_t>(mostSignificant >> 16),
                static_cast<std::uint16_t>(mostSignificant),
                static_cast<std::uint16_t>(leastSignificant >> 16),
                static_cast<std::uint16_t>(leastSignificant)};
    }
    constexpr std::uint32_t MostSignificant() const {
        return static_cast<std::uint32_t>(major) << 16 | minor;
    }
    constexpr std::uint32_t LeastSignificant() const {
        return static_cast<std::uint32_t>(third) << 16 | fourth;
    }

    friend bool operator==(const VersionQuad&, const VersionQuad&) = default;
};

// "A.B.C.D", each part a decimal number from 0 to 65535 without sign or blanks; nothing
// otherwise.
std::optional<VersionQuad> ParseVersionQuad(std::string_view text);

// A version as "A.B.C.D" in printf's terms: VERSION_QUAD_FORMAT in the format and
// VERSION_QUAD_PARTS(v) among the arguments. The launcher's trace formats it so, through the C
// library it already calls, rather than carry a formatter of its own.
#define VERSION_QUAD_FORMAT "%hu.%hu.%hu.%hu"
#define VERSION_QUAD_PARTS(v) (v).major, (v).minor, (v).third, (v).fourth

// The same as a string, for the packer.
std::string VersionQuadString(const VersionQuad& version);
