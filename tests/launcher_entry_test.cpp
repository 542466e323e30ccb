// The shipped program's own entry (launcher/main_win32.cpp), which takes the place of the C
// runtime's start-up objects, under Wine: with a probe in place of start-up (entry_probe.cpp),
// the program's static objects are made before the run and released after it whichever way the
// run ends, and the run's result is the exit code.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "packaged_run.h"
#include "test_support.h"

namespace {

const std::string PROBE = std::string(ILVARC_BIN_DIR) + "\\ivlaunch_entry_probe.exe";

TEST(LauncherEntry, StaticObjectsLiveAroundTheRunAndItsResultIsTheExitCode) {
    struct Case {
        const char* way;
        std::uint32_t exitCode;
        const char* notes;
    };
    const Case cases[] = {
        {"return:7", 7, "made\nrun\nreleased\n"},
        {"return:-1", 0xFFFFFFFF, "made\nrun\nreleased\n"},
        {"return:0", 0, "made\nrun\nreleased\n"},
        // As start-up's new-handler ends a run without memory.
        {"exit:-1", 0xFFFFFFFF, "made\nrun\nreleased\n"},
        {"out-of-memory", 0xFFFFFFFF, "made\nrun\nnew-handler\nreleased\n"},
    };
    const testing_support::ScratchDir dir;
    const std::string notes = (dir / "notes.txt").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way);
        std::remove(notes.c_str());
        const PackagedRun run = RunPackaged("\"" + PROBE + "\" " + c.way + " " + notes);
        ASSERT_TRUE(run.started);
        EXPECT_EQ(run.boxes, 0);
        EXPECT_EQ(run.exitCode, c.exitCode);
        std::ostringstream text;
        text << std::ifstream(notes).rdbuf();
        EXPECT_EQ(text.str(), c.notes);
    }
}

}  // namespace
