// bench_launch_steps RUNS PACKAGE [private|cached]: where a packaged program's start goes.
// Runs the launch sequence itself (RunLauncher) on PACKAGE RUNS times in one process, after one
// unmeasured run, and prints the median of each step in milliseconds. The steps are timed by the
// launch trace, which this program opens into memory: it stands in for the trace's file
// services below and stamps each line with the trace's clock as it is written. A step's
// time runs from the line before to the line that ends it, so work that traces nothing on success
// counts with the next step that does: the sweep of abandoned run directories with the run
// directory (or with the cached engine's check), a private engine's check with the script's
// extraction. Formatting the lines is the only work an untraced start does not do.
//
// Without a mode, the installed engine serves a run without elevation. With "private", the run
// is elevated, as Wine starts every program, so it takes no cached engine: it extracts one into
// its run directory, checks it, loads it and removes it. With "cached", a run without elevation
// takes the engine from the user's engine cache, written at the unmeasured run. In both, the
// installed engine must be older than the package's and refuse the install.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launch_trace.h"
#include "launcher.h"
#include "trace_services.h"

namespace {

struct Line {
    double ms;
    std::string text;  // without the process and time in front, nor the line end
};

// The trace's lines of the run in progress.
std::vector<Line> g_lines;

bool StartsWith(const std::string& text, const char* start) {
    return text.compare(0, std::strlen(start), start) == 0;
}

// The bench's row for the step a trace line ends, by the line's start.
std::string RowOf(const std::string& text) {
    struct Row {
        const char* lineStart;
        const char* row;
    };
    // The first match counts.
    static const Row rows[] = {
        {"payload: ", "check payload"},
        {"header: ", "check payload"},
        {"installed engine: ", "engine version check"},
        {"install: not needed", "engine version check"},
        {"install", "install refused"},
        {"engine cache: not for an elevated run", "sweep abandoned run directories"},
        {"engine cache", "check cached engine"},
        {"run directory", "run directory"},
        {"private engine", "extract engine"},
        {"script", "extract script"},
        {"load", "load engine + entry"},
        {"entry: calling", "load engine + entry"},
        {"entry", "call engine"},
        {"clean-up: engine unloaded", "unload engine"},
        {"clean-up: deleted", "remove script"},
        {"clean-up", "remove run directory"},
    };
    // The private engine goes with its run directory.
    const std::size_t engine = text.rfind(ENGINE_RECORD_NAME);
    if (StartsWith(text, "clean-up: deleted") && engine != std::string::npos &&
        engine + std::strlen(ENGINE_RECORD_NAME) == text.size()) {
        return "remove run directory";
    }
    for (const Row& row : rows) {
        if (StartsWith(text, row.lineStart)) {
            return row.row;
        }
    }
    return "other";
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string Directory(UINT(WINAPI* query)(DWORD, LPSTR)) {
    char buffer[MAX_PATH] = {};
    const UINT length = query(MAX_PATH, buffer);
    std::string path(buffer, length < MAX_PATH ? length : 0);
    while (!path.empty() && path.back() == '\\') {
        path.pop_back();
    }
    return path;
}

UINT WINAPI SystemDirectory(DWORD size, LPSTR buffer) {
    return GetSystemDirectoryA(buffer, size);
}

UINT WINAPI TempDirectory(DWORD size, LPSTR buffer) {
    return GetTempPathA(size, buffer);
}

bool HasLine(const char* start) {
    return std::any_of(g_lines.begin(), g_lines.end(),
                       [start](const Line& line) { return StartsWith(line.text, start); });
}

// One run of the launch sequence, traced into g_lines; false, after saying why, when it did not
// take the way the mode asks.
bool RunOnce(const LaunchSetup& setup, const char* expectedLine) {
    g_lines.clear();
    const std::string installedEngine = InstalledEnginePath(setup.systemDir);
    const char* const runFiles[] = {setup.program.c_str(), installedEngine.c_str()};
    OpenLaunchTrace(runFiles, sizeof runFiles / sizeof runFiles[0], setup.elevated);
    const std::int32_t result = RunLauncher(setup);
    CloseLaunchTrace();
    if (result != 0 || !HasLine(expectedLine) || HasLine("box")) {
        std::fprintf(stderr, "bench_launch_steps: the run returned %d without a line \"%s\":\n",
                     static_cast<int>(result), expectedLine);
        for (const Line& line : g_lines) {
            std::fprintf(stderr, "  %s\n", line.text.c_str());
        }
        return false;
    }
    return true;
}

}  // namespace

// The launch trace's file services, in memory: every line is kept with the time it was written,
// by the trace's own clock.
bool ReadVariable(const char*, VariableText& value) {
    value.text[0] = L'\0';
    return true;
}

bool UserEnvironmentDefines(const char*, const VariableText&) {
    return false;
}

AppendFile OpenAppendFile(const VariableText&, std::uint32_t, const char* const*, std::size_t) {
    return &g_lines;
}

bool AppendToFile(AppendFile, const char* bytes, std::uint32_t length) {
    const double ms = static_cast<double>(MonotonicMicroseconds()) / 1000.0;
    const char* text = static_cast<const char*>(std::memchr(bytes, ']', length));
    const std::size_t start = text != nullptr ? static_cast<std::size_t>(text - bytes) + 2 : 0;
    std::size_t end = length;
    while (end > start && (bytes[end - 1] == '\r' || bytes[end - 1] == '\n')) {
        --end;
    }
    g_lines.push_back({ms, std::string(bytes + start, end - start)});
    return true;
}

void CloseAppendFile(AppendFile) {}

int main(int argc, char** argv) {
    const long runs = argc == 3 || argc == 4 ? std::strtol(argv[1], nullptr, 10) : 0;
    const bool cached = argc == 4 && std::string(argv[3]) == "cached";
    const bool privateEngine = argc == 4 && std::string(argv[3]) == "private";
    if (runs <= 0 || (argc == 4 && !privateEngine && !cached)) {
        std::fprintf(stderr, "usage: bench_launch_steps RUNS PACKAGE [private|cached]\n");
        return 2;
    }
    LaunchSetup setup;
    setup.program = argv[2];
    setup.tempDir = Directory(TempDirectory);
    setup.systemDir = Directory(SystemDirectory);
    setup.elevated = privateEngine;
    const char* const expectedLine = privateEngine ? "private engine: "
                                     : cached      ? "engine cache: hit"
                                                   : "install: not needed";
    // Writes the cached engine, and loads what the first run loads.
    if (!RunOnce(setup, cached ? "engine cache" : expectedLine)) {
        return 1;
    }
    std::vector<std::string> order;
    std::vector<std::vector<double>> times;
    for (long run = 0; run < runs; ++run) {
        if (!RunOnce(setup, expectedLine)) {
            return 1;
        }
        std::vector<double> sums(order.size(), 0.0);
        for (std::size_t i = 1; i < g_lines.size(); ++i) {
            const std::string row = RowOf(g_lines[i].text);
            const auto at = std::find(order.begin(), order.end(), row) - order.begin();
            if (static_cast<std::size_t>(at) == order.size()) {
                order.push_back(row);
                times.resize(order.size(), std::vector<double>(static_cast<std::size_t>(run), 0.0));
                sums.push_back(0.0);
            }
            sums[static_cast<std::size_t>(at)] += g_lines[i].ms - g_lines[i - 1].ms;
        }
        for (std::size_t i = 0; i < order.size(); ++i) {
            times[i].push_back(sums[i]);
        }
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        std::printf("%s|%.3f\n", order[i].c_str(), Median(times[i]));
    }
    return 0;
}
