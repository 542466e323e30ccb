// Handle-based checks of files and directories: what a path names is decided on the open
// handle, so that a link put in its place is never followed.
#include "real_entries_win32.h"

#include <cwchar>

#include "temp_name.h"

// dir, a backslash and name; false when that does not fit.
bool Join(const wchar_t* dir, const wchar_t* name, WidePath& path) {
    const std::size_t dirLength = std::wcslen(dir);
    const std::size_t nameLength = std::wcslen(name);
    if (dirLength + 1 + nameLength >= WIDE_PATH_SIZE) {
        return false;
    }
    std::wmemcpy(path.text, dir, dirLength);
    path.text[dirLength] = L'\\';
    std::wmemcpy(path.text + dirLength + 1, name, nameLength + 1);
    return true;
}

// The path the system resolved for an open handle ("\\?\C:\..."); false when unknown or too long.
bool FinalPath(HANDLE handle, WidePath& path) {
    const DWORD length = GetFinalPathNameByHandleW(handle, path.text, WIDE_PATH_SIZE, 0);
    return length != 0 && length < WIDE_PATH_SIZE;
}

// Whether the entry open at path (opened with FILE_FLAG_OPEN_REPARSE_POINT) is a real directory
// or a regular file, as asked, at path itself; path is in the form FinalPath gives. Windows
// opens a reparse point (symbolic link, junction, mount point) itself here and shows its
// attribute; Wine follows a Unix link all the same, and shows it only in a final path that is
// not path. The final path spells each name as the folder holds it, and path perhaps in
// another case: names are compared as the file system compares them.
bool IsRealEntry(HANDLE entry, const WidePath& path, bool directory) {
    BY_HANDLE_FILE_INFORMATION info;
    WidePath final;
    const DWORD kind = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    return GetFileInformationByHandle(entry, &info) != FALSE &&
           (info.dwFileAttributes & kind) == (directory ? FILE_ATTRIBUTE_DIRECTORY : 0) &&
           FinalPath(entry, final) &&
           CompareStringOrdinal(final.text, -1, path.text, -1, TRUE) == CSTR_EQUAL;
}

// Opens the entry at path itself for deletion, never what a link there names, and only when it
// is a real directory or a regular file, as asked.
HANDLE OpenRealEntry(const WidePath& path, bool directory) {
    HANDLE entry = CreateFileW(path.text, DELETE | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (entry == INVALID_HANDLE_VALUE || IsRealEntry(entry, path, directory)) {
        return entry;
    }
    CloseHandle(entry);
    return INVALID_HANDLE_VALUE;
}

// Deletes what the handle was checked to be, whatever its name has come to name since; a
// directory only when it is empty.
void DeleteOpenEntry(HANDLE entry) {
    FILE_DISPOSITION_INFO disposition = {TRUE};
    SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(entry);
}

namespace {

// Calls visit with each entry directly in dir but "." and "..", while it returns true; false
// when it stopped the listing.
template <typename Visit>
bool ForEachEntry(const WidePath& dir, Visit visit) {
    WidePath pattern;
    WIN32_FIND_DATAW found;
    HANDLE search =
        Join(dir.text, L"*", pattern) ? FindFirstFileW(pattern.text, &found) : INVALID_HANDLE_VALUE;
    if (search == INVALID_HANDLE_VALUE) {
        return true;
    }
    bool completed = true;
    do {
        const wchar_t* name = found.cFileName;
        const bool dots =
            name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
        completed = dots || visit(found);
    } while (completed && FindNextFileW(search, &found));
    FindClose(search);
    return completed;
}

}  // namespace

// The regular files directly inside dir, then dir itself; anything else keeps it. With onlyName,
// a dir holding anything but a file of that name and the reader's temporary files is left as it
// is. A link in dir's place is left alone and never listed. Each file's final path also shows
// that dir is still the directory checked.
void RemoveDirectoryWithFiles(const WidePath& dir, const wchar_t* onlyName) {
    HANDLE self = OpenRealEntry(dir, true);
    if (self == INVALID_HANDLE_VALUE) {
        return;
    }
    // Wine lists a directory only while no handle with delete access is open on it.
    CloseHandle(self);
    const auto isFile = [](const WIN32_FIND_DATAW& found) {
        return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    };
    if (onlyName != nullptr && !ForEachEntry(dir, [&](const WIN32_FIND_DATAW& found) {
            return isFile(found) &&
                   (std::wcscmp(found.cFileName, onlyName) == 0 || IsTempFileName(found.cFileName));
        })) {
        return;
    }
    ForEachEntry(dir, [&](const WIN32_FIND_DATAW& found) {
        WidePath path;
        if (isFile(found) && Join(dir.text, found.cFileName, path)) {
            HANDLE file = OpenRealEntry(path, false);
            if (file != INVALID_HANDLE_VALUE) {
                DeleteOpenEntry(file);
            }
        }
        return true;
    });
    self = OpenRealEntry(dir, true);
    if (self != INVALID_HANDLE_VALUE) {
        DeleteOpenEntry(self);
    }
}

// A user's folder (temp, application data) as the system resolves it: its owner may have made it
// a link. Only its entries are checked.
bool ResolvedDirectory(const std::string& dir, WidePath& resolved) {
    HANDLE handle = CreateFileA(dir.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool known = FinalPath(handle, resolved);
    CloseHandle(handle);
    if (!known) {
        return false;
    }
    // A drive's root ends in a backslash.
    const std::size_t length = std::wcslen(resolved.text);
    if (length > 0 && resolved.text[length - 1] == L'\\') {
        resolved.text[length - 1] = L'\0';
    }
    return true;
}
