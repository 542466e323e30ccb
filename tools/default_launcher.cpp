#include "default_launcher.h"

#include <filesystem>
#include <system_error>

#include "path.h"

namespace ivpack {

std::string FindDefaultLauncher() {
    const std::string program = RunningProgramPath();
    if (program.empty()) {
        return std::string();
    }
    const std::filesystem::path dir = std::filesystem::path(program).parent_path();
    // An installed ivpack has it in share/ilvarc beside its bin directory, and so has the release
    // build tree; the Windows zip and the Windows build tree keep it beside ivpack.exe.
    const std::filesystem::path candidates[] = {
        dir.parent_path() / "share" / "ilvarc" / "ivlaunch.exe",
        dir / "ivlaunch.exe",
    };
    for (const std::filesystem::path& candidate : candidates) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) {
            return candidate.lexically_normal().string();
        }
    }
    return std::string();
}

}  // namespace ivpack
