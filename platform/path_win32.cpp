#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdint>

#include "path.h"
#include "temp_name.h"

std::string DirectoryPrefix(const std::string& path) {
    // Windows also takes '/' and a drive-relative "C:name".
    const std::size_t at = path.find_last_of("\\/:");
    return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

bool IsRootedPath(const std::string& path) {
    return (!path.empty() && (path[0] == '\\' || path[0] == '/')) ||
           (path.size() >= 2 && path[1] == ':');
}

std::FILE* CreateTempFileIn(const std::string& directoryPrefix, std::string& tempPath) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate =
            directoryPrefix +
            NextTempFileName(GetCurrentProcessId() * 2654435761u ^ GetTickCount());
        HANDLE handle = CreateFileA(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
                continue;
            }
            return nullptr;
        }
        // The clean-up keeps the error of the call that failed for the caller.
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
        if (fd < 0) {
            const DWORD error = GetLastError();
            CloseHandle(handle);
            DeleteFileA(candidate.c_str());
            SetLastError(error);
            return nullptr;
        }
        std::FILE* file = _fdopen(fd, "wb");
        if (file == nullptr) {
            const DWORD error = GetLastError();
            _close(fd);
            DeleteFileA(candidate.c_str());
            SetLastError(error);
            return nullptr;
        }
        tempPath = candidate;
        return file;
    }
    return nullptr;
}

bool MoveFileOver(const char* source, const char* destination) {
    return MoveFileExA(source, destination, MOVEFILE_REPLACE_EXISTING) != 0;
}

std::FILE* OpenRegularFile(const char* path, std::uint64_t& size, bool& regular) {
    regular = true;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return nullptr;
    }
    struct _stat64 st {};
    if (_fstat64(_fileno(file), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        regular = false;
        std::fclose(file);
        return nullptr;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return file;
}

std::FILE* OpenSharedForReading(const char* path) {
    // The C library's own open shares no deletion.
    HANDLE handle =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "rb");
    if (file == nullptr) {
        _close(fd);
    }
    return file;
}

bool MoveFileNoReplace(const char* source, const char* destination, bool& existed) {
    existed = false;
    if (MoveFileExA(source, destination, 0) != 0) {
        return true;
    }
    const DWORD error = GetLastError();
    existed = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
    return false;
}

bool RemoveFile(const char* path) {
    return DeleteFileA(path) != 0;
}

bool IsReadOnlyFile(const char* path) {
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

std::string RunningProgramPath() {
    // The result fills the whole buffer when the path was cut.
    for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
        std::string path(size, '\0');
        const DWORD length = GetModuleFileNameA(nullptr, path.data(), size);
        if (length == 0) {
            return std::string();
        }
        if (length < size) {
            path.resize(length);
            return path;
        }
    }
    return std::string();
}
