#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "path.h"
#include "temp_name.h"

std::string DirectoryPrefix(const std::string& path) {
    const std::size_t at = path.rfind('/');
    return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

bool IsRootedPath(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

std::FILE* CreateTempFileIn(const std::string& directoryPrefix, std::string& tempPath) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate =
            directoryPrefix + NextTempFileName(static_cast<std::uint32_t>(getpid()) * 2654435761u ^
                                               static_cast<std::uint32_t>(std::time(nullptr)));
        // The same permissions a file created by fopen would get.
        const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return nullptr;
        }
        std::FILE* file = fdopen(fd, "wb");
        if (file == nullptr) {
            close(fd);
            unlink(candidate.c_str());
            return nullptr;
        }
        tempPath = candidate;
        return file;
    }
    return nullptr;
}

std::FILE* OpenSharedForReading(const char* path) {
    return std::fopen(path, "rb");
}

std::FILE* OpenRegularFile(const char* path, std::uint64_t& size, bool& regular) {
    regular = true;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    regular = !known || S_ISREG(st.st_mode);
    if (!known || !regular || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
        return nullptr;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return file;
}

bool MoveFileOver(const char* source, const char* destination) {
    // rename() replaces whatever has the name: run as root, a package written to /dev/null
    // would take the device's place.
    struct stat st {};
    if (stat(destination, &st) == 0 && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
        return false;
    }
    return rename(source, destination) == 0;
}

bool MoveFileNoReplace(const char* source, const char* destination, bool& existed) {
    // A new link fails on an existing name, as a rename without replacing does on Windows.
    existed = false;
    if (link(source, destination) != 0) {
        existed = errno == EEXIST;
        return false;
    }
    unlink(source);
    return true;
}

bool RemoveFile(const char* path) {
    return unlink(path) == 0;
}

bool IsReadOnlyFile(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

std::string RunningProgramPath() {
    std::string path(256, '\0');
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0) {
            return std::string();
        }
        if (static_cast<std::size_t>(length) < path.size()) {
            path.resize(static_cast<std::size_t>(length));
            return path;
        }
        path.resize(path.size() * 2);
    }
}
