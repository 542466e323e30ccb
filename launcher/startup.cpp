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

namespace {

constexpr std::uint32_t PATH_BUFFER_SIZE = 260;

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

// The path a query gave; empty when the query failed or did not fit, never a partial path.
std::string TakePath(const char* buffer, Query& query) {
    query.error = LastSystemError();
    if (query.result == 0 || query.result >= PATH_BUFFER_SIZE) {
        return std::string();
    }
    return std::string(buffer);
}

// One of the running user's paths for the ANSI calls.
std::string AnsiPath(PathQuery which, void* instance, Query& query) {
    char buffer[PATH_BUFFER_SIZE] = {};
    PathForm form = PathForm::AnsiQuery;
    query.result = QueryAnsiPath(which, instance, buffer, PATH_BUFFER_SIZE, form);
    query.form = FormText(form);
    return TakePath(buffer, query);
}

std::string SystemDirectory(Query& query) {
    char buffer[PATH_BUFFER_SIZE] = {};
    query.result = QuerySystemDirectory(buffer, PATH_BUFFER_SIZE);
    return TakePath(buffer, query);
}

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

// Every allocation that cannot do without its memory ends here: the paths and strings of
// start-up and the run, the cached engine's read buffer, the version reader's. The payload
// reader's stream buffer and zlib's state come from allocations that may fail (a smaller
// buffer, or a payload fault) instead. The run cannot go on: one box, and the process ends.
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
    LaunchSetup setup;
    setup.commandTail = CutCommandTail(ProcessCommandLine(), IsAnsiLeadByte);

    // The trace opens once the paths are known and tells them then: it must not be any file
    // the run reads or loads.
    Query program, temp, system;
    setup.program = AnsiPath(PathQuery::ModuleFileName, instance, program);
    setup.tempDir = AnsiPath(PathQuery::TempPath, nullptr, temp);
    StripTrailingBackslashes(setup.tempDir);
    setup.systemDir = SystemDirectory(system);
    StripTrailingBackslashes(setup.systemDir);

    // The trace needs it: an elevated run ignores what the user's registry sets.
    const Elevation elevation = QueryElevation();
    const std::uint32_t elevationError = LastSystemError();
    setup.elevated = elevation != Elevation::NotElevated;

    const std::string installedEngine = InstalledEnginePath(setup.systemDir);
    const char* const runFiles[] = {setup.program.c_str(), installedEngine.c_str()};
    OpenLaunchTrace(runFiles, sizeof runFiles / sizeof runFiles[0], setup.elevated);
    TracePath("program", setup.program, program);
    TracePath("temp folder", setup.tempDir, temp);
    TracePath("system folder", setup.systemDir, system);
    TraceElevation(elevation, elevationError);

    const std::int32_t exitCode = RunLauncher(setup);
    Trace("end", "exit code %d", exitCode);
    CloseLaunchTrace();
    return exitCode;
}
