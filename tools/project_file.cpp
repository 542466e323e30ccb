/*
 * Reads a TOML project file into BuildOptions, runs build from the file merged with the command
 * line, and writes a fresh project file for init. ReadProjectFile parses the whole file with
 * toml++. ProjectReader then walks the root table, matching each key to a BuildField through
 * ProjectKey and checking each value by the field's kind. It keeps only the problem at the
 * earliest source position, so Report prints one line whatever order the tables are walked in.
 * RunProjectBuild reads a file only when one is named or no script is given, and it requires
 * output and script after merging. RunInit renders every field through InitText, writing given
 * keys and commenting out the rest, and moves a temporary file into place without replacing
 * anything.
 */
#include "project_file.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <system_error>

#include "file_status.h"
#include "manifest_resource.h"
#include "pack_build.h"
#include "pack_common.h"
#include "path.h"
#include "payload_format.h"
#include "version_resource.h"

namespace ivpack {
namespace {

constexpr char VERSION_STRINGS_KEY[] = "version-strings";
constexpr char ADD_FILE_KEY[] = "file";
constexpr char ADD_NAME_KEY[] = "name";
constexpr char NO_MANIFEST[] = "none";

// Text for a message, passed through PrintableText as UTF-8 and set in double quotes.
std::string Quoted(const std::string& text) {
    return "\"" + PrintableText(text, TextKind::Utf8) + "\"";
}

// What the problems of one project file are told by: the first in the file's order.
class ProjectReader {
  public:
    explicit ProjectReader(const std::string& path) : path_(path), folder_(DirectoryPrefix(path)) {}

    // Checks every root key even after a fault, so the earliest problem in the file wins. A value
    // is written into options only when it passes its check, so options may be partly filled when
    // Report later refuses.
    void Read(const toml::table& root, BuildOptions& options) {
        for (const auto& [key, node] : root) {
            const std::string name(key.str());
            const BuildField* field = nullptr;
            // No break: should two fields share a project key, the last one matched is used.
            for (const BuildField& candidate : BuildFields()) {
                if (name == ProjectKey(candidate)) {
                    field = &candidate;
                }
            }
            if (field == nullptr) {
                Fail(key.source(), "unknown key " + Quoted(name));
                continue;
            }
            switch (field->kind) {
                case FieldKind::Text:
                case FieldKind::Version:
                case FieldKind::Path:
                    // Text, Version and Path fields share one string member reached through the
                    // field's pointer to member, and they differ only in Value's checks.
                    if (const auto value = Value(*field, node)) {
                        options.*field->text = *value;
                    }
                    break;
                case FieldKind::Level:
                    // Only a TOML integer from 0 to 9 passes. level = 12 is refused as "… not 12",
                    // and a string is refused by its type name.
                    if (const auto level = node.as_integer();
                        level == nullptr || level->get() < 0 || level->get() > 9) {
                        Fail(node.source(), name + " wants a number from 0 to 9, not " +
                                                (level == nullptr ? TypeName(node)
                                                                  : std::to_string(level->get())));
                    } else {
                        options.level = static_cast<int>(level->get());
                    }
                    break;
                case FieldKind::VersionStrings:
                    ReadVersionStrings(node, options.versionStrings);
                    break;
                case FieldKind::Additions:
                    ReadAdditions(node, options.additions);
                    break;
            }
        }
    }

    // Prints the first problem found; false when there was none.
    bool Report() const {
        // One line, "PATH:LINE:COLUMN" then the problem, or nothing when every key passed.
        if (!problem_) {
            return false;
        }
        Refuse(path_ + ":" + std::to_string(problem_->at.line) + ":" +
                   std::to_string(problem_->at.column),
               problem_->what);
        return true;
    }

  private:
    struct Problem {
        toml::source_position at;
        std::string what;
    };

    // Builds the type's name with its article: a streamed type name whose text starts with 'a' or
    // 'i' gets "an", any other gets "a".
    static std::string TypeName(const toml::node& node) {
        std::ostringstream name;
        name << node.type();
        return "a" + std::string(name.str()[0] == 'a' || name.str()[0] == 'i' ? "n " : " ") +
               name.str();
    }

    // Keeps the fault whose region begins first. At an equal position the one recorded first
    // stays, so later faults never replace an earlier one in the file.
    void Fail(const toml::source_region& where, std::string what) {
        if (!problem_ || where.begin < problem_->at) {
            problem_ = Problem{where.begin, std::move(what)};
        }
    }

    // The node's string, or a fault naming its actual type and nullopt.
    std::optional<std::string> Text(const toml::node& node, const std::string& key) {
        const auto* text = node.as_string();
        if (text == nullptr) {
            Fail(node.source(), key + " wants a string, not " + TypeName(node));
            return std::nullopt;
        }
        return text->get();
    }

    // A file named in the project: from the project's folder unless rooted; one to read must be
    // there.
    std::optional<std::string> File(const toml::node& node, const std::string& key, bool read) {
        // A non-string or empty value is refused before any path is built.
        auto path = Text(node, key);
        if (!path) {
            return std::nullopt;
        }
        if (path->empty()) {
            Fail(node.source(), key + " is empty");
            return std::nullopt;
        }
        // A relative path is joined to the project file's folder, not the current one, so the file
        // builds the same from anywhere.
        if (!IsRootedPath(*path)) {
            path = folder_ + *path;
        }
        // A path that is only written, such as output, needs no existing file.
        if (!read) {
            return path;
        }
        // Only a regular file passes; a missing file or folder, anything else, or a kind that
        // cannot be told each gets its own message.
        switch (KindOfPath(path->c_str())) {
            case PathKind::RegularFile:
                return path;
            case PathKind::Missing:
            case PathKind::NoFolder:
                Fail(node.source(),
                     key + ": no such file: " + PrintableText(*path, TextKind::Utf8));
                break;
            case PathKind::Other:
                Fail(node.source(),
                     key + ": " + PrintableText(*path, TextKind::Utf8) + " " + NOT_A_REGULAR_FILE);
                break;
            case PathKind::Unknown:
                Fail(node.source(),
                     key + ": cannot tell what it is: " + PrintableText(*path, TextKind::Utf8));
                break;
        }
        return std::nullopt;
    }

    // One value, checked as build would check it.
    std::optional<std::string> Value(const BuildField& field, const toml::node& node) {
        const std::string key = field.key;
        if (field.kind == FieldKind::Path) {
            // Every path field must name an existing file except output, which build creates.
            return File(node, key, key != OUTPUT_KEY);
        }
        const auto text = Text(node, key);
        if (!text) {
            return std::nullopt;
        }
        std::string problem;
        std::string manifest;
        // The checks run in this order, and only the first one failing is reported for this value.
        if (text->empty()) {
            problem = key + " is empty";
        } else if (field.kind == FieldKind::Version && !ParseVersionQuad(*text)) {
            problem = key + " is not A.B.C.D with parts 0 to 65535";
        } else if (key == EXECUTION_LEVEL_KEY && *text != NO_MANIFEST &&
                   !BuildManifest(*text, manifest)) {
            problem = key + " is not asInvoker, highestAvailable, requireAdministrator or none";
        } else if (key == SCRIPT_NAME_KEY) {
            // ScriptNameProblem returns an empty string when the name is acceptable, else the
            // fault to append.
            if (const std::string fault = ScriptNameProblem(*text); !fault.empty()) {
                problem = key + " " + Quoted(*text) + " " + fault;
            }
        }
        if (!problem.empty()) {
            Fail(node.source(), problem);
            return std::nullopt;
        }
        return text;
    }

    // Version strings are kept as "KEY=VALUE" in options, split later at the first "=", so a key
    // holding "=" or an empty key could not survive that round trip.
    void ReadVersionStrings(const toml::node& node, std::vector<std::string>& strings) {
        const auto* table = node.as_table();
        if (table == nullptr) {
            Fail(node.source(), std::string(VERSION_STRINGS_KEY) +
                                    " wants a table of KEY = \"VALUE\", not " + TypeName(node));
            return;
        }
        std::vector<std::string> keys;
        for (const auto& [key, value] : *table) {
            const std::string name(key.str());
            if (name.empty() || name.find('=') != std::string::npos) {
                Fail(key.source(), "a version string's key must be neither empty nor hold \"=\"");
                continue;
            }
            for (const std::string& other : keys) {
                // Compared through SameVersionKey against every earlier key; the duplicate is
                // still kept, since the recorded fault already makes the read fail.
                if (SameVersionKey(other, name)) {
                    Fail(key.source(), "version string " + Quoted(name) + " given twice, as " +
                                           Quoted(other) + " too");
                }
            }
            keys.push_back(name);
            if (const auto text = Text(value, "version string " + Quoted(name))) {
                strings.push_back(name + "=" + *text);
            }
        }
    }

    // add must be an array of tables, one per [[add]]. Each table needs file and may give name.
    void ReadAdditions(const toml::node& node, std::vector<Addition>& additions) {
        const auto* array = node.as_array();
        if (array == nullptr) {
            Fail(node.source(), "add wants [[add]] tables of file and name, not " + TypeName(node));
            return;
        }
        for (const toml::node& element : *array) {
            const auto* table = element.as_table();
            if (table == nullptr) {
                Fail(element.source(),
                     "add wants [[add]] tables of file and name, not " + TypeName(element));
                continue;
            }
            Addition addition;
            bool complete = true;
            for (const auto& [key, value] : *table) {
                const std::string name(key.str());
                if (name == ADD_FILE_KEY) {
                    // The file must exist now, resolved from the project's folder like any other
                    // path.
                    const auto file = File(value, "add's file", true);
                    complete = complete && file.has_value();
                    addition.file = file.value_or("");
                } else if (name == ADD_NAME_KEY) {
                    const auto text = Text(value, "add's name");
                    const std::string problem =
                        text ? NameProblem(*text, RECORD_NAME_FIELD_SIZE) : std::string();
                    if (!problem.empty()) {
                        Fail(value.source(), "add's name " + Quoted(*text) + " " + problem);
                    }
                    complete = complete && text && problem.empty();
                    addition.name = text.value_or("");
                } else {
                    Fail(key.source(), "unknown key " + Quoted(name) + " in [[add]]");
                }
            }
            // An addition is kept only when it has a file and every value in it passed. A missing
            // name leaves addition.name empty.
            if (table->get(ADD_FILE_KEY) == nullptr) {
                Fail(element.source(), "[[add]] without a file");
            } else if (complete) {
                additions.push_back(addition);
            }
        }
    }

    std::string path_;
    std::string folder_;
    std::optional<Problem> problem_;
};

// A string in TOML, escaped as the library writes one.
std::string TomlString(const std::string& text) {
    std::ostringstream out;
    out << toml::value<std::string>(text);
    return out.str();
}

// A key in TOML: bare when it may be, else quoted.
std::string TomlKey(const std::string& key) {
    const bool bare = !key.empty() && key.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "abcdefghijklmnopqrstuvwxyz"
                                          "0123456789_-") == std::string::npos;
    return bare ? key : TomlString(key);
}

// A path given on init's command line, which starts at the current folder, as the project file
// in folder names it.
std::string FromProjectFolder(const std::string& folder, const std::string& path) {
    // An empty folder means the project file sits in the current folder, so the path already
    // starts where the file's paths start.
    if (folder.empty() || IsRootedPath(path)) {
        return path;
    }
    namespace fs = std::filesystem;
    std::error_code error;
    // Both paths are made absolute and normalized so "./a/../b" compares as "b". With folder
    // "proj/", "proj/game.lua" becomes "game.lua" and "data/x" becomes "../data/x".
    const fs::path absolute = fs::absolute(path, error).lexically_normal();
    const fs::path base = fs::absolute(folder, error).lexically_normal();
    if (error) {
        return path;
    }
    const fs::path relative = absolute.lexically_relative(base);
    // With forward slashes, which every host takes: the same file from ivpack on any host.
    return (relative.empty() ? absolute : relative).generic_string();
}

// Text as comment lines of at most COMMENT_WIDTH characters, broken at blanks.
std::string Comment(const std::string& text) {
    constexpr std::size_t COMMENT_WIDTH = 78;
    std::string out;
    std::string line = "#";
    std::size_t at = 0;
    // Greedy wrap. A word goes on a new "#" line when appending " word" would pass COMMENT_WIDTH,
    // unless the line is still bare, so an overlong word stands alone. Empty text gives "#\n".
    while (at < text.size()) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        const std::string word = text.substr(at, end - at);
        if (line.size() > 1 && line.size() + 1 + word.size() > COMMENT_WIDTH) {
            out += line + "\n";
            line = "#";
        }
        line += " " + word;
        at = end + 1;
    }
    return out + line + "\n";
}

std::string InitText(const std::string& folder, const BuildOptions& options,
                     const std::vector<std::string>& given) {
    std::string text = Comment(
        "The build of one packaged program: `ivpack build` in this folder reads it, or `ivpack "
        "build --project FILE` from anywhere. Each key is the option of build of the same name; "
        "the options given to build win over the keys here. Paths are relative to this file's "
        "folder.");
    std::string lists;
    for (const BuildField& field : BuildFields()) {
        const std::string key = field.key;
        // Given decides by option key whether the command line set this option; only then is its
        // value written, otherwise the field's example is written commented out.
        const bool set = Given(given, key);
        const std::string lead = "\n" + Comment(field.help);
        switch (field.kind) {
            case FieldKind::Text:
            case FieldKind::Version:
                text += lead +
                        (set ? key + " = " + TomlString(options.*field.text)
                             : "# " + key + " = " + field.example) +
                        "\n";
                break;
            case FieldKind::Path:
                text +=
                    lead +
                    (set ? key + " = " + TomlString(FromProjectFolder(folder, options.*field.text))
                         : "# " + key + " = " + field.example) +
                    "\n";
                break;
            case FieldKind::Level:
                text += lead +
                        (set ? key + " = " + std::to_string(options.level)
                             : "# " + key + " = " + field.example) +
                        "\n";
                break;
            case FieldKind::VersionStrings:
                lists +=
                    "\n# The version information's strings, KEY = \"VALUE\": CompanyName,\n"
                    "# ProductName, FileDescription, LegalCopyright or any other.\n";
                if (!set) {
                    // The section uses VERSION_STRINGS_KEY, the name ProjectKey gives this field,
                    // so the written file reads back as the same table.
                    lists += "# [" + std::string(VERSION_STRINGS_KEY) +
                             "]\n# CompanyName = " + field.example + "\n";
                    break;
                }
                lists += "[" + std::string(VERSION_STRINGS_KEY) + "]\n";
                for (const std::string& pair : options.versionStrings) {
                    // Split at the first "=", so "A=b=c" gives key A and value "b=c"; a pair with
                    // no "=" gets an empty value.
                    const std::size_t eq = pair.find('=');
                    lists += TomlKey(pair.substr(0, eq)) + " = " +
                             TomlString(eq == std::string::npos ? "" : pair.substr(eq + 1)) + "\n";
                }
                break;
            case FieldKind::Additions:
                lists +=
                    "\n# Further records, one [[add]] each: a file, and its record name\n"
                    "# (default: the file's name).\n";
                if (!set) {
                    lists += "# [[" + key + "]]\n# file = \"data.bin\"\n# name = \"DATA.BIN\"\n";
                    break;
                }
                for (const Addition& addition : options.additions) {
                    lists += "[[" + key +
                             "]]\nfile = " + TomlString(FromProjectFolder(folder, addition.file)) +
                             "\n";
                    // An empty record name is left out, so reading back keeps the default.
                    if (!addition.name.empty()) {
                        lists += "name = " + TomlString(addition.name) + "\n";
                    }
                }
                break;
        }
    }
    // The tables last: every key after a table's header would be the table's.
    return text + lists;
}

}  // namespace

const char* ProjectKey(const BuildField& field) {
    // Version strings are read as one table under "version-strings"; every other field uses its
    // option key.
    return field.kind == FieldKind::VersionStrings ? VERSION_STRINGS_KEY : field.key;
}

int ReadProjectFile(const std::string& path, BuildOptions& options) {
    std::string problem;
    // Any read failure is refused with the reason ReadWholeFile gives, as a usage error.
    const auto bytes = ReadWholeFile(path, problem, "the project file");
    if (!bytes) {
        Refuse(path, problem);
        return EXIT_USAGE;
    }
    toml::table root;
    try {
        root = toml::parse(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
            std::string_view(path));
    } catch (const toml::parse_error& error) {
        // A syntax error is reported at its own line and column, in the same form as the reader's
        // problems.
        Refuse(path + ":" + std::to_string(error.source().begin.line) + ":" +
                   std::to_string(error.source().begin.column),
               std::string(error.description()));
        return EXIT_USAGE;
    }
    ProjectReader reader(path);
    reader.Read(root, options);
    // Options are filled even when a problem is found, so callers use them only on EXIT_OK.
    return reader.Report() ? EXIT_USAGE : EXIT_OK;
}

int RunProjectBuild(const BuildOptions& commandLine, const std::string& project,
                    const std::vector<std::string>& given) {
    BuildOptions options = commandLine;
    // With a project named, or with no script on the command line, a project file is read: the
    // named one, or the default one in the current folder.
    if (!project.empty() || commandLine.script.empty()) {
        const std::string path = project.empty() ? DEFAULT_PROJECT_FILE : project;
        // Only the default file gets this hint when missing. A named file that is missing, or a
        // default path that is not a file, is refused by ReadProjectFile instead.
        if (project.empty() && KindOfPath(path.c_str()) == PathKind::Missing) {
            Refuse(path,
                   "no such project file here, and no --script given (ivpack init writes "
                   "a project file)");
            return EXIT_USAGE;
        }
        BuildOptions file;
        if (const int code = ReadProjectFile(path, file); code != EXIT_OK) {
            return code;
        }
        // The file's keys form the base, and the options given on the command line are laid over
        // them.
        options = MergeOptions(std::move(file), commandLine, given);
    }
    // Checked after merging, so either source may supply output and script; the refusal names the
    // option's flag.
    for (const auto& [value, key] : {std::pair{&options.output, std::string(OUTPUT_KEY)},
                                     std::pair{&options.script, std::string(SCRIPT_KEY)}}) {
        if (value->empty()) {
            Refuse("--" + key,
                   "missing: give the option, or the key " + key + " in a project file");
            return EXIT_USAGE;
        }
    }
    return RunBuild(options);
}

int RunInit(const std::string& path, const BuildOptions& options,
            const std::vector<std::string>& given) {
    // Anything already at path, of whatever kind, stops init before any file is made.
    if (KindOfPath(path.c_str()) != PathKind::Missing) {
        Refuse(path, "exists already: not written over");
        return EXIT_BAD_INPUT;
    }
    const std::string text = InitText(DirectoryPrefix(path), options, given);
    std::string tempPath;
    // The temporary file is made in the target's folder, so the final move stays in one folder.
    std::FILE* file = CreateTempFileIn(DirectoryPrefix(path), tempPath);
    if (file == nullptr) {
        Refuse(path, "cannot create a file in its directory");
        return EXIT_BAD_INPUT;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const bool closed = std::fclose(file) == 0;
    bool existed = false;
    // The no-replace move refuses a file that appeared meanwhile, reported as existing. On any
    // failure the temporary file is removed.
    if (!written || !closed || !MoveFileNoReplace(tempPath.c_str(), path.c_str(), existed)) {
        RemoveFile(tempPath.c_str());
        Refuse(path, existed ? "exists already: not written over" : "cannot write");
        return EXIT_BAD_INPUT;
    }
    std::printf("%s written: build with ivpack build%s\n", path.c_str(),
                path == DEFAULT_PROJECT_FILE ? "" : (" --project " + path).c_str());
    return EXIT_OK;
}

}  // namespace ivpack
