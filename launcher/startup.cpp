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
bool g_elevated = true;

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

// One path query's result, the system's error taken right after it, and the form it took.
struct Query {
    std::uint32_t result = 0;
    std::uint32_t error = 0;
    const char* form = "";
};

// The path start-up settled on, or why it has none.
void TracePath(const char* step, const std::string& path, const Query& query) {
    if (query.result == 0) {
        TraceFailure(query.error, step, "unknown");
    } else if (query.result >= PATH_BUFFER_SIZE) {
        TraceFailure(0, step, "unknown: longer than 259 bytes");
    } else {
        Trace(step, "%s%s", path.c_str(), query.form);
    }
}

// An unknown answer counts as elevated: such a run might be one.
void TraceElevation(Elevation elevation, std::uint32_t error) {
    if (elevation == Elevation::Unknown) {
        TraceFailure(error, "token", "cannot tell whether the run is elevated: taken as elevated");
    } else {
        Trace("token", "%s", elevation == Elevation::Elevated ? "elevated" : "not elevated");
    }
}

// Building paths and strings is all that allocates; without memory the run ends here.
[[noreturn]] void ReportOutOfMemory() {
    ShowError("Out of memory!");
    std::exit(-1);
}

// A drive's root keeps its backslash: "C:" alone names drive C's current folder.
void StripTrailingBackslashes(std::string& path) {
    const std::size_t kept = path.size() >= 3 && path[1] == ':' ? 3 : 0;
    while (path.size() > kept && path.back() == '\\') {
        path.pop_back();
    }
}

}  // namespace

std::int32_t StartLauncher(void* instance) {
    std::set_new_handler(ReportOutOfMemory);
    g_instance = instance;
    g_commandTail = CutCommandTail(ProcessCommandLine(), IsAnsiLeadByte);

    // The trace opens once the paths are known and tells them then: it must not be any file
    // the run reads or loads.
    Query queries[3];
    char buffer[PATH_BUFFER_SIZE] = {};
    PathForm form = PathForm::AnsiQuery;
    queries[0].result =
        QueryAnsiPath(PathQuery::ModuleFileName, g_instance, buffer, PATH_BUFFER_SIZE, form);
    queries[0].error = LastSystemError();
    queries[0].form = FormText(form);
    g_modulePath = QueryResult(buffer, queries[0].result);

    queries[1].result = QueryAnsiPath(PathQuery::TempPath, nullptr, buffer, PATH_BUFFER_SIZE, form);
    queries[1].error = LastSystemError();
    queries[1].form = FormText(form);
    g_tempDir = QueryResult(buffer, queries[1].result);
    StripTrailingBackslashes(g_tempDir);

    queries[2].result = QuerySystemDirectory(buffer, PATH_BUFFER_SIZE);
    queries[2].error = LastSystemError();
    g_systemDir = QueryResult(buffer, queries[2].result);
    StripTrailingBackslashes(g_systemDir);

    // The trace needs it: an elevated run ignores what the user's registry sets.
    const Elevation elevation = QueryElevation();
    const std::uint32_t elevationError = LastSystemError();
    g_elevated = elevation != Elevation::NotElevated;

    const std::string installedEngine = InstalledEnginePath();
    const char* const runFiles[] = {g_modulePath.c_str(), installedEngine.c_str()};
    OpenLaunchTrace(runFiles, sizeof runFiles / sizeof runFiles[0], g_elevated);
    TracePath("program", g_modulePath, queries[0]);
    TracePath("temp folder", g_tempDir, queries[1]);
    TracePath("system folder", g_systemDir, queries[2]);
    TraceElevation(elevation, elevationError);

    const std::int32_t exitCode = RunLauncher();
    Trace("end", "exit code %d", exitCode);
    CloseLaunchTrace();
    return exitCode;
}
