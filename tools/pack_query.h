// ivpack's commands that look into a package or a PE file: list, verify, extract, version.
#pragma once

#include <string>
#include <vector>

namespace ivpack {

// Several packages: one after the other, each led by its file's name, or as a JSON array.
int RunList(const std::vector<std::string>& packages, bool json);
int RunVerify(const std::string& package);
int RunExtract(const std::string& package, const std::string& name, const std::string& dest);
int RunVersion(const std::string& file);

}  // namespace ivpack
