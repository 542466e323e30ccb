// Files that a run extracted or found and then checked, held open from the check until they are
// used: others may read them but neither write, replace nor delete them meanwhile, so that what
// was checked is what the run loads or hands to the engine.
#pragma once

#include <cstdint>
#include <string>

#include "engine_files.h"
#include "payload_reader.h"

struct CheckedCopy {
    std::string path;  // empty: none
    HeldFile held = nullptr;
};

enum class CopyCheck { Good, Missing, Bad };

// Holds the file at path (its first rootLength bytes a root, as in engine_files.h) when it is a
// regular file, leaving copy.path empty until a check takes it; Missing or Bad, after tracing
// why under step, when not.
CopyCheck HoldCopy(const std::string& path, std::size_t rootLength, const char* step,
                   CheckedCopy& copy);

// Holds the file and takes it when its bytes are the named record's of the program's own payload,
// read through payload; false, after tracing why under step, when not.
bool HoldCheckedRecord(PayloadFile& payload, const char* record, const std::string& path,
                       std::size_t rootLength, const char* step, CheckedCopy& copy);

// Once the copy is used, or not wanted.
void ReleaseCheckedCopy(CheckedCopy& copy);
