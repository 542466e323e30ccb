// Fault simulation over the launch sequence: each run fails one of the calls that could fail
// (the recorder's services and the payload reader's file moves and creations), the first, then
// the second, up to the last that a run without faults makes. Whichever fails, the run ends with
// one box or with the engine's result, releases what it held, leaves the temp folder as it was
// (only a run directory whose clean-up itself failed stays, for a later run's sweep), and the
// installed engine and the engine cache whole.
#include "launch_sequence_fixture.h"

namespace launch_testing {
namespace {

constexpr std::int32_t ENGINE_RESULT = 7;

// Where the run takes its engine from.
enum class Way { Install, CacheWritten, CacheHit, PrivateCopy };

class LaunchFaultSimulationTest : public LaunchSequenceTest {
  protected:
    void SetUp() override {
        LaunchSequenceTest::SetUp();
        Write({});
        settings_.environment["LOCALAPPDATA"] = appData_.string();
        settings_.engine.result = ENGINE_RESULT;
    }

    // The system, temp and cache folders as a run of this way finds them.
    void Prepare(Way way) {
        olderEngine_ = ResetSystemDir(Installed::Older);
        for (const fs::path& dir : {tmp_, appData_}) {
            fs::remove_all(dir);
            fs::create_directory(dir);
        }
        settings_.systemDirRefuses = way != Way::Install;
        setup_.elevated = way == Way::PrivateCopy;
        if (way == Way::CacheHit) {
            ASSERT_EQ(RunFailing(0), ENGINE_RESULT);
            ASSERT_TRUE(TempIsEmpty());
        }
    }

    // One run that fails the failing-th call that could fail (none for 0).
    std::int32_t RunFailing(std::size_t failing) {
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

    fs::path appData_ = root_ / "appdata";
    Bytes olderEngine_;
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
        ASSERT_EQ(RunFailing(0), ENGINE_RESULT);
        const std::size_t calls = recording::Recorder().fallibleCalls.size();
        ASSERT_GT(calls, 0u);
        ExpectSoundEnd(ENGINE_RESULT, false);
        for (std::size_t failing = 1; failing <= calls; ++failing) {
            Prepare(c.way);
            const std::int32_t result = RunFailing(failing);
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
}  // namespace launch_testing
