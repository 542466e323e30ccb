/*
 * Writes run directory names and reads them back: the prefix, then the process id and the attempt
 * in upper-case hexadecimal, joined by a dash.
 */
#include "run_directory.h"

#include <cstring>

#include "ascii.h"
#include "format_text.h"

char* PutRunDirectoryName(char* out, std::uint32_t pid, std::uint32_t attempt) {
    return out + FormatText(out, RUN_DIRECTORY_NAME_MAX + 1, "%s%X-%X", RUN_DIRECTORY_PREFIX,
                            static_cast<unsigned>(pid), static_cast<unsigned>(attempt));
}

bool ParseRunDirectoryName(const char* name, std::uint32_t& pid) {
    if (std::strncmp(name, RUN_DIRECTORY_PREFIX, RUN_DIRECTORY_PREFIX_LENGTH) != 0) {
        return false;
    }
    const char* p = name + RUN_DIRECTORY_PREFIX_LENGTH;
    std::uint32_t value = 0;
    int digits = 0;
    for (int digit = 0; (digit = HexDigitValue(*p)) >= 0; ++p, ++digits) {
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    // More than eight digits would overflow the 32-bit id. After the dash, the attempt needs at
    // least one digit and may have any number.
    if (digits == 0 || digits > 8 || *p++ != '-' || HexDigitValue(*p) < 0) {
        return false;
    }
    while (HexDigitValue(*p) >= 0) {
        ++p;
    }
    pid = value;
    return *p == '\0';
}
