// The version services' rules without the version services, on a Windows PE file (32- and
// 64-bit): which version resource they choose and how they read its versions. No
// operating-system call: the launcher reads an installed engine's version so, without
// version.dll, and ivpack a file's or a program's. Whatever in the file is out of place means
// "no version".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "version_quad.h"

// The version resource (a VS_VERSIONINFO block) of a PE image held in memory, chosen the way the
// Windows version services choose it. Its place in the image is [offset, offset + length).
bool FindPeVersionResource(const std::uint8_t* data, std::size_t size, std::size_t& offset,
                           std::size_t& length);

// The file and product versions of a VS_VERSIONINFO block, read as the version services read
// them (VerQueryValue of the root): VS_FIXEDFILEINFO is the root's value, which follows the
// root's key, 32-bit aligned, wherever the key's NUL is. Neither the key, nor the block's
// lengths, nor the record's signature is checked, since the services check none of them (the
// engine version tests compare with version.dll under Wine). False when the block ends before
// the file version; a product version that the block cuts off reads as 0.0.0.0.
bool ReadFixedVersions(const std::uint8_t* block, std::size_t size, VersionQuad& fileVersion,
                       VersionQuad& productVersion);
// The file version alone, by the same rule.
bool ReadFixedFileVersion(const std::uint8_t* block, std::size_t size, VersionQuad& version);

// The file version of the image's version resource, from an image in memory or from an open
// file (false for none). From a file only the headers, the section table, the resource
// directories on the way and the version resource are read.
bool ReadPeFileVersion(const std::uint8_t* data, std::size_t size, VersionQuad& version);
bool ReadPeFileVersion(std::FILE* file, VersionQuad& version);
