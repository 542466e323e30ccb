#include "version_resource.h"

bool ParseVersionQuad(std::string_view text, FileVersionQuad& version) {
    (void)text;
    version = FileVersionQuad{};
    return false;
}

bool BuildVersionInfo(const FileVersionQuad& fileVersion, const FileVersionQuad& productVersion,
                      const VersionStrings& strings, std::vector<std::uint8_t>& block,
                      std::string& problem) {
    (void)fileVersion;
    (void)productVersion;
    (void)strings;
    block.clear();
    problem = "version blocks are not built yet";
    return false;
}

bool ReadVersionInfo(const std::uint8_t* block, std::size_t size, FileVersionQuad& fileVersion,
                     FileVersionQuad& productVersion, VersionStrings& strings) {
    (void)block;
    (void)size;
    fileVersion = FileVersionQuad{};
    productVersion = FileVersionQuad{};
    strings.entries.clear();
    return false;
}
