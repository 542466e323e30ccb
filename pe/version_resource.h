// The version resource (RT_VERSION, a VS_VERSIONINFO block) written and read without the Windows
// version services, so that the packer sets a program's version information on any host and the
// launcher reads an installed engine's version without version.dll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "version_quad.h"

struct VersionStrings {
    std::vector<std::pair<std::string, std::string>> entries;  // UTF-8 key, value, in order
};

// Windows looks a version string up by its key without regard to ASCII case, and finds only the
// first string of a key: keys that differ only so name the same string.
bool SameVersionKey(std::string_view a, std::string_view b);

// Whether strings hold one of key (SameVersionKey).
bool HasVersionString(const VersionStrings& strings, std::string_view key);

// Adds FileVersion and ProductVersion as the versions' "A.B.C.D" where strings lack them:
// Properties shows these strings, not the fixed versions, and would leave its columns blank.
void AddVersionStringDefaults(VersionStrings& strings, const VersionQuad& fileVersion,
                              const VersionQuad& productVersion);

// One VS_VERSIONINFO block: VS_FIXEDFILEINFO with both versions (signature 0xFEEF04BD, struct
// version 0x00010000, file OS VOS_NT_WINDOWS32, file type VFT_APP), StringFileInfo with one
// StringTable "040904B0" holding the strings in UTF-16, and VarFileInfo\Translation 0x0409
// 0x04B0. A key given again replaces the earlier value in its place, and AddVersionStringDefaults
// completes the strings. False with a one-line problem when a key or value is not valid UTF-8 or
// holds a NUL, a key is empty, or the block would exceed the 64 KiB that its 16-bit lengths can
// describe.
bool BuildVersionInfo(const VersionQuad& fileVersion, const VersionQuad& productVersion,
                      const VersionStrings& strings, std::vector<std::uint8_t>& block,
                      std::string& problem);

// The strings of every StringTable of a VS_VERSIONINFO block, as UTF-8, in order; false when the
// blocks on the way do not fit inside one another.
bool ReadVersionStrings(const std::uint8_t* block, std::size_t size, VersionStrings& strings);

// The versions (ReadFixedVersions, pe_version.h) and the strings; nothing is set unless both are
// read.
bool ReadVersionInfo(const std::uint8_t* block, std::size_t size, VersionQuad& fileVersion,
                     VersionQuad& productVersion, VersionStrings& strings);
