// Run directory names: what the launcher makes is what a later run's sweep takes for one, and
// nothing else is, so the sweep never removes a folder that is not a run's.
#include "run_directory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(RunDirectoryName, EveryNameMadeIsParsedBackToItsProcess) {
    const std::uint32_t values[] = {0, 1, 0xA, 0x10D8, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    for (const std::uint32_t pid : values) {
        for (const std::uint32_t attempt : values) {
            char text[RUN_DIRECTORY_NAME_MAX + 1];
            *PutRunDirectoryName(text, pid, attempt) = '\0';
            const std::string name = text;
            SCOPED_TRACE(name);
            EXPECT_LE(name.size(), RUN_DIRECTORY_NAME_MAX);
            std::uint32_t parsed = pid + 1;
            EXPECT_TRUE(ParseRunDirectoryName(name.c_str(), parsed));
            EXPECT_EQ(parsed, pid);
        }
    }
}

TEST(RunDirectoryName, UpperCaseHexWithoutLeadingZeros) {
    char name[RUN_DIRECTORY_NAME_MAX + 1];
    *PutRunDirectoryName(name, 0x10D8, 0x3A2F61) = '\0';
    EXPECT_STREQ(name, "IVR10D8-3A2F61");
}

TEST(RunDirectoryName, OtherNamesAreNotRunDirectories) {
    struct Case {
        const char* name;
        bool parsed;
        std::uint32_t pid;
    };
    const Case cases[] = {
        {"IVR10d8-3a2f61", true, 0x10D8},  // the file system may bend the case
        {"IVRFFFFFFFF-123456789", true, 0xFFFFFFFF},
        {"IVR", false, 0},
        {"IVR-1", false, 0},
        {"IVRzz-1", false, 0},
        {"IVR1", false, 0},
        {"IVR1-", false, 0},
        {"IVR1-1x", false, 0},
        {"IVR1-1.tmp", false, 0},
        {"IVR123456789-1", false, 0},  // more than a process id holds
        {"ivr1-1", false, 0},
        {"XIVR1-1", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t pid = 0;
        EXPECT_EQ(ParseRunDirectoryName(c.name, pid), c.parsed);
        if (c.parsed) {
            EXPECT_EQ(pid, c.pid);
        }
    }
}

}  // namespace
