/*
 * Gives errno as the code of the last failed call.
 */
#include <cerrno>

#include "system_error.h"

std::uint32_t LastSystemError() {
    return static_cast<std::uint32_t>(errno);
}
