/*
 * Parses and formats the four-part version. Parsing walks the text once with from_chars and needs
 * exactly four dot-separated parts, each of which fits in 16 bits. Formatting uses the same printf
 * format that the launcher's trace uses.
 */
#include "version_quad.h"

#include <charconv>
#include <cstdio>

std::optional<VersionQuad> ParseVersionQuad(std::string_view text) {
    std::uint16_t parts[4] = {};
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at == end || *at != '.') {
                return std::nullopt;
            }
            ++at;
        }
        // Digits only: from_chars takes no sign, blank or base prefix for an unsigned type.
        const auto [next, error] = std::from_chars(at, end, parts[i]);
        // An empty part, as in "1..2.3", fails with invalid_argument. A part above 65535, as in
        // "1.70000.0.0", fails with result_out_of_range.
        if (error != std::errc() || next == at) {
            return std::nullopt;
        }
        at = next;
    }
    if (at != end) {
        return std::nullopt;
    }
    return VersionQuad{parts[0], parts[1], parts[2], parts[3]};
}

std::string VersionQuadString(const VersionQuad& version) {
    // Sized for the longest output: four five-digit parts, three dots and the NUL, so snprintf
    // never truncates.
    char text[sizeof "65535.65535.65535.65535"];
    std::snprintf(text, sizeof text, VERSION_QUAD_FORMAT, VERSION_QUAD_PARTS(version));
    return text;
}
