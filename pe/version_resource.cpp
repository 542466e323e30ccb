/*
 * Builds and reads the version resource block, a tree of blocks that each carry a 16-bit length, a
 * type, a UTF-16 key and a value. Building merges the caller's strings case-insensitively, adds
 * FileVersion and ProductVersion defaults, converts everything to UTF-16 and checks it. It then
 * appends nested blocks. OpenBlock leaves wLength zero and CloseBlock fills it in once the
 * contents are appended, so blocks close innermost first. Reading parses each header with
 * ReadBlock within its parent's bounds, walks siblings with ForEachChild and gathers only the
 * strings under StringFileInfo. Outputs change only when a call succeeds.
 */
#include "version_resource.h"

#include <algorithm>

#include "ascii.h"
#include "pe_bytes.h"
#include "pe_format.h"
#include "pe_version.h"

using pe::Get16;
using pe::Get32;
using pe::InBounds;
using pe::Put16;
using pe::Put32;

namespace {

// Every block: its header and key (pe_format.h), padding to 32 bits, the value, padding, then the
// children, each starting on 32 bits.
constexpr std::uint16_t TYPE_BINARY = 0;
constexpr std::uint16_t TYPE_TEXT = 1;
// wLength is 16 bits, so no block, children included, may exceed 65535 bytes.
constexpr std::size_t MAX_BLOCK_LENGTH = 0xFFFF;

// VS_FIXEDFILEINFO
constexpr std::uint32_t FIXED_SIGNATURE = 0xFEEF04BD;
constexpr std::uint32_t FIXED_STRUCT_VERSION = 0x00010000;
// Marks the low six bits of dwFileFlags as meaningful; the flags themselves stay zero.
constexpr std::uint32_t VS_FFI_FILEFLAGSMASK = 0x3F;
constexpr std::uint32_t VOS_NT_WINDOWS32 = 0x00040004;
constexpr std::uint32_t VFT_APP = 1;

constexpr std::uint16_t CODE_PAGE_UNICODE = 0x04B0;

// offset rounded up to the 32-bit boundary every block and value starts on.
std::size_t Align4(std::size_t offset) {
    // Works because 4 is a power of two: Align4(5) is 8 and Align4(8) stays 8.
    return (offset + 3) & ~static_cast<std::size_t>(3);
}

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF. On failure
// badByte is the offset of the first byte that cannot start or continue a character.
bool Utf8ToUtf16(std::string_view text, std::u16string& out, std::size_t& badByte) {
    out.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t point = 0;
        std::uint32_t minimum = 0;
        // Lead bytes C0 and C1 could only start overlong two-byte forms, and F5 to FF would go
        // past U+10FFFF. These fall to the else below, as do stray continuation bytes 80 to BF.
        if (lead < 0x80) {
            length = 1;
            point = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            point = lead & 0x1Fu;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            point = lead & 0x0Fu;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            point = lead & 0x07u;
            minimum = 0x10000;
        } else {
            badByte = i;
            return false;
        }
        // A sequence cut off by the end of the text reports its lead byte. A wrong byte inside the
        // text reports that byte: for E2 41, offset 1.
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                badByte = i + k < text.size() ? i + k : i;
                return false;
            }
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        }
        // minimum catches overlong forms: E0 80 80 decodes to 0, which is below 0x800. F4 90 80 80
        // decodes past U+10FFFF, and ED A0 80 decodes to a surrogate.
        if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            badByte = i;
            return false;
        }
        // Splits into a surrogate pair. U+1F600 less 0x10000 is 0xF600, which gives 0xD800 + 0x3D
        // = D83D and 0xDC00 + 0x200 = DE00.
        if (point >= 0x10000) {
            point -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(point));
        }
        i += length;
    }
    return true;
}

// Appends a code point below U+110000 as UTF-8.
void AppendUtf8(std::string& out, std::uint32_t point) {
    // Each branch writes a lead byte marking the length, then six payload bits per continuation
    // byte, highest bits first.
    if (point < 0x80) {
        out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (point >> 6)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

// Files written by other tools may hold lone surrogates; they read as U+FFFD.
std::string Utf16ToUtf8(const std::u16string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t point = text[i];
        // D83D followed by DE00 joins as 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A high
        // surrogate at the end or before a non-low unit falls to the next branch, as does a low
        // surrogate on its own.
        if (point >= 0xD800 && point <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            point = 0x10000 + ((point - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (point >= 0xD800 && point <= 0xDFFF) {
            point = 0xFFFD;
        }
        AppendUtf8(out, point);
    }
    return out;
}

// --- writing ---

// Zeroes up to the next 32-bit boundary.
void AppendPadding(std::vector<std::uint8_t>& out) {
    // Appends at most three zeros.
    while (out.size() % 4 != 0) {
        out.push_back(0);
    }
}

// Appends text as zero-terminated UTF-16LE.
void AppendUtf16(std::vector<std::uint8_t>& out, const std::u16string& text) {
    for (const char16_t unit : text) {
        // Low byte first, then high byte, with a two-byte zero terminator after the last unit.
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

// Starts a block at out's end (which is 32-bit aligned): header, key, padding. Returns where
// it starts, for CloseBlock.
std::size_t OpenBlock(std::vector<std::uint8_t>& out, std::uint16_t valueLength, std::uint16_t type,
                      const std::u16string& key) {
    const std::size_t start = out.size();
    // resize zero-fills the header, so wLength stays zero until CloseBlock writes it.
    out.resize(start + VERSION_BLOCK_HEADER_SIZE);
    Put16(out.data() + start + 2, valueLength);
    Put16(out.data() + start + 4, type);
    AppendUtf16(out, key);
    // The padding puts the value, or the first child, on 32 bits. That holds only if the caller
    // opens the block on a 32-bit boundary.
    AppendPadding(out);
    return start;
}

// wLength counts everything up to the block's last byte, without the padding that follows it.
bool CloseBlock(std::vector<std::uint8_t>& out, std::size_t start) {
    // Measured from start to the current end, so every value and child appended since OpenBlock
    // counts. A child must therefore close before its parent. Padding appended after the close
    // does not count.
    const std::size_t length = out.size() - start;
    // Refuses rather than truncates, and leaves the caller to report the overflow.
    if (length > MAX_BLOCK_LENGTH) {
        return false;
    }
    Put16(out.data() + start, static_cast<std::uint16_t>(length));
    return true;
}

// --- reading ---

struct Block {
    std::size_t start;  // offset of wLength
    std::size_t end;    // start + wLength
    std::uint16_t valueLength;
    std::uint16_t type;
    std::u16string key;
    // Can lie up to three bytes past end when the key fills the block, so every reader of value
    // checks bounds first.
    std::size_t value;  // offset of the value, 32-bit aligned after the key
};

// The block at start, which must lie within [start, limit).
bool ReadBlock(const std::uint8_t* data, std::size_t start, std::size_t limit, Block& block) {
    if (start > limit || !InBounds(start, VERSION_BLOCK_HEADER_SIZE, limit)) {
        return false;
    }
    const std::size_t length = Get16(data + start);
    // A wLength below the header size is refused. With wLength 0, end would equal start, and
    // ForEachChild would read the same child forever.
    if (length < VERSION_BLOCK_HEADER_SIZE || !InBounds(start, length, limit)) {
        return false;
    }
    block.start = start;
    block.end = start + length;
    block.valueLength = Get16(data + start + 2);
    block.type = Get16(data + start + 4);
    block.key.clear();
    std::size_t at = start + VERSION_BLOCK_HEADER_SIZE;
    for (;;) {
        // The key is scanned only within the block's own wLength, so a key without a terminator
        // fails instead of running into a sibling.
        if (!InBounds(at, 2, block.end)) {
            return false;
        }
        const char16_t unit = Get16(data + at);
        at += 2;
        if (unit == 0) {
            break;
        }
        block.key.push_back(unit);
    }
    block.value = Align4(at);
    return true;
}

// Calls visit for each child of parent, whose children start at first.
template <typename Visit>
bool ForEachChild(const std::uint8_t* data, const Block& parent, std::size_t first, Visit visit) {
    // Each child starts on the first 32-bit boundary at or after the previous child's end, which
    // skips padding that wLength leaves out.
    std::size_t at = Align4(first);
    while (at < parent.end) {
        Block child;
        // A malformed child, or a visitor that returns false, ends the whole walk with false.
        if (!ReadBlock(data, at, parent.end, child) || !visit(child)) {
            return false;
        }
        at = Align4(child.end);
    }
    return true;
}

// A String's value: UTF-16 up to its NUL or the block's end. Writers disagree on whether
// wValueLength counts characters or bytes, so it is not trusted for the extent.
std::u16string ReadStringValue(const std::uint8_t* data, const Block& block) {
    std::u16string value;
    // An odd trailing byte before end is ignored, because two whole bytes are needed for a unit.
    for (std::size_t at = block.value; InBounds(at, 2, block.end); at += 2) {
        const char16_t unit = Get16(data + at);
        if (unit == 0) {
            break;
        }
        value.push_back(unit);
    }
    return value;
}

}  // namespace

bool SameVersionKey(std::string_view a, std::string_view b) {
    // The one rule for key equality, used in lookup, merging and defaults alike.
    return EqualIgnoringAsciiCase(a, b);
}

bool HasVersionString(const VersionStrings& strings, std::string_view key) {
    for (const auto& entry : strings.entries) {
        if (SameVersionKey(entry.first, key)) {
            return true;
        }
    }
    return false;
}

void AddVersionStringDefaults(VersionStrings& strings, const VersionQuad& fileVersion,
                              const VersionQuad& productVersion) {
    for (const auto& [key, version] :
         {std::pair{"FileVersion", &fileVersion}, std::pair{"ProductVersion", &productVersion}}) {
        // A default is added only when the caller gave no entry of that key in any case, so a
        // caller's own text such as "2.0 beta" stays.
        if (!HasVersionString(strings, key)) {
            strings.entries.emplace_back(key, VersionQuadString(*version));
        }
    }
}

bool BuildVersionInfo(const VersionQuad& fileVersion, const VersionQuad& productVersion,
                      const VersionStrings& strings, std::vector<std::uint8_t>& block,
                      std::string& problem) {
    // Cleared first, so that a failed build leaves block empty.
    block.clear();
    // Windows finds only the first string of a key: one given again takes the earlier's place.
    VersionStrings complete;
    // The first occurrence keeps its place and takes the last value: Foo=1, bar=x, foo=2 gives
    // Foo=2, bar=x.
    for (const auto& [key, value] : strings.entries) {
        const auto same = std::find_if(
            complete.entries.begin(), complete.entries.end(),
            [&key = key](const auto& entry) { return SameVersionKey(entry.first, key); });
        if (same != complete.entries.end()) {
            same->second = value;
        } else {
            complete.entries.emplace_back(key, value);
        }
    }
    // Runs after the merge, against entries that are already unique.
    AddVersionStringDefaults(complete, fileVersion, productVersion);

    std::vector<std::pair<std::u16string, std::u16string>> wide;
    for (const auto& [key, value] : complete.entries) {
        std::u16string wideKey;
        std::u16string wideValue;
        std::size_t badByte = 0;
        // Entries are checked in merged order, so the first bad one is reported. The byte is
        // 1-based: a badByte of 0 reports as byte 1.
        if (key.empty()) {
            problem = "a version string has an empty key";
            return false;
        }
        if (!Utf8ToUtf16(key, wideKey, badByte)) {
            problem =
                "version string key is not valid UTF-8 (byte " + std::to_string(badByte + 1) + ")";
            return false;
        }
        if (!Utf8ToUtf16(value, wideValue, badByte)) {
            problem = "the value of version string \"" + key + "\" is not valid UTF-8 (byte " +
                      std::to_string(badByte + 1) + ")";
            return false;
        }
        // A NUL would end the text early for every reader.
        if (wideKey.find(u'\0') != std::u16string::npos ||
            wideValue.find(u'\0') != std::u16string::npos) {
            problem = "version string \"" + key + "\" holds a NUL character";
            return false;
        }
        wide.emplace_back(std::move(wideKey), std::move(wideValue));
    }

    std::vector<std::uint8_t> out;
    // The root's value is the fixed info, so its wValueLength is that size and its type is binary.
    const std::size_t root = OpenBlock(out, FIXED_INFO_SIZE, TYPE_BINARY, u"VS_VERSION_INFO");
    const std::size_t fixed = out.size();
    out.resize(fixed + FIXED_INFO_SIZE);
    std::uint8_t* info = out.data() + fixed;
    Put32(info, FIXED_SIGNATURE);
    Put32(info + 4, FIXED_STRUCT_VERSION);
    // Each version goes in as two words, most significant first, which is the split that FromWords
    // undoes.
    Put32(info + FIXED_FILE_VERSION_OFFSET, fileVersion.MostSignificant());
    Put32(info + FIXED_FILE_VERSION_OFFSET + 4, fileVersion.LeastSignificant());
    Put32(info + FIXED_PRODUCT_VERSION_OFFSET, productVersion.MostSignificant());
    Put32(info + FIXED_PRODUCT_VERSION_OFFSET + 4, productVersion.LeastSignificant());
    Put32(info + 24, VS_FFI_FILEFLAGSMASK);
    Put32(info + 28, 0);  // dwFileFlags
    Put32(info + 32, VOS_NT_WINDOWS32);
    Put32(info + 36, VFT_APP);
    // dwFileSubtype and the file date stay zero, as resource compilers write them.

    bool fits = true;
    // StringFileInfo and the string table have no value, so their wValueLength is 0. Both stay
    // open while the strings are appended.
    const std::size_t stringFileInfo = OpenBlock(out, 0, TYPE_TEXT, u"StringFileInfo");
    const std::size_t table = OpenBlock(out, 0, TYPE_TEXT, u"040904B0");
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const std::u16string& value = wide[i].second;
        // Checked before the count is narrowed to 16 bits, so a value of 65535 units or more fails
        // here instead of wrapping around.
        if (value.size() + 1 > MAX_BLOCK_LENGTH) {
            fits = false;
            break;
        }
        // wValueLength counts UTF-16 units with the terminating NUL.
        const std::size_t string =
            OpenBlock(out, static_cast<std::uint16_t>(value.size() + 1), TYPE_TEXT, wide[i].first);
        AppendUtf16(out, value);
        // One string over 65535 bytes fails here. The closes of the table and of StringFileInfo
        // catch sums that grow too large.
        if (!CloseBlock(out, string)) {
            fits = false;
            break;
        }
        // No padding after the last string, so the table's wLength ends at that string's final
        // byte. Padding goes in before each next sibling instead.
        if (i + 1 < wide.size()) {
            AppendPadding(out);
        }
    }
    // The && skips the remaining closes once something has failed, and the shared message is
    // reported.
    fits = fits && CloseBlock(out, table);
    fits = fits && CloseBlock(out, stringFileInfo);
    if (!fits) {
        problem = "the version strings do not fit in one version resource (64 KiB)";
        return false;
    }
    // Puts VarFileInfo on 32 bits, after StringFileInfo's uncounted padding.
    AppendPadding(out);

    const std::size_t varFileInfo = OpenBlock(out, 0, TYPE_TEXT, u"VarFileInfo");
    const std::size_t translation = OpenBlock(out, 4, TYPE_BINARY, u"Translation");
    const std::size_t value = out.size();
    out.resize(value + 4);
    Put16(out.data() + value, LANGUAGE_ENGLISH_US);
    Put16(out.data() + value + 2, CODE_PAGE_UNICODE);
    // These two blocks have fixed keys and a 4-byte value, so they stay far below the limit. Only
    // the root, which holds every string, is checked.
    CloseBlock(out, translation);
    CloseBlock(out, varFileInfo);
    if (!CloseBlock(out, root)) {
        problem = "the version strings do not fit in one version resource (64 KiB)";
        return false;
    }
    // block receives the bytes only on success. On failure it stays empty from the clear above.
    block = std::move(out);
    return true;
}

bool ReadVersionStrings(const std::uint8_t* block, std::size_t size, VersionStrings& strings) {
    Block root;
    // The root must lie within size, and its wLength then bounds every walk below it.
    if (block == nullptr || !ReadBlock(block, 0, size, root)) {
        return false;
    }
    // The children follow the root's value, when it has one, which must then hold a whole
    // VS_FIXEDFILEINFO.
    std::size_t children = root.value;
    // A root without a value has its children straight after its key. A value shorter than the
    // fixed info, or one that reaches past the root, refuses the whole block.
    if (root.valueLength != 0) {
        if (root.valueLength < FIXED_INFO_SIZE ||
            !InBounds(root.value, root.valueLength, root.end)) {
            return false;
        }
        children = root.value + root.valueLength;
    }
    VersionStrings read;
    // Descends three levels: StringFileInfo, each string table, then each string. Table keys are
    // not checked, so strings from every table join one list in file order, duplicates kept.
    const bool walked = ForEachChild(block, root, children, [&](const Block& info) {
        if (info.key != u"StringFileInfo") {
            return true;  // VarFileInfo and anything unknown
        }
        return ForEachChild(block, info, info.value, [&](const Block& table) {
            return ForEachChild(block, table, table.value, [&](const Block& string) {
                // Lone surrogates in keys or values come back as U+FFFD.
                read.entries.emplace_back(Utf16ToUtf8(string.key),
                                          Utf16ToUtf8(ReadStringValue(block, string)));
                return true;
            });
        });
    });
    if (!walked) {
        return false;
    }
    // strings changes only on success, so a malformed block leaves the caller's list as it was.
    strings = std::move(read);
    return true;
}

bool ReadVersionInfo(const std::uint8_t* block, std::size_t size, VersionQuad& fileVersion,
                     VersionQuad& productVersion, VersionStrings& strings) {
    VersionQuad file;
    VersionQuad product;
    VersionStrings read;
    // Both the fixed versions and the strings must read. Otherwise none of the three outputs
    // changes.
    if (!ReadFixedVersions(block, size, file, product) || !ReadVersionStrings(block, size, read)) {
        return false;
    }
    fileVersion = file;
    productVersion = product;
    strings = std::move(read);
    return true;
}
