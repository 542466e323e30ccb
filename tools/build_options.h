// What ivpack build is asked for, read by the build and by the resource step, and the options
// themselves, whose names the project file's keys share.
#pragma once

#include <string>
#include <vector>

namespace ivpack {

// A further record: a file, under a record name (empty: the file's base name).
struct Addition {
    std::string file;
    std::string name;
};

struct BuildOptions {
    std::string output;
    std::string launcher;
    std::string script;
    std::string scriptName;  // empty: the script's own file name
    std::string engine;      // empty: no engine record
    std::string engineVersion;
    std::vector<Addition> additions;
    int level = 9;
    // The packaged program's own resources; see pack_resources.h.
    std::string icon;
    std::string fileVersion;
    std::string productVersion;
    std::vector<std::string> versionStrings;  // KEY=VALUE
    std::string executionLevel;
    std::string manifest;
};

// FILE or FILE=NAME, as --add takes it.
Addition ParseAddition(const std::string& text);
// The record name an addition gets.
std::string RecordNameOf(const Addition& addition);

// The names of the options that the commands look at one by one, which are also keys of the
// project file.
inline constexpr char OUTPUT_KEY[] = "output";
inline constexpr char SCRIPT_KEY[] = "script";
inline constexpr char SCRIPT_NAME_KEY[] = "script-name";
inline constexpr char ENGINE_VERSION_KEY[] = "engine-version";
inline constexpr char LEVEL_KEY[] = "level";
inline constexpr char FILE_VERSION_KEY[] = "file-version";
inline constexpr char PRODUCT_VERSION_KEY[] = "product-version";
inline constexpr char VERSION_STRING_KEY[] = "version-string";
inline constexpr char EXECUTION_LEVEL_KEY[] = "execution-level";

// What an option of build takes.
enum class FieldKind {
    Text,
    Version,         // A.B.C.D
    Path,            // a file; in a project file, a relative one starts at the file's folder
    Level,           // the one number
    VersionStrings,  // KEY=VALUE, once per option; a table in a project file
    Additions,       // FILE[=NAME], once per option; an array of tables in a project file
};

// An option of build, by its long name without "--", which is also its key in a project file.
struct BuildField {
    const char* key;
    const char* shortName;  // "-o", or empty
    FieldKind kind;
    std::string BuildOptions::*text;  // Text and Path only
    std::string help;
    std::string repackHelp;  // empty: repack takes no such option
    const char* example;     // a value in TOML, for ivpack init's commented keys
};
// In the order --help shows them.
const std::vector<BuildField>& BuildFields();

// Whether the option of that key was given.
bool Given(const std::vector<std::string>& given, const std::string& key);

// The command line's options over base's (a project file's, or an old program's): each option
// given replaces base's; a --version-string replaces base's string of the same key and an --add
// base's record of the same name, and the others are added.
BuildOptions MergeOptions(BuildOptions base, const BuildOptions& commandLine,
                          const std::vector<std::string>& given);

}  // namespace ivpack
