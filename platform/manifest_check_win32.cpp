#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>

#include "manifest_check.h"
#include "path.h"
#include "trace_services.h"

namespace {

std::string ErrorText(DWORD code) {
    char text[512];
    const std::uint32_t length = SystemErrorText(code, text, sizeof text);
    return "error " + std::to_string(code) + (length != 0 ? ": " + std::string(text) : "");
}

}  // namespace

std::string ManifestProblem(std::string_view manifest) {
    // The API reads a manifest from a file only: a temporary one holds the very bytes packed.
    char folder[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder) {
        return "cannot be checked: no temp folder (" + ErrorText(GetLastError()) + ")";
    }
    std::string path;
    std::FILE* file = CreateTempFileIn(std::string(folder, length), path);
    if (file == nullptr) {
        return "cannot be checked: no file in the temp folder (" + ErrorText(GetLastError()) + ")";
    }
    const bool written = std::fwrite(manifest.data(), 1, manifest.size(), file) == manifest.size();
    const bool closed = std::fclose(file) == 0;
    std::string problem;
    if (!written || !closed) {
        problem = "cannot be checked: the temp folder took no copy of it";
    } else {
        ACTCTXA context{};
        context.cbSize = sizeof context;
        context.lpSource = path.c_str();
        HANDLE activationContext = CreateActCtxA(&context);
        if (activationContext == INVALID_HANDLE_VALUE) {
            problem =
                "Windows makes no activation context of it (" + ErrorText(GetLastError()) + ")";
        } else {
            ReleaseActCtx(activationContext);
        }
    }
    DeleteFileA(path.c_str());
    return problem;
}
