// Path separator and the few file operations that replacing a file safely, and reading one that
// others replace, need.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#if defined(_WIN32)
inline constexpr char PATH_SEPARATOR = '\\';
#else
inline constexpr char PATH_SEPARATOR = '/';
#endif

// The part of path up to and including its last separator; empty for a bare file name.
std::string DirectoryPrefix(const std::string& path);

// folder, a separator and name; a folder that ends in a separator (a drive's root, "C:\")
// takes no second one.
inline std::string JoinPath(const std::string& folder, const char* name) {
    return !folder.empty() && folder.back() == PATH_SEPARATOR ? folder + name
                                                              : folder + PATH_SEPARATOR + name;
}

// Whether path does not start at the current folder: it starts at a root, or on Windows also at
// a drive ("C:").
bool IsRootedPath(const std::string& path);

// Creates a new file with a unique name in the directory that directoryPrefix names (as
// DirectoryPrefix gives it) and opens it for binary writing. Never opens an existing file.
// Null when no file could be created.
std::FILE* CreateTempFileIn(const std::string& directoryPrefix, std::string& tempPath);

// Opens path for binary reading when it is a regular file, and gives its size. Null when it
// cannot be opened, or with regular false when it is something else (a device, FIFO or
// directory); opening never waits for a FIFO's writer.
std::FILE* OpenRegularFile(const char* path, std::uint64_t& size, bool& regular);

// Opens path for binary reading, sharing it with every other use, deletion and renaming
// included: a file that another process has just moved into place is read while its move still
// holds the new name, and the reading keeps no move out. Null when it cannot be opened.
std::FILE* OpenSharedForReading(const char* path);

// Puts source in destination's place, replacing an existing destination in one step. A
// destination that is no regular file (a device, FIFO or socket) is never replaced.
bool MoveFileOver(const char* source, const char* destination);

// Puts source in destination's place only when nothing is there; existed tells when something
// was.
bool MoveFileNoReplace(const char* source, const char* destination, bool& existed);

bool RemoveFile(const char* path);

// True when path names an existing file marked read-only.
bool IsReadOnlyFile(const char* path);

// The full path of the running program's own file; empty when the system does not tell.
std::string RunningProgramPath();
