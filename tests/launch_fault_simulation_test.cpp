// Fault simulation over the launch sequence: each run fails one of the calls that could fail
// (the recorder's services and the payload reader's file moves and creations), the first, then
// the second, up to the last that a run without faults makes. Whichever fails, the run ends with
// one box or with the engine's result, releases what it held, leaves the temp folder as it was
// (only a run directory whose clean-up itself failed stays, for a later run's sweep), and the
// installed engine and the engine cache whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher.h"
#include "payload_writer.h"
#include "recording_process.h"
#include "test_support.h"

namespace {

using testing_support::Bytes;
namespace fs = std::filesystem;

const Bytes SCRIPT = testing_support::TextContent(3000, 31);
const Bytes ENGINE = testing_support::RandomContent(5000, 32);
constexpr std::int32_t ENGINE_RESULT = 7;

// Where the run takes its engine from.
enum class Way { Install, CacheWritten, CacheHit, PrivateCopy };

class LaunchFaultSimulationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        PayloadHeader header;
        header.engineVersion = {3, 2, 0, 0};
        SetFieldText(header.scriptName.data(), header.scriptName.size(), "RUN.COD");
        auto bytes = BuildPackage(
            Bytes(512, 0x4D), header,
            {{"SCRIPT.COD", 1600000000, SCRIPT}, {"IVENGINE.DLL", 1600000000, ENGINE}});
        ASSERT_TRUE(bytes.has_value());
        testing_support::WriteFileBytes(program_, *bytes);
        // An older installed engine, with a version resource the run reads.
        olderEngine_ = testing_support::ReadFileBytes(fs::path(IVENGINE_DIR) / "v3.1.65535.65535" /
                                                      "IVENGINE.DLL");
        settings_.systemDir = sys_.string();
        settings_.environment["LOCALAPPDATA"] = appData_.string();
        settings_.engine.result = ENGINE_RESULT;
        setup_.program = program_.string();
        setup_.tempDir = tmp_.string();
        setup_.systemDir = sys_.string();
        setup_.elevated = false;
    }

    // The system, temp and cache folders as a run of this way finds them.
    void Prepare(Way way) {
        for (const fs::path& dir : {sys_, tmp_, appData_}) {
            fs::remove_all(dir);
            fs::create_directory(dir);
        }
        testing_support::WriteFileBytes(sys_ / "IVENGINE.DLL", olderEngine_);
        settings_.systemDirRefuses = way != Way::Install;
        setup_.elevated = way == Way::PrivateCopy;
        if (way == Way::CacheHit) {
            ASSERT_EQ(Run(0), ENGINE_RESULT);
            ASSERT_TRUE(fs::is_empty(tmp_));
        }
    }

    // One run that fails the failing-th call that could fail (none for 0).
    std::int32_t Run(std::size_t failing) {
        settings_.failingCall = failing;
        recording::Reset(settings_);
        recording::Recorder().counting = true;
        const std::int32_t result = RunLauncher(setup_);
        recording::Recorder().counting = false;
        return result;
    }

    // What the run left, whichever call failed.
    void ExpectSoundEnd(std::int32_t result, bool cleanUpFailed) const {
        const auto& r = recording::Recorder();
        const auto boxes = std::count_if(r.events.begin(), r.events.end(), [](const auto& e) {
            return e.compare(0, 4, "box ") == 0;
        });
        EXPECT_TRUE((boxes == 0 && result == ENGINE_RESULT) || (boxes == 1 && result == -1))
            << boxes << " boxes, result " << result;
        EXPECT_TRUE(r.held.empty());
        EXPECT_TRUE(r.heldDirectories.empty());
        EXPECT_FALSE(r.libraryLoaded);
        // Only the run directory whose removal failed, or whose files could not be deleted.
        for (const auto& entry : fs::directory_iterator(tmp_)) {
            EXPECT_TRUE(cleanUpFailed && entry.path() == tmp_ / "run0") << entry.path();
        }
        // Either engine, whole, and nothing else: no file half written or left behind.
        for (const auto& entry : fs::directory_iterator(sys_)) {
            ASSERT_EQ(entry.path().filename(), "IVENGINE.DLL");
            const Bytes installed = testing_support::ReadFileBytes(entry.path());
            EXPECT_TRUE(installed == olderEngine_ || installed == ENGINE);
        }
        for (const auto& entry : fs::recursive_directory_iterator(appData_)) {
            if (!entry.is_directory()) {
                EXPECT_EQ(entry.path().filename(), "IVENGINE.DLL");
                EXPECT_EQ(testing_support::ReadFileBytes(entry.path()), ENGINE) << entry.path();
            }
        }
    }

    bool CacheHolds() const {
        for (const auto& entry : fs::recursive_directory_iterator(appData_)) {
            if (entry.path().filename() == "IVENGINE.DLL") {
                return true;
            }
        }
        return false;
    }

    testing_support::ScratchDir root_;
    fs::path sys_ = root_ / "sys";
    fs::path tmp_ = root_ / "tmp";
    fs::path appData_ = root_ / "appdata";
    fs::path program_ = root_ / "prog.exe";
    Bytes olderEngine_;
    recording::Settings settings_;
    LaunchSetup setup_;
};

TEST_F(LaunchFaultSimulationTest, EveryFailingCallEndsTheRunSoundly) {
    struct Case {
        const char* what;
        Way way;
    };
    const Case cases[] = {
        {"the embedded engine installed", Way::Install},
        {"the engine cache written", Way::CacheWritten},
        {"the engine cache used", Way::CacheHit},
        {"an elevated run's private copy", Way::PrivateCopy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prepare(c.way);
        ASSERT_EQ(Run(0), ENGINE_RESULT);
        const std::size_t calls = recording::Recorder().fallibleCalls.size();
        ASSERT_GT(calls, 0u);
        ExpectSoundEnd(ENGINE_RESULT, false);
        for (std::size_t failing = 1; failing <= calls; ++failing) {
            Prepare(c.way);
            const std::int32_t result = Run(failing);
            const std::vector<std::string>& made = recording::Recorder().fallibleCalls;
            ASSERT_GE(made.size(), failing);
            const std::string failed = made[failing - 1];
            SCOPED_TRACE("call " + std::to_string(failing) + " failed: " + failed);
            ExpectSoundEnd(result, failed == "delete" || failed == "remove run directory");
            if (c.way == Way::CacheHit) {
                EXPECT_TRUE(CacheHolds());
            }
        }
    }
}

}  // namespace
