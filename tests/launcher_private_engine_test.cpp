// The shipped launcher where the system directory will not take the engine: the run brings its
// own copy, from the user's engine cache, else into its run directory, loaded from there and
// removed afterwards.
//
// PrivateEngine runs in the shared prefix, where the refusal comes from an engine in use or
// marked read-only. ReadOnlySystemDir runs only under readonly_system_dir.sh, in a prefix of its
// own whose system directory is a read-only mount, as a standard user's is under UAC; the
// script sets IVTEST_READONLY_SYSTEM_DIR to the engine it installed before the mount. Its runs
// have the limited token, as a standard user's and an administrator's without elevation have:
// only they use the engine cache. Runs started otherwise are elevated, as Wine starts them.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_files.h"
#include "launcher_fixture.h"
#include "payload_format.h"

namespace {

namespace fs = std::filesystem;
using namespace launcher_e2e;
using testing_support::Bytes;

// Older than the packed default engine (3.2.0.0), so every run tries to install.
constexpr char OLDER_ENGINE[] = "v3.1.65535.65535";

bool SamePath(const std::string& a, const std::string& b) {
    return _stricmp(a.c_str(), b.c_str()) == 0;
}

// The engine record's CRC changed: ivpack writes it last, just in front of the trailer.
void DamageEngineRecord(const std::string& program) {
    Bytes bytes = testing_support::ReadFileBytes(program);
    bytes[bytes.size() - PAYLOAD_END_SIZE - SEGMENT_TAIL_SIZE] ^= 0x01;
    testing_support::WriteFileBytes(program, bytes);
}

// Every name in the system directory, and the engine's bytes.
struct SystemDirState {
    std::set<std::string> names;
    Bytes engine;
    bool operator==(const SystemDirState&) const = default;
};

SystemDirState ReadSystemDir(const std::string& dir) {
    SystemDirState state;
    state.names = testing_support::EntryNames(dir);
    const std::string engine = dir + "\\IVENGINE.DLL";
    if (GetFileAttributesA(engine.c_str()) != INVALID_FILE_ATTRIBUTES) {
        state.engine = testing_support::ReadFileBytes(engine);
    }
    return state;
}

// Waits until path exists, or the run that writes it has ended without; whether it exists. No
// limit of its own: Wine may take long to start a program on a busy machine, and the run ends
// at its own time limit.
bool WaitForFile(const std::string& path, const std::atomic<bool>& runEnded) {
    for (;;) {
        const bool ended = runEnded;
        if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
            return true;
        }
        if (ended) {
            return false;
        }
        Sleep(20);
    }
}

// Where a run's engine came from.
enum class From { Installed, RunDirectory, Cache };

// The file's identity and last write, as another process sees them.
struct FileIdentity {
    DWORD volume = 0, indexHigh = 0, indexLow = 0;
    FILETIME lastWrite{};
    bool operator==(const FileIdentity& o) const {
        return volume == o.volume && indexHigh == o.indexHigh && indexLow == o.indexLow &&
               CompareFileTime(&lastWrite, &o.lastWrite) == 0;
    }
};

FileIdentity IdentityOf(const std::string& path) {
    FileIdentity identity;
    HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    if (file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info)) {
        identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow,
                    info.ftLastWriteTime};
    }
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    return identity;
}

class PrivateEngineBase : public LauncherEndToEnd {
  protected:
    std::string ReportAt(const std::string& name) const { return (dir_ / name).string(); }

    // A file where the user's local application data folder should be: no engine cache, so the
    // run's private copy in its run directory.
    std::string AppDataThatIsAFile() const {
        const std::string file = (dir_ / "appdata-file").string();
        testing_support::WriteFileBytes(file, Bytes{'x'});
        return file;
    }

    // A script that leaves a report, then returns code.
    static std::string ReportingScript(const std::string& report, int code,
                                       const std::string& more = "") {
        return "report " + report + "\n" + more + "exit " + std::to_string(code);
    }

    // No box, the exit code, the arguments, the engine loaded from where expected, and nothing
    // left in the temp directory.
    void ExpectRan(const PackagedRun& run, const std::string& report, std::uint32_t code, From from,
                   const std::string& arguments = "") {
        EXPECT_EQ(run.boxes, 0) << run.text;
        EXPECT_EQ(run.exitCode, code);
        auto values = ReadReport(report);
        EXPECT_EQ(values["args"], arguments);
        const std::string& module = values["module"];
        switch (from) {
            case From::Installed:
                EXPECT_TRUE(SamePath(module, sys_ + "\\IVENGINE.DLL")) << module;
                break;
            case From::RunDirectory:
                EXPECT_TRUE(LoadedFromARunDirectory(module, temp_)) << module;
                break;
            case From::Cache:
                EXPECT_TRUE(LoadedFromTheCache(module, appData_)) << module;
                break;
        }
        EXPECT_TRUE(SamePath(fs::path(values["script"]).filename().string(), "RUN.COD"));
        ExpectTempEmpty();
    }

    // The box, the exit code, and nothing left once it is closed. While it is open, the temp
    // directory holds the named files only (each in a run directory).
    void ExpectRefused(const PackagedRun& run, const std::string& message,
                       const std::vector<std::string>& namesWhileOpen = {}) {
        ASSERT_TRUE(run.started);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.boxes, 1);
        EXPECT_EQ(run.text, message);
        EXPECT_EQ(run.exitCode, REFUSED);
        std::vector<std::string> names;
        for (const std::string& file : NewTempFiles(run.filesWhileBoxOpen)) {
            names.push_back(fs::path(file).filename().string());
        }
        EXPECT_EQ(names, namesWhileOpen);
        ExpectTempEmpty();
    }

    void ExpectTempEmpty() const {
        EXPECT_FALSE(TempDirsLeft());
        EXPECT_TRUE(NewTempFiles(ListFilesUnder(temp_)).empty());
    }
};

using PrivateEngine = PrivateEngineBase;

// An older engine, installed by a packaged program that is still running, cannot be replaced.
// A second program with a newer engine runs its cached copy (or, elevated, a private one); the
// first finishes with its own.
TEST_F(PrivateEngine, OlderEngineHeldByARunningProgram) {
    // The first waits inside its engine until the second has finished.
    const std::string started = ReportAt("first-started.txt");
    const std::string secondDone = ReportAt("second-done.txt");
    const std::string finished = ReportAt("first-finished.txt");
    const std::string first = Pack(
        Options("report " + started + "\nwait " + secondDone + "\nreport " + finished + "\nexit 1",
                "RUN.COD", OLDER_ENGINE),
        "first.exe");
    const std::string second = Pack(Options(ReportingScript(Report(), 2)), "second.exe");

    for (const bool limited : {true, false}) {
        SCOPED_TRACE(limited ? "not elevated" : "elevated");
        SetInstalledEngine("");
        DeleteFileA(started.c_str());
        DeleteFileA(secondDone.c_str());
        PackagedRun firstRun;
        std::atomic<bool> firstEnded{false};
        std::thread firstThread([&] {
            firstRun = Run(first);
            firstEnded = true;
        });
        const bool firstStarted = WaitForFile(started, firstEnded);
        const Bytes older = testing_support::ReadFileBytes(Engine(OLDER_ENGINE));
        const Bytes installedMeanwhile = firstStarted ? InstalledEngine() : Bytes{};
        const PackagedRun secondRun = firstStarted ? Run(second, "x y", limited) : PackagedRun{};
        testing_support::WriteFileBytes(secondDone, Bytes{'x'});
        firstThread.join();

        ASSERT_TRUE(firstStarted);
        EXPECT_EQ(installedMeanwhile, older);
        ExpectRan(secondRun, Report(), 2, limited ? From::Cache : From::RunDirectory, "x y");
        ExpectRan(firstRun, finished, 1, From::Installed);
        EXPECT_EQ(InstalledEngine(), older);
    }
}

// While an elevated run's engine runs, another program of the user's can neither rename nor
// delete its run directory, nor write, replace or delete its script: the run holds them, and its
// folder's parent is the user's temp folder. (Windows also keeps such a program out of the
// folder by its descriptor, so that it cannot add a file there either; Wine keeps no
// descriptor, so that part shows only on Windows.) A run without elevation holds its run
// directory too.
TEST_F(PrivateEngine, ElevatedRunHoldsItsDirectoryAndScript) {
    const std::string go = ReportAt("go.txt");
    const std::string program =
        Pack(Options(ReportingScript(Report(), 4, "wait " + go + "\n"), "RUN.COD"));
    const std::string other = (dir_ / "other.cod").string();
    const std::string probe = BIN_DIR + "\\file_probe.exe";
    SetInstalledEngine("default");
    for (const bool limited : {false, true}) {
        SCOPED_TRACE(limited ? "not elevated" : "elevated");
        DeleteFileA(go.c_str());
        DeleteFileA(Report().c_str());
        PackagedRun run;
        std::atomic<bool> ended{false};
        std::thread thread([&] {
            run = Run(program, "", limited);
            ended = true;
        });
        const bool running = WaitForFile(Report(), ended);
        // What the probe, started with the limited token, achieved: 0, or the system's error.
        std::map<std::string, std::uint32_t> results;
        if (running) {
            const std::string script = ReadReport(Report())["script"];
            const std::string runDir = fs::path(script).parent_path().string();
            const auto tryTo = [&](const std::string& what, const std::string& arguments) {
                testing_support::WriteFileBytes(other, Bytes{'x'});
                RunOptions options;
                options.limited = true;
                results[what] = RunPackaged(Quote(probe) + " " + arguments, options).exitCode;
            };
            tryTo("rename the run directory",
                  "move " + Quote(runDir) + " " + Quote(runDir + "-moved"));
            tryTo("delete the run directory", "rmdir " + Quote(runDir));
            if (!limited) {
                tryTo("write the script", "write " + Quote(script));
                tryTo("replace the script", "move " + Quote(other) + " " + Quote(script));
                tryTo("delete the script", "delete " + Quote(script));
            }
        }
        testing_support::WriteFileBytes(go, Bytes{'x'});
        thread.join();
        ASSERT_TRUE(running);
        for (const auto& [what, result] : results) {
            EXPECT_NE(result, 0u) << what << ": done";
        }
        ExpectRan(run, Report(), 4, From::Installed);
    }
}

// A run that ends the process inside a private engine leaves the engine beside its script; the
// next run's sweep removes both with their directory.
TEST_F(PrivateEngine, PrivateEngineLeftByARunThatEndedInsideItIsSwept) {
    SetInstalledEngine(OLDER_ENGINE);
    const std::string installed = sys_ + "\\IVENGINE.DLL";
    ASSERT_TRUE(SetFileAttributesA(installed.c_str(), FILE_ATTRIBUTE_READONLY));
    const std::string ends =
        Pack(Options(ReportingScript(Report(), 0, "exitprocess 5\n")), "ends.exe");
    const ScopedVariable noCache("LOCALAPPDATA", AppDataThatIsAFile().c_str());
    const PackagedRun run = Run(ends);
    EXPECT_EQ(run.boxes, 0) << run.text;
    EXPECT_EQ(run.exitCode, 5u);
    EXPECT_TRUE(LoadedFromARunDirectory(ReadReport(Report())["module"], temp_));
    std::vector<std::string> left = NewTempFiles(ListFilesUnder(temp_));
    ASSERT_EQ(left.size(), 2u);
    const fs::path runDir = (fs::path(temp_).parent_path() / left[0]).parent_path();
    EXPECT_EQ(fs::path(left[0]).filename().string(), "IVENGINE.DLL");
    EXPECT_EQ(fs::path(left[1]).filename().string(), "RUN.COD");

    const PackagedRun next = Run(Pack(Options("exit 0"), "next.exe"));
    EXPECT_EQ(next.boxes, 0) << next.text;
    EXPECT_EQ(next.exitCode, 0u);
    EXPECT_FALSE(fs::exists(runDir));
    ExpectTempEmpty();
}

// A temp folder at a drive's root stays the root: "C:" alone would name the run's current folder,
// here another of drive C, and the private copy's check and the sweep would look there.
TEST_F(PrivateEngine, TempFolderAtADrivesRoot) {
    SetInstalledEngine(OLDER_ENGINE);
    ASSERT_TRUE(SetFileAttributesA((sys_ + "\\IVENGINE.DLL").c_str(), FILE_ATTRIBUTE_READONLY));
    const std::string program = Pack(Options(ReportingScript(Report(), 7)));
    // Process id FFFFFFF0 names no process (Wine's are small multiples of 4): abandoned.
    const std::string abandoned = "C:\\IVRFFFFFFF0-1";
    fs::create_directory(abandoned);
    testing_support::WriteFileBytes(abandoned + "\\OLD.COD", Bytes{'x'});
    const ScopedTempVariables root("C:\\");
    RunOptions options;
    options.currentDir = dir_.path().string();
    const PackagedRun run = RunPackaged(Quote(program), options);
    EXPECT_EQ(run.boxes, 0) << run.text;
    EXPECT_EQ(run.exitCode, 7u);
    const std::string module = ReadReport(Report())["module"];
    EXPECT_TRUE(LoadedFromARunDirectory(module, "C:")) << module;
    EXPECT_FALSE(fs::exists(abandoned));
    fs::remove_all(abandoned);
    for (const auto& entry : fs::directory_iterator("C:\\")) {
        EXPECT_NE(entry.path().filename().string().rfind("IVR", 0), 0u) << entry.path();
    }
}

// When neither the cache nor the private copy can be used, the install's message ends the run,
// and the temp directory and the installed engine stay as they were.
TEST_F(PrivateEngine, PrivateCopyThatCannotBeMade) {
    struct Case {
        const char* what;
        std::string program;
        std::string tempDir;  // empty: the fixture's
    };
    std::vector<Case> cases = {
        {"no engine record",
         Pack(Options(ReportingScript(Report(), 7), "RUN.COD", "", "3.2.0.0"), "noengine.exe"),
         {}},
        {"a damaged engine record", Pack(Options(ReportingScript(Report(), 7)), "damaged.exe"), {}},
    };
    DamageEngineRecord(cases[1].program);
    if (const char* mounts = std::getenv("IVTEST_FAULT_MOUNTS")) {
        // 16 MiB that do not compress, on a file system of 256 KiB.
        std::string full = "Z:" + std::string(mounts) + "/full";
        std::replace(full.begin(), full.end(), '/', '\\');
        ASSERT_TRUE(fs::exists(full + "\\mounted"));
        const std::string engine = (dir_ / "IVENGINE.DLL").string();
        Bytes bytes = testing_support::ReadFileBytes(Engine("default"));
        const Bytes padding = testing_support::RandomContent(16 << 20, 18);
        bytes.insert(bytes.end(), padding.begin(), padding.end());
        testing_support::WriteFileBytes(engine, bytes);
        const std::string script = (dir_ / "big.src").string();
        std::ofstream(script) << ReportingScript(Report(), 7);
        const std::string program = (dir_ / "big.exe").string();
        ASSERT_EQ(RunConsole(Quote(IVPACK) + " build -o " + Quote(program) + " --launcher " +
                             Quote(LAUNCHER) + " --script " + Quote(script) + " --engine " +
                             Quote(engine)),
                  0u);
        cases.push_back({"a temp directory that fills up", program, full});
    }
    const std::string installed = sys_ + "\\IVENGINE.DLL";
    const ScopedVariable noCache("LOCALAPPDATA", AppDataThatIsAFile().c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetInstalledEngine(OLDER_ENGINE);
        ASSERT_TRUE(SetFileAttributesA(installed.c_str(), FILE_ATTRIBUTE_READONLY));
        const Bytes before = InstalledEngine();
        const std::string tempDir = c.tempDir.empty() ? temp_ : c.tempDir;
        const std::vector<std::string> tempBefore = ListFilesUnder(tempDir);
        PackagedRun run;
        {
            const ScopedTempVariables variables(tempDir);
            RunOptions options;
            options.watchedDirs = {tempDir};
            run = RunPackaged(Quote(c.program), options);
        }
        ASSERT_TRUE(run.started);
        EXPECT_EQ(run.boxes, 1);
        EXPECT_EQ(run.text, NO_INSTALL);
        EXPECT_EQ(run.exitCode, REFUSED);
        EXPECT_EQ(run.filesWhileBoxOpen, tempBefore);
        EXPECT_EQ(ListFilesUnder(tempDir), tempBefore);
        EXPECT_FALSE(RunDirsLeftIn(tempDir));
        EXPECT_FALSE(fs::exists(Report()));
        EXPECT_EQ(InstalledEngine(), before);
    }
}

// A script whose name the file system takes for the private engine's would be written over the
// engine about to run: the run stops with the script's message instead. A name that is another
// file runs as usual, and so does any name when the installed engine serves. A name that the
// file system would change (trailing dots or blanks, also past the path limit, where no check by
// name can answer) or whose path no delete takes is refused before anything is written.
TEST_F(PrivateEngine, ScriptNamedLikeThePrivateEngine) {
    // Whether the file system takes a name for the engine's file is asked of a folder with one.
    const fs::path probe = dir_ / "probe";
    fs::create_directory(probe);
    testing_support::WriteFileBytes(probe / "IVENGINE.DLL", Bytes{'x'});
    const std::string installed = sys_ + "\\IVENGINE.DLL";
    struct Case {
        std::string name;
        bool refusedAlways;
    };
    const Case cases[] = {
        {"IVENGINE.DLL", false},
        {"ivengine.dll", false},
        {"IVENGINE.DL", false},
        {"IVENGINE.DLL.", true},
        {"IVENGINE.DLL ", true},
        {"IVENGINE.DLL" + std::string(243, '.'), true},
        {std::string(251, 'N') + ".COD", true},
    };
    const ScopedVariable noCache("LOCALAPPDATA", AppDataThatIsAFile().c_str());
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size() > 20 ? c.name.substr(0, 16) + "... (" +
                                              std::to_string(c.name.size()) + " bytes)"
                                        : c.name);
        // Whether the file system takes the name for the engine's file.
        const bool sameFile =
            GetFileAttributesA((probe.string() + "\\" + c.name).c_str()) != INVALID_FILE_ATTRIBUTES;
        // ivpack refuses the names that no run can use.
        const std::string program = Pack(Options(ReportingScript(Report(), 7), "RUN.COD"),
                                         "named" + std::to_string(index++) + ".exe");
        testing_support::SetScriptName(program, c.name);
        for (const bool privately : {true, false}) {
            SCOPED_TRACE(privately ? "private engine" : "installed engine");
            SetInstalledEngine(privately ? OLDER_ENGINE : "default");
            if (privately) {
                ASSERT_TRUE(SetFileAttributesA(installed.c_str(), FILE_ATTRIBUTE_READONLY));
            }
            const Bytes before = InstalledEngine();
            const PackagedRun run = Run(program);
            if (c.refusedAlways) {
                ExpectRefused(run, NO_SCRIPT);
                EXPECT_FALSE(fs::exists(Report()));
                EXPECT_EQ(InstalledEngine(), before);
                continue;
            }
            if (privately && sameFile) {
                ExpectRefused(run, NO_SCRIPT, {"IVENGINE.DLL"});
                EXPECT_FALSE(fs::exists(Report()));
                continue;
            }
            EXPECT_EQ(run.boxes, 0) << run.text;
            EXPECT_EQ(run.exitCode, 7u);
            const auto module = ReadReport(Report())["module"];
            EXPECT_EQ(LoadedFromARunDirectory(module, temp_), privately) << module;
            DeleteFileA(Report().c_str());
            ExpectTempEmpty();
        }
    }
    // Not a vacuous test: names in another case are the same file here.
    EXPECT_NE(GetFileAttributesA((probe.string() + "\\ivengine.dll").c_str()),
              INVALID_FILE_ATTRIBUTES);
}

// The engine cache's edges, in runs without elevation whose install the older engine, marked
// read-only, refuses.
class EngineCache : public PrivateEngineBase {
  protected:
    void SetUp() override {
        PrivateEngineBase::SetUp();
        SetInstalledEngine(OLDER_ENGINE);
        ASSERT_TRUE(SetFileAttributesA((sys_ + "\\IVENGINE.DLL").c_str(), FILE_ATTRIBUTE_READONLY));
        limited_ = true;
        program_ = Pack(Options(ReportingScript(Report(), 7)));
    }

    // The folder the packed engine's copy goes into, below engines.
    std::string EngineFolder(const std::string& engines) const {
        char crc[9];
        std::snprintf(crc, sizeof crc, "%08X",
                      static_cast<unsigned>(testing_support::Crc32(
                          testing_support::ReadFileBytes(Engine("default")))));
        return engines + "\\3.2.0.0-" + crc;
    }

    std::string program_;
};

// The folder's last write, hours ago: the cache takes the oldest engines by it.
void SetFolderTime(const std::string& dir, int hoursAgo) {
    HANDLE handle = CreateFileA(dir.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << dir;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks = ((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime) -
                                std::uint64_t(hoursAgo) * 3600 * 10000000;
    const FILETIME time = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    EXPECT_TRUE(SetFileTime(handle, nullptr, nullptr, &time));
    CloseHandle(handle);
}

// A cache folder that exists in another case is the cache's all the same: Windows takes names
// without regard to case.
TEST_F(EngineCache, FoldersInAnotherCase) {
    const std::string engines = appData_ + "\\ilvarc\\ENGINES";
    fs::create_directories(engines);
    ExpectRan(Run(program_), Report(), 7, From::Cache);
    const std::vector<std::string> cached = CachedEngines();
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_TRUE(SamePath(cached[0], EngineFolder(engines) + "\\IVENGINE.DLL")) << cached[0];
}

// A local application data folder named with a trailing backslash, as a drive's root is, is the
// same folder: the cache's names follow a single backslash.
TEST_F(EngineCache, AppDataWithATrailingBackslash) {
    const ScopedVariable appData("LOCALAPPDATA", (appData_ + "\\").c_str());
    ExpectRan(Run(program_), Report(), 7, From::Cache);
    const std::vector<std::string> cached = CachedEngines();
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_TRUE(
        SamePath(cached[0], EngineFolder(appData_ + "\\Ilvarc\\Engines") + "\\IVENGINE.DLL"))
        << cached[0];
}

// A link in the cache's path is no cache: the run makes nothing wherever it leads, however deep,
// and brings its private copy. Wine makes no link from this side; fault_mounts.sh makes one.
TEST_F(EngineCache, NothingMadeThroughALink) {
    const char* mounts = std::getenv("IVTEST_FAULT_MOUNTS");
    if (mounts == nullptr) {
        GTEST_SKIP() << "IVTEST_FAULT_MOUNTS is not set; CTest sets it up";
    }
    std::string links = "Z:" + std::string(mounts) + "/links";
    std::replace(links.begin(), links.end(), '/', '\\');
    ASSERT_TRUE(fs::is_directory(links + "\\appdata\\Ilvarc\\Engines"));
    const ScopedVariable appData("LOCALAPPDATA", (links + "\\appdata").c_str());
    ExpectRan(Run(program_), Report(), 7, From::RunDirectory);
    EXPECT_TRUE(fs::is_empty(links + "\\elsewhere"));
}

// Writing a new engine removes the oldest others until three are left: only folders named as
// the cache names them, and only when they hold nothing but the engine's copy and the reader's
// temporary files. A folder holding anything else stays as it is.
TEST_F(EngineCache, TrimmingRemovesOnlyWhatTheCacheWrote) {
    const std::string engines = appData_ + "\\Ilvarc\\Engines";
    const Bytes engine = testing_support::ReadFileBytes(Engine("default"));
    struct Folder {
        std::string name;
        std::vector<std::string> files;  // a name ending in a backslash is a folder
        bool removed;
    };
    // Oldest first.
    const Folder folders[] = {
        {"My notes-20240101", {"diary.txt"}, false},
        {"3.0.0.1-00000001", {"IVENGINE.DLL", "notes.txt"}, false},
        {"3.0.0.2-00000002", {"IVENGINE.DLL", "~iv0123abcd.tmp"}, true},
        {"3.0.0.3-00000003", {"IVENGINE.DLL", "plugins\\"}, false},
        {"3.0.0.4-00000004", {"IVENGINE.DLL"}, true},
    };
    int hoursAgo = 100;
    for (const Folder& folder : folders) {
        const std::string dir = engines + "\\" + folder.name;
        fs::create_directories(dir);
        for (const std::string& file : folder.files) {
            if (file.back() == '\\') {
                fs::create_directory(dir + "\\" + file);
            } else {
                testing_support::WriteFileBytes(dir + "\\" + file, engine);
            }
        }
        SetFolderTime(dir, hoursAgo--);
    }
    ExpectRan(Run(program_), Report(), 7, From::Cache);
    for (const Folder& folder : folders) {
        SCOPED_TRACE(folder.name);
        const std::string dir = engines + "\\" + folder.name;
        EXPECT_EQ(fs::exists(dir), !folder.removed);
        for (const std::string& file : folder.files) {
            EXPECT_EQ(fs::exists(dir + "\\" + file), !folder.removed) << file;
        }
    }
    EXPECT_TRUE(fs::exists(EngineFolder(engines) + "\\IVENGINE.DLL"));
}

// A run ended while it wrote an engine file leaves the reader's temporary file. The next run
// that writes into that folder, the engine cache's or the system directory, removes it; a file
// that a writer still holds stays, and so does anything of another name.
TEST_F(EngineCache, TemporaryFilesLeftByEndedRunsGo) {
    struct Case {
        const char* what;
        std::string dir;
        bool limited;
    };
    const Case cases[] = {
        {"the engine's folder in the cache", EngineFolder(appData_ + "\\Ilvarc\\Engines"), true},
        {"the system directory", sys_, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.limited) {
            // An elevated run installs its engine.
            SetInstalledEngine("");
        }
        fs::create_directories(c.dir);
        const std::string left = c.dir + "\\~iv0123abcd.tmp";
        const std::string held = c.dir + "\\~iv89abcdef.tmp";
        const std::string other = c.dir + "\\~iv0123abcd.tmp.keep";
        for (const std::string& file : {left, held, other}) {
            testing_support::WriteFileBytes(file, Bytes(1000, 'x'));
        }
        // As the reader holds the file it writes.
        HANDLE writer = CreateFileA(held.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(writer, INVALID_HANDLE_VALUE);
        DeleteFileA(Report().c_str());
        ExpectRan(Run(program_, "", c.limited), Report(), 7,
                  c.limited ? From::Cache : From::Installed);
        CloseHandle(writer);
        EXPECT_FALSE(fs::exists(left));
        EXPECT_TRUE(fs::exists(held));
        EXPECT_TRUE(fs::exists(other));
        DeleteFileA(left.c_str());
        DeleteFileA(held.c_str());
        DeleteFileA(other.c_str());
    }
}

class ReadOnlySystemDir : public PrivateEngineBase {
  protected:
    void SetUp() override {
        const char* installed = std::getenv("IVTEST_READONLY_SYSTEM_DIR");
        if (installed == nullptr) {
            GTEST_SKIP() << "runs under readonly_system_dir.sh only";
        }
        installed_ = installed;
        cached_ = installed_ != "default";
        from_ = cached_ ? From::Cache : From::Installed;
        // The mount must refuse a new file as UAC does, or these runs show nothing.
        const std::string probe = sys_ + "\\ivtest-probe.tmp";
        HANDLE file = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD error = GetLastError();
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            DeleteFileA(probe.c_str());
        }
        ASSERT_EQ(file, INVALID_HANDLE_VALUE) << "the system directory took a new file";
        ASSERT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        limited_ = true;
        systemBefore_ = ReadSystemDir(sys_);
        ASSERT_EQ(systemBefore_.engine.empty(), installed_ == "none");
        tempBefore_ = ListFilesUnder(temp_);
    }
    // The installed engine is whatever the script put there; nothing here can change it.
    void TearDown() override {
        if (!installed_.empty()) {
            EXPECT_TRUE(ReadSystemDir(sys_) == systemBefore_) << "the system directory changed";
        }
    }

    // The one cached engine, after a run that used the cache, with the packed engine's bytes; or
    // none at all when the installed engine served.
    std::string ExpectOneCachedEngine() {
        const std::vector<std::string> cached = CachedEngines();
        if (!cached_) {
            EXPECT_TRUE(cached.empty());
            return std::string();
        }
        EXPECT_EQ(cached.size(), 1u);
        if (cached.size() != 1) {
            return std::string();
        }
        EXPECT_EQ(testing_support::ReadFileBytes(cached[0]),
                  testing_support::ReadFileBytes(Engine("default")));
        return cached[0];
    }

    // The cached copy a first run of program (a ReportingScript returning 7) writes.
    std::string CachedByAFirstRun(const std::string& program) {
        ExpectRan(Run(program), Report(), 7, From::Cache);
        DeleteFileA(Report().c_str());
        return ExpectOneCachedEngine();
    }

    // Runs a program whose script reports to Started(), then waits for the test to let it go
    // and returns code; whileRunning runs in between. Checks the run as ExpectRan does.
    void RunPaused(const std::string& name, std::uint32_t code,
                   const std::function<void()>& whileRunning) {
        const std::string program =
            Pack(Options(ReportingScript(Started(), static_cast<int>(code),
                                         "wait " + ReportAt("go.txt") + "\n")),
                 name);
        PackagedRun run;
        std::atomic<bool> ended{false};
        std::thread thread([&] {
            run = Run(program);
            ended = true;
        });
        const bool running = WaitForFile(Started(), ended);
        if (running) {
            whileRunning();
        }
        testing_support::WriteFileBytes(ReportAt("go.txt"), Bytes{'x'});
        thread.join();
        EXPECT_TRUE(running);
        ExpectRan(run, Started(), code, from_);
    }
    std::string Started() const { return ReportAt("started.txt"); }

    std::string installed_;  // none, an older engine's variant, or default
    bool cached_ = true;     // whether the runs use the cache
    From from_ = From::Cache;
    SystemDirState systemBefore_;
};

TEST_F(ReadOnlySystemDir, OneRun) {
    const std::string program = Pack(Options(ReportingScript(Report(), 7)));
    ExpectRan(Run(program, "one \"two  three\""), Report(), 7, from_, "one \"two  three\"");
    ExpectOneCachedEngine();
}

// The first run writes the cache; the next writes nothing at all: the cached file keeps its
// identity and time, and while it runs the temp folder holds its script only.
TEST_F(ReadOnlySystemDir, SecondRunUsesTheCachedEngineAsItIs) {
    const std::string first = Pack(Options(ReportingScript(Report(), 7)), "first.exe");
    ExpectRan(Run(first), Report(), 7, from_);
    const std::string cached = ExpectOneCachedEngine();
    const FileIdentity before = IdentityOf(cached);

    std::vector<std::string> whileRunning;
    RunPaused("second.exe", 8, [&] { whileRunning = NewTempFiles(ListFilesUnder(temp_)); });
    ASSERT_EQ(whileRunning.size(), 1u);
    EXPECT_EQ(fs::path(whileRunning[0]).filename().string(), "RUN.COD");
    if (cached_) {
        EXPECT_EQ(ExpectOneCachedEngine(), cached);
        EXPECT_TRUE(IdentityOf(cached) == before);
    }
}

// A cached copy is trusted as the installed engine is, on its size and CRC-32: one of another
// size or CRC-32 is replaced before anything loads it; other bytes of the same size and CRC-32,
// which only a program of the user's can have put there, are loaded as they are.
TEST_F(ReadOnlySystemDir, CachedCopyIsCheckedOnItsSizeAndCrc) {
    if (!cached_) {
        GTEST_SKIP() << "the installed engine serves";
    }
    const std::string program = Pack(Options(ReportingScript(Report(), 7)));
    const std::string cached = CachedByAFirstRun(program);
    ASSERT_FALSE(cached.empty());
    const Bytes engine = testing_support::ReadFileBytes(cached);
    Bytes truncated(engine.begin(), engine.end() - 512);
    Bytes flipped = engine;
    flipped[flipped.size() / 2] ^= 0x04;
    // In the DOS stub's message, which nothing runs.
    Bytes forged = engine;
    forged[0x60] ^= 0x20;
    testing_support::ForgeCrc32(forged, 0x64, testing_support::Crc32(engine));
    ASSERT_EQ(testing_support::Crc32(forged), testing_support::Crc32(engine));
    struct Case {
        const char* what;
        const Bytes* bytes;
        bool replaced;
    };
    const Case cases[] = {
        {"truncated", &truncated, true},
        {"one bit flipped", &flipped, true},
        {"other bytes of the same size and CRC-32", &forged, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::WriteFileBytes(cached, *c.bytes);
        const FileIdentity before = IdentityOf(cached);
        DeleteFileA(Report().c_str());
        ExpectRan(Run(program), Report(), 7, From::Cache);
        ASSERT_EQ(CachedEngines(), std::vector<std::string>{cached});
        EXPECT_EQ(testing_support::ReadFileBytes(cached), c.replaced ? engine : *c.bytes);
        EXPECT_EQ(IdentityOf(cached) == before, !c.replaced);
    }
}

// An elevated run takes nothing from the user's engine cache, which the user's programs without
// elevation can write: with the system directory read-only it makes no cache folder and runs a
// private copy in its own run directory; a library planted beside a cached copy that a run
// without elevation wrote never runs inside it, and the cache stays as it was.
TEST_F(ReadOnlySystemDir, ElevatedRunLeavesTheCacheAlone) {
    const std::string program =
        Pack(Options(ReportingScript(Report(), 7), "RUN.COD", "imports-winmm"));
    ASSERT_TRUE(SearchedAsOnWindows("winmm"));
    const auto runElevated = [&] {
        DeleteFileA(Report().c_str());
        ExpectRan(Run(program, "", false), Report(), 7,
                  cached_ ? From::RunDirectory : From::Installed);
    };
    runElevated();
    EXPECT_TRUE(ListFilesUnder(appData_).empty());
    EXPECT_TRUE(fs::is_empty(appData_));

    DeleteFileA(Report().c_str());
    ExpectRan(Run(program), Report(), 7, from_);
    const std::vector<std::string> cached = CachedEngines();
    if (!cached_) {
        EXPECT_TRUE(cached.empty());
        return;
    }
    ASSERT_EQ(cached.size(), 1u);
    const std::string mark = PlantLibrary(fs::path(cached[0]).parent_path().string(), "WINMM");
    const std::vector<std::string> before = ListFilesUnder(appData_);
    const FileIdentity copy = IdentityOf(cached[0]);
    runElevated();
    EXPECT_FALSE(fs::exists(mark)) << "the planted WINMM.dll was loaded";
    EXPECT_EQ(ListFilesUnder(appData_), before);
    EXPECT_TRUE(IdentityOf(cached[0]) == copy);
}

// Runs started together that all find no cached copy all succeed, and leave one.
TEST_F(ReadOnlySystemDir, FourRunsStartedTogether) {
    constexpr std::size_t RUNS = 4;
    std::vector<std::string> programs;
    for (std::size_t i = 0; i < RUNS; ++i) {
        const std::string report = ReportAt("report" + std::to_string(i) + ".txt");
        programs.push_back(Pack(Options(ReportingScript(report, 5, "hold 1000\n")),
                                "prog" + std::to_string(i) + ".exe"));
    }
    // Traced, so that a run which did nothing shows whether the launcher started at all.
    const std::string trace = (dir_ / "trace.txt").string();
    const ScopedVariable variable("IVLAUNCH_TRACE", trace.c_str());
    std::vector<PackagedRun> runs(RUNS);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < RUNS; ++i) {
        threads.emplace_back([&, i] { runs[i] = Run(programs[i], std::to_string(i)); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::string> modules;
    for (std::size_t i = 0; i < RUNS; ++i) {
        SCOPED_TRACE(i);
        const std::string report = ReportAt("report" + std::to_string(i) + ".txt");
        ExpectRan(runs[i], report, 5, from_, std::to_string(i));
        modules.insert(ReadReport(report)["module"]);
    }
    EXPECT_EQ(modules.size(), 1u);
    ExpectOneCachedEngine();
    if (HasFailure()) {
        ADD_FAILURE() << "the runs' trace:\n" << TraceText(trace);
    }
}

// A run moving its copy into place keeps delete access to the copy's name until the move closes
// its handle, and a run checking the copy in that moment is refused it. This process plays the
// run in the middle of its move, in its turn at the cache: the run waits for the turn, then
// uses the copy.
TEST_F(ReadOnlySystemDir, RunWaitsWhileAnotherRunMovesTheCopyIntoPlace) {
    if (!cached_) {
        GTEST_SKIP() << "the installed engine serves";
    }
    const std::string program = Pack(Options(ReportingScript(Report(), 7)));
    const std::string cached = CachedByAFirstRun(program);
    ASSERT_FALSE(cached.empty());
    HANDLE turn = CreateMutexA(nullptr, FALSE, CACHE_TURN_NAME);
    ASSERT_NE(turn, nullptr);
    ASSERT_EQ(WaitForSingleObject(turn, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    HANDLE moving = CreateFileA(cached.c_str(), DELETE | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(moving, INVALID_HANDLE_VALUE);
    const std::string trace = (dir_ / "trace.txt").string();
    const std::string waiting = "] engine cache: waiting for another run\r\n";
    PackagedRun run;
    {
        const ScopedVariable variable("IVLAUNCH_TRACE", trace.c_str());
        std::atomic<bool> finished{false};
        std::thread thread([&] {
            run = Run(program);
            finished = true;
        });
        while (!finished && TraceText(trace).find(waiting) == std::string::npos) {
            Sleep(20);
        }
        CloseHandle(moving);
        ReleaseMutex(turn);
        thread.join();
    }
    CloseHandle(turn);
    ExpectRan(run, Report(), 7, From::Cache);
    const std::string text = TraceText(trace);
    const std::size_t waited = text.find(waiting);
    EXPECT_NE(waited, std::string::npos) << text;
    EXPECT_NE(text.find("] engine cache: hit: " + cached + "\r\n", waited), std::string::npos)
        << text;
}

// A cache that cannot be written gives the run a private copy, loaded from its run directory,
// and keeps no cached engine (where the installed engine serves, that one runs).
TEST_F(ReadOnlySystemDir, CacheThatCannotBeWrittenGivesAPrivateCopy) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"a file where the cache folder goes", appData_ + "\\Ilvarc"},
    };
    if (const char* readOnly = std::getenv("IVTEST_READONLY_APPDATA")) {
        cases.push_back({"a folder that takes no file", readOnly});
    }
    const std::string program = Pack(Options(ReportingScript(Report(), 7)));
    for (const auto& [what, place] : cases) {
        SCOPED_TRACE(what);
        std::string appData = appData_;
        if (what == cases[0].first) {
            testing_support::WriteFileBytes(place, Bytes{'x'});
        } else {
            appData = place;
        }
        const ScopedVariable variable("LOCALAPPDATA", appData.c_str());
        DeleteFileA(Report().c_str());
        ExpectRan(Run(program), Report(), 7, cached_ ? From::RunDirectory : From::Installed);
        DeleteFileA(place.c_str());
    }
    EXPECT_TRUE(CachedEngines().empty());
}

// While a run holds its checked engine, no other process can replace or delete the file.
TEST_F(ReadOnlySystemDir, CachedEngineInUseCannotBeReplacedOrDeleted) {
    if (!cached_) {
        GTEST_SKIP() << "the installed engine serves";
    }
    const std::string other = (dir_ / "other.dll").string();
    testing_support::WriteFileBytes(other, Bytes{'M', 'Z'});
    std::vector<std::string> cached;
    bool replaced = false;
    bool deleted = false;
    RunPaused("holds.exe", 3, [&] {
        cached = CachedEngines();
        if (cached.size() == 1) {
            replaced = MoveFileExA(other.c_str(), cached[0].c_str(), MOVEFILE_REPLACE_EXISTING);
            deleted = DeleteFileA(cached[0].c_str());
        }
    });
    EXPECT_EQ(cached.size(), 1u);
    EXPECT_FALSE(replaced);
    EXPECT_FALSE(deleted);
    ExpectOneCachedEngine();
}

// Traced, the refusal shows as the failed install with the system's error and its text, then
// the cached copy written; with the engine installed as new, as no install at all.
TEST_F(ReadOnlySystemDir, TracedRunNamesTheRefusal) {
    const std::string program = Pack(Options(ReportingScript(Report(), 7)));
    const std::string trace = (dir_ / "trace.txt").string();
    PackagedRun run;
    {
        const ScopedVariable variable("IVLAUNCH_TRACE", trace.c_str());
        run = Run(program);
    }
    ExpectRan(run, Report(), 7, from_);
    const std::string text = TraceText(trace);
    const std::string refused = "] install FAILED: IVENGINE.DLL to " + sys_ +
                                "\\: cannot create a file in the folder, error 5: ";
    const std::size_t at = text.find(refused);
    if (!cached_) {
        EXPECT_EQ(at, std::string::npos) << text;
        EXPECT_NE(text.find("] install: not needed\r\n"), std::string::npos) << text;
        return;
    }
    ASSERT_NE(at, std::string::npos) << text;
    // The system's own text for the error follows.
    EXPECT_GT(text.find('\r', at) - at, refused.size() + 3) << text;
    EXPECT_NE(text.find("] engine cache: written: " + appData_ + "\\Ilvarc\\Engines\\3.2.0.0-", at),
              std::string::npos)
        << text;
}

TEST_F(ReadOnlySystemDir, DamagedEngineRecord) {
    const std::string program = Pack(Options(ReportingScript(Report(), 7)));
    DamageEngineRecord(program);
    const PackagedRun run = Run(program);
    if (cached_) {
        ExpectRefused(run, NO_INSTALL);
        EXPECT_FALSE(fs::exists(Report()));
        EXPECT_TRUE(CachedEngines().empty());
    } else {
        // An engine as new as the embedded one is used; the damaged record is never read.
        ExpectRan(run, Report(), 7, From::Installed);
    }
}

// A library that the engine's copy imports, planted beside the program, stays out: the cached
// and the private copy take their imports from their own folder and the system directory.
TEST_F(ReadOnlySystemDir, PlantedImportOfTheEnginesCopyNeverLoaded) {
    const std::string program =
        Pack(Options(ReportingScript(Report(), 7), "RUN.COD", "imports-winmm"));
    const std::string mark = PlantLibrary(dir_.path().string(), "WINMM");
    ASSERT_TRUE(SearchedAsOnWindows("winmm"));
    for (const bool cache : {true, false}) {
        SCOPED_TRACE(cache ? "cache" : "no cache");
        const std::string appData = cache ? appData_ : AppDataThatIsAFile();
        const ScopedVariable variable("LOCALAPPDATA", appData.c_str());
        ExpectRan(Run(program), Report(), 7,
                  !cached_ ? From::Installed
                  : cache  ? From::Cache
                           : From::RunDirectory);
        EXPECT_FALSE(fs::exists(mark)) << "the planted WINMM.dll was loaded";
    }
}

}  // namespace
