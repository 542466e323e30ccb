// An elevated run: nothing the user's programs without elevation can change, and the script it
// holds checked.
#include "launch_sequence_fixture.h"

namespace launch_testing {
namespace {

// An elevated run, or one whose token cannot tell, takes nothing that the user's programs without
// elevation can change: where the system directory refuses the engine, it never asks where the
// user's engine cache is and runs a private copy, in a run directory whose descriptor lets in
// Administrators and SYSTEM only; it holds that directory and the script it checked while the
// engine runs. A standard user's run takes the cached copy and holds its run directory too.
// Every trace file is opened so that a pipe's server could not act as the run.
TEST_F(LaunchSequenceTest, ElevatedRunUsesNothingTheUsersProgramsCanChange) {
    const fs::path appData = root_ / "appdata";
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08X", static_cast<unsigned>(testing_support::Crc32(ENGINE)));
    const fs::path cached =
        appData / "Ilvarc" / "Engines" / ("3.2.0.0-" + std::string(crc)) / "IVENGINE.DLL";
    const std::string run = (tmp_ / "run0").string();
    const std::string script = (tmp_ / "run0" / "RUN.COD").string();
    // Every file below the folder, with its identity and time.
    const auto snapshot = [&] {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(appData)) {
            struct stat st {};
            lstat(entry.path().c_str(), &st);
            files.push_back(entry.path().string() + " " + std::to_string(st.st_ino) + " " +
                            std::to_string(st.st_mtim.tv_nsec));
        }
        return files;
    };
    for (const Elevation elevation :
         {Elevation::NotElevated, Elevation::Elevated, Elevation::Unknown}) {
        const bool elevated = elevation != Elevation::NotElevated;
        SCOPED_TRACE(static_cast<int>(elevation));
        ResetSystemDir(Installed::Nothing);
        Write({});
        fs::remove_all(appData);
        fs::create_directories(cached.parent_path());
        testing_support::WriteFileBytes(cached, ENGINE);
        const std::vector<std::string> before = snapshot();
        fs::remove(trace_);
        settings_ = recording::Settings{};
        settings_.watched = {sys_, tmp_};
        SetStartUpPaths();
        settings_.environment["IVLAUNCH_TRACE"] = trace_.string();
        settings_.environment["LOCALAPPDATA"] = appData.string();
        settings_.systemDirRefuses = true;
        settings_.elevation = elevation;
        settings_.elevationError = 5;
        settings_.engine.result = 9;
        recording::Reset(settings_);
        EXPECT_EQ(StartLauncher(nullptr), 9);

        const auto& recorder = recording::Recorder();
        EXPECT_EQ(recorder.localAppDataQueries == 0, elevated);
        EXPECT_EQ(recorder.cacheTurns == 0, elevated);
        EXPECT_EQ(recorder.loadedName,
                  elevated ? (tmp_ / "run0" / "IVENGINE.DLL").string() : cached.string());
        EXPECT_EQ(recorder.loadedBytes, ENGINE);
        const std::vector<std::pair<std::string, std::string>> directories = {
            {run, elevated ? "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" : ""}};
        EXPECT_EQ(recorder.directories, directories);
        const std::set<std::string> held =
            elevated ? std::set<std::string>{run, script} : std::set<std::string>{run};
        EXPECT_EQ(recorder.heldWhileCalled, held);
        EXPECT_TRUE(recorder.held.empty());
        EXPECT_TRUE(recorder.heldDirectories.empty());
        EXPECT_EQ(recorder.traceOpenFlags, 0x110000u);  // SECURITY_SQOS_PRESENT | IDENTIFICATION
        const std::vector<std::string> lines = TraceLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "engine cache: not for an elevated run: a private copy"),
                  elevated ? 1 : 0);
        EXPECT_EQ(snapshot(), before);
        EXPECT_TRUE(TempIsEmpty());
    }
}

// The script an elevated engine runs is checked against the record through the handle that holds
// it: bytes another program wrote between the extraction and the hold end the run with the
// script's box before the engine is loaded. A standard user's run does not check its own files.
TEST_F(LaunchSequenceTest, ElevatedRunChecksTheScriptItHolds) {
    Write({});
    for (const Elevation elevation : {Elevation::Elevated, Elevation::NotElevated}) {
        const bool elevated = elevation == Elevation::Elevated;
        SCOPED_TRACE(elevated ? "elevated" : "not elevated");
        ResetSystemDir(Installed::Equal);
        fs::remove(trace_);
        settings_ = recording::Settings{};
        settings_.watched = {sys_, tmp_};
        SetStartUpPaths();
        settings_.environment["IVLAUNCH_TRACE"] = trace_.string();
        settings_.elevation = elevation;
        settings_.changedBeforeHold = "RUN.COD";
        settings_.engine.result = 7;
        recording::Reset(settings_);
        EXPECT_EQ(StartLauncher(nullptr), elevated ? -1 : 7);
        if (elevated) {
            const std::vector<std::string> expected = {
                "box Error 16 [EXE does not contain script code!] loaded=no files: "
                "sys/IVENGINE.DLL " +
                    (fs::path("tmp") / "run0" / "RUN.COD").string(),
                "delete RUN.COD", "rmdir"};
            EXPECT_EQ(Events(), expected);
            const std::vector<std::string> lines = TraceLines();
            const std::string failed = "script FAILED: " + (tmp_ / "run0" / "RUN.COD").string() +
                                       " at byte 3000: the file differs from the record";
            EXPECT_EQ(std::count(lines.begin(), lines.end(), failed), 1)
                << ::testing::PrintToString(lines);
        }
        EXPECT_TRUE(recording::Recorder().held.empty());
        EXPECT_TRUE(TempIsEmpty());
    }
}

}  // namespace
}  // namespace launch_testing
