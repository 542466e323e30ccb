// The launcher's chief header: what start-up hands over, the launch sequence and the
// engine version check.
#pragma once

#include <cstdint>
#include <string>

#include "payload_format.h"

// What start-up learns and hands to RunLauncher, which the run then only reads; tests and
// benchmarks make their own. A path start-up could not learn, or that did not fit, stays empty;
// the folders carry no trailing backslash but a drive's root ("C:\\"), so that paths are built in
// them with JoinPath (path.h).
struct LaunchSetup {
    std::string program;  // the program's own file, whose payload the run reads
    std::string tempDir;
    std::string systemDir;
    std::string commandTail;  // what follows the program's name on its command line
    // Whether the run has an administrator's full rights (an elevated token); where the token
    // cannot tell, it counts as elevated. Such a run takes nothing from what the user's programs
    // without elevation can change: no engine cache, no trace setting from the user's registry
    // environment, a run directory of its own that only Administrators and SYSTEM may enter.
    bool elevated = true;
};

// The whole run after start-up; the result is the process exit code.
std::int32_t RunLauncher(const LaunchSetup& setup);

// The payload reader's calls take the header block's size as an int.
inline constexpr int PAYLOAD_HEADER_BYTES = static_cast<int>(PAYLOAD_HEADER_SIZE);

// How the engine is looked up: by its full path, with its own imports taken from its folder and
// the system directory only, or by bare name through the process's search order.
enum class EngineLookup { FullPath, SearchOrder };

// Loads the engine at path (a bare name for SearchOrder). Traces how, with the file the search
// found, or the failure with the system's error; null when it failed.
void* LoadEngine(const char* path, EngineLookup lookup);

// The engine in the system directory, which the run reads and may load.
std::string InstalledEnginePath(const std::string& systemDir);

// The file version of the named file, or 0.0.0.0 when it is missing or has none.
EngineVersion ReadFileVersion(const char* path);

// 1 when a is newer than b, -1 when older, 0 when equal; part by part, unsigned, no carry.
int CompareVersions(EngineVersion a, EngineVersion b);
