// The project file: a build written down once, in TOML, one key for each option of build.
#pragma once

#include <string>
#include <vector>

#include "build_options.h"

namespace ivpack {

inline constexpr char DEFAULT_PROJECT_FILE[] = "ivpack.toml";

// The project file's name for an option's key: the version strings are one table.
const char* ProjectKey(const BuildField& field);

// Reads a project file into options, each relative path taken from the file's folder. An
// unknown key, a value of the wrong type or form, or a file named that does not exist is
// refused in one line, "ivpack: FILE:LINE:COLUMN: problem"; returns EXIT_OK or the exit code
// of the refusal, which it prints.
int ReadProjectFile(const std::string& path, BuildOptions& options);

// ivpack build: from the options given over the project file's keys, when a project file is
// named, or none and no script is given (then DEFAULT_PROJECT_FILE here); else from the options
// alone.
int RunProjectBuild(const BuildOptions& commandLine, const std::string& project,
                    const std::vector<std::string>& given);

// ivpack init: writes a project file at path with every key, those given (by key, with their
// values in options) set and the others commented out. Never writes over a file.
int RunInit(const std::string& path, const BuildOptions& options,
            const std::vector<std::string>& given);

}  // namespace ivpack
