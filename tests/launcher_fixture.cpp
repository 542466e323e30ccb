/*
 * Helpers and a gtest fixture for end-to-end launcher tests. They build packaged programs by
 * running ivpack.exe, start them, and read what the engine and launcher leave behind: report
 * files, trace files, run directories and cache folders. SetUp removes any engine from the system
 * directory and snapshots the private temp directory, and NewTempFiles later subtracts that
 * snapshot. TearDown removes the engine again. TMP, TEMP and LOCALAPPDATA are set through
 * ScopedVariable members, so they get their old values back when the fixture is destroyed.
 */
#include "launcher_fixture.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace launcher_e2e {

namespace fs = std::filesystem;
using testing_support::Bytes;

namespace {

// Decodes each pair of hex digits into one byte, so "4142" gives "AB". A trailing odd digit is
// dropped, and a pair std::stoi cannot parse throws.
std::string Unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

}  // namespace

std::string Engine(const std::string& variant) {
    return BIN_DIR + "\\engines\\" + variant + "\\IVENGINE.DLL";
}

std::string SystemDir() {
    char buffer[MAX_PATH] = {};
    // If the call fails, the buffer stays zeroed and the result is "".
    GetSystemDirectoryA(buffer, MAX_PATH);
    return buffer;
}

ScopedVariable::ScopedVariable(const char* name, const char* value) : name_(name) {
    char buffer[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableA(name, buffer, MAX_PATH);
    // When the buffer is too small, the call returns the size it needs. A length of MAX_PATH or
    // more therefore counts as absent, as does an empty value, and the destructor then unsets the
    // variable.
    present_ = length > 0 && length < MAX_PATH;
    value_ = present_ ? buffer : "";
    SetEnvironmentVariableA(name, value);
}

ScopedVariable::~ScopedVariable() {
    // A null value removes the variable instead of setting it empty.
    SetEnvironmentVariableA(name_, present_ ? value_.c_str() : nullptr);
}

std::map<std::string, std::string> ReadReport(const std::string& path) {
    std::map<std::string, std::string> report;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        // Only the keys entry and reserved, and the literal value "none", stay as text. Every
        // other value is hex-decoded, so "script=433A" becomes "C:".
        const bool plain = key == "entry" || key == "reserved" || value == "none";
        report[key] = plain ? value : Unhex(value);
    }
    return report;
}

std::vector<TraceLine> ReadTrace(const std::string& path) {
    std::vector<TraceLine> lines;
    std::ifstream in(path, std::ios::binary);
    // The file is read in binary and getline splits on '\n', so each CRLF line keeps its '\r'. The
    // pattern requires it, which rejects a last line that is cut off. The time has exactly one
    // decimal, as in "[412 +3.5 ms] text".
    const std::regex head(R"(\[([0-9]+) \+([0-9]+\.[0-9]) ms\] (.*)\r)");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch match;
        if (!std::regex_match(line, match, head)) {
            ADD_FAILURE() << "not a whole trace line: " << line;
            continue;
        }
        lines.push_back({std::stoul(match[1]), std::stod(match[2]), match[3]});
    }
    return lines;
}

std::string TraceText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file leaves the stream failed, so the result is an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint32_t RunConsole(const std::string& commandLine) {
    // ivpack.exe runs in the UTF-8 code page: the text goes over as what it means.
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, commandLine.c_str(), -1, nullptr, 0);
    // MB_ERR_INVALID_CHARS makes invalid UTF-8 fail here. The result is then 0xFFFFFFFF, the same
    // value as REFUSED.
    if (length <= 0) {
        return 0xFFFFFFFF;
    }
    // With -1 as the input length, length counts the terminating null. CreateProcessW may write
    // into the command line, so it gets this mutable buffer.
    std::wstring line(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, commandLine.c_str(), -1, line.data(),
                        length);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // With no application name, the first token of the command line names the program, which is
    // why callers pass quoted paths.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        ADD_FAILURE() << "CreateProcessW failed, error " << GetLastError() << ": " << commandLine;
        return 0xFFFFFFFF;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

std::string Quote(const std::string& path) {
    return "\"" + path + "\"";
}

bool RunDirsLeftIn(const std::string& dir) {
    std::error_code error;
    // The error_code overload makes a missing or unreadable directory yield no entries, so the
    // result is false.
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        // rfind with position 0 tests only for the "IVR" prefix.
        if (entry.is_directory() && entry.path().filename().string().rfind("IVR", 0) == 0) {
            return true;
        }
    }
    return false;
}

bool LoadedFromARunDirectory(const std::string& module, const std::string& tempDir) {
    const std::string head = tempDir + "\\IVR";
    const std::string tail = "\\IVENGINE.DLL";
    // Example: with tempDir "C:\T", the path "C:\T\IVR1\IVENGINE.DLL" passes, because the first
    // backslash after "C:\T\IVR" is the one before the tail. "C:\T\IVR1\x\IVENGINE.DLL" fails the
    // last check. Comparisons ignore case.
    if (module.size() <= head.size() + tail.size() ||
        _strnicmp(module.c_str(), head.c_str(), head.size()) != 0 ||
        _stricmp(module.c_str() + module.size() - tail.size(), tail.c_str()) != 0) {
        return false;
    }
    return module.find('\\', head.size()) == module.size() - tail.size();
}

std::string PlantLibrary(const std::string& dir, const std::string& library) {
    const std::string planted = dir + "\\" + library + ".dll";
    EXPECT_TRUE(
        CopyFileA((BIN_DIR + "\\planted\\" + library + ".dll").c_str(), planted.c_str(), FALSE));
    // The returned path is the copied library's path plus ".mark", such as dir\version.dll.mark.
    return planted + ".mark";
}

bool SearchedAsOnWindows(const std::string& library) {
    char value[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableA("WINEDLLOVERRIDES", value, MAX_PATH);
    // An unset value, or one too long for the buffer, counts as not overridden.
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    // "names=order" items apart by ';', the names apart by ','.
    std::stringstream items(value);
    std::string item;
    while (std::getline(items, item, ';')) {
        const std::size_t equals = item.find('=');
        // Only the exact order "n,b" counts; "b,n" or "n" alone is skipped.
        if (equals == std::string::npos || item.substr(equals + 1) != "n,b") {
            continue;
        }
        std::stringstream names(item.substr(0, equals));
        std::string name;
        while (std::getline(names, name, ',')) {
            if (name == library) {
                return true;
            }
        }
    }
    return false;
}

bool LoadedFromTheCache(const std::string& module, const std::string& appData) {
    const std::string head = appData + "\\Ilvarc\\Engines\\";
    const std::string tail = "\\IVENGINE.DLL";
    // Unlike the run-directory check, head ends in a backslash, so any single folder name directly
    // under Engines matches.
    return module.size() > head.size() + tail.size() &&
           _strnicmp(module.c_str(), head.c_str(), head.size()) == 0 &&
           module.find('\\', head.size()) == module.size() - tail.size() &&
           _stricmp(module.c_str() + module.size() - tail.size(), tail.c_str()) == 0;
}

PackOptions Options(std::string script, std::string scriptName, std::string engine,
                    std::string engineVersion) {
    // The launcher and more fields stay empty, so Pack uses the shipped launcher and adds no
    // arguments.
    return PackOptions{std::move(script),
                       std::move(scriptName),
                       std::move(engine),
                       std::move(engineVersion),
                       {},
                       {}};
}

void LauncherEndToEnd::SetUp() {
    SetInstalledEngine("");
    // std::set_difference in NewTempFiles needs this listing and the one passed there to be in the
    // same sorted order.
    tempBefore_ = ListFilesUnder(temp_);
}

void LauncherEndToEnd::TearDown() {
    SetInstalledEngine("");
}

void LauncherEndToEnd::SetInstalledEngine(const std::string& variant) {
    const std::string installed = sys_ + "\\IVENGINE.DLL";
    // Clearing attributes lets a read-only copy be deleted. Failure is ignored, since the file may
    // not exist.
    SetFileAttributesA(installed.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(installed.c_str());
    if (variant == "text") {
        // "text" installs a file that is not a PE image, in place of a real engine.
        testing_support::WriteFileBytes(installed, Bytes{'n', 'o', ' ', 'P', 'E', '\n'});
    } else if (!variant.empty()) {
        // ASSERT_TRUE ends this function only, not the test that called it.
        ASSERT_TRUE(CopyFileA(Engine(variant).c_str(), installed.c_str(), FALSE));
    }
}

Bytes LauncherEndToEnd::InstalledEngine() const {
    return testing_support::ReadFileBytes(sys_ + "\\IVENGINE.DLL");
}

std::string LauncherEndToEnd::Pack(const PackOptions& options, const std::string& name) {
    const std::string script = (dir_ / (name + ".src")).string();
    // The stream is binary, so the appended newline is written as a bare '\n'.
    std::ofstream(script, std::ios::binary) << options.script << "\n";
    const std::string out = (dir_ / name).string();
    std::string command = Quote(IVPACK) + " build -o " + Quote(out) + " --launcher " +
                          Quote(options.launcher.empty() ? LAUNCHER : options.launcher) +
                          " --script " + Quote(script) + " --script-name " +
                          Quote(options.scriptName);
    if (!options.engine.empty()) {
        command += " --engine " + Quote(Engine(options.engine));
    }
    if (!options.engineVersion.empty()) {
        // The version and the extra arguments go in unquoted, so any spaces in them split
        // arguments.
        command += " --engine-version " + options.engineVersion;
    }
    if (!options.more.empty()) {
        command += " " + options.more;
    }
    // EXPECT rather than ASSERT, so the output path is still returned when packing fails.
    EXPECT_EQ(RunConsole(command), 0u) << command;
    return out;
}

PackagedRun LauncherEndToEnd::Run(const std::string& program, const std::string& arguments) {
    return Run(program, arguments, limited_);
}

PackagedRun LauncherEndToEnd::Run(const std::string& program, const std::string& arguments,
                                  bool limited) {
    RunOptions options;
    options.watchedDirs = {temp_};
    options.watchedFiles = {sys_ + "\\IVENGINE.DLL"};
    options.limited = limited;
    // A space and the arguments are added only when there are arguments, leaving the quoted
    // program alone otherwise.
    return RunPackaged(Quote(program) + (arguments.empty() ? "" : " " + arguments), options);
}

std::vector<std::string> LauncherEndToEnd::NewTempFiles(
    const std::vector<std::string>& files) const {
    std::vector<std::string> fresh;
    std::set_difference(files.begin(), files.end(), tempBefore_.begin(), tempBefore_.end(),
                        std::back_inserter(fresh));
    return fresh;
}

bool LauncherEndToEnd::TempDirsLeft() const {
    return RunDirsLeftIn(temp_);
}

std::vector<std::string> LauncherEndToEnd::CachedEngines() const {
    std::vector<std::string> files = ListFilesUnder(appData_);
    for (std::string& file : files) {
        // Each entry is joined to the parent of appData_, so ListFilesUnder's names are taken as
        // relative to that parent.
        file = (fs::path(appData_).parent_path() / file).string();
    }
    return files;
}

std::string LauncherEndToEnd::Report() const {
    return (dir_ / "report.txt").string();
}

}  // namespace launcher_e2e
