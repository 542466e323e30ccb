// The ASCII rules that every part shares: letters compared without regard to case, and
// hexadecimal digits. Bytes from 0x80 on are neither letters nor digits here, whatever code page
// they come from: Windows compares the names these rules serve in the same way.
#pragma once

#include <string_view>

// c in lower case when it is one of A-Z, else c as it is.
constexpr char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal when A-Z and a-z count as the same letters. Out of line, so that the launcher carries
// one copy however many rules use it.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b);

// The lower-case digit of value, 0 to 15.
constexpr char LowerHexDigit(unsigned value) {
    return "0123456789abcdef"[value & 0xF];
}

// The value of a hexadecimal digit of either case, or -1 for a byte that is none. Below '0' and
// 'a' the unsigned differences wrap to large values; bit 5 makes a letter lower case.
constexpr int HexDigitValue(char c) {
    const unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
    if (digit < 10) {
        return static_cast<int>(digit);
    }
    const unsigned letter = (static_cast<unsigned char>(c) | 0x20u) - unsigned{'a'};
    return letter < 6 ? static_cast<int>(letter) + 10 : -1;
}
