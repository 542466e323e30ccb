// Icon files (.ico) and the RT_GROUP_ICON resource that points at their images once they are
// stored as RT_ICON resources. Portable code with no operating-system calls, so the packer gives
// a program its icon on any host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct IconImage {            // one image of an .ico file, as its directory entry describes it
    std::uint8_t width = 0;   // 0 means 256
    std::uint8_t height = 0;  // 0 means 256
    std::uint8_t colorCount = 0;
    std::uint16_t planes = 0;
    std::uint16_t bitCount = 0;
    std::vector<std::uint8_t> data;  // the image bytes (BMP DIB or PNG), unchanged
};

// Parses an .ico file (ICONDIR, ICONDIRENTRY). False with a one-line problem for anything that
// is not an icon file, an empty one, or one whose entries lie outside it, add up to more than
// its size, or are neither PNG nor BMP. Planes and bit count left zero by the file's writer
// are taken from the image, because Windows chooses the image to show by the group's bit count.
bool ParseIconFile(const std::vector<std::uint8_t>& file, std::vector<IconImage>& images,
                   std::string& problem);

// The RT_GROUP_ICON resource (GRPICONDIR with GRPICONDIRENTRY, 14 bytes each) for images whose
// RT_ICON resources get the ids firstId, firstId + 1, ...
std::vector<std::uint8_t> BuildIconGroup(const std::vector<IconImage>& images,
                                         std::uint16_t firstId);

struct IconGroupEntry {
    unsigned width;
    unsigned height;
    unsigned bitCount;
    std::uint16_t id;
};

// Reads an RT_GROUP_ICON resource back (for ivpack list); false when malformed.
bool ReadIconGroup(const std::uint8_t* data, std::size_t size,
                   std::vector<IconGroupEntry>& entries);
