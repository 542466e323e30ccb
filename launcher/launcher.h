// The launcher's chief header: the process-wide path strings, the launch sequence and the
// engine version check.
#pragma once

#include <cstdint>
#include <string>

#include "payload_format.h"

// Written once by start-up, in this order, then only read.
extern std::string g_systemDir;
extern std::string g_commandTail;
extern std::string g_modulePath;
extern std::string g_tempDir;

// The whole run after start-up; the result is the process exit code.
std::int32_t RunLauncher();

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
