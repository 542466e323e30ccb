// Handle-based checks of files and directories, shared by the sweep of run directories and the
// engine cache: a path's entry is judged on its open handle, never through a link.
#pragma once

#include <windows.h>

#include <string>

// Long enough for a run directory's or cache folder's files: their folder fits 260 bytes, and a
// file name 255 characters. A longer path is never swept.
constexpr DWORD WIDE_PATH_SIZE = 1024;

struct WidePath {
    wchar_t text[WIDE_PATH_SIZE];
};

bool Join(const wchar_t* dir, const wchar_t* name, WidePath& path);
bool FinalPath(HANDLE handle, WidePath& path);
bool IsRealEntry(HANDLE entry, const WidePath& path, bool directory);
HANDLE OpenRealEntry(const WidePath& path, bool directory);
void DeleteOpenEntry(HANDLE entry);
void RemoveDirectoryWithFiles(const WidePath& dir, const wchar_t* onlyName = nullptr);
bool ResolvedDirectory(const std::string& dir, WidePath& resolved);
