#include "recording_process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

#include "launcher.h"
#include "test_support.h"

namespace recording {

State& Recorder() {
    static State state;
    return state;
}

void Reset(const Settings& settings) {
    Recorder() = State{settings, {}, false, {}, {}};
}

namespace {

int g_engineToken = 0;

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
    std::memset(buffer, 'X', size);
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

std::int32_t EntryExe(const char* command, void* reserved, const char* launcherPath) {
    Recorder().events.push_back(std::string("call RunIlvarcCodeEXE [") + command + "] " +
                                (reserved == nullptr ? "null" : "non-null") + " [" + launcherPath +
                                "]");
    return Recorder().settings.engine.result;
}

std::int32_t Entry(const char* command, void* reserved) {
    Recorder().events.push_back(std::string("call RunIlvarcCode [") + command + "] " +
                                (reserved == nullptr ? "null" : "non-null"));
    return Recorder().settings.engine.result;
}

}  // namespace
}  // namespace recording

using recording::Recorder;

// The reader moves a finished file into place with rename: the moment another run's install
// can come between, and where a directory without write access refuses.
extern "C" int rename(const char* from, const char* to) {
    using Real = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "rename"));
    const auto& settings = Recorder().settings;
    const std::filesystem::path target(to);
    if (target.filename() != "IVENGINE.DLL" || target.parent_path() != g_systemDir) {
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
        std::filesystem::copy_file(other, to, std::filesystem::copy_options::overwrite_existing);
        errno = EACCES;
        return -1;
    }
    return real(from, to);
}

std::uint32_t QueryModuleFileName(void* instance, char* buffer, std::uint32_t size) {
    const auto& r = Recorder();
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
    const std::wstring form = found == forms.end() ? std::wstring(path) : found->second;
    return recording::QueryWide(form, static_cast<std::uint32_t>(form.size()), buffer, size);
}

std::uint32_t ConvertToAnsi(const wchar_t* text, char* buffer, std::uint32_t size, bool& lossless) {
    const std::size_t length = std::wcslen(text);
    lossless = true;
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

const char* ProcessCommandLine() {
    return Recorder().settings.commandLine.c_str();
}

bool IsAnsiLeadByte(unsigned char) {
    return false;
}

LibraryHandle LoadEngineLibrary(const char* fileName, std::uint32_t flags) {
    char shownFlags[16];
    std::snprintf(shownFlags, sizeof shownFlags, " flags 0x%X", flags);
    Recorder().events.push_back(std::string("load ") + fileName + shownFlags);
    if ((flags & Recorder().settings.refusedLoadFlags) != 0) {
        errno = static_cast<int>(SYSTEM_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Recorder().loadedName = fileName;
    if (Recorder().settings.loadRunsOutOfMemory) {
        // What operator new does when no memory is left.
        if (const std::new_handler handler = std::get_new_handler()) {
            handler();
        }
        throw std::bad_alloc();
    }
    std::error_code error;
    Recorder().loadedBytes = std::filesystem::is_regular_file(fileName, error)
                                 ? testing_support::ReadFileBytes(fileName)
                                 : testing_support::Bytes{};
    if (Recorder().settings.loadFails) {
        errno = static_cast<int>(Recorder().settings.loadError);
        return nullptr;
    }
    Recorder().libraryLoaded = true;
    return &recording::g_engineToken;
}

void* FindLibraryEntry(LibraryHandle, const char* entryName) {
    const auto& engine = Recorder().settings.engine;
    Recorder().events.push_back(std::string("find ") + entryName);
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
    Recorder().events.push_back("delete " + std::filesystem::path(path).filename().string());
    std::error_code error;
    const bool removed = std::filesystem::remove(path, error);
    errno = error ? error.value() : ENOENT;
    return removed;
}

bool CreateUniqueDirectory(const std::string& parent, std::string& created) {
    for (int n = 0; n < 100; ++n) {
        const auto candidate = std::filesystem::path(parent) / ("run" + std::to_string(n));
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error)) {
            created = candidate.string();
            return true;
        }
        if (error) {
            errno = error.value();
            return false;
        }
    }
    return false;
}

bool RemoveEmptyDirectory(const char* path) {
    Recorder().events.push_back("rmdir");
    std::error_code error;
    const bool removed = std::filesystem::remove(path, error);
    errno = error ? error.value() : ENOENT;
    return removed;
}

// No run of another process is recorded here; the sweep is tested end to end under Wine.
void RemoveAbandonedRunDirectories(const std::string&) {}

int ShowMessageBox(const char* text, const char* title, unsigned style) {
    auto& r = Recorder();
    r.events.push_back(std::string("box ") + title + " " + std::to_string(style) + " [" + text +
                       "] loaded=" + (r.libraryLoaded ? "yes" : "no") +
                       " files:" + recording::ListFiles(r.settings.watched));
    return 1;
}

// The trace file opens as on Windows: appending, created when missing.
// The same file by device and inode, as the Windows service compares volume and file index.
AppendFile OpenAppendFileNamedBy(const char* variable, const char* const* runFiles,
                                 std::size_t count) {
    const auto& environment = Recorder().settings.environment;
    const auto found = environment.find(variable);
    if (found == environment.end() || found->second.empty()) {
        return nullptr;
    }
    const bool existed = access(found->second.c_str(), F_OK) == 0;
    const int fd = open(found->second.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    struct stat opened {};
    bool refused = fstat(fd, &opened) != 0;
    for (std::size_t i = 0; i < count && !refused; ++i) {
        struct stat other {};
        refused = stat(runFiles[i], &other) == 0 && other.st_dev == opened.st_dev &&
                  other.st_ino == opened.st_ino;
    }
    if (!refused) {
        return reinterpret_cast<AppendFile>(static_cast<std::intptr_t>(fd) + 1);
    }
    close(fd);
    if (!existed) {
        unlink(found->second.c_str());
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
double MonotonicMilliseconds() {
    static double now = 1000.0;
    return now += 0.5;
}

CalendarTime CurrentUtcTime() {
    return {2026, 1, 2, 3, 4, 5};
}

std::uint32_t CurrentProcessId() {
    return recording::PROCESS_ID;
}

std::uint32_t SystemErrorText(std::uint32_t code, char* buffer, std::uint32_t size) {
    const std::string text = "text of error " + std::to_string(code);
    return recording::Query(text, static_cast<std::uint32_t>(text.size()), buffer, size);
}
