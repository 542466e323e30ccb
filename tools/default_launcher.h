// The launcher that ivpack build takes when none is named: the one installed with ivpack.
#pragma once

#include <string>

namespace ivpack {

// The launcher file that belongs to the running ivpack, found relative to ivpack's own file;
// empty when there is none.
std::string FindDefaultLauncher();

}  // namespace ivpack
