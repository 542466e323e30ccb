// Arbitrary bytes as a PE image: the version reader must never read outside them, and a version
// it finds must lie in a resource block inside the image.
#include <cstdint>
#include <cstdlib>

#include "pe_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t offset = 0;
    std::size_t length = 0;
    const bool found = FindPeVersionResource(data, size, offset, length);
    if (found && (offset > size || length > size - offset)) {
        std::abort();
    }
    VersionQuad version;
    const bool read = ReadPeFileVersion(data, size, version);
    if (read && !found) {
        std::abort();
    }
    return 0;
}
