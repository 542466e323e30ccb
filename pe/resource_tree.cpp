#include "resource_tree.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "pe_bytes.h"
#include "pe_image.h"

using pe::Get16;
using pe::Get32;
using pe::InBounds;
using pe::Put16;
using pe::Put32;

namespace {

// IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ
constexpr std::uint32_t RESOURCE_SECTION_CHARACTERISTICS = 0x40000040;

constexpr int TREE_LEVELS = 3;  // type, name, language
constexpr std::size_t DATA_ALIGNMENT = 8;

// Far beyond any real program, and small enough that a crafted tree cannot exhaust memory or
// time. The bytes held count the data and each resource's copies of its names.
constexpr std::size_t MAX_RESOURCES = 65536;
constexpr std::size_t MAX_RESOURCE_BYTES = std::size_t{256} * 1024 * 1024;
// A sound tree needs no more directories than the root, one per type and one per name.
constexpr std::size_t MAX_DIRECTORIES = 2 * MAX_RESOURCES + 1;
// Directories, entries, names and data entries read, counted each time they are read: entries
// that all point at one long name would otherwise cost work without producing a resource. A
// tree of 65536 resources, each named with 40 characters, reads about half of this.
constexpr std::size_t MAX_TREE_BYTES_READ = std::size_t{16} * 1024 * 1024;
// Each count of a directory is 16 bits; more entries than this would wrap.
constexpr std::size_t MAX_DIRECTORY_ENTRIES = 0xFFFF;
// PE format: FileAlignment is a power of two from 512 to 64 KiB, at most SectionAlignment.
constexpr std::uint32_t MIN_FILE_ALIGNMENT = 512;
constexpr std::uint32_t MAX_FILE_ALIGNMENT = 0x10000;

struct TreeReader {
    const std::uint8_t* image;
    std::size_t size;
    const PeHeaders* headers;
    const std::uint8_t* tree;  // the root directory
    std::size_t limit;         // bytes of the tree's section from the root on
    std::vector<PeResource>* out;
    std::size_t bytes = 0;      // held in out
    std::size_t bytesRead = 0;  // of the tree's structure
    std::unordered_set<std::size_t> directories;
    std::string problem;

    bool Fail(const std::string& what) {
        problem = what;
        return false;
    }

    bool Charge(std::size_t length) {
        if (length > MAX_TREE_BYTES_READ - bytesRead) {
            return Fail("reading the resource tree takes more work than any program's could");
        }
        bytesRead += length;
        return true;
    }

    bool ReadKey(std::uint32_t field, PeResourceKey& key) {
        if ((field & RESOURCE_HIGH_BIT) == 0) {
            key = PeResourceKey::Id(field);
            return true;
        }
        const std::size_t at = field & ~RESOURCE_HIGH_BIT;
        if (!InBounds(at, 2, limit)) {
            return Fail("a resource name lies outside the resource section");
        }
        const std::size_t length = Get16(tree + at);
        if (!InBounds(at + 2, length * 2, limit)) {
            return Fail("a resource name lies outside the resource section");
        }
        if (!Charge(2 + length * 2)) {
            return false;
        }
        key.isName = true;
        key.id = 0;
        key.name.resize(length);
        // UTF-16LE, as it stands: a copy on a little-endian host, where a name of 65535
        // characters read again and again up to the bound would otherwise cost a loop each.
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(key.name.data(), tree + at + 2, length * 2);
        } else {
            for (std::size_t i = 0; i < length; ++i) {
                key.name[i] = static_cast<char16_t>(Get16(tree + at + 2 + 2 * i));
            }
        }
        return true;
    }

    bool ReadData(std::uint32_t at, const PeResourceKey (&path)[TREE_LEVELS]) {
        if (!InBounds(at, RESOURCE_DATA_ENTRY_SIZE, limit)) {
            return Fail("a resource data entry lies outside the resource section");
        }
        if (!Charge(RESOURCE_DATA_ENTRY_SIZE)) {
            return false;
        }
        const std::uint32_t rva = Get32(tree + at);
        const std::size_t length = Get32(tree + at + 4);
        std::size_t offset = 0;
        std::size_t available = 0;
        if (length != 0 &&
            (!MapRva(image, *headers, size, rva, RvaRule::Mapped, offset, available) ||
             length > available)) {
            return Fail("the data of a resource lie outside the image's sections");
        }
        std::size_t held = length;
        for (const PeResourceKey& key : path) {
            held += key.name.size() * sizeof(char16_t);
        }
        if (out->size() >= MAX_RESOURCES || held > MAX_RESOURCE_BYTES - bytes) {
            return Fail("the resource tree holds more resources than any program could");
        }
        bytes += held;
        PeResource resource{path[0], path[1], path[2], Get32(tree + at + 8), {}};
        resource.data.assign(image + offset, image + offset + length);
        out->push_back(std::move(resource));
        return true;
    }

    // Exactly three levels: subdirectories above the last, data entries on it. Every directory
    // has one parent; one reached twice would multiply the work of everything under it.
    bool ReadDirectory(std::size_t at, int level, PeResourceKey (&path)[TREE_LEVELS]) {
        if (!InBounds(at, RESOURCE_DIRECTORY_SIZE, limit)) {
            return Fail("a resource directory lies outside the resource section");
        }
        if (!directories.insert(at).second) {
            return Fail("a resource directory is reached twice");
        }
        if (directories.size() > MAX_DIRECTORIES) {
            return Fail("the resource tree holds more directories than any program's could");
        }
        const std::size_t count = std::size_t{Get16(tree + at + RESOURCE_NAMED_COUNT_OFFSET)} +
                                  Get16(tree + at + RESOURCE_ID_COUNT_OFFSET);
        if (!InBounds(at + RESOURCE_DIRECTORY_SIZE, count * RESOURCE_ENTRY_SIZE, limit)) {
            return Fail("a resource directory's entries lie outside the resource section");
        }
        if (!Charge(RESOURCE_DIRECTORY_SIZE + count * RESOURCE_ENTRY_SIZE)) {
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* entry =
                tree + at + RESOURCE_DIRECTORY_SIZE + i * RESOURCE_ENTRY_SIZE;
            if (!ReadKey(Get32(entry), path[level])) {
                return false;
            }
            const std::uint32_t target = Get32(entry + 4);
            const bool subdirectory = (target & RESOURCE_HIGH_BIT) != 0;
            if (subdirectory != (level + 1 < TREE_LEVELS)) {
                return Fail("the resource tree is not three levels deep");
            }
            const bool read = subdirectory
                                  ? ReadDirectory(target & ~RESOURCE_HIGH_BIT, level + 1, path)
                                  : ReadData(target, path);
            if (!read) {
                return false;
            }
        }
        return true;
    }
};

// value rounded up to a multiple of alignment, which is not zero.
std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Whether value is a power of two, as every PE alignment must be.
bool IsPowerOfTwo(std::uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// Sorted in directory order; of resources with equal keys the last given stays.
std::vector<const PeResource*> SortedResources(const std::vector<PeResource>& resources) {
    std::vector<const PeResource*> sorted;
    for (const PeResource& resource : resources) {
        sorted.push_back(&resource);
    }
    const auto keyLess = [](const PeResource* a, const PeResource* b) {
        if (!(a->type == b->type)) {
            return a->type < b->type;
        }
        if (!(a->name == b->name)) {
            return a->name < b->name;
        }
        return a->language < b->language;
    };
    std::stable_sort(sorted.begin(), sorted.end(), keyLess);
    std::vector<const PeResource*> unique;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i + 1 < sorted.size() && !keyLess(sorted[i], sorted[i + 1])) {
            continue;
        }
        unique.push_back(sorted[i]);
    }
    return unique;
}

// One directory of the section being written: where it goes, and for each of its entries the
// first resource under it, where the entry's name goes (an id takes no room) and what the entry
// points at.
struct DirectoryPlan {
    std::size_t offset = 0;
    std::vector<std::size_t> starts;
    std::vector<std::size_t> nameOffsets;
    std::vector<std::uint32_t> targets;
};

// A resource section laid out before a byte is written: the directories breadth first, as
// resource compilers write them (the root, whose entries are the types; one per type, whose
// entries are its names; one per type and name, whose entries are its languages), then the data
// entries, the names, and the data, each resource's 8-byte aligned.
struct SectionPlan {
    std::vector<const PeResource*> sorted;  // in directory order, each key once
    DirectoryPlan root;
    std::vector<DirectoryPlan> types;
    std::vector<DirectoryPlan> names;
    std::size_t dataEntries = 0;  // where the data entries start
    std::vector<std::size_t> dataOffsets;
    std::size_t size = 0;  // the end of what is placed so far
};

// The bytes a key's name takes in the section (length and UTF-16), 0 for an id.
std::size_t KeyStringSize(const PeResourceKey& key) {
    return key.isName ? 2 + 2 * key.name.size() : 0;
}

// Gives each directory its entries: a new type opens a type directory and a name directory, a
// new name under the same type a name directory, and every resource is a language entry.
void GroupEntries(SectionPlan& plan) {
    const std::vector<const PeResource*>& sorted = plan.sorted;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const bool newType = i == 0 || !(sorted[i]->type == sorted[i - 1]->type);
        if (newType) {
            plan.root.starts.push_back(i);
            plan.types.emplace_back();
        }
        if (newType || !(sorted[i]->name == sorted[i - 1]->name)) {
            plan.types.back().starts.push_back(i);
            plan.names.emplace_back();
        }
        plan.names.back().starts.push_back(i);
    }
}

// Whether every directory's entries fit its 16-bit counts.
bool CountsFit(const SectionPlan& plan) {
    const auto fits = [](const DirectoryPlan& directory) {
        return directory.starts.size() <= MAX_DIRECTORY_ENTRIES;
    };
    return fits(plan.root) && std::all_of(plan.types.begin(), plan.types.end(), fits) &&
           std::all_of(plan.names.begin(), plan.names.end(), fits);
}

// Places a directory, its header and entries, at the end of what is placed.
void PlaceDirectory(SectionPlan& plan, DirectoryPlan& directory) {
    directory.offset = plan.size;
    plan.size += RESOURCE_DIRECTORY_SIZE + directory.starts.size() * RESOURCE_ENTRY_SIZE;
}

// Places the names of a directory's entries, their keys being the resources' key member.
void PlaceNames(SectionPlan& plan, DirectoryPlan& directory, PeResourceKey PeResource::*key) {
    for (const std::size_t start : directory.starts) {
        directory.nameOffsets.push_back(plan.size);
        plan.size += KeyStringSize(plan.sorted[start]->*key);
    }
}

// Points a directory's entries at the next level's directories, which follow one another in the
// order of the entries that point at them; next counts those taken so far.
void PointAtDirectories(DirectoryPlan& directory, const std::vector<DirectoryPlan>& children,
                        std::size_t& next) {
    for (std::size_t e = 0; e < directory.starts.size(); ++e) {
        directory.targets.push_back(static_cast<std::uint32_t>(children[next++].offset) |
                                    RESOURCE_HIGH_BIT);
    }
}

// Points a language directory's entries at their resources' data entries.
void PointAtDataEntries(const SectionPlan& plan, DirectoryPlan& directory) {
    for (const std::size_t start : directory.starts) {
        directory.targets.push_back(
            static_cast<std::uint32_t>(plan.dataEntries + start * RESOURCE_DATA_ENTRY_SIZE));
    }
}

// Places everything: the directories, the data entries, the names, then the data.
void LayOut(SectionPlan& plan) {
    PlaceDirectory(plan, plan.root);
    for (DirectoryPlan& directory : plan.types) {
        PlaceDirectory(plan, directory);
    }
    for (DirectoryPlan& directory : plan.names) {
        PlaceDirectory(plan, directory);
    }
    plan.dataEntries = plan.size;
    plan.size += plan.sorted.size() * RESOURCE_DATA_ENTRY_SIZE;

    PlaceNames(plan, plan.root, &PeResource::type);
    for (DirectoryPlan& directory : plan.types) {
        PlaceNames(plan, directory, &PeResource::name);
    }
    for (DirectoryPlan& directory : plan.names) {
        PlaceNames(plan, directory, &PeResource::language);
    }
    std::size_t nextType = 0;
    std::size_t nextName = 0;
    PointAtDirectories(plan.root, plan.types, nextType);
    for (DirectoryPlan& directory : plan.types) {
        PointAtDirectories(directory, plan.names, nextName);
    }
    for (DirectoryPlan& directory : plan.names) {
        PointAtDataEntries(plan, directory);
    }

    for (const PeResource* resource : plan.sorted) {
        plan.size = static_cast<std::size_t>(AlignUp(plan.size, DATA_ALIGNMENT));
        plan.dataOffsets.push_back(plan.size);
        plan.size += resource->data.size();
    }
    plan.size = static_cast<std::size_t>(AlignUp(plan.size, DATA_ALIGNMENT));
}

// Writes a planned directory, named entries first as the format wants them, and its names.
void WriteDirectory(std::uint8_t* out, const SectionPlan& plan, const DirectoryPlan& directory,
                    PeResourceKey PeResource::*key) {
    std::uint16_t named = 0;
    for (std::size_t e = 0; e < directory.starts.size(); ++e) {
        const PeResourceKey& entryKey = plan.sorted[directory.starts[e]]->*key;
        std::uint8_t* entry =
            out + directory.offset + RESOURCE_DIRECTORY_SIZE + e * RESOURCE_ENTRY_SIZE;
        if (entryKey.isName) {
            ++named;
            std::uint8_t* name = out + directory.nameOffsets[e];
            Put32(entry, static_cast<std::uint32_t>(directory.nameOffsets[e]) | RESOURCE_HIGH_BIT);
            Put16(name, static_cast<std::uint16_t>(entryKey.name.size()));
            for (std::size_t c = 0; c < entryKey.name.size(); ++c) {
                Put16(name + 2 + 2 * c, static_cast<std::uint16_t>(entryKey.name[c]));
            }
        } else {
            Put32(entry, entryKey.id);
        }
        Put32(entry + 4, directory.targets[e]);
    }
    Put16(out + directory.offset + RESOURCE_NAMED_COUNT_OFFSET, named);
    Put16(out + directory.offset + RESOURCE_ID_COUNT_OFFSET,
          static_cast<std::uint16_t>(directory.starts.size() - named));
}

// Writes each resource's data entry, which gives its data's RVA, and the data.
void WriteData(std::uint8_t* out, const SectionPlan& plan, std::uint32_t sectionRva) {
    for (std::size_t i = 0; i < plan.sorted.size(); ++i) {
        const PeResource& resource = *plan.sorted[i];
        std::uint8_t* entry = out + plan.dataEntries + i * RESOURCE_DATA_ENTRY_SIZE;
        Put32(entry, sectionRva + static_cast<std::uint32_t>(plan.dataOffsets[i]));
        Put32(entry + 4, static_cast<std::uint32_t>(resource.data.size()));
        Put32(entry + 8, resource.codePage);
        std::copy(resource.data.begin(), resource.data.end(), out + plan.dataOffsets[i]);
    }
}

}  // namespace

bool operator==(const PeResourceKey& a, const PeResourceKey& b) {
    return a.isName == b.isName && (a.isName ? a.name == b.name : a.id == b.id);
}

bool operator<(const PeResourceKey& a, const PeResourceKey& b) {
    if (a.isName != b.isName) {
        return a.isName;
    }
    return a.isName ? a.name < b.name : a.id < b.id;
}

bool ReadPeResources(const std::uint8_t* image, std::size_t size,
                     std::vector<PeResource>& resources, std::string& problem) {
    PeHeaders headers;
    if (!ReadPeHeaders(image, size, headers)) {
        problem = "not a PE image";
        return false;
    }
    std::vector<PeResource> found;
    const auto directory = ReadPeDirectory(image, headers, PE_DIRECTORY_RESOURCE);
    if (!directory || directory->address == 0) {
        resources = std::move(found);
        return true;
    }
    TreeReader reader{image, size, &headers, nullptr, 0, &found, 0, 0, {}, {}};
    std::size_t root = 0;
    if (!MapRva(image, headers, size, directory->address, RvaRule::Mapped, root, reader.limit)) {
        problem = "the resource directory lies outside the image's sections";
        return false;
    }
    reader.tree = image + root;
    PeResourceKey path[TREE_LEVELS];
    if (!reader.ReadDirectory(0, 0, path)) {
        problem = reader.problem;
        return false;
    }
    resources = std::move(found);
    return true;
}

std::optional<std::vector<std::uint8_t>> BuildResourceSection(
    const std::vector<PeResource>& resources, std::uint32_t sectionRva) {
    SectionPlan plan;
    plan.sorted = SortedResources(resources);
    GroupEntries(plan);
    if (!CountsFit(plan)) {
        return std::nullopt;
    }
    LayOut(plan);
    std::vector<std::uint8_t> section(plan.size);
    WriteDirectory(section.data(), plan, plan.root, &PeResource::type);
    for (const DirectoryPlan& directory : plan.types) {
        WriteDirectory(section.data(), plan, directory, &PeResource::name);
    }
    for (const DirectoryPlan& directory : plan.names) {
        WriteDirectory(section.data(), plan, directory, &PeResource::language);
    }
    WriteData(section.data(), plan, sectionRva);
    return section;
}

namespace {

constexpr std::uint64_t IMAGE_SIZE_LIMIT = 0x7FFFFFFF;

// Where the new resource section goes and what moves behind it; planned before a byte changes.
struct ResourceSectionPlan {
    bool reuse = false;             // rewrite the last section in place
    std::size_t sectionHeader = 0;  // its section table entry
    std::uint64_t sectionsEnd = 0;  // where the sections' bytes end; what follows moves
    std::uint64_t virtualAddress = 0;
    std::uint64_t rawPointer = 0;
    std::uint32_t oldRawSize = 0;  // of the section rewritten in place
    std::uint64_t rawSize = 0;
    std::uint64_t imageEnd = 0;  // the new SizeOfImage
    std::vector<std::uint8_t> content;
};

// Where the sections' bytes end, the headers with room for one more section header included;
// nothing, with a problem, when a section's bytes overlap the headers or pass the file's end.
std::optional<std::uint64_t> SectionsEnd(const std::vector<std::uint8_t>& image,
                                         const PeHeaders& headers,
                                         const std::vector<PeSection>& sections,
                                         std::string& problem) {
    // Every fix-up lands in the headers, from the file's start to the end of the section table;
    // no section's bytes may lie there, or rewriting one would overwrite them.
    const std::size_t headersEnd = headers.sectionTable + sections.size() * PE_SECTION_HEADER_SIZE;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (sections[i].rawSize != 0 && sections[i].rawPointer < headersEnd) {
            problem = "the raw data of section " + std::to_string(i + 1) + " overlap the headers";
            return std::nullopt;
        }
    }
    // What follows the sections' bytes (an unstripped image's symbol and string tables) moves
    // behind the new resource data, as a linker would have placed it.
    const std::uint8_t* optional = image.data() + headers.optionalHeader;
    std::uint64_t end = std::max<std::uint64_t>(
        headersEnd + PE_SECTION_HEADER_SIZE,
        std::min<std::uint64_t>(Get32(optional + OPTIONAL_SIZE_OF_HEADERS_OFFSET), image.size()));
    for (const PeSection& section : sections) {
        if (section.rawSize != 0) {
            end = std::max<std::uint64_t>(end, std::uint64_t{section.rawPointer} + section.rawSize);
        }
    }
    if (end > image.size()) {
        problem = "the image ends before its headers and sections do";
        return std::nullopt;
    }
    return end;
}

// Whether the resource section is the image's last, both in memory and among the sections'
// bytes, and no other directory points into it: then it is rewritten in place.
bool LastSectionIsReusable(const std::vector<std::uint8_t>& image, const PeHeaders& headers,
                           const std::vector<PeSection>& sections, std::uint64_t sectionsEnd) {
    const auto directory = ReadPeDirectory(image.data(), headers, PE_DIRECTORY_RESOURCE);
    if (directory->address == 0 || sections.empty()) {
        return false;
    }
    const PeSection& last = sections.back();
    bool alone = last.virtualAddress == directory->address && last.rawSize != 0 &&
                 std::uint64_t{last.rawPointer} + last.rawSize == sectionsEnd;
    for (const PeSection& other : sections) {
        alone = alone && (&other == &last ||
                          (other.VirtualEnd() <= last.virtualAddress &&
                           (other.rawSize == 0 ||
                            std::uint64_t{other.rawPointer} + other.rawSize <= last.rawPointer)));
    }
    for (std::uint32_t i = 0; i < headers.directoryCount && alone; ++i) {
        const auto entry = ReadPeDirectory(image.data(), headers, i);
        alone = i == PE_DIRECTORY_RESOURCE || i == PE_DIRECTORY_SECURITY ||
                entry->address < last.virtualAddress || entry->address >= last.VirtualEnd();
    }
    return alone;
}

// Places a new section after every other, its header in the bytes the headers leave free;
// false, with a problem, when those bytes are in use or the table is full.
bool PlaceNewSection(const std::vector<std::uint8_t>& image, const PeHeaders& headers,
                     const std::vector<PeSection>& sections, ResourceSectionPlan& plan,
                     std::string& problem) {
    const std::uint8_t* optional = image.data() + headers.optionalHeader;
    plan.sectionHeader = headers.sectionTable + sections.size() * PE_SECTION_HEADER_SIZE;
    std::uint64_t firstRaw = Get32(optional + OPTIONAL_SIZE_OF_HEADERS_OFFSET);
    std::uint64_t virtualEnd = Get32(optional + OPTIONAL_SIZE_OF_IMAGE_OFFSET);
    for (const PeSection& section : sections) {
        if (section.rawSize != 0) {
            firstRaw = std::min<std::uint64_t>(firstRaw, section.rawPointer);
        }
        virtualEnd = std::max(virtualEnd, section.VirtualEnd());
    }
    bool room = plan.sectionHeader + PE_SECTION_HEADER_SIZE <= firstRaw &&
                InBounds(plan.sectionHeader, PE_SECTION_HEADER_SIZE, image.size()) &&
                headers.sectionCount < 0xFFFF;
    for (std::size_t i = 0; room && i < PE_SECTION_HEADER_SIZE; ++i) {
        room = image[plan.sectionHeader + i] == 0;
    }
    if (!room) {
        problem = "the image's headers have no room for one more section header";
        return false;
    }
    plan.virtualAddress = AlignUp(virtualEnd, Get32(optional + OPTIONAL_SECTION_ALIGNMENT_OFFSET));
    plan.rawPointer = AlignUp(plan.sectionsEnd, Get32(optional + OPTIONAL_FILE_ALIGNMENT_OFFSET));
    return true;
}

// Plans the resource section of image: refuses what cannot be extended, places the section and
// builds its bytes. False with a problem, nothing changed, when the image cannot take it.
bool PlanResourceSection(const std::vector<std::uint8_t>& image, const PeHeaders& headers,
                         const std::vector<PeResource>& resources, ResourceSectionPlan& plan,
                         std::string& problem) {
    if (const auto table = ReadPeDirectory(image.data(), headers, PE_DIRECTORY_SECURITY);
        table && (table->address != 0 || table->size != 0)) {
        problem = "the image is signed; its signature must come off before its resources change";
        return false;
    }
    if (headers.directoryCount <= PE_DIRECTORY_RESOURCE) {
        problem = "the image's optional header has no resource directory entry";
        return false;
    }
    const std::uint8_t* optional = image.data() + headers.optionalHeader;
    const std::uint32_t sectionAlignment = Get32(optional + OPTIONAL_SECTION_ALIGNMENT_OFFSET);
    const std::uint32_t fileAlignment = Get32(optional + OPTIONAL_FILE_ALIGNMENT_OFFSET);
    if (!IsPowerOfTwo(sectionAlignment) || !IsPowerOfTwo(fileAlignment)) {
        problem = "the image's section or file alignment is not a power of two";
        return false;
    }
    // Each padding to the file alignment is then less than 64 KiB.
    if (fileAlignment < MIN_FILE_ALIGNMENT || fileAlignment > MAX_FILE_ALIGNMENT) {
        problem = "the image's file alignment is not from 512 bytes to 64 KiB";
        return false;
    }
    if (fileAlignment > sectionAlignment) {
        problem = "the image's file alignment exceeds its section alignment";
        return false;
    }
    const std::vector<PeSection> sections = ReadSections(image.data(), headers);
    const auto sectionsEnd = SectionsEnd(image, headers, sections, problem);
    if (!sectionsEnd) {
        return false;
    }
    plan.sectionsEnd = *sectionsEnd;
    plan.reuse = LastSectionIsReusable(image, headers, sections, plan.sectionsEnd);
    if (plan.reuse) {
        const PeSection& section = sections.back();
        plan.virtualAddress = section.virtualAddress;
        plan.rawPointer = section.rawPointer;
        plan.oldRawSize = section.rawSize;
        plan.sectionHeader = section.header;
    } else if (!PlaceNewSection(image, headers, sections, plan, problem)) {
        return false;
    }
    if (plan.virtualAddress > IMAGE_SIZE_LIMIT) {
        problem = "the image is too large for one more section";
        return false;
    }

    auto built = BuildResourceSection(resources, static_cast<std::uint32_t>(plan.virtualAddress));
    if (!built) {
        problem = "a resource directory would need more than 65535 entries";
        return false;
    }
    plan.content = std::move(*built);
    plan.rawSize = AlignUp(plan.content.size(), fileAlignment);
    plan.imageEnd = AlignUp(plan.virtualAddress + plan.content.size(), sectionAlignment);
    const std::uint64_t tailSize = image.size() - plan.sectionsEnd;
    if (plan.imageEnd > IMAGE_SIZE_LIMIT || plan.rawPointer + plan.rawSize > IMAGE_SIZE_LIMIT ||
        plan.rawPointer + plan.rawSize + tailSize > IMAGE_SIZE_LIMIT) {
        problem = "the resources are too large for an image";
        return false;
    }
    // The new image holds the old one's bytes, the new section and two paddings at most: what
    // the writer allocates follows from the input, never from a header field alone.
    if (plan.rawPointer + plan.rawSize + tailSize >
        image.size() + plan.content.size() + 2 * std::uint64_t{MAX_FILE_ALIGNMENT}) {
        problem = "the new image would be larger than the image and its new resources";
        return false;
    }
    // The fix-ups must land in bytes kept as they are, in front of the new data.
    const std::size_t headersEnd = headers.sectionTable + sections.size() * PE_SECTION_HEADER_SIZE;
    if (std::max(headersEnd, plan.sectionHeader + PE_SECTION_HEADER_SIZE) > plan.rawPointer) {
        problem = "a header fix-up would land outside the image's headers";
        return false;
    }
    return true;
}

// Writes a planned resource section into image, moves what followed the sections behind it,
// and fixes the section table, the optional header, the resource directory and the symbol
// table pointer.
void WriteResourceSection(std::vector<std::uint8_t>& image, const PeHeaders& headers,
                          const ResourceSectionPlan& plan) {
    const std::vector<std::uint8_t> tail(
        image.begin() + static_cast<std::ptrdiff_t>(plan.sectionsEnd), image.end());
    image.resize(static_cast<std::size_t>(plan.rawPointer), 0);
    image.insert(image.end(), plan.content.begin(), plan.content.end());
    image.resize(static_cast<std::size_t>(plan.rawPointer + plan.rawSize), 0);
    image.insert(image.end(), tail.begin(), tail.end());
    std::uint8_t* symbols = image.data() + headers.coffHeader + COFF_SYMBOL_TABLE_OFFSET;
    if (Get32(symbols) >= plan.sectionsEnd) {
        Put32(symbols, static_cast<std::uint32_t>(Get32(symbols) - plan.sectionsEnd +
                                                  plan.rawPointer + plan.rawSize));
    }

    std::uint8_t* header = image.data() + plan.sectionHeader;
    if (!plan.reuse) {
        static constexpr char NAME[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
        std::copy(NAME, NAME + sizeof NAME, header);
        Put32(header + SECTION_CHARACTERISTICS_OFFSET, RESOURCE_SECTION_CHARACTERISTICS);
        Put16(image.data() + headers.coffHeader + COFF_SECTION_COUNT_OFFSET,
              static_cast<std::uint16_t>(headers.sectionCount + 1));
    }
    Put32(header + SECTION_VIRTUAL_SIZE_OFFSET, static_cast<std::uint32_t>(plan.content.size()));
    Put32(header + SECTION_VIRTUAL_ADDRESS_OFFSET, static_cast<std::uint32_t>(plan.virtualAddress));
    Put32(header + SECTION_RAW_SIZE_OFFSET, static_cast<std::uint32_t>(plan.rawSize));
    Put32(header + SECTION_RAW_POINTER_OFFSET, static_cast<std::uint32_t>(plan.rawPointer));

    std::uint8_t* optional = image.data() + headers.optionalHeader;
    Put32(optional + OPTIONAL_SIZE_OF_IMAGE_OFFSET, static_cast<std::uint32_t>(plan.imageEnd));
    Put32(optional + OPTIONAL_INITIALIZED_DATA_OFFSET,
          Get32(optional + OPTIONAL_INITIALIZED_DATA_OFFSET) - plan.oldRawSize +
              static_cast<std::uint32_t>(plan.rawSize));
    std::uint8_t* entry =
        image.data() + headers.directories + PE_DIRECTORY_RESOURCE * DATA_DIRECTORY_SIZE;
    Put32(entry, static_cast<std::uint32_t>(plan.virtualAddress));
    Put32(entry + 4, static_cast<std::uint32_t>(plan.content.size()));
}

}  // namespace

bool ReplacePeResources(std::vector<std::uint8_t>& image, const std::vector<PeResource>& resources,
                        std::string& problem) {
    PeHeaders headers;
    if (!ReadPeHeaders(image.data(), image.size(), headers)) {
        problem = "not a PE image";
        return false;
    }
    ResourceSectionPlan plan;
    if (!PlanResourceSection(image, headers, resources, plan, problem)) {
        return false;
    }
    WriteResourceSection(image, headers, plan);
    return true;
}
