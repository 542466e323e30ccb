// Numbers as text for the launcher's code, written by hand: the runtime's formatted printing
// would add about 20 KB to the launcher.
#pragma once

#include <cstdint>

// Longest text PutNumber writes: 32 binary digits, or a width of that.
inline constexpr int NUMBER_TEXT_MAX = 32;

// Writes value in base (2 to 16, upper-case digits), zeros in front up to width digits (at most
// NUMBER_TEXT_MAX), and returns the end; no NUL.
char* PutNumber(char* out, std::uint32_t value, unsigned base, int width = 1);
