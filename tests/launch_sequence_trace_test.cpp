// The launch trace over the launch sequence: the files it never writes into, the failing step
// and its error, a whole run, and an elevated run's refusal of a trace the user's registry sets.
#include "launch_sequence_fixture.h"

namespace launch_testing {
namespace {

// A trace that names a file the run reads or loads, however spelt, is not opened: the run is the
// untraced one and the file keeps its bytes; a file created only to find that out is gone.
TEST_F(LaunchSequenceTest, TraceNeverWritesIntoTheRunsOwnFiles) {
    const fs::path link = root_ / "link.exe";
    struct Case {
        const char* what;
        fs::path trace;
        Installed installed;
    };
    const Case cases[] = {
        {"the program", program_, Installed::Equal},
        {"the program by another spelling", sys_ / ".." / "prog.exe", Installed::Equal},
        {"the program through a hard link", link, Installed::Equal},
        {"the installed engine", sys_ / "IVENGINE.DLL", Installed::Equal},
        {"the installed engine's place, empty", sys_ / "IVENGINE.DLL", Installed::Nothing},
    };
    Write({{0, 0, 0, 0}, "RUN.COD", true, true});
    fs::create_hard_link(program_, link);
    const Bytes program = testing_support::ReadFileBytes(program_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes engine = ResetSystemDir(c.installed);
        SetStartUpPaths();
        settings_.environment["IVLAUNCH_TRACE"] = c.trace.string();
        settings_.engine.result = 7;
        recording::Reset(settings_);
        // The installed engine serves, or none does and the bare name is loaded.
        EXPECT_EQ(StartLauncher(nullptr), 7);
        EXPECT_EQ(testing_support::ReadFileBytes(program_), program);
        EXPECT_EQ(InstalledBytes(), engine);
        EXPECT_EQ(fs::exists(sys_ / "IVENGINE.DLL"), c.installed != Installed::Nothing);
        EXPECT_TRUE(TempIsEmpty());
    }
    // The same spellings of another file are traced.
    settings_.environment["IVLAUNCH_TRACE"] = (sys_ / ".." / "trace.txt").string();
    recording::Reset(settings_);
    EXPECT_EQ(StartLauncher(nullptr), 7);
    EXPECT_FALSE(TraceLines().empty());
}

// Every box, and a run that succeeds, traced: the trace names the step that failed, with the
// error code the system gave. The same run without a trace, or with one that cannot be opened,
// does exactly the same and writes no file.
TEST_F(LaunchSequenceTest, TraceNamesTheFailingStepAndItsError) {
    struct Failure {
        std::string line;   // the failure line up to what the library or the system says
        std::string error;  // what follows somewhere behind it
    };
    struct Case {
        const char* what;
        Package package;
        std::int32_t result;
        std::string box;  // empty: none
        std::vector<Failure> failures;
    };
    const std::string missingTemp = (tmp_ / "missing").string();
    const Case cases[] = {
        {"success", {}, 7, "", {}},
        {"no payload",
         {},
         -1,
         "EXE is not an Ilvarc script!",
         {{"payload FAILED: the program's own file: cannot open it",
           ", error 2: text of error 2"}}},
        {"the system directory refuses, no run directory",
         {},
         -1,
         "Could not install engine!",
         {{"install FAILED: IVENGINE.DLL to " + sys_.string() +
               "/: cannot move the file into place",
           ", error 13: text of error 13"},
          {"engine cache FAILED: no LOCALAPPDATA", ""},
          {"run directory FAILED: in " + missingTemp, ", error 2: text of error 2"}}},
        {"no run directory",
         {{0, 0, 0, 0}, "RUN.COD", true, true},
         -1,
         "EXE does not contain script code!",
         {{"run directory FAILED: in " + missingTemp, ", error 2: text of error 2"}}},
        {"the engine cannot be loaded",
         {},
         -1,
         "Could not load engine!",
         {{"load FAILED: " + (sys_ / "IVENGINE.DLL").string(),
           ", error 1260: text of error 1260"}}},
        {"the engine exports no entry",
         {},
         0,
         "Error loading engine!",
         {{"entry FAILED: the engine exports neither RunIlvarcCodeEXE nor RunIlvarcCode",
           ", error 127: text of error 127"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string what = c.what;
        std::vector<std::string> events;
        for (const std::string trace : {"off", "in a missing folder", "on"}) {
            SCOPED_TRACE(trace);
            fs::remove(trace_);
            ResetSystemDir(Installed::Nothing);
            Write(c.package);
            settings_ = recording::Settings{};
            settings_.watched = {sys_, tmp_};
            SetStartUpPaths();
            if (trace == "in a missing folder") {
                settings_.environment["IVLAUNCH_TRACE"] =
                    (root_ / "missing" / "trace.txt").string();
            } else if (trace == "on") {
                settings_.environment["IVLAUNCH_TRACE"] = trace_.string();
            }
            if (what == "no payload") {
                settings_.modulePath = (root_ / "gone.exe").string();
                settings_.moduleResult = static_cast<std::uint32_t>(settings_.modulePath.size());
            }
            if (what.find("no run directory") != std::string::npos) {
                settings_.tempPath = missingTemp;
                settings_.tempResult = static_cast<std::uint32_t>(settings_.tempPath.size());
            }
            settings_.systemDirRefuses = what.find("refuses") != std::string::npos;
            settings_.loadFails = what == "the engine cannot be loaded";
            settings_.loadError = 1260;  // ERROR_ACCESS_DISABLED_BY_POLICY
            settings_.engine.result = 7;
            if (what == "the engine exports no entry") {
                settings_.engine = {false, false, 5};
            }
            recording::Reset(settings_);
            EXPECT_EQ(StartLauncher(nullptr), c.result);
            if (events.empty()) {
                events = Events();
            } else {
                EXPECT_EQ(Events(), events);
            }
            EXPECT_TRUE(TempIsEmpty());
            EXPECT_EQ(fs::exists(trace_), trace == "on");
            EXPECT_FALSE(fs::exists(root_ / "missing"));
        }

        const std::vector<std::string> lines = TraceLines();
        ASSERT_GE(lines.size(), 6u);
        EXPECT_EQ(lines.front(),
                  "start: launcher " IVTEST_TOOLSET_VERSION ", 2026-01-02 03:04:05 UTC");
        EXPECT_EQ(lines.back(), "end: exit code " + std::to_string(c.result));
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "box: \"" + c.box + "\""),
                  c.box.empty() ? 0 : 1);
        std::vector<std::string> failed;
        std::copy_if(
            lines.begin(), lines.end(), std::back_inserter(failed),
            [](const std::string& line) { return line.find(" FAILED: ") != std::string::npos; });
        ASSERT_EQ(failed.size(), c.failures.size()) << ::testing::PrintToString(failed);
        for (std::size_t i = 0; i < failed.size(); ++i) {
            const Failure& f = c.failures[i];
            EXPECT_EQ(failed[i].substr(0, f.line.size()), f.line);
            EXPECT_NE(failed[i].find(f.error, f.line.size()), std::string::npos) << failed[i];
        }
    }
}

// A run with an engine it installs, traced step by step, as a standard user's and elevated; the
// trace says which, and why when the token cannot tell.
TEST_F(LaunchSequenceTest, TraceOfASuccessfulRun) {
    struct Case {
        Elevation elevation;
        const char* token;
        const char* runDirectory;  // behind its path
    };
    const char* const restricted = ", for Administrators and SYSTEM only";
    const Case cases[] = {
        {Elevation::NotElevated, "token: not elevated", ""},
        {Elevation::Elevated, "token: elevated", restricted},
        {Elevation::Unknown,
         "token FAILED: cannot tell whether the run is elevated: taken as elevated, error 5: text "
         "of error 5",
         restricted},
    };
    Write({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        ResetSystemDir(Installed::Nothing);
        SetStartUpPaths();
        settings_.environment["IVLAUNCH_TRACE"] = trace_.string();
        settings_.engine.result = -2;
        settings_.elevation = c.elevation;
        settings_.elevationError = 5;
        recording::Reset(settings_);
        // Appended, never truncated.
        testing_support::WriteFileBytes(trace_, Bytes{'o', 'l', 'd', '\n'});
        EXPECT_EQ(StartLauncher(nullptr), -2);
        const std::string run = (tmp_ / "run0").string();
        const std::string script = run + "/RUN.COD";
        const std::string installed = (sys_ / "IVENGINE.DLL").string();
        const std::vector<std::string> expected = {
            "start: launcher " IVTEST_TOOLSET_VERSION ", 2026-01-02 03:04:05 UTC",
            "program: " + program_.string() + " (ANSI query)",
            "temp folder: " + tmp_.string() + " (ANSI query)",
            "system folder: " + sys_.string(),
            c.token,
            "payload: ends at byte " + std::to_string(fs::file_size(program_)) + ", unsigned",
            "header: engine 3.2.0.0, script RUN.COD, record count 2",
            "installed engine: " + installed + ", version 0.0.0.0 (none, or no version)",
            "install: needed: the embedded engine is newer",
            "install: IVENGINE.DLL written to " + sys_.string() + "/, 5000 bytes",
            "run directory: " + run + c.runDirectory,
            "script: SCRIPT.COD written to " + script + ", 3000 bytes",
            "load: " + installed + ", " + IMPORTS_BESIDE_ENGINE,
            "entry: calling RunIlvarcCodeEXE",
            "entry: RunIlvarcCodeEXE returned -2 (0xFFFFFFFE)",
            "clean-up: deleted " + script,
            "clean-up: engine unloaded",
            "clean-up: removed " + run,
            "end: exit code -2",
        };
        EXPECT_EQ(testing_support::ReadFileBytes(trace_).at(3), '\n');
        EXPECT_EQ(TraceLines(4), expected);
        fs::remove(trace_);
    }
}

// An elevated run ignores a trace that the user's registry environment sets, which any program
// of the user's can write: it opens no file and runs as untraced. The same value set only in its
// own environment (an elevated command prompt's), another value, or a run without elevation
// traces.
TEST_F(LaunchSequenceTest, ElevatedRunIgnoresATraceTheUsersRegistrySets) {
    struct Case {
        const char* what;
        Elevation elevation;
        std::string userValue;  // empty: the user's registry sets none
        bool traced;
    };
    const std::string same = trace_.string();
    const Case cases[] = {
        {"elevated, the user's registry sets the same", Elevation::Elevated, same, false},
        {"the token cannot tell, the user's registry sets the same", Elevation::Unknown, same,
         false},
        {"elevated, the user's registry sets another", Elevation::Elevated,
         (root_ / "other.txt").string(), true},
        {"elevated, set in its own environment only", Elevation::Elevated, "", true},
        {"not elevated, the user's registry sets the same", Elevation::NotElevated, same, true},
    };
    Write({});
    std::vector<std::string> events;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetSystemDir(Installed::Nothing);
        fs::remove(trace_);
        settings_ = recording::Settings{};
        SetStartUpPaths();
        settings_.environment["IVLAUNCH_TRACE"] = same;
        if (!c.userValue.empty()) {
            settings_.userEnvironment["IVLAUNCH_TRACE"] = c.userValue;
        }
        settings_.elevation = c.elevation;
        settings_.engine.result = 7;
        recording::Reset(settings_);
        EXPECT_EQ(StartLauncher(nullptr), 7);
        EXPECT_EQ(fs::exists(trace_), c.traced);
        EXPECT_EQ(recording::Recorder().traceOpenFlags, c.traced ? 0x110000u : 0u);
        // The run itself is the same.
        if (events.empty()) {
            events = Events();
        }
        EXPECT_EQ(Events(), events);
        EXPECT_EQ(InstalledBytes(), ENGINE);
        EXPECT_TRUE(TempIsEmpty());
    }
}

}  // namespace
}  // namespace launch_testing
