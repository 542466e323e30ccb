// ivpack build, and the steps that repack shares with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "build_options.h"
#include "pack_common.h"
#include "payload_writer.h"

namespace ivpack {

int RunBuild(const BuildOptions& options);

// A --level outside 0-9 is refused: EXIT_OK, or the refusal's exit code, which it prints.
int CheckLevel(const BuildOptions& options);

// A SOURCE_DATE_EPOCH that is set but no number of seconds below 2^32 is refused: EXIT_OK, or
// the refusal's exit code, which it prints.
int CheckSourceDateEpoch();

// The time stamp of an input's record: SOURCE_DATE_EPOCH when set, so that the same inputs give
// the same bytes, else the file's modification time.
std::uint32_t TimeStampOf(const std::string& path);

// The launcher named, or the one installed with ivpack (named on standard output), without a
// signature it carries (with a warning), and the path it was read from. Prints the refusal
// itself and returns its exit code.
int LoadLauncher(const std::string& named, Bytes& launcher, std::string& path);

// --engine-version's text as a version: EXIT_OK, or the refusal's exit code, which it prints.
int ParseEngineVersion(const std::string& text, EngineVersion& version);

// The file version of the engine read from path, 0.0.0.0 when it has none: EXIT_OK, or the
// refusal's exit code, which it prints, when the engine is no PE file.
int EngineFileVersion(const std::string& path, const Bytes& engine, EngineVersion& version);

// Writes the package, its PE checksum set, in output's place. Prints the refusal itself.
int WritePackage(const std::string& output, const Bytes& launcher, const PayloadHeader& header,
                 const std::vector<PayloadRecord>& records, const DeflateSettings& settings);

}  // namespace ivpack
