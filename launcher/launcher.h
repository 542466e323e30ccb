// The launcher's chief header: the strings start-up hands over, the launch sequence and the
// engine version check.
#pragma once

#include <cstdint>
#include <string>

#include "payload_format.h"

// What start-up hands over to RunLauncher: set before it (tests and benchmarks set them
// themselves), then only read. Start-up takes the command tail, then the program's path, the temp
// folder and the system folder; a path it could not learn, or that did not fit, stays empty; the
// folders carry no trailing backslash but a drive's root ("C:\"), so that paths are built in
// them with JoinPath (path.h).
extern std::string g_systemDir;
extern std::string g_commandTail;
extern std::string g_modulePath;
extern std::string g_tempDir;
// Whether the run has an administrator's full rights (an elevated token), as start-up learns it
// before anything else happens; where the token cannot tell, it counts as elevated. Such a run
// takes nothing from what the user's programs without elevation can change: no engine cache, no
// trace setting from the user's registry environment, a run directory of its own that only
// Administrators and SYSTEM may enter.
extern bool g_elevated;

// The whole run after start-up, from the strings above; the result is the process exit code.
std::int32_t RunLauncher();

// The payload reader's calls take the header block's size as an int.
inline constexpr int PAYLOAD_HEADER_BYTES = static_cast<int>(PAYLOAD_HEADER_SIZE);

// Loads the engine: by its full path with its own imports taken from its folder and the system
// directory only, or by bare name through the process's search order. Traces how, and the
// failure with the system's error; null when it failed.
void* LoadEngine(const char* path);

// The engine in the system directory, which the run reads and may load.
std::string InstalledEnginePath();

// The file version of the named file, or 0.0.0.0 when it is missing or has none.
EngineVersion ReadFileVersion(const char* path);

// 1 when a is newer than b, -1 when older, 0 when equal; part by part, unsigned, no carry.
int CompareVersions(EngineVersion a, EngineVersion b);
