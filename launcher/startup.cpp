#include "startup.h"

#include <cstdlib>
#include <new>
#include <string>

#include "ansi_path.h"
#include "command_tail.h"
#include "launcher.h"
#include "process_services.h"
#include "show_error.h"

// Declared in this order, so released in the reverse one at exit.
std::string g_systemDir;
std::string g_commandTail;
std::string g_modulePath;
std::string g_tempDir;

namespace {

void* g_instance = nullptr;

constexpr std::uint32_t PATH_BUFFER_SIZE = 260;

// A query that failed or did not fit leaves an empty string, never a partial path.
std::string QueryResult(const char* buffer, std::uint32_t result) {
    if (result == 0 || result >= PATH_BUFFER_SIZE) {
        return std::string();
    }
    return std::string(buffer);
}

// Building paths and strings is all that allocates; without memory the run ends here.
[[noreturn]] void ReportOutOfMemory() {
    ShowError("Out of memory!");
    std::exit(-1);
}

void StripTrailingBackslashes(std::string& path) {
    while (!path.empty() && path.back() == '\\') {
        path.pop_back();
    }
}

}  // namespace

std::int32_t StartLauncher(void* instance) {
    std::set_new_handler(ReportOutOfMemory);
    g_instance = instance;
    g_commandTail = CutCommandTail(ProcessCommandLine(), IsAnsiLeadByte);

    char buffer[PATH_BUFFER_SIZE] = {};
    g_modulePath = QueryResult(
        buffer, QueryAnsiPath(PathQuery::ModuleFileName, g_instance, buffer, PATH_BUFFER_SIZE));
    g_tempDir =
        QueryResult(buffer, QueryAnsiPath(PathQuery::TempPath, nullptr, buffer, PATH_BUFFER_SIZE));
    StripTrailingBackslashes(g_tempDir);
    g_systemDir = QueryResult(buffer, QuerySystemDirectory(buffer, PATH_BUFFER_SIZE));
    StripTrailingBackslashes(g_systemDir);

    return RunLauncher();
}
