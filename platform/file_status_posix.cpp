/*
 * Implements the file status service with stat, realpath, chmod and utimensat. POSIX has no
 * attribute bits, so read-only is derived from the absence of every write permission bit, and the
 * directory bit from the file type. GetFileStatus reports the last-modified time as the creation
 * time. SetFileStatus writes attributes and times in the order the header gives. KindOfPath tells
 * a missing name from a missing folder by stat-ing the parent folder a second time.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "file_status.h"

namespace {

// Any one of the owner, group or other write bits makes a file writable: mode 0444 reads as
// read-only, while 0640 and 0602 do not.
constexpr mode_t WRITE_BITS = S_IWUSR | S_IWGRP | S_IWOTH;

// POSIX has no attribute bits: read-only means no write permission bit at all.
std::uint8_t AttributesOf(const struct stat& st) {
    std::uint8_t attributes = 0;
    if ((st.st_mode & WRITE_BITS) == 0) {
        attributes |= FILE_STATUS_READ_ONLY;
    }
    if (S_ISDIR(st.st_mode)) {
        attributes |= FILE_STATUS_DIRECTORY;
    }
    return attributes;
}

// Only the read-only bit has a meaning here. Setting it removes every write bit; clearing it
// gives the owner write permission back and leaves the other bits alone.
bool WriteAttributes(const char* path, const struct stat& st, std::uint8_t attributes) {
    // Only the permission, setuid, setgid and sticky bits go to chmod; the file-type bits of
    // st_mode are dropped.
    mode_t mode = st.st_mode & 07777;
    if ((attributes & FILE_STATUS_READ_ONLY) != 0) {
        mode &= static_cast<mode_t>(~WRITE_BITS);
    } else if ((mode & WRITE_BITS) == 0) {
        // Example: 0444 with read-only cleared becomes 0644, while 0640 is already writable and is
        // left as it is.
        mode |= S_IWUSR;
    }
    // No chmod is made when the mode would not change, so a file already in the wanted state needs
    // no permission to change it.
    return mode == (st.st_mode & 07777) || chmod(path, mode) == 0;
}

timespec TimeOrOmit(std::int64_t seconds) {
    timespec t{};
    // UTIME_OMIT leaves that time on the file as it is, which keeps 0 meaning "no time".
    if (seconds == 0) {
        t.tv_nsec = UTIME_OMIT;
    } else {
        t.tv_sec = static_cast<time_t>(seconds);
    }
    return t;
}

}  // namespace

bool GetFileStatus(const char* path, FileStatus& status) {
    struct stat st {};
    if (path == nullptr || stat(path, &st) != 0) {
        return false;
    }
    char* absolute = realpath(path, nullptr);
    if (absolute == nullptr) {
        return false;
    }
    status.absolutePath = absolute;
    std::free(absolute);
    status.lastModifiedTime = static_cast<std::int64_t>(st.st_mtime);
    // No portable creation time on POSIX.
    status.creationTime = status.lastModifiedTime;
    // An access time of 0 is taken as none and reported as the modification time, as the header
    // promises.
    status.lastAccessTime =
        st.st_atime != 0 ? static_cast<std::int64_t>(st.st_atime) : status.lastModifiedTime;
    status.attributes = AttributesOf(st);
    status.size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool SetFileStatus(const char* path, const FileStatus& status) {
    struct stat st {};
    if (path == nullptr || stat(path, &st) != 0) {
        return false;
    }
    const std::uint8_t wanted = status.attributes & FILE_STATUS_ATTRIBUTE_MASK;
    const std::uint8_t current = AttributesOf(st);
    const bool readOnly = (current & FILE_STATUS_READ_ONLY) != 0;
    // A read-only file gets its new attributes before its times are written.
    if (wanted != current && readOnly && !WriteAttributes(path, st, wanted)) {
        return false;
    }
    if (status.lastModifiedTime != 0) {
        constexpr auto TIME_MAX = static_cast<std::int64_t>(std::numeric_limits<time_t>::max());
        // time_t may be narrower than 64 bits; a time beyond its range fails here rather than
        // being truncated by the cast.
        if (status.lastModifiedTime > TIME_MAX || status.lastAccessTime > TIME_MAX) {
            return false;
        }
        // utimensat takes the access time first and the modification time second.
        const timespec times[2] = {TimeOrOmit(status.lastAccessTime),
                                   TimeOrOmit(status.lastModifiedTime)};
        if (utimensat(AT_FDCWD, path, times, 0) != 0) {
            return false;
        }
    }
    // Attributes are written here unless they already match or were written before the times.
    return wanted == current || readOnly || WriteAttributes(path, st, wanted);
}

PathKind KindOfPath(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        if (errno == ENOTDIR) {
            return PathKind::NoFolder;
        }
        if (errno != ENOENT) {
            return PathKind::Unknown;
        }
        // ENOENT names no component: the folder tells whether the name alone is missing.
        const std::string_view whole(path);
        const std::size_t slash = whole.find_last_of('/');
        const std::string folder = slash == std::string_view::npos ? std::string(".")
                                   : slash == 0                    ? std::string("/")
                                                : std::string(whole.substr(0, slash));
        // Example: for "a/b/c", a missing "a/b" gives NoFolder. A bare name is looked up against
        // "." and "/x" against "/". Any other outcome of the second stat counts as Missing.
        return stat(folder.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)
                   ? PathKind::NoFolder
                   : PathKind::Missing;
    }
    // stat follows links, so a link to a regular file counts as a regular file.
    return S_ISREG(st.st_mode) ? PathKind::RegularFile : PathKind::Other;
}
