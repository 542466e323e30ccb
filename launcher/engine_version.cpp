// The engine version check: the installed engine's file version and the ordering of versions.
#include "launcher.h"
#include "pe_version.h"

EngineVersion ReadFileVersion(const char* path) {
    // Our own reader, not version.dll: that library is no known DLL, so importing it would load
    // any copy planted beside the program before the launcher's own code runs.
    EngineVersion version;
    return ReadPeFileVersion(path, version) ? version : EngineVersion{};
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
