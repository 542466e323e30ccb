// bench_launch_timer RUNS "COMMAND LINE"...: starts each command RUNS times, in turns (the
// order reversed every round so that neither gains from going first), after one unmeasured
// start each. Prints one line per command: "median MS min MS p90 MS". A start that fails or
// exits with anything but 0 ends the run with exit code 1. A command "env NAME=VALUE COMMAND"
// starts COMMAND with that environment variable set; "fresh NAME=DIR COMMAND" sets it to a new,
// empty folder in DIR for each start, made before and removed after the time is taken;
// "limited COMMAND", after either, starts it with the limited half of the token, as a run
// without elevation.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "limited_token.h"

namespace {

// Milliseconds from the start until the process has ended, or a negative value on failure.
double TimeOneStart(const std::string& commandLine, double ticksPerMs) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::string line = commandLine;
    std::string variable;
    std::filesystem::path fresh;
    const bool isFresh = line.rfind("fresh ", 0) == 0;
    if (line.rfind("env ", 0) == 0 || isFresh) {
        const std::size_t start = line.find(' ') + 1;
        const std::size_t blank = line.find(' ', start);
        const std::size_t equals = line.find('=', start);
        if (blank == std::string::npos || equals == std::string::npos || equals > blank) {
            return -1;
        }
        variable = line.substr(start, equals - start);
        std::string value = line.substr(equals + 1, blank - equals - 1);
        if (isFresh) {
            static unsigned count = 0;
            fresh = std::filesystem::path(value) / std::to_string(++count);
            std::filesystem::create_directories(fresh);
            value = fresh.string();
        }
        SetEnvironmentVariableA(variable.c_str(), value.c_str());
        line.erase(0, blank + 1);
    }
    HANDLE token = nullptr;
    if (line.rfind("limited ", 0) == 0) {
        line.erase(0, 8);
        token = LimitedToken();
        if (token == nullptr) {
            return -1;
        }
    }
    LARGE_INTEGER before{};
    LARGE_INTEGER after{};
    QueryPerformanceCounter(&before);
    const BOOL started = token != nullptr
                             ? CreateProcessAsUserA(token, nullptr, line.data(), nullptr, nullptr,
                                                    FALSE, 0, nullptr, nullptr, &startup, &process)
                             : CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                                              nullptr, nullptr, &startup, &process);
    if (token != nullptr) {
        CloseHandle(token);
    }
    if (!variable.empty()) {
        SetEnvironmentVariableA(variable.c_str(), nullptr);
    }
    if (!started) {
        return -1;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    QueryPerformanceCounter(&after);
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (!fresh.empty()) {
        std::error_code error;
        std::filesystem::remove_all(fresh, error);
    }
    if (exitCode != 0) {
        return -1;
    }
    return static_cast<double>(after.QuadPart - before.QuadPart) / ticksPerMs;
}

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[at];
}

}  // namespace

int main(int argc, char** argv) {
    const long runs = argc > 2 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (runs <= 0) {
        std::fprintf(stderr, "usage: bench_launch_timer RUNS \"COMMAND LINE\"...\n");
        return 2;
    }
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    const double ticksPerMs = static_cast<double>(frequency.QuadPart) / 1000.0;

    const std::vector<std::string> commands(argv + 2, argv + argc);
    std::vector<std::vector<double>> times(commands.size());
    for (const std::string& command : commands) {
        if (TimeOneStart(command, ticksPerMs) < 0) {
            std::fprintf(stderr, "bench_launch_timer: %s failed\n", command.c_str());
            return 1;
        }
    }
    for (long round = 0; round < runs; ++round) {
        for (std::size_t k = 0; k < commands.size(); ++k) {
            const std::size_t i = round % 2 == 0 ? k : commands.size() - 1 - k;
            const double ms = TimeOneStart(commands[i], ticksPerMs);
            if (ms < 0) {
                std::fprintf(stderr, "bench_launch_timer: %s failed\n", commands[i].c_str());
                return 1;
            }
            times[i].push_back(ms);
        }
    }
    for (const std::vector<double>& t : times) {
        std::printf("median %.3f min %.3f p90 %.3f\n", Percentile(t, 0.5), Percentile(t, 0.0),
                    Percentile(t, 0.9));
    }
    return 0;
}
