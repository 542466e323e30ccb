// The user's engine cache: where the system directory will not take the embedded engine, a run
// without elevation loads the copy kept for the user, written once per engine. The copy is held
// from its check until the engine is loaded, so that nobody can swap the file in between. Any
// program of the user's can write the cache, so an elevated run never uses it.
#pragma once

#include <cstdint>

#include "checked_copy.h"
#include "payload_format.h"
#include "payload_reader.h"

// At most this many engines stay in the cache; writing another removes the oldest.
inline constexpr unsigned MAX_CACHED_ENGINES = 3;
// Of those, at most this many are tried in one run, each once: folders that cannot be removed
// cost a run little, and the next new engine tries again.
inline constexpr unsigned MAX_REMOVALS_TRIED = 8;

// The user's cached copy of the embedded engine, written first when it is missing or damaged,
// checked and held. False, after tracing why, when the cache cannot serve.
// The engine comes from the program's own payload, read through payload.
bool UseCachedEngine(PayloadFile& payload, EngineVersion version, CheckedCopy& copy);
