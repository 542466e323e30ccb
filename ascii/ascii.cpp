/*
 * Compares two strings byte by byte after folding A-Z to lower case; different lengths never
 * match.
 */
#include "ascii.h"

#include <cstddef>

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}
