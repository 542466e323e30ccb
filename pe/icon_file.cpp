#include "icon_file.h"

#include "pe_bytes.h"

using pe::Get16;
using pe::Get32;
using pe::InBounds;
using pe::Put16;
using pe::Put32;

namespace {

// ICONDIR: idReserved, idType, idCount; then ICONDIRENTRY records (ICO file format).
constexpr std::size_t ICON_DIR_SIZE = 6;
constexpr std::size_t ICON_DIR_ENTRY_SIZE = 16;
constexpr std::uint16_t ICON_TYPE = 1;
// GRPICONDIRENTRY: the same fields, with a 16-bit resource id in place of the file offset.
constexpr std::size_t GROUP_ENTRY_SIZE = 14;

constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t PNG_IHDR_END = 33;
constexpr std::size_t PNG_BIT_DEPTH_OFFSET = 24;
constexpr std::size_t PNG_COLOR_TYPE_OFFSET = 25;
// BITMAPINFOHEADER and its longer successors (V4, V5).
constexpr std::uint32_t DIB_HEADER_MIN = 40;
constexpr std::uint32_t DIB_HEADER_MAX = 124;
constexpr std::size_t DIB_PLANES_OFFSET = 12;
constexpr std::size_t DIB_BIT_COUNT_OFFSET = 14;

// Whether data start with the PNG signature.
bool IsPng(const std::vector<std::uint8_t>& data) {
    if (data.size() < sizeof PNG_SIGNATURE) {
        return false;
    }
    for (std::size_t i = 0; i < sizeof PNG_SIGNATURE; ++i) {
        if (data[i] != PNG_SIGNATURE[i]) {
            return false;
        }
    }
    return true;
}

// Whether data start with a BITMAPINFOHEADER (or a later version) that fits in them.
bool IsDib(const std::vector<std::uint8_t>& data) {
    if (data.size() < DIB_HEADER_MIN) {
        return false;
    }
    const std::uint32_t headerSize = Get32(data.data());
    return headerSize >= DIB_HEADER_MIN && headerSize <= DIB_HEADER_MAX &&
           headerSize <= data.size();
}

// Bits per pixel of a PNG from its IHDR; 0 when unknown.
std::uint16_t PngBitsPerPixel(const std::vector<std::uint8_t>& data) {
    if (data.size() < PNG_IHDR_END) {
        return 0;
    }
    const unsigned depth = data[PNG_BIT_DEPTH_OFFSET];
    switch (data[PNG_COLOR_TYPE_OFFSET]) {
        case 0:  // greyscale
        case 3:  // palette
            return static_cast<std::uint16_t>(depth);
        case 2:  // RGB
            return static_cast<std::uint16_t>(depth * 3);
        case 4:  // greyscale with alpha
            return static_cast<std::uint16_t>(depth * 2);
        case 6:  // RGBA
            return static_cast<std::uint16_t>(depth * 4);
        default:
            return 0;
    }
}

}  // namespace

bool ParseIconFile(const std::vector<std::uint8_t>& file, std::vector<IconImage>& images,
                   std::string& problem) {
    images.clear();
    if (file.size() < ICON_DIR_SIZE || Get16(file.data()) != 0 ||
        Get16(file.data() + 2) != ICON_TYPE) {
        problem = "not an icon file (no ICO header)";
        return false;
    }
    const std::size_t count = Get16(file.data() + 4);
    if (count == 0) {
        problem = "the icon file holds no images";
        return false;
    }
    if (!InBounds(ICON_DIR_SIZE, count * ICON_DIR_ENTRY_SIZE, file.size())) {
        problem = "the icon file's directory runs past its end";
        return false;
    }
    // Each image is copied: entries that share bytes could otherwise ask for the file's size
    // many times over.
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = file.data() + ICON_DIR_SIZE + i * ICON_DIR_ENTRY_SIZE;
        const std::uint32_t length = Get32(entry + 8);
        if (length == 0 || !InBounds(Get32(entry + 12), length, file.size())) {
            problem = "image " + std::to_string(i + 1) + " of the icon file lies outside it";
            return false;
        }
        if (length > file.size() - total) {
            problem = "the images of the icon file add up to more than the file";
            return false;
        }
        total += length;
    }
    std::vector<IconImage> parsed;
    parsed.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = file.data() + ICON_DIR_SIZE + i * ICON_DIR_ENTRY_SIZE;
        const std::uint32_t length = Get32(entry + 8);
        const std::uint32_t offset = Get32(entry + 12);
        IconImage image;
        image.width = entry[0];
        image.height = entry[1];
        image.colorCount = entry[2];
        image.planes = Get16(entry + 4);
        image.bitCount = Get16(entry + 6);
        image.data.assign(file.data() + offset, file.data() + offset + length);
        const bool png = IsPng(image.data);
        if (!png && !IsDib(image.data)) {
            problem = "image " + std::to_string(i + 1) + " of the icon file is neither PNG nor BMP";
            return false;
        }
        // Some writers leave planes and bit count zero; Windows picks the image to show by the
        // group's bit count, so it is taken from the image itself.
        if (image.bitCount == 0) {
            image.bitCount =
                png ? PngBitsPerPixel(image.data) : Get16(image.data.data() + DIB_BIT_COUNT_OFFSET);
        }
        if (image.planes == 0) {
            image.planes = png ? 1 : Get16(image.data.data() + DIB_PLANES_OFFSET);
        }
        parsed.push_back(std::move(image));
    }
    images = std::move(parsed);
    return true;
}

std::vector<std::uint8_t> BuildIconGroup(const std::vector<IconImage>& images,
                                         std::uint16_t firstId) {
    std::vector<std::uint8_t> group(ICON_DIR_SIZE + images.size() * GROUP_ENTRY_SIZE);
    Put16(group.data(), 0);
    Put16(group.data() + 2, ICON_TYPE);
    Put16(group.data() + 4, static_cast<std::uint16_t>(images.size()));
    for (std::size_t i = 0; i < images.size(); ++i) {
        const IconImage& image = images[i];
        std::uint8_t* entry = group.data() + ICON_DIR_SIZE + i * GROUP_ENTRY_SIZE;
        entry[0] = image.width;
        entry[1] = image.height;
        entry[2] = image.colorCount;
        entry[3] = 0;
        Put16(entry + 4, image.planes);
        Put16(entry + 6, image.bitCount);
        Put32(entry + 8, static_cast<std::uint32_t>(image.data.size()));
        Put16(entry + 12, static_cast<std::uint16_t>(firstId + i));
    }
    return group;
}

bool ReadIconGroup(const std::uint8_t* data, std::size_t size,
                   std::vector<IconGroupEntry>& entries) {
    entries.clear();
    if (data == nullptr || size < ICON_DIR_SIZE || Get16(data) != 0 ||
        Get16(data + 2) != ICON_TYPE) {
        return false;
    }
    const std::size_t count = Get16(data + 4);
    if (!InBounds(ICON_DIR_SIZE, count * GROUP_ENTRY_SIZE, size)) {
        return false;
    }
    std::vector<IconGroupEntry> read;
    read.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = data + ICON_DIR_SIZE + i * GROUP_ENTRY_SIZE;
        read.push_back({entry[0] == 0 ? 256u : entry[0], entry[1] == 0 ? 256u : entry[1],
                        Get16(entry + 6), Get16(entry + 12)});
    }
    entries = std::move(read);
    return true;
}
