// Arbitrary bytes as an .ico file, an icon group, a version block and a manifest: the readers
// must never read outside them, and what they accept must survive being written again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "icon_file.h"
#include "manifest_resource.h"
#include "version_resource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> file(data, data + size);
    std::vector<IconImage> images;
    std::string problem;
    if (ParseIconFile(file, images, problem)) {
        const std::vector<std::uint8_t> group = BuildIconGroup(images, 1);
        std::vector<IconGroupEntry> entries;
        if (images.empty() || !ReadIconGroup(group.data(), group.size(), entries) ||
            entries.size() != images.size()) {
            std::abort();
        }
        // Images that share bytes must not add up to more than the file.
        std::size_t total = 0;
        for (const IconImage& image : images) {
            if (image.data.empty() || image.data.size() > size - total) {
                std::abort();
            }
            total += image.data.size();
        }
    } else if (problem.empty() || !images.empty()) {
        std::abort();
    }

    std::vector<IconGroupEntry> entries;
    ReadIconGroup(data, size, entries);

    VersionQuad fileVersion;
    VersionQuad productVersion;
    VersionStrings strings;
    if (ReadVersionInfo(data, size, fileVersion, productVersion, strings)) {
        // The reader's text is valid UTF-8, so building from it fails only for the reasons
        // that do not depend on the encoding.
        std::vector<std::uint8_t> block;
        if (!BuildVersionInfo(fileVersion, productVersion, strings, block, problem) &&
            problem.find("UTF-8") != std::string::npos) {
            std::abort();
        }
    }

    const std::string level =
        ReadExecutionLevel(std::string_view(reinterpret_cast<const char*>(data), size));
    if (level.size() > size) {
        std::abort();
    }
    return 0;
}
