#include "startup.h"

#include <cstdlib>
#include <new>
#include <string>

#include "ansi_path.h"
#include "command_tail.h"
#include "launch_trace.h"
#include "launcher.h"
#include "process_services.h"
#include "show_error.h"
#include "system_error.h"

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

const char* FormText(PathForm form) {
    switch (form) {
        case PathForm::Long:
            return " (long form)";
        case PathForm::Short:
            return " (short 8.3 form: the long one does not fit the ANSI code page)";
        case PathForm::AnsiQuery:
            break;
    }
    return " (ANSI query)";
}

// The path start-up settled on, or why it has none; error is the system's, taken right after
// the query.
void TracePath(const char* step, const std::string& path, std::uint32_t result, std::uint32_t error,
               const char* form) {
    if (result == 0) {
        TraceFailure(error, step, "unknown");
    } else if (result >= PATH_BUFFER_SIZE) {
        TraceFailure(0, step, "unknown: longer than 259 bytes");
    } else {
        Trace(step, "%s%s", path.c_str(), form);
    }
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
    OpenLaunchTrace();
    g_instance = instance;
    g_commandTail = CutCommandTail(ProcessCommandLine(), IsAnsiLeadByte);

    char buffer[PATH_BUFFER_SIZE] = {};
    PathForm form = PathForm::AnsiQuery;
    std::uint32_t result =
        QueryAnsiPath(PathQuery::ModuleFileName, g_instance, buffer, PATH_BUFFER_SIZE, form);
    std::uint32_t error = LastSystemError();
    g_modulePath = QueryResult(buffer, result);
    TracePath("program", g_modulePath, result, error, FormText(form));

    result = QueryAnsiPath(PathQuery::TempPath, nullptr, buffer, PATH_BUFFER_SIZE, form);
    error = LastSystemError();
    g_tempDir = QueryResult(buffer, result);
    StripTrailingBackslashes(g_tempDir);
    TracePath("temp folder", g_tempDir, result, error, FormText(form));

    result = QuerySystemDirectory(buffer, PATH_BUFFER_SIZE);
    error = LastSystemError();
    g_systemDir = QueryResult(buffer, result);
    StripTrailingBackslashes(g_systemDir);
    TracePath("system folder", g_systemDir, result, error, "");

    const std::int32_t exitCode = RunLauncher();
    Trace("end", "exit code %d", exitCode);
    CloseLaunchTrace();
    return exitCode;
}
