// ivpack repack: a packaged program moved onto the current launcher, or a new engine.
#pragma once

#include <string>
#include <vector>

#include "build_options.h"

namespace ivpack {

// Writes options.output from the package old, verified first: old's script, records, header
// block and face (icon, version information, manifest) on the launcher options name, with a new
// engine when options name one, and the face options given (by key) applied. The records keep
// their compressed bytes unless a level is given.
int RunRepack(const std::string& old, const BuildOptions& options,
              const std::vector<std::string>& given);

}  // namespace ivpack
