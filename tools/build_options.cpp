#include "build_options.h"

#include <algorithm>
#include <string_view>

#include "pack_common.h"
#include "payload_format.h"
#include "version_resource.h"

namespace ivpack {

Addition ParseAddition(const std::string& text) {
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) {
        return {text, {}};
    }
    return {text.substr(0, eq), text.substr(eq + 1)};
}

std::string RecordNameOf(const Addition& addition) {
    return addition.name.empty() ? BaseName(addition.file) : addition.name;
}

const std::vector<BuildField>& BuildFields() {
    using K = FieldKind;
    using O = BuildOptions;
    static const std::vector<BuildField> fields = {
        {OUTPUT_KEY, "-o", K::Path, &O::output, "The packaged program to write",
         "The packaged program to write", "\"app.exe\""},
        {"launcher", "", K::Path, &O::launcher,
         "The launcher executable (default: the one installed with ivpack)",
         "The launcher executable (default: the one installed with ivpack)", "\"ivlaunch.exe\""},
        {SCRIPT_KEY, "", K::Path, &O::script,
         std::string("The compiled script (record ") + SCRIPT_RECORD_NAME + ")", "", "\"app.cod\""},
        {SCRIPT_NAME_KEY, "", K::Text, &O::scriptName,
         "File name the script is extracted under (default: its own)", "", "\"APP.COD\""},
        {"engine", "", K::Path, &O::engine,
         std::string("The engine library (record ") + ENGINE_RECORD_NAME + ")",
         "A new engine library in place of OLD's", "\"IVENGINE.DLL\""},
        {ENGINE_VERSION_KEY, "", K::Version, &O::engineVersion,
         "A.B.C.D instead of the engine's own file version",
         "A.B.C.D for the header block (default: the new engine's file version, else OLD's)",
         "\"3.2.0.0\""},
        {"add", "", K::Additions, nullptr, "A further record, FILE or FILE=NAME", "", ""},
        {LEVEL_KEY, "", K::Level, nullptr, "Deflate level 0-9 (default 9)",
         "Deflate level 0-9: compress every record anew (default: keep their compressed bytes)",
         "9"},
        {"icon", "", K::Path, &O::icon, "The program's icon, an .ico file",
         "The program's icon, an .ico file, in place of OLD's", "\"app.ico\""},
        {FILE_VERSION_KEY, "", K::Version, &O::fileVersion,
         "A.B.C.D for the version information (default: the product version)",
         "A.B.C.D for the version information (default: OLD's)", "\"1.0.0.0\""},
        {PRODUCT_VERSION_KEY, "", K::Version, &O::productVersion,
         "A.B.C.D for the version information (default: the file version)",
         "A.B.C.D for the version information (default: OLD's)", "\"1.0.0.0\""},
        {VERSION_STRING_KEY, "", K::VersionStrings, nullptr,
         "KEY=VALUE of the version information, e.g. CompanyName=...",
         "KEY=VALUE of the version information, in place of OLD's string of that key",
         "\"Example Ltd\""},
        {EXECUTION_LEVEL_KEY, "", K::Text, &O::executionLevel,
         "asInvoker, highestAvailable or requireAdministrator: a manifest in place of the "
         "launcher's (asInvoker); none: no manifest",
         "asInvoker, highestAvailable or requireAdministrator: a manifest in place of OLD's; "
         "none: no manifest",
         "\"asInvoker\""},
        {"manifest", "", K::Path, &O::manifest,
         "A whole application manifest file, in place of the launcher's",
         "A whole application manifest file, in place of OLD's", "\"app.manifest\""},
    };
    return fields;
}

bool Given(const std::vector<std::string>& given, const std::string& key) {
    return std::find(given.begin(), given.end(), key) != given.end();
}

BuildOptions MergeOptions(BuildOptions base, const BuildOptions& commandLine,
                          const std::vector<std::string>& given) {
    for (const BuildField& field : BuildFields()) {
        if (!Given(given, field.key)) {
            continue;
        }
        switch (field.kind) {
            case FieldKind::Text:
            case FieldKind::Version:
            case FieldKind::Path:
                base.*field.text = commandLine.*field.text;
                break;
            case FieldKind::Level:
                base.level = commandLine.level;
                break;
            case FieldKind::VersionStrings:
                for (const std::string& pair : commandLine.versionStrings) {
                    const std::string_view key = std::string_view(pair).substr(0, pair.find('='));
                    const auto same =
                        std::find_if(base.versionStrings.begin(), base.versionStrings.end(),
                                     [&](const std::string& old) {
                                         return SameVersionKey(
                                             std::string_view(old).substr(0, old.find('=')), key);
                                     });
                    if (same != base.versionStrings.end()) {
                        *same = pair;
                    } else {
                        base.versionStrings.push_back(pair);
                    }
                }
                break;
            case FieldKind::Additions:
                for (const Addition& addition : commandLine.additions) {
                    const std::string name = RecordNameOf(addition);
                    const auto same = std::find_if(
                        base.additions.begin(), base.additions.end(), [&](const Addition& old) {
                            return RecordNamesEqual(RecordNameOf(old), name);
                        });
                    if (same != base.additions.end()) {
                        *same = addition;
                    } else {
                        base.additions.push_back(addition);
                    }
                }
                break;
        }
    }
    return base;
}

}  // namespace ivpack
