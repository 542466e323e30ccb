// The launch trace's file: the variable that names it, the user's registry check, and appending
// whole lines to it.
#include <windows.h>

#include <cwchar>

#include "advapi32_win32.h"
#include "trace_services.h"

namespace {

constexpr std::size_t VARIABLE_NAME_SIZE = 64;
// At most about 100 ms in all.
constexpr int LOCK_ATTEMPTS = 11;
constexpr DWORD LOCK_RETRY_MILLISECONDS = 10;
constexpr DWORD VALUE_SIZE = sizeof(VariableText::text) / sizeof(wchar_t);

// Variable names are ASCII.
struct WideName {
    wchar_t text[VARIABLE_NAME_SIZE] = {};
    explicit WideName(const char* name) {
        for (std::size_t i = 0; name[i] != '\0' && i + 1 < VARIABLE_NAME_SIZE; ++i) {
            text[i] = static_cast<wchar_t>(name[i]);
        }
    }
};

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

// The registry's calls, from advapi32 as an elevated run loads it.
struct Registry {
    decltype(&RegOpenKeyExW) open = Advapi32Function<decltype(&RegOpenKeyExW)>("RegOpenKeyExW");
    decltype(&RegQueryValueExW) query =
        Advapi32Function<decltype(&RegQueryValueExW)>("RegQueryValueExW");
    decltype(&RegCloseKey) close = Advapi32Function<decltype(&RegCloseKey)>("RegCloseKey");
};

// Whether the registry key under HKEY_CURRENT_USER gives name value; what cannot be read might.
bool KeyDefines(const Registry& registry, const wchar_t* key, const WideName& name,
                const wchar_t* value) {
    if (registry.open == nullptr || registry.query == nullptr || registry.close == nullptr) {
        return true;
    }
    HKEY opened = nullptr;
    if (registry.open(HKEY_CURRENT_USER, key, 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) {
        return false;
    }
    VariableText data;
    DWORD type = 0;
    DWORD size = sizeof data.text - sizeof(wchar_t);
    const LONG result = registry.query(opened, name.text, nullptr, &type,
                                       reinterpret_cast<BYTE*>(data.text), &size);
    registry.close(opened);
    if (result == ERROR_FILE_NOT_FOUND) {
        return false;
    }
    if (result != ERROR_SUCCESS) {
        return true;
    }
    data.text[size / sizeof(wchar_t)] = L'\0';
    if (std::wcscmp(data.text, value) == 0) {
        return true;
    }
    if (type != REG_EXPAND_SZ) {
        return false;
    }
    // The shell expands it with the environment it builds; this process's comes from that one.
    VariableText expanded;
    const DWORD length = ExpandEnvironmentStringsW(data.text, expanded.text, VALUE_SIZE);
    return length == 0 || length > VALUE_SIZE || std::wcscmp(expanded.text, value) == 0;
}

}  // namespace

bool ReadVariable(const char* variable, VariableText& value) {
    const DWORD length = GetEnvironmentVariableW(WideName(variable).text, value.text, VALUE_SIZE);
    return length > 0 && length < VALUE_SIZE;
}

bool UserEnvironmentDefines(const char* variable, const VariableText& value) {
    const Registry registry;
    const WideName name(variable);
    return KeyDefines(registry, L"Environment", name, value.text) ||
           KeyDefines(registry, L"Volatile Environment", name, value.text);
}

static_assert(OPEN_SECURITY_SQOS_PRESENT == SECURITY_SQOS_PRESENT &&
              OPEN_SECURITY_IDENTIFICATION == SECURITY_IDENTIFICATION);

AppendFile OpenAppendFile(const VariableText& name, std::uint32_t flags,
                          const char* const* runFiles, std::size_t count) {
    // Without write access to the data, each write lands at the end of the file as it is then;
    // read access lets AppendToFile lock.
    HANDLE file = CreateFileW(name.text, FILE_READ_DATA | FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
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
        DeleteFileW(name.text);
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
