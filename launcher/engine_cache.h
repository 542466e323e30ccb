// The engine a run brings itself when the system directory will not take the embedded one: the
// user's cached copy, written once per engine, else a private copy in the run directory. Either
// is compared with the embedded record through a handle that others may only read, and that
// handle stays open until the engine is loaded, so that nobody can swap the file in between.
#pragma once

#include <cstdint>
#include <string>

#include "engine_files.h"
#include "payload_format.h"

// At most this many engines stay in the cache; writing another removes the oldest.
inline constexpr unsigned MAX_CACHED_ENGINES = 3;

struct EngineCopy {
    std::string path;  // the file to load; empty: none
    HeldFile held = nullptr;
};

// The user's cached copy of the embedded engine, written first when it is missing or damaged,
// checked and held. False, after tracing why, when the cache cannot serve.
bool UseCachedEngine(std::uint8_t* headerBytes, EngineVersion version, EngineCopy& copy);

// Holds the file path names (below a root of rootLength bytes, as engine_files.h has it) when it
// is a regular file whose bytes are the embedded engine's; false, after tracing why under step,
// when not.
bool HoldCheckedEngine(const std::string& path, std::size_t rootLength, std::uint8_t* headerBytes,
                       const char* step, EngineCopy& copy);

// Once the engine is loaded, or not wanted.
void ReleaseEngineCopy(EngineCopy& copy);
