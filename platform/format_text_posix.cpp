#include <algorithm>
#include <cstdio>

#include "format_text.h"

std::size_t FormatTextList(char* out, std::size_t size, const char* format, va_list arguments) {
    const int length = std::vsnprintf(out, size, format, arguments);
    return length < 0 ? 0 : std::min(static_cast<std::size_t>(length), size - 1);
}
