/*
 * Stands in for the launcher's system services in tests, recording each call as an event line and
 * answering from the Settings a test installs with Reset. All the fakes share the one State that
 * Recorder returns: held files and directories, the loaded library, the cache turn, and counters
 * that tests read afterwards. It also replaces the C library's rename, link and open for the whole
 * process, so the reader's file moves meet refused directories and simulated races with another
 * run. While counting is on, each fallible call goes through Fails, which numbers it and makes the
 * call numbered settings.failingCall fail with EIO, so a test can fail each call in turn. Handles
 * are encoded values: the address of a token for the engine library, and a descriptor plus one for
 * held and appended files.
 */
#include "recording_process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <new>

#include <gtest/gtest.h>

#include "engine_files.h"
#include "temp_name.h"
#include "test_support.h"

namespace recording {

// Constructed on first use and shared by every fake and interposed call in the process.
State& Recorder() {
    static State state;
    return state;
}

void Reset(const Settings& settings) {
    // The whole state is replaced, so events, held sets and counters from an earlier test never
    // leak in; the settings are put in afterwards.
    Recorder() = State{};
    Recorder().settings = settings;
}

namespace {

// Only its address matters: it is the library handle that LoadEngineLibrary returns and that
// QueryModuleFileName recognises.
int g_engineToken = 0;

// Paths are relative to each watched directory's parent, so they begin with that directory's name,
// and sorting makes the text independent of listing order: watching /t/cache holding a/x.dll gives
// " cache/a/x.dll".
std::string ListFiles(const std::vector<std::filesystem::path>& dirs) {
    std::vector<std::string> names;
    for (const auto& dir : dirs) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file()) {
                names.push_back(
                    std::filesystem::relative(entry.path(), dir.parent_path()).string());
            }
        }
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& name : names) {
        out += " " + name;
    }
    return out;
}

std::uint32_t Query(const std::string& text, std::uint32_t result, char* buffer,
                    std::uint32_t size) {
    // Filling with 'X' first exposes any bytes past the terminator that a real call would have
    // left alone; the size must be at least one.
    std::memset(buffer, 'X', size);
    // The text is cut to fit with its terminator, but the configured result is returned unchanged,
    // so a test can report a needed size larger than the buffer: "abcdef" in a buffer of size 4
    // leaves "abc".
    const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return result;
}

std::uint32_t QueryWide(const std::wstring& text, std::uint32_t result, wchar_t* buffer,
                        std::uint32_t size) {
    std::wmemset(buffer, L'X', size);
    const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::wmemcpy(buffer, text.data(), n);
    buffer[n] = L'\0';
    return result;
}

// The snapshot is taken at the moment the engine is entered, so a test can check which files and
// run directories were still held during the call.
void RecordHeldWhileCalled() {
    auto& r = Recorder();
    r.heldWhileCalled = r.held;
    r.heldWhileCalled.insert(r.heldDirectories.begin(), r.heldDirectories.end());
}

// Records the command, whether the reserved pointer was null and the launcher path, then returns
// the engine result the settings choose.
std::int32_t EntryExe(const char* command, void* reserved, const char* launcherPath) {
    RecordHeldWhileCalled();
    Recorder().events.push_back(std::string("call RunIlvarcCodeEXE [") + command + "] " +
                                (reserved == nullptr ? "null" : "non-null") + " [" + launcherPath +
                                "]");
    return Recorder().settings.engine.result;
}

std::int32_t Entry(const char* command, void* reserved) {
    RecordHeldWhileCalled();
    Recorder().events.push_back(std::string("call RunIlvarcCode [") + command + "] " +
                                (reserved == nullptr ? "null" : "non-null"));
    return Recorder().settings.engine.result;
}

}  // namespace
}  // namespace recording

using recording::Recorder;

namespace recording {
namespace {

// What another process has loaded, or this run holds, can be neither replaced nor deleted.
bool Pinned(const std::filesystem::path& path) {
    // Test-declared in-use paths compare as paths, while held files are stored as the strings they
    // were opened by.
    const auto& r = Recorder();
    return r.settings.inUse.count(path) != 0 || r.held.count(path.string()) != 0;
}

bool Unwritable(const std::filesystem::path& path) {
    // Only files directly in the unwritable directory are refused: with /a unwritable, /a/b/x has
    // parent /a/b and is allowed.
    const auto& dir = Recorder().settings.unwritable;
    return !dir.empty() && path.parent_path() == dir;
}

// A call that could fail, counted while counting; true, with the system's error set, when it is
// the one the settings make fail.
bool Fails(const char* call) {
    auto& r = Recorder();
    // Outside counting, no call is numbered or failed.
    if (!r.counting) {
        return false;
    }
    r.fallibleCalls.push_back(call);
    // failingCall is one-based: with 3, the third fallible call fails and every later one
    // succeeds; 0 never matches, because the list holds at least one call by this point.
    if (r.fallibleCalls.size() != r.settings.failingCall) {
        return false;
    }
    r.events.push_back(std::string("fault: ") + call);
    errno = EIO;
    return true;
}

}  // namespace
}  // namespace recording

// The reader moves a finished file into place with rename: the moment another run's install
// can come between, and where a directory without write access refuses.
extern "C" int rename(const char* from, const char* to) {
    using Real = int (*)(const char*, const char*);
    // Looked up once through RTLD_NEXT so that the C library's rename does the real work; this
    // definition replaces rename for every caller in the test binary.
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "rename"));
    const auto& settings = Recorder().settings;
    const std::filesystem::path target(to);
    // An injected fault takes precedence over every simulated refusal.
    if (recording::Fails("rename")) {
        return -1;
    }
    if (recording::Pinned(target) || recording::Unwritable(target)) {
        errno = EACCES;
        return -1;
    }
    // Only a move of IVENGINE.DLL into the configured system directory meets the simulated refusal
    // or race.
    if (target.filename() != "IVENGINE.DLL" || target.parent_path() != settings.systemDir) {
        return real(from, to);
    }
    if (settings.systemDirRefuses) {
        Recorder().events.push_back("system directory refuses IVENGINE.DLL");
        errno = EACCES;
        return -1;
    }
    const auto& other = settings.otherRunInstalls;
    if (!other.empty()) {
        Recorder().events.push_back("other run installs IVENGINE.DLL");
        // The other run's file lands at the target first, then this rename fails with EACCES,
        // leaving the other run's copy in place.
        std::filesystem::copy_file(other, to, std::filesystem::copy_options::overwrite_existing);
        errno = EACCES;
        return -1;
    }
    return real(from, to);
}

// A move that never replaces: where another run's cached copy can get there first.
extern "C" int link(const char* from, const char* to) {
    using Real = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "link"));
    const std::filesystem::path target(to);
    if (recording::Fails("link")) {
        return -1;
    }
    if (recording::Unwritable(target)) {
        errno = EACCES;
        return -1;
    }
    const auto& settings = Recorder().settings;
    // The other run's copy is put at the target first, so the real link then fails, because link
    // never replaces an existing name.
    if (!settings.otherRunCaches.empty() && target.filename() == "IVENGINE.DLL") {
        Recorder().events.push_back("other run caches IVENGINE.DLL");
        std::filesystem::copy_file(settings.otherRunCaches, to,
                                   std::filesystem::copy_options::overwrite_existing);
        // The source is also removed, as if the other run's sweep had taken this run's file.
        if (settings.otherRunSweeps) {
            std::filesystem::remove(from);
        }
    }
    return real(from, to);
}

// New files: the reader's temporary file in a directory without write access.
extern "C" int open(const char* path, int flags, ...) {
    using Real = int (*)(const char*, int, ...);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "open"));
    // The mode is present, and read, only when O_CREAT is set; it arrives promoted to int, and 0
    // is passed on otherwise.
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
        // Only creating opens can be failed or refused; opens of existing files pass straight
        // through.
        if (recording::Fails("open to create")) {
            return -1;
        }
        if (recording::Unwritable(path)) {
            errno = EACCES;
            return -1;
        }
    }
    return real(path, flags, mode);
}

std::uint32_t QueryModuleFileName(void* instance, char* buffer, std::uint32_t size) {
    const auto& r = Recorder();
    // The engine handle reports the name last loaded, with its length; any other handle gets the
    // configured module path and result.
    if (instance == &recording::g_engineToken) {
        return recording::Query(r.loadedName, static_cast<std::uint32_t>(r.loadedName.size()),
                                buffer, size);
    }
    return recording::Query(r.settings.modulePath, r.settings.moduleResult, buffer, size);
}

std::uint32_t QueryTempPath(char* buffer, std::uint32_t size) {
    const auto& s = Recorder().settings;
    return recording::Query(s.tempPath, s.tempResult, buffer, size);
}

std::uint32_t QuerySystemDirectory(char* buffer, std::uint32_t size) {
    const auto& s = Recorder().settings;
    return recording::Query(s.systemDir, s.systemResult, buffer, size);
}

// The handle is ignored: the wide query always answers with the configured wide module path.
std::uint32_t QueryModuleFileNameWide(void*, wchar_t* buffer, std::uint32_t size) {
    const auto& s = Recorder().settings;
    return recording::QueryWide(s.wideModulePath, s.wideModuleResult, buffer, size);
}

std::uint32_t QueryTempPathWide(wchar_t* buffer, std::uint32_t size) {
    const auto& s = Recorder().settings;
    return recording::QueryWide(s.wideTempPath, s.wideTempResult, buffer, size);
}

std::uint32_t QueryShortPathName(const wchar_t* path, wchar_t* buffer, std::uint32_t size) {
    const auto& forms = Recorder().settings.shortForms;
    const auto found = forms.find(path);
    // A path with no configured short form comes back unchanged, with its length as the result.
    const std::wstring form = found == forms.end() ? std::wstring(path) : found->second;
    return recording::QueryWide(form, static_cast<std::uint32_t>(form.size()), buffer, size);
}

std::uint32_t ConvertToAnsi(const wchar_t* text, char* buffer, std::uint32_t size, bool& lossless) {
    const std::size_t length = std::wcslen(text);
    lossless = true;
    // When there is no room for the terminator, the result is 0 and nothing is written.
    if (length >= size) {
        return 0;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const bool fits = static_cast<std::uint32_t>(text[i]) <= 0xFF;
        lossless = lossless && fits;
        buffer[i] = fits ? static_cast<char>(text[i]) : '?';
    }
    buffer[length] = '\0';
    return static_cast<std::uint32_t>(length);
}

Elevation QueryElevation() {
    const auto& s = Recorder().settings;
    // The configured error goes into errno with every answer, so the caller can read it alongside
    // the elevation.
    errno = static_cast<int>(s.elevationError);
    return s.elevation;
}

const char* ProcessCommandLine() {
    return Recorder().settings.commandLine.c_str();
}

// No byte counts as a lead byte, so ANSI text is treated as single-byte throughout.
bool IsAnsiLeadByte(unsigned char) {
    return false;
}

LibraryHandle LoadEngineLibrary(const char* fileName, std::uint32_t flags) {
    char shownFlags[16];
    std::snprintf(shownFlags, sizeof shownFlags, " flags 0x%X", flags);
    // The load is recorded before any failure, so refused and failed loads still show in the
    // events.
    Recorder().events.push_back(std::string("load ") + fileName + shownFlags);
    if (recording::Fails("load")) {
        return nullptr;
    }
    // Flags the settings refuse fail with the invalid-parameter code before anything about the
    // load is stored.
    if ((flags & Recorder().settings.refusedLoadFlags) != 0) {
        errno = static_cast<int>(SYSTEM_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Recorder().loadedName = fileName;
    // Whether the file being loaded is one this run holds, and whether a cache turn is open, are
    // kept for tests to check.
    Recorder().loadedWhileHeld = Recorder().held.count(fileName) != 0;
    Recorder().loadedInCacheTurn = Recorder().inCacheTurn;
    // Simulates running out of memory during the load: the installed handler, if any, runs once
    // before bad_alloc propagates out of the load.
    if (Recorder().settings.loadRunsOutOfMemory) {
        // What operator new does when no memory is left.
        if (const std::new_handler handler = std::get_new_handler()) {
            handler();
        }
        throw std::bad_alloc();
    }
    std::error_code error;
    // The file's bytes are captured at load time, so tests can check what was loaded even after
    // the file is gone; a missing or non-regular file gives no bytes.
    Recorder().loadedBytes = std::filesystem::is_regular_file(fileName, error)
                                 ? testing_support::ReadFileBytes(fileName)
                                 : testing_support::Bytes{};
    // A configured load failure comes after the name and bytes are captured, so both are still
    // recorded.
    if (Recorder().settings.loadFails) {
        errno = static_cast<int>(Recorder().settings.loadError);
        return nullptr;
    }
    // UnloadLibrary clears this again; message boxes report it as loaded=yes or loaded=no.
    Recorder().libraryLoaded = true;
    return &recording::g_engineToken;
}

void* FindLibraryEntry(LibraryHandle, const char* entryName) {
    // Which entries the run looks up is its own business; what it calls is recorded.
    const auto& engine = Recorder().settings.engine;
    if (recording::Fails("find")) {
        return nullptr;
    }
    // Each entry is found only when the settings say the engine exports it, and the returned
    // pointer leads to a recorder that logs the call.
    if (std::strcmp(entryName, "RunIlvarcCodeEXE") == 0 && engine.exportsEntryExe) {
        return reinterpret_cast<void*>(&recording::EntryExe);
    }
    if (std::strcmp(entryName, "RunIlvarcCode") == 0 && engine.exportsEntry) {
        return reinterpret_cast<void*>(&recording::Entry);
    }
    errno = 127;  // ERROR_PROC_NOT_FOUND
    return nullptr;
}

void UnloadLibrary(LibraryHandle) {
    Recorder().events.push_back("unload");
    Recorder().libraryLoaded = false;
}

void ExcludeCurrentDirectoryFromLibrarySearch() {
    Recorder().events.push_back("exclude current directory");
}

bool DeleteFileAt(const char* path) {
    // Only the file name is recorded, so the events stay the same whatever the scratch directory
    // is.
    Recorder().events.push_back("delete " + std::filesystem::path(path).filename().string());
    if (recording::Fails("delete")) {
        return false;
    }
    // A held or in-use file can't be deleted, and the call fails with EACCES.
    if (recording::Pinned(path)) {
        errno = EACCES;
        return false;
    }
    std::error_code error;
    const bool removed = std::filesystem::remove(path, error);
    // remove returns false without an error for a missing file, and that case is reported as
    // ENOENT.
    errno = error ? error.value() : ENOENT;
    return removed;
}

bool CreateUniqueDirectory(const std::string& parent, const char* securityDescriptor,
                           std::string& created, HeldDirectory& held) {
    if (recording::Fails("create run directory")) {
        return false;
    }
    // Tries run0 to run99 under the parent: an existing name gives false without an error, so the
    // next is tried; any real error stops with errno set; once all 100 names are taken, the call
    // fails.
    for (int n = 0; n < 100; ++n) {
        const auto candidate = std::filesystem::path(parent) / ("run" + std::to_string(n));
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error)) {
            created = candidate.string();
            auto& r = Recorder();
            // The security descriptor is recorded as text, empty when it is null.
            r.directories.emplace_back(created, securityDescriptor ? securityDescriptor : "");
            r.heldDirectories.insert(created);
            // The handle is the address of the held set, and RemoveRunDirectory checks that it
            // gets the same one back.
            held = &r.heldDirectories;
            return true;
        }
        if (error) {
            errno = error.value();
            return false;
        }
    }
    return false;
}

bool RemoveRunDirectory(const std::string& path, HeldDirectory held) {
    Recorder().events.push_back("rmdir");
    // Removing a directory that was never handed out, or one already removed, is a test failure,
    // but the removal still goes ahead.
    if (held != &Recorder().heldDirectories || Recorder().heldDirectories.erase(path) != 1) {
        ADD_FAILURE() << "not a held run directory: " << path;
    }
    if (recording::Fails("remove run directory")) {
        return false;
    }
    std::error_code error;
    const bool removed = std::filesystem::remove(path, error);
    errno = error ? error.value() : ENOENT;
    return removed;
}

// No run of another process is recorded here; the sweep is tested end to end under Wine.
void RemoveAbandonedRunDirectories(const std::string&) {}

int ShowMessageBox(const char* text, const char* title, unsigned style) {
    auto& r = Recorder();
    // The event shows the title, style and text, whether the engine is loaded, and which watched
    // files exist at that moment; the answer is always 1.
    r.events.push_back(std::string("box ") + title + " " + std::to_string(style) + " [" + text +
                       "] loaded=" + (r.libraryLoaded ? "yes" : "no") +
                       " files:" + recording::ListFiles(r.settings.watched));
    return 1;
}

namespace {

std::string Narrow(const VariableText& value) {
    std::string text;
    // Each wide unit is cut down to a char, so only single-byte text survives unchanged.
    for (const wchar_t* c = value.text; *c != L'\0'; ++c) {
        text += static_cast<char>(*c);
    }
    return text;
}

}  // namespace

bool ReadVariable(const char* variable, VariableText& value) {
    const auto& environment = Recorder().settings.environment;
    const auto found = environment.find(variable);
    const std::size_t size = sizeof value.text / sizeof value.text[0];
    // A value that is missing, empty, or too long to fit with its terminator counts as not set:
    // with room for N units, a value of N-1 fits.
    if (found == environment.end() || found->second.empty() || found->second.size() >= size) {
        return false;
    }
    *std::copy(found->second.begin(), found->second.end(), value.text) = L'\0';
    return true;
}

bool UserEnvironmentDefines(const char* variable, const VariableText& value) {
    const auto& user = Recorder().settings.userEnvironment;
    const auto found = user.find(variable);
    // True only when the user's own environment holds the same text as the value that was read.
    return found != user.end() && found->second == Narrow(value);
}

// The trace file opens as on Windows: appending, created when missing.
// The same file by device and inode, as the Windows service compares volume and file index.
AppendFile OpenAppendFile(const VariableText& name, std::uint32_t flags,
                          const char* const* runFiles, std::size_t count) {
    // Kept so that a test can check the flags the trace file was opened with.
    Recorder().traceOpenFlags = flags;
    const std::string path = Narrow(name);
    // Checked before opening, so a refused file is unlinked only when this call created it, and an
    // existing file stays.
    const bool existed = access(path.c_str(), F_OK) == 0;
    // This open goes through the interposed open above, so it counts as a fallible creation and is
    // refused in the unwritable directory.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    struct stat opened {};
    bool refused = fstat(fd, &opened) != 0;
    // Refused when fstat fails or when any of the run's own files is this same file, so the trace
    // never appends to one of them.
    for (std::size_t i = 0; i < count && !refused; ++i) {
        struct stat other {};
        refused = stat(runFiles[i], &other) == 0 && other.st_dev == opened.st_dev &&
                  other.st_ino == opened.st_ino;
    }
    if (!refused) {
        // The descriptor plus one, so descriptor 0 still gives a non-null handle; DescriptorOf
        // undoes this.
        return reinterpret_cast<AppendFile>(static_cast<std::intptr_t>(fd) + 1);
    }
    close(fd);
    if (!existed) {
        unlink(path.c_str());
    }
    return nullptr;
}

namespace {

int DescriptorOf(AppendFile file) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(file) - 1);
}

}  // namespace

bool AppendToFile(AppendFile file, const char* bytes, std::uint32_t length) {
    return write(DescriptorOf(file), bytes, length) == static_cast<ssize_t>(length);
}

void CloseAppendFile(AppendFile file) {
    close(DescriptorOf(file));
}

// A clock that moves half a millisecond with each reading.
std::uint64_t MonotonicMicroseconds() {
    // The counter is shared across readings: the first returns 1000500, the second 1001000.
    static std::uint64_t now = 1000000;
    return now += 500;
}

// A fixed time, so traced timestamps are the same on every run.
CalendarTime CurrentUtcTime() {
    return {2026, 1, 2, 3, 4, 5};
}

std::uint32_t CurrentProcessId() {
    return recording::PROCESS_ID;
}

// The text carries the code, "text of error 5" for 5, and its full length is the result even when
// Query cuts it short.
std::uint32_t SystemErrorText(std::uint32_t code, char* buffer, std::uint32_t size) {
    const std::string text = "text of error " + std::to_string(code);
    return recording::Query(text, static_cast<std::uint32_t>(text.size()), buffer, size);
}

// --- the engine copies ---

namespace {

std::uint32_t LocalAppData(std::string& value) {
    // Counted before the fault check, so failed queries are counted too.
    ++Recorder().localAppDataQueries;
    if (recording::Fails("local application data")) {
        value.clear();
        return 0;
    }
    const auto& environment = Recorder().settings.environment;
    const auto found = environment.find("LOCALAPPDATA");
    // A missing variable gives an empty value and length 0, the same as a failed query.
    value = found == environment.end() ? std::string() : found->second;
    return static_cast<std::uint32_t>(value.size());
}

int HeldDescriptor(HeldFile held) {
    // Undoes the descriptor-plus-one encoding that HoldFile hands out.
    return static_cast<int>(reinterpret_cast<std::intptr_t>(held) - 1);
}

// The path each held descriptor was opened by.
std::map<int, std::string> g_heldPaths;

}  // namespace

std::uint32_t QueryLocalAppDataWide(wchar_t* buffer, std::uint32_t size) {
    std::string value;
    const std::uint32_t length = LocalAppData(value);
    // The value is widened byte by byte; the length is that of the narrow value.
    return recording::QueryWide(std::wstring(value.begin(), value.end()), length, buffer, size);
}

std::uint32_t QueryLocalAppData(char* buffer, std::uint32_t size) {
    std::string value;
    const std::uint32_t length = LocalAppData(value);
    return recording::Query(value, length, buffer, size);
}

namespace {

// The names below the root, each with its path, and whether it is the last.
template <typename Visit>
bool ForEachName(const std::string& path, std::size_t rootLength, std::size_t end, Visit visit) {
    // The root is the first rootLength characters, and the names are whatever follows the
    // separator after it, up to end: for "/r/a/b/f.dll" with rootLength 2 and end at the last '/',
    // it visits /r/a, then /r/a/b as the last.
    std::filesystem::path at = path.substr(0, rootLength);
    const std::filesystem::path names = path.substr(rootLength + 1, end - rootLength - 1);
    for (auto name = names.begin(); name != names.end(); ++name) {
        at /= *name;
        // The first visit that returns false ends the walk with false.
        if (!visit(at, std::next(name) == names.end())) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool MakeRealFolders(const std::string& path, std::size_t rootLength) {
    if (recording::Fails("make folders")) {
        return false;
    }
    // Only the folders, not the file, are made, and mkdir is skipped in the unwritable directory;
    // mkdir's result is ignored, and each folder must end up a real directory, so an existing one
    // passes and a link fails.
    return ForEachName(path, rootLength, path.rfind('/'), [](const auto& folder, bool) {
        if (!recording::Unwritable(folder)) {
            mkdir(folder.c_str(), 0777);
        }
        return std::filesystem::is_directory(std::filesystem::symlink_status(folder));
    });
}

HoldResult HoldFile(const std::string& path, std::size_t rootLength, HeldFile& held) {
    held = nullptr;
    if (recording::Fails("hold")) {
        return HoldResult::Failed;
    }
    // Every folder below the root must be real: a link on the way is no cache of ours.
    HoldResult result = HoldResult::Held;
    // lstat doesn't follow links, so a link anywhere on the way is NotRegular; a missing name is
    // Missing, and any other error is Failed.
    ForEachName(path, rootLength, path.size(), [&](const auto& at, bool last) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0) {
            result = errno == ENOENT ? HoldResult::Missing : HoldResult::Failed;
        } else if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) {
            errno = 0;
            result = HoldResult::NotRegular;
        }
        return result == HoldResult::Held;
    });
    if (result != HoldResult::Held) {
        return result;
    }
    const auto& changed = Recorder().settings.changedBeforeHold;
    // The file named by the settings is changed just before it is opened, as if another program
    // had written to it after the check.
    if (!changed.empty() && std::filesystem::path(path).filename() == changed) {
        std::ofstream(path, std::ios::binary | std::ios::app) << "another program's bytes";
    }
    // O_NOFOLLOW makes the open fail if the last name was swapped for a link since the check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return HoldResult::Failed;
    }
    // Held paths are pinned, so rename and delete refuse them until they are released.
    Recorder().held.insert(path);
    // A file of the cache: below LOCALAPPDATA, which the run itself may not have asked for.
    const auto& environment = Recorder().settings.environment;
    const auto appData = environment.find("LOCALAPPDATA");
    // A prefix match on LOCALAPPDATA; holding a file there without the cache turn is flagged for
    // tests.
    if (appData != environment.end() && path.rfind(appData->second, 0) == 0 &&
        !Recorder().inCacheTurn) {
        Recorder().cacheHeldOutsideTurn = true;
    }
    g_heldPaths[fd] = path;
    held = reinterpret_cast<HeldFile>(static_cast<std::intptr_t>(fd) + 1);
    return HoldResult::Held;
}

int ReadHeldFile(HeldFile held, void* buffer, unsigned size) {
    if (recording::Fails("read held")) {
        return -1;
    }
    return static_cast<int>(read(HeldDescriptor(held), buffer, size));
}

void ReleaseHeldFile(HeldFile held) {
    const int fd = HeldDescriptor(held);
    // Unpins the path this descriptor was opened by.
    Recorder().held.erase(g_heldPaths[fd]);
    g_heldPaths.erase(fd);
    close(fd);
}

TurnState TakeCacheTurn(CacheTurn& turn) {
    turn = nullptr;
    if (recording::Fails("take cache turn")) {
        return TurnState::Unavailable;
    }
    // The turn is set before the busy check, so even a Busy answer hands back a turn that
    // EndCacheTurn accepts.
    turn = &Recorder();
    if (Recorder().settings.cacheTurnHeldElsewhere) {
        return TurnState::Busy;
    }
    // Counted only when the turn is actually taken.
    ++Recorder().cacheTurns;
    Recorder().inCacheTurn = true;
    return TurnState::Taken;
}

TurnState WaitForCacheTurn(CacheTurn) {
    // Waiting never succeeds: every wait times out.
    errno = ETIMEDOUT;
    return TurnState::Unavailable;
}

void EndCacheTurn(CacheTurn turn) {
    // A null turn, as left after a fault, leaves the state alone.
    if (turn != nullptr) {
        Recorder().inCacheTurn = false;
    }
}

void ForEachFolder(const std::string& dir,
                   bool (*found)(void* context, const char* name, std::uint64_t lastWrite),
                   void* context) {
    ++Recorder().folderListings;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        // Only real folders, not links, reach the callback, with the raw count of their last write
        // time; a callback returning false stops the listing, and an unreadable directory lists
        // nothing.
        if (entry.is_directory() && !entry.is_symlink() &&
            !found(
                context, entry.path().filename().c_str(),
                static_cast<std::uint64_t>(entry.last_write_time().time_since_epoch().count()))) {
            return;
        }
    }
}

namespace recording {
namespace {

// The reader's temporary files in dir that no one holds, removed.
void RemoveTempFilesIn(const std::filesystem::path& dir) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        // Only unheld regular files with temporary names are removed; links and all other files
        // stay.
        if (entry.is_regular_file() && !entry.is_symlink() &&
            IsTempFileName(entry.path().filename().c_str()) && !Pinned(entry.path())) {
            std::filesystem::remove(entry.path(), error);
        }
    }
}

}  // namespace
}  // namespace recording

bool RemoveEngineFolder(const std::string& path, std::size_t, const char* fileName) {
    const std::filesystem::path dir = path;
    auto& r = Recorder();
    r.events.push_back("remove " + dir.filename().string());
    // Every attempt is kept, so repeated removals of the same folder can be counted.
    r.removalsTried.push_back(dir.filename().string());
    if (recording::Fails("remove folder")) {
        return false;
    }
    // A delete-pending folder reports success but stays in place, so a run that waits for it to go
    // would loop; more than 20 tries becomes a test failure.
    if (r.settings.deletePending.count(dir) != 0) {
        // Asked again and again, it would never be gone: a run that does so never ends.
        const auto tries =
            std::count(r.removalsTried.begin(), r.removalsTried.end(), dir.filename().string());
        if (tries > 20) {
            ADD_FAILURE() << "removal of " << path << " tried " << tries << " times";
            return false;
        }
        return true;
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        // A subfolder, or any file other than the engine file and temporary files, keeps the
        // folder in place, with EEXIST.
        if (entry.is_directory() || (name != fileName && !IsTempFileName(name.c_str()))) {
            errno = EEXIST;
            return false;
        }
    }
    // A held engine file stays, so the folder removal below fails and the result is false.
    if (!recording::Pinned(dir / fileName)) {
        std::filesystem::remove(dir / fileName, error);
    }
    recording::RemoveTempFilesIn(dir);
    std::filesystem::remove(dir, error);
    // errno comes from the last removal, which is the folder's own.
    errno = error ? error.value() : 0;
    return !std::filesystem::exists(dir);
}

void RemoveAbandonedTempFiles(const std::string& dir) {
    // The swept directory is recorded so that tests can see which directories were swept.
    Recorder().tempSweeps.push_back(dir);
    recording::RemoveTempFilesIn(dir);
}
