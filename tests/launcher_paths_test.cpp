// Packaged programs whose own folder or temp folder has a name that the ANSI code page (1252
// here) cannot hold, holds only through a best fit, or holds with bytes from 0x80 to 0xFF.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launcher_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace launcher_e2e;

struct Folder {
    const char* what;
    std::wstring name;
    bool heldByTheCodePage;
};

const Folder FOLDERS[] = {
    {"Cyrillic", L"\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440", false},
    {"Chinese", L"\u4e0b\u8f7d", false},
    // The ANSI calls give "Lodz", a folder that does not exist.
    {"a best fit only", L"\u0141\u00f3d\u017a", false},
    {"bytes from 0x80 to 0xFF", L"R\u00e9sum\u00e9 \u00fcber", true},
};

// The exact ANSI text, or "" when the code page cannot hold the text as it is.
std::string ExactAnsi(const std::wstring& text) {
    char buffer[MAX_PATH] = {};
    BOOL usedDefault = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), -1, buffer,
                                      MAX_PATH, nullptr, &usedDefault);
    return n > 0 && usedDefault == FALSE ? std::string(buffer) : std::string();
}

// Paths the engine was given are ANSI text: std::filesystem would read their bytes otherwise.
std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool Opens(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(file);
    return true;
}

// Both paths name the same existing file or folder.
bool SameFile(const std::string& ansiPath, const fs::path& path) {
    wchar_t wide[MAX_PATH] = {};
    wchar_t first[MAX_PATH] = {};
    wchar_t second[MAX_PATH] = {};
    return MultiByteToWideChar(CP_ACP, 0, ansiPath.c_str(), -1, wide, MAX_PATH) > 0 &&
           GetLongPathNameW(wide, first, MAX_PATH) > 0 &&
           GetLongPathNameW(path.c_str(), second, MAX_PATH) > 0 &&
           CompareStringOrdinal(first, -1, second, -1, TRUE) == CSTR_EQUAL;
}

// TMP and TEMP of this process, set through the wide environment, for the programs it starts.
class ScopedWideTemp {
  public:
    explicit ScopedWideTemp(const fs::path& dir) {
        for (Saved& saved : saved_) {
            wchar_t buffer[MAX_PATH] = {};
            const DWORD length = GetEnvironmentVariableW(saved.name, buffer, MAX_PATH);
            saved.present = length > 0 && length < MAX_PATH;
            saved.value = buffer;
            SetEnvironmentVariableW(saved.name, dir.c_str());
        }
    }
    ~ScopedWideTemp() {
        for (const Saved& saved : saved_) {
            SetEnvironmentVariableW(saved.name, saved.present ? saved.value.c_str() : nullptr);
        }
    }
    ScopedWideTemp(const ScopedWideTemp&) = delete;
    ScopedWideTemp& operator=(const ScopedWideTemp&) = delete;

  private:
    struct Saved {
        const wchar_t* name;
        bool present = false;
        std::wstring value;
    };
    Saved saved_[2] = {{L"TMP", false, {}}, {L"TEMP", false, {}}};
};

class LauncherPaths : public LauncherEndToEnd {
  protected:
    std::string Program() {
        return Pack(Options("report " + Report() + "\nargs\nexit 7"), "paths.exe");
    }

    // A normal run: no box, the script's exit code and report, the engine's arguments.
    std::map<std::string, std::string> ExpectRan(const PackagedRun& run) {
        EXPECT_TRUE(run.started);
        EXPECT_EQ(run.boxes, 0) << run.text;
        EXPECT_EQ(run.exitCode, 7u);
        auto report = ReadReport(Report());
        EXPECT_EQ(report["args"], "a b");
        const std::string script = report["script"];
        EXPECT_EQ(script.substr(ParentOf(script).size()), "\\RUN.COD");
        DeleteFileA(Report().c_str());
        return report;
    }
};

// The run directory goes into the temp folder under a name the ANSI calls open, and leaves it
// as it was.
TEST_F(LauncherPaths, TempFolderNamedOutsideTheCodePage) {
    SetInstalledEngine("default");
    const std::string program = Program();
    for (const Folder& folder : FOLDERS) {
        SCOPED_TRACE(folder.what);
        const fs::path temp = dir_.path() / (folder.name + L" Temp");
        fs::create_directory(temp);
        const ScopedWideTemp variables(temp);
        auto report = ExpectRan(RunPackaged(Quote(program) + " a b"));
        const std::string tempDir = ParentOf(ParentOf(report["script"]));
        EXPECT_TRUE(Opens(tempDir)) << tempDir;
        EXPECT_TRUE(SameFile(tempDir, temp)) << tempDir;
        if (folder.heldByTheCodePage) {
            EXPECT_EQ(tempDir, ExactAnsi(temp.wstring()));
        }
        EXPECT_TRUE(fs::is_empty(temp));
        EXPECT_FALSE(TempDirsLeft());
    }
}

// Saved into a folder whose name the code page cannot hold, and started with CreateProcessW.
TEST_F(LauncherPaths, ProgramInAFolderNamedOutsideTheCodePage) {
    SetInstalledEngine("default");
    const std::string packed = Program();
    for (const Folder& folder : FOLDERS) {
        SCOPED_TRACE(folder.what);
        const fs::path app = dir_.path() / folder.name;
        fs::create_directory(app);
        const fs::path program = app / L"prog.exe";
        ASSERT_TRUE(CopyFileW(fs::path(packed).c_str(), program.c_str(), FALSE));
        auto report = ExpectRan(RunPackaged(L"\"" + program.wstring() + L"\" a b", RunOptions{}));
        EXPECT_TRUE(Opens(report["launcher"])) << report["launcher"];
        EXPECT_TRUE(SameFile(report["launcher"], program)) << report["launcher"];
        if (folder.heldByTheCodePage) {
            EXPECT_EQ(report["launcher"], ExactAnsi(program.wstring()));
        }
        EXPECT_FALSE(TempDirsLeft());
        EXPECT_TRUE(NewTempFiles(ListFilesUnder(temp_)).empty());
    }
}

// A script whose name holds characters of the ANSI code page beyond Latin-1 (the euro sign and
// S with caron are bytes 0x80 and 0x8A in code page 1252): elevated, the run holds the script
// and checks that the file it holds is the one it extracted, by the final path the system gives
// in UTF-16; without elevation it holds nothing. Both run it.
TEST_F(LauncherPaths, ScriptNamedWithCharactersOfTheCodePage) {
    SetInstalledEngine("default");
    const std::string program = Program();
    const std::string name = "\x80UR\x8A.COD";
    testing_support::SetScriptName(program, name);
    for (const bool limited : {false, true}) {
        SCOPED_TRACE(limited ? "not elevated" : "elevated");
        const PackagedRun run = Run(program, "a b", limited);
        EXPECT_EQ(run.boxes, 0) << run.text;
        EXPECT_EQ(run.exitCode, 7u);
        auto report = ReadReport(Report());
        EXPECT_EQ(report["script"].substr(ParentOf(report["script"]).size()), "\\" + name);
        DeleteFileA(Report().c_str());
        EXPECT_FALSE(TempDirsLeft());
    }
}

}  // namespace
