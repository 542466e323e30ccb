#include <cstdio>
#include <cstring>

#include "format_text.h"

std::size_t FormatTextList(char* out, std::size_t size, const char* format, va_list arguments) {
    // msvcrt.dll's own name for it. A text that fills the buffer comes without its NUL, and one
    // that does not fit with a result of -1.
    const int length = _vsnprintf(out, size, format, arguments);
    out[size - 1] = '\0';
    return length >= 0 && static_cast<std::size_t>(length) < size ? static_cast<std::size_t>(length)
                                                                  : std::strlen(out);
}
