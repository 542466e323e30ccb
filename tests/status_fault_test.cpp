// The file status service failing under the reader: reading or writing the new file's status is
// the last step before the move, and its failure must leave the destination as it was. The test
// program puts its own realpath and utimensat in front of the C library's and fails them on
// request.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "payload_format.h"
#include "payload_reader.h"
#include "payload_writer.h"
#include "test_support.h"

namespace {

bool g_failRealpath = false;
bool g_failTimes = false;

}  // namespace

extern "C" char* realpath(const char* path, char* resolved) {
    using Real = char* (*)(const char*, char*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "realpath"));
    if (g_failRealpath) {
        errno = EIO;
        return nullptr;
    }
    return real(path, resolved);
}

extern "C" int utimensat(int dir, const char* path, const struct timespec times[2], int flags) {
    using Real = int (*)(int, const char*, const struct timespec*, int);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "utimensat"));
    if (g_failTimes) {
        errno = EIO;
        return -1;
    }
    return real(dir, path, times, flags);
}

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;

TEST(StatusFaults, FailedStatusReadOrWriteLeavesTheDestinationAsItWas) {
    struct Case {
        const char* what;
        bool failRealpath;
        bool failTimes;
        int expected;
    };
    const Case cases[] = {
        {"no fault", false, false, 1},
        {"status cannot be read", true, false, 0},
        {"time stamp cannot be written", false, true, 0},
    };
    testing_support::ScratchDir dir;
    const Bytes content = testing_support::TextContent(5000, 4);
    PayloadHeader header;
    const auto package =
        BuildPackage(Bytes(100, 0x4C), header, {{"SCRIPT.COD", 1000000000, content}});
    ASSERT_TRUE(package.has_value());
    const fs::path container = dir / "program.exe";
    testing_support::WriteFileBytes(container, *package);
    const fs::path target = dir / "main.cod";
    const Bytes oldContent(300, 0x66);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::WriteFileBytes(target, oldContent);
        Bytes headerBytes(PAYLOAD_HEADER_SIZE);
        PayloadFile payload;
        ASSERT_EQ(CheckPayload(payload, container.c_str(), PAYLOAD_MAGIC, headerBytes.data(),
                               static_cast<int>(headerBytes.size())),
                  1);
        g_failRealpath = c.failRealpath;
        g_failTimes = c.failTimes;
        const int result = ExtractRecord(payload, "SCRIPT.COD", target.c_str());
        g_failRealpath = false;
        g_failTimes = false;
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(payload.Report().fault,
                  c.expected == 1 ? PayloadFault::None : PayloadFault::TimeStampFailed);
        EXPECT_EQ(payload.Report().systemError, c.expected == 1 ? 0u : std::uint32_t{EIO});
        EXPECT_EQ(testing_support::ReadFileBytes(target), c.expected == 1 ? content : oldContent);
        EXPECT_EQ(testing_support::EntryNames(dir.path()).size(), 2u)
            << "a temporary file was left";
    }
}

}  // namespace
