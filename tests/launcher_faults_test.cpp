// The shipped launcher under damage and faults: damaged packages, an engine that cannot be
// replaced, a temp directory that cannot be written or fills up, an engine that ends the process
// inside its entry, an engine planted in the current directory or beside the program, and first
// runs that race to install the engine. Each case checks the box, the exit code and the files
// left behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "launcher_fixture.h"
#include "payload_format.h"

namespace {

namespace fs = std::filesystem;
using namespace launcher_e2e;
using testing_support::Bytes;

// Older than the packed default engine (3.2.0.0), so every run tries to install.
constexpr char OLDER_ENGINE[] = "v3.1.65535.65535";

// Behind the stand-in engine's image in the race: installs that take a while, as a real
// engine's do.
constexpr std::size_t ENGINE_PADDING = 16 << 20;

// Where ivpack put things: the script record first, the engine record second.
using Layout = testing_support::PackageLayout;

// Files in files that are not in before; both sorted.
std::vector<std::string> NewFiles(const std::vector<std::string>& files,
                                  const std::vector<std::string>& before) {
    std::vector<std::string> fresh;
    std::set_difference(files.begin(), files.end(), before.begin(), before.end(),
                        std::back_inserter(fresh));
    return fresh;
}

// What a failed extraction into the directory could leave: the reader's "~iv*.tmp" files.
std::vector<std::string> ReaderTempFilesIn(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("~iv", 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".tmp") == 0) {
            found.push_back(name);
        }
    }
    return found;
}

// The Windows view of a path on the Unix side.
std::string HostPath(const std::string& unixPath) {
    std::string path = "Z:" + unixPath;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Wine answers a crash with its debugger's dialog, which waits for a user; with the dialog off
// it prints a backtrace and ends the process.
class ScopedNoCrashDialog {
  public:
    ScopedNoCrashDialog() {
        if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\WineDbg", 0, nullptr, 0,
                            KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_,
                            nullptr) != ERROR_SUCCESS) {
            key_ = nullptr;
            return;
        }
        DWORD size = sizeof old_;
        had_ = RegQueryValueExA(key_, VALUE, nullptr, nullptr, reinterpret_cast<BYTE*>(&old_),
                                &size) == ERROR_SUCCESS;
        const DWORD off = 0;
        RegSetValueExA(key_, VALUE, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off);
    }
    ~ScopedNoCrashDialog() {
        if (key_ == nullptr) {
            return;
        }
        if (had_) {
            RegSetValueExA(key_, VALUE, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&old_),
                           sizeof old_);
        } else {
            RegDeleteValueA(key_, VALUE);
        }
        RegCloseKey(key_);
    }
    ScopedNoCrashDialog(const ScopedNoCrashDialog&) = delete;
    ScopedNoCrashDialog& operator=(const ScopedNoCrashDialog&) = delete;

  private:
    static constexpr char VALUE[] = "ShowCrashDialog";
    HKEY key_ = nullptr;
    DWORD old_ = 0;
    bool had_ = false;
};

// Directories the test made or a run left in the temp directory, removed on every path.
struct RemovedAtExit {
    std::vector<fs::path> paths;
    ~RemovedAtExit() {
        for (const fs::path& path : paths) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }
};

class LauncherFaults : public LauncherEndToEnd {
  protected:
    // A script that leaves a report when the engine runs it; the comment lines give its
    // segment some length to damage.
    std::string ReportingScript(std::size_t commentLines = 200) const {
        std::string script = "report " + Report() + "\n";
        for (std::size_t i = 0; i < commentLines; ++i) {
            script += "# comment line " + std::to_string(i) + "\n";
        }
        return script + "exit 7";
    }

    // Runs with TMP and TEMP set to tempDir and that directory watched.
    PackagedRun RunWithTemp(const std::string& program, const std::string& tempDir) {
        const ScopedTempVariables variables(tempDir);
        RunOptions options;
        options.watchedDirs = {tempDir};
        return RunPackaged(Quote(program), options);
    }

    // The box, the exit code, and that the engine never ran: no script while the box was open
    // or after, no run directory, no report, no reader temp file in the system directory.
    void ExpectRefused(const PackagedRun& run, const std::string& message,
                       const std::string& tempDir, const std::vector<std::string>& tempBefore) {
        ASSERT_TRUE(run.started);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.boxes, 1);
        EXPECT_EQ(run.title, "Error");
        EXPECT_EQ(run.text, message);
        EXPECT_EQ(run.exitCode, REFUSED);
        EXPECT_EQ(NewFiles(run.filesWhileBoxOpen, tempBefore), std::vector<std::string>{});
        EXPECT_EQ(NewFiles(ListFilesUnder(tempDir), tempBefore), std::vector<std::string>{});
        EXPECT_FALSE(RunDirsLeftIn(tempDir));
        EXPECT_FALSE(fs::exists(Report()));
        EXPECT_EQ(ReaderTempFilesIn(sys_), std::vector<std::string>{});
    }

    void ExpectRefused(const PackagedRun& run, const std::string& message) {
        ExpectRefused(run, message, temp_, tempBefore_);
    }

    // A normal run of ReportingScript: no box, its exit code, its report, nothing left.
    void ExpectRan(const PackagedRun& run, const std::string& tempDir) {
        EXPECT_EQ(run.boxes, 0) << run.text;
        EXPECT_EQ(run.exitCode, 7u);
        EXPECT_TRUE(fs::exists(Report()));
        EXPECT_FALSE(RunDirsLeftIn(tempDir));
        DeleteFileA(Report().c_str());
    }
};

// A sample of the reader's sweep, end to end: a damaged package must give its message and never
// hand a damaged script to the engine.
TEST_F(LauncherFaults, DamagedPackagesNeverReachTheEngine) {
    enum class Damage { Cut, CutOut, Flip };
    struct Case {
        const char* what;
        Damage damage;
        std::size_t (*at)(const Layout&);
        unsigned bit;  // Flip: which bit of the byte
        const char* installed;
        const char* message;  // null: the run goes ahead
    };
    constexpr std::size_t CUT_OUT_LENGTH = 16;
    const Case cases[] = {
        {"cut inside the trailer", Damage::Cut, [](const Layout& l) { return l.trailer + 7; }, 0,
         "default", NOT_A_SCRIPT},
        {"cut inside the engine record header", Damage::Cut,
         [](const Layout& l) { return l.records[1] + 20; }, 0, "default", NOT_A_SCRIPT},
        {"cut inside the script segment", Damage::Cut,
         [](const Layout& l) { return l.segments[0] + 30; }, 0, "default", NOT_A_SCRIPT},
        {"bytes cut out of the script segment, end kept", Damage::CutOut,
         [](const Layout& l) { return l.segments[0] + 30; }, 0, "default", NO_SCRIPT},
        {"bytes cut out of the engine record header, end kept", Damage::CutOut,
         [](const Layout& l) { return l.records[1] + 4; }, 0, OLDER_ENGINE, NO_INSTALL},
        {"trailer magic", Damage::Flip, [](const Layout& l) { return l.trailer; }, 0, "default",
         NOT_A_SCRIPT},
        {"record count 2 becomes 0", Damage::Flip,
         [](const Layout& l) { return l.trailer + TRAILER_RECORD_COUNT_OFFSET; }, 1, "default",
         NO_SCRIPT},
        {"record count becomes negative", Damage::Flip,
         [](const Layout& l) { return l.trailer + TRAILER_RECORD_COUNT_OFFSET + 1; }, 7, "default",
         NO_SCRIPT},
        {"record count 2 becomes 3: both are found first", Damage::Flip,
         [](const Layout& l) { return l.trailer + TRAILER_RECORD_COUNT_OFFSET; }, 0, "default",
         nullptr},
        {"script CRC", Damage::Flip, [](const Layout& l) { return l.tails[0]; }, 0, "default",
         NO_SCRIPT},
        {"script deflate data", Damage::Flip,
         [](const Layout& l) { return l.segments[0] + SEGMENT_PREFIX_SIZE + 40; }, 3, "default",
         NO_SCRIPT},
        {"engine CRC, older engine installed", Damage::Flip,
         [](const Layout& l) { return l.tails[1]; }, 0, OLDER_ENGINE, NO_INSTALL},
        {"engine CRC, equal engine installed: the record is never read", Damage::Flip,
         [](const Layout& l) { return l.tails[1]; }, 0, "default", nullptr},
    };
    const Bytes package = testing_support::ReadFileBytes(Pack(Options(ReportingScript())));
    const Layout layout = testing_support::LayoutOf(package);
    ASSERT_GT(layout.tails[0] - layout.segments[0],
              80u);  // room for the damage inside the script segment
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = package;
        const std::size_t at = c.at(layout);
        ASSERT_LT(at, bytes.size());
        switch (c.damage) {
            case Damage::Cut:
                bytes.resize(at);
                break;
            case Damage::CutOut:
                bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + CUT_OUT_LENGTH));
                break;
            case Damage::Flip:
                bytes[at] = static_cast<std::uint8_t>(bytes[at] ^ (1u << c.bit));
                break;
        }
        const std::string program =
            (dir_ / ("damaged" + std::to_string(index++) + ".exe")).string();
        testing_support::WriteFileBytes(program, bytes);
        SetInstalledEngine(c.installed);
        const Bytes installedBefore = InstalledEngine();
        const PackagedRun run = Run(program);
        if (c.message != nullptr) {
            ExpectRefused(run, c.message);
        } else {
            ExpectRan(run, temp_);
        }
        EXPECT_EQ(InstalledEngine(), installedBefore);
    }
}

// An older engine that cannot be replaced stays as it is, and the run brings its own copy: from
// the user's engine cache without elevation, a private one in its run directory elevated.
TEST_F(LauncherFaults, OlderEngineThatCannotBeReplaced) {
    enum class Hold { ReadOnly, LoadedByAnotherProcess };
    struct Case {
        const char* what;
        Hold hold;
    };
    const Case cases[] = {
        {"read-only", Hold::ReadOnly},
        {"loaded by another running process", Hold::LoadedByAnotherProcess},
    };
    const std::string program = Pack(Options(ReportingScript()));
    const std::string installed = sys_ + "\\IVENGINE.DLL";
    for (const Case& c : cases) {
        for (const bool limited : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (limited ? ", not elevated" : ", elevated"));
            SetInstalledEngine(OLDER_ENGINE);
            const Bytes before = InstalledEngine();
            const std::vector<std::string> cachedBefore = ListFilesUnder(appData_);
            HMODULE loaded = nullptr;
            if (c.hold == Hold::ReadOnly) {
                ASSERT_TRUE(SetFileAttributesA(installed.c_str(), FILE_ATTRIBUTE_READONLY));
            } else {
                // This test process is the other one: it keeps the installed engine mapped.
                loaded = LoadLibraryA(installed.c_str());
                ASSERT_NE(loaded, nullptr);
            }
            const PackagedRun run = Run(program, "", limited);
            if (loaded != nullptr) {
                FreeLibrary(loaded);
            }
            const std::string module = ReadReport(Report())["module"];
            if (limited) {
                EXPECT_TRUE(LoadedFromTheCache(module, appData_)) << module;
            } else {
                EXPECT_TRUE(LoadedFromARunDirectory(module, temp_)) << module;
                EXPECT_EQ(ListFilesUnder(appData_), cachedBefore);
            }
            ExpectRan(run, temp_);
            EXPECT_TRUE(NewTempFiles(ListFilesUnder(temp_)).empty());
            EXPECT_EQ(InstalledEngine(), before);
        }
    }
}

// TEMP that cannot take the run's directory: the script cannot be extracted.
TEST_F(LauncherFaults, TempDirectoryThatCannotBeWritten) {
    const std::string afile = (dir_ / "a-file").string();
    testing_support::WriteFileBytes(afile, Bytes{'x'});
    struct Case {
        const char* what;
        std::string tempDir;
    };
    std::vector<Case> cases = {
        {"missing", (dir_ / "missing").string()},
        {"a file", afile},
    };
    const char* mounts = std::getenv("IVTEST_FAULT_MOUNTS");
    if (mounts != nullptr) {
        cases.push_back(
            {"on a read-only file system", HostPath(std::string(mounts) + "/readonly")});
        ASSERT_TRUE(fs::exists(cases.back().tempDir + "\\mounted"));
    }
    SetInstalledEngine("default");
    const std::string program = Pack(Options(ReportingScript()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> before = ListFilesUnder(c.tempDir);
        ExpectRefused(RunWithTemp(program, c.tempDir), NO_SCRIPT, c.tempDir, before);
    }
}

// A temp path longer than the launcher's 260-byte buffer leaves it no temp folder: the box, and
// nothing written anywhere else in its place (the root of the current drive, the current
// directory), not even the engine installed.
TEST_F(LauncherFaults, TempPathLongerThanTheBuffer) {
    std::string longTemp = temp_;
    while (longTemp.size() <= 260) {
        longTemp += "\\" + std::string(40, 'd');
    }
    std::error_code ignored;
    fs::create_directories(longTemp, ignored);
    const fs::path current = dir_ / "current";
    fs::create_directory(current);
    const std::string program = Pack(Options(ReportingScript()));
    const auto runDirsAtRoot = [] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator("C:\\")) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("IVR", 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    };
    const std::vector<std::string> rootBefore = runDirsAtRoot();
    const std::vector<std::string> tempBefore = ListFilesUnder(longTemp);
    PackagedRun run;
    {
        const ScopedTempVariables variables(longTemp);
        RunOptions options;
        options.watchedDirs = {current.string()};
        options.currentDir = current.string();
        run = RunPackaged(Quote(program), options);
    }
    ExpectRefused(run, NO_SCRIPT, current.string(), {});
    EXPECT_TRUE(fs::is_empty(current));
    EXPECT_EQ(runDirsAtRoot(), rootBefore);
    EXPECT_EQ(ListFilesUnder(longTemp), tempBefore);
    EXPECT_FALSE(fs::exists(sys_ + "\\IVENGINE.DLL"));
}

// TEMP on a small file system: a script that fits runs, one that does not leaves nothing.
TEST_F(LauncherFaults, TempFileSystemFillsUpDuringTheScript) {
    const char* mounts = std::getenv("IVTEST_FAULT_MOUNTS");
    if (mounts == nullptr) {
        GTEST_SKIP() << "IVTEST_FAULT_MOUNTS is not set; CTest sets it up";
    }
    const std::string full = HostPath(std::string(mounts) + "/full");
    ASSERT_TRUE(fs::exists(full + "\\mounted"));
    SetInstalledEngine("default");
    struct Case {
        const char* what;
        std::size_t commentLines;
        bool fits;
    };
    // About 20 bytes a line; the file system holds 256 KiB.
    const Case cases[] = {
        {"fits", 200, true},
        {"larger than the free space", 60000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string program = Pack(Options(ReportingScript(c.commentLines)));
        const std::vector<std::string> before = ListFilesUnder(full);
        const PackagedRun run = RunWithTemp(program, full);
        if (c.fits) {
            ExpectRan(run, full);
        } else {
            ExpectRefused(run, NO_SCRIPT, full, before);
        }
        EXPECT_EQ(ListFilesUnder(full), before);
        EXPECT_EQ(ReaderTempFilesIn(full), std::vector<std::string>{});
    }
}

// An engine that ends the process inside its entry leaves the script and its run directory
// behind; the next run removes them. Directories of live processes, and others, stay.
TEST_F(LauncherFaults, RunDirectoriesLeftByAnEngineThatEndedTheProcess) {
    const ScopedNoCrashDialog noDialog;
    SetInstalledEngine("default");
    struct Case {
        const char* what;
        const char* script;
        std::uint32_t exitCode;
    };
    const Case cases[] = {
        {"access violation", "crash", 0xC0000005},
        {"ExitProcess", "exitprocess 5", 5},
    };
    char ownPid[16];
    std::snprintf(ownPid, sizeof ownPid, "%lX", GetCurrentProcessId());
    // Kept whatever happens: a live process's directory, and names that are not a run's.
    const RemovedAtExit kept{{fs::path(temp_) / ("IVR" + std::string(ownPid) + "-1"),
                              fs::path(temp_) / "IVR-1", fs::path(temp_) / "IVRzz-1"}};
    for (const fs::path& dir : kept.paths) {
        fs::create_directory(dir);
        testing_support::WriteFileBytes(dir / "RUN.COD", Bytes{'x'});
    }
    const std::vector<std::string> before = ListFilesUnder(temp_);
    const std::string next = Pack(Options("exit 0"), "next.exe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PackagedRun run =
            Run(Pack(Options("report " + Report() + "\n" + c.script), "ends.exe"));
        EXPECT_EQ(run.boxes, 0) << run.text;
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_TRUE(fs::exists(Report()));
        DeleteFileA(Report().c_str());
        const std::vector<std::string> left = NewFiles(ListFilesUnder(temp_), before);
        ASSERT_EQ(left.size(), 1u);
        const fs::path script = fs::path(temp_).parent_path() / left[0];
        const RemovedAtExit abandoned{{script.parent_path()}};
        EXPECT_EQ(script.filename().string(), "RUN.COD");
        EXPECT_EQ(script.parent_path().filename().string().rfind("IVR", 0), 0u);

        const PackagedRun nextRun = Run(next);
        EXPECT_EQ(nextRun.boxes, 0) << nextRun.text;
        EXPECT_EQ(nextRun.exitCode, 0u);
        EXPECT_FALSE(fs::exists(script.parent_path()));
        for (const fs::path& dir : kept.paths) {
            EXPECT_TRUE(fs::exists(dir / "RUN.COD")) << dir;
        }
    }
}

// SetDllDirectoryA("") keeps the current directory out of the search; the application
// directory stays in it.
TEST_F(LauncherFaults, EngineOnlyInTheCurrentDirectoryIsNotLoaded) {
    struct Case {
        const char* what;
        bool besideTheProgram;
    };
    const Case cases[] = {
        {"in the current directory", false},
        {"beside the program", true},
    };
    // No engine record and version 0.0.0.0: nothing is installed, the search alone decides.
    const std::string packed = Pack(Options(ReportingScript(), "RUN.COD", "", "0.0.0.0"));
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path appDir = dir_ / ("app" + std::to_string(index));
        const fs::path currentDir = dir_ / ("current" + std::to_string(index++));
        fs::create_directory(appDir);
        fs::create_directory(currentDir);
        const std::string program = (appDir / "prog.exe").string();
        ASSERT_TRUE(CopyFileA(packed.c_str(), program.c_str(), FALSE));
        const fs::path planted = (c.besideTheProgram ? appDir : currentDir) / "IVENGINE.DLL";
        ASSERT_TRUE(CopyFileA(Engine("default").c_str(), planted.string().c_str(), FALSE));
        RunOptions options;
        options.watchedDirs = {temp_};
        options.currentDir = currentDir.string();
        const PackagedRun run = RunPackaged(Quote(program), options);
        if (c.besideTheProgram) {
            ExpectRan(run, temp_);
        } else {
            EXPECT_EQ(run.boxes, 1);
            EXPECT_EQ(run.text, NO_LOAD);
            EXPECT_EQ(run.exitCode, REFUSED);
            EXPECT_FALSE(fs::exists(Report()));
            EXPECT_FALSE(TempDirsLeft());
            EXPECT_TRUE(NewTempFiles(ListFilesUnder(temp_)).empty());
        }
    }
}

// A different engine beside the program (a downloads folder, where anybody's files land) never
// runs in place of the one in the system directory; only with nothing installed is it found.
TEST_F(LauncherFaults, EngineBesideTheProgramDoesNotReplaceTheInstalledOne) {
    struct Case {
        const char* what;
        std::string installed;
        std::string headerVersion;
        std::string entry;  // the installed engine exports both; the planted one only the fallback
    };
    const Case cases[] = {
        {"installed engine kept", "default", "", "RunIlvarcCodeEXE"},
        {"installed engine replaced by this run", OLDER_ENGINE, "", "RunIlvarcCodeEXE"},
        {"header 0.0.0.0, nothing installed", "", "0.0.0.0", "RunIlvarcCode"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetInstalledEngine(c.installed);
        const fs::path downloads = dir_ / ("downloads" + std::to_string(index++));
        fs::create_directory(downloads);
        const std::string program = (downloads / "prog.exe").string();
        ASSERT_TRUE(CopyFileA(
            Pack(Options(ReportingScript(), "RUN.COD", "default", c.headerVersion)).c_str(),
            program.c_str(), FALSE));
        ASSERT_TRUE(CopyFileA(Engine("only-runilvarccode").c_str(),
                              (downloads / "IVENGINE.DLL").string().c_str(), FALSE));
        const PackagedRun run = Run(program);
        EXPECT_EQ(ReadReport(Report())["entry"], c.entry);
        ExpectRan(run, temp_);
        if (!c.installed.empty()) {
            EXPECT_EQ(InstalledEngine(), testing_support::ReadFileBytes(Engine("default")));
        }
    }
}

// A move keeps a handle with delete access to the name it has just given the file until it
// closes it: this process plays another run's install that has just put the same engine in
// place. A run that reads the installed engine's version in that moment finds it as new: no
// install, no private copy, the installed engine runs.
TEST_F(LauncherFaults, InstalledEngineReadWhileAMoveStillHoldsItsName) {
    SetInstalledEngine("default");
    const std::string installed = sys_ + "\\IVENGINE.DLL";
    const std::string program = Pack(Options(ReportingScript()));
    const std::string trace = (dir_ / "trace.txt").string();
    HANDLE moving = CreateFileA(installed.c_str(), DELETE | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(moving, INVALID_HANDLE_VALUE);
    PackagedRun run;
    {
        const ScopedVariable traced("IVLAUNCH_TRACE", trace.c_str());
        run = Run(program);
    }
    CloseHandle(moving);
    EXPECT_EQ(ReadReport(Report())["module"], installed);
    ExpectRan(run, temp_);
    const std::string text = TraceText(trace);
    EXPECT_NE(text.find("] installed engine: " + installed + ", version 3.2.0.0\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("] install: not needed\r\n"), std::string::npos) << text;
}

// The first runs on a machine without the engine all install it at once; a loser's move fails
// on the copy a winner has loaded. All run, and the embedded engine stays installed.
TEST_F(LauncherFaults, FirstRunsStartedTogetherAllRun) {
    // The bytes behind the image change nothing but the time an install takes.
    const std::string engine = (dir_ / "IVENGINE.DLL").string();
    Bytes bytes = testing_support::ReadFileBytes(Engine("default"));
    const Bytes padding = testing_support::RandomContent(ENGINE_PADDING, 15);
    bytes.insert(bytes.end(), padding.begin(), padding.end());
    testing_support::WriteFileBytes(engine, bytes);
    const std::string script = (dir_ / "race.src").string();
    std::ofstream(script) << "hold 1000\nexit 5\n";
    const std::string program = (dir_ / "race.exe").string();
    ASSERT_EQ(
        RunConsole(Quote(IVPACK) + " build -o " + Quote(program) + " --launcher " +
                   Quote(LAUNCHER) + " --script " + Quote(script) + " --engine " + Quote(engine)),
        0u);
    // The runs' traces tell this process when a run has found that it must install, and
    // afterwards how each run came by its engine. A line in the trace stays; the name of the
    // copy being written, looked for here before, lasts only as long as the write, and a fast
    // write was missed now and then.
    const std::string trace = (dir_ / "trace.txt").string();
    const std::string needed = "] install: needed: the embedded engine is newer\r\n";
    const ScopedVariable traced("IVLAUNCH_TRACE", trace.c_str());
    std::vector<PackagedRun> runs(8);
    std::atomic<std::size_t> finished{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        threads.emplace_back([&, i] {
            runs[i] = Run(program);
            ++finished;
        });
    }
    // Left alone, the runs overlap like this only now and then. So this process takes part: as
    // soon as a run has found that it must install, it moves the same engine into place and
    // keeps it loaded, while that run is still writing its copy (a run that finishes its write
    // first has installed it). The last look comes after every run ended: a run that needed the
    // install is always seen.
    bool seen = false;
    for (bool last = false; !seen && !last;) {
        last = finished == runs.size();
        seen = TraceText(trace).find(needed) != std::string::npos;
    }
    const std::string installed = sys_ + "\\IVENGINE.DLL";
    HMODULE winner = nullptr;
    if (seen) {
        MoveFileExA(engine.c_str(), installed.c_str(), MOVEFILE_REPLACE_EXISTING);
        winner = LoadLibraryA(installed.c_str());
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(seen) << "no run's trace says it needed to install\n" << TraceText(trace);
    EXPECT_NE(winner, nullptr);
    if (winner != nullptr) {
        FreeLibrary(winner);
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].boxes, 0) << runs[i].text;
        EXPECT_EQ(runs[i].exitCode, 5u);
    }
    // Each run either found the engine installed, or installed it, or lost its move to the copy
    // in place, which served it: none needed a copy of its own.
    std::map<unsigned long, std::vector<std::string>> byRun;
    for (const TraceLine& line : ReadTrace(trace)) {
        byRun[line.process].push_back(line.text);
    }
    EXPECT_EQ(byRun.size(), runs.size());
    const std::string into = "IVENGINE.DLL to " + sys_ + "\\: ";
    const std::vector<std::vector<std::string>> ways = {
        {"install: not needed"},
        {"install: needed: the embedded engine is newer",
         "install: IVENGINE.DLL written to " + sys_ + "\\, "},
        {"install: needed: the embedded engine is newer", "install FAILED: " + into,
         "install: the installed engine is now 3.2.0.0, as new: it serves"},
    };
    for (const auto& [process, texts] : byRun) {
        SCOPED_TRACE(process);
        std::vector<std::string> steps;
        for (const std::string& text : texts) {
            if (text.rfind("install:", 0) == 0 || text.rfind("install FAILED:", 0) == 0) {
                steps.push_back(text);
            }
        }
        const auto matches = [&](const std::vector<std::string>& way) {
            return way.size() == steps.size() &&
                   std::equal(way.begin(), way.end(), steps.begin(),
                              [](const std::string& want, const std::string& step) {
                                  return step.rfind(want, 0) == 0;
                              });
        };
        EXPECT_TRUE(std::any_of(ways.begin(), ways.end(), matches))
            << testing::PrintToString(texts);
        EXPECT_NE(std::find(texts.begin(), texts.end(), "end: exit code 5"), texts.end())
            << testing::PrintToString(texts);
    }
    EXPECT_EQ(InstalledEngine(), bytes);
    EXPECT_EQ(ReaderTempFilesIn(sys_), std::vector<std::string>{});
    EXPECT_FALSE(TempDirsLeft());
    EXPECT_TRUE(NewTempFiles(ListFilesUnder(temp_)).empty());
}

}  // namespace
