// The packaged program's own face: icon, version information and manifest, written into the
// launcher copy's resources before the payload is appended.
#pragma once

#include <string>
#include <vector>

#include "build_options.h"
#include "pack_common.h"
#include "resource_tree.h"

namespace ivpack {

// Checks the resource options and rewrites the launcher's resources with what they ask for;
// a launcher is left as it is when none is given. Prints the refusal itself and returns its
// exit code, or EXIT_OK.
int ApplyResources(Bytes& launcher, const BuildOptions& options);

// What list shows of a launcher's resources: version, strings, icon sizes, execution level.
// json: members of the list's JSON object, each led by ", ". The version is the one Windows
// shows, as version prints it; a resource tree that cannot be read shows no icon or manifest,
// with the reason in problem.
std::string DescribeResources(const Bytes& launcher, bool json, std::string& problem);

// The resources that make a program's face: icons, icon groups, version information and
// manifests.
bool IsFaceResource(const PeResource& resource);

// A launcher's version information, the block Windows shows, as the options that would write it
// again: both versions and every string; false, with options left as they are, when it has none
// or its strings cannot be read.
bool ReadVersionOptions(const Bytes& launcher, BuildOptions& options);

}  // namespace ivpack
