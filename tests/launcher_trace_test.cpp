// The launch trace of the shipped launcher: IVLAUNCH_TRACE set in this process, which the
// packaged programs it starts inherit, as a customer would set it in cmd before starting one.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "launcher_fixture.h"
#include "payload_format.h"

namespace {

namespace fs = std::filesystem;
using namespace launcher_e2e;
using testing_support::Bytes;

constexpr char VARIABLE[] = "IVLAUNCH_TRACE";
// What an elevated run's trace says behind its run directory.
constexpr char RESTRICTED[] = ", for Administrators and SYSTEM only";

// The lines' texts, with the run directory's name in place of <run>.
std::vector<std::string> Texts(const std::vector<TraceLine>& lines) {
    std::string runDir;
    for (const TraceLine& line : lines) {
        if (line.text.rfind("run directory: ", 0) == 0) {
            runDir = line.text.substr(15, line.text.find(',') - 15);
        }
    }
    std::vector<std::string> texts;
    for (const TraceLine& line : lines) {
        std::string text = line.text;
        for (std::size_t at = runDir.empty() ? std::string::npos : text.find(runDir);
             at != std::string::npos; at = text.find(runDir, at)) {
            text.replace(at, runDir.size(), "<run>");
        }
        texts.push_back(text);
    }
    return texts;
}

// Whether each expected text starts one of the lines, in this order.
testing::AssertionResult InOrder(const std::vector<std::string>& texts,
                                 const std::vector<std::string>& expected) {
    auto from = texts.begin();
    for (const std::string& want : expected) {
        from = std::find_if(from, texts.end(),
                            [&](const std::string& text) { return text.rfind(want, 0) == 0; });
        if (from == texts.end()) {
            return testing::AssertionFailure()
                   << "no line, in its place, starting with: " << want << "\nin:\n"
                   << testing::PrintToString(texts);
        }
        ++from;
    }
    return testing::AssertionSuccess();
}

std::uint64_t FileSize(const std::string& path) {
    return fs::file_size(path);
}

class LaunchTrace : public LauncherEndToEnd {
  protected:
    // A run with the variable naming trace, set for that run only.
    PackagedRun RunTraced(const std::string& trace, const std::string& program,
                          const std::string& arguments = "", bool limited = false) {
        const ScopedVariable variable(VARIABLE, trace.c_str());
        return Run(program, arguments, limited);
    }

    std::string trace_ = (dir_ / "trace.txt").string();
};

// Every step, in order, from one process, with a time that never goes back; elevated, as Wine
// starts every program, and with the limited token.
TEST_F(LaunchTrace, SuccessfulRun) {
    const std::string program = Pack(Options("report " + Report() + "\nexit 7"));
    for (const bool limited : {false, true}) {
        SCOPED_TRACE(limited ? "not elevated" : "elevated");
        SetInstalledEngine("");
        DeleteFileA(trace_.c_str());
        const PackagedRun run = RunTraced(trace_, program, "a b", limited);
        EXPECT_EQ(run.boxes, 0) << run.text;
        EXPECT_EQ(run.exitCode, 7u);
        EXPECT_EQ(ReadReport(Report())["args"], "a b");
        EXPECT_FALSE(TempDirsLeft());

        const std::vector<TraceLine> lines = ReadTrace(trace_);
        ASSERT_FALSE(lines.empty());
        for (std::size_t i = 1; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].process, lines[0].process);
            EXPECT_GE(lines[i].milliseconds, lines[i - 1].milliseconds);
        }
        std::vector<std::string> texts = Texts(lines);
        EXPECT_TRUE(std::regex_match(
            texts[0],
            std::regex(R"(start: launcher [0-9]+\.[0-9]+\.[0-9]+, 20[0-9][0-9]-[01][0-9]-)"
                       R"([0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] UTC)")))
            << texts[0];
        texts.erase(texts.begin());
        const std::string installed = sys_ + "\\IVENGINE.DLL";
        const std::vector<std::string> expected = {
            "program: " + program + " (long form)",
            "temp folder: " + temp_ + " (long form)",
            "system folder: " + sys_,
            limited ? "token: not elevated" : "token: elevated",
            "payload: ends at byte " + std::to_string(FileSize(program)) + ", unsigned",
            "header: engine 3.2.0.0, script RUN.COD, record count 2",
            "installed engine: " + installed + ", version 0.0.0.0 (none, or no version)",
            "install: needed: the embedded engine is newer",
            "install: IVENGINE.DLL written to " + sys_ + "\\, " +
                std::to_string(FileSize(Engine("default"))) + " bytes",
            "run directory: <run>" + std::string(limited ? "" : RESTRICTED),
            "script: SCRIPT.COD written to <run>\\RUN.COD, " +
                std::to_string(FileSize(program + ".src")) + " bytes",
            // Wine knows the search flags.
            "load: " + installed +
                ", its imports from its folder and the system folder "
                "(LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)",
            "entry: calling RunIlvarcCodeEXE",
            "entry: RunIlvarcCodeEXE returned 7 (0x7)",
            "clean-up: deleted <run>\\RUN.COD",
            "clean-up: engine unloaded",
            "clean-up: removed <run>",
            "end: exit code 7",
        };
        EXPECT_EQ(texts, expected);
        // The run directory is one of the launcher's, in the temp folder.
        const auto runDir = std::find_if(lines.begin(), lines.end(), [](const TraceLine& line) {
            return line.text.rfind("run directory: ", 0) == 0;
        });
        ASSERT_NE(runDir, lines.end());
        EXPECT_EQ(runDir->text.substr(15, temp_.size() + 4), temp_ + "\\IVR");
    }
}

// A value of the user's registry environment, as setx or any program of the user's writes one,
// removed again at the end of the scope. Wine reads the registry for programs started from the
// Unix side only: the tests set the same value in this process's environment, as Windows builds
// a new program's environment from the registry.
class ScopedUserVariable {
  public:
    ScopedUserVariable(const wchar_t* key, const char* name, DWORD type, const std::string& value)
        : key_(key), name_(name) {
        const std::wstring wide(value.begin(), value.end());
        const std::wstring wideName(name_.begin(), name_.end());
        HKEY opened = nullptr;
        set_ = RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                               &opened, nullptr) == ERROR_SUCCESS &&
               RegSetValueExW(
                   opened, wideName.c_str(), 0, type, reinterpret_cast<const BYTE*>(wide.c_str()),
                   static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
        if (opened != nullptr) {
            RegCloseKey(opened);
        }
    }
    ~ScopedUserVariable() {
        const std::wstring wideName(name_.begin(), name_.end());
        HKEY opened = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, key_, 0, KEY_SET_VALUE, &opened) == ERROR_SUCCESS) {
            RegDeleteValueW(opened, wideName.c_str());
            RegCloseKey(opened);
        }
    }
    ScopedUserVariable(const ScopedUserVariable&) = delete;
    ScopedUserVariable& operator=(const ScopedUserVariable&) = delete;
    bool set() const { return set_; }

  private:
    const wchar_t* key_;
    std::string name_;
    bool set_ = false;
};

// An elevated run ignores a trace that the user's registry environment sets (HKCU\Environment,
// HKCU\Volatile Environment), as it stands or expanded: any program of the user's without
// elevation can write it, and it would name a file, or a pipe, for the elevated run to write
// into. It runs as untraced. Set in its own environment only (an elevated command prompt), to
// another value, or for a run without elevation, the trace is written.
TEST_F(LaunchTrace, ElevatedRunIgnoresATraceTheUsersRegistrySets) {
    const std::string program = Pack(Options("report " + Report() + "\nexit 7"));
    SetInstalledEngine("default");
    const ScopedVariable folder("IVTEST_TRACE_FOLDER", dir_.path().string().c_str());
    struct Case {
        const char* what;
        const wchar_t* key;  // null: the user's registry sets none
        DWORD type;
        std::string value;
        bool limited;
        bool traced;
    };
    const Case cases[] = {
        {"elevated, HKCU\\Environment sets it", L"Environment", REG_SZ, trace_, false, false},
        {"elevated, HKCU\\Environment sets it to expand", L"Environment", REG_EXPAND_SZ,
         "%IVTEST_TRACE_FOLDER%\\trace.txt", false, false},
        {"elevated, HKCU\\Volatile Environment sets it", L"Volatile Environment", REG_SZ, trace_,
         false, false},
        {"elevated, HKCU\\Environment sets another value", L"Environment", REG_SZ,
         (dir_ / "other.txt").string(), false, true},
        {"elevated, its own environment only", nullptr, REG_SZ, "", false, true},
        {"not elevated, HKCU\\Environment sets it", L"Environment", REG_SZ, trace_, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileA(trace_.c_str());
        DeleteFileA(Report().c_str());
        PackagedRun run;
        if (c.key != nullptr) {
            const ScopedUserVariable user(c.key, VARIABLE, c.type, c.value);
            ASSERT_TRUE(user.set());
            run = RunTraced(trace_, program, "a", c.limited);
        } else {
            run = RunTraced(trace_, program, "a", c.limited);
        }
        EXPECT_EQ(run.boxes, 0) << run.text;
        EXPECT_EQ(run.exitCode, 7u);
        EXPECT_EQ(ReadReport(Report())["args"], "a");
        EXPECT_EQ(GetFileAttributesA(trace_.c_str()) != INVALID_FILE_ATTRIBUTES, c.traced);
        EXPECT_FALSE(TempDirsLeft());
    }
}

// Loaded by its bare name (nothing installed, header 0.0.0.0), the engine is whichever file the
// library search finds first: the trace names it.
TEST_F(LaunchTrace, EngineFoundByTheSearchIsNamed) {
    const std::string program = Pack(Options("exit 7", "RUN.COD", "", "0.0.0.0"));
    const std::string beside = (dir_ / "IVENGINE.DLL").string();
    ASSERT_TRUE(CopyFileA(Engine("default").c_str(), beside.c_str(), FALSE));
    const PackagedRun run = RunTraced(trace_, program);
    EXPECT_EQ(run.boxes, 0) << run.text;
    EXPECT_EQ(run.exitCode, 7u);
    EXPECT_TRUE(
        InOrder(Texts(ReadTrace(trace_)),
                {"header: engine 0.0.0.0, script RUN.COD, record count 1", "install: not needed",
                 "load: IVENGINE.DLL, by name, through the search order", "load: from " + beside,
                 "entry: RunIlvarcCodeEXE returned 7"}));
}

// A damaged engine record can be neither installed nor run privately: the box, after the
// steps that failed and why.
TEST_F(LaunchTrace, FailedInstall) {
    const std::string program = Pack(Options("exit 7"));
    Bytes bytes = testing_support::ReadFileBytes(program);
    bytes[bytes.size() - PAYLOAD_END_SIZE - SEGMENT_TAIL_SIZE] ^= 0x01;  // the engine's CRC-32
    testing_support::WriteFileBytes(program, bytes);
    const PackagedRun run = RunTraced(trace_, program);
    EXPECT_EQ(run.text, "Could not install engine!");
    EXPECT_EQ(run.exitCode, REFUSED);
    EXPECT_FALSE(TempDirsLeft());
    EXPECT_TRUE(InOrder(
        Texts(ReadTrace(trace_)),
        {"install: needed",
         "install FAILED: IVENGINE.DLL to " + sys_ +
             "\\: damaged record: CRC-32 mismatch, stored 0x",
         "install: the installed engine is now 0.0.0.0, older: a private copy is needed",
         "run directory: <run>",
         "private engine FAILED: IVENGINE.DLL to <run>\\IVENGINE.DLL: damaged record: CRC-32 "
         "mismatch, stored 0x",
         "clean-up: removed <run>", "box: \"Could not install engine!\"", "end: exit code -1"}));
}

// A trace that cannot be opened changes nothing: the same result, the same box, and no folder
// made for it.
TEST_F(LaunchTrace, TraceInAFolderThatDoesNotExist) {
    const std::string runs = Pack(Options("report " + Report() + "\nexit 7"), "runs.exe");
    const std::string fails = Pack(Options("exit 7"), "fails.exe");
    Bytes bytes = testing_support::ReadFileBytes(fails);
    bytes[bytes.size() - PAYLOAD_END_SIZE - SEGMENT_TAIL_SIZE] ^= 0x01;
    testing_support::WriteFileBytes(fails, bytes);
    const std::string missing = (dir_ / "missing").string();
    for (const bool traced : {false, true}) {
        SCOPED_TRACE(traced ? "traced to a missing folder" : "untraced");
        const ScopedVariable variable(VARIABLE,
                                      traced ? (missing + "\\trace.txt").c_str() : nullptr);
        SetInstalledEngine("");
        const PackagedRun ran = Run(runs, "x");
        EXPECT_EQ(ran.boxes, 0) << ran.text;
        EXPECT_EQ(ran.exitCode, 7u);
        EXPECT_EQ(ReadReport(Report())["args"], "x");
        SetInstalledEngine("");
        const PackagedRun failed = Run(fails);
        EXPECT_EQ(failed.boxes, 1);
        EXPECT_EQ(failed.text, "Could not install engine!");
        EXPECT_EQ(failed.exitCode, REFUSED);
        EXPECT_FALSE(TempDirsLeft());
        EXPECT_FALSE(fs::exists(missing));
    }
}

// Another program's lock on the trace file, held for ever: the run does not wait for it. It ends
// while the lock is still held (one that waited would end only at the runner's time limit), as
// an untraced run does, and the file stays as it was.
TEST_F(LaunchTrace, TraceFileLockedByAnotherProgram) {
    const std::string program = Pack(Options("report " + Report() + "\nexit 7"));
    // Every byte the file could have. (Wine lets another process write under a lock on the
    // bytes written, so a lock on the file's first bytes only shows on Windows.)
    testing_support::WriteFileBytes(trace_, Bytes{'o', 'l', 'd', '\n'});
    HANDLE file = CreateFileA(trace_.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    OVERLAPPED region = {};
    ASSERT_TRUE(LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                           MAXDWORD, &region));
    const PackagedRun run = RunTraced(trace_, program);
    UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &region);
    CloseHandle(file);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.boxes, 0) << run.text;
    EXPECT_EQ(run.exitCode, 7u);
    EXPECT_EQ(ReadReport(Report())["args"], "");
    EXPECT_EQ(testing_support::ReadFileBytes(trace_), (Bytes{'o', 'l', 'd', '\n'}));
    EXPECT_FALSE(TempDirsLeft());
}

// A trace naming the program itself or the engine it loads, by any spelling, would write into
// them (Wine lets a running image be written): it is not opened, and the run is the untraced one.
TEST_F(LaunchTrace, TraceNamingTheRunsOwnFilesIsNotOpened) {
    const std::string program = Pack(Options("report " + Report() + "\nexit 7"));
    const std::string installed = sys_ + "\\IVENGINE.DLL";
    char shortProgram[MAX_PATH] = {};
    ASSERT_NE(GetShortPathNameA(program.c_str(), shortProgram, MAX_PATH), 0u);
    const auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    };
    const std::string cases[] = {program, lower(program), shortProgram, installed,
                                 lower(installed)};
    SetInstalledEngine("default");
    const Bytes programBytes = testing_support::ReadFileBytes(program);
    const Bytes engineBytes = InstalledEngine();
    for (const std::string& trace : cases) {
        SCOPED_TRACE(trace);
        const PackagedRun run = RunTraced(trace, program, "a");
        EXPECT_EQ(run.boxes, 0) << run.text;
        EXPECT_EQ(run.exitCode, 7u);
        EXPECT_EQ(ReadReport(Report())["args"], "a");
        EXPECT_EQ(testing_support::ReadFileBytes(program), programBytes);
        EXPECT_EQ(InstalledEngine(), engineBytes);
        EXPECT_FALSE(TempDirsLeft());
    }
    // The engine's place while none is installed: no file is made there for the trace, and the
    // install puts the engine in it.
    SetInstalledEngine("");
    {
        const ScopedVariable variable(VARIABLE, installed.c_str());
        const PackagedRun run = Run(program);
        EXPECT_EQ(run.boxes, 0) << run.text;
        EXPECT_EQ(run.exitCode, 7u);
    }
    EXPECT_EQ(InstalledEngine(), testing_support::ReadFileBytes(Engine("default")));
}

// Without the variable, or with it empty, no file appears: not beside the program, not in the
// current folder, not in the temp folder.
TEST_F(LaunchTrace, NoVariableNoFile) {
    const std::string program = Pack(Options("exit 7"));
    const fs::path current = dir_ / "current";
    fs::create_directory(current);
    const std::vector<std::string> before = ListFilesUnder(dir_.path().string());
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(value == nullptr ? "unset" : "empty");
        const ScopedVariable variable(VARIABLE, value);
        RunOptions options;
        options.currentDir = current.string();
        const PackagedRun run = RunPackaged(Quote(program), options);
        EXPECT_EQ(run.boxes, 0) << run.text;
        EXPECT_EQ(run.exitCode, 7u);
        EXPECT_EQ(ListFilesUnder(dir_.path().string()), before);
        EXPECT_TRUE(fs::is_empty(current));
        EXPECT_TRUE(NewTempFiles(ListFilesUnder(temp_)).empty());
    }
}

// Runs started together append to one file: every line whole, and each run's lines complete and
// in their order.
TEST_F(LaunchTrace, RunsStartedTogetherWriteWholeLines) {
    constexpr std::size_t RUNS = 8;
    SetInstalledEngine("default");
    std::vector<std::string> programs;
    for (std::size_t i = 0; i < RUNS; ++i) {
        programs.push_back(
            Pack(Options("exit " + std::to_string(i)), "prog" + std::to_string(i) + ".exe"));
    }
    std::vector<PackagedRun> runs(RUNS);
    {
        const ScopedVariable variable(VARIABLE, trace_.c_str());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < RUNS; ++i) {
            threads.emplace_back([&, i] { runs[i] = Run(programs[i]); });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    std::map<unsigned long, std::vector<std::string>> byProcess;
    for (const TraceLine& line : ReadTrace(trace_)) {
        byProcess[line.process].push_back(line.text);
    }
    ASSERT_EQ(byProcess.size(), RUNS);
    std::vector<bool> ended(RUNS, false);
    for (const auto& [process, texts] : byProcess) {
        SCOPED_TRACE(process);
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts.front().rfind("start: launcher ", 0), 0u);
        EXPECT_TRUE(
            InOrder(texts, {"program: ", "temp folder: ", "system folder: ", "token: elevated",
                            "payload: ", "header: ", "installed engine: ", "install: not needed",
                            "run directory: ", "script: ", "load: ", "entry: calling ",
                            "entry: RunIlvarcCodeEXE returned ", "clean-up: deleted ",
                            "clean-up: engine unloaded", "clean-up: removed ", "end: exit code "}));
        const std::size_t code = std::stoul(texts.back().substr(15));
        ASSERT_LT(code, RUNS);
        EXPECT_FALSE(ended[code]);
        ended[code] = true;
        EXPECT_EQ(texts.size(), 18u);
    }
    for (std::size_t i = 0; i < RUNS; ++i) {
        EXPECT_EQ(runs[i].exitCode, i);
    }
}

}  // namespace
