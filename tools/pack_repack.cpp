/*
 * Rebuilds a packaged program on another launcher. RunRepack opens and verifies the old package,
 * reads the old launcher's resources and loads the new launcher. It gives the new launcher the old
 * face through CarryFace, then lays the face options given over it through FaceOptions and
 * ApplyResources. The payload header is copied from the old package; its engine version comes from
 * a new engine file, and a given --engine-version overrides both. Records keep their order and
 * travel either as raw compressed segments or, when a level is given, inflated for WritePackage to
 * compress again. Every failure returns its exit code before WritePackage runs.
 */
#include "pack_repack.h"

#include <algorithm>
#include <tuple>

#include "pack_build.h"
#include "pack_common.h"
#include "pack_resources.h"
#include "package_facts.h"
#include "payload_writer.h"
#include "resource_tree.h"
#include "version_resource.h"

namespace ivpack {
namespace {

// Orders by type, then name, then language, the key a resource tree files a resource under; code
// page and data take no part in the order.
bool ResourceBefore(const PeResource& a, const PeResource& b) {
    return std::tie(a.type, a.name, a.language) < std::tie(b.type, b.name, b.language);
}

// Compares the two lists as collections, not as sequences: both copies are sorted by key first, so
// the same resources read back in another directory order still count as equal. Any difference in
// code page or data bytes counts as a change. The lists are taken by value, so the callers'
// vectors keep their order.
bool SameResources(std::vector<PeResource> a, std::vector<PeResource> b) {
    std::sort(a.begin(), a.end(), ResourceBefore);
    std::sort(b.begin(), b.end(), ResourceBefore);
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const PeResource& x, const PeResource& y) {
                          return x.type == y.type && x.name == y.name && x.language == y.language &&
                                 x.codePage == y.codePage && x.data == y.data;
                      });
}

// Gives the launcher old's face, every icon, version and manifest resource as it is, in place of
// its own. A launcher whose face is old's already stays as it is, bytes and all.
int CarryFace(Bytes& launcher, const std::vector<PeResource>& oldResources,
              const std::string& launcherName) {
    std::vector<PeResource> own;
    std::string problem;
    if (!ReadPeResources(launcher.data(), launcher.size(), own, problem)) {
        Refuse(launcherName, "its resources cannot be read: " + problem);
        return EXIT_BAD_INPUT;
    }
    // Built as the launcher's own non-face resources followed by old's face resources, so when old
    // has no face the launcher ends with no icon, version or manifest at all.
    std::vector<PeResource> wanted;
    std::copy_if(own.begin(), own.end(), std::back_inserter(wanted),
                 [](const PeResource& r) { return !IsFaceResource(r); });
    std::copy_if(oldResources.begin(), oldResources.end(), std::back_inserter(wanted),
                 IsFaceResource);
    // Example: a launcher already repacked from the same old package holds exactly old's face, so
    // wanted matches own and the launcher's bytes are not rewritten.
    if (SameResources(wanted, own)) {
        return EXIT_OK;
    }
    if (!ReplacePeResources(launcher, wanted, problem)) {
        Refuse(launcherName, problem);
        return EXIT_BAD_INPUT;
    }
    return EXIT_OK;
}

// The face options to apply: those given, the version options over old's version information,
// so that a new file version keeps old's strings.
BuildOptions FaceOptions(const Bytes& oldLauncher, const BuildOptions& options,
                         const std::vector<std::string>& given) {
    BuildOptions base;
    base.output = options.output;
    const bool version = Given(given, FILE_VERSION_KEY) || Given(given, PRODUCT_VERSION_KEY) ||
                         Given(given, VERSION_STRING_KEY);
    // Old's version information becomes the base only when at least one version option is given
    // and old's block, strings included, can be read.
    if (version && ReadVersionOptions(oldLauncher, base)) {
        // A version given anew is also the string of its name, unless that is given too.
        for (const auto& [key, string, value] :
             {std::tuple{FILE_VERSION_KEY, "FileVersion", &options.fileVersion},
              std::tuple{PRODUCT_VERSION_KEY, "ProductVersion", &options.productVersion}}) {
            // Matches a KEY=VALUE pair by the part before '=', compared through SameVersionKey
            // with the string's name; a pair without '=' is compared whole.
            const auto named = [&, string = string](const std::string& pair) {
                return SameVersionKey(std::string_view(pair).substr(0, pair.find('=')), string);
            };
            const auto old =
                std::find_if(base.versionStrings.begin(), base.versionStrings.end(), named);
            if (Given(given, key) && old != base.versionStrings.end() &&
                std::none_of(options.versionStrings.begin(), options.versionStrings.end(), named)) {
                *old = std::string(string) + "=" + *value;
            }
        }
    }
    return MergeOptions(std::move(base), options, given);
}

}  // namespace

int RunRepack(const std::string& old, const BuildOptions& options,
              const std::vector<std::string>& given) {
    // A given level means every record is inflated and compressed again; without it the stored
    // segments are copied byte for byte.
    const bool recompress = Given(given, LEVEL_KEY);
    if (const int code = CheckLevel(options); code != EXIT_OK) {
        return code;
    }
    if (const int code = CheckSourceDateEpoch(); code != EXIT_OK) {
        return code;
    }
    // Parsed before the package is opened, so a bad --engine-version is refused without reading
    // it; it is applied after a new engine's file version, so it wins over that version.
    std::optional<EngineVersion> engineVersion;
    if (Given(given, ENGINE_VERSION_KEY)) {
        engineVersion.emplace();
        if (const int code = ParseEngineVersion(options.engineVersion, *engineVersion);
            code != EXIT_OK) {
            return code;
        }
    }
    if (const std::string problem = OutputProblem(options.output); !problem.empty()) {
        Refuse(options.output, problem);
        return EXIT_BAD_INPUT;
    }

    PackageFacts facts;
    FilePtr file = OpenPackage(old, facts);
    if (!file) {
        return EXIT_BAD_INPUT;
    }
    // A program built with its own --engine-version holds another than its engine's: not a fault.
    if (const auto faults = PackageFaults(file.get(), facts, false); !faults.empty()) {
        Refuse(old, "damaged, not repacked: " + faults.front() +
                        (faults.size() > 1 ? " (and " + std::to_string(faults.size() - 1) +
                                                 " more; ivpack verify lists them)"
                                           : ""));
        return EXIT_BAD_INPUT;
    }
    // The bytes before the first record, which the checks above found to be a PE image ending
    // where the first record begins.
    const Bytes oldLauncher = LauncherBytes(file.get(), facts);
    std::vector<PeResource> oldResources;
    std::string problem;
    if (!ReadPeResources(oldLauncher.data(), oldLauncher.size(), oldResources, problem)) {
        Refuse(old, "the launcher's resources cannot be read: " + problem);
        return EXIT_BAD_INPUT;
    }

    Bytes launcher;
    std::string launcherPath;
    if (const int code = LoadLauncher(options.launcher, launcher, launcherPath); code != EXIT_OK) {
        return code;
    }
    // Old's face goes on first and ApplyResources then replaces only the parts the options ask
    // for, so any part not asked for stays old's.
    if (const int code = CarryFace(launcher, oldResources, launcherPath); code != EXIT_OK) {
        return code;
    }
    if (const int code = ApplyResources(launcher, FaceOptions(oldLauncher, options, given));
        code != EXIT_OK) {
        return code;
    }

    // Copied whole, script name included; only its engine version can change below.
    PayloadHeader header = facts.header;
    // Used only when options.engine names a file; its time stamp and content then come from that
    // file.
    PayloadRecord engine{ENGINE_RECORD_NAME, 0, {}, {}};
    if (!options.engine.empty()) {
        auto content = ReadWholeFile(options.engine, problem);
        if (!content) {
            Refuse(options.engine, problem);
            return EXIT_BAD_INPUT;
        }
        // The new engine's own file version goes into the header, keeping the two in the agreement
        // verify checks.
        if (const int code = EngineFileVersion(options.engine, *content, header.engineVersion);
            code != EXIT_OK) {
            return code;
        }
        engine.timeStamp = TimeStampOf(options.engine);
        engine.content = std::move(*content);
    }
    if (engineVersion) {
        header.engineVersion = *engineVersion;
    }

    // Each record as it was, its compressed bytes copied unless they are to be made anew.
    std::vector<PayloadRecord> records;
    bool engineReplaced = false;
    for (const RecordFacts& r : facts.records) {
        // The launcher takes the first engine record; so does repack.
        if (!options.engine.empty() && !engineReplaced &&
            RecordNamesEqual(r.name, ENGINE_RECORD_NAME)) {
            records.push_back(std::move(engine));
            engineReplaced = true;
            continue;
        }
        PayloadRecord record{r.name, r.header.timeStamp, {}, {}};
        bool read = false;
        // InflateRecord succeeding with kept false means the content passed PACKAGE_SIZE_LIMIT and
        // was dropped, which counts as a failed read.
        if (recompress) {
            bool kept = false;
            read =
                InflateRecord(file.get(), r, PACKAGE_SIZE_LIMIT, record.content, kept, problem) &&
                kept;
        } else {
            // Copied from just past the record header for segmentLength bytes, the length
            // verification matched against the segment's stored length and tail.
            record.segment.resize(r.header.segmentLength);
            read = ReadAt(file.get(), std::uint64_t{r.offset} + RECORD_HEADER_SIZE,
                          record.segment.data(), record.segment.size());
        }
        if (!read) {
            Refuse(old, "cannot read record " + PrintableText(r.name, TextKind::AnsiBytes));
            return EXIT_BAD_INPUT;
        }
        records.push_back(std::move(record));
    }
    // Where build puts it: behind the script.
    if (!options.engine.empty() && !engineReplaced) {
        // Index 1 is just behind the first record; a package with no records takes the engine at
        // index 0. Example: records {script, lib} become {script, engine, lib}.
        records.insert(records.begin() + std::min<std::ptrdiff_t>(1, std::ssize(records)),
                       std::move(engine));
    }
    if (const int code =
            WritePackage(options.output, launcher, header, records, {options.level, 0});
        code != EXIT_OK) {
        return code;
    }
    // The old certificate is not part of what WritePackage is given, so the output carries no
    // signature.
    if (facts.payloadEnd.certificateSize != 0) {
        Warn(old, "its signature does not carry over: sign " + options.output);
    }
    return EXIT_OK;
}

}  // namespace ivpack
