// The resource tree of a PE image (PE format, "The .rsrc Section"): read into a flat list of
// resources, written back as a new resource section, and the image rebuilt around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pe_format.h"

// A directory entry's key: a numeric id, or a UTF-16 name when isName is set.
struct PeResourceKey {
    bool isName = false;
    std::uint32_t id = 0;
    std::u16string name;

    static PeResourceKey Id(std::uint32_t value) { return {false, value, {}}; }
    bool IsId(std::uint32_t value) const { return !isName && id == value; }
};

bool operator==(const PeResourceKey& a, const PeResourceKey& b);
// The order of a resource directory: names first, by code unit, then ids ascending.
bool operator<(const PeResourceKey& a, const PeResourceKey& b);

struct PeResource {
    PeResourceKey type;
    PeResourceKey name;
    PeResourceKey language;
    std::uint32_t codePage = 0;
    std::vector<std::uint8_t> data;
};

// Reads every resource of the image in directory order. An image without a resource directory
// has none. False with a one-line problem when the tree or a resource lies outside the image,
// is deeper or shallower than three levels, reaches a directory twice, or holds more resources,
// directories or names than any program could; the work done is bounded whatever the tree.
bool ReadPeResources(const std::uint8_t* image, std::size_t size,
                     std::vector<PeResource>& resources, std::string& problem);

// The bytes of a resource section holding resources, for a section at virtual address
// sectionRva: directories, data entries, names, then the data, each 8-byte aligned. Resources
// with equal type, name and language: the last one wins. Nothing when a directory would need
// more than 65535 entries, which its 16-bit counts cannot hold.
std::optional<std::vector<std::uint8_t>> BuildResourceSection(
    const std::vector<PeResource>& resources, std::uint32_t sectionRva);

// Gives the image a resource section holding exactly these resources:
// - a resource section that is the image's last, in memory and in the file, is rewritten in
//   place; otherwise a new ".rsrc" section goes last and the old one stays, unreferenced;
// - what follows the sections in the file (an unstripped image's symbols) moves behind it;
// - SizeOfImage, SizeOfInitializedData, the section table, the resource directory and the
//   symbol table pointer follow. The checksum is the caller's, who appends more.
// All of it is planned before a byte changes, so that a refusal leaves the image as it was. False
// with a problem for no PE image, a signed one, a section whose raw data overlap the headers, no
// room for one more section header, or a directory of more than 65535 entries.
bool ReplacePeResources(std::vector<std::uint8_t>& image, const std::vector<PeResource>& resources,
                        std::string& problem);
