/*
 * Exercises the reading of packages. CheckPayload opens a container into a PayloadFile, finds the
 * trailer at the end of the file or in front of a signed program's certificate table, and copies
 * out the header block. ExtractRecord and the PayloadFile methods Extract, Compare and ReadTail
 * then walk the records from the trailer's first-record offset and pick one by name. The tests
 * patch bytes of packages built by BuildPackage, locating trailer and records through LayoutOf.
 * They check the return values, the files left in a scratch folder and the PayloadReport each call
 * leaves. Minimal PE images with certificate tables test which payload of a signed program counts.
 */
#include "payload_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>
#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "file_status.h"
#include "path.h"
#include "payload_format.h"
#include "payload_writer.h"
#include "test_support.h"

#include <zlib.h>

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::EntryNames;
using testing_support::LastWriteSeconds;
using testing_support::LayoutOf;
using testing_support::PackageLayout;
using testing_support::ReadFileBytes;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

// 31 characters: the longest name a 32-byte record name field holds together with its NUL.
const std::string NAME_31 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234";

// The records of the package most cases patch, in file order.
std::vector<PayloadRecord> StandardRecords() {
    // Order matters: ContainersAsPatched names records by index (found), patches of records 0 and
    // 1 decide what later lookups can reach, and the last two names differ only in case, for the
    // first-match rule.
    return {
        {"SCRIPT.COD", 1000000001, testing_support::TextContent(9000, 1)},
        {"IVENGINE.DLL", 1000000002, testing_support::RandomContent(5000, 2)},
        {NAME_31, 1000000003, testing_support::TextContent(700, 3)},
        {"\xC4X.TXT", 1000000004, testing_support::TextContent(300, 4)},
        {"dup.txt", 1000000005, Bytes{'f', 'i', 'r', 's', 't'}},
        {"DUP.TXT", 1000000006, Bytes{'s', 'e', 'c', 'o', 'n', 'd'}},
    };
}

PayloadHeader StandardHeader() {
    PayloadHeader header;
    header.engineVersion = {1, 2, 3, 4};
    SetFieldText(header.scriptName.data(), header.scriptName.size(), "main.cod");
    return header;
}

// A failed build is recorded as a test failure and yields an empty package rather than stopping
// the helper.
Bytes Package(const std::vector<PayloadRecord>& records) {
    Bytes launcher(400, 0x4C);
    launcher[0] = 'M';
    launcher[1] = 'Z';
    auto package = BuildPackage(launcher, StandardHeader(), records);
    EXPECT_TRUE(package.has_value());
    return package.value_or(Bytes{});
}

// Wine on a Unix file system shows every file marked for archiving.
std::uint8_t AttributesShown(const FileStatus& status) {
    // Under Wine the archive bit is masked out and only the low 8 bits are kept, so a test can
    // expect 0 on either platform.
    return testing_support::UnderWine() ? status.attributes & ~FILE_STATUS_ARCHIVE & 0xFF
                                        : status.attributes;
}

// Through the C runtime, so that a name in the ANSI code page stays as it is.
Bytes ReadByAnsiName(const std::string& path) {
    // Reads byte by byte until EOF; a file that cannot be opened adds a failure and returns no
    // bytes, which then fail the caller's comparison.
    Bytes bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return bytes;
    }
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        bytes.push_back(static_cast<std::uint8_t>(c));
    }
    std::fclose(file);
    return bytes;
}

std::string AsDirectory(const fs::path& dir) {
    // The trailing separator makes the reader treat the destination as a folder and name the file
    // after the stored record name.
    return dir.string() + PATH_SEPARATOR;
}

class PayloadReaderTest : public ::testing::Test {
  protected:
    PayloadReaderTest() {
        // dir_ is built before this body runs, so in and out can be created under it.
        fs::create_directory(inDir());
        fs::create_directory(outDir());
    }

    fs::path inDir() const { return dir_ / "in"; }
    fs::path outDir() const { return dir_ / "out"; }
    std::string container() const { return (inDir() / "program.exe").string(); }

    void WriteContainer(const Bytes& bytes) const { WriteFileBytes(container(), bytes); }

    // The container opened in payload_, which then reports.
    bool Open() {
        // The header block read into this buffer is discarded; only CheckPayload's result of 1
        // counts.
        Bytes header(PAYLOAD_HEADER_SIZE);
        return CheckPayload(payload_, container().c_str(), PAYLOAD_MAGIC, header.data(),
                            static_cast<int>(header.size())) == 1;
    }

    // A run's two calls: the container opened, then the record extracted.
    int Extract(const char* name, const std::string& destination) {
        // The container is reopened for every extraction, so a file rewritten by WriteContainer is
        // seen and each call starts afresh.
        return Open() ? ExtractRecord(payload_, name, destination.c_str()) : 0;
    }

    const PayloadReport& Report() const { return payload_.Report(); }

    ScratchDir dir_;
    PayloadFile payload_;
};

// Each case patches a copy of one package, runs CheckPayload and then ExtractRecord on it, and
// extracts into its own numbered folder.
TEST_F(PayloadReaderTest, ContainersAsPatched) {
    const std::vector<PayloadRecord> records = StandardRecords();
    const Bytes base = Package(records);
    const PackageLayout layout = LayoutOf(base);
    using Patch = std::function<void(Bytes&)>;
    // The patches capture layout by reference and their argument by value; the count is written as
    // raw 16 bits, so 0x8000 and 0xFFFF read back as -32768 and -1.
    auto setCount = [&](std::uint16_t count) {
        return Patch([&, count](Bytes& p) {
            pe::Put16(p.data() + layout.trailer + TRAILER_RECORD_COUNT_OFFSET, count);
        });
    };
    auto setFirstOffset = [&](std::uint32_t offset) {
        return Patch([&, offset](Bytes& p) {
            pe::Put32(p.data() + layout.trailer + TRAILER_FIRST_RECORD_OFFSET, offset);
        });
    };
    auto setTag = [&](std::size_t record, const char* tag) {
        return Patch([&, record, tag](Bytes& p) {
            std::memcpy(p.data() + layout.records[record], tag, RECORD_TAG_LENGTH);
        });
    };
    const Patch none = [](Bytes&) {};

    // The defaults describe the commonest case: the container opens (1), the extraction fails (0)
    // and nothing is written (-1).
    struct Case {
        std::string what;
        Patch patch;
        std::string asked;
        int check = 1;
        int extract = 0;
        int found = -1;  // index of the record extracted
        int headerSize = static_cast<int>(PAYLOAD_HEADER_SIZE);
        bool nullHeader = false;
    };
    std::vector<Case> cases;
    // Flipping bit 0x20 of any compared magic byte makes CheckPayload return 0 for the whole
    // container.
    for (std::size_t i = 0; i < PAYLOAD_MAGIC_LENGTH; ++i) {
        cases.push_back({"magic byte " + std::to_string(i) + " differs",
                         [&, i](Bytes& p) { p[layout.trailer + i] ^= 0x20; }, "SCRIPT.COD", 0});
    }
    // Bytes 6 and 7 of the trailer lie outside the compared magic, so any values there still give
    // a working container.
    cases.push_back({"bytes 6 and 7 are free",
                     [&](Bytes& p) {
                         p[layout.trailer + 6] = 0xFF;
                         p[layout.trailer + 7] = 'X';
                     },
                     "SCRIPT.COD", 1, 1, 0});
    cases.push_back({"well formed", none, "SCRIPT.COD", 1, 1, 0});
    cases.push_back({"record count 0", setCount(0), "SCRIPT.COD"});
    cases.push_back({"record count -32768", setCount(0x8000), "SCRIPT.COD"});
    cases.push_back({"record count -1", setCount(0xFFFF), "SCRIPT.COD"});
    cases.push_back({"record count 1 hides the second record", setCount(1), "IVENGINE.DLL"});
    // Six records and a count of 9: where a seventh header would be, the walk reads the trailer,
    // finds no record of that name and writes nothing.
    cases.push_back({"record count larger: trailer read as a record", setCount(9), "MISSING"});
    // The same count still finds DUP.TXT at index 4, before the walk runs past the real records.
    cases.push_back({"record count larger, record present", setCount(9), "DUP.TXT", 1, 1, 4});
    // Record 1's tag is broken, so the walk stops there: record 2 is never reached, while record 0
    // in front of it is still found.
    cases.push_back({"non-FILE tag hides later records", setTag(1, "FILF"), NAME_31});
    cases.push_back(
        {"records before a bad tag are found", setTag(1, "FILF"), "SCRIPT.COD", 1, 1, 0});
    cases.push_back({"tag compared with its case", setTag(0, "file"), "SCRIPT.COD"});
    // Names are matched without regard to ASCII case, and the file is written under the stored
    // name.
    cases.push_back({"name asked in lower case", none, "script.cod", 1, 1, 0});
    cases.push_back({"name asked in mixed case", none, "ivEngine.Dll", 1, 1, 1});
    cases.push_back({"prefix of a name", none, "SCRIPT.CO"});
    cases.push_back({"name longer than the stored one", none, "SCRIPT.CODX"});
    cases.push_back({"empty name", none, ""});
    cases.push_back({"31-byte name", none, NAME_31, 1, 1, 2});
    cases.push_back(
        {"31-byte name in lower case", none, "abcdefghijklmnopqrstuvwxyz01234", 1, 1, 2});
    // 0xE4 and 0xC4 differ only in bit 0x20, yet they are not folded together: only ASCII letters
    // match without case, as the next case shows with its x.
    cases.push_back({"non-ASCII byte compared exactly", none, "\xE4x.txt"});
    cases.push_back({"non-ASCII byte, ASCII letters folded", none, "\xC4x.txt", 1, 1, 3});
    cases.push_back({"duplicate names: the first wins", none, "DUP.TXT", 1, 1, 4});
    // Record 2's name field is filled with 32 A's and no NUL; neither 32 nor, in the next case, 31
    // A's find it.
    cases.push_back({"name field without NUL",
                     [&](Bytes& p) {
                         std::memset(p.data() + layout.records[2] + RECORD_NAME_OFFSET, 'A',
                                     RECORD_NAME_FIELD_SIZE);
                     },
                     std::string(RECORD_NAME_FIELD_SIZE, 'A')});
    cases.push_back({"name field without NUL, asked by 31 bytes",
                     [&](Bytes& p) {
                         std::memset(p.data() + layout.records[2] + RECORD_NAME_OFFSET, 'A',
                                     RECORD_NAME_FIELD_SIZE);
                     },
                     std::string(RECORD_NAME_FIELD_SIZE - 1, 'A')});
    // The walk passes over such a record instead of stopping, and reaches dup.txt at index 4.
    cases.push_back({"name field without NUL is skipped",
                     [&](Bytes& p) {
                         std::memset(p.data() + layout.records[2] + RECORD_NAME_OFFSET, 'A',
                                     RECORD_NAME_FIELD_SIZE);
                     },
                     "dup.txt", 1, 1, 4});
    // IVENGINE.DLL has 12 characters with its NUL at byte 12; Z's from byte 13 to the end of the
    // field leave the match as it was.
    cases.push_back({"bytes after the NUL in a name field",
                     [&](Bytes& p) {
                         const std::size_t at = layout.records[1] + RECORD_NAME_OFFSET;
                         std::memset(p.data() + at + 13, 'Z', RECORD_NAME_FIELD_SIZE - 13);
                     },
                     "IVENGINE.DLL", 1, 1, 1});
    // Bad first-record offsets still let CheckPayload return 1; the failure shows only when a
    // record is sought.
    cases.push_back({"first-record offset 2^31", setFirstOffset(0x80000000u), "SCRIPT.COD"});
    cases.push_back({"first-record offset 2^32 - 1", setFirstOffset(0xFFFFFFFFu), "SCRIPT.COD"});
    cases.push_back({"first-record offset past the end",
                     setFirstOffset(static_cast<std::uint32_t>(base.size() + 1000)), "SCRIPT.COD"});
    // A segment length of 2^31 on record 0 cannot be skipped, so record 1 behind it is not found.
    cases.push_back({"segment length 2^31 is no skip",
                     [&](Bytes& p) {
                         pe::Put32(p.data() + layout.records[0] + RECORD_SEGMENT_LENGTH_OFFSET,
                                   0x80000000u);
                     },
                     "IVENGINE.DLL"});
    // The new offset is written into the trailer before 123 bytes are inserted in front of the
    // first record. The insert moves the trailer and that record along, and the offset now points
    // at the moved record. Records are therefore found by the offset, not by where the launcher
    // ends.
    cases.push_back({"extra bytes before the first record",
                     [&](Bytes& p) {
                         std::uint8_t offset[4];
                         pe::Put32(offset, static_cast<std::uint32_t>(layout.records[0] + 123));
                         std::copy(offset, offset + 4,
                                   p.begin() + static_cast<std::ptrdiff_t>(
                                                   layout.trailer + TRAILER_FIRST_RECORD_OFFSET));
                         p.insert(p.begin() + static_cast<std::ptrdiff_t>(layout.records[0]), 123,
                                  0xEE);
                     },
                     "DUP.TXT", 1, 1, 4});
    // Filler between the last record and the trailer is accepted: the walk goes forward from the
    // first record and does not need the records to reach the trailer.
    cases.push_back({"extra bytes after the last record",
                     [&](Bytes& p) {
                         p.insert(p.begin() + static_cast<std::ptrdiff_t>(layout.trailer), 77,
                                  0xEE);
                     },
                     "DUP.TXT", 1, 1, 4});
    // With the header block cut off and a header size of 0, the trailer must be the file's last
    // bytes.
    cases.push_back({"header size 0: the trailer ends the file",
                     [](Bytes& p) { p.resize(p.size() - PAYLOAD_HEADER_SIZE); }, "IVENGINE.DLL", 1,
                     1, 1, 0, true});
    // A header size of 264 with no buffer to fill is refused at once, so nothing is extracted
    // either.
    cases.push_back({"header size 264 with a null buffer", none, "SCRIPT.COD", 0, 0, -1,
                     static_cast<int>(PAYLOAD_HEADER_SIZE), true});
    // What is left is the 14-byte trailer and one byte less than the 264-byte header block: 277
    // bytes, one under the 278 needed, so the file is refused although it starts with the magic.
    cases.push_back({"file shorter than trailer and header, magic at its start",
                     [&](Bytes& p) {
                         // Read from its start, the file would show the magic.
                         p.erase(p.begin(),
                                 p.begin() + static_cast<std::ptrdiff_t>(layout.trailer));
                         p.pop_back();
                     },
                     "SCRIPT.COD", 0});

    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.what);
        Bytes package = base;
        c.patch(package);
        WriteContainer(package);
        const auto headerSize = static_cast<std::size_t>(c.headerSize);
        // The buffer, prefilled with 0xCC, is compared only when one was given and the file holds
        // a trailer and a full header block; it must then equal the file's last headerSize bytes.
        const bool headerRead =
            !c.nullHeader && package.size() >= PAYLOAD_TRAILER_SIZE + headerSize;
        const Bytes lastBytes(package.end() - static_cast<std::ptrdiff_t>(headerSize),
                              package.end());

        Bytes header(headerSize, 0xCC);
        void* buffer = c.nullHeader ? nullptr : header.data();
        EXPECT_EQ(CheckPayload(payload_, container().c_str(), PAYLOAD_MAGIC, buffer, c.headerSize),
                  c.check);
        if (headerRead) {
            EXPECT_EQ(header, lastBytes);
        }

        // A fresh numbered folder for each case, so a case that writes nothing is checked against
        // an empty folder.
        const fs::path out = outDir() / std::to_string(index);
        fs::create_directory(out);
        // ExtractRecord runs even after a failed check, to show that it then returns 0 and writes
        // nothing.
        EXPECT_EQ(ExtractRecord(payload_, c.asked.c_str(), AsDirectory(out).c_str()), c.extract);
        if (c.found >= 0) {
            const PayloadRecord& record = records[static_cast<std::size_t>(c.found)];
            EXPECT_EQ(EntryNames(out).size(), 1u);
            // Read by its narrow name, so that the 0xC4 byte in record 3's name reaches the file
            // system as stored.
            EXPECT_EQ(ReadByAnsiName(AsDirectory(out) + record.name), record.content);
        } else {
            EXPECT_TRUE(EntryNames(out).empty());
        }
    }
}

TEST_F(PayloadReaderTest, DirectoryDestinationUsesTheStoredNameAndCase) {
    WriteContainer(Package(StandardRecords()));
    // Asked for in lower case, the file still appears as IVENGINE.DLL, the stored name.
    ASSERT_EQ(Extract("ivengine.dll", AsDirectory(outDir())), 1);
    EXPECT_EQ(EntryNames(outDir()), std::set<std::string>{"IVENGINE.DLL"});
    EXPECT_EQ(ReadFileBytes(outDir() / "IVENGINE.DLL"), StandardRecords()[1].content);
}

TEST_F(PayloadReaderTest, FileDestinationIsThePathItself) {
    WriteContainer(Package(StandardRecords()));
    const fs::path target = outDir() / "main.cod";
    ASSERT_EQ(Extract("SCRIPT.COD", target.string()), 1);
    EXPECT_EQ(EntryNames(outDir()), std::set<std::string>{"main.cod"});
    EXPECT_EQ(ReadFileBytes(target), StandardRecords()[0].content);

    // A second extraction replaces the file.
    WriteFileBytes(target, Bytes(20000, 0x11));
    // The old file has 20000 bytes and the new content 5; an exact match shows the file was
    // replaced, with none of the old bytes left behind it.
    ASSERT_EQ(Extract("DUP.TXT", target.string()), 1);
    EXPECT_EQ(ReadFileBytes(target), StandardRecords()[4].content);
    EXPECT_EQ(EntryNames(outDir()), std::set<std::string>{"main.cod"});
}

TEST_F(PayloadReaderTest, DestinationsThatCannotBeWritten) {
    WriteContainer(Package(StandardRecords()));
    // An empty destination, a folder that does not exist and a file inside such a folder all fail.
    EXPECT_EQ(Extract("SCRIPT.COD", ""), 0);
    EXPECT_EQ(Extract("SCRIPT.COD", AsDirectory(outDir() / "missing")), 0);
    EXPECT_EQ(Extract("SCRIPT.COD", (outDir() / "missing" / "main.cod").string()), 0);
    // A directory in the destination's place is not replaced.
    fs::create_directory(outDir() / "SCRIPT.COD");
    EXPECT_EQ(Extract("SCRIPT.COD", AsDirectory(outDir())), 0);
    // The blocking folder survives as a folder, and nothing else is left in out.
    EXPECT_EQ(EntryNames(outDir()), std::set<std::string>{"SCRIPT.COD"});
    EXPECT_TRUE(fs::is_directory(outDir() / "SCRIPT.COD"));
}

TEST_F(PayloadReaderTest, EmptyRecordGivesAnEmptyTimeStampedFile) {
    WriteContainer(Package({{"EMPTY.TXT", 1234567890, {}}}));
    ASSERT_EQ(Extract("EMPTY.TXT", AsDirectory(outDir())), 1);
    // A record of zero bytes still gives a file, and that file still gets its time stamp.
    EXPECT_EQ(fs::file_size(outDir() / "EMPTY.TXT"), 0u);
    EXPECT_EQ(LastWriteSeconds(outDir() / "EMPTY.TXT"), 1234567890);
}

// Integrity failures: the old content of an existing destination survives and no temporary
// file is left.
TEST_F(PayloadReaderTest, DamagedSegmentLeavesTheDestinationAsItWas) {
    const std::vector<PayloadRecord> records = {
        {"SCRIPT.COD", 1000000001, testing_support::TextContent(30000, 5)}};
    const Bytes base = Package(records);
    // The only record's segment starts right after its header, and its tail ends right before the
    // trailer.
    const std::size_t segmentAt = LayoutOf(base).records[0] + RECORD_HEADER_SIZE;
    const std::size_t tailAt = LayoutOf(base).trailer - SEGMENT_TAIL_SIZE;
    struct Case {
        const char* what;
        std::function<void(Bytes&)> patch;
    };
    // The tail holds the CRC-32 in its first four bytes and the size in the next four, each low
    // byte first. The deflate case overwrites the first compressed byte, and a stored length of
    // 100 ends the data early.
    const Case cases[] = {
        {"CRC-32 differs", [&](Bytes& p) { p[tailAt + 1] ^= 0x04; }},
        {"tail size off by one", [&](Bytes& p) { p[tailAt + 4] ^= 0x01; }},
        {"corrupt deflate data", [&](Bytes& p) { p[segmentAt + SEGMENT_PREFIX_SIZE] = 0x07; }},
        {"stored length ends inside the data",
         [&](Bytes& p) { pe::Put32(p.data() + segmentAt, 100); }},
    };
    const Bytes oldContent(5000, 0x33);
    const fs::path target = outDir() / "main.cod";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes package = base;
        c.patch(package);
        WriteContainer(package);
        // First with nothing at the destination: a failure must leave out empty, with no temporary
        // file.
        fs::remove(target);
        EXPECT_EQ(Extract("SCRIPT.COD", target.string()), 0);
        EXPECT_TRUE(EntryNames(outDir()).empty());

        // Then over an existing file, whose 5000 old bytes must survive the failure.
        WriteFileBytes(target, oldContent);
        EXPECT_EQ(Extract("SCRIPT.COD", target.string()), 0);
        EXPECT_EQ(ReadFileBytes(target), oldContent);
        EXPECT_EQ(EntryNames(outDir()), std::set<std::string>{"main.cod"});
    }
}

TEST_F(PayloadReaderTest, ReadOnlyDestinationIsNotReplaced) {
    WriteContainer(Package(StandardRecords()));
    const fs::path target = outDir() / "IVENGINE.DLL";
    const Bytes oldContent(3000, 0x44);
    WriteFileBytes(target, oldContent);
    // Remove every write bit: a root process would otherwise still pass the system's check.
    fs::permissions(target,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    EXPECT_EQ(Extract("IVENGINE.DLL", AsDirectory(outDir())), 0);
    // Owner write is given back after the failed extraction; reading the file does not need it.
    fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(ReadFileBytes(target), oldContent);
    EXPECT_EQ(EntryNames(outDir()), std::set<std::string>{"IVENGINE.DLL"});
}

TEST_F(PayloadReaderTest, TimeStampBecomesTheLastModifiedTime) {
    // Stamps are unsigned seconds: 0x80000010 must give 2147483664 and 0xFFFFFFFF 4294967295, not
    // negative times.
    const std::uint32_t stamps[] = {1, 1000000000, 0x7FFFFFFF, 0x80000010u, 0xFFFFFFFFu};
    for (std::uint32_t stamp : stamps) {
        SCOPED_TRACE(stamp);
        WriteContainer(Package({{"SCRIPT.COD", stamp, testing_support::TextContent(5000, 6)}}));
        const fs::path target = outDir() / "SCRIPT.COD";
        ASSERT_EQ(Extract("SCRIPT.COD", AsDirectory(outDir())), 1);
        EXPECT_EQ(LastWriteSeconds(target), static_cast<std::int64_t>(stamp));
        FileStatus status;
        // The stamp must show through std::filesystem and through GetFileStatus alike.
        ASSERT_TRUE(GetFileStatus(target.string().c_str(), status));
        EXPECT_EQ(status.lastModifiedTime, static_cast<std::int64_t>(stamp));
        // No attributes: not even the archive mark the system gives a new file.
        EXPECT_EQ(AttributesShown(status), 0);
    }
}

TEST_F(PayloadReaderTest, TimeStampZeroKeepsTheTimeOfWriting) {
    WriteContainer(Package({{"SCRIPT.COD", 0, testing_support::TextContent(5000, 7)}}));
    // A stamp of 0 keeps the time of writing: the file's time must fall between the clock read
    // before and after the call, within 2 seconds either way.
    const std::int64_t before = std::time(nullptr);
    ASSERT_EQ(Extract("SCRIPT.COD", AsDirectory(outDir())), 1);
    const std::int64_t after = std::time(nullptr);
    const std::int64_t written = LastWriteSeconds(outDir() / "SCRIPT.COD");
    // File system clocks may round to a coarser step than one second.
    EXPECT_GE(written, before - 2);
    EXPECT_LE(written, after + 2);
    FileStatus status;
    ASSERT_TRUE(GetFileStatus((outDir() / "SCRIPT.COD").string().c_str(), status));
    EXPECT_EQ(AttributesShown(status), 0);
}

// Beside its result, each call says why it failed, with the system's error code where a system
// call failed; the launch trace passes it on.
#if defined(_WIN32)
constexpr std::uint32_t NOT_FOUND = 2;      // ERROR_FILE_NOT_FOUND
constexpr std::uint32_t NO_FOLDER = 3;      // ERROR_PATH_NOT_FOUND
constexpr std::uint32_t ONTO_A_FOLDER = 5;  // ERROR_ACCESS_DENIED
#else
// On POSIX a missing file and a missing folder both give ENOENT, and a folder in the destination's
// place gives EISDIR.
constexpr std::uint32_t NOT_FOUND = ENOENT;
constexpr std::uint32_t NO_FOLDER = ENOENT;
constexpr std::uint32_t ONTO_A_FOLDER = EISDIR;
#endif

TEST_F(PayloadReaderTest, FailuresSayWhy) {
    // One package with one record. Each case patches it or prepares the destination, then checks
    // every field of the report the extraction leaves.
    const Bytes content = testing_support::TextContent(30000, 5);
    const Bytes base = Package({{"SCRIPT.COD", 1000000001, content}});
    const PackageLayout layout = LayoutOf(base);
    const std::size_t segmentAt = layout.records[0] + RECORD_HEADER_SIZE;
    const std::size_t tailAt = layout.trailer - SEGMENT_TAIL_SIZE;
    // The CRC-32 and size the report must give as computed, taken from the content with zlib
    // directly.
    const auto crc =
        static_cast<std::uint32_t>(crc32(0L, content.data(), static_cast<uInt>(content.size())));
    const auto size = static_cast<std::uint32_t>(content.size());
    using Patch = std::function<void(Bytes&)>;
    const Patch none = [](Bytes&) {};
    enum class Destination { Folder, Empty, MissingFolder, FolderInItsPlace, ReadOnlyFile };
    struct Case {
        const char* what;
        Patch patch;
        std::string asked;
        Destination destination;
        PayloadFault fault;
        std::uint32_t systemError = 0;
        int streamStatus = 0;
        std::uint32_t stored = 0, computed = 0;
    };
    // Worked stored values: flipping bit 0x04 of tail byte 3, the CRC's high byte, gives crc ^
    // 0x04000000; flipping bit 0 of tail byte 4, the size's low byte, gives size ^ 1.
    const Case cases[] = {
        {"no payload", [](Bytes& p) { p.resize(p.size() - PAYLOAD_END_SIZE); }, "SCRIPT.COD",
         Destination::Folder, PayloadFault::NoMagic},
        {"shorter than a trailer and header block", [](Bytes& p) { p.resize(100); }, "SCRIPT.COD",
         Destination::Folder, PayloadFault::TooShort},
        {"record count 0",
         [&](Bytes& p) { pe::Put16(p.data() + layout.trailer + TRAILER_RECORD_COUNT_OFFSET, 0); },
         "SCRIPT.COD", Destination::Folder, PayloadFault::NoRecords},
        {"first-record offset 2^31",
         [&](Bytes& p) {
             pe::Put32(p.data() + layout.trailer + TRAILER_FIRST_RECORD_OFFSET, 0x80000000u);
         },
         "SCRIPT.COD", Destination::Folder, PayloadFault::BadOffset},
        {"a record header without its tag", [&](Bytes& p) { p[layout.records[0]] = 'X'; },
         "SCRIPT.COD", Destination::Folder, PayloadFault::NotARecord},
        {"a segment length out of reach",
         [&](Bytes& p) {
             pe::Put32(p.data() + layout.records[0] + RECORD_SEGMENT_LENGTH_OFFSET, 0x80000000u);
         },
         "IVENGINE.DLL", Destination::Folder, PayloadFault::BadSkip},
        {"no record of that name", none, "IVENGINE.DLL", Destination::Folder,
         PayloadFault::RecordNotFound},
        {"CRC-32 differs", [&](Bytes& p) { p[tailAt + 3] ^= 0x04; }, "SCRIPT.COD",
         Destination::Folder, PayloadFault::CrcMismatch, 0, Z_DATA_ERROR, crc ^ 0x04000000u, crc},
        {"size differs", [&](Bytes& p) { p[tailAt + 4] ^= 0x01; }, "SCRIPT.COD",
         Destination::Folder, PayloadFault::SizeMismatch, 0, Z_DATA_ERROR, size ^ 1u, size},
        {"corrupt deflate data", [&](Bytes& p) { p[segmentAt + SEGMENT_PREFIX_SIZE] = 0x07; },
         "SCRIPT.COD", Destination::Folder, PayloadFault::DamagedRecord, 0, Z_DATA_ERROR},
        {"compressed data that end early", [&](Bytes& p) { pe::Put32(p.data() + segmentAt, 100); },
         "SCRIPT.COD", Destination::Folder, PayloadFault::DamagedRecord, 0, Z_BUF_ERROR},
        {"a tail outside the segment",
         [&](Bytes& p) {
             const std::uint32_t stored = pe::Get32(p.data() + segmentAt);
             pe::Put32(p.data() + segmentAt, stored - 4);
         },
         "SCRIPT.COD", Destination::Folder, PayloadFault::DamagedRecord, 0, Z_DATA_ERROR},
        // Another tail behind the right one, where the stored length ends: a reader of the
        // tail alone finds that one, so the stream must not take the segment.
        {"compressed data that end before the tail",
         [&](Bytes& p) {
             // The inserted copy of the tail starts at the old trailer offset and gets an altered
             // CRC. Both the stored length and the record's segment length grow by one tail size,
             // so the segment now ends in that copy while the compressed data end before it.
             const auto at = static_cast<std::ptrdiff_t>(layout.trailer);
             const Bytes tail(p.begin() + at - SEGMENT_TAIL_SIZE, p.begin() + at);
             p.insert(p.begin() + at, tail.begin(), tail.end());
             p[layout.trailer + 1] ^= 0x04;
             pe::Put32(p.data() + segmentAt, pe::Get32(p.data() + segmentAt) + SEGMENT_TAIL_SIZE);
             const std::size_t lengthAt = layout.records[0] + RECORD_SEGMENT_LENGTH_OFFSET;
             pe::Put32(p.data() + lengthAt, pe::Get32(p.data() + lengthAt) + SEGMENT_TAIL_SIZE);
         },
         "SCRIPT.COD", Destination::Folder, PayloadFault::DataEndBeforeTail, 0, Z_DATA_ERROR},
        {"an empty destination", none, "SCRIPT.COD", Destination::Empty,
         PayloadFault::NoDestination},
        {"a destination in a missing folder", none, "SCRIPT.COD", Destination::MissingFolder,
         PayloadFault::TempCreateFailed, NO_FOLDER},
        {"a folder in the destination's place", none, "SCRIPT.COD", Destination::FolderInItsPlace,
         PayloadFault::MoveFailed, ONTO_A_FOLDER},
        {"a read-only destination", none, "SCRIPT.COD", Destination::ReadOnlyFile,
         PayloadFault::DestinationReadOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes package = base;
        c.patch(package);
        WriteContainer(package);
        // out is rebuilt for each case, so a blocking folder or read-only file from one case does
        // not reach the next.
        fs::remove_all(outDir());
        fs::create_directory(outDir());
        std::string destination = AsDirectory(outDir());
        switch (c.destination) {
            case Destination::Folder:
                break;
            case Destination::Empty:
                destination.clear();
                break;
            case Destination::MissingFolder:
                destination = AsDirectory(outDir() / "missing");
                break;
            case Destination::FolderInItsPlace:
                fs::create_directory(outDir() / "SCRIPT.COD");
                break;
            case Destination::ReadOnlyFile:
                WriteFileBytes(outDir() / "SCRIPT.COD", Bytes{'o', 'l', 'd'});
                fs::permissions(
                    outDir() / "SCRIPT.COD",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
                break;
        }
        EXPECT_EQ(Extract(c.asked.c_str(), destination), 0);
        const PayloadReport& report = Report();
        // On a mismatch the fault's text is printed, so the failure names it readably.
        EXPECT_EQ(report.fault, c.fault) << PayloadFaultText(report.fault);
        EXPECT_EQ(report.systemError, c.systemError);
        EXPECT_EQ(report.streamStatus, c.streamStatus);
        EXPECT_EQ(report.stored, c.stored);
        EXPECT_EQ(report.computed, c.computed);
        // size stays 0 on every failure here; only a successful extraction sets it.
        EXPECT_EQ(report.size, 0u);
        // Permissions are given back, so the next case can remove out and what it holds.
        fs::permissions(outDir(), fs::perms::owner_all, fs::perm_options::add);
        if (c.destination == Destination::ReadOnlyFile) {
            fs::permissions(outDir() / "SCRIPT.COD", fs::perms::owner_write, fs::perm_options::add);
        }
    }

    // A container that cannot be opened names the system's reason; one that is fine, nothing.
    Bytes header(PAYLOAD_HEADER_SIZE);
    const std::string missing = (inDir() / "missing.exe").string();
    // A missing container fails at opening, and the report carries the system's not-found code.
    EXPECT_EQ(CheckPayload(payload_, missing.c_str(), PAYLOAD_MAGIC, header.data(),
                           static_cast<int>(header.size())),
              0);
    EXPECT_EQ(Report().fault, PayloadFault::OpenFailed);
    EXPECT_EQ(Report().systemError, NOT_FOUND);
    WriteContainer(base);
    EXPECT_EQ(Open(), true);
    EXPECT_EQ(Report().fault, PayloadFault::None);
    // For an unsigned file the payload ends at the file's end, with no certificate table and one
    // record.
    EXPECT_EQ(Report().payloadEnd, base.size());
    EXPECT_EQ(Report().certificateSize, 0u);
    EXPECT_EQ(Report().recordCount, 1);
    EXPECT_EQ(Extract("script.cod", AsDirectory(outDir())), 1);
    EXPECT_EQ(Report().fault, PayloadFault::None);
    EXPECT_EQ(Report().systemError, 0u);
    // After a successful extraction, size is the record's content size.
    EXPECT_EQ(Report().size, size);
}

TEST_F(PayloadReaderTest, ContainerThatCannotBeRead) {
    Bytes header(PAYLOAD_HEADER_SIZE);
    const std::string missing = (inDir() / "missing.exe").string();
    const std::string directory = inDir().string();
    // A missing file and a folder both fail to open, and the extraction that follows on the same
    // PayloadFile fails too without writing anything.
    for (const std::string& path : {missing, directory}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(CheckPayload(payload_, path.c_str(), PAYLOAD_MAGIC, header.data(),
                               static_cast<int>(header.size())),
                  0);
        EXPECT_EQ(ExtractRecord(payload_, "SCRIPT.COD", AsDirectory(outDir()).c_str()), 0);
    }
    EXPECT_TRUE(EntryNames(outDir()).empty());
}

#if defined(_WIN32)
// Windows: a file held open without delete sharing (as a loaded library is) cannot be replaced.
TEST_F(PayloadReaderTest, DestinationInUseIsNotReplaced) {
    WriteContainer(Package(StandardRecords()));
    const fs::path target = outDir() / "IVENGINE.DLL";
    const Bytes oldContent(3000, 0x55);
    WriteFileBytes(target, oldContent);
    std::FILE* held = std::fopen(target.string().c_str(), "rb");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(Extract("IVENGINE.DLL", AsDirectory(outDir())), 0);
    std::fclose(held);
    EXPECT_EQ(ReadFileBytes(target), oldContent);
    EXPECT_EQ(EntryNames(outDir()), std::set<std::string>{"IVENGINE.DLL"});
}
#else
// A file size limit makes the system refuse a write part-way, as a full disk would. The limit
// applies to the whole process, so the extraction runs in a child.
TEST_F(PayloadReaderTest, ShortWriteFailsAndLeavesTheDestinationAsItWas) {
    struct Case {
        const char* what;
        std::size_t contentSize;
        rlim_t limit;
        int expected;
        PayloadFault fault;
    };
    const Case cases[] = {
        {"refused during the copy", 200000, 50000, 0, PayloadFault::WriteFailed},
        {"refused when the close flushes", 3000, 1000, 0, PayloadFault::CloseFailed},
        {"within the limit", 3000, 100000, 1, PayloadFault::None},
    };
    const Bytes oldContent(500, 0x66);
    const fs::path target = outDir() / "main.cod";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes content = testing_support::RandomContent(c.contentSize, 8);
        WriteContainer(Package({{"SCRIPT.COD", 1000000000, content}}));
        WriteFileBytes(target, oldContent);
        // The child runs the extraction under the limit, while the parent only waits and inspects
        // the files.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Left at its default, SIGXFSZ would end the child at the first write past the limit;
            // ignored, the write fails with EFBIG instead.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{c.limit, c.limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                // 99 marks a limit that could not be set.
                _exit(99);
            }
            // The result, or why it failed and whether the system said the file was too large.
            const int result = Extract("SCRIPT.COD", target.string());
            const PayloadReport& report = Report();
            // Exit status: 1 for success, otherwise fault * 2 plus 1 when the system error was
            // EFBIG. _exit skips the test framework's exit handlers in the child. Only 8 bits of
            // status survive, so this holds while fault values stay under 128.
            _exit(result == 1
                      ? 1
                      : static_cast<int>(report.fault) * 2 + (report.systemError == EFBIG ? 1 : 0));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.expected == 1 ? 1 : static_cast<int>(c.fault) * 2 + 1);
        // When the write was refused, the destination keeps its 500 old bytes, and no temporary
        // file is left beside it.
        EXPECT_EQ(ReadFileBytes(target), c.expected == 1 ? content : oldContent);
        EXPECT_EQ(EntryNames(outDir()), std::set<std::string>{"main.cod"});
    }
}
#endif

}  // namespace

// --- signed programs: the payload stands in front of the certificate table ---

namespace {

Bytes SignedPackage(std::uint32_t launcherExtra, std::size_t& padding) {
    // The launcher is a minimal PE image of 0x200 + launcherExtra bytes. AppendCertificateTable
    // adds a 0x410-byte table after the package and returns the padding it put in front of the
    // table.
    auto package = BuildPackage(testing_support::MinimalPeImage(false, 0x200 + launcherExtra),
                                StandardHeader(), StandardRecords());
    EXPECT_TRUE(package.has_value());
    Bytes bytes = package.value_or(Bytes{});
    padding = testing_support::AppendCertificateTable(bytes, 0x410);
    return bytes;
}

}  // namespace

TEST_F(PayloadReaderTest, SignedProgramsOfEveryPadding) {
    std::set<std::size_t> paddings;
    // Launchers of 0x200 to 0x207 bytes give eight different paddings, checked after the loop.
    for (std::uint32_t extra = 0; extra < 8; ++extra) {
        SCOPED_TRACE(extra);
        std::size_t padding = 0;
        const Bytes package = SignedPackage(extra, padding);
        paddings.insert(padding);
        WriteContainer(package);

        Bytes header(PAYLOAD_HEADER_SIZE);
        ASSERT_EQ(CheckPayload(payload_, container().c_str(), PAYLOAD_MAGIC, header.data(),
                               static_cast<int>(header.size())),
                  1);
        EXPECT_EQ(DecodeHeader(header.data()).engineVersion, StandardHeader().engineVersion);

        std::FILE* file = std::fopen(container().c_str(), "rb");
        ASSERT_NE(file, nullptr);
        PayloadTrailer trailer;
        PayloadEnd where;
        EXPECT_TRUE(ReadPayloadEnd(file, PAYLOAD_MAGIC, header.data(),
                                   static_cast<int>(header.size()), trailer, &where));
        std::fclose(file);
        // The payload ends in front of the padding and the 0x410-byte table.
        EXPECT_EQ(where.end, package.size() - 0x410 - padding);
        EXPECT_EQ(where.certificateSize, 0x410u);

        ASSERT_EQ(Extract("SCRIPT.COD", AsDirectory(outDir())), 1);
        EXPECT_EQ(ReadFileBytes(outDir() / "SCRIPT.COD"), StandardRecords()[0].content);
    }
    EXPECT_EQ(paddings.size(), 8u);
}

TEST_F(PayloadReaderTest, DamagedCertificateDirectories) {
    // Where the header buffer is filled from when no payload is found.
    enum class HeaderFrom {
        FileEnd,     // no table ends the file: as for any file without the magic at its end
        TableStart,  // a table still ends the file: nothing inside it is read
        Nowhere,     // a table ends the file and leaves no room in front of it
    };
    struct Case {
        std::string name;
        std::function<void(Bytes&)> damage;
        HeaderFrom headerFrom;
    };
    // The offset of data directory entry 4, which holds the table's file offset at +0 and its size
    // at +4.
    const auto entry = [](const Bytes& b) { return testing_support::DataDirectoryOffset(b, 4); };
    // Every damage makes CheckPayload fail; the cases differ in where the header buffer is then
    // filled from.
    const Case cases[] = {
        {"offset past the end",
         [&](Bytes& b) { pe::Put32(b.data() + entry(b), static_cast<std::uint32_t>(b.size())); },
         HeaderFrom::FileEnd},
        {"size past the end", [&](Bytes& b) { pe::Put32(b.data() + entry(b) + 4, 0x7FFFFFFF); },
         HeaderFrom::FileEnd},
        {"a table that does not end the file", [](Bytes& b) { b.push_back(0); },
         HeaderFrom::FileEnd},
        {"a table shorter than the rest of the file",
         [&](Bytes& b) { pe::Put32(b.data() + entry(b) + 4, 0x400); }, HeaderFrom::FileEnd},
        {"PE headers cut short", [](Bytes& b) { pe::Put32(b.data() + 0x3C, 0x7FFFFFF0); },
         HeaderFrom::FileEnd},
        {"no PE signature", [](Bytes& b) { b[0x40] = 0; }, HeaderFrom::FileEnd},
        {"padding that is not zero", [](Bytes& b) { b[b.size() - 0x410 - 1] = 1; },
         HeaderFrom::TableStart},
        {"a table whose start cuts into the trailer",
         [&](Bytes& b) {
             // The table start moves 0x20 bytes back into the payload's last bytes, and its size
             // grows by as much, so it still ends the file.
             pe::Put32(b.data() + entry(b), pe::Get32(b.data() + entry(b)) - 0x20);
             pe::Put32(b.data() + entry(b) + 4, 0x410 + 0x20);
         },
         HeaderFrom::TableStart},
        {"a table at offset 0 covering the file",
         [&](Bytes& b) {
             // A table that covers the whole file leaves nothing in front of it, so the
             // zero-filled buffer stays zero.
             pe::Put32(b.data() + entry(b), 0);
             pe::Put32(b.data() + entry(b) + 4, static_cast<std::uint32_t>(b.size()));
         },
         HeaderFrom::Nowhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Padding 5 leaves room to damage a padding byte.
        std::size_t padding = 0;
        Bytes package = SignedPackage(3, padding);
        ASSERT_EQ(padding, 5u);
        c.damage(package);
        WriteContainer(package);
        Bytes header(PAYLOAD_HEADER_SIZE);
        EXPECT_EQ(CheckPayload(payload_, container().c_str(), PAYLOAD_MAGIC, header.data(),
                               static_cast<int>(header.size())),
                  0);
        switch (c.headerFrom) {
            case HeaderFrom::FileEnd:
                EXPECT_TRUE(
                    std::equal(header.begin(), header.end(), package.end() - PAYLOAD_HEADER_SIZE));
                break;
            case HeaderFrom::TableStart: {
                const std::size_t tableStart = pe::Get32(package.data() + entry(package));
                EXPECT_TRUE(std::equal(header.begin(), header.end(),
                                       package.data() + tableStart - PAYLOAD_HEADER_SIZE));
                break;
            }
            case HeaderFrom::Nowhere:
                EXPECT_EQ(header, Bytes(PAYLOAD_HEADER_SIZE));
                break;
        }
        EXPECT_EQ(Extract("SCRIPT.COD", AsDirectory(outDir())), 0);
    }
}

// --- a payload smuggled into a signed program's certificate table after signing ---

namespace {

// The table is not hashed, so growing it keeps the signature valid: a second payload appended
// inside it, with the Security directory's size and the WIN_CERTIFICATE's length enlarged to
// cover it.
Bytes WithPayloadInsideTheTable(const Bytes& signedFile) {
    PayloadHeader header;
    header.engineVersion = {9, 9, 9, 9};
    SetFieldText(header.scriptName.data(), header.scriptName.size(), "evil.cod");
    const std::vector<PayloadRecord> records = {
        {"SCRIPT.COD", 1, Bytes{'e', 'v', 'i', 'l'}},
        {"IVENGINE.DLL", 2, Bytes{'M', 'Z', 'e', 'v', 'i', 'l'}},
    };
    // The signed file serves as the launcher, so the new records, trailer and header block land
    // after its table; grown is their total size.
    Bytes tampered = BuildPackage(signedFile, header, records).value_or(Bytes{});
    const auto grown = static_cast<std::uint32_t>(tampered.size() - signedFile.size());
    const std::size_t entry = testing_support::DataDirectoryOffset(tampered, 4);
    const std::uint32_t table = pe::Get32(tampered.data() + entry);
    // The directory's size and the WIN_CERTIFICATE's length, the first 32-bit value at the table's
    // start, both grow by grown, so the grown table again ends the file.
    pe::Put32(tampered.data() + entry + 4, pe::Get32(tampered.data() + entry + 4) + grown);
    pe::Put32(tampered.data() + table, pe::Get32(tampered.data() + table) + grown);
    return tampered;
}

}  // namespace

TEST_F(PayloadReaderTest, PayloadInsideTheCertificateTableIsNeverRead) {
    struct Case {
        std::string name;
        bool signedPayload;  // whether a payload was there when the file was signed
    };
    const Case cases[] = {
        {"a signed program", true},
        {"a signed launcher without a payload", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t padding = 0;
        // 0x203 bytes, as SignedPackage(3) uses, so both cases start from the same launcher size.
        Bytes signedFile = testing_support::MinimalPeImage(false, 0x203);
        if (c.signedPayload) {
            signedFile = SignedPackage(3, padding);
        } else {
            padding = testing_support::AppendCertificateTable(signedFile, 0x410);
        }
        const Bytes tampered = WithPayloadInsideTheTable(signedFile);
        ASSERT_GT(tampered.size(), signedFile.size());
        WriteContainer(tampered);

        Bytes header(PAYLOAD_HEADER_SIZE);
        // With a signed payload the reader uses that one, in front of the table, and ignores the
        // added one; without one the check fails.
        EXPECT_EQ(CheckPayload(payload_, container().c_str(), PAYLOAD_MAGIC, header.data(),
                               static_cast<int>(header.size())),
                  c.signedPayload ? 1 : 0);
        // What the signature covers: the signed header block in front of the padding, or
        // without one the bytes right in front of the table.
        const std::size_t signedEnd = signedFile.size() - 0x410 - (c.signedPayload ? padding : 0);
        EXPECT_TRUE(std::equal(header.begin(), header.end(),
                               signedFile.data() + signedEnd - PAYLOAD_HEADER_SIZE));
        EXPECT_EQ(Extract("SCRIPT.COD", AsDirectory(outDir())), c.signedPayload ? 1 : 0);
        EXPECT_EQ(Extract("IVENGINE.DLL", AsDirectory(outDir())), c.signedPayload ? 1 : 0);
        // Without a signed payload, the one added inside the table is named as such.
        EXPECT_EQ(Report().fault,
                  c.signedPayload ? PayloadFault::None : PayloadFault::AddedAfterSigning);
        if (c.signedPayload) {
            EXPECT_EQ(ReadFileBytes(outDir() / "SCRIPT.COD"), StandardRecords()[0].content);
            EXPECT_EQ(ReadFileBytes(outDir() / "IVENGINE.DLL"), StandardRecords()[1].content);
        } else {
            EXPECT_TRUE(EntryNames(outDir()).empty());
        }

        std::FILE* file = std::fopen(container().c_str(), "rb");
        ASSERT_NE(file, nullptr);
        // In both cases the added trailer is found at the end of the grown table.
        EXPECT_TRUE(
            TrailerInCertificateTable(file, PAYLOAD_MAGIC, static_cast<int>(PAYLOAD_HEADER_SIZE)));
        std::fclose(file);
        fs::remove_all(outDir());
        fs::create_directory(outDir());
    }
}

TEST_F(PayloadReaderTest, OnlyATrailerAtTheEndOfATableThatEndsTheFileIsTampering) {
    std::size_t padding = 0;
    const Bytes signedPackage = SignedPackage(3, padding);
    Bytes beyondTheTable = WithPayloadInsideTheTable(signedPackage);
    // The directory as signed: the appended payload now follows the table instead.
    const std::size_t entry = testing_support::DataDirectoryOffset(beyondTheTable, 4);
    // Setting the directory's size back to 0x410 leaves the table as signed, so the appended
    // payload lies after it.
    pe::Put32(beyondTheTable.data() + entry + 4, 0x410);
    struct Case {
        std::string name;
        Bytes file;
        bool tampered;
    };
    const Case cases[] = {
        {"unsigned", Package(StandardRecords()), false},
        {"signed", signedPackage, false},
        {"grown table", WithPayloadInsideTheTable(signedPackage), true},
        {"a payload behind the table", beyondTheTable, false},
        {"shorter than a trailer and header", Bytes{'M', 'Z'}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteContainer(c.file);
        std::FILE* file = std::fopen(container().c_str(), "rb");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(
            TrailerInCertificateTable(file, PAYLOAD_MAGIC, static_cast<int>(PAYLOAD_HEADER_SIZE)),
            c.tampered);
        std::fclose(file);
    }
}

namespace {

// Reads a compared file through the C runtime; fails every read from failAt on.
struct ComparedFile {
    // failAt is a file position; a read that starts at or past it returns -1, the failure that
    // Compare must report.
    std::FILE* file;
    long failAt;
};

int ReadCompared(void* context, void* buffer, unsigned size) {
    auto& compared = *static_cast<ComparedFile*>(context);
    if (std::ftell(compared.file) >= compared.failAt) {
        return -1;
    }
    // A read that starts before failAt is served in full, even if it runs past failAt.
    return static_cast<int>(std::fread(buffer, 1, size, compared.file));
}

}  // namespace

// A record compared with a file's bytes: equal only when they are the record's content to its
// end; the first difference is reported. Nothing is written.
TEST_F(PayloadReaderTest, CompareRecordWithAFile) {
    const Bytes engine = StandardRecords()[1].content;
    const Bytes package = Package(StandardRecords());
    Bytes damaged = package;
    // records[2] is where record 2's header starts, so the tail just before it belongs to record
    // 1, and its first byte is the low byte of the CRC-32.
    damaged[LayoutOf(package).records[2] - SEGMENT_TAIL_SIZE] ^= 0x01;  // the engine's CRC-32
    Bytes changed = engine;
    changed[2500] ^= 0x20;
    Bytes longer = engine;
    longer.push_back(0);
    struct Case {
        const char* what;
        const Bytes* container;
        const char* record;
        Bytes file;
        long failAt;
        int result;
        PayloadFault fault;
        std::uint32_t differsAt;
    };
    // differsAt is the count of equal bytes: 2500 for the byte changed at 2500, 4999 when the file
    // stops one byte early, 5000 when it has one byte more, 0 for an empty file and 4096 when
    // reading fails there.
    const Case cases[] = {
        {"the same bytes", &package, "ivengine.dll", engine, LONG_MAX, 1, PayloadFault::None, 0},
        {"one byte changed", &package, "IVENGINE.DLL", changed, LONG_MAX, 0,
         PayloadFault::FileDiffers, 2500},
        {"one byte short", &package, "IVENGINE.DLL", Bytes(engine.begin(), engine.end() - 1),
         LONG_MAX, 0, PayloadFault::FileDiffers, 4999},
        {"one byte more", &package, "IVENGINE.DLL", longer, LONG_MAX, 0, PayloadFault::FileDiffers,
         5000},
        {"an empty file", &package, "IVENGINE.DLL", Bytes{}, LONG_MAX, 0, PayloadFault::FileDiffers,
         0},
        {"a read that fails", &package, "IVENGINE.DLL", engine, 4096, 0,
         PayloadFault::FileReadFailed, 4096},
        {"a damaged record", &damaged, "IVENGINE.DLL", engine, LONG_MAX, 0,
         PayloadFault::CrcMismatch, 5000},
        {"no such record", &package, "ENGINE.DLL", engine, LONG_MAX, 0,
         PayloadFault::RecordNotFound, 0},
    };
    const fs::path compared = dir_ / "compared.dll";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteContainer(*c.container);
        WriteFileBytes(compared, c.file);
        std::FILE* file = std::fopen(compared.string().c_str(), "rb");
        ASSERT_NE(file, nullptr);
        ComparedFile context{file, c.failAt};
        // The container is reopened for each case, since it may have been rewritten.
        ASSERT_TRUE(Open());
        EXPECT_EQ(payload_.Compare(c.record, ReadCompared, &context) ? 1 : 0, c.result);
        std::fclose(file);
        EXPECT_EQ(Report().fault, c.fault);
        if (c.fault == PayloadFault::FileDiffers || c.fault == PayloadFault::FileReadFailed) {
            EXPECT_EQ(Report().sameBytes, c.differsAt);
        }
        // Compare writes nothing: out stays empty in every case.
        EXPECT_TRUE(EntryNames(outDir()).empty());
    }
}

// Extractions racing to one destination: the first to move its file into place wins, and the
// others leave it as it is, with nothing of theirs behind.
TEST_F(PayloadReaderTest, ExtractRecordOnceNeverReplaces) {
    WriteContainer(Package(StandardRecords()));
    const fs::path target = outDir() / "IVENGINE.DLL";
    ASSERT_TRUE(Open());
    const auto extractOnce = [&] {
        // false: an existing destination is kept as it is.
        return payload_.Extract("IVENGINE.DLL", target.string().c_str(), false) ? 1 : 0;
    };
    EXPECT_EQ(extractOnce(), 1);
    EXPECT_EQ(ReadFileBytes(target), StandardRecords()[1].content);
    const Bytes other(3000, 0x55);
    WriteFileBytes(target, other);
    // The file written in between holds the place now, so the second extraction fails with
    // DestinationExists and leaves its bytes alone.
    EXPECT_EQ(extractOnce(), 0);
    EXPECT_EQ(Report().fault, PayloadFault::DestinationExists);
    EXPECT_EQ(ReadFileBytes(target), other);
    EXPECT_EQ(EntryNames(outDir()), std::set<std::string>{"IVENGINE.DLL"});
}

// The CRC-32 and size a record's segment stores, read without decompressing; none for a segment
// whose stored length leads out of the file.
TEST_F(PayloadReaderTest, ReadRecordTailGivesTheStoredOne) {
    const Bytes package = Package(StandardRecords());
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "stored length beyond the file" : "well formed");
        Bytes bytes = package;
        if (damaged) {
            // Record 1's stored length, at its segment's start, is set far beyond the file. Only
            // that record's tail becomes unreadable, because the walk still reaches later records
            // by the record header's segment length.
            pe::Put32(bytes.data() + LayoutOf(package).records[1] + RECORD_HEADER_SIZE, 0x7FFFFFF0);
        }
        WriteContainer(bytes);
        for (const PayloadRecord& record : StandardRecords()) {
            SCOPED_TRACE(record.name);
            SegmentTail tail;
            const int found = Open() && payload_.ReadTail(record.name.c_str(), tail) ? 1 : 0;
            if (damaged && record.name == "IVENGINE.DLL") {
                EXPECT_EQ(found, 0);
                continue;
            }
            EXPECT_EQ(found, 1);
            if (record.name != "DUP.TXT") {  // the first of that name is found
                EXPECT_EQ(tail.crc, crc32(0L, record.content.data(),
                                          static_cast<uInt>(record.content.size())));
                EXPECT_EQ(tail.size, record.content.size());
            }
        }
    }
}

// A run opens its own file once: every later call reads from that file, each starts from the
// trailer's findings and reports only its own outcome, and a file that is not open serves none.
TEST_F(PayloadReaderTest, OneOpenFileServesEveryCall) {
    const Bytes package = Package(StandardRecords());
    WriteContainer(package);
    SegmentTail tail;
    ASSERT_TRUE(Open());
    // A failed call comes first, to show that later calls do not carry its fault.
    EXPECT_FALSE(payload_.Extract("MISSING.TXT", AsDirectory(outDir()).c_str(), true));
    EXPECT_EQ(Report().fault, PayloadFault::RecordNotFound);
    const std::vector<PayloadRecord> records = StandardRecords();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const PayloadRecord& record = records[i];
        SCOPED_TRACE(record.name);
        if (record.name == "DUP.TXT") {
            continue;  // the first of that name is found
        }
        // A path with no trailing separator, so each record lands in a file named by its index.
        const std::string path = (outDir() / std::to_string(i)).string();
        EXPECT_EQ(ExtractRecord(payload_, record.name.c_str(), path.c_str()), 1);
        EXPECT_EQ(Report().fault, PayloadFault::None);
        EXPECT_EQ(Report().size, record.content.size());
        EXPECT_EQ(Report().payloadEnd, package.size());
        // recordCount is the trailer's signed 16-bit count, six here.
        EXPECT_EQ(Report().recordCount, static_cast<std::int16_t>(records.size()));
        std::FILE* file = std::fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        ComparedFile context{file, LONG_MAX};
        EXPECT_TRUE(payload_.Compare(record.name.c_str(), ReadCompared, &context));
        std::fclose(file);
        // Compare leaves size at 0 and reports in sameBytes how many bytes matched, here the whole
        // content.
        EXPECT_EQ(Report().size, 0u);
        EXPECT_EQ(Report().sameBytes, record.content.size());
        EXPECT_TRUE(payload_.ReadTail(record.name.c_str(), tail));
        EXPECT_EQ(tail.size, record.content.size());
    }

    const std::string destination = AsDirectory(outDir());
    // A PayloadFile never opened and one whose open failed both refuse later calls with
    // BadArguments.
    for (const bool opened : {false, true}) {
        SCOPED_TRACE(opened ? "an open that failed" : "closed");
        PayloadFile closed;
        if (opened) {
            const std::string missing = (inDir() / "missing.exe").string();
            EXPECT_EQ(CheckPayload(closed, missing.c_str(), PAYLOAD_MAGIC, nullptr, 0), 0);
        }
        EXPECT_EQ(ExtractRecord(closed, "SCRIPT.COD", destination.c_str()), 0);
        EXPECT_EQ(closed.Report().fault, PayloadFault::BadArguments);
        EXPECT_FALSE(closed.ReadTail("SCRIPT.COD", tail));
        EXPECT_EQ(closed.Report().fault, PayloadFault::BadArguments);
    }
    // After Close the same object refuses calls as well.
    payload_.Close();
    EXPECT_FALSE(payload_.ReadTail("SCRIPT.COD", tail));
    EXPECT_EQ(Report().fault, PayloadFault::BadArguments);
}
