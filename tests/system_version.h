// The file version as the system's version services give it (version.dll), for checking our own
// reader against them; nothing where there are none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#if defined(_WIN32)
#include <windows.h>

#include <vector>
#endif

namespace testing_support {

struct FileVersionWords {
    std::uint32_t ms = 0;
    std::uint32_t ls = 0;
};

// The fixed file version, 0.0.0.0 when the services find none; nothing without the services.
inline std::optional<FileVersionWords> SystemFileVersion(const std::string& path) {
#if defined(_WIN32)
    FileVersionWords words;
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    std::vector<std::uint8_t> block(size);
    void* value = nullptr;
    UINT length = 0;
    if (size != 0 && GetFileVersionInfoA(path.c_str(), handle, size, block.data()) != 0 &&
        VerQueryValueA(block.data(), "\\", &value, &length) != 0 && value != nullptr) {
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
        words = {fixed->dwFileVersionMS, fixed->dwFileVersionLS};
    }
    return words;
#else
    (void)path;
    return std::nullopt;
#endif
}

}  // namespace testing_support
