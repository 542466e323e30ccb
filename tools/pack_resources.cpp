/*
 * Turns the icon, version and manifest options into PE resources written into a launcher image,
 * and reads a launcher's face back for list, version and repack. ApplyResources runs the three
 * Collect functions in turn; each adds its new resources to a Wanted and sets the flags for the
 * resource types it takes over. ApplyResources then reads the launcher's resource tree, drops
 * every resource of a flagged type, appends the new ones and writes the tree back. Version
 * information is read by ReadLauncherVersion from the block FindPeVersionResource locates, apart
 * from the tree read, so DescribeResources reads it whatever became of the tree.
 */
#include "pack_resources.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <tuple>

#include "icon_file.h"
#include "manifest_check.h"
#include "manifest_resource.h"
#include "pack_common.h"
#include "pe_image.h"
#include "pe_version.h"
#include "resource_tree.h"
#include "version_resource.h"

namespace ivpack {
namespace {

constexpr std::uint32_t MANIFEST_ID = 1;  // CREATEPROCESS_MANIFEST_RESOURCE_ID
// One version block, one icon group and icons numbered upward from FIRST_ICON_ID are all this file
// writes.
constexpr std::uint32_t VERSION_ID = 1;
constexpr std::uint16_t FIRST_ICON_ID = 1;
constexpr std::uint32_t ICON_GROUP_ID = 1;

// Every resource built here is filed under numeric type and id, US English language and code page
// 0.
PeResource NewResource(std::uint32_t type, std::uint32_t id, Bytes data) {
    return {PeResourceKey::Id(type), PeResourceKey::Id(id), PeResourceKey::Id(LANGUAGE_ENGLISH_US),
            0, std::move(data)};
}

// The resources the options ask for, and which of the launcher's they replace.
struct Wanted {
    // Appended after the launcher's remaining resources.
    std::vector<PeResource> resources;
    // Each flag removes every launcher resource of its types, even when nothing new replaces them.
    bool icon = false;
    bool version = false;
    // Can be set with no manifest in resources: --execution-level none removes the launcher's
    // manifest and adds none.
    bool manifest = false;
};

// Each Collect function adds what one group of options asks for; a refusal is printed and its
// exit code returned.
int CollectVersion(const BuildOptions& options, Wanted& wanted) {
    // With no version option at all nothing is added and the launcher's version information stays.
    if (options.fileVersion.empty() && options.productVersion.empty() &&
        options.versionStrings.empty()) {
        return EXIT_OK;
    }
    VersionQuad fileVersion;
    VersionQuad productVersion;
    for (const auto& [text, quad, option] :
         {std::tuple{&options.fileVersion, &fileVersion, "--file-version"},
          std::tuple{&options.productVersion, &productVersion, "--product-version"}}) {
        if (text->empty()) {
            continue;
        }
        const auto parsed = ParseVersionQuad(*text);
        if (!parsed) {
            Refuse(*text, std::string(option) + " is not A.B.C.D with parts 0 to 65535");
            return EXIT_USAGE;
        }
        *quad = *parsed;
    }
    // Each version follows the other when only one is given.
    if (options.fileVersion.empty()) {
        fileVersion = productVersion;
    }
    if (options.productVersion.empty()) {
        productVersion = fileVersion;
    }
    VersionStrings strings;
    for (const std::string& pair : options.versionStrings) {
        const std::size_t eq = pair.find('=');
        // eq == 0 refuses an empty key such as "=value"; an empty value, as in "Comments=", is
        // accepted, and a value may itself hold '=' since the split is at the first one.
        if (eq == std::string::npos || eq == 0) {
            Refuse(pair, "--version-string is not KEY=VALUE");
            return EXIT_USAGE;
        }
        const std::string key = pair.substr(0, eq);
        // Refused rather than replaced: one command line gives each string once.
        if (HasVersionString(strings, key)) {
            Refuse(pair, "--version-string gives " + key + " twice");
            return EXIT_USAGE;
        }
        strings.entries.emplace_back(key, pair.substr(eq + 1));
    }
    AddVersionStringDefaults(strings, fileVersion, productVersion);
    // When not given, OriginalFilename is the base name of the output path.
    if (!HasVersionString(strings, "OriginalFilename")) {
        strings.entries.emplace_back("OriginalFilename", BaseName(options.output));
    }
    Bytes block;
    std::string problem;
    // A block BuildVersionInfo refuses is laid to the strings given, hence a usage refusal.
    if (!BuildVersionInfo(fileVersion, productVersion, strings, block, problem)) {
        Refuse("--version-string", problem);
        return EXIT_USAGE;
    }
    wanted.version = true;
    wanted.resources.push_back(NewResource(RT_VERSION_TYPE, VERSION_ID, std::move(block)));
    return EXIT_OK;
}

int CollectManifest(const BuildOptions& options, Wanted& wanted) {
    std::string manifest;
    // The launcher's own manifest goes, and none takes its place.
    if (options.executionLevel == "none") {
        wanted.manifest = true;
        return EXIT_OK;
    }
    // BuildManifest fills manifest from a level name and fails on an unknown one; ApplyResources
    // has already refused a level given together with --manifest, so at most one of the two fills
    // manifest.
    if (!options.executionLevel.empty() && !BuildManifest(options.executionLevel, manifest)) {
        Refuse(options.executionLevel,
               "--execution-level is not asInvoker, highestAvailable, "
               "requireAdministrator or none");
        return EXIT_USAGE;
    }
    if (!options.manifest.empty()) {
        std::string problem;
        const auto file = ReadWholeFile(options.manifest, problem, "the manifest");
        if (!file) {
            Refuse(options.manifest, problem);
            return EXIT_BAD_INPUT;
        }
        // Windows refuses to start a program whose manifest its parser refuses.
        const std::string text(file->begin(), file->end());
        // A file of only spaces, tabs and line breaks counts as empty.
        if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
            Refuse(options.manifest, "the manifest is empty");
            return EXIT_BAD_INPUT;
        }
        if (const std::string why = ManifestProblem(text); !why.empty()) {
            Refuse(options.manifest, "not an application manifest Windows takes: " + why);
            return EXIT_BAD_INPUT;
        }
        manifest = text;
    }
    // With neither option given manifest stays empty and the flag unset, so the launcher keeps its
    // own manifest.
    if (!manifest.empty()) {
        wanted.manifest = true;
        wanted.resources.push_back(
            NewResource(RT_MANIFEST_TYPE, MANIFEST_ID, Bytes(manifest.begin(), manifest.end())));
    }
    return EXIT_OK;
}

int CollectIcon(const BuildOptions& options, Wanted& wanted) {
    if (options.icon.empty()) {
        return EXIT_OK;
    }
    std::string problem;
    const auto file = ReadWholeFile(options.icon, problem, "the icon");
    if (!file) {
        Refuse(options.icon, problem);
        return EXIT_BAD_INPUT;
    }
    std::vector<IconImage> images;
    if (!ParseIconFile(*file, images, problem)) {
        Refuse(options.icon, problem);
        return EXIT_BAD_INPUT;
    }
    // Ids are 16 bits and start at FIRST_ICON_ID, one per image: with FIRST_ICON_ID 1 at most
    // 65534 images are taken, numbered 1 to 65534.
    if (images.size() > 0xFFFF - FIRST_ICON_ID) {
        Refuse(options.icon, "holds more images than resource ids");
        return EXIT_BAD_INPUT;
    }
    wanted.icon = true;
    // The group is built before the loop below moves each image's data out of images.
    wanted.resources.push_back(
        NewResource(RT_GROUP_ICON_TYPE, ICON_GROUP_ID, BuildIconGroup(images, FIRST_ICON_ID)));
    for (std::size_t i = 0; i < images.size(); ++i) {
        wanted.resources.push_back(NewResource(RT_ICON_TYPE,
                                               static_cast<std::uint32_t>(FIRST_ICON_ID + i),
                                               std::move(images[i].data)));
    }
    return EXIT_OK;
}

bool Replaced(const PeResource& resource, const Wanted& wanted) {
    const PeResourceKey& type = resource.type;
    // Icon images and icon groups go together, so a new icon leaves no old image behind without
    // its group.
    return (wanted.icon && (type.IsId(RT_ICON_TYPE) || type.IsId(RT_GROUP_ICON_TYPE))) ||
           (wanted.version && type.IsId(RT_VERSION_TYPE)) ||
           // Every manifest, whatever its id: the program must hold one, never two.
           (wanted.manifest && type.IsId(RT_MANIFEST_TYPE));
}

// The first resource of a type and id (any id when id is empty), in directory order.
const PeResource* FindResource(const std::vector<PeResource>& resources, std::uint32_t type,
                               std::optional<std::uint32_t> id) {
    // The pointer refers into resources and stays valid only while that vector is unchanged.
    for (const PeResource& resource : resources) {
        if (resource.type.IsId(type) && (!id || resource.name.IsId(*id))) {
            return &resource;
        }
    }
    return nullptr;
}

// The launcher's version information as Windows shows it: the block the version services choose,
// its versions read as they read them, so that list and version never disagree; its strings as
// far as the block's structure holds.
struct VersionInfo {
    // True once the fixed versions were read; strings are tried only then.
    bool found = false;
    VersionQuad fileVersion;
    VersionQuad productVersion;
    // False with found true marks a string part that could not be read through; strings may still
    // hold the entries read before the damage.
    bool stringsRead = false;
    VersionStrings strings;
};

VersionInfo ReadLauncherVersion(const Bytes& launcher) {
    VersionInfo info;
    std::size_t offset = 0;
    std::size_t length = 0;
    if (!FindPeVersionResource(launcher.data(), launcher.size(), offset, length)) {
        return info;
    }
    const std::uint8_t* block = launcher.data() + offset;
    // offset and length from FindPeVersionResource place the block inside launcher.
    info.found = ReadFixedVersions(block, length, info.fileVersion, info.productVersion);
    info.stringsRead = info.found && ReadVersionStrings(block, length, info.strings);
    return info;
}

}  // namespace

int ApplyResources(Bytes& launcher, const BuildOptions& options) {
    // Refused before any file is read, so this conflict is reported as a usage error whatever else
    // is wrong.
    if (!options.executionLevel.empty() && !options.manifest.empty()) {
        Refuse("--manifest", "cannot be combined with --execution-level");
        return EXIT_USAGE;
    }
    Wanted wanted;
    // Version, then manifest, then icon; the first group that fails stops the rest, so only its
    // refusal is printed.
    for (const auto collect : {&CollectVersion, &CollectManifest, &CollectIcon}) {
        if (const int code = collect(options, wanted); code != EXIT_OK) {
            return code;
        }
    }
    // Nothing asked: the launcher is neither read nor rewritten and stays byte for byte as it
    // came. The manifest flag alone counts, for --execution-level none.
    if (wanted.resources.empty() && !wanted.manifest) {
        return EXIT_OK;
    }
    std::vector<PeResource> resources;
    std::string problem;
    if (!ReadPeResources(launcher.data(), launcher.size(), resources, problem)) {
        Refuse(options.launcher, "its resources cannot be read: " + problem);
        return EXIT_BAD_INPUT;
    }
    // Removal comes before the new resources are appended, so no new resource is removed and none
    // of the replaced types' old entries survive beside them.
    resources.erase(std::remove_if(resources.begin(), resources.end(),
                                   [&](const PeResource& r) { return Replaced(r, wanted); }),
                    resources.end());
    for (PeResource& resource : wanted.resources) {
        resources.push_back(std::move(resource));
    }
    if (!ReplacePeResources(launcher, resources, problem)) {
        Refuse(options.launcher, problem);
        return EXIT_BAD_INPUT;
    }
    return EXIT_OK;
}

bool IsFaceResource(const PeResource& resource) {
    const PeResourceKey& type = resource.type;
    // Matched by type alone, whatever the id or language.
    return type.IsId(RT_ICON_TYPE) || type.IsId(RT_GROUP_ICON_TYPE) || type.IsId(RT_VERSION_TYPE) ||
           type.IsId(RT_MANIFEST_TYPE);
}

bool ReadVersionOptions(const Bytes& launcher, BuildOptions& options) {
    const VersionInfo version = ReadLauncherVersion(launcher);
    if (!version.found || !version.stringsRead) {
        return false;
    }
    const VersionStrings& strings = version.strings;
    // Written only after both the versions and the strings were read, so a false return leaves
    // options untouched; versionStrings is replaced, not extended.
    options.fileVersion = VersionQuadString(version.fileVersion);
    options.productVersion = VersionQuadString(version.productVersion);
    options.versionStrings.clear();
    for (const auto& [key, value] : strings.entries) {
        // Each string goes back as KEY=VALUE, the form --version-string takes, in the block's
        // order; CollectVersion splits at the first '=', so a value holding '=' comes back whole.
        options.versionStrings.push_back(key + "=" + value);
    }
    return true;
}

std::string DescribeResources(const Bytes& launcher, bool json, std::string& problem) {
    std::vector<PeResource> resources;
    problem.clear();
    // A launcher that is no PE image has no resources; a tree that cannot be read is a fault.
    if (PeRawEnd(launcher.data(), launcher.size()) &&
        !ReadPeResources(launcher.data(), launcher.size(), resources, problem)) {
        // A partly read tree is discarded, so no icon or manifest is taken from it.
        resources.clear();
    }
    // Read whatever the tree read gave, so version lines do not depend on it.
    const VersionInfo version = ReadLauncherVersion(launcher);
    std::vector<IconGroupEntry> icons;
    // Only the first icon group in directory order, whatever its id, is described; a group that
    // cannot be read shows no icons.
    if (const PeResource* group = FindResource(resources, RT_GROUP_ICON_TYPE, std::nullopt)) {
        if (!ReadIconGroup(group->data.data(), group->data.size(), icons)) {
            icons.clear();
        }
    }
    std::optional<std::string> level;
    // Only the manifest with id 1 gives the execution level; without one the level stays absent.
    if (const PeResource* manifest = FindResource(resources, RT_MANIFEST_TYPE, MANIFEST_ID)) {
        level = ReadExecutionLevel(std::string_view(
            reinterpret_cast<const char*>(manifest->data.data()), manifest->data.size()));
    }

    std::string out;
    const std::vector<std::pair<std::string, std::string>>& strings = version.strings.entries;
    if (json) {
        out += ", \"fileVersion\": " +
               (version.found ? JsonString(VersionQuadString(version.fileVersion), TextKind::Utf8)
                              : "null");
        out +=
            ", \"productVersion\": " +
            (version.found ? JsonString(VersionQuadString(version.productVersion), TextKind::Utf8)
                           : "null");
        // null only when the fixed versions were found but the strings failed; with no version
        // block at all the strings are an empty object. The text form below instead prints the
        // strings read before the damage.
        if (version.found && !version.stringsRead) {
            out += ", \"versionStrings\": null";
        } else {
            out += ", \"versionStrings\": {";
            for (std::size_t i = 0; i < strings.size(); ++i) {
                out += (i == 0 ? "" : ", ") + JsonString(strings[i].first, TextKind::Utf8) + ": " +
                       JsonString(strings[i].second, TextKind::Utf8);
            }
            out += "}";
        }
        out += ", \"icons\": [";
        for (std::size_t i = 0; i < icons.size(); ++i) {
            out += (i == 0 ? "" : ", ") + std::string("{\"width\": ") +
                   std::to_string(icons[i].width) +
                   ", \"height\": " + std::to_string(icons[i].height) +
                   ", \"bitCount\": " + std::to_string(icons[i].bitCount) + "}";
        }
        out += "], \"executionLevel\": " + (level ? JsonString(*level, TextKind::Utf8) : "null");
        return out;
    }
    if (version.found) {
        out += "file version: " + VersionQuadString(version.fileVersion) + "\n";
        out += "product version: " + VersionQuadString(version.productVersion) + "\n";
        for (const auto& [key, value] : strings) {
            out += "version string: " + PrintableText(key, TextKind::Utf8) + "=" +
                   PrintableText(value, TextKind::Utf8) + "\n";
        }
        if (!version.stringsRead) {
            out += "version strings: cannot be read, the block is damaged\n";
        }
    } else {
        out += "version information: none\n";
    }
    out += "icon:";
    for (const IconGroupEntry& icon : icons) {
        out += " " + std::to_string(icon.width) + "x" + std::to_string(icon.height) + "/" +
               std::to_string(icon.bitCount) + "bpp";
    }
    out += icons.empty() ? " none\n" : "\n";
    // An absent level means no manifest with id 1; an empty one means that manifest names no
    // execution level.
    out += "execution level: " +
           (!level           ? std::string("none (no manifest)")
            : level->empty() ? std::string("none (a manifest without one)")
                             : PrintableText(*level, TextKind::Utf8)) +
           "\n";
    return out;
}

}  // namespace ivpack
