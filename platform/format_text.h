// Formatted text from the C library's printf family, which on Windows is msvcrt.dll's: the C++
// compiler there always takes mingw-w64's own instead, 20 KB of code in every packaged program.
// msvcrt.dll's knows no C99 length modifiers (%zu, %lld); the compiler checks each format
// against the printf in use.
#pragma once

#include <cstdarg>
#include <cstddef>

#if defined(__MINGW32__)
#define ILVARC_PRINTF_FORMAT(string, first) __attribute__((format(ms_printf, string, first)))
#else
#define ILVARC_PRINTF_FORMAT(string, first) __attribute__((format(printf, string, first)))
#endif

// Writes the text into out, cut to size - 1 bytes, and its NUL (size is at least 1); returns the
// length written, NUL excluded.
std::size_t FormatTextList(char* out, std::size_t size, const char* format, va_list arguments)
    ILVARC_PRINTF_FORMAT(3, 0);

inline std::size_t FormatText(char* out, std::size_t size, const char* format, ...)
    ILVARC_PRINTF_FORMAT(3, 4);
inline std::size_t FormatText(char* out, std::size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::size_t length = FormatTextList(out, size, format, arguments);
    va_end(arguments);
    return length;
}
