#include <windows.h>

#include <cctype>
#include <cstring>
#include <cwchar>

#include "process_services.h"
#include "real_entries_win32.h"

std::uint32_t QueryModuleFileName(void* instance, char* buffer, std::uint32_t size) {
    return GetModuleFileNameA(static_cast<HMODULE>(instance), buffer, size);
}

std::uint32_t QueryTempPath(char* buffer, std::uint32_t size) {
    return GetTempPathA(size, buffer);
}

std::uint32_t QuerySystemDirectory(char* buffer, std::uint32_t size) {
    return GetSystemDirectoryA(buffer, size);
}

std::uint32_t QueryModuleFileNameWide(void* instance, wchar_t* buffer, std::uint32_t size) {
    return GetModuleFileNameW(static_cast<HMODULE>(instance), buffer, size);
}

std::uint32_t QueryTempPathWide(wchar_t* buffer, std::uint32_t size) {
    return GetTempPathW(size, buffer);
}

std::uint32_t QueryShortPathName(const wchar_t* path, wchar_t* buffer, std::uint32_t size) {
    return GetShortPathNameW(path, buffer, size);
}

std::uint32_t ConvertToAnsi(const wchar_t* text, char* buffer, std::uint32_t size, bool& lossless) {
    // A best fit ('L' for 'Ł') would name another file without saying so. A UTF-8 ANSI code
    // page refuses these arguments; the caller then keeps the ANSI query, which holds any path.
    BOOL usedDefault = FALSE;
    const int written = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, -1, buffer,
                                            static_cast<int>(size), nullptr, &usedDefault);
    lossless = written > 0 && usedDefault == FALSE;
    return written > 0 ? static_cast<std::uint32_t>(written - 1) : 0;
}

const char* ProcessCommandLine() {
    return GetCommandLineA();
}

bool IsAnsiLeadByte(unsigned char value) {
    return IsDBCSLeadByte(value) != FALSE;
}

static_assert(LIBRARY_SEARCH_DLL_LOAD_DIR == LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR &&
              LIBRARY_SEARCH_SYSTEM32 == LOAD_LIBRARY_SEARCH_SYSTEM32 &&
              LIBRARY_ALTERED_SEARCH_PATH == LOAD_WITH_ALTERED_SEARCH_PATH &&
              SYSTEM_ERROR_INVALID_PARAMETER == ERROR_INVALID_PARAMETER);

LibraryHandle LoadEngineLibrary(const char* path, std::uint32_t flags) {
    return LoadLibraryExA(path, nullptr, flags);
}

void* FindLibraryEntry(LibraryHandle library, const char* entryName) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), entryName));
}

void UnloadLibrary(LibraryHandle library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

void ExcludeCurrentDirectoryFromLibrarySearch() {
    // Windows takes "" as "no current directory", but Wine takes it as "nothing set" and keeps
    // searching the current directory. The system directory in its place is searched anyway.
    char systemDir[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryA(systemDir, MAX_PATH);
    SetDllDirectoryA(length > 0 && length < MAX_PATH ? systemDir : "");
}

bool DeleteFileAt(const char* path) {
    return DeleteFileA(path) != FALSE;
}

namespace {

// Upper-case hexadecimal without leading zeros, as "%lX" prints; the runtime's formatted
// printing would add about 20 KB to the launcher.
void AppendHex(std::string& text, DWORD value) {
    char digits[8];
    int count = 0;
    do {
        digits[count++] = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (count > 0) {
        text += digits[--count];
    }
}

}  // namespace

bool CreateUniqueDirectory(const std::string& parent, std::string& created) {
    // Process id and tick count make clashes rare; CreateDirectoryA refuses an existing name,
    // so a clash only costs another try.
    const DWORD pid = GetCurrentProcessId();
    DWORD seed = GetTickCount();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = parent + "\\IVR";
        AppendHex(candidate, pid);
        candidate += '-';
        AppendHex(candidate, seed + static_cast<DWORD>(attempt));
        if (CreateDirectoryA(candidate.c_str(), nullptr)) {
            created = candidate;
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    return false;
}

bool RemoveEmptyDirectory(const char* path) {
    return RemoveDirectoryA(path) != FALSE;
}

namespace {

// "IVR<hex>-<hex>" as CreateUniqueDirectory names it; the first number is the process id.
bool ParseRunDirectoryName(const char* name, DWORD& pid) {
    if (std::strncmp(name, "IVR", 3) != 0) {
        return false;
    }
    const char* p = name + 3;
    DWORD value = 0;
    int digits = 0;
    for (; std::isxdigit(static_cast<unsigned char>(*p)) != 0; ++p, ++digits) {
        const int c = std::toupper(static_cast<unsigned char>(*p));
        value = value * 16 + static_cast<DWORD>(c <= '9' ? c - '0' : c - 'A' + 10);
    }
    if (digits == 0 || digits > 8 || *p++ != '-' ||
        std::isxdigit(static_cast<unsigned char>(*p)) == 0) {
        return false;
    }
    while (std::isxdigit(static_cast<unsigned char>(*p)) != 0) {
        ++p;
    }
    pid = value;
    return *p == '\0';
}

// Only a process id that names no process at all counts as gone; any doubt keeps the directory.
bool ProcessIsGone(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return GetLastError() == ERROR_INVALID_PARAMETER;
    }
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

}  // namespace

void RemoveAbandonedRunDirectories(const std::string& parent) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((parent + "\\IVR*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    // Resolved only when there is something to sweep: most runs find nothing.
    WidePath resolved;
    bool resolvedKnown = false;
    do {
        DWORD pid = 0;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            !ParseRunDirectoryName(found.cFileName, pid) || !ProcessIsGone(pid)) {
            continue;
        }
        if (!resolvedKnown) {
            resolvedKnown = ResolvedDirectory(parent, resolved);
            if (!resolvedKnown) {
                break;
            }
        }
        // The name was parsed as ASCII, which widens as it is.
        wchar_t name[MAX_PATH] = {};
        for (int i = 0; found.cFileName[i] != '\0'; ++i) {
            name[i] = static_cast<wchar_t>(found.cFileName[i]);
        }
        WidePath dir;
        if (Join(resolved.text, name, dir)) {
            RemoveDirectoryWithFiles(dir);
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

// user32 is loaded only for a box: as an import it cost every start about 40 ms under Wine
// (docs/performance.md), and a run that succeeds never shows one.
int ShowMessageBox(const char* text, const char* title, unsigned style) {
    using DesktopWindowFunction = HWND(WINAPI*)();
    using MessageBoxFunction = int(WINAPI*)(HWND, LPCSTR, LPCSTR, UINT);
    HMODULE user32 = LoadLibraryA("user32.dll");
    if (user32 == nullptr) {
        return 0;
    }
    const auto desktopWindow = reinterpret_cast<DesktopWindowFunction>(
        reinterpret_cast<void*>(GetProcAddress(user32, "GetDesktopWindow")));
    const auto messageBox = reinterpret_cast<MessageBoxFunction>(
        reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxA")));
    const int result = desktopWindow != nullptr && messageBox != nullptr
                           ? messageBox(desktopWindow(), text, title, style)
                           : 0;
    FreeLibrary(user32);
    return result;
}

namespace {

// A path in an environment variable may be up to 32767 characters; a trace file's is shorter.
constexpr DWORD APPEND_PATH_SIZE = 1024;
constexpr std::size_t VARIABLE_NAME_SIZE = 64;
// At most about 100 ms in all.
constexpr int LOCK_ATTEMPTS = 11;
constexpr DWORD LOCK_RETRY_MILLISECONDS = 10;

// Whether path names the file open as handle; a file that cannot be asked might be it.
bool MayBeSameFile(const BY_HANDLE_FILE_INFORMATION& open, const char* path) {
    HANDLE other = CreateFileA(path, FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (other == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool same =
        GetFileInformationByHandle(other, &info) == FALSE ||
        (info.dwVolumeSerialNumber == open.dwVolumeSerialNumber &&
         info.nFileIndexHigh == open.nFileIndexHigh && info.nFileIndexLow == open.nFileIndexLow);
    CloseHandle(other);
    return same;
}

}  // namespace

AppendFile OpenAppendFileNamedBy(const char* variable, const char* const* runFiles,
                                 std::size_t count) {
    // The name is ASCII. The value is asked for wide, so that any path the user can type opens.
    wchar_t name[VARIABLE_NAME_SIZE] = {};
    for (std::size_t i = 0; variable[i] != '\0' && i + 1 < VARIABLE_NAME_SIZE; ++i) {
        name[i] = static_cast<wchar_t>(variable[i]);
    }
    wchar_t path[APPEND_PATH_SIZE];
    const DWORD length = GetEnvironmentVariableW(name, path, APPEND_PATH_SIZE);
    if (length == 0 || length >= APPEND_PATH_SIZE) {
        return nullptr;
    }
    // Without write access to the data, each write lands at the end of the file as it is then;
    // read access lets AppendToFile lock.
    HANDLE file = CreateFileW(path, FILE_READ_DATA | FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
    // The program's own file or the engine it loads, under whatever name (case, short form, a
    // link): Wine lets a running image be written, and the lines would damage it.
    BY_HANDLE_FILE_INFORMATION info;
    bool refused = GetFileInformationByHandle(file, &info) == FALSE;
    // An empty path is a query that failed at start-up: no file of the run.
    for (std::size_t i = 0; i < count && !refused; ++i) {
        refused = runFiles[i][0] != '\0' && MayBeSameFile(info, runFiles[i]);
    }
    if (!refused) {
        return file;
    }
    CloseHandle(file);
    if (created) {
        DeleteFileW(path);
    }
    return nullptr;
}

bool AppendToFile(AppendFile file, const char* bytes, std::uint32_t length) {
    // Wine finds the end of the file and then writes there, so the lines of processes appending
    // together overwrote each other (measured). A lock on a byte far beyond any end, which no
    // reader touches, lets one write at a time.
    // Another program may hold a lock there for ever: runs appending together take turns within
    // a moment, so one that waits longer gives the line up, and the run goes on without trace.
    OVERLAPPED region = {};
    region.OffsetHigh = 0x7FFFFFFF;
    bool locked = false;
    for (int attempt = 0; attempt < LOCK_ATTEMPTS && !locked; ++attempt) {
        if (attempt > 0) {
            Sleep(LOCK_RETRY_MILLISECONDS);
        }
        locked = LockFileEx(static_cast<HANDLE>(file),
                            LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                            &region) != FALSE;
    }
    if (!locked) {
        return false;
    }
    DWORD written = 0;
    const bool complete =
        WriteFile(static_cast<HANDLE>(file), bytes, length, &written, nullptr) != FALSE &&
        written == length;
    UnlockFileEx(static_cast<HANDLE>(file), 0, 1, 0, &region);
    return complete;
}

void CloseAppendFile(AppendFile file) {
    CloseHandle(static_cast<HANDLE>(file));
}

double MonotonicMilliseconds() {
    // The tick count moves in steps of 10 to 16 ms, longer than most steps of a start. In
    // floating point: 64-bit integer division would add the runtime's division routines.
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return frequency.QuadPart > 0 ? static_cast<double>(counter.QuadPart) * 1000.0 /
                                        static_cast<double>(frequency.QuadPart)
                                  : 0.0;
}

CalendarTime CurrentUtcTime() {
    SYSTEMTIME now;
    GetSystemTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

std::uint32_t CurrentProcessId() {
    return GetCurrentProcessId();
}

std::uint32_t SystemErrorText(std::uint32_t code, char* buffer, std::uint32_t size) {
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
        nullptr, code, 0, buffer, size, nullptr);
    while (length > 0 && (buffer[length - 1] == '\r' || buffer[length - 1] == '\n' ||
                          buffer[length - 1] == ' ')) {
        --length;
    }
    if (size > 0) {
        buffer[length < size ? length : size - 1] = '\0';
    }
    return length;
}
