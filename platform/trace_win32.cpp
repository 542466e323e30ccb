#include <windows.h>

#include "trace_services.h"

namespace {

// A path in an environment variable may be up to 32767 characters; a trace file's is shorter.
constexpr DWORD APPEND_PATH_SIZE = 1024;
constexpr std::size_t VARIABLE_NAME_SIZE = 64;
// At most about 100 ms in all.
constexpr int LOCK_ATTEMPTS = 11;
constexpr DWORD LOCK_RETRY_MILLISECONDS = 10;
constexpr std::uint64_t MICROSECONDS_PER_SECOND = 1000000;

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

std::uint64_t MonotonicMicroseconds() {
    // The tick count moves in steps of 10 to 16 ms, longer than most steps of a start.
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    if (frequency.QuadPart <= 0 || counter.QuadPart < 0) {
        return 0;
    }
    const auto ticks = static_cast<std::uint64_t>(counter.QuadPart);
    const auto perSecond = static_cast<std::uint64_t>(frequency.QuadPart);
    // Whole seconds and the rest apart: the counter times a million would overflow after weeks.
    return ticks / perSecond * MICROSECONDS_PER_SECOND +
           ticks % perSecond * MICROSECONDS_PER_SECOND / perSecond;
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
