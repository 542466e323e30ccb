// What ivpack build is asked for, read by the build and by the resource step.
#pragma once

#include <string>
#include <vector>

namespace ivpack {

struct BuildOptions {
    std::string output;
    std::string launcher;
    std::string script;
    std::string scriptName;  // empty: the script's own file name
    std::string engine;      // empty: no engine record
    std::string engineVersion;
    std::vector<std::string> additions;  // FILE or FILE=NAME
    int level = 9;
    // The packaged program's own resources; see pack_resources.h.
    std::string icon;
    std::string fileVersion;
    std::string productVersion;
    std::vector<std::string> versionStrings;  // KEY=VALUE
    std::string executionLevel;
    std::string manifest;
};

}  // namespace ivpack
