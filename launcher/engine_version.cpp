// The engine version check: the installed engine's file version and the ordering of versions.
#include <cstdio>

#include "launcher.h"
#include "path.h"
#include "pe_version.h"

EngineVersion ReadFileVersion(const char* path) {
    // Our own reader, not version.dll: that library is no known DLL, so importing it would load
    // any copy planted beside the program before the launcher's own code runs. Opened sharing
    // deletion: a move that has just put the engine in place still holds its name, with delete
    // access, for a moment, and a run reading then would take the engine for missing.
    std::FILE* file = OpenSharedForReading(path);
    EngineVersion version;
    const bool read = ReadPeFileVersion(file, version);
    if (file != nullptr) {
        std::fclose(file);
    }
    return read ? version : EngineVersion{};
}

int CompareVersions(EngineVersion a, EngineVersion b) {
    const std::uint16_t left[] = {a.major, a.minor, a.third, a.fourth};
    const std::uint16_t right[] = {b.major, b.minor, b.third, b.fourth};
    for (int i = 0; i < 4; ++i) {
        if (left[i] != right[i]) {
            return left[i] > right[i] ? 1 : -1;
        }
    }
    return 0;
}
