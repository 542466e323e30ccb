/*
 * Checks how file status, path kinds and temporary files behave on real files in a scratch folder.
 * Each fixture case starts from a fresh 1234-byte file, reads its status with GetFileStatus,
 * changes it with SetFileStatus and reads it back. Results are cross-checked against
 * std::filesystem and IsReadOnlyFile. Wine and non-Windows builds compare only the read-only bit,
 * while native Windows also compares creation time and every attribute bit. The PathOperations
 * cases need no fixture: they cover DirectoryPrefix, CreateTempFileIn, MoveFileOver and
 * RemoveFile.
 */
#include "file_status.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "path.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::LastWriteSeconds;
using testing_support::ReadFileBytes;
using testing_support::ScratchDir;
using testing_support::WriteFileBytes;

#if defined(_WIN32)
using testing_support::UnderWine;
#endif

class FileStatusTest : public ::testing::Test {
  protected:
    // Runs before every case, so each one starts from a writable file of 1234 bytes of 0x5A and a
    // known size.
    FileStatusTest() { WriteFileBytes(file(), Bytes(1234, 0x5A)); }
    // Several cases leave the file read-only, so the owner's write permission is added back here.
    // The error_code overload keeps a failure from throwing out of a destructor.
    ~FileStatusTest() override {
        std::error_code ignored;
        fs::permissions(file(), fs::perms::owner_write, fs::perm_options::add, ignored);
    }

    fs::path file() const { return dir_ / "status.bin"; }
    std::string path() const { return file().string(); }

    // EXPECT rather than ASSERT: a failed read is recorded, but the case goes on with a
    // default-constructed status.
    FileStatus Read() const {
        FileStatus status;
        EXPECT_TRUE(GetFileStatus(path().c_str(), status));
        return status;
    }

    ScratchDir dir_;
};

TEST_F(FileStatusTest, ReadsSizePathAndTimes) {
    const FileStatus status = Read();
    EXPECT_EQ(status.size, 1234u);
    EXPECT_TRUE(fs::path(status.absolutePath).is_absolute());
    EXPECT_TRUE(fs::equivalent(status.absolutePath, file()));
    // Compares against the time std::filesystem reads, so both readers must agree on the same
    // whole seconds.
    EXPECT_EQ(status.lastModifiedTime, LastWriteSeconds(file()));
    EXPECT_NE(status.creationTime, 0);
    EXPECT_NE(status.lastAccessTime, 0);
    EXPECT_EQ(status.attributes & FILE_STATUS_READ_ONLY, 0);
}

// The cases run in order on the same file, and each one starts from whatever status the one before
// it left.
TEST_F(FileStatusTest, TimesAndAttributesRoundTrip) {
    struct Case {
        const char* what;
        std::int64_t modified;
        std::int64_t access;
        std::int64_t creation;
        std::uint8_t attributes;
    };
    const Case cases[] = {
        {"read-only", 1500000000, 1500000100, 1400000000, FILE_STATUS_READ_ONLY},
        // The file is read-only now: its attributes must change before its times can.
        {"writable again", 1600000000, 1600000200, 1400000000, 0},
        {"read-only again", 1700000000, 1700000300, 1400000000, FILE_STATUS_READ_ONLY},
        {"after 2038", 0x80000010LL, 0xFFFFFFFFLL, 1400000000, 0},
        {"beyond 32 bits", 5000000000LL, 5000000001LL, 1400000000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The current status is read first so that size and path stay as they are and only the
        // four fields below change.
        FileStatus wanted = Read();
        wanted.lastModifiedTime = c.modified;
        wanted.lastAccessTime = c.access;
        wanted.creationTime = c.creation;
        wanted.attributes = c.attributes;
        // ASSERT: if the write fails, reading back would only repeat the failure for every field.
        ASSERT_TRUE(SetFileStatus(path().c_str(), wanted));
        const FileStatus got = Read();
        EXPECT_EQ(got.lastModifiedTime, c.modified);
        EXPECT_EQ(LastWriteSeconds(file()), c.modified);
        EXPECT_EQ(got.lastAccessTime, c.access);
        EXPECT_EQ(got.attributes & FILE_STATUS_READ_ONLY, c.attributes & FILE_STATUS_READ_ONLY);
        // The expectation uses attributes != 0 as "read-only", which holds only because every
        // case's attributes are either 0 or FILE_STATUS_READ_ONLY.
        EXPECT_EQ(IsReadOnlyFile(path().c_str()), c.attributes != 0);
#if defined(_WIN32)
        // Creation time and the full attribute byte are compared only on native Windows; elsewhere
        // only the read-only bit and the two other times are compared.
        if (!UnderWine()) {
            EXPECT_EQ(got.creationTime, c.creation);
            EXPECT_EQ(got.attributes, c.attributes);
        }
#endif
    }
}

// A lastModifiedTime of 0 asks SetFileStatus to leave the time alone. The second write changes
// only the attributes, so the 1500000000 from the first write survives.
TEST_F(FileStatusTest, NoTimeWritesOnlyAttributes) {
    FileStatus wanted = Read();
    wanted.lastModifiedTime = 1500000000;
    ASSERT_TRUE(SetFileStatus(path().c_str(), wanted));
    wanted.lastModifiedTime = 0;
    wanted.attributes = FILE_STATUS_READ_ONLY;
    ASSERT_TRUE(SetFileStatus(path().c_str(), wanted));
    EXPECT_EQ(Read().lastModifiedTime, 1500000000);
    EXPECT_TRUE(IsReadOnlyFile(path().c_str()));
}

#if defined(_WIN32)
// Windows only: the archive mark exists only there. The mark is set alone, then cleared, and the
// whole attribute byte is compared each time.
TEST_F(FileStatusTest, ArchiveMarkIsSetAndCleared) {
    if (UnderWine()) {
        GTEST_SKIP() << "Wine marks every file for archiving";
    }
    FileStatus wanted = Read();
    wanted.attributes = FILE_STATUS_ARCHIVE;
    ASSERT_TRUE(SetFileStatus(path().c_str(), wanted));
    EXPECT_EQ(Read().attributes, FILE_STATUS_ARCHIVE);
    wanted.attributes = 0;
    ASSERT_TRUE(SetFileStatus(path().c_str(), wanted));
    EXPECT_EQ(Read().attributes, 0);
}
#endif

// Besides the false results, the failed set must not create the missing file.
TEST_F(FileStatusTest, MissingFileIsAResult) {
    const std::string missing = (dir_ / "missing.bin").string();
    FileStatus status;
    EXPECT_FALSE(GetFileStatus(missing.c_str(), status));
    status.lastModifiedTime = 1500000000;
    EXPECT_FALSE(SetFileStatus(missing.c_str(), status));
    EXPECT_FALSE(fs::exists(missing));
}

// Only "not found" is an answer that nothing is there, and a folder on the way that is not found
// (or is a file) the answer that the folder is missing: a path the system cannot check (a name
// longer than the file calls take, dots the move would resolve away) might name a file.
TEST_F(FileStatusTest, KindOfPathAnswersOnlyWhatTheSystemSays) {
    // This folder serves both the "a folder" case and the "in a folder that exists" case below.
    fs::create_directory(dir_ / "folder");
    struct Case {
        const char* what;
        std::string path;
        PathKind kind;
    };
    const Case cases[] = {
        {"a regular file", path(), PathKind::RegularFile},
        {"a folder", (dir_ / "folder").string(), PathKind::Other},
        {"nothing there", (dir_ / "missing.bin").string(), PathKind::Missing},
        {"in a folder that does not exist", (dir_ / "no-folder" / "file.bin").string(),
         PathKind::NoFolder},
        {"two folders down that do not exist",
         (dir_ / "no-folder" / "deeper" / "file.bin").string(), PathKind::NoFolder},
        {"below a regular file", (fs::path(path()) / "file.bin").string(), PathKind::NoFolder},
        {"in a folder that exists", (dir_ / "folder" / "file.bin").string(), PathKind::Missing},
        {"a name too long for the file calls", (dir_ / std::string(300, 'N')).string(),
         PathKind::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(KindOfPath(c.path.c_str()), c.kind);
    }
    // Whatever the system makes of the dots, it is no "not found".
    EXPECT_NE(KindOfPath((path() + std::string(300, '.')).c_str()), PathKind::Missing);
}

// The prefix is everything up to and including the last separator. A path that ends in a separator
// comes back whole, and one with no separator gives an empty prefix.
TEST(PathOperations, DirectoryPrefix) {
    const std::string sep(1, PATH_SEPARATOR);
    struct Case {
        std::string path;
        std::string prefix;
    };
    const Case cases[] = {
        {"name.txt", ""},
        {"dir" + sep + "name.txt", "dir" + sep},
        {sep + "a" + sep + "b" + sep, sep + "a" + sep + "b" + sep},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(DirectoryPrefix(c.path), c.prefix);
    }
}

// Two temporary files in one prefix must get different names. The first replaces a 100-byte
// target, and the second is removed twice: true, then false. Afterwards only target.bin is left in
// the folder.
TEST(PathOperations, TemporaryFilesAreNewAndReplaceTheirTarget) {
    ScratchDir dir;
    const std::string prefix = dir.path().string() + PATH_SEPARATOR;
    std::string first;
    std::string second;
    std::FILE* a = CreateTempFileIn(prefix, first);
    std::FILE* b = CreateTempFileIn(prefix, second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(first, second);
    // Equal prefixes show that the temporary file lies directly in the given folder, not in a
    // subfolder.
    EXPECT_EQ(DirectoryPrefix(first), prefix);
    EXPECT_EQ(std::fwrite("new", 1, 3, a), 3u);
    EXPECT_EQ(std::fclose(a), 0);
    EXPECT_EQ(std::fclose(b), 0);

    const fs::path target = dir / "target.bin";
    WriteFileBytes(target, Bytes(100, 0x01));
    EXPECT_TRUE(MoveFileOver(first.c_str(), target.string().c_str()));
    EXPECT_EQ(ReadFileBytes(target), (Bytes{'n', 'e', 'w'}));
    EXPECT_TRUE(RemoveFile(second.c_str()));
    EXPECT_FALSE(RemoveFile(second.c_str()));
    EXPECT_EQ(testing_support::EntryNames(dir.path()), std::set<std::string>{"target.bin"});

    std::string unused;
    // When the prefix names a folder that does not exist, CreateTempFileIn returns nullptr rather
    // than making the folder.
    EXPECT_EQ(CreateTempFileIn(prefix + "missing" + PATH_SEPARATOR, unused), nullptr);
}

}  // namespace
