// The shipped launcher end to end: packaged with ivpack, started with exact command lines, its
// error boxes answered, the engine in the system directory set up per case.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace launcher_e2e;
using testing_support::Bytes;

// Each case makes a program that fails before the engine runs. It must show exactly one "Error"
// box with an icon and end with the case's exit code. Once the box is answered, no temp file or
// run directory may remain, and an installed engine must stay byte for byte as it was.
TEST_F(LauncherEndToEnd, FailureTable) {
    const std::string noPayload = (dir_ / "plain.exe").string();
    // A plain copy of the launcher carries no payload at all, which is the first case's input.
    ASSERT_TRUE(CopyFileA(LAUNCHER.c_str(), noPayload.c_str(), FALSE));
    struct Case {
        const char* what;
        std::string program;
        std::string installed;
        std::string message;
        std::uint32_t exitCode;
        bool scriptWhileBoxOpen;
    };
    const Case cases[] = {
        {"no payload", noPayload, "", "EXE is not an Ilvarc script!", 0xFFFFFFFF, false},
        {"engine needed but not in the payload",
         Pack(Options("exit 0", "RUN.COD", "", "3.2.0.1"), "noengine.exe"), "default",
         "Could not install engine!", 0xFFFFFFFF, false},
        {"no script record", (dir_ / "noscript.exe").string(), "",
         "EXE does not contain script code!", 0xFFFFFFFF, false},
        {"engine cannot be loaded", Pack(Options("exit 0", "RUN.COD", "", "0.0.0.0"), "noload.exe"),
         "", "Could not load engine!", 0xFFFFFFFF, true},
        {"engine without entries",
         Pack(Options("exit 9", "RUN.COD", "no-entries"), "noentries.exe"), "",
         "Error loading engine!", 0, true},
    };
    {
        // ivpack always writes a script record; rename it so that none is called SCRIPT.COD.
        const std::string src = (dir_ / "engine-only.src").string();
        // The source's content does not matter: the run is refused on the record's name before any
        // script is read.
        std::ofstream(src) << "x";
        // This fills in cases[2], the "no script record" entry, so the table's order must keep
        // that case third.
        const std::string command = Quote(IVPACK) + " build -o " + Quote(cases[2].program) +
                                    " --launcher " + Quote(LAUNCHER) + " --script " + Quote(src) +
                                    " --engine " + Quote(Engine("default"));
        ASSERT_EQ(RunConsole(command), 0u);
        Bytes bytes = testing_support::ReadFileBytes(cases[2].program);
        const std::string needle = "SCRIPT.COD";
        // The last one: the launcher's own code holds the name too.
        auto at = std::find_end(bytes.begin(), bytes.end(), needle.begin(), needle.end());
        // Without a match the patch below would have nothing to rename, and the case would test a
        // normal package.
        ASSERT_NE(at, bytes.end());
        *at = 'X';
        // Writing back the same length keeps every offset in the package valid; only the record's
        // name no longer matches.
        testing_support::WriteFileBytes(cases[2].program, bytes);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case sets the system directory's engine afresh, so a case never sees what an
        // earlier run installed.
        SetInstalledEngine(c.installed);
        // The snapshot is taken only when an engine is installed; it is compared after the run to
        // show a failed run never touched it.
        const Bytes installedBefore = c.installed.empty() ? Bytes{} : InstalledEngine();
        const PackagedRun run = Run(c.program);
        ASSERT_TRUE(run.started);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.boxes, 1);
        EXPECT_EQ(run.title, "Error");
        EXPECT_EQ(run.text, c.message);
        EXPECT_TRUE(run.hasIcon);
        EXPECT_EQ(run.exitCode, c.exitCode);
        // RUN.COD still existing while the box was open shows that these launchers extract the
        // script before trying to load the engine.
        const auto whileOpen = NewTempFiles(run.filesWhileBoxOpen);
        if (c.scriptWhileBoxOpen) {
            ASSERT_EQ(whileOpen.size(), 1u);
            EXPECT_EQ(fs::path(whileOpen[0]).filename().string(), "RUN.COD");
        } else {
            EXPECT_TRUE(whileOpen.empty());
        }
        // The listing is taken after the process ended, so the script written earlier must have
        // been removed on the failure path too.
        EXPECT_TRUE(NewTempFiles(ListFilesUnder(temp_)).empty());
        EXPECT_FALSE(TempDirsLeft());
        if (!c.installed.empty()) {
            EXPECT_EQ(InstalledEngine(), installedBefore);
        }
    }
}

TEST_F(LauncherEndToEnd, InstallDecisionOverRealFileVersions) {
    struct Case {
        const char* what;
        std::string installed;  // variant, "text" or ""
        std::string packed;     // variant carried in the payload
        std::string headerVersion;
        bool replaced;
    };
    const Case cases[] = {
        {"equal", "default", "v3.2.0.1", "3.2.0.0", false},
        {"equal file version, newer product version", "product-newer", "default", "", false},
        {"older", "default", "v3.2.0.1", "", true},
        {"older in the minor part", "v3.1.65535.65535", "default", "", true},
        {"older file version, newer product version", "product-newer-file-older", "default", "",
         true},
        {"newer", "v3.3.0.0", "default", "", false},
        {"newer in the major part", "v4.0.0.0", "default", "", false},
        {"parts are unsigned", "v32767.65535.65535.65535", "v32768.0.0.0", "", true},
        {"missing", "", "default", "", true},
        {"a text file named IVENGINE.DLL", "text", "default", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetInstalledEngine(c.installed);
        // The fresh package per case carries the case's engine variant and header version.
        const std::string program = Pack(Options("exit 3", "RUN.COD", c.packed, c.headerVersion));
        const Bytes before = c.installed.empty() ? Bytes{} : InstalledEngine();
        const PackagedRun run = Run(program);
        // No install decision, whether to replace or not, may show a box.
        EXPECT_EQ(run.boxes, 0) << run.text;
        EXPECT_EQ(run.exitCode, 3u);
        const Bytes after = InstalledEngine();
        if (c.replaced) {
            // A replacement must leave exactly the packed variant's bytes in the system directory.
            EXPECT_EQ(after, testing_support::ReadFileBytes(Engine(c.packed)));
        } else {
            EXPECT_EQ(after, before);
        }
    }
}

TEST_F(LauncherEndToEnd, HeaderVersionZeroNeverInstalls) {
    const PackagedRun run = Run(Pack(Options("exit 3", "RUN.COD", "default", "0.0.0.0")));
    EXPECT_EQ(run.text, "Could not load engine!");
    EXPECT_EQ(run.exitCode, 0xFFFFFFFFu);
    EXPECT_FALSE(fs::exists(sys_ + "\\IVENGINE.DLL"));
}

// The reporting script records which entry the engine was called through, its reserved argument,
// the script path and the command line it received.
TEST_F(LauncherEndToEnd, EntriesAndArgumentsReachTheEngineByteForByte) {
    struct Case {
        const char* what;
        std::string engine;
        std::string arguments;  // appended to the quoted program path
        std::string tail;       // what the engine must receive behind the script path
        std::string entry;
    };
    const Case cases[] = {
        {"both entries", "default", "a b", "a b", "RunIlvarcCodeEXE"},
        {"only the fallback", "only-runilvarccode", "a b", "a b", "RunIlvarcCode"},
        {"no arguments", "default", "", "", "RunIlvarcCodeEXE"},
        {"quotes, tabs and runs of blanks", "default", "  \"x  y\"\t z  \"\" \\\"q  ",
         "\"x  y\"\t z  \"\" \\\"q  ", "RunIlvarcCodeEXE"},
        {"bytes above 0x7F", "default", "\xE9t\xE9 \xFF", "\xE9t\xE9 \xFF", "RunIlvarcCodeEXE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With nothing installed, the case's packed variant is the engine that gets installed and
        // called.
        SetInstalledEngine("");
        const std::string program =
            Pack(Options("report " + Report() + "\nexit 1", "RUN.COD", c.engine));
        const PackagedRun run = Run(program, c.arguments);
        EXPECT_EQ(run.boxes, 0) << run.text;
        EXPECT_EQ(run.exitCode, 1u);
        auto report = ReadReport(Report());
        EXPECT_EQ(report["entry"], c.entry);
        EXPECT_EQ(report["reserved"], "null");
        const std::string script = report["script"];
        // The engine sees the quoted script path, one blank, then the arguments from the first
        // non-blank on. For example, "  \"x  y\"\t z  " arrives as "\"...RUN.COD\" \"x  y\"\t z
        // ", leading blanks dropped and trailing ones kept.
        EXPECT_EQ(report["command"], "\"" + script + "\" " + c.tail);
        EXPECT_EQ(fs::path(script).filename().string(), "RUN.COD");
        // The script lies in a run directory directly under the temp directory.
        EXPECT_EQ(fs::path(script).parent_path().parent_path().string(), temp_);
        // Only the RunIlvarcCodeEXE entry is given the launcher's path; the fallback entry reports
        // "none".
        EXPECT_EQ(report["launcher"], c.entry == "RunIlvarcCodeEXE" ? program : "none");
        EXPECT_FALSE(fs::exists(script));
        EXPECT_FALSE(TempDirsLeft());
        // The report is removed so the next case cannot pass by reading this one's.
        DeleteFileA(Report().c_str());
    }
}

// The script's exit value comes back as the unsigned 32-bit exit code: -1 gives 0xFFFFFFFF, and
// 0x80000000 keeps its bit pattern.
TEST_F(LauncherEndToEnd, EntryResultsBecomeTheExitCode) {
    struct Case {
        std::string value;
        std::uint32_t exitCode;
    };
    const Case cases[] = {
        {"-1", 0xFFFFFFFF},         {"0", 0}, {"7", 7}, {"0x7FFFFFFF", 0x7FFFFFFF},
        {"0x80000000", 0x80000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const PackagedRun run = Run(Pack(Options("exit " + c.value)));
        EXPECT_EQ(run.boxes, 0);
        EXPECT_EQ(run.exitCode, c.exitCode);
    }
}

TEST_F(LauncherEndToEnd, RunsFromAPathWithBlanksAndAnotherCurrentDirectory) {
    const fs::path folder = dir_ / "with some blanks";
    fs::create_directory(folder);
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directory(elsewhere);
    const std::string program = Pack(Options("report " + Report() + "\nexit 4"));
    const std::string moved = (folder / "my prog.exe").string();
    ASSERT_TRUE(CopyFileA(program.c_str(), moved.c_str(), FALSE));
    RunOptions options;
    options.currentDir = elsewhere.string();
    // A quoted path with blanks and a different current directory: the launcher must still find
    // its own file. The report shows it used the moved path.
    const PackagedRun run = RunPackaged(Quote(moved) + " x", options);
    EXPECT_EQ(run.boxes, 0) << run.text;
    EXPECT_EQ(run.exitCode, 4u);
    EXPECT_EQ(ReadReport(Report())["launcher"], moved);
}

// Each run has a directory of its own, so runs at once never share a script file.
TEST_F(LauncherEndToEnd, ConcurrentRunsKeepTheirOwnScripts) {
    SetInstalledEngine("default");
    // Both programs use the same script name and hold for 1500 ms so the runs overlap. They exit
    // with 5 and 6, so a run that executed the other's script would show the wrong code.
    const std::string first = Pack(Options("hold 1500\nexit 5", "SAME.COD"), "first.exe");
    const std::string second = Pack(Options("hold 1500\nexit 6", "SAME.COD"), "second.exe");
    std::vector<std::string> programs(8, first);
    programs.push_back(second);
    std::vector<PackagedRun> runs(programs.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        // Each thread writes only its own slot of the vector, which is sized before any thread
        // starts.
        threads.emplace_back([&, i] { runs[i] = RunPackaged(Quote(programs[i])); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].boxes, 0) << runs[i].text;
        EXPECT_EQ(runs[i].exitCode, programs[i] == first ? 5u : 6u);
    }
    // None of the nine run directories or scripts may remain once all runs have ended.
    EXPECT_FALSE(TempDirsLeft());
    EXPECT_TRUE(NewTempFiles(ListFilesUnder(temp_)).empty());
}

TEST_F(LauncherEndToEnd, ScriptNamesThatAreNoPlainFileName) {
    for (const std::string name : {"..\\RUN.COD", "sub/RUN.COD", "C:RUN.COD", ".."}) {
        SCOPED_TRACE(name);
        // ivpack refuses such names, so patch a packaged name in place.
        const std::string program = Pack(Options("exit 0", std::string(name.size(), 'A')));
        Bytes bytes = testing_support::ReadFileBytes(program);
        // The name is written 256 bytes before the end of the file, over the placeholder.
        std::copy(name.begin(), name.end(), bytes.end() - 256);
        testing_support::WriteFileBytes(program, bytes);
        const PackagedRun run = Run(program);
        // A name with path parts is treated as no script record at all, and nothing is extracted
        // while the box is open.
        EXPECT_EQ(run.text, "EXE does not contain script code!");
        EXPECT_EQ(run.exitCode, 0xFFFFFFFFu);
        EXPECT_TRUE(NewTempFiles(run.filesWhileBoxOpen).empty());
        EXPECT_FALSE(TempDirsLeft());
    }
}

}  // namespace
