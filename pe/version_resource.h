// The version resource (RT_VERSION, a VS_VERSIONINFO block) written and read without the Windows
// version services, so that the packer sets a program's version information on any host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct FileVersionQuad {
    std::uint16_t part[4] = {0, 0, 0, 0};
};

// "A.B.C.D", each part a decimal number 0..65535; false otherwise.
bool ParseVersionQuad(std::string_view text, FileVersionQuad& version);

struct VersionStrings {
    std::vector<std::pair<std::string, std::string>> entries;  // UTF-8 key, value, in order
};

// One VS_VERSIONINFO block: VS_FIXEDFILEINFO with both versions (signature 0xFEEF04BD, struct
// version 0x00010000, file OS VOS_NT_WINDOWS32, file type VFT_APP), StringFileInfo with one
// StringTable "040904B0" holding the strings in UTF-16, VarFileInfo\Translation 0x0409 0x04B0.
// Keys compare without regard to ASCII case, as Windows looks them up: a key given again
// replaces the earlier value in its place. FileVersion and ProductVersion strings, when not
// given, are added as the versions' "A.B.C.D", since Properties shows those strings. False with
// a one-line problem when a key or value is not valid UTF-8 or holds a NUL, a key is empty, or
// the block would exceed the 64 KiB that its 16-bit lengths can describe.
bool BuildVersionInfo(const FileVersionQuad& fileVersion, const FileVersionQuad& productVersion,
                      const VersionStrings& strings, std::vector<std::uint8_t>& block,
                      std::string& problem);

// Reads the strings of every StringTable of a VS_VERSIONINFO block back as UTF-8 (for ivpack
// list), plus both versions; false when malformed.
bool ReadVersionInfo(const std::uint8_t* block, std::size_t size, FileVersionQuad& fileVersion,
                     FileVersionQuad& productVersion, VersionStrings& strings);
