// Names for new temporary files, shared by the path backends: only the seed differs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ascii.h"

// "~ivXXXXXXXX.tmp" with eight lower-case hexadecimal digits: its length, and a pattern that
// lists such names (and others) in a folder.
inline constexpr std::size_t TEMP_FILE_NAME_LENGTH = 15;
inline constexpr char TEMP_FILE_PATTERN[] = "~iv*.tmp";

// "~ivXXXXXXXX.tmp", a different name on every call within a process.
inline std::string NextTempFileName(std::uint32_t seed) {
    static std::uint32_t counter = 0;
    std::uint32_t value = seed + 0x9E3779B9u * ++counter;
    std::string name = "~iv00000000.tmp";
    for (std::size_t i = 10; i >= 3; --i) {
        name[i] = LowerHexDigit(value);
        value >>= 4;
    }
    return name;
}

// Whether name is one NextTempFileName gives, exactly: nothing else is ever taken for a
// temporary file left behind.
template <typename Char>
bool IsTempFileName(const Char* name) {
    for (std::size_t i = 0; i < TEMP_FILE_NAME_LENGTH; ++i) {
        // Wide characters beyond ASCII are none of these.
        const Char c = name[i];
        const char ascii = static_cast<unsigned long>(c) < 0x80 ? static_cast<char>(c) : '\0';
        const bool lowerDigit = HexDigitValue(ascii) >= 0 && AsciiLower(ascii) == ascii;
        if (i >= 3 && i <= 10 ? !lowerDigit : ascii != "~iv00000000.tmp"[i]) {
            return false;
        }
    }
    return name[TEMP_FILE_NAME_LENGTH] == '\0';
}
