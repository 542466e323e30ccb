/*
 * Checks the byte layout of the payload structures and the helpers around them. The trailer,
 * record header and header block are encoded and decoded against hand-written little-endian bytes.
 * Further tests cover the fixed-size NUL-terminated name fields, and where BuildPackage places
 * records, trailer and header block after the launcher. The last test shows how FindToolsetMark
 * picks a version out of surrounding bytes. Every input is built in memory.
 */
#include "payload_format.h"

#include <gtest/gtest.h>

#include <cstring>

#include "payload_writer.h"
#include "segment_stream.h"
#include "test_support.h"
#include "toolset_mark.h"

namespace {

using testing_support::Bytes;

TEST(PayloadFormat, RecordsEncodeToTheDocumentedBytes) {
    PayloadTrailer trailer;
    // The magic includes bytes above 0x7F, to show that such bytes pass through encoding and
    // decoding unchanged.
    std::memcpy(trailer.magic.data(), "ILVARC\x7F\x80", 8);
    trailer.firstRecordOffset = 0x12345678;
    // -2 stored in 16 bits gives FE FF, so the count field is signed and written low byte first.
    trailer.recordCount = -2;
    Bytes bytes(PAYLOAD_TRAILER_SIZE);
    EncodeTrailer(trailer, bytes.data());
    // 14 bytes in all: the 8 magic bytes, then the offset low byte first (78 56 34 12), then the
    // count.
    const Bytes expected = {'I',  'L',  'V',  'A',  'R',  'C',  0x7F,
                            0x80, 0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF};
    EXPECT_EQ(bytes, expected);
    const PayloadTrailer back = DecodeTrailer(bytes.data());
    EXPECT_EQ(back.magic, trailer.magic);
    EXPECT_EQ(back.firstRecordOffset, 0x12345678u);
    EXPECT_EQ(back.recordCount, -2);

    RecordHeader record;
    std::memcpy(record.tag.data(), "FILE", 4);
    record.segmentLength = 0x01020304;
    record.timeStamp = 0xA0B0C0D0;
    ASSERT_TRUE(SetFieldText(record.name.data(), record.name.size(), "SCRIPT.COD"));
    Bytes recordBytes(RECORD_HEADER_SIZE);
    EncodeRecordHeader(record, recordBytes.data());
    // 23 bytes are compared: tag (4), segment length low byte first (4), time stamp low byte first
    // (4), then the 10-character name and its NUL; the rest of the name field is left out.
    EXPECT_EQ(
        std::memcmp(recordBytes.data(), "FILE\x04\x03\x02\x01\xD0\xC0\xB0\xA0SCRIPT.COD\0", 23), 0);
    const RecordHeader recordBack = DecodeRecordHeader(recordBytes.data());
    EXPECT_EQ(recordBack.segmentLength, record.segmentLength);
    EXPECT_EQ(recordBack.timeStamp, record.timeStamp);
    EXPECT_EQ(recordBack.name, record.name);

    PayloadHeader header;
    header.engineVersion = {1, 2, 3, 0xFFFF};
    ASSERT_TRUE(SetFieldText(header.scriptName.data(), header.scriptName.size(), "RUN.COD"));
    Bytes headerBytes(PAYLOAD_HEADER_SIZE);
    EncodeHeader(header, headerBytes.data());
    // Four 16-bit version parts, each low byte first (0xFFFF gives FF FF), then the script name
    // from byte 8 with its NUL.
    EXPECT_EQ(std::memcmp(headerBytes.data(), "\1\0\2\0\3\0\xFF\xFFRUN.COD\0", 16), 0);
    EXPECT_EQ(DecodeHeader(headerBytes.data()).engineVersion, header.engineVersion);
}

TEST(PayloadFormat, FieldText) {
    // Each case is a full 8-byte field; the text ends at the first NUL and any bytes after it are
    // ignored.
    struct Case {
        std::string field;  // padded to 8 bytes
        bool hasText;
        std::string text;
    };
    const Case cases[] = {
        {std::string("ABC\0\x01\x02\x03\x04", 8), true, "ABC"},
        {std::string(8, '\0'), true, ""},
        {std::string("ABCDEFG\0", 8), true, "ABCDEFG"},
        {std::string("ABCDEFGH", 8), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        std::string_view text;
        // A field without any NUL has no text at all, even when its 8 bytes are printable.
        EXPECT_EQ(FieldText(c.field.data(), 8, text), c.hasText);
        if (c.hasText) {
            EXPECT_EQ(text, c.text);
        }
    }
    char field[8];
    // SetFieldText needs room for the NUL, so an 8-byte field takes at most 7 characters, and a
    // text holding a NUL is refused rather than cut.
    EXPECT_TRUE(SetFieldText(field, sizeof field, "ABCDEFG"));
    EXPECT_FALSE(SetFieldText(field, sizeof field, "ABCDEFGH"));
    EXPECT_FALSE(SetFieldText(field, sizeof field, std::string_view("A\0B", 3)));
}

// The worked layout: a launcher of P bytes and two records with segments of A and B bytes.
TEST(PayloadWriter, LaysOutTheRecordsTrailerAndHeader) {
    const Bytes launcher = testing_support::RandomContent(1234);
    const std::vector<PayloadRecord> records = {
        {"SCRIPT.COD", 1700000000, testing_support::TextContent(5000)},
        {"IVENGINE.DLL", 0, testing_support::RandomContent(3000, 2)},
    };
    PayloadHeader header;
    header.engineVersion = {3, 2, 0, 1};
    ASSERT_TRUE(SetFieldText(header.scriptName.data(), header.scriptName.size(), "RUN.COD"));
    const auto package = BuildPackage(launcher, header, records);
    ASSERT_TRUE(package.has_value());
    const Bytes& file = *package;
    // Worked layout: with p = 1234 the first record header sits at 1234 and its segment at 1278,
    // after a 44-byte header; the second header follows at 1278 + a.
    const std::size_t p = launcher.size();
    ASSERT_TRUE(std::equal(launcher.begin(), launcher.end(), file.begin()));

    const RecordHeader first = DecodeRecordHeader(file.data() + p);
    const std::size_t a = first.segmentLength;
    const RecordHeader second = DecodeRecordHeader(file.data() + p + 44 + a);
    const std::size_t b = second.segmentLength;
    EXPECT_EQ(std::string(first.name.data()), "SCRIPT.COD");
    EXPECT_EQ(first.timeStamp, 1700000000u);
    EXPECT_EQ(std::string(second.name.data()), "IVENGINE.DLL");
    // Records take 44 + a + 44 + b, the trailer 14 and the header block 264: 366 fixed bytes
    // beyond p, a and b.
    ASSERT_EQ(file.size(), p + 366 + a + b);

    // The trailer follows the last segment at 88 + a + b past the launcher, and the header block
    // follows the trailer at 102 + a + b.
    const PayloadTrailer trailer = DecodeTrailer(file.data() + p + 88 + a + b);
    EXPECT_EQ(std::memcmp(trailer.magic.data(), PAYLOAD_MAGIC, PAYLOAD_MAGIC_LENGTH), 0);
    // Records begin right after the launcher, so the trailer's first-record offset equals the
    // launcher's length.
    EXPECT_EQ(trailer.firstRecordOffset, p);
    EXPECT_EQ(trailer.recordCount, 2);
    const PayloadHeader headerBack = DecodeHeader(file.data() + p + 102 + a + b);
    EXPECT_EQ(headerBack.engineVersion, header.engineVersion);
    EXPECT_EQ(std::string(headerBack.scriptName.data()), "RUN.COD");

    // Each segment length is its stored length + 8, and prefix and tail sizes agree.
    for (std::size_t at : {p + 44, p + 88 + a}) {
        // The same checks run for both segments; the ternaries pick the record and content that
        // belong to each start offset.
        const RecordHeader& record = at == p + 44 ? first : second;
        const SegmentPrefix prefix = DecodeSegmentPrefix(file.data() + at);
        EXPECT_EQ(record.segmentLength, prefix.storedLength + 8);
        const SegmentTail tail =
            DecodeSegmentTail(file.data() + at + record.segmentLength - SEGMENT_TAIL_SIZE);
        EXPECT_EQ(prefix.size, tail.size);
        const Bytes& content = at == p + 44 ? records[0].content : records[1].content;
        EXPECT_EQ(tail.size, content.size());
        // The tail holds the size and CRC-32 of the uncompressed content, not of the stored bytes.
        EXPECT_EQ(tail.crc, testing_support::Crc32(content));
    }
}

// A segment given with the record goes in as it is, whatever the settings: a package rebuilt
// from another's segments is the same bytes, at any level asked for.
TEST(PayloadWriter, WritesAGivenSegmentAsItIs) {
    const Bytes launcher = testing_support::RandomContent(300);
    const Bytes content = testing_support::TextContent(5000);
    PayloadHeader header;
    ASSERT_TRUE(SetFieldText(header.scriptName.data(), header.scriptName.size(), "RUN.COD"));
    const auto compressed =
        BuildPackage(launcher, header, {{"SCRIPT.COD", 7, content, {}}}, {1, 0});
    ASSERT_TRUE(compressed.has_value());
    const Bytes segment = BuildSegment(content.data(), content.size(), {1, 0});
    // Levels 0 and 9 would give different bytes if the segment were compressed again, so equal
    // packages show it was copied as given.
    for (const int level : {0, 1, 9}) {
        SCOPED_TRACE(level);
        const auto copied =
            BuildPackage(launcher, header, {{"SCRIPT.COD", 7, {}, segment}}, {level, 0});
        ASSERT_TRUE(copied.has_value());
        EXPECT_EQ(*copied, *compressed);
    }
}

TEST(PayloadWriter, RefusesNamesThatDoNotFitTheirFields) {
    PayloadHeader header;
    const Bytes launcher(10);
    // Record names live in a 32-byte field: 31 characters and the NUL fit, 32 characters do not.
    EXPECT_FALSE(BuildPackage(launcher, header, {{std::string(32, 'N'), 0, {}}}).has_value());
    EXPECT_TRUE(BuildPackage(launcher, header, {{std::string(31, 'N'), 0, {}}}).has_value());
    // A script name that leaves no NUL in its field makes the whole build fail, even with no
    // records.
    header.scriptName.fill('S');
    EXPECT_FALSE(BuildPackage(launcher, header, {}).has_value());
}

// The launcher's mark among other bytes: only a tag followed by a version and its NUL counts.
TEST(ToolsetMark, FoundOnlyWhereAVersionAndItsNulFollowTheTag) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string version;
    };
    const std::string tag = ILVARC_TOOLSET_MARK_TAG;
    // The cases take the mark apart: the tag must be whole, and a version is refused when it is
    // missing, starts with a dot, has a space in it, lacks its NUL inside the buffer or runs past
    // TOOLSET_MARK_VERSION_LIMIT.
    const Case cases[] = {
        {"among other data", std::string("MZ\0\x90") + tag + "1.2.0" + std::string(1, '\0') + "x",
         "1.2.0"},
        {"a later version", tag + "10.20.300.4000" + std::string(1, '\0'), "10.20.300.4000"},
        {"no tag", "launcher 1.2.0" + std::string(1, '\0'), ""},
        {"no NUL before the end", tag + "1.2.0", ""},
        {"text after the version", tag + "1.2.0 beta" + std::string(1, '\0'), ""},
        {"no version", tag + std::string(1, '\0'), ""},
        {"a dot first", tag + ".1" + std::string(1, '\0'), ""},
        {"too long", tag + std::string(TOOLSET_MARK_VERSION_LIMIT + 1, '1') + std::string(1, '\0'),
         ""},
        {"the longest", tag + std::string(TOOLSET_MARK_VERSION_LIMIT, '1') + std::string(1, '\0'),
         std::string(TOOLSET_MARK_VERSION_LIMIT, '1')},
        {"a broken tag, then the mark", tag + "x" + tag + "1.2.0" + std::string(1, '\0'), "1.2.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes(c.bytes.begin(), c.bytes.end());
        // An empty string means no mark was found; the last case shows that a broken tag does not
        // end the search.
        EXPECT_EQ(FindToolsetMark(bytes.data(), bytes.size()), c.version);
    }
}

}  // namespace
