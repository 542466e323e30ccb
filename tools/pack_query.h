#pragma once

#include <cstddef>
#include <string>

namespace ivpack {

int RunList(const std::string& package, bool json);
// The most of the engine record verify holds in memory to read its version; every other
// record is checked as a stream.
inline constexpr std::size_t VERIFY_ENGINE_LIMIT = std::size_t{64} << 20;

int RunVerify(const std::string& package);
int RunExtract(const std::string& package, const std::string& name, const std::string& dest);
int RunVersion(const std::string& file);

}  // namespace ivpack
