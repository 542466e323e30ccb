// The icon file reader, the icon group, version block and manifest builders and their readers,
// on bytes built here: round trips, the exact layout Windows reads, and malformed input.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "icon_file.h"
#include "manifest_resource.h"
#include "pe_bytes.h"
#include "pe_version.h"
#include "version_resource.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Append16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Append32(Bytes& out, std::uint32_t value) {
    Append16(out, static_cast<std::uint16_t>(value));
    Append16(out, static_cast<std::uint16_t>(value >> 16));
}

// A 32-bit DIB as icons store it: BITMAPINFOHEADER with twice the height (XOR and AND masks).
Bytes DibImage(std::uint32_t size, std::uint16_t bitCount, std::uint8_t fill) {
    Bytes dib;
    Append32(dib, 40);
    Append32(dib, size);
    Append32(dib, size * 2);
    Append16(dib, 1);
    Append16(dib, bitCount);
    dib.resize(40 + size * size * 4 + size * 4, fill);
    return dib;
}

// The signature and an IHDR chunk are all the reader looks at.
Bytes PngImage(std::uint32_t size, std::uint8_t colorType) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (int shift = 24; shift >= 0; shift -= 8) {
        png.push_back(static_cast<std::uint8_t>(size >> shift));
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
        png.push_back(static_cast<std::uint8_t>(size >> shift));
    }
    png.insert(png.end(), {8, colorType, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD});
    png.resize(png.size() + 50, 0x5A);
    return png;
}

struct IcoEntry {
    std::uint8_t width;
    std::uint8_t height;
    std::uint16_t planes;
    std::uint16_t bitCount;
    Bytes data;
};

// ICONDIR, ICONDIRENTRY records, then the images in order.
Bytes IcoFile(const std::vector<IcoEntry>& entries) {
    Bytes file;
    Append16(file, 0);
    Append16(file, 1);
    Append16(file, static_cast<std::uint16_t>(entries.size()));
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
    for (const IcoEntry& entry : entries) {
        file.insert(file.end(), {entry.width, entry.height, 0, 0});
        Append16(file, entry.planes);
        Append16(file, entry.bitCount);
        Append32(file, static_cast<std::uint32_t>(entry.data.size()));
        Append32(file, offset);
        offset += static_cast<std::uint32_t>(entry.data.size());
    }
    for (const IcoEntry& entry : entries) {
        file.insert(file.end(), entry.data.begin(), entry.data.end());
    }
    return file;
}

std::vector<IcoEntry> ThreeImages() {
    return {{16, 16, 1, 32, DibImage(16, 32, 0x11)},
            {48, 48, 1, 32, DibImage(48, 32, 0x22)},
            {0, 0, 1, 32, PngImage(256, 6)}};
}

TEST(IconFile, ParsesEveryImageUnchangedAndGroupsThemUnderConsecutiveIds) {
    const std::vector<IcoEntry> entries = ThreeImages();
    std::vector<IconImage> images;
    std::string problem;
    ASSERT_TRUE(ParseIconFile(IcoFile(entries), images, problem)) << problem;
    ASSERT_EQ(images.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(images[i].width, entries[i].width);
        EXPECT_EQ(images[i].height, entries[i].height);
        EXPECT_EQ(images[i].planes, entries[i].planes);
        EXPECT_EQ(images[i].bitCount, entries[i].bitCount);
        EXPECT_EQ(images[i].data, entries[i].data);
    }

    const Bytes group = BuildIconGroup(images, 7);
    ASSERT_EQ(group.size(), 6u + 14u * entries.size());
    EXPECT_EQ(pe::Get16(group.data()), 0);
    EXPECT_EQ(pe::Get16(group.data() + 2), 1);
    EXPECT_EQ(pe::Get16(group.data() + 4), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        const std::uint8_t* entry = group.data() + 6 + 14 * i;
        EXPECT_EQ(entry[0], entries[i].width);
        EXPECT_EQ(entry[1], entries[i].height);
        EXPECT_EQ(entry[3], 0);
        EXPECT_EQ(pe::Get16(entry + 4), entries[i].planes);
        EXPECT_EQ(pe::Get16(entry + 6), entries[i].bitCount);
        EXPECT_EQ(pe::Get32(entry + 8), entries[i].data.size());
        EXPECT_EQ(pe::Get16(entry + 12), 7 + i);
    }

    std::vector<IconGroupEntry> read;
    ASSERT_TRUE(ReadIconGroup(group.data(), group.size(), read));
    ASSERT_EQ(read.size(), entries.size());
    const unsigned sizes[] = {16, 48, 256};  // a zero in the group means 256
    for (std::size_t i = 0; i < read.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read[i].width, sizes[i]);
        EXPECT_EQ(read[i].height, sizes[i]);
        EXPECT_EQ(read[i].bitCount, 32u);
        EXPECT_EQ(read[i].id, 7 + i);
    }
}

TEST(IconFile, ZeroPlanesAndBitCountAreTakenFromTheImage) {
    struct Case {
        const char* name;
        Bytes data;
        std::uint16_t bitCount;
    };
    const Case cases[] = {{"8-bit DIB", DibImage(32, 8, 0), 8},
                          {"RGBA PNG", PngImage(256, 6), 32},
                          {"RGB PNG", PngImage(256, 2), 24},
                          {"palette PNG", PngImage(256, 3), 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<IconImage> images;
        std::string problem;
        ASSERT_TRUE(ParseIconFile(IcoFile({{32, 32, 0, 0, c.data}}), images, problem)) << problem;
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].planes, 1);
        EXPECT_EQ(images[0].bitCount, c.bitCount);
        EXPECT_EQ(images[0].data, c.data);
    }
}

TEST(IconFile, RejectsWhatIsNotAnIconFileWithOneLine) {
    const Bytes good = IcoFile(ThreeImages());
    const auto withByte = [&good](std::size_t at, std::uint8_t value) {
        Bytes bytes = good;
        bytes[at] = value;
        return bytes;
    };
    const auto with32 = [&good](std::size_t at, std::uint32_t value) {
        Bytes bytes = good;
        pe::Put32(bytes.data() + at, value);
        return bytes;
    };
    // Every entry names the second, largest image: each inside the file, together three times
    // its largest part.
    Bytes sharing = good;
    for (const std::ptrdiff_t entry : {6, 6 + 32}) {
        std::copy(good.begin() + 6 + 16 + 8, good.begin() + 6 + 16 + 16,
                  sharing.begin() + entry + 8);
    }
    // The second entry's size is at 6 + 16 + 8, its offset at 6 + 16 + 12.
    struct Case {
        const char* name;
        Bytes file;
        const char* problemPart;
    };
    const Case cases[] = {
        {"empty file", {}, "not an icon file"},
        {"shorter than the header", {0, 0, 1, 0}, "not an icon file"},
        {"a PNG file", PngImage(16, 6), "not an icon file"},
        {"a cursor file", withByte(2, 2), "not an icon file"},
        {"reserved field set", withByte(0, 1), "not an icon file"},
        {"no images", {0, 0, 1, 0, 0, 0}, "no images"},
        {"directory past the end", Bytes(good.begin(), good.begin() + 6 + 16 * 2), "directory"},
        {"image past the end", Bytes(good.begin(), good.end() - 1), "image 3"},
        {"image offset past the end", with32(6 + 16 + 12, 0x00FFFFFF), "image 2"},
        {"offset and size wrap around", with32(6 + 16 + 12, 0xFFFFFFF0), "image 2"},
        {"image of size zero", with32(6 + 16 + 8, 0), "image 2"},
        {"image neither PNG nor BMP", withByte(6 + 16 * 3, 0x7F), "image 1"},
        {"images sharing bytes", sharing, "add up to more than the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<IconImage> images(1);
        std::string problem;
        EXPECT_FALSE(ParseIconFile(c.file, images, problem));
        EXPECT_NE(problem.find(c.problemPart), std::string::npos) << problem;
        EXPECT_EQ(problem.find('\n'), std::string::npos);
        EXPECT_TRUE(images.empty());
    }
}

TEST(IconFile, GroupReaderRejectsMalformedGroups) {
    std::vector<IconImage> images;
    std::string problem;
    ASSERT_TRUE(ParseIconFile(IcoFile(ThreeImages()), images, problem)) << problem;
    const Bytes group = BuildIconGroup(images, 1);
    Bytes wrongType = group;
    wrongType[2] = 2;
    const Bytes truncated(group.begin(), group.end() - 1);
    std::vector<IconGroupEntry> entries;
    EXPECT_FALSE(ReadIconGroup(wrongType.data(), wrongType.size(), entries));
    EXPECT_FALSE(ReadIconGroup(truncated.data(), truncated.size(), entries));
    EXPECT_FALSE(ReadIconGroup(group.data(), 5, entries));
    EXPECT_FALSE(ReadIconGroup(nullptr, 0, entries));
    EXPECT_TRUE(entries.empty());
}

// --- version ---

TEST(VersionQuad, ParsesFourDecimalPartsUpTo65535) {
    struct Case {
        const char* text;
        bool ok;
        VersionQuad expected;
    };
    const Case cases[] = {
        {"1.2.3.4", true, {1, 2, 3, 4}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"65535.65535.65535.65535", true, {65535, 65535, 65535, 65535}},
        {"007.0.10.00065535", true, {7, 0, 10, 65535}},
        {"65536.0.0.0", false, {}},
        {"1.2.3.99999999999999999999", false, {}},
        {"1.2.3", false, {}},
        {"1.2.3.4.5", false, {}},
        {"1.2.3.", false, {}},
        {".1.2.3", false, {}},
        {"1..3.4", false, {}},
        {"1.2.3.x", false, {}},
        {"-1.2.3.4", false, {}},
        {"+1.2.3.4", false, {}},
        {" 1.2.3.4", false, {}},
        {"1.2.3.4 ", false, {}},
        {"1,2,3,4", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<VersionQuad> version = ParseVersionQuad(c.text);
        EXPECT_EQ(version.has_value(), c.ok);
        if (version && c.ok) {
            EXPECT_EQ(VersionQuadString(*version), VersionQuadString(c.expected));
        }
    }
}

// One block as the resource layout has it, walked without the reader under test.
struct RawBlock {
    std::uint16_t length;
    std::uint16_t valueLength;
    std::uint16_t type;
    std::u16string key;
    std::size_t value;  // offset, 32-bit aligned after the key
};

RawBlock RawAt(const Bytes& bytes, std::size_t at) {
    RawBlock block{pe::Get16(&bytes.at(at)),
                   pe::Get16(&bytes.at(at + 2)),
                   pe::Get16(&bytes.at(at + 4)),
                   {},
                   0};
    std::size_t p = at + 6;
    while (pe::Get16(&bytes.at(p)) != 0) {
        block.key.push_back(pe::Get16(&bytes.at(p)));
        p += 2;
    }
    block.value = (p + 2 + 3) & ~std::size_t{3};
    return block;
}

VersionStrings Strings(std::vector<std::pair<std::string, std::string>> entries) {
    return VersionStrings{std::move(entries)};
}

TEST(VersionInfo, LaysOutTheBlocksAsWindowsReadsThem) {
    Bytes block;
    std::string problem;
    ASSERT_TRUE(BuildVersionInfo({1, 2, 3, 4}, {5, 6, 7, 65535},
                                 Strings({{"CompanyName", "Ab"}, {"Comments", "xyz"}}), block,
                                 problem))
        << problem;

    const RawBlock root = RawAt(block, 0);
    EXPECT_EQ(root.length, block.size());
    EXPECT_EQ(root.valueLength, 52);
    EXPECT_EQ(root.type, 0);
    EXPECT_EQ(root.key, u"VS_VERSION_INFO");
    ASSERT_EQ(root.value, 40u);
    const std::uint32_t fixed[] = {0xFEEF04BD, 0x00010000, 0x00010002, 0x00030004, 0x00050006,
                                   0x0007FFFF, 0x3F,       0,          0x00040004, 1,
                                   0,          0,          0};
    for (std::size_t i = 0; i < 13; ++i) {
        EXPECT_EQ(pe::Get32(block.data() + 40 + 4 * i), fixed[i]) << "field " << i;
    }

    const RawBlock stringFileInfo = RawAt(block, 92);
    EXPECT_EQ(stringFileInfo.key, u"StringFileInfo");
    EXPECT_EQ(stringFileInfo.type, 1);
    EXPECT_EQ(stringFileInfo.valueLength, 0);
    const RawBlock table = RawAt(block, stringFileInfo.value);
    EXPECT_EQ(table.key, u"040904B0");
    EXPECT_EQ(table.type, 1);

    // Both given strings, then the versions as text; each String's wValueLength counts UTF-16
    // units with the NUL, and its wLength stops at the value's last byte.
    const std::pair<std::u16string, std::u16string> expected[] = {
        {u"CompanyName", u"Ab"},
        {u"Comments", u"xyz"},
        {u"FileVersion", u"1.2.3.4"},
        {u"ProductVersion", u"5.6.7.65535"}};
    std::size_t at = table.value;
    for (const auto& [key, value] : expected) {
        SCOPED_TRACE(std::string(key.begin(), key.end()));
        ASSERT_EQ(at % 4, 0u);
        const RawBlock string = RawAt(block, at);
        EXPECT_EQ(string.key, key);
        EXPECT_EQ(string.type, 1);
        EXPECT_EQ(string.valueLength, value.size() + 1);
        EXPECT_EQ(string.length, string.value - at + 2 * (value.size() + 1));
        std::u16string stored;
        for (std::size_t i = 0; i <= value.size(); ++i) {
            stored.push_back(pe::Get16(&block.at(string.value + 2 * i)));
        }
        EXPECT_EQ(stored, value + u'\0');
        at = (at + string.length + 3) & ~std::size_t{3};
    }
    // The last String's trailing padding belongs to neither the table nor StringFileInfo.
    const std::size_t tableEnd = stringFileInfo.value + table.length;
    EXPECT_EQ(stringFileInfo.length, tableEnd - 92);
    EXPECT_EQ((tableEnd + 3) & ~std::size_t{3}, at);

    const RawBlock varFileInfo = RawAt(block, at);
    EXPECT_EQ(varFileInfo.key, u"VarFileInfo");
    EXPECT_EQ(varFileInfo.type, 1);
    EXPECT_EQ(varFileInfo.length, 32 + 36);
    const RawBlock translation = RawAt(block, varFileInfo.value);
    EXPECT_EQ(translation.key, u"Translation");
    EXPECT_EQ(translation.type, 0);
    EXPECT_EQ(translation.valueLength, 4);
    EXPECT_EQ(translation.length, 36);
    EXPECT_EQ(pe::Get16(&block.at(translation.value)), 0x0409);
    EXPECT_EQ(pe::Get16(&block.at(translation.value + 2)), 0x04B0);
    EXPECT_EQ(varFileInfo.value + 36, block.size());
}

TEST(VersionInfo, ReadsBackWhatWasBuilt) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> given;
        std::vector<std::pair<std::string, std::string>> read;
    };
    const Case cases[] = {
        {"none given: the versions as text",
         {},
         {{"FileVersion", "1.2.3.4"}, {"ProductVersion", "4.3.2.1"}}},
        {"versions given as text are kept",
         {{"ProductVersion", "4.3 beta"}, {"CompanyName", "Example"}, {"fileversion", "one"}},
         {{"ProductVersion", "4.3 beta"}, {"CompanyName", "Example"}, {"fileversion", "one"}}},
        {"non-ASCII text, odd and even lengths, an empty value",
         {{"FileDescription", "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
          {"LegalCopyright", "\xC2\xA9 2026 A"},
          {"Comments", ""},
          {"Cl\xC3\xA9", "v"}},
         {{"FileDescription", "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
          {"LegalCopyright", "\xC2\xA9 2026 A"},
          {"Comments", ""},
          {"Cl\xC3\xA9", "v"},
          {"FileVersion", "1.2.3.4"},
          {"ProductVersion", "4.3.2.1"}}},
        {"a key given again takes the later value in the first place, whatever its case",
         {{"CompanyName", "First"}, {"Comments", "c"}, {"COMPANYNAME", "Second"}},
         {{"CompanyName", "Second"},
          {"Comments", "c"},
          {"FileVersion", "1.2.3.4"},
          {"ProductVersion", "4.3.2.1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes block;
        std::string problem;
        ASSERT_TRUE(BuildVersionInfo({1, 2, 3, 4}, {4, 3, 2, 1}, Strings(c.given), block, problem))
            << problem;
        EXPECT_EQ(block.size() % 4, 0u);
        VersionQuad file;
        VersionQuad product;
        VersionStrings read;
        ASSERT_TRUE(ReadVersionInfo(block.data(), block.size(), file, product, read));
        EXPECT_EQ(read.entries, c.read);
        EXPECT_EQ(VersionQuadString(file), "1.2.3.4");
        EXPECT_EQ(VersionQuadString(product), "4.3.2.1");
    }
}

TEST(VersionInfo, RejectsTextThatIsNotValidUtf8OrCannotBeStored) {
    struct Case {
        const char* name;
        std::string key;
        std::string value;
        const char* problemPart;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"lone continuation byte", "Comments", "a\x80", "byte 2"},
        {"overlong slash", "Comments", "\xC0\xAF", "byte 1"},
        {"overlong three-byte NUL", "Comments", "\xE0\x80\x80", "byte 1"},
        {"UTF-16 surrogate", "Comments", "x\xED\xA0\x80", "byte 2"},
        {"above U+10FFFF", "Comments", "\xF4\x90\x80\x80", "byte 1"},
        {"byte F5", "Comments", "\xF5\x80\x80\x80", "byte 1"},
        {"truncated at the end", "Comments", "ab\xE2\x82", "byte 3"},
        {"truncated by an ASCII byte", "Comments", "\xE2\x82z", "byte 3"},
        {"Latin-1 text", "Comments", "caf\xE9", "byte 4"},
        {"invalid key", "Comp\xFFny", "x", "key is not valid UTF-8 (byte 5)"},
        {"empty key", "", "x", "empty key"},
        {"NUL in a value", "Comments", "a\0b"s, "NUL"},
        {"value too long for wLength", "Comments", std::string(40000, 'x'), "do not fit"},
        {"strings too long together", "Comments", std::string(20000, 'x'), "do not fit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> entries = {{c.key, c.value}};
        if (std::string(c.name) == "strings too long together") {
            entries.emplace_back("FileDescription", c.value);
        }
        Bytes block = {1, 2, 3};
        std::string problem;
        EXPECT_FALSE(
            BuildVersionInfo({1, 0, 0, 0}, {1, 0, 0, 0}, Strings(entries), block, problem));
        EXPECT_NE(problem.find(c.problemPart), std::string::npos) << problem;
        EXPECT_TRUE(block.empty());
    }
}

TEST(VersionInfo, ReaderRejectsMalformedBlocksAndSurvivesDamage) {
    Bytes good;
    std::string problem;
    ASSERT_TRUE(BuildVersionInfo({1, 2, 3, 4}, {1, 2, 3, 4},
                                 Strings({{"CompanyName", "Ab"}, {"Comments", "xyz"}}), good,
                                 problem));
    VersionQuad file;
    VersionQuad product;
    VersionStrings strings;

    // Cut anywhere, the root's wLength no longer fits.
    for (std::size_t size = 0; size < good.size(); ++size) {
        SCOPED_TRACE(size);
        const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(ReadVersionInfo(cut.data(), cut.size(), file, product, strings));
    }
    struct Case {
        const char* name;
        std::size_t at;
        std::uint16_t value;
    };
    const Case cases[] = {
        {"wValueLength too short for VS_FIXEDFILEINFO", 2, 20},
        {"child longer than its parent", 92, 0xFFF0},
        {"child shorter than its header", 92, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bad = good;
        pe::Put16(bad.data() + c.at, c.value);
        EXPECT_FALSE(ReadVersionInfo(bad.data(), bad.size(), file, product, strings));
    }
    EXPECT_FALSE(ReadVersionInfo(nullptr, 0, file, product, strings));

    // Any single damaged byte: no read outside the block (the sanitizers watch), no endless walk.
    const std::uint8_t damage[] = {0x00, 0x01, 0x7F, 0xFF};
    for (std::size_t at = 0; at < good.size(); ++at) {
        for (const std::uint8_t value : damage) {
            Bytes bad = good;
            bad[at] = value;
            ReadVersionInfo(bad.data(), bad.size(), file, product, strings);
        }
    }
}

// The versions are read where the version services read them, whatever the key, the lengths or
// the signature say (the engine version tests compare with version.dll); the strings need blocks
// that fit inside one another.
TEST(VersionInfo, ReadsTheVersionsAsTheVersionServicesDo) {
    Bytes good;
    std::string problem;
    ASSERT_TRUE(BuildVersionInfo({1, 2, 3, 4}, {5, 6, 7, 8}, Strings({{"CompanyName", "Ab"}}), good,
                                 problem));
    struct Case {
        const char* name;
        std::size_t at;
        std::uint16_t value;
        bool stringsRead;
    };
    const Case cases[] = {
        {"another root key", 6, 'X', true},
        {"no fixed-info signature", 40, 0, true},
        {"no value length", 2, 0, false},
        {"block length 0", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bad = good;
        pe::Put16(bad.data() + c.at, c.value);
        VersionQuad file;
        VersionQuad product;
        ASSERT_TRUE(ReadFixedVersions(bad.data(), bad.size(), file, product));
        EXPECT_EQ(VersionQuadString(file), "1.2.3.4");
        EXPECT_EQ(VersionQuadString(product), "5.6.7.8");
        VersionStrings strings;
        EXPECT_EQ(ReadVersionStrings(bad.data(), bad.size(), strings), c.stringsRead);
        EXPECT_EQ(ReadVersionInfo(bad.data(), bad.size(), file, product, strings), c.stringsRead);
    }

    // The file version needs its 8 bytes at 48; a product version cut off reads as 0.0.0.0.
    VersionQuad file;
    VersionQuad product;
    EXPECT_FALSE(ReadFixedVersions(good.data(), 55, file, product));
    ASSERT_TRUE(ReadFixedVersions(good.data(), 56, file, product));
    EXPECT_EQ(VersionQuadString(file), "1.2.3.4");
    EXPECT_EQ(VersionQuadString(product), "0.0.0.0");
}

// --- manifest ---

TEST(Manifest, BuildsEachLevelAndReadsItBack) {
    for (const char* level : {"asInvoker", "highestAvailable", "requireAdministrator"}) {
        SCOPED_TRACE(level);
        std::string manifest;
        ASSERT_TRUE(BuildManifest(level, manifest));
        EXPECT_EQ(ReadExecutionLevel(manifest), level);
        EXPECT_EQ(manifest.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"", 0), 0u);
        EXPECT_NE(manifest.find("urn:schemas-microsoft-com:asm.v3"), std::string::npos);
        EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos);
    }
    for (const char* level : {"", "asinvoker", "admin", "requireAdministrator ", "asInvoker\""}) {
        SCOPED_TRACE(level);
        std::string manifest = "stale";
        EXPECT_FALSE(BuildManifest(level, manifest));
        EXPECT_TRUE(manifest.empty());
    }
}

TEST(Manifest, ReadsTheLevelOfManifestsWrittenOtherwise) {
    struct Case {
        const char* name;
        const char* manifest;
        const char* level;
    };
    const Case cases[] = {
        {"prefixed element, single quotes, attributes reordered",
         "<a><ms_asmv3:requestedExecutionLevel uiAccess='false'\n level = 'highestAvailable'/>",
         "highestAvailable"},
        {"explicit end tag",
         "<requestedExecutionLevel level=\"asInvoker\"></requestedExecutionLevel>", "asInvoker"},
        {"a comment mentioning it first",
         "<!-- <requestedExecutionLevel level=\"requireAdministrator\"/> -->"
         "<requestedExecutionLevel level=\"asInvoker\"/>",
         "asInvoker"},
        {"no such element", "<assembly><trustInfo/></assembly>", ""},
        {"an element whose name only starts the same",
         "<requestedExecutionLevelX level=\"asInvoker\"/>", ""},
        {"an attribute whose name only ends the same",
         "<requestedExecutionLevel xlevel=\"asInvoker\"/>", ""},
        {"element without level", "<requestedExecutionLevel uiAccess=\"false\"/>", ""},
        {"unterminated value", "<requestedExecutionLevel level=\"asInvoker", ""},
        {"unterminated comment", "<!-- <requestedExecutionLevel level=\"asInvoker\"/>", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadExecutionLevel(c.manifest), c.level);
    }
}

}  // namespace
