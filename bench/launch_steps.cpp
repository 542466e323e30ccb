// bench_launch_steps RUNS PACKAGE [private|cached]: where a packaged program's start goes.
// Repeats the launch sequence's steps on PACKAGE in one process, as RunLauncher does them, and
// prints the median of each in milliseconds. Engine load and call are the baseline's work too;
// the rest is the launcher's own. With "private", the engine is extracted into the run
// directory, checked, loaded from there and removed with it; with "cached", it is taken from the
// user's engine cache, written at the first run and checked at each: both as when the system
// directory refuses it, so the package's engine must then be newer than the installed one.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine_cache.h"
#include "launcher.h"
#include "path.h"
#include "payload_reader.h"
#include "process_services.h"
#include "run_directory.h"

namespace {

using EntryExe = int(WINAPI*)(const char* command, void* reserved, const char* launcherPath);

struct Clock {
    double ticksPerMs;
    LARGE_INTEGER last;
    double Lap() {
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        const double ms = static_cast<double>(now.QuadPart - last.QuadPart) / ticksPerMs;
        last = now;
        return ms;
    }
};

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

}  // namespace

int main(int argc, char** argv) {
    const long runs = argc == 3 || argc == 4 ? std::strtol(argv[1], nullptr, 10) : 0;
    const bool cached = argc == 4 && std::string(argv[3]) == "cached";
    const bool privateEngine = (argc == 4 && std::string(argv[3]) == "private") || cached;
    if (runs <= 0 || (argc == 4 && !privateEngine)) {
        std::fprintf(stderr, "usage: bench_launch_steps RUNS PACKAGE [private|cached]\n");
        return 2;
    }
    const char* package = argv[2];
    g_modulePath = package;
    const std::string systemDir = Directory(SystemDirectory);
    const std::string tempDir = Directory(TempDirectory);
    const std::string installedEngine = systemDir + "\\" + ENGINE_RECORD_NAME;

    static const char* const steps[] = {
        "check payload",  "engine version check", "run directory", "extract engine",
        "extract script", "load engine + entry",  "call engine",   "remove script",
        "unload engine",  "remove run directory"};
    constexpr std::size_t STEPS = sizeof steps / sizeof steps[0];
    std::vector<std::vector<double>> times(STEPS);

    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    Clock clock{static_cast<double>(frequency.QuadPart) / 1000.0, {}};
    std::uint8_t header[PAYLOAD_HEADER_SIZE] = {};
    ExcludeCurrentDirectoryFromLibrarySearch();
    for (long run = 0; run < runs; ++run) {
        clock.Lap();
        PayloadFile payload;
        const int found = CheckPayload(payload, package, PAYLOAD_MAGIC, header, sizeof header);
        times[0].push_back(clock.Lap());
        const int newer = CompareVersions(DecodeHeader(header).engineVersion,
                                          ReadFileVersion(installedEngine.c_str()));
        times[1].push_back(clock.Lap());
        std::string runDir;
        HeldDirectory heldDir = nullptr;
        const bool made = CreateUniqueDirectory(tempDir, nullptr, runDir, heldDir);
        times[2].push_back(clock.Lap());
        const std::string privateCopy = runDir + "\\" + ENGINE_RECORD_NAME;
        CheckedCopy copy;
        const bool engineExtracted =
            !privateEngine ||
            (cached ? UseCachedEngine(payload, DecodeHeader(header).engineVersion, copy)
                    : ExtractRecord(payload, ENGINE_RECORD_NAME, privateCopy.c_str()) != 0 &&
                          HoldCheckedRecord(payload, ENGINE_RECORD_NAME, privateCopy,
                                            tempDir.size(), "private engine", copy));
        times[3].push_back(clock.Lap());
        const std::string script = runDir + "\\" + SCRIPT_RECORD_NAME;
        const int extracted = ExtractRecord(payload, SCRIPT_RECORD_NAME, script.c_str());
        payload.Close();
        times[4].push_back(clock.Lap());
        const LibraryHandle engine =
            LoadEngine(privateEngine ? copy.path.c_str() : installedEngine.c_str());
        ReleaseCheckedCopy(copy);
        const auto entry = reinterpret_cast<EntryExe>(FindLibraryEntry(engine, "RunIlvarcCodeEXE"));
        times[5].push_back(clock.Lap());
        const std::string command = "\"" + script + "\" ";
        const int result = entry != nullptr ? entry(command.c_str(), nullptr, package) : -1;
        times[6].push_back(clock.Lap());
        DeleteFileAt(script.c_str());
        times[7].push_back(clock.Lap());
        UnloadLibrary(engine);
        times[8].push_back(clock.Lap());
        if (privateEngine && !cached) {
            DeleteFileAt(privateCopy.c_str());
        }
        RemoveRunDirectory(runDir, heldDir);
        times[9].push_back(clock.Lap());
        if (found != 1 || (newer > 0) != privateEngine || !made || !engineExtracted ||
            extracted != 1 || result != 0) {
            std::fprintf(stderr, "bench_launch_steps: a step failed (engine installed?)\n");
            return 1;
        }
    }
    for (std::size_t i = 0; i < STEPS; ++i) {
        if (privateEngine || i != 3) {
            std::printf("%s|%.3f\n", cached && i == 3 ? "check cached engine" : steps[i],
                        Median(times[i]));
        }
    }
    return 0;
}
