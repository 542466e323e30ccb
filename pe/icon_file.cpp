#include "icon_file.h"

bool ParseIconFile(const std::vector<std::uint8_t>& file, std::vector<IconImage>& images,
                   std::string& problem) {
    (void)file;
    images.clear();
    problem = "icon files are not read yet";
    return false;
}

std::vector<std::uint8_t> BuildIconGroup(const std::vector<IconImage>& images,
                                         std::uint16_t firstId) {
    (void)images;
    (void)firstId;
    return {};
}

bool ReadIconGroup(const std::uint8_t* data, std::size_t size,
                   std::vector<IconGroupEntry>& entries) {
    (void)data;
    (void)size;
    entries.clear();
    return false;
}
