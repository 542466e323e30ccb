#include "toolset_mark.h"

std::string_view FindToolsetMark(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    for (std::size_t at = text.find(TOOLSET_MARK_TAG); at != std::string_view::npos;
         at = text.find(TOOLSET_MARK_TAG, at + 1)) {
        const std::string_view rest =
            text.substr(at + TOOLSET_MARK_TAG.size(), TOOLSET_MARK_VERSION_LIMIT + 1);
        const std::size_t end = rest.find_first_not_of("0123456789.");
        if (end != std::string_view::npos && end > 0 && end <= TOOLSET_MARK_VERSION_LIMIT &&
            rest[end] == '\0' && rest[0] != '.') {
            return rest.substr(0, end);
        }
    }
    return {};
}
