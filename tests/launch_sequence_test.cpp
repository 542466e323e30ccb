// The launch sequence over real packages and directories, with the process services recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine_cache.h"
#include "launcher.h"
#include "payload_writer.h"
#include "recording_process.h"
#include "script_name_cases.h"
#include "startup.h"
#include "test_support.h"

namespace {

using testing_support::Bytes;
namespace fs = std::filesystem;

const fs::path ENGINES = IVENGINE_DIR;

// The trace's words for a load by full path, and for the fallback.
constexpr char IMPORTS_BESIDE_ENGINE[] =
    "its imports from its folder and the system folder "
    "(LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)";
constexpr char IMPORTS_FIRST_BESIDE_ENGINE[] =
    "search flags refused, its imports from its folder first (LOAD_WITH_ALTERED_SEARCH_PATH)";

// A stand-in engine with a real version resource, of one variant.
fs::path Engine(const std::string& variant) {
    return ENGINES / variant / "IVENGINE.DLL";
}

const Bytes SCRIPT = testing_support::TextContent(3000, 21);
const Bytes ENGINE = testing_support::RandomContent(5000, 22);

struct Package {
    EngineVersion version{3, 2, 0, 0};
    std::string scriptName = "RUN.COD";
    bool withScript = true;
    bool withEngine = true;
};

class LaunchSequenceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(sys_);
        fs::create_directory(tmp_);
        settings_.watched = {sys_, tmp_};
        g_modulePath = program_.string();
        g_systemDir = sys_.string();
        g_tempDir = tmp_.string();
        g_commandTail = "a b";
        // As start-up learns it from the recorder's token: a standard user's.
        g_elevated = false;
    }

    void Write(const Package& p) {
        PayloadHeader header;
        header.engineVersion = p.version;
        std::vector<PayloadRecord> records;
        if (p.withScript) {
            records.push_back({"SCRIPT.COD", 1600000000, SCRIPT});
        }
        if (p.withEngine) {
            records.push_back({"IVENGINE.DLL", 1600000000, ENGINE});
        }
        auto bytes = BuildPackage(Bytes(512, 0x4D), header, records);
        ASSERT_TRUE(bytes.has_value());
        // The writer refuses names without a NUL; the launcher must cope with them anyway.
        auto name = bytes->end() - static_cast<std::ptrdiff_t>(SCRIPT_NAME_FIELD_SIZE);
        std::fill(name, bytes->end(), 0);
        std::copy_n(p.scriptName.begin(), std::min(p.scriptName.size(), SCRIPT_NAME_FIELD_SIZE),
                    name);
        testing_support::WriteFileBytes(program_, *bytes);
    }

    std::int32_t Run() {
        recording::Reset(settings_);
        return RunLauncher();
    }

    const std::vector<std::string>& Events() const { return recording::Recorder().events; }

    std::string ScriptPath() const { return (tmp_ / "run0" / "RUN.COD").string(); }

    // A load by full path: the engine's imports from its folder and the system directory.
    std::string LoadInstalled() const {
        return "load " + (sys_ / "IVENGINE.DLL").string() + " flags 0x900";
    }

    std::string LoadPrivate() const {
        return "load " + (tmp_ / "run0" / "IVENGINE.DLL").string() + " flags 0x900";
    }

    enum class Installed { Nothing, Older, OlderReadOnly, NoVersion, Equal, Newer, Directory };

    // An empty system directory given the engine file of the case; returns its bytes.
    Bytes ResetSystemDir(Installed installed) {
        fs::remove_all(sys_);
        fs::create_directory(sys_);
        const fs::path file = sys_ / "IVENGINE.DLL";
        switch (installed) {
            case Installed::Nothing:
                return {};
            case Installed::Older:
                fs::copy_file(Engine("v3.1.65535.65535"), file);
                break;
            case Installed::OlderReadOnly:
                fs::copy_file(Engine("v3.1.65535.65535"), file);
                fs::permissions(
                    file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
                break;
            case Installed::NoVersion:
                testing_support::WriteFileBytes(file, Bytes{'t', 'e', 'x', 't'});
                break;
            case Installed::Equal:
                fs::copy_file(Engine("default"), file);
                break;
            case Installed::Newer:
                fs::copy_file(Engine("v3.3.0.0"), file);
                break;
            case Installed::Directory:
                fs::create_directory(file);
                return {};
        }
        return testing_support::ReadFileBytes(file);
    }

    Bytes InstalledBytes() const {
        const fs::path file = sys_ / "IVENGINE.DLL";
        return fs::is_regular_file(file) ? testing_support::ReadFileBytes(file) : Bytes{};
    }

    bool TempIsEmpty() const { return fs::is_empty(tmp_); }

    // Start-up's queries give the fixture's paths, as the ANSI queries would.
    void SetStartUpPaths() {
        settings_.modulePath = program_.string();
        settings_.moduleResult = static_cast<std::uint32_t>(settings_.modulePath.size());
        settings_.tempPath = tmp_.string();
        settings_.tempResult = static_cast<std::uint32_t>(settings_.tempPath.size());
        settings_.systemDir = sys_.string();
        settings_.systemResult = static_cast<std::uint32_t>(settings_.systemDir.size());
        settings_.commandLine = "prog.exe a b";
    }

    // The trace's lines from the byte at skip, without their ends; each must start with the
    // process and the time, which are cut off.
    std::vector<std::string> TraceLines(std::streamoff skip = 0) const {
        std::vector<std::string> lines;
        std::ifstream in(trace_, std::ios::binary);
        in.seekg(skip);
        const std::regex head(R"(\[4242 \+[0-9]+\.[0-9] ms\] (.*)\r)");
        std::string line;
        while (std::getline(in, line)) {
            std::smatch match;
            if (std::regex_match(line, match, head)) {
                lines.push_back(match[1]);
            } else {
                ADD_FAILURE() << "not a trace line: " << line;
            }
        }
        return lines;
    }

    testing_support::ScratchDir root_;
    fs::path sys_ = root_ / "sys";
    fs::path tmp_ = root_ / "tmp";
    fs::path program_ = root_ / "prog.exe";
    fs::path trace_ = root_ / "trace.txt";
    recording::Settings settings_;
};

TEST_F(LaunchSequenceTest, NormalRunInstallsCallsCleansUpAndReturnsTheEngineResult) {
    Write({});
    settings_.engine.result = 7;
    EXPECT_EQ(Run(), 7);
    const std::vector<std::string> expected = {
        "exclude current directory",
        LoadInstalled(),
        "find RunIlvarcCodeEXE",
        "find RunIlvarcCode",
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
        g_commandTail = c.tail;
        EXPECT_EQ(Run(), c.expectedResult);
        std::string call = c.expectedCall;
        call.replace(call.find('@'), 1, "\"" + ScriptPath() + "\"");
        ASSERT_GE(Events().size(), 5u);
        EXPECT_EQ(Events()[4], call);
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
         {"exclude current directory", LoadInstalled(), "find RunIlvarcCodeEXE",
          "find RunIlvarcCode",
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

TEST_F(LaunchSequenceTest, StartUpFillsThePathsAndReturnsTheRunResult) {
    Write({{0, 0, 0, 0}, "RUN.COD", true, false});
    settings_.modulePath = program_.string() + "\\";
    settings_.moduleResult = static_cast<std::uint32_t>(settings_.modulePath.size());
    settings_.tempPath = tmp_.string() + "\\\\";
    settings_.tempResult = static_cast<std::uint32_t>(settings_.tempPath.size());
    settings_.systemDir = sys_.string();
    settings_.systemResult = static_cast<std::uint32_t>(settings_.systemDir.size());
    settings_.commandLine = "\"C:\\Program Files\\prog.exe\"  one \"two\"  ";
    settings_.engine.result = 42;
    recording::Reset(settings_);
    // The module path keeps its backslash, so it names no file here: no payload.
    EXPECT_EQ(StartLauncher(nullptr), -1);
    EXPECT_EQ(g_modulePath, program_.string() + "\\");
    EXPECT_EQ(g_tempDir, tmp_.string());
    EXPECT_EQ(g_systemDir, sys_.string());
    EXPECT_EQ(g_commandTail, "one \"two\"  ");

    settings_.modulePath = program_.string();
    settings_.moduleResult = static_cast<std::uint32_t>(settings_.modulePath.size());
    recording::Reset(settings_);
    EXPECT_EQ(StartLauncher(nullptr), 42);
}

TEST_F(LaunchSequenceTest, FailedOrOverlongQueriesGiveEmptyStrings) {
    settings_.modulePath = "C:\\partial";
    settings_.moduleResult = 260;  // did not fit
    settings_.tempPath = "C:\\stale";
    settings_.tempResult = 0;  // failed
    settings_.systemDir = "C:\\\\";
    settings_.systemResult = 4;
    recording::Reset(settings_);
    EXPECT_EQ(StartLauncher(nullptr), -1);
    EXPECT_EQ(g_modulePath, "");
    EXPECT_EQ(g_tempDir, "");
    EXPECT_EQ(g_systemDir, "C:\\");
}

// Trailing backslashes go, but for the one that makes a drive's root the root: "C:" alone names
// drive C's current folder, where the run directory would be made and swept.
TEST_F(LaunchSequenceTest, StartUpStripsTrailingBackslashesButARootKeepsItsOwn) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\TEMP\\", "C:\\TEMP"}, {"C:\\TEMP\\\\", "C:\\TEMP"}, {"C:\\TEMP", "C:\\TEMP"},
        {"C:\\", "C:\\"},           {"C:\\\\", "C:\\"},           {"\\", ""},
    };
    for (const auto& [queried, stored] : cases) {
        SCOPED_TRACE(queried);
        settings_.tempPath = queried;
        settings_.tempResult = static_cast<std::uint32_t>(queried.size());
        settings_.systemDir = queried;
        settings_.systemResult = static_cast<std::uint32_t>(queried.size());
        recording::Reset(settings_);
        StartLauncher(nullptr);
        EXPECT_EQ(g_tempDir, stored);
        EXPECT_EQ(g_systemDir, stored);
    }
}

TEST_F(LaunchSequenceTest, OutOfMemoryIsReportedOnce) {
    Write({{0, 0, 0, 0}, "RUN.COD", true, false});
    settings_.modulePath = program_.string();
    settings_.moduleResult = static_cast<std::uint32_t>(settings_.modulePath.size());
    settings_.tempPath = tmp_.string();
    settings_.tempResult = static_cast<std::uint32_t>(settings_.tempPath.size());
    settings_.loadRunsOutOfMemory = true;
    recording::Reset(settings_);
    // The new-handler ends the process; the events go to stderr on the way out.
    EXPECT_EXIT(
        {
            std::atexit([] {
                for (const std::string& event : recording::Recorder().events) {
                    std::fprintf(stderr, "%s\n", event.c_str());
                }
            });
            StartLauncher(nullptr);
        },
        testing::ExitedWithCode(255),
        "load IVENGINE.DLL flags 0x0\nbox Error 16 \\[Out of memory!\\][^\n]*\n$");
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
            "find RunIlvarcCodeEXE",
            "find RunIlvarcCode",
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
            g_tempDir = (tmp_ / "missing").string();
        }
        settings_.systemDirRefuses = true;
        settings_.loadFails = c.loadFails;
        const std::int32_t result = Run();
        g_tempDir = tmp_.string();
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
        g_tempDir.clear();
        settings_.systemDirRefuses = refuses;
        EXPECT_EQ(Run(), -1);
        const std::vector<std::string> expected = {
            "box Error 16 [EXE does not contain script code!] loaded=no files:"};
        EXPECT_EQ(Events(), expected);
        EXPECT_TRUE(fs::is_empty(sys_));
        EXPECT_TRUE(fs::is_empty(current));
        g_tempDir = tmp_.string();
        settings_.systemDirRefuses = false;
    }
}

// A path the ANSI code page cannot hold comes in its short form; any other exactly as the ANSI
// query gives it. Each case is the module path; the temp path is the same with a backslash. The
// trace tells which form each came in.
TEST_F(LaunchSequenceTest, StartUpPathsForTheAnsiCalls) {
    constexpr std::uint32_t LENGTH = UINT32_MAX;  // the wide query gives the path's length
    const std::wstring cyrillic =
        L"C:\\Users\\\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440";
    struct Case {
        const char* what;
        std::wstring wide;
        std::uint32_t wideResult;
        const wchar_t* shortForm;  // null: the path is its own short form; L"": the query fails
        std::string ansi;          // what the ANSI query gives
        std::string expected;
        const char* form;  // as the trace names it
    };
    const char* const LONG = "long form";
    const char* const SHORT = "short 8.3 form: the long one does not fit the ANSI code page";
    const char* const ANSI = "ANSI query";
    const Case cases[] = {
        {"ASCII", L"C:\\Users\\ann\\prog", LENGTH, L"C:\\Users\\ann\\PROG~1",
         "C:\\Users\\ann\\prog", "C:\\Users\\ann\\prog", LONG},
        {"bytes from 0x80 to 0xFF that the code page holds", L"C:\\Users\\Ren\u00e9\\M\u00fcll",
         LENGTH, L"C:\\Users\\RENE~1\\MLL~1", "C:\\Users\\Ren\xe9\\M\xfcll",
         "C:\\Users\\Ren\xe9\\M\xfcll", LONG},
        {"characters outside the code page", cyrillic, LENGTH, L"C:\\Users\\8F3B~1",
         "C:\\Users\\?????? ???", "C:\\Users\\8F3B~1", SHORT},
        {"outside, no short form (8.3 names off)", cyrillic, LENGTH, nullptr,
         "C:\\Users\\?????? ???", "C:\\Users\\?????? ???", ANSI},
        {"outside, the short query fails", cyrillic, LENGTH, L"", "C:\\Users\\?????? ???",
         "C:\\Users\\?????? ???", ANSI},
        {"outside, a short form outside too", cyrillic, LENGTH, L"C:\\Users\\\u041f~1",
         "C:\\Users\\?????? ???", "C:\\Users\\?????? ???", ANSI},
        {"the wide query fails", cyrillic, 0, L"C:\\Users\\8F3B~1", "C:\\Users\\?????? ???",
         "C:\\Users\\?????? ???", ANSI},
        {"the wide query does not fit", cyrillic, 260, L"C:\\Users\\8F3B~1",
         "C:\\Users\\?????? ???", "C:\\Users\\?????? ???", ANSI},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring wideTemp = c.wide + L"\\";
        settings_.wideModulePath = c.wide;
        settings_.wideModuleResult =
            c.wideResult == LENGTH ? static_cast<std::uint32_t>(c.wide.size()) : c.wideResult;
        settings_.wideTempPath = wideTemp;
        settings_.wideTempResult =
            c.wideResult == LENGTH ? static_cast<std::uint32_t>(wideTemp.size()) : c.wideResult;
        settings_.shortForms.clear();
        if (c.shortForm != nullptr) {
            const std::wstring form = c.shortForm;
            settings_.shortForms[c.wide] = form;
            settings_.shortForms[wideTemp] = form.empty() ? form : form + L"\\";
        }
        settings_.modulePath = c.ansi;
        settings_.moduleResult = static_cast<std::uint32_t>(c.ansi.size());
        settings_.tempPath = c.ansi + "\\";
        settings_.tempResult = static_cast<std::uint32_t>(c.ansi.size() + 1);
        settings_.environment["IVLAUNCH_TRACE"] = trace_.string();
        fs::remove(trace_);
        recording::Reset(settings_);
        EXPECT_EQ(StartLauncher(nullptr), -1);  // no program there
        EXPECT_EQ(g_modulePath, c.expected);
        EXPECT_EQ(g_tempDir, c.expected);
        const std::vector<std::string> lines = TraceLines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[1], "program: " + c.expected + " (" + c.form + ")");
        EXPECT_EQ(lines[2], "temp folder: " + c.expected + " (" + c.form + ")");
    }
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

// Where the system directory refuses the engine, the user's cached copy serves: used as it is
// when its bytes are the embedded engine's, written once when missing, replaced when damaged or
// not a regular file, and given up for a private copy when it can be neither used nor replaced.
// Writing a new engine removes the oldest written ones beyond three, never one in use.
TEST_F(LaunchSequenceTest, EngineCacheServesRunsThatCannotInstall) {
    enum class Setup {
        Nothing,
        Same,
        Forged,
        Truncated,
        OneByte,
        Link,
        FolderLink,
        Raced,
        RacedDamaged,
        RacedSwept,
        Unwritable,
        EnginesIsAFile,
        DamagedInUse,
        ThreeOthers,
        ThreeOthersOldestInUse,
        NoAppData,
        TurnHeldElsewhere,
    };
    enum class Left { Engine, Before, Nothing };  // what the cached file holds afterwards
    struct Case {
        const char* what;
        Setup setup;
        bool fromCache;  // else a private copy in the run directory
        bool written;    // this run put a new file in the copy's place
        Left left;
        std::set<std::string> othersLeft;  // cache folders other than the run's
        const char* traced;                // what the trace says of the copy that ran
    };
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08X",
                  static_cast<unsigned>(crc32(0, ENGINE.data(), static_cast<uInt>(ENGINE.size()))));
    const std::string name = std::string("3.2.0.0-") + crc;
    const fs::path appData = root_ / "appdata";
    const fs::path engines = appData / "Ilvarc" / "Engines";
    const fs::path folder = engines / name;
    const fs::path cached = folder / "IVENGINE.DLL";
    const fs::path elsewhere = root_ / "elsewhere";
    Bytes truncated(ENGINE.begin(), ENGINE.end() - 1);
    Bytes flipped = ENGINE;
    flipped[2500] ^= 0x10;
    // Another engine of the same size and CRC-32: the installed engine is trusted on as little.
    Bytes forged = flipped;
    testing_support::ForgeCrc32(forged, 100, testing_support::Crc32(ENGINE));
    ASSERT_EQ(testing_support::Crc32(forged), testing_support::Crc32(ENGINE));
    // Written in this order, the first longest ago; the version does not count.
    const std::string others[] = {"3.1.0.1-00000002", "3.0.0.0-00000003", "3.1.0.0-00000001"};
    const Case cases[] = {
        {"hit", Setup::Same, true, false, Left::Engine, {}, "hit"},
        {"other bytes of the same size and CRC-32: a hit",
         Setup::Forged,
         true,
         false,
         Left::Before,
         {},
         "hit"},
        {"miss", Setup::Nothing, true, true, Left::Engine, {}, "written"},
        {"damaged: one byte short", Setup::Truncated, true, true, Left::Engine, {}, "repaired"},
        {"damaged: one byte changed", Setup::OneByte, true, true, Left::Engine, {}, "repaired"},
        {"a link in place of the copy", Setup::Link, true, true, Left::Engine, {}, "repaired"},
        {"a link in place of the folder",
         Setup::FolderLink,
         false,
         false,
         Left::Engine,
         {},
         "fallback"},
        {"race lost to a good copy", Setup::Raced, true, true, Left::Engine, {}, "race lost"},
        {"race lost to a run that removed this run's closed file before its move",
         Setup::RacedSwept,
         true,
         true,
         Left::Engine,
         {},
         "race lost"},
        {"race lost to a damaged copy",
         Setup::RacedDamaged,
         false,
         true,
         Left::Before,
         {},
         "fallback"},
        {"unwritable folder", Setup::Unwritable, false, false, Left::Nothing, {}, "fallback"},
        {"a file in place of a folder",
         Setup::EnginesIsAFile,
         false,
         false,
         Left::Nothing,
         {},
         "fallback"},
        {"a damaged copy in use", Setup::DamagedInUse, false, false, Left::Before, {}, "fallback"},
        {"a fourth engine",
         Setup::ThreeOthers,
         true,
         true,
         Left::Engine,
         {others[1], others[2]},
         "written"},
        {"a fourth engine, the oldest in use",
         Setup::ThreeOthersOldestInUse,
         true,
         true,
         Left::Engine,
         {others[0], others[2]},
         "written"},
        {"no local application data folder",
         Setup::NoAppData,
         false,
         false,
         Left::Nothing,
         {},
         "fallback"},
        {"the turn held for ever by another program",
         Setup::TurnHeldElsewhere,
         true,
         true,
         Left::Engine,
         {},
         "written"},
    };
    const auto identity = [](const fs::path& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetSystemDir(Installed::Nothing);
        Write({});
        fs::remove_all(appData);
        fs::remove_all(elsewhere);
        fs::create_directories(folder);
        fs::create_directories(elsewhere);
        settings_ = recording::Settings{};
        settings_.watched = {sys_, tmp_};
        SetStartUpPaths();
        settings_.environment["IVLAUNCH_TRACE"] = trace_.string();
        fs::remove(trace_);
        settings_.systemDirRefuses = true;
        settings_.engine.result = 9;
        settings_.environment["LOCALAPPDATA"] = appData.string();
        Bytes before;
        switch (c.setup) {
            case Setup::Nothing:
                break;
            case Setup::Same:
                before = ENGINE;
                break;
            case Setup::Forged:
                before = forged;
                break;
            case Setup::Truncated:
                before = truncated;
                break;
            case Setup::OneByte:
            case Setup::DamagedInUse:
                before = flipped;
                settings_.inUse = {c.setup == Setup::DamagedInUse ? cached : fs::path()};
                break;
            case Setup::Link:
                testing_support::WriteFileBytes(elsewhere / "IVENGINE.DLL", ENGINE);
                fs::create_symlink(elsewhere / "IVENGINE.DLL", cached);
                break;
            case Setup::FolderLink:
                fs::remove(folder);
                testing_support::WriteFileBytes(elsewhere / "IVENGINE.DLL", ENGINE);
                fs::create_directory_symlink(elsewhere, folder);
                break;
            case Setup::Raced:
            case Setup::RacedDamaged:
            case Setup::RacedSwept:
                settings_.otherRunCaches = root_ / "other.dll";
                settings_.otherRunSweeps = c.setup == Setup::RacedSwept;
                before = c.setup == Setup::RacedDamaged ? flipped : ENGINE;
                testing_support::WriteFileBytes(settings_.otherRunCaches, before);
                break;
            case Setup::Unwritable:
                settings_.unwritable = folder;
                break;
            case Setup::EnginesIsAFile:
                fs::remove_all(engines);
                testing_support::WriteFileBytes(engines, Bytes{'x'});
                break;
            case Setup::ThreeOthers:
            case Setup::ThreeOthersOldestInUse: {
                fs::remove(folder);
                auto time = fs::file_time_type::clock::now() - std::chrono::hours(72);
                for (const std::string& other : others) {
                    fs::create_directories(engines / other);
                    testing_support::WriteFileBytes(engines / other / "IVENGINE.DLL", ENGINE);
                    fs::last_write_time(engines / other, time += std::chrono::hours(1));
                }
                // Neither a cache folder nor a file in the folder counts, or ever goes.
                fs::create_directory(engines / "Notes");
                testing_support::WriteFileBytes(engines / "readme.txt", Bytes{'x'});
                if (c.setup == Setup::ThreeOthersOldestInUse) {
                    settings_.inUse = {engines / others[0] / "IVENGINE.DLL"};
                }
                break;
            }
            case Setup::NoAppData:
                settings_.environment.erase("LOCALAPPDATA");
                break;
            case Setup::TurnHeldElsewhere:
                settings_.cacheTurnHeldElsewhere = true;
                break;
        }
        if (settings_.otherRunCaches.empty() && !before.empty()) {
            testing_support::WriteFileBytes(cached, before);
        }
        const auto identityBefore = identity(cached);

        recording::Reset(settings_);
        EXPECT_EQ(StartLauncher(nullptr), 9);
        const auto& recorder = recording::Recorder();
        EXPECT_EQ(recorder.loadedName,
                  c.fromCache ? cached.string() : (tmp_ / "run0" / "IVENGINE.DLL").string());
        EXPECT_EQ(recorder.loadedBytes, c.setup == Setup::Forged ? forged : ENGINE);
        EXPECT_TRUE(recorder.loadedWhileHeld);
        EXPECT_TRUE(recorder.held.empty());
        // The copy is checked in the run's turn, given back before the load; without a turn to
        // be had, the run goes on all the same.
        const bool turnElsewhere = c.setup == Setup::TurnHeldElsewhere;
        EXPECT_EQ(recorder.cacheTurns, turnElsewhere ? 0 : 1);
        EXPECT_FALSE(recorder.inCacheTurn);
        EXPECT_EQ(recorder.cacheHeldOutsideTurn, turnElsewhere);
        EXPECT_FALSE(recorder.loadedInCacheTurn);
        const std::vector<std::string> lines = TraceLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "engine cache: waiting for another run"),
                  turnElsewhere ? 1 : 0)
            << ::testing::PrintToString(lines);
        const std::string traced = std::string("engine cache: ") + c.traced;
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.rfind(traced, 0) == 0; }),
            1)
            << ::testing::PrintToString(lines);
        if (c.left == Left::Nothing) {
            EXPECT_FALSE(fs::exists(cached));
        } else {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cached)));
            EXPECT_EQ(testing_support::ReadFileBytes(cached),
                      c.left == Left::Engine ? ENGINE : before);
        }
        if (identityBefore != 0) {
            EXPECT_EQ(identity(cached) != identityBefore, c.written);
        }
        if (fs::is_directory(engines)) {
            std::set<std::string> left;
            for (const auto& entry : fs::directory_iterator(engines)) {
                left.insert(entry.path().filename().string());
            }
            left.erase(name);
            if (c.setup == Setup::ThreeOthers || c.setup == Setup::ThreeOthersOldestInUse) {
                EXPECT_TRUE(left.erase("Notes") == 1 && left.erase("readme.txt") == 1);
            }
            EXPECT_EQ(left, c.othersLeft);
        }
        // Only the copy itself stays in its folder; the other run's link target is untouched.
        if (fs::is_directory(fs::symlink_status(folder))) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                EXPECT_EQ(entry.path().filename(), "IVENGINE.DLL");
            }
        }
        if (c.setup == Setup::Link || c.setup == Setup::FolderLink) {
            EXPECT_EQ(testing_support::ReadFileBytes(elsewhere / "IVENGINE.DLL"), ENGINE);
        }
        EXPECT_TRUE(TempIsEmpty());
    }
}

}  // namespace

// A run served from the user's cache that fails later releases the copy, removes its own run
// directory and nothing else: the cached copy serves the next run.
TEST_F(LaunchSequenceTest, FailuresAfterTheCachedEngineLeaveTheCacheAsItWas) {
    const std::string box = "box Error 16 ";
    const std::string script = (fs::path("tmp") / "run0" / "RUN.COD").string();
    struct Case {
        const char* what;
        Package package;
        bool loadFails;
        std::vector<std::string> expected;  // after the refusal
    };
    const Case cases[] = {
        {"no script record",
         {{3, 2, 0, 0}, "RUN.COD", false, true},
         false,
         {box + "[EXE does not contain script code!] loaded=no files:", "rmdir"}},
        {"the cached copy cannot be loaded",
         {},
         true,
         {"exclude current directory", "@load",
          box + "[Could not load engine!] loaded=no files: " + script, "delete RUN.COD", "rmdir"}},
    };
    const fs::path appData = root_ / "appdata";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetSystemDir(Installed::Nothing);
        fs::remove_all(appData);
        fs::create_directory(appData);
        Write(c.package);
        settings_.systemDirRefuses = true;
        settings_.loadFails = c.loadFails;
        settings_.environment["LOCALAPPDATA"] = appData.string();
        EXPECT_EQ(Run(), -1);
        std::vector<fs::path> cached;
        for (const auto& entry : fs::recursive_directory_iterator(appData)) {
            if (entry.is_regular_file()) {
                cached.push_back(entry.path());
            }
        }
        ASSERT_EQ(cached.size(), 1u);
        EXPECT_EQ(cached[0].filename(), "IVENGINE.DLL");
        EXPECT_EQ(testing_support::ReadFileBytes(cached[0]), ENGINE);
        std::vector<std::string> expected = {"system directory refuses IVENGINE.DLL"};
        for (const std::string& event : c.expected) {
            expected.push_back(event == "@load" ? "load " + cached[0].string() + " flags 0x900"
                                                : event);
        }
        EXPECT_EQ(Events(), expected);
        EXPECT_TRUE(recording::Recorder().held.empty());
        EXPECT_TRUE(TempIsEmpty());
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
        g_tempDir = temp.string();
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

// Writing a new engine into the cache removes the oldest engines until three are left: only
// folders the cache made, named exactly as it names them, each tried at most once, from one
// listing, and never more than a few in one run.
TEST_F(LaunchSequenceTest, TrimmingTheCache) {
    const fs::path appData = root_ / "appdata";
    const fs::path engines = appData / "Ilvarc" / "Engines";
    // Three engines of the cache's, oldest first.
    const std::vector<std::string> three = {"3.1.0.1-00000002", "3.0.0.0-00000003",
                                            "65535.0.0.0-0000000F"};
    // Names the cache never gives, each older than any engine: none counts, or ever goes.
    const std::vector<std::string> foreign = {
        "My notes-20240101",    "3.1.0.0-0000000a",  "03.1.0.0-00000001", "3.1.0.0-0000001",
        "3.1.0.65536-00000001", "3.1.0.0-00000001-", "3.1.0-00000001",    "3.1.0.0.0-00000001"};
    std::vector<std::string> many;
    for (int i = 0; i < 30; ++i) {
        many.push_back("1.0.0." + std::to_string(i) + "-00000000");
    }
    struct Case {
        const char* what;
        std::vector<std::string> foreign;  // oldest of all
        std::vector<std::string> engines;  // the cache's, oldest first
        bool inUse;                        // every engine's copy is loaded by another program
        bool deletePending;                // the oldest counts as removed but stays listed
        std::vector<std::string> tried;
        std::set<std::string> left;  // cache folders but the run's own
    };
    const Case cases[] = {
        {"a fourth engine", {}, three, false, false, {three[0]}, {three[1], three[2]}},
        {"names the cache never gives",
         foreign,
         three,
         false,
         false,
         {three[0]},
         {three[1], three[2]}},
        {"the oldest stays listed once removed",
         {},
         three,
         false,
         true,
         {three[0]},
         {three[0], three[1], three[2]}},
        {"thirty in use",
         {},
         many,
         true,
         false,
         std::vector<std::string>(many.begin(), many.begin() + MAX_REMOVALS_TRIED),
         std::set<std::string>(many.begin(), many.end())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetSystemDir(Installed::Nothing);
        Write({});
        fs::remove_all(appData);
        settings_ = recording::Settings{};
        settings_.watched = {sys_, tmp_};
        settings_.systemDirRefuses = true;
        settings_.engine.result = 9;
        settings_.environment["LOCALAPPDATA"] = appData.string();
        auto time = fs::file_time_type::clock::now() - std::chrono::hours(1000);
        for (const std::string& name : c.foreign) {
            fs::create_directories(engines / name);
            testing_support::WriteFileBytes(engines / name / "diary.txt", Bytes{'x'});
            fs::last_write_time(engines / name, time += std::chrono::hours(1));
        }
        for (const std::string& name : c.engines) {
            fs::create_directories(engines / name);
            testing_support::WriteFileBytes(engines / name / "IVENGINE.DLL", ENGINE);
            fs::last_write_time(engines / name, time += std::chrono::hours(1));
            if (c.inUse) {
                settings_.inUse.insert(engines / name / "IVENGINE.DLL");
            }
        }
        if (c.deletePending) {
            settings_.deletePending = {engines / c.engines[0]};
        }
        EXPECT_EQ(Run(), 9);
        const auto& recorder = recording::Recorder();
        EXPECT_EQ(recorder.folderListings, 1);
        EXPECT_EQ(recorder.removalsTried, c.tried);
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(engines)) {
            left.insert(entry.path().filename().string());
        }
        EXPECT_EQ(left.erase(fs::path(recorder.loadedName).parent_path().filename().string()), 1u);
        for (const std::string& name : c.foreign) {
            EXPECT_TRUE(fs::exists(engines / name / "diary.txt")) << name;
            left.erase(name);
        }
        EXPECT_EQ(left, c.left);
    }
}

// A run killed while it wrote an engine file left the reader's temporary file beside it. A later
// run that writes into that folder (the system directory or the engine's folder in the cache)
// removes such files that nobody holds; one in use stays, and so does anything of another name.
// A run that writes nothing there leaves the folder alone.
TEST_F(LaunchSequenceTest, LeftoversOfEndedRunsGoWhenARunWritesThere) {
    const fs::path appData = root_ / "appdata";
    const fs::path folder =
        appData / "Ilvarc" / "Engines" / ("3.2.0.0-" + [] {
            char crc[9];
            std::snprintf(crc, sizeof crc, "%08X",
                          static_cast<unsigned>(testing_support::Crc32(ENGINE)));
            return std::string(crc);
        }());
    const std::string left = "~iv0123abcd.tmp";
    const std::string held = "~iv89abcdef.tmp";
    const std::vector<std::string> others = {"~iv0123abcd.tmp.bak", "~IV0123ABCD.TMP",
                                             "~iv0123abcg.tmp", "~iv0123abc.tmp"};
    enum class Where { SystemDir, Cache };
    struct Case {
        const char* what;
        Installed installed;
        bool refuses;  // the system directory takes no file
        Bytes cached;  // the copy in the cache, if any
        Where swept;   // where the leftovers are
        bool removed;
    };
    Bytes damaged = ENGINE;
    damaged[10] ^= 1;
    const Case cases[] = {
        {"an install", Installed::Older, false, {}, Where::SystemDir, true},
        {"no install needed", Installed::Equal, false, {}, Where::SystemDir, false},
        {"a refused install", Installed::Older, true, {}, Where::SystemDir, false},
        {"a copy written into the cache", Installed::Older, true, {}, Where::Cache, true},
        {"a copy repaired in the cache", Installed::Older, true, damaged, Where::Cache, true},
        {"a copy found in the cache", Installed::Older, true, ENGINE, Where::Cache, false},
    };
    Write({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetSystemDir(c.installed);
        fs::remove_all(appData);
        fs::create_directories(folder);
        if (!c.cached.empty()) {
            testing_support::WriteFileBytes(folder / "IVENGINE.DLL", c.cached);
        }
        const fs::path dir = c.swept == Where::SystemDir ? sys_ : folder;
        for (const std::string& name : others) {
            testing_support::WriteFileBytes(dir / name, Bytes{'x'});
        }
        testing_support::WriteFileBytes(dir / left, Bytes{'x'});
        testing_support::WriteFileBytes(dir / held, Bytes{'x'});
        settings_.inUse = {dir / held};
        settings_.systemDirRefuses = c.refuses;
        settings_.environment["LOCALAPPDATA"] = appData.string();
        settings_.engine.result = 9;
        EXPECT_EQ(Run(), 9);
        EXPECT_EQ(fs::exists(dir / left), !c.removed);
        EXPECT_TRUE(fs::exists(dir / held));
        for (const std::string& name : others) {
            EXPECT_TRUE(fs::exists(dir / name)) << name;
        }
        const auto& sweeps = recording::Recorder().tempSweeps;
        EXPECT_EQ(std::count(sweeps.begin(), sweeps.end(), dir.string()), c.removed ? 1 : 0);
        for (const std::string& name : others) {
            fs::remove(dir / name);
        }
        fs::remove(dir / left);
        fs::remove(dir / held);
    }
}
