// The PE header walk, the certificate table a signature appends, the image checksum and taking a
// signature off, on small images built here.
#include "pe_image.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "payload_format.h"
#include "test_support.h"

namespace {

using testing_support::AppendCertificateTable;
using testing_support::Bytes;
using testing_support::DataDirectoryOffset;
using testing_support::MinimalPeImage;

std::size_t OptionalHeaderOffset(const Bytes& image) {
    return pe::Get32(image.data() + 0x3C) + 24;
}

struct HeaderCase {
    std::string name;
    std::function<void(Bytes&)> damage;
};

TEST(PeHeaders, DamagedHeadersAreNoImage) {
    const HeaderCase cases[] = {
        {"no MZ", [](Bytes& b) { b[0] = 'X'; }},
        {"signature offset past the end", [](Bytes& b) { pe::Put32(b.data() + 0x3C, 0xFFFFFFF0); }},
        {"no PE signature", [](Bytes& b) { b[0x40] = 'X'; }},
        {"unknown optional header magic", [](Bytes& b) { pe::Put16(b.data() + 0x58, 0x107); }},
        {"optional header too small for the checksum",
         [](Bytes& b) { pe::Put16(b.data() + 0x54, 60); }},
        {"optional header past the end", [](Bytes& b) { b.resize(0x80); }},
        {"section table past the end", [](Bytes& b) { pe::Put16(b.data() + 0x46, 0xFFFF); }},
        {"shorter than an MS-DOS header", [](Bytes& b) { b.resize(0x3F); }},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = MinimalPeImage();
        c.damage(image);
        PeHeaders headers;
        EXPECT_FALSE(ReadPeHeaders(image.data(), image.size(), headers));
    }
}

TEST(PeHeaders, BothOptionalHeaderKinds) {
    for (const bool pe32Plus : {false, true}) {
        SCOPED_TRACE(pe32Plus ? "PE32+" : "PE32");
        const Bytes image = MinimalPeImage(pe32Plus);
        PeHeaders headers;
        ASSERT_TRUE(ReadPeHeaders(image.data(), image.size(), headers));
        EXPECT_EQ(headers.pe32Plus, pe32Plus);
        EXPECT_EQ(headers.checksum, OptionalHeaderOffset(image) + 64);
        EXPECT_EQ(headers.directories, DataDirectoryOffset(image, 0));
        EXPECT_EQ(headers.directoryCount, 16u);
        EXPECT_EQ(headers.sectionCount, 1u);
        EXPECT_EQ(PeRawEnd(image.data(), image.size()), image.size());
    }
}

// Where an RVA lands in the file under each rule, in the one section at 0x1000 whose 0x200 raw
// bytes start at file offset 0x200.
TEST(MapRva, EachRuleMapsItsShareOfTheSection) {
    constexpr std::size_t NO = 0;  // available 0: the RVA is not mapped
    const struct {
        const char* name;
        std::uint32_t virtualSize;
        std::uint32_t rawPointer;
        std::size_t fileSize;
        std::uint32_t rva;
        std::size_t rawOffset, rawAvailable;        // RvaRule::RawSize
        std::size_t mappedOffset, mappedAvailable;  // RvaRule::Mapped
    } cases[] = {
        {"inside both sizes", 0x200, 0x200, 0x400, 0x1010, 0x210, 0x1F0, 0x210, 0x1F0},
        {"past the virtual size, inside the raw size", 0x100, 0x200, 0x400, 0x1180, 0x380, 0x80, 0,
         NO},
        {"the virtual size cuts what follows", 0x100, 0x200, 0x400, 0x1010, 0x210, 0x1F0, 0x210,
         0xF0},
        {"a zero virtual size counts the raw size", 0, 0x200, 0x400, 0x1180, 0x380, 0x80, 0x380,
         0x80},
        {"past the raw size, inside the virtual size", 0x1000, 0x200, 0x400, 0x1300, 0, NO, 0, NO},
        {"in front of the section", 0x200, 0x200, 0x400, 0xFFF, 0, NO, 0, NO},
        {"the file ends inside the section", 0x200, 0x200, 0x300, 0x1010, 0x210, 0xF0, 0x210, 0xF0},
        {"the file ends in front of the RVA", 0x200, 0x200, 0x300, 0x1180, 0, NO, 0, NO},
        {"raw bytes beyond 4 GiB", 0x200, 0xFFFFFF00u, 0x400, 0x1100, 0, NO, 0, NO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = MinimalPeImage();
        const std::size_t section = OptionalHeaderOffset(image) + 0xE0;
        pe::Put32(image.data() + section + 8, c.virtualSize);
        pe::Put32(image.data() + section + 20, c.rawPointer);
        PeHeaders headers;
        ASSERT_TRUE(ReadPeHeaders(image.data(), image.size(), headers));
        for (const RvaRule rule : {RvaRule::RawSize, RvaRule::Mapped}) {
            SCOPED_TRACE(rule == RvaRule::RawSize ? "raw size" : "mapped");
            const std::size_t expectedOffset =
                rule == RvaRule::RawSize ? c.rawOffset : c.mappedOffset;
            const std::size_t expectedAvailable =
                rule == RvaRule::RawSize ? c.rawAvailable : c.mappedAvailable;
            std::size_t offset = 0;
            std::size_t available = 0;
            const bool mapped =
                MapRva(image.data(), headers, c.fileSize, c.rva, rule, offset, available);
            EXPECT_EQ(mapped, expectedAvailable != NO);
            if (mapped) {
                EXPECT_EQ(offset, expectedOffset);
                EXPECT_EQ(available, expectedAvailable);
            }
        }
    }
}

TEST(CertificateTable, FoundInSignedImagesOfBothKinds) {
    for (const bool pe32Plus : {false, true}) {
        SCOPED_TRACE(pe32Plus ? "PE32+" : "PE32");
        Bytes image = MinimalPeImage(pe32Plus, 0x1FD);
        const std::size_t unsignedSize = image.size();
        const std::size_t padding = AppendCertificateTable(image, 0x123);
        EXPECT_EQ(padding, 3u);
        const auto table = FindCertificateTable(image.data(), image.size(), image.size());
        ASSERT_TRUE(table.has_value());
        EXPECT_EQ(table->address, unsignedSize + padding);
        EXPECT_EQ(table->size, 0x123u);
        // The headers alone are enough: the launcher reads only the start of its file.
        EXPECT_TRUE(FindCertificateTable(image.data(), 0x200, image.size()).has_value());
    }
}

TEST(CertificateTable, DamagedDirectoriesFindNone) {
    const HeaderCase cases[] = {
        {"unsigned", [](Bytes&) {}},
        {"offset past the end",
         [](Bytes& b) { pe::Put32(b.data() + DataDirectoryOffset(b, 4), 0x7FFFFFF0); }},
        {"size past the end",
         [](Bytes& b) { pe::Put32(b.data() + DataDirectoryOffset(b, 4) + 4, 0xFFFFFFFF); }},
        {"empty table", [](Bytes& b) { pe::Put32(b.data() + DataDirectoryOffset(b, 4) + 4, 0); }},
        {"only four directories", [](Bytes& b) { pe::Put32(b.data() + 0x58 + 92, 4); }},
        {"directories beyond the optional header",
         [](Bytes& b) { pe::Put16(b.data() + 0x54, 96 + 4 * 8); }},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = MinimalPeImage();
        if (c.name != "unsigned") {
            AppendCertificateTable(image);
        }
        c.damage(image);
        EXPECT_FALSE(FindCertificateTable(image.data(), image.size(), image.size()).has_value());
    }
}

TEST(PeChecksum, OnesComplementSumWithCarryPlusLength) {
    struct Case {
        std::string name;
        Bytes bytes;
        std::size_t checksumOffset;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"words", {0x01, 0x00, 0x02, 0x00}, 100, 3 + 4},
        {"end-around carry", {0xFF, 0xFF, 0x02, 0x00}, 100, 2 + 4},
        {"odd last byte is a word", {0x01, 0x00, 0x05}, 100, 6 + 3},
        {"the field counts as zero", {0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x00}, 0, 1 + 6},
        {"a field across words", {0x01, 0xAA, 0xBB, 0xCC, 0xDD, 0x02}, 1, 0x0201 + 6},
        {"empty", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ComputePeChecksum(c.bytes.data(), c.bytes.size(), c.checksumOffset), c.expected);
    }
}

TEST(PeChecksum, WrittenIntoTheHeaderWithoutCountingItself) {
    Bytes image = MinimalPeImage();
    pe::Put32(image.data() + OptionalHeaderOffset(image) + 64, 0xDEADBEEF);
    const std::uint32_t expected =
        ComputePeChecksum(image.data(), image.size(), OptionalHeaderOffset(image) + 64);
    ASSERT_TRUE(WritePeChecksum(image));
    EXPECT_EQ(pe::Get32(image.data() + OptionalHeaderOffset(image) + 64), expected);

    Bytes notAnImage(100, 1);
    EXPECT_FALSE(WritePeChecksum(notAnImage));
}

TEST(RemoveCertificateTable, GivesBackTheUnsignedImageForEveryPadding) {
    for (std::uint32_t extra = 0; extra < 8; ++extra) {
        SCOPED_TRACE(extra);
        Bytes image = MinimalPeImage(false, 0x200 + extra);
        // Trailing zeros of the image itself are no padding.
        image.back() = 0;
        image[image.size() - 2] = 0;
        Bytes signedImage = image;
        AppendCertificateTable(signedImage);
        bool removed = false;
        ASSERT_TRUE(RemoveCertificateTable(signedImage, removed));
        EXPECT_TRUE(removed);
        EXPECT_EQ(signedImage, image);
    }
}

TEST(RemoveCertificateTable, UnsignedOrForeignInput) {
    Bytes image = MinimalPeImage();
    const Bytes original = image;
    bool removed = true;
    ASSERT_TRUE(RemoveCertificateTable(image, removed));
    EXPECT_FALSE(removed);
    EXPECT_EQ(image, original);

    Bytes text(300, 'a');
    EXPECT_FALSE(RemoveCertificateTable(text, removed));
    EXPECT_EQ(text, Bytes(300, 'a'));
}

TEST(RemoveCertificateTable, ATableInsideTheImageOnlyLosesItsEntry) {
    Bytes image = MinimalPeImage();
    pe::Put32(image.data() + DataDirectoryOffset(image, 4), 0x220);
    pe::Put32(image.data() + DataDirectoryOffset(image, 4) + 4, 0x10);
    const std::size_t size = image.size();
    bool removed = false;
    ASSERT_TRUE(RemoveCertificateTable(image, removed));
    EXPECT_TRUE(removed);
    EXPECT_EQ(image.size(), size);
    EXPECT_EQ(pe::Get32(image.data() + DataDirectoryOffset(image, 4)), 0u);
    EXPECT_EQ(pe::Get32(image.data() + DataDirectoryOffset(image, 4) + 4), 0u);
}

}  // namespace
