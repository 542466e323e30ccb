#include <windows.h>

#include <cwchar>

#include "engine_files.h"
#include "path.h"
#include "real_entries_win32.h"
#include "temp_name.h"

std::uint32_t QueryLocalAppDataWide(wchar_t* buffer, std::uint32_t size) {
    // The variable costs nothing; shell32's folder query loads shell32 and its imports first
    // (docs/performance.md).
    return GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, size);
}

std::uint32_t QueryLocalAppData(char* buffer, std::uint32_t size) {
    return GetEnvironmentVariableA("LOCALAPPDATA", buffer, size);
}

namespace {

// The root's final path, then path's names from rootLength up to end, in the ANSI code page
// as the file calls take them (a script's name may hold any character of it). A root may end
// in its separator, as a drive's root does ("C:\").
bool ResolvedPath(const std::string& path, std::size_t rootLength, std::size_t end,
                  WidePath& resolved) {
    if (!ResolvedDirectory(
            std::string(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(rootLength)),
            resolved)) {
        return false;
    }
    const std::size_t length = std::wcslen(resolved.text);
    if (end <= rootLength) {
        return true;
    }
    // The separator after the root's final path, which has none at its end.
    const std::size_t names = path[rootLength - 1] == '\\' ? rootLength - 1 : rootLength;
    if (length + 1 >= WIDE_PATH_SIZE) {
        return false;
    }
    const int converted =
        MultiByteToWideChar(CP_ACP, 0, path.data() + names, static_cast<int>(end - names),
                            resolved.text + length, static_cast<int>(WIDE_PATH_SIZE - 1 - length));
    resolved.text[length + static_cast<std::size_t>(converted)] = L'\0';
    return converted > 0;
}

// Whatever took the name first, only a real directory serves.
bool IsRealFolder(const WidePath& folder) {
    HANDLE dir = CreateFileW(
        folder.text, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (dir == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool real = IsRealEntry(dir, folder, true);
    CloseHandle(dir);
    return real;
}

}  // namespace

bool MakeRealFolders(const std::string& path, std::size_t rootLength) {
    // Each level is checked before the next is made in it: through a link, the next would be
    // made wherever the link leads.
    WidePath folder;
    for (std::size_t at = rootLength; (at = path.find('\\', at + 1)) != std::string::npos;) {
        CreateDirectoryA(path.substr(0, at).c_str(), nullptr);
        if (!ResolvedPath(path, rootLength, at, folder) || !IsRealFolder(folder)) {
            return false;
        }
    }
    return true;
}

HoldResult HoldFile(const std::string& path, std::size_t rootLength, HeldFile& held) {
    held = nullptr;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? HoldResult::Missing
                                                                              : HoldResult::Failed;
    }
    WidePath resolved;
    if (!ResolvedPath(path, rootLength, path.size(), resolved) ||
        !IsRealEntry(file, resolved, false)) {
        CloseHandle(file);
        SetLastError(0);
        return HoldResult::NotRegular;
    }
    held = file;
    return HoldResult::Held;
}

int ReadHeldFile(HeldFile held, void* buffer, unsigned size) {
    DWORD got = 0;
    return ReadFile(static_cast<HANDLE>(held), buffer, size, &got, nullptr) != FALSE
               ? static_cast<int>(got)
               : -1;
}

void ReleaseHeldFile(HeldFile held) {
    CloseHandle(static_cast<HANDLE>(held));
}

void ForEachFolder(const std::string& dir,
                   bool (*found)(void* context, const char* name, std::uint64_t lastWrite),
                   void* context) {
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
            !found(context, entry.cFileName,
                   (std::uint64_t{entry.ftLastWriteTime.dwHighDateTime} << 32) |
                       entry.ftLastWriteTime.dwLowDateTime)) {
            break;
        }
    } while (FindNextFileA(search, &entry));
    FindClose(search);
}

bool RemoveEngineFolder(const std::string& path, std::size_t rootLength, const char* fileName) {
    WidePath dir;
    wchar_t name[MAX_PATH];
    if (!ResolvedPath(path, rootLength, path.size(), dir) ||
        MultiByteToWideChar(CP_ACP, 0, fileName, -1, name, MAX_PATH) == 0) {
        return false;
    }
    RemoveDirectoryWithFiles(dir, name);
    return GetFileAttributesW(dir.text) == INVALID_FILE_ATTRIBUTES;
}

namespace {

// Far longer than a turn: one check, or one write and check, of the copy took 0.18 s for an
// engine of 16 MiB on a loaded machine here.
constexpr DWORD CACHE_TURN_WAIT_MILLISECONDS = 10000;

TurnState TurnFrom(DWORD waited) {
    // Abandoned: a run ended while it had the turn, which is then this run's.
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        return TurnState::Taken;
    }
    if (waited == WAIT_TIMEOUT) {
        SetLastError(ERROR_TIMEOUT);
    }
    return TurnState::Unavailable;
}

}  // namespace

TurnState TakeCacheTurn(CacheTurn& turn) {
    turn = CreateMutexA(nullptr, FALSE, CACHE_TURN_NAME);
    if (turn == nullptr) {
        return TurnState::Unavailable;
    }
    const DWORD waited = WaitForSingleObject(turn, 0);
    return waited == WAIT_TIMEOUT ? TurnState::Busy : TurnFrom(waited);
}

TurnState WaitForCacheTurn(CacheTurn turn) {
    return TurnFrom(WaitForSingleObject(turn, CACHE_TURN_WAIT_MILLISECONDS));
}

void EndCacheTurn(CacheTurn turn) {
    if (turn != nullptr) {
        // Fails harmlessly when the turn never came.
        ReleaseMutex(turn);
        CloseHandle(turn);
    }
}

void RemoveAbandonedTempFiles(const std::string& dir) {
    // The writer holds its file open without delete sharing until it is complete, so deleting
    // fails while it is in use.
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(JoinPath(dir, TEMP_FILE_PATTERN).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            IsTempFileName(found.cFileName)) {
            DeleteFileA(JoinPath(dir, found.cFileName).c_str());
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
}
