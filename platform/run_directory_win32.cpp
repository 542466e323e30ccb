#include <windows.h>

#include "real_entries_win32.h"
#include "run_directory.h"

bool CreateUniqueDirectory(const std::string& parent, std::string& created) {
    // Process id and tick count make clashes rare; CreateDirectoryA refuses an existing name,
    // so a clash only costs another try.
    const DWORD pid = GetCurrentProcessId();
    DWORD seed = GetTickCount();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[RUN_DIRECTORY_NAME_MAX + 1];
        *PutRunDirectoryName(name, pid, seed + static_cast<DWORD>(attempt)) = '\0';
        std::string candidate = parent + "\\";
        candidate += name;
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

namespace {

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
    HANDLE search = FindFirstFileA((parent + "\\" + RUN_DIRECTORY_PREFIX + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    // Resolved only when there is something to sweep: most runs find nothing.
    WidePath resolved;
    bool resolvedKnown = false;
    do {
        std::uint32_t pid = 0;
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
