// The launch sequence's steps over real packages and directories, with the process services
// recorded: the entries and their arguments, each failure's box and clean-up, the install, the
// engine's load, and the private copy.
#include "launch_sequence_fixture.h"
#include "script_name_cases.h"

namespace launch_testing {
namespace {

TEST_F(LaunchSequenceTest, NormalRunInstallsCallsCleansUpAndReturnsTheEngineResult) {
    Write({});
    settings_.engine.result = 7;
    EXPECT_EQ(Run(), 7);
    const std::vector<std::string> expected = {
        "exclude current directory",
        LoadInstalled(),
        "call RunIlvarcCodeEXE [\"" + ScriptPath() + "\" a b] null [" + program_.string() + "]",
        "delete RUN.COD",
        "unload",
        "rmdir",
    };
    EXPECT_EQ(Events(), expected);
    EXPECT_EQ(testing_support::ReadFileBytes(sys_ / "IVENGINE.DLL"), ENGINE);
    EXPECT_TRUE(TempIsEmpty());
}

TEST_F(LaunchSequenceTest, EntriesAndArguments) {
    struct Case {
        const char* what;
        bool exe, plain;
        std::string tail;
        std::int32_t engineResult;
        std::string expectedCall;  // with @ for the quoted script path
        std::int32_t expectedResult;
    };
    const std::string launcher = program_.string();
    const Case cases[] = {
        {"both entries", true, true, "x", -1, "call RunIlvarcCodeEXE [@ x] null [" + launcher + "]",
         -1},
        {"only the fallback", false, true, "x", 0x7FFFFFFF, "call RunIlvarcCode [@ x] null",
         0x7FFFFFFF},
        {"no arguments", true, false, "", 0, "call RunIlvarcCodeEXE [@ ] null [" + launcher + "]",
         0},
        {"quotes, tabs and blanks unchanged", true, true, "\"a  b\"\t c \" ", INT32_MIN,
         "call RunIlvarcCodeEXE [@ \"a  b\"\t c \" ] null [" + launcher + "]", INT32_MIN},
    };
    Write({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings_.engine = {c.exe, c.plain, c.engineResult};
        setup_.commandTail = c.tail;
        EXPECT_EQ(Run(), c.expectedResult);
        std::string call = c.expectedCall;
        call.replace(call.find('@'), 1, "\"" + ScriptPath() + "\"");
        ASSERT_GE(Events().size(), 3u);
        EXPECT_EQ(Events()[2], call);
        EXPECT_TRUE(TempIsEmpty());
    }
}

TEST_F(LaunchSequenceTest, FailuresShowTheirMessageThenCleanUp) {
    const std::string box = "box Error 16 ";
    struct Case {
        const char* what;
        Package package;
        bool plainFile;  // the launcher's file carries no payload at all
        bool loadFails;
        recording::Engine engine;
        std::vector<std::string> expected;  // @ stands for the script's relative path
        std::int32_t result;
        bool engineInstalled;
    };
    const Case cases[] = {
        {"no payload",
         {},
         true,
         false,
         {},
         {box + "[EXE is not an Ilvarc script!] loaded=no files:"},
         -1,
         false},
        {"install needed but no engine record",
         {{3, 2, 0, 0}, "RUN.COD", true, false},
         false,
         false,
         {},
         {"rmdir", box + "[Could not install engine!] loaded=no files:"},
         -1,
         false},
        {"no script record",
         {{3, 2, 0, 0}, "RUN.COD", false, true},
         false,
         false,
         {},
         {box + "[EXE does not contain script code!] loaded=no files: sys/IVENGINE.DLL", "rmdir"},
         -1,
         true},
        {"engine cannot be loaded",
         {},
         false,
         true,
         {},
         {"exclude current directory", LoadInstalled(),
          box + "[Could not load engine!] loaded=no files: sys/IVENGINE.DLL @", "delete RUN.COD",
          "rmdir"},
         -1,
         true},
        {"engine exports neither entry",
         {},
         false,
         false,
         {false, false, 5},
         {"exclude current directory", LoadInstalled(),
          box + "[Error loading engine!] loaded=yes files: sys/IVENGINE.DLL @", "delete RUN.COD",
          "unload", "rmdir"},
         0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(sys_);
        fs::create_directory(sys_);
        if (c.plainFile) {
            testing_support::WriteFileBytes(program_, Bytes(4000, 0x4D));
        } else {
            Write(c.package);
        }
        settings_.loadFails = c.loadFails;
        settings_.engine = c.engine;
        EXPECT_EQ(Run(), c.result);
        std::vector<std::string> expected = c.expected;
        for (auto& e : expected) {
            const auto at = e.find('@');
            if (at != std::string::npos) {
                e.replace(at, 1, (fs::path("tmp") / "run0" / "RUN.COD").string());
            }
        }
        EXPECT_EQ(Events(), expected);
        EXPECT_EQ(fs::exists(sys_ / "IVENGINE.DLL"), c.engineInstalled);
        EXPECT_TRUE(TempIsEmpty());
    }
}

TEST_F(LaunchSequenceTest, InstallDecisionWithoutAnInstalledEngine) {
    // Nothing installed reads as 0.0.0.0: any other header version installs, 0.0.0.0 never does.
    for (const EngineVersion version : {EngineVersion{0, 0, 0, 1}, EngineVersion{0, 0, 0, 0}}) {
        SCOPED_TRACE(version.fourth);
        fs::remove_all(sys_);
        fs::create_directory(sys_);
        Write({version, "RUN.COD", true, true});
        EXPECT_EQ(Run(), 0);
        EXPECT_EQ(fs::exists(sys_ / "IVENGINE.DLL"), version.fourth == 1);
    }
}

TEST_F(LaunchSequenceTest, ScriptNamesThatAreNoPlainFileNameWriteNothing) {
    const std::string names[] = {"",    ".",         "..",          "a\\b",
                                 "a/b", "C:RUN.COD", "..\\RUN.COD", std::string(256, 'N')};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Write({{0, 0, 0, 0}, name, true, true});
        EXPECT_EQ(Run(), -1);
        const std::vector<std::string> expected = {
            "box Error 16 [EXE does not contain script code!] loaded=no files:"};
        EXPECT_EQ(Events(), expected);
        EXPECT_TRUE(TempIsEmpty());
    }
}

// The packer's rule, checked again before anything is written: a name that a run could not
// extract and remove as it is gets the script's box and leaves nothing behind.
TEST_F(LaunchSequenceTest, ScriptNameRuleSharedWithThePacker) {
    // The longest run directory start-up could get: "IVR", two 8-digit numbers and a dash.
    const std::size_t longest = 258 - (tmp_.string().size() + 1 + 20);
    std::vector<script_name_cases::Case> cases(std::begin(script_name_cases::CASES),
                                               std::end(script_name_cases::CASES));
    cases.push_back({"the longest path that fits", std::string(longest, 'N'), true});
    cases.push_back({"one byte more", std::string(longest + 1, 'N'), false});
    for (const script_name_cases::Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetSystemDir(Installed::Equal);
        Write({{3, 2, 0, 0}, c.name, true, true});
        settings_.engine.result = 7;
        const std::int32_t result = Run();
        if (c.accepted) {
            EXPECT_EQ(result, 7);
            EXPECT_NE(std::find(Events().begin(), Events().end(), "delete " + c.name),
                      Events().end());
        } else {
            EXPECT_EQ(result, -1);
            const std::vector<std::string> expected = {
                "box Error 16 [EXE does not contain script code!] loaded=no files: "
                "sys/IVENGINE.DLL"};
            EXPECT_EQ(Events(), expected);
        }
        EXPECT_TRUE(TempIsEmpty());
    }
}

// The engine that runs is the one in the system directory, by its full path, whenever there is
// one there; only without one does the library search by bare name decide.
TEST_F(LaunchSequenceTest, EngineIsLoadedFromTheSystemDirectoryWhenItHoldsOne) {
    struct Case {
        const char* what;
        EngineVersion header;
        Installed installed;
        bool byFullPath;
    };
    const Case cases[] = {
        {"installed by this run", {3, 2, 0, 0}, Installed::Nothing, true},
        {"kept: the same version", {3, 2, 0, 0}, Installed::Equal, true},
        {"kept: a newer version", {3, 2, 0, 0}, Installed::Newer, true},
        {"header 0.0.0.0, a file without a version", {0, 0, 0, 0}, Installed::NoVersion, true},
        {"header 0.0.0.0, nothing installed", {0, 0, 0, 0}, Installed::Nothing, false},
        {"header 0.0.0.0, a directory of that name", {0, 0, 0, 0}, Installed::Directory, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path installed = sys_ / "IVENGINE.DLL";
        const Bytes before = ResetSystemDir(c.installed);
        Write({c.header, "RUN.COD", true, true});
        EXPECT_EQ(Run(), 0);
        ASSERT_GE(Events().size(), 2u);
        EXPECT_EQ(Events()[0], "exclude current directory");
        EXPECT_EQ(Events()[1], c.byFullPath ? LoadInstalled() : "load IVENGINE.DLL flags 0x0");
        if (c.installed == Installed::Nothing && c.byFullPath) {
            EXPECT_EQ(testing_support::ReadFileBytes(installed), ENGINE);
        } else if (!before.empty()) {
            EXPECT_EQ(testing_support::ReadFileBytes(installed), before);
        }
        EXPECT_TRUE(TempIsEmpty());
    }
}

// How each load looked for the engine's own imports, and the fallback on a system that does not
// know the search flags: only their refusal (ERROR_INVALID_PARAMETER) leads to it.
TEST_F(LaunchSequenceTest, EachLoadNamesItsFlagsAndFallsBackOnlyWhenTheyAreRefused) {
    struct Case {
        const char* what;
        EngineVersion header;  // 0.0.0.0 with nothing installed: the bare name
        bool refused;
        bool loadFails;
        bool privateCopy;
        std::vector<std::uint32_t> flags;  // of each load, in order
        std::string way;                   // the trace's load line after the path
    };
    const std::string fallback = ", " + std::string(IMPORTS_FIRST_BESIDE_ENGINE);
    const std::string direct = ", " + std::string(IMPORTS_BESIDE_ENGINE);
    const std::string byName = ", by name, through the search order";
    const Case cases[] = {
        {"installed", {3, 2, 0, 0}, false, false, false, {0x900}, direct},
        {"installed, flags refused", {3, 2, 0, 0}, true, false, false, {0x900, 0x8}, fallback},
        {"private copy", {3, 2, 0, 0}, false, false, true, {0x900}, direct},
        {"private copy, flags refused", {3, 2, 0, 0}, true, false, true, {0x900, 0x8}, fallback},
        {"bare name", {0, 0, 0, 0}, true, false, false, {0x0}, byName},
        {"another failure: no fallback", {3, 2, 0, 0}, false, true, false, {0x900}, direct},
        {"flags refused, the fallback fails",
         {3, 2, 0, 0},
         true,
         true,
         false,
         {0x900, 0x8},
         fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetSystemDir(Installed::Nothing);
        fs::remove(trace_);
        Write({c.header, "RUN.COD", true, true});
        settings_ = recording::Settings{};
        SetStartUpPaths();
        settings_.environment["IVLAUNCH_TRACE"] = trace_.string();
        settings_.refusedLoadFlags = c.refused ? 0x900 : 0;
        settings_.loadFails = c.loadFails;
        settings_.systemDirRefuses = c.privateCopy;
        settings_.engine.result = 3;
        recording::Reset(settings_);
        EXPECT_EQ(StartLauncher(nullptr), c.loadFails ? -1 : 3);

        const std::string path = c.header == EngineVersion{} ? "IVENGINE.DLL"
                                 : c.privateCopy ? (tmp_ / "run0" / "IVENGINE.DLL").string()
                                                 : (sys_ / "IVENGINE.DLL").string();
        std::vector<std::string> loads;
        std::copy_if(Events().begin(), Events().end(), std::back_inserter(loads),
                     [](const std::string& event) { return event.rfind("load ", 0) == 0; });
        std::vector<std::string> expected;
        for (std::uint32_t flags : c.flags) {
            char shown[16];
            std::snprintf(shown, sizeof shown, " flags 0x%X", flags);
            expected.push_back("load " + path + shown);
        }
        EXPECT_EQ(loads, expected);

        const std::vector<std::string> lines = TraceLines();
        const std::string line = (c.loadFails ? "load FAILED: " : "load: ") + path + c.way;
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.rfind("load", 0) == 0;
        });
        ASSERT_NE(found, lines.end());
        // A failure names the last load's error: the fallback's, not the refusal's.
        EXPECT_EQ(*found, c.loadFails ? line + ", error 126: text of error 126" : line);
    }
}

// Runs started together all find no engine and all install; a run whose move fails on the copy
// another run put there goes on with that copy when it is at least as new as its own, and with a
// private copy of its own otherwise.
TEST_F(LaunchSequenceTest, InstallRacedByAnotherRun) {
    struct Case {
        const char* what;
        fs::path otherRuns;  // the engine the other run installs
        bool privateCopy;
    };
    const fs::path text = root_ / "text.dll";
    testing_support::WriteFileBytes(text, Bytes{'n', 'o', ' ', 'P', 'E'});
    const Case cases[] = {
        {"the same version", Engine("default"), false},
        {"a newer version", Engine("v3.3.0.0"), false},
        {"an older version", Engine("v3.1.65535.65535"), true},
        {"a file without a version", text, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(sys_);
        fs::create_directory(sys_);
        Write({{3, 2, 0, 0}, "RUN.COD", true, true});
        settings_.otherRunInstalls = c.otherRuns;
        settings_.engine.result = 5;
        const std::int32_t result = Run();
        settings_.otherRunInstalls.clear();
        ASSERT_FALSE(Events().empty());
        EXPECT_EQ(Events()[0], "other run installs IVENGINE.DLL");
        EXPECT_EQ(result, 5);
        ASSERT_GE(Events().size(), 3u);
        EXPECT_EQ(Events()[2], c.privateCopy ? LoadPrivate() : LoadInstalled());
        // Whatever happened, the other run's copy stays: this run's move never replaced it.
        EXPECT_EQ(testing_support::ReadFileBytes(sys_ / "IVENGINE.DLL"),
                  testing_support::ReadFileBytes(c.otherRuns));
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(sys_), fs::directory_iterator()),
                  std::vector<fs::path>{sys_ / "IVENGINE.DLL"});
        EXPECT_TRUE(TempIsEmpty());
    }
}

// A system directory that will not take the engine (a standard user's rights, or a copy in use)
// leaves the run a private copy in its own directory, loaded by that path and removed after the
// engine has been unloaded. An installed copy at least as new as the embedded one is used where
// it is, with no private copy.
TEST_F(LaunchSequenceTest, EngineTheSystemDirectoryRefusesRunsFromTheRunDirectory) {
    struct Case {
        const char* what;
        Installed installed;
        bool refuses;
        bool privateCopy;
    };
    const Case cases[] = {
        {"nothing installed, refused", Installed::Nothing, true, true},
        {"an older one, refused", Installed::Older, true, true},
        {"an older one marked read-only", Installed::OlderReadOnly, false, true},
        {"a file without a version, refused", Installed::NoVersion, true, true},
        {"nothing installed, the install succeeds", Installed::Nothing, false, false},
        {"an equal one, never replaced", Installed::Equal, true, false},
        {"a newer one, never replaced", Installed::Newer, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes before = ResetSystemDir(c.installed);
        Write({});
        settings_.systemDirRefuses = c.refuses;
        settings_.engine.result = 9;
        EXPECT_EQ(Run(), 9);
        std::vector<std::string> expected = {
            "exclude current directory",
            c.privateCopy ? LoadPrivate() : LoadInstalled(),
            "call RunIlvarcCodeEXE [\"" + ScriptPath() + "\" a b] null [" + program_.string() + "]",
            "delete RUN.COD",
            "unload",
            "delete IVENGINE.DLL",
            "rmdir",
        };
        if (!c.privateCopy) {
            expected.erase(expected.end() - 2);
        }
        // The refusal is met only when an install is tried at all.
        if (c.refuses && c.privateCopy) {
            expected.insert(expected.begin(), "system directory refuses IVENGINE.DLL");
        }
        EXPECT_EQ(Events(), expected);
        if (c.privateCopy) {
            EXPECT_EQ(recording::Recorder().loadedBytes, ENGINE);
        }
        const Bytes after = InstalledBytes();
        if (c.installed == Installed::Nothing && !c.refuses) {
            EXPECT_EQ(after, ENGINE);
        } else {
            EXPECT_EQ(after, before);
        }
        EXPECT_TRUE(TempIsEmpty());
        settings_.systemDirRefuses = false;
    }
}

// When the private copy cannot be made either, the run ends with the install's message and
// leaves the temp folder empty and the installed engine as it was. A script that the file system
// would put in the engine's place never replaces it.
TEST_F(LaunchSequenceTest, PrivateEngineFailures) {
    const std::string box = "box Error 16 ";
    struct Case {
        const char* what;
        Package package;
        bool damagedEngine;
        bool noTempFolder;
        bool loadFails;
        std::vector<std::string> expected;  // @ stands for the private engine's relative path
    };
    const std::string noInstall =
        box + "[Could not install engine!] loaded=no files: sys/IVENGINE.DLL";
    const std::string noScript =
        box + "[EXE does not contain script code!] loaded=no files: sys/IVENGINE.DLL @";
    const Case cases[] = {
        {"no engine record",
         {{3, 2, 0, 0}, "RUN.COD", true, false},
         false,
         false,
         false,
         {"rmdir", noInstall}},
        {"a damaged engine record", {}, true, false, false, {"rmdir", noInstall}},
        {"no run directory can be made",
         {},
         false,
         true,
         false,
         {"system directory refuses IVENGINE.DLL", noInstall}},
        {"a script named like the engine",
         {{3, 2, 0, 0}, "IVENGINE.DLL", true, true},
         false,
         false,
         false,
         {"system directory refuses IVENGINE.DLL", noScript, "delete IVENGINE.DLL", "rmdir"}},
        {"a script name that is no plain file name, refused before anything is written",
         {{3, 2, 0, 0}, "..", true, true},
         false,
         false,
         false,
         {box + "[EXE does not contain script code!] loaded=no files: sys/IVENGINE.DLL"}},
        {"the private copy cannot be loaded",
         {},
         false,
         false,
         true,
         {"system directory refuses IVENGINE.DLL", "exclude current directory", LoadPrivate(),
          box + "[Could not load engine!] loaded=no files: sys/IVENGINE.DLL @ tmp/run0/RUN.COD",
          "delete RUN.COD", "delete IVENGINE.DLL", "rmdir"}},
    };
    const std::string privateEngine = (fs::path("tmp") / "run0" / "IVENGINE.DLL").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes before = ResetSystemDir(Installed::Older);
        Write(c.package);
        if (c.damagedEngine) {
            // Inside the engine's stored bytes, the last record's: its CRC no longer matches.
            Bytes bytes = testing_support::ReadFileBytes(program_);
            bytes[bytes.size() - PAYLOAD_END_SIZE - 100] ^= 0x01;
            testing_support::WriteFileBytes(program_, bytes);
        }
        if (c.noTempFolder) {
            setup_.tempDir = (tmp_ / "missing").string();
        }
        settings_.systemDirRefuses = true;
        settings_.loadFails = c.loadFails;
        const std::int32_t result = Run();
        setup_.tempDir = tmp_.string();
        settings_.systemDirRefuses = false;
        settings_.loadFails = false;
        EXPECT_EQ(result, -1);
        std::vector<std::string> expected = c.expected;
        for (auto& e : expected) {
            const auto at = e.find('@');
            if (at != std::string::npos) {
                e.replace(at, 1, privateEngine);
            }
        }
        EXPECT_EQ(Events(), expected);
        EXPECT_EQ(InstalledBytes(), before);
        EXPECT_TRUE(TempIsEmpty());
    }
}

// A temp folder that start-up could not learn (the query failed or did not fit) ends the run
// before anything is installed, swept or created: no run directory lands in the current one.
TEST_F(LaunchSequenceTest, UnknownTempFolderWritesNothing) {
    const fs::path current = root_ / "current";
    fs::create_directory(current);
    struct ScopedCurrentPath {
        fs::path previous = fs::current_path();
        explicit ScopedCurrentPath(const fs::path& path) { fs::current_path(path); }
        ~ScopedCurrentPath() { fs::current_path(previous); }
    } inCurrent(current);
    for (const bool refuses : {false, true}) {
        SCOPED_TRACE(refuses ? "install refused" : "install possible");
        ResetSystemDir(Installed::Nothing);
        Write({});
        setup_.tempDir.clear();
        settings_.systemDirRefuses = refuses;
        EXPECT_EQ(Run(), -1);
        const std::vector<std::string> expected = {
            "box Error 16 [EXE does not contain script code!] loaded=no files:"};
        EXPECT_EQ(Events(), expected);
        EXPECT_TRUE(fs::is_empty(sys_));
        EXPECT_TRUE(fs::is_empty(current));
        setup_.tempDir = tmp_.string();
        settings_.systemDirRefuses = false;
    }
}

// The run directory holds more than the script: the reader's temporary file for each file written
// there ("~ivXXXXXXXX.tmp", 15 bytes) and perhaps the private engine. A temp folder too long for
// the longest of those names gets the script's box before anything is installed or written,
// however short the script's name.
TEST_F(LaunchSequenceTest, TempFolderTooLongForTheRunsOwnFiles) {
    // "IVR", two 8-digit numbers and a dash, then a separator and the 15 bytes, in 259.
    const std::size_t longest = 259 - (1 + 20 + 1 + 15);
    struct Case {
        const char* what;
        std::size_t tempLength;
        bool runs;
    };
    const Case cases[] = {
        {"the longest temp folder that holds them", longest, true},
        {"one byte longer", longest + 1, false},
    };
    Write({{3, 2, 0, 0}, "A.COD", true, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Folders down to the length asked for.
        fs::path temp = root_ / ("long" + std::to_string(c.tempLength));
        while (temp.string().size() < c.tempLength) {
            temp /= std::string(std::min<std::size_t>(100, c.tempLength - temp.string().size() - 1),
                                'd');
        }
        ASSERT_EQ(temp.string().size(), c.tempLength);
        fs::create_directories(temp);
        setup_.tempDir = temp.string();
        // An install would come first.
        const Bytes installed = ResetSystemDir(Installed::Older);
        settings_.engine.result = 7;
        const std::int32_t result = Run();
        EXPECT_EQ(result, c.runs ? 7 : -1);
        if (!c.runs) {
            const std::vector<std::string> expected = {
                "box Error 16 [EXE does not contain script code!] loaded=no files: "
                "sys/IVENGINE.DLL"};
            EXPECT_EQ(Events(), expected);
            EXPECT_EQ(InstalledBytes(), installed);
        }
        EXPECT_TRUE(fs::is_empty(temp));
    }
}

}  // namespace
}  // namespace launch_testing
