// run_packaged [--limited] "COMMAND LINE" [WATCHED_DIR...]: runs a packaged program, answers its
// error box and prints what it showed and its full exit code; with --limited, with the limited
// half of the token, as a run without elevation. RUN_PACKAGED_TEMP, when set, becomes the
// program's TMP and TEMP: Wine sets those two from the prefix's registry for a program started
// from the Unix side.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "packaged_run.h"

int main(int argc, char** argv) {
    RunOptions options;
    options.limited = argc > 1 && std::strcmp(argv[1], "--limited") == 0;
    const int first = options.limited ? 2 : 1;
    if (argc <= first) {
        std::fprintf(stderr, "usage: run_packaged [--limited] \"COMMAND LINE\" [WATCHED_DIR...]\n");
        return 2;
    }
    if (const char* temp = std::getenv("RUN_PACKAGED_TEMP")) {
        SetEnvironmentVariableA("TMP", temp);
        SetEnvironmentVariableA("TEMP", temp);
    }
    options.watchedDirs.assign(argv + first + 1, argv + argc);
    const PackagedRun run = RunPackaged(argv[first], options);
    if (!run.started) {
        std::fprintf(stderr, "run_packaged: cannot start %s%s\n", argv[first],
                     options.limited ? " with the limited token" : "");
        return 2;
    }
    if (run.boxes > 0) {
        std::printf("box: %s: %s\n", run.title.c_str(), run.text.c_str());
        for (const auto& file : run.filesWhileBoxOpen) {
            std::printf("file while the box was open: %s\n", file.c_str());
        }
    }
    std::printf("exit code: %d (0x%08X)%s\n", static_cast<int>(run.exitCode),
                static_cast<unsigned>(run.exitCode), run.timedOut ? " after a time-out" : "");
    return 0;
}
