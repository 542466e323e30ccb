/*
 * Implements the file status service with the Win32 ANSI calls. It converts FILETIME counts of 100
 * ns ticks since 1601 to whole seconds since 1970 and back. Attributes are the low seven bits of
 * the Windows attributes, taken as they are. GetFileStatus fills in missing creation and access
 * times from the last-write time. SetFileStatus clears read-only before the times are written and
 * sets it only after.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "file_status.h"

namespace {

// FILETIME counts 100 ns steps since 1601-01-01.
constexpr std::int64_t TICKS_PER_SECOND = 10000000;
// The seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t EPOCH_DIFFERENCE_SECONDS = 11644473600;

std::int64_t SecondsOf(const FILETIME& time) {
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // A zero FILETIME is treated as no time and stays 0, not -11644473600.
    if (ticks == 0) {
        return 0;
    }
    // The fraction of a second is dropped. Example: 116444736015000000 ticks give 11644473601 s,
    // minus the difference, which is 1.
    return static_cast<std::int64_t>(ticks / TICKS_PER_SECOND) - EPOCH_DIFFERENCE_SECONDS;
}

bool FileTimeOf(std::int64_t seconds, FILETIME& time) {
    // LIMIT keeps (seconds + difference) * ticks within int64, so the multiplication cannot
    // overflow. Times before 1601 are refused as well.
    constexpr std::int64_t LIMIT = INT64_MAX / TICKS_PER_SECOND - EPOCH_DIFFERENCE_SECONDS;
    if (seconds < -EPOCH_DIFFERENCE_SECONDS || seconds > LIMIT) {
        return false;
    }
    const auto ticks =
        static_cast<std::uint64_t>((seconds + EPOCH_DIFFERENCE_SECONDS) * TICKS_PER_SECOND);
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return true;
}

bool WriteAttributes(const char* path, std::uint8_t attributes) {
    // No bits at all must be asked for as "normal".
    const DWORD value = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    return SetFileAttributesA(path, value) != 0;
}

bool WriteTimes(const char* path, const FileStatus& status) {
    FILETIME creation{};
    FILETIME access{};
    FILETIME modified{};
    // Every time is converted before the file is opened, so an out-of-range time leaves the file
    // untouched.
    if (!FileTimeOf(status.lastModifiedTime, modified) ||
        (status.creationTime != 0 && !FileTimeOf(status.creationTime, creation)) ||
        (status.lastAccessTime != 0 && !FileTimeOf(status.lastAccessTime, access))) {
        return false;
    }
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    // A null pointer leaves that time on the file unchanged.
    const BOOL written = SetFileTime(file, status.creationTime != 0 ? &creation : nullptr,
                                     status.lastAccessTime != 0 ? &access : nullptr, &modified);
    const BOOL closed = CloseHandle(file);
    // A failed close also counts as a failure.
    return written != 0 && closed != 0;
}

}  // namespace

bool GetFileStatus(const char* path, FileStatus& status) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (path == nullptr || GetFileAttributesExA(path, GetFileExInfoStandard, &data) == 0) {
        return false;
    }
    char absolute[MAX_PATH];
    // A length of MAX_PATH or more means the buffer was too small; the path is refused, not cut
    // short.
    const DWORD length = GetFullPathNameA(path, MAX_PATH, absolute, nullptr);
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    status.absolutePath.assign(absolute, length);
    status.lastModifiedTime = SecondsOf(data.ftLastWriteTime);
    status.creationTime = SecondsOf(data.ftCreationTime);
    if (status.creationTime == 0) {
        status.creationTime = status.lastModifiedTime;
    }
    status.lastAccessTime = SecondsOf(data.ftLastAccessTime);
    if (status.lastAccessTime == 0) {
        status.lastAccessTime = status.lastModifiedTime;
    }
    // The mask drops FILE_ATTRIBUTE_NORMAL (0x80) and every higher bit.
    status.attributes =
        static_cast<std::uint8_t>(data.dwFileAttributes & FILE_STATUS_ATTRIBUTE_MASK);
    status.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

bool SetFileStatus(const char* path, const FileStatus& status) {
    if (path == nullptr) {
        return false;
    }
    const DWORD currentBits = GetFileAttributesA(path);
    if (currentBits == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    const auto current = static_cast<std::uint8_t>(currentBits & FILE_STATUS_ATTRIBUTE_MASK);
    const std::uint8_t wanted = status.attributes & FILE_STATUS_ATTRIBUTE_MASK;
    const bool readOnly = (current & FILE_STATUS_READ_ONLY) != 0;
    // SetFileTime needs the file opened for writing, which a read-only file refuses. So read-only
    // is cleared first, and is set last when it is wanted.
    if (wanted != current && readOnly && !WriteAttributes(path, wanted)) {
        return false;
    }
    if (status.lastModifiedTime != 0 && !WriteTimes(path, status)) {
        return false;
    }
    return wanted == current || readOnly || WriteAttributes(path, wanted);
}

PathKind KindOfPath(const char* path) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Only these are answers; a path too long to ask about is none.
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND   ? PathKind::Missing
               : error == ERROR_PATH_NOT_FOUND ? PathKind::NoFolder
                                               : PathKind::Unknown;
    }
    // Anything that is not a directory counts as a regular file here.
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::Other : PathKind::RegularFile;
}
