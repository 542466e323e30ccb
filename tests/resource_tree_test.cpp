// The resource tree reader and writer, and the image rebuilt around a new resource section, on
// small PE32 images built here byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "pe_bytes.h"
#include "pe_image.h"
#include "pe_version.h"
#include "resource_tree.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using pe::Get16;
using pe::Get32;
using pe::Put16;
using pe::Put32;

// Offset of the PE signature, which MakeImage stores at 0x3C of the DOS header; the COFF header
// follows the four signature bytes and the optional header follows the 20-byte COFF header.
constexpr std::size_t PE_AT = 0x40;
constexpr std::size_t COFF_AT = PE_AT + 4;
constexpr std::size_t OPTIONAL_AT = COFF_AT + 20;
// PE32 optional header size: 96 bytes of fields plus 16 data directories of 8 bytes each (96 + 128
// = 0xE0).
constexpr std::size_t OPTIONAL_SIZE = 0xE0;
// The section table starts at 0x40 + 4 + 20 + 0xE0 = 0x138; with 40-byte headers the second slot,
// which a new section takes in a one-section image, lies at 0x160.
constexpr std::size_t TABLE_AT = OPTIONAL_AT + OPTIONAL_SIZE;
// Data directory 2, the resource table: its RVA here and its size four bytes on.
constexpr std::size_t RESOURCE_ENTRY_AT = OPTIONAL_AT + 96 + 2 * 8;
// The alignments every MakeImage image declares; the offsets the tests expect (0x400, 0x2000,
// 0x3000) follow from them.
constexpr std::uint32_t FILE_ALIGNMENT = 0x200;
constexpr std::uint32_t SECTION_ALIGNMENT = 0x1000;

// One section to lay out: its name goes into the header's name field, and its content becomes raw
// data padded to file alignment.
struct SectionSpec {
    std::string name;
    Bytes content;  // also its virtual size
};

// Rounds up to a multiple of alignment, treating 0 as 1 so that an empty section still gets one
// block or page: AlignUp(0, 0x200) = 0x200, AlignUp(0x80, 0x200) = 0x200, AlignUp(0x201, 0x200) =
// 0x400.
std::uint32_t AlignUp(std::size_t value, std::uint32_t alignment) {
    return static_cast<std::uint32_t>((std::max<std::size_t>(value, 1) + alignment - 1) /
                                      alignment * alignment);
}

// A PE32 image with these sections, each in as many pages and file-alignment blocks as it
// needs, at least one. resourceSection names the section the resource directory points at
// (-1: none).
Bytes MakeImage(const std::vector<SectionSpec>& sections, int resourceSection,
                std::uint32_t sizeOfHeaders = FILE_ALIGNMENT) {
    // Headers are zero-filled up to sizeOfHeaders, so every unused section header slot starts
    // blank; section data is appended after them.
    Bytes image(sizeOfHeaders, 0);
    // DOS signature, and e_lfanew pointing at the PE signature.
    Put16(image.data(), 0x5A4D);
    Put32(image.data() + 0x3C, PE_AT);
    Put32(image.data() + PE_AT, 0x00004550);
    // COFF header: i386 machine, the section count, the optional header's size, and the flags of
    // an executable 32-bit image.
    Put16(image.data() + COFF_AT, 0x14C);
    Put16(image.data() + COFF_AT + 2, static_cast<std::uint16_t>(sections.size()));
    Put16(image.data() + COFF_AT + 16, OPTIONAL_SIZE);
    Put16(image.data() + COFF_AT + 18, 0x0102);
    std::uint8_t* optional = image.data() + OPTIONAL_AT;
    // Optional header fields by offset: PE32 magic, image base, both alignments, OS and subsystem
    // major versions 4, SizeOfHeaders, GUI subsystem and 16 data directories; SizeOfImage at 56 is
    // set after the loop, and SizeOfInitializedData at 8 stays 0.
    Put16(optional, 0x10B);
    Put32(optional + 28, 0x400000);
    Put32(optional + 32, SECTION_ALIGNMENT);
    Put32(optional + 36, FILE_ALIGNMENT);
    Put16(optional + 40, 4);
    Put16(optional + 48, 4);
    Put32(optional + 60, sizeOfHeaders);
    Put16(optional + 68, 2);
    Put32(optional + 92, 16);
    // Sections follow each other in memory from the first page after the headers, and in the file
    // from the image's current end: with the default headers a 0x80-byte section gets RVA 0x1000
    // and raw offset 0x200.
    std::uint32_t rva = SECTION_ALIGNMENT;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        std::uint8_t* header = image.data() + TABLE_AT + i * PE_SECTION_HEADER_SIZE;
        const auto raw = static_cast<std::uint32_t>(image.size());
        // Raw size is the content rounded up to file alignment, while the virtual size written
        // below is the unrounded content size.
        const std::uint32_t rawSize = AlignUp(sections[i].content.size(), FILE_ALIGNMENT);
        // The name lands on bytes that are already zero, which end it when it is shorter than
        // eight.
        std::copy(sections[i].name.begin(), sections[i].name.end(), header);
        Put32(header + 8, static_cast<std::uint32_t>(sections[i].content.size()));
        Put32(header + 12, rva);
        Put32(header + 16, rawSize);
        Put32(header + 20, raw);
        // Initialized data, readable.
        Put32(header + 36, 0x40000040);
        image.insert(image.end(), sections[i].content.begin(), sections[i].content.end());
        // Pads the section with zeros to raw + rawSize, so the next section's raw offset is
        // file-aligned.
        image.resize(raw + rawSize, 0);
        // The resource directory points at this section and covers exactly its content size.
        if (static_cast<int>(i) == resourceSection) {
            Put32(image.data() + RESOURCE_ENTRY_AT, rva);
            Put32(image.data() + RESOURCE_ENTRY_AT + 4,
                  static_cast<std::uint32_t>(sections[i].content.size()));
        }
        // Whole pages per section make the final rva the SizeOfImage: one 0x80-byte section ends
        // at 0x2000.
        rva += AlignUp(sections[i].content.size(), SECTION_ALIGNMENT);
    }
    Put32(image.data() + OPTIONAL_AT + 56, rva);
    return image;
}

// A string key: the aggregate gets true, id 0 and the text, where PeResourceKey::Id builds the
// numeric kind.
PeResourceKey Name(const std::u16string& text) {
    return {true, 0, text};
}

// A resource with a numeric language; SampleResources builds its one named language directly.
PeResource Resource(PeResourceKey type, PeResourceKey name, std::uint32_t language,
                    std::uint32_t codePage, Bytes data) {
    return {std::move(type), std::move(name), PeResourceKey::Id(language), codePage,
            std::move(data)};
}

// A mixed set, given out of directory order, with named types, names and a named language.
std::vector<PeResource> SampleResources() {
    // SCRIPT twice (the name MAIN and the id 70000), one string table in two languages, type 10
    // with the named language LANG and 33 bytes, and an empty icon.
    return {
        Resource(PeResourceKey::Id(RT_STRING_TYPE), PeResourceKey::Id(1), 0x0409, 1252, {1, 2, 3}),
        Resource(Name(u"SCRIPT"), Name(u"MAIN"), 0, 0, {9, 9, 9, 9, 9}),
        Resource(PeResourceKey::Id(RT_STRING_TYPE), PeResourceKey::Id(1), 0x0407, 0, {4}),
        {PeResourceKey::Id(10), Name(u"DATA"), Name(u"LANG"), 65001, Bytes(33, 7)},
        Resource(PeResourceKey::Id(RT_ICON_TYPE), PeResourceKey::Id(2), 0, 0, {}),
        Resource(Name(u"SCRIPT"), PeResourceKey::Id(70000), 0, 0, {8}),
    };
}

// Compares field by field, keys with == inside EXPECT_TRUE; a size mismatch stops before any
// indexing, and SCOPED_TRACE names the index of a failing entry.
void ExpectSameResources(const std::vector<PeResource>& got, const std::vector<PeResource>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(got[i].type == want[i].type);
        EXPECT_TRUE(got[i].name == want[i].name);
        EXPECT_TRUE(got[i].language == want[i].language);
        EXPECT_EQ(got[i].codePage, want[i].codePage);
        EXPECT_EQ(got[i].data, want[i].data);
    }
}

// The sample in the order a directory holds it: names before ids, ids ascending.
std::vector<PeResource> SampleInDirectoryOrder() {
    const std::vector<PeResource> s = SampleResources();
    // SCRIPT comes first, its name MAIN before id 70000; then the type ids ascending (icon,
    // string, 10), and within the string table language 0x0407 before 0x0409.
    return {s[1], s[5], s[4], s[2], s[0], s[3]};
}

// Fails the test with the reader's problem text on a refused image, yet still returns whatever was
// read.
std::vector<PeResource> ReadBack(const Bytes& image) {
    std::vector<PeResource> resources;
    std::string problem;
    EXPECT_TRUE(ReadPeResources(image.data(), image.size(), resources, problem)) << problem;
    return resources;
}

// A 32-bit field of section header index: 8 virtual size, 12 RVA, 16 raw size, 20 raw offset.
std::uint32_t SectionField(const Bytes& image, std::size_t index, std::size_t field) {
    return Get32(image.data() + TABLE_AT + index * PE_SECTION_HEADER_SIZE + field);
}

TEST(ResourceTree, ImageWithoutResourcesGetsANewLastSection) {
    const Bytes text(0x80, 0xCC);
    // No resource directory and one section, so a second section must be appended.
    Bytes image = MakeImage({{".text", text}}, -1);
    const Bytes before = image;
    std::string problem;
    ASSERT_TRUE(ReplacePeResources(image, SampleResources(), problem)) << problem;

    EXPECT_EQ(Get16(image.data() + COFF_AT + 2), 2);
    // Header 1's name, read as a C string that the zeros of its name field end.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + TABLE_AT + 40)), ".rsrc");
    // The new section takes the next page after .text (0x2000), and in the file it follows .text's
    // one block at 0x200..0x400.
    EXPECT_EQ(SectionField(image, 1, 12), 0x2000u);
    EXPECT_EQ(SectionField(image, 1, 20), 0x400u);
    EXPECT_EQ(SectionField(image, 1, 16) % FILE_ALIGNMENT, 0u);
    // The file ends exactly where the new section's raw data ends.
    EXPECT_EQ(image.size(), 0x400u + SectionField(image, 1, 16));
    EXPECT_EQ(Get32(image.data() + RESOURCE_ENTRY_AT), 0x2000u);
    EXPECT_EQ(Get32(image.data() + RESOURCE_ENTRY_AT + 4), SectionField(image, 1, 8));
    const std::uint32_t sizeOfImage = Get32(image.data() + OPTIONAL_AT + 56);
    EXPECT_EQ(sizeOfImage % SECTION_ALIGNMENT, 0u);
    EXPECT_GE(sizeOfImage, 0x2000u + SectionField(image, 1, 8));
    // SizeOfInitializedData, 0 in MakeImage, grows by exactly the new section's raw size.
    EXPECT_EQ(Get32(image.data() + OPTIONAL_AT + 8), SectionField(image, 1, 16));
    // The first section and its bytes stay as they were.
    EXPECT_TRUE(std::equal(before.begin() + TABLE_AT, before.begin() + TABLE_AT + 40,
                           image.begin() + TABLE_AT));
    // Everything from the first raw block to the old end, the .text bytes, is unmoved.
    EXPECT_TRUE(std::equal(before.begin() + 0x200, before.end(), image.begin() + 0x200));
    // No bytes lie beyond the end the headers account for.
    EXPECT_EQ(PeRawEnd(image.data(), image.size()), image.size());

    // Reading back gives the resources in directory order, not in the order they were given.
    ExpectSameResources(ReadBack(image), SampleInDirectoryOrder());
}

TEST(ResourceTree, LastResourceSectionIsRewrittenInPlaceKeepingOtherEntries) {
    const Bytes text(0x80, 0xCC);
    // Built for RVA 0x2000, where MakeImage puts the second section after one page of .text, so
    // its data entries hold the right addresses.
    const Bytes tree = *BuildResourceSection(SampleResources(), 0x2000);
    Bytes image = MakeImage({{".text", text}, {".rsrc", tree}}, 1);
    ExpectSameResources(ReadBack(image), SampleInDirectoryOrder());

    // Replace the string table of one language, add a big resource, keep the rest.
    std::vector<PeResource> edited = ReadBack(image);
    // edited is in directory order, so index 3 is the 0x0407 string table, whose {4} becomes {5,
    // 5}.
    edited[3].data = {5, 5};
    // 5000 bytes need more than one page and one file block, so the section must grow.
    edited.push_back(Resource(PeResourceKey::Id(RT_VERSION_TYPE), PeResourceKey::Id(1), 0x0409, 0,
                              Bytes(5000, 0x11)));
    std::string problem;
    ASSERT_TRUE(ReplacePeResources(image, edited, problem)) << problem;

    // As the last section, .rsrc keeps its header slot, RVA and raw offset and is only resized; no
    // third section appears.
    EXPECT_EQ(Get16(image.data() + COFF_AT + 2), 2);
    EXPECT_EQ(SectionField(image, 1, 12), 0x2000u);
    EXPECT_EQ(SectionField(image, 1, 20), 0x400u);
    EXPECT_EQ(image.size(), 0x400u + SectionField(image, 1, 16));
    EXPECT_GE(SectionField(image, 1, 8), 5000u);
    // The 5000 bytes plus the tree fit in two pages, so SizeOfImage is 0x2000 + 0x2000.
    EXPECT_EQ(Get32(image.data() + OPTIONAL_AT + 56), 0x2000u + 2 * SECTION_ALIGNMENT);
    std::vector<PeResource> want = SampleInDirectoryOrder();
    want[3].data = {5, 5};
    // The version type's id is above every other type id here, so it reads back last.
    want.push_back(edited.back());
    ExpectSameResources(ReadBack(image), want);
}

TEST(ResourceTree, ResourceSectionInTheMiddleStaysAndANewOneIsAdded) {
    const Bytes tree = *BuildResourceSection(SampleResources(), 0x1000);
    // .rsrc is followed by .reloc and can't grow in place: a third section goes after .reloc at
    // 0x3000 and the directory moves to it, while the old .rsrc bytes stay in the file.
    Bytes image = MakeImage({{".rsrc", tree}, {".reloc", Bytes(16, 0xAB)}}, 0);
    const Bytes before = image;
    std::vector<PeResource> edited = ReadBack(image);
    // Drops the first resource in directory order, SCRIPT's MAIN.
    edited.erase(edited.begin());
    std::string problem;
    ASSERT_TRUE(ReplacePeResources(image, edited, problem)) << problem;

    EXPECT_EQ(Get16(image.data() + COFF_AT + 2), 3);
    EXPECT_EQ(SectionField(image, 2, 12), 0x3000u);
    EXPECT_EQ(Get32(image.data() + RESOURCE_ENTRY_AT), 0x3000u);
    // Every raw byte of both old sections is unmoved.
    EXPECT_TRUE(std::equal(before.begin() + 0x200, before.end(), image.begin() + 0x200));
    ExpectSameResources(ReadBack(image), edited);
}

TEST(ResourceTree, SymbolTableMovesBehindTheNewSection) {
    Bytes image = MakeImage({{".text", Bytes(0x10, 0x90)}}, -1);
    // Two symbols and a string table "abc", as an unstripped image carries them.
    const Bytes symbols = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                           0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                           0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                           0x5A, 0x5A, 0x5A, 8,    0,    0,    0,    'a',  'b',  'c',  0};
    // PointerToSymbolTable at .text's raw end (0x400) and NumberOfSymbols 2: two 18-byte records
    // (36 bytes), then a string table whose 4-byte size 8 counts itself and "abc\0", 44 bytes in
    // all.
    Put32(image.data() + COFF_AT + 8, static_cast<std::uint32_t>(image.size()));
    Put32(image.data() + COFF_AT + 12, 2);
    image.insert(image.end(), symbols.begin(), symbols.end());
    std::string problem;
    ASSERT_TRUE(ReplacePeResources(image, SampleResources(), problem)) << problem;

    // The new section follows .text in the file as in memory, the symbols follow it.
    EXPECT_EQ(SectionField(image, 1, 20), 0x400u);
    // The section takes the symbols' old place at 0x400, and the table's pointer moves to the
    // section's raw end, with the 44 bytes copied unchanged.
    const std::uint32_t moved = Get32(image.data() + COFF_AT + 8);
    EXPECT_EQ(moved, 0x400u + SectionField(image, 1, 16));
    ASSERT_EQ(image.size(), moved + symbols.size());
    EXPECT_TRUE(std::equal(symbols.begin(), symbols.end(),
                           image.begin() + static_cast<std::ptrdiff_t>(moved)));
    // PeRawEnd counts the symbol table as part of the file.
    EXPECT_EQ(PeRawEnd(image.data(), image.size()), image.size());
    ExpectSameResources(ReadBack(image), SampleInDirectoryOrder());

    // Rewritten in place now that it is the last section, the symbols move along again.
    ASSERT_TRUE(ReplacePeResources(image, {SampleResources()[0]}, problem)) << problem;
    // Now the last section, .rsrc is rewritten in place; one small resource fits in one file
    // block, so the symbols land at 0x400 + 0x200.
    EXPECT_EQ(Get16(image.data() + COFF_AT + 2), 2);
    EXPECT_EQ(Get32(image.data() + COFF_AT + 8), 0x400u + FILE_ALIGNMENT);
    EXPECT_EQ(PeRawEnd(image.data(), image.size()), image.size());
    ExpectSameResources(ReadBack(image), {SampleResources()[0]});
}

TEST(ResourceTree, NewDataNeverLandsOnTheHeaders) {
    // Sections without file bytes: the first free byte is where the headers end, not where the
    // section table does.
    // Headers of two file-alignment blocks, so that the table's end aligns to the first.
    constexpr std::uint32_t HEADERS_SIZE = 2 * FILE_ALIGNMENT;
    // Two header blocks (0x400) while the section table ends at 0x160, which file alignment rounds
    // only to 0x200, still inside the headers.
    Bytes image = MakeImage({{".bss", Bytes(0x10, 0)}}, -1, HEADERS_SIZE);
    // .bss gets no raw size or offset and the image is cut back to its headers, so no section data
    // marks where free space begins.
    Put32(image.data() + TABLE_AT + 16, 0);
    Put32(image.data() + TABLE_AT + 20, 0);
    image.resize(HEADERS_SIZE);
    std::string problem;
    ASSERT_TRUE(ReplacePeResources(image, SampleResources(), problem)) << problem;
    // The new raw data starts at SizeOfHeaders, 0x400, not at 0x200.
    EXPECT_EQ(SectionField(image, 1, 20), HEADERS_SIZE);
    ExpectSameResources(ReadBack(image), SampleInDirectoryOrder());
}

TEST(ResourceTree, WrittenVersionResourceIsFoundByTheVersionReader) {
    // A minimal VS_VERSIONINFO: header, "VS_VERSION_INFO", padding, VS_FIXEDFILEINFO.
    Bytes block(92, 0);
    // VS_VERSIONINFO header: total length 92, value length 52 (the VS_FIXEDFILEINFO), type 0 at 4;
    // the key's 15 characters and terminator fill 6..38, and padding aligns the value to 40.
    Put16(block.data(), 92);
    Put16(block.data() + 2, 52);
    const std::u16string key = u"VS_VERSION_INFO";
    for (std::size_t i = 0; i < key.size(); ++i) {
        Put16(block.data() + 6 + 2 * i, key[i]);
    }
    // VS_FIXEDFILEINFO signature, then the file version's most significant word at 48 and least
    // significant word at 52; the 52-byte structure ends at 92.
    Put32(block.data() + 40, 0xFEEF04BD);
    Put32(block.data() + 48, 0x00030002);
    Put32(block.data() + 52, 0x00010007);
    Bytes image = MakeImage({{".text", Bytes(0x10, 0x90)}}, -1);
    std::vector<PeResource> resources = SampleResources();
    resources.push_back(
        Resource(PeResourceKey::Id(RT_VERSION_TYPE), PeResourceKey::Id(1), 0x0409, 0, block));
    std::string problem;
    ASSERT_TRUE(ReplacePeResources(image, resources, problem)) << problem;
    VersionQuad version;
    // ReadPeFileVersion finds the RT_VERSION resource through the rebuilt section.
    ASSERT_TRUE(ReadPeFileVersion(image.data(), image.size(), version));
    EXPECT_EQ(version.MostSignificant(), 0x00030002u);
    EXPECT_EQ(version.LeastSignificant(), 0x00010007u);
}

TEST(ResourceTree, EqualKeysKeepTheLastResource) {
    std::vector<PeResource> resources = {
        Resource(PeResourceKey::Id(16), PeResourceKey::Id(1), 0x0409, 0, {1}),
        Resource(PeResourceKey::Id(16), PeResourceKey::Id(1), 0x0409, 0, {2}),
    };
    Bytes image = MakeImage({{".text", Bytes(0x10, 0x90)}}, -1);
    std::string problem;
    ASSERT_TRUE(ReplacePeResources(image, resources, problem)) << problem;
    // Same type, name and language twice: only the later resource, with data {2}, is written.
    ExpectSameResources(ReadBack(image), {resources[1]});
}

TEST(ResourceTree, RefusesImagesItCannotExtend) {
    const Bytes text(0x10, 0x90);
    // Headers that end right after the section table.
    Bytes full = MakeImage({{".text", text}}, -1, 0x200);
    // SizeOfHeaders and .text's raw offset both sit at the section table's end (0x160), leaving no
    // byte for another 40-byte header.
    Put32(full.data() + OPTIONAL_AT + 60, static_cast<std::uint32_t>(TABLE_AT + 40));
    Put32(full.data() + TABLE_AT + 20, static_cast<std::uint32_t>(TABLE_AT + 40));
    // Bytes in the slot the new header would take.
    Bytes occupied = MakeImage({{".text", text}}, -1);
    // A nonzero byte in the RVA field of the next header slot makes that slot count as taken.
    occupied[TABLE_AT + 40 + 12] = 1;
    Bytes signedImage = MakeImage({{".text", text}}, -1);
    // Data directory 4, the certificate table, given an address and a size, so the image counts as
    // signed.
    Put32(signedImage.data() + OPTIONAL_AT + 96 + 4 * 8, 0x400);
    Put32(signedImage.data() + OPTIONAL_AT + 96 + 4 * 8 + 4, 8);
    // Alignments the PE format does not allow; the last would align the new section's file
    // offset to 256 MiB.
    const auto withAlignments = [&](std::uint32_t section, std::uint32_t file) {
        // Sets SectionAlignment and FileAlignment on an otherwise valid image.
        Bytes image = MakeImage({{".text", text}}, -1);
        Put32(image.data() + OPTIONAL_AT + 32, section);
        Put32(image.data() + OPTIONAL_AT + 36, file);
        return image;
    };
    // The resource section, last and alone, starts at the file's first byte: rewritten in place
    // it would overwrite the headers.
    Bytes rawAtZero = MakeImage({{".rsrc", Bytes(0x10, 0)}}, 0);
    // Raw size 0x400 from offset 0, so the section's file range covers the headers.
    Put32(rawAtZero.data() + TABLE_AT + 16, 0x400);
    Put32(rawAtZero.data() + TABLE_AT + 20, 0);
    // The headers moved into the resource section's raw data, past where a smaller one ends.
    Bytes headersInSection = MakeImage({{".rsrc", Bytes(0x10, 0)}}, 0);
    constexpr std::size_t MOVED_PE_AT = 0x1000;
    // .rsrc's raw range becomes 0x200..0x1200, and a copy of the PE headers and section table at
    // 0x1000, named by e_lfanew, lies inside it; a smaller section rewritten in place would
    // overwrite or cut them off.
    Put32(headersInSection.data() + TABLE_AT + 16, 0x1000);
    headersInSection.resize(0x1200, 0);
    std::copy(headersInSection.begin() + PE_AT, headersInSection.begin() + TABLE_AT + 40,
              headersInSection.begin() + MOVED_PE_AT);
    Put32(headersInSection.data() + 0x3C, MOVED_PE_AT);
    const struct {
        const char* label;
        Bytes image;
        const char* problem;
    } cases[] = {
        {"no room", full, "no room"},
        {"occupied slot", occupied, "no room"},
        {"signed", signedImage, "signed"},
        {"file alignment not a power of two", withAlignments(0x1000, 0x300), "alignment"},
        {"file alignment below 512", withAlignments(0x1000, 0x100), "alignment"},
        {"file alignment above 64 KiB", withAlignments(0x20000, 0x20000), "alignment"},
        {"file alignment above the section alignment", withAlignments(0x1000, 0x2000),
         "exceeds its section alignment"},
        {"both alignments 256 MiB", withAlignments(0x10000000, 0x10000000), "alignment"},
        {"raw data at the file's start", rawAtZero, "overlap the headers"},
        {"headers inside the rewritten section", headersInSection, "overlap the headers"},
        {"no PE", Bytes(300, 0), "not a PE image"},
    };
    // Each refused image must come back byte for byte as given, with a problem text that contains
    // the expected words.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes image = c.image;
        std::string problem;
        EXPECT_FALSE(ReplacePeResources(image, SampleResources(), problem));
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        EXPECT_EQ(image, c.image);
    }
}

TEST(ResourceTree, MalformedTreesAreRefusedWithinBounds) {
    // Root with one type -> one name -> one language -> data entry, laid out at known offsets:
    // root 0, type dir 24, name dir 48, data entry 72, data 88.
    Bytes tree(96, 0);
    // A directory has its named count at 12 and its id count at 14, then 8-byte entries of key and
    // target, where a target's high bit marks a subdirectory. The root holds one id entry, type 3,
    // leading to the type directory at 24.
    Put16(tree.data() + 14, 1);
    Put32(tree.data() + 16, 3);
    Put32(tree.data() + 20, 0x80000000u | 24);
    Put16(tree.data() + 24 + 14, 1);
    // Type directory: name id 1, leading to the name directory at 48.
    Put32(tree.data() + 24 + 16, 1);
    Put32(tree.data() + 24 + 20, 0x80000000u | 48);
    Put16(tree.data() + 48 + 14, 1);
    // Name directory: language 0x0409, with a target lacking the high bit, so the data entry at
    // 72.
    Put32(tree.data() + 48 + 16, 0x0409);
    Put32(tree.data() + 48 + 20, 72);
    // Data entry: RVA 0x1000 + 88 (the section is mapped at 0x1000) and 8 bytes, the last 8 of the
    // 96-byte section.
    Put32(tree.data() + 72, 0x1000 + 88);
    Put32(tree.data() + 76, 8);
    // A name offset of 90 reads 2 + 2 * 0x100 = 514 bytes from here, ending at 604, past even the
    // 0x200 raw bytes.
    Put16(tree.data() + 90, 0x100);  // read as a name's length, it reaches past the section
    // Each case overwrites one 32-bit value at offset at; 0xFFFF at 12 claims 65535 named root
    // entries, and an entry whose target points back at the root, or skips a level, breaks the
    // type-name-language depth.
    const struct {
        const char* label;
        std::size_t at;
        std::uint32_t value;
        const char* problem;
    } cases[] = {
        {"sound", 0, 0, nullptr},
        {"root entry count beyond the section", 12, 0xFFFF, "entries lie outside"},
        {"subdirectory beyond the section", 20, 0x80000000u | 0x7FFFFF00, "directory lies outside"},
        {"name beyond the section", 16, 0x80000000u | 0x1FF, "name lies outside"},
        {"name length beyond the section", 16, 0x80000000u | 90, "name lies outside"},
        {"data entry beyond the section", 48 + 20, 0x7FFFFFF0, "data entry lies outside"},
        {"data beyond the image", 76, 0xFFFFFFF0, "outside the image's sections"},
        {"data at an unmapped address", 72, 0x9000, "outside the image's sections"},
        // The section's raw bytes run on to 0x200, but the loader maps only its 96 bytes.
        {"data past the section's virtual size", 72, 0x1000 + 96, "outside the image's sections"},
        {"data running past the section's virtual size", 72, 0x1000 + 92,
         "outside the image's sections"},
        {"loop back to the root", 48 + 20, 0x80000000u, "three levels"},
        {"data on the second level", 24 + 20, 72, "three levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes changed = tree;
        if (c.problem != nullptr) {
            // The patch goes into a fresh copy, so every case starts from the sound tree.
            Put32(changed.data() + c.at, c.value);
        }
        // The tree is the one section, at RVA 0x1000 with virtual size 96 and raw data padded to
        // 0x200.
        const Bytes image = MakeImage({{".rsrc", changed}}, 0);
        std::vector<PeResource> resources;
        std::string problem;
        const bool read = ReadPeResources(image.data(), image.size(), resources, problem);
        if (c.problem == nullptr) {
            ASSERT_TRUE(read) << problem;
            ASSERT_EQ(resources.size(), 1u);
            EXPECT_EQ(resources[0].data.size(), 8u);
        } else {
            EXPECT_FALSE(read);
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }
}

// Hand-made trees for what no writer makes: directories and entries at chosen offsets.
void PutDirectory(Bytes& tree, std::size_t at, std::uint16_t named, std::uint16_t ids) {
    // Sets a directory's named-entry count at 12 and its id-entry count at 14; its other header
    // fields stay zero.
    Put16(tree.data() + at + 12, named);
    Put16(tree.data() + at + 14, ids);
}

void PutEntry(Bytes& tree, std::size_t directory, std::size_t index, std::uint32_t key,
              std::uint32_t target) {
    // Entry index of the directory: key at 16 + 8 * index, target four bytes on.
    Put32(tree.data() + directory + 16 + 8 * index, key);
    Put32(tree.data() + directory + 16 + 8 * index + 4, target);
}

void PutName(Bytes& tree, std::size_t at, std::uint16_t length) {
    // A length-prefixed UTF-16 name of length 'N' characters, taking 2 + 2 * length bytes.
    Put16(tree.data() + at, length);
    for (std::size_t i = 0; i < length; ++i) {
        Put16(tree.data() + at + 2 + 2 * i, 'N');
    }
}

// The same high bit marks a subdirectory in an entry's target and a name offset in its key.
constexpr std::uint32_t SUBDIRECTORY = 0x80000000u;
constexpr std::uint32_t NAMED = 0x80000000u;

// Three root entries lead to one type directory, and so to its resource three times.
Bytes SharedChildTree() {
    // Root 0..40 with three id entries, all leading to the type directory at 40; a name directory
    // at 64, a data entry at 88 and 8 bytes of data at 104..112.
    Bytes tree(112, 0);
    PutDirectory(tree, 0, 0, 3);
    for (std::uint32_t i = 0; i < 3; ++i) {
        PutEntry(tree, 0, i, i + 1, SUBDIRECTORY | 40);
    }
    PutDirectory(tree, 40, 0, 1);
    PutEntry(tree, 40, 0, 1, SUBDIRECTORY | 64);
    PutDirectory(tree, 64, 0, 1);
    PutEntry(tree, 64, 0, 0x0409, 88);
    Put32(tree.data() + 88, 0x1000 + 104);
    Put32(tree.data() + 92, 8);
    return tree;
}

// Root entries that all carry one name of 65535 characters, each leading to an empty directory
// of its own. Empty directories may overlap: a run of zeros holds one at every byte.
Bytes LongNamesTree(std::uint16_t entries) {
    // The entry table ends at 16 + 8 * entries, where the name starts; the name takes 2 + 2 *
    // 65535 bytes, empty directory i starts at empties + i, and 16 bytes are left for the last
    // one.
    const std::size_t names = 16 + std::size_t{entries} * 8;
    const std::size_t empties = names + 2 + 2 * 0xFFFF;
    Bytes tree(empties + entries + 16, 0);
    PutDirectory(tree, 0, entries, 0);
    PutName(tree, names, 0xFFFF);
    // Every key points at the one name, so reading all entries reads entries * 65535 characters:
    // 39321000 for 600 entries, 6553500 for 100.
    for (std::size_t i = 0; i < entries; ++i) {
        PutEntry(tree, 0, i, NAMED | static_cast<std::uint32_t>(names),
                 SUBDIRECTORY | static_cast<std::uint32_t>(empties + i));
    }
    return tree;
}

// 65535 types with two empty name directories each: more directories than 65536 resources
// could need, and not one resource.
Bytes ManyDirectoriesTree() {
    constexpr std::size_t TYPES = 0xFFFF;
    // The root's 65535 entries, then 65535 type directories of 32 bytes (header and two entries),
    // then 131070 empty directories at consecutive offsets: 1 + 65535 + 131070 = 196606
    // directories.
    const std::size_t types = 16 + TYPES * 8;
    const std::size_t empties = types + TYPES * 32;
    Bytes tree(empties + 2 * TYPES + 16, 0);
    PutDirectory(tree, 0, 0, TYPES);
    for (std::size_t i = 0; i < TYPES; ++i) {
        const std::size_t type = types + 32 * i;
        PutEntry(tree, 0, i, static_cast<std::uint32_t>(i + 1),
                 SUBDIRECTORY | static_cast<std::uint32_t>(type));
        PutDirectory(tree, type, 0, 2);
        for (std::size_t k = 0; k < 2; ++k) {
            PutEntry(tree, type, k, static_cast<std::uint32_t>(k + 1),
                     SUBDIRECTORY | static_cast<std::uint32_t>(empties + 2 * i + k));
        }
    }
    return tree;
}

// A type named with 65535 characters whose one name holds 2100 languages, all pointing at one
// empty data entry: each resource would carry its own copy of the long name.
Bytes CopiedNamesTree() {
    constexpr std::uint16_t LANGUAGES = 2100;
    // The root (0..24) and the type directory (24..48) hold one entry each; the name follows at 48
    // and the language directory comes after the name.
    const std::size_t name = 16 + 8 + 16 + 8;
    const std::size_t languages = name + 2 + 2 * 0xFFFF + 2;
    // The one data entry, left zero, follows the language directory's 2100 entries.
    const std::size_t data = languages + 16 + std::size_t{LANGUAGES} * 8;
    Bytes tree(data + 16, 0);
    PutDirectory(tree, 0, 1, 0);
    PutEntry(tree, 0, 0, NAMED | static_cast<std::uint32_t>(name), SUBDIRECTORY | 24);
    PutDirectory(tree, 24, 0, 1);
    PutEntry(tree, 24, 0, 1, SUBDIRECTORY | static_cast<std::uint32_t>(languages));
    PutName(tree, name, 0xFFFF);
    PutDirectory(tree, languages, 0, LANGUAGES);
    for (std::size_t i = 0; i < LANGUAGES; ++i) {
        // All 2100 language entries share one data entry; 2100 copies of the 65535-character type
        // name would come to 137623500 characters.
        PutEntry(tree, languages, i, static_cast<std::uint32_t>(i),
                 static_cast<std::uint32_t>(data));
    }
    return tree;
}

TEST(ResourceTree, CraftedTreesEndWithinBoundedWork) {
    const struct {
        const char* label;
        Bytes tree;
        const char* problem;
    } cases[] = {
        {"directories sharing a child", SharedChildTree(), "reached twice"},
        {"one long name read by many entries", LongNamesTree(600), "more work"},
        {"more directories than resources could need", ManyDirectoriesTree(), "more directories"},
        {"a long name copied into every resource", CopiedNamesTree(), "more resources"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each crafted tree is the image's only section and must be refused with its problem text.
        const Bytes image = MakeImage({{".rsrc", c.tree}}, 0);
        std::vector<PeResource> resources;
        std::string problem;
        EXPECT_FALSE(ReadPeResources(image.data(), image.size(), resources, problem));
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
    // A few entries carrying the long name are read.
    const Bytes image = MakeImage({{".rsrc", LongNamesTree(100)}}, 0);
    EXPECT_TRUE(ReadBack(image).empty());
}

// Each count of a directory is 16 bits: one entry more must be refused, not wrapped to 0.
TEST(ResourceTree, DirectoriesHoldAtMost65535Entries) {
    // count resources of type 10, name 1 and language 0, except that the chosen level (0 type, 1
    // name, 2 language) takes the ids 1..count, so one directory at that level gets count entries.
    const auto resources = [](std::size_t count, int level) {
        std::vector<PeResource> list;
        for (std::uint32_t i = 1; i <= count; ++i) {
            PeResourceKey keys[3] = {PeResourceKey::Id(10), PeResourceKey::Id(1),
                                     PeResourceKey::Id(0)};
            keys[level] = PeResourceKey::Id(i);
            list.push_back({keys[0], keys[1], keys[2], 0, {}});
        }
        return list;
    };
    const Bytes original = MakeImage({{".text", Bytes(0x10, 0x90)}}, -1);
    for (const int level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        Bytes image = original;
        std::string problem;
        // 65536 entries at any level are refused and leave the image as it was.
        EXPECT_FALSE(ReplacePeResources(image, resources(0x10000, level), problem));
        EXPECT_NE(problem.find("more than 65535 entries"), std::string::npos) << problem;
        EXPECT_EQ(image, original);
    }
    Bytes image = original;
    std::string problem;
    // 65535 distinct types, the most a 16-bit count holds, are written and read back.
    ASSERT_TRUE(ReplacePeResources(image, resources(0xFFFF, 0), problem)) << problem;
    EXPECT_EQ(ReadBack(image).size(), 0xFFFFu);
}

}  // namespace
