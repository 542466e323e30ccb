// Run directories: one per run in the temp folder, named "IVR<process id>-<n>" with both numbers
// in upper-case hexadecimal, so that a later run can tell whose it is and sweep it once that
// process has ended.
#pragma once

#include <cstdint>
#include <string>

inline constexpr char RUN_DIRECTORY_PREFIX[] = "IVR";
inline constexpr std::size_t RUN_DIRECTORY_PREFIX_LENGTH = sizeof RUN_DIRECTORY_PREFIX - 1;
// The prefix, two 8-digit numbers and the dash.
inline constexpr std::size_t RUN_DIRECTORY_NAME_MAX = RUN_DIRECTORY_PREFIX_LENGTH + 8 + 1 + 8;

// Writes the run directory name of process pid with attempt as its second number (at most
// RUN_DIRECTORY_NAME_MAX bytes and a NUL) and returns the name's end.
char* PutRunDirectoryName(char* out, std::uint32_t pid, std::uint32_t attempt);

// Whether name is one PutRunDirectoryName can give (either case of hex digit), and if so
// whose process it names.
bool ParseRunDirectoryName(const char* name, std::uint32_t& pid);

// A run directory held open from its creation until it is removed: others can neither rename
// nor delete it meanwhile, so its name keeps naming it although its parent is the user's.
using HeldDirectory = void*;

// A new, empty run directory inside parent, made and opened in one step, so that nothing else
// can take its name in between. With securityDescriptor (in SDDL) it gets that descriptor
// instead of the one it would inherit. False when none could be made.
bool CreateUniqueDirectory(const std::string& parent, const char* securityDescriptor,
                           std::string& created, HeldDirectory& held);

// Releases the run directory at path and removes it when it is empty; false when it stays.
bool RemoveRunDirectory(const std::string& path, HeldDirectory held);

// Removes the run directories in parent whose process has ended without removing them (an
// engine that crashed or ended the process inside its entry), with the files directly in them.
void RemoveAbandonedRunDirectories(const std::string& parent);
