#pragma once

#include "build_options.h"

namespace ivpack {

int RunBuild(const BuildOptions& options);

}  // namespace ivpack
