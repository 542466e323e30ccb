// ivpack: builds packaged programs and looks inside them.
#include <CLI/CLI.hpp>

#include "build_options.h"
#include "pack_build.h"
#include "pack_common.h"
#include "pack_query.h"
#include "pack_repack.h"
#include "package_facts.h"
#include "project_file.h"

namespace {

// The options of build on a command (those repack takes, for repack), each --add into additions.
void AddBuildOptions(CLI::App& command, ivpack::BuildOptions& options,
                     std::vector<std::string>& additions, bool repack) {
    using ivpack::FieldKind;
    // One table drives build, init and repack; repack registers only the fields that have repack
    // help.
    for (const ivpack::BuildField& field : ivpack::BuildFields()) {
        if (repack && field.repackHelp.empty()) {
            continue;
        }
        // A field with short name "o" and key "output" gives "o,--output", which CLI11 reads as
        // both -o and --output; an empty short name gives "--output" alone.
        const std::string name =
            (*field.shortName != '\0' ? std::string(field.shortName) + "," : "") + "--" + field.key;
        const std::string& help = repack ? field.repackHelp : field.help;
        switch (field.kind) {
            case FieldKind::Text:
            case FieldKind::Version:
            case FieldKind::Path:
                // The member pointer field.text binds the option to that std::string member of
                // options, so CLI11 writes the parsed value straight into it.
                command.add_option(name, options.*field.text, help);
                break;
            case FieldKind::Level:
                command.add_option(name, options.level, help);
                break;
            case FieldKind::VersionStrings:
                command.add_option(name, options.versionStrings, help);
                break;
            case FieldKind::Additions:
                // --add values are kept as raw text here; TakeGiven parses them into records once
                // parsing is done.
                command.add_option(name, additions, help);
                break;
        }
    }
}

// The keys of the options given on the command, and its --add values as records.
std::vector<std::string> TakeGiven(const CLI::App& command, ivpack::BuildOptions& options,
                                   const std::vector<std::string>& additions) {
    // Called only after CLI11 has filled additions; each is appended to options.additions in the
    // order given.
    for (const std::string& addition : additions) {
        options.additions.push_back(ivpack::ParseAddition(addition));
    }
    std::vector<std::string> given;
    for (const ivpack::BuildField& field : ivpack::BuildFields()) {
        // get_option_no_throw returns null for a key this command never registered, as with fields
        // repack skips; count tells whether the option appeared on the command line, and only
        // those keys are returned.
        const CLI::Option* option = command.get_option_no_throw(std::string("--") + field.key);
        if (option != nullptr && option->count() > 0) {
            given.emplace_back(field.key);
        }
    }
    return given;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Builds Ilvarc packaged programs (launcher + script + engine) and inspects them.",
                 "ivpack"};
    // IVPACK_VERSION is pasted into the literal at compile time.
    app.set_version_flag("--version", "ivpack " IVPACK_VERSION);
    // Exactly one subcommand must be given; otherwise parse throws and the usage exit code is
    // returned.
    app.require_subcommand(1);

    // build, additions and project are shared by several subcommands; only one is ever parsed, so
    // they never mix.
    ivpack::BuildOptions build;
    std::vector<std::string> additions;
    std::string project;
    CLI::App* buildCommand = app.add_subcommand(
        "build",
        std::string("Write a packaged program, from the options given and a project file: ") +
            ivpack::DEFAULT_PROJECT_FILE + " here when no --script is given");
    buildCommand->add_option("--project", project,
                             "The project file, whose keys the options given override");
    AddBuildOptions(*buildCommand, build, additions, false);

    CLI::App* initCommand = app.add_subcommand(
        "init", std::string("Write a project file (") + ivpack::DEFAULT_PROJECT_FILE +
                    ") with every key, set from the options given");
    initCommand->add_option("--project", project, "The project file to write");
    AddBuildOptions(*initCommand, build, additions, false);

    std::string old;
    CLI::App* repackCommand = app.add_subcommand(
        "repack", "Write a packaged program anew on the current launcher, or with a new engine");
    repackCommand->add_option("OLD", old, "A packaged program")->required();
    AddBuildOptions(*repackCommand, build, additions, true);
    // --output, which AddBuildOptions registered, is required for repack only.
    repackCommand->get_option("--output")->required();

    std::vector<std::string> packages;
    bool json = false;
    CLI::App* listCommand = app.add_subcommand(
        "list", "Show the header block, the launcher and the records of each program");
    listCommand->add_option("FILE", packages, "Packaged programs")->required();
    listCommand->add_flag("--json", json, "Print JSON: an object, or an array for several FILEs");

    std::string package;
    CLI::App* verifyCommand = app.add_subcommand(
        "verify",
        "Decompress every record and check the layout; records stream through, only "
        "the engine is held in memory (at most " +
            std::to_string(ivpack::VERIFY_ENGINE_LIMIT >> 20) + " MiB) to read its version");
    verifyCommand->add_option("FILE", package, "A packaged program")->required();

    std::string name;
    std::string dest;
    CLI::App* extractCommand = app.add_subcommand(
        "extract", "Extract one record; DEST ending in a separator is a directory");
    extractCommand->add_option("FILE", package, "A packaged program")->required();
    extractCommand->add_option("NAME", name, "The record name")->required();
    extractCommand->add_option("DEST", dest, "File or directory to write")->required();

    CLI::App* versionCommand =
        app.add_subcommand("version", "Print a PE file's file version as A.B.C.D");
    versionCommand->add_option("FILE", package, "A PE file")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // app.exit prints the help, version or error; 0 for --help or --version maps to EXIT_OK,
        // anything else to EXIT_USAGE.
        const int code = app.exit(error);
        return code == 0 ? ivpack::EXIT_OK : ivpack::EXIT_USAGE;
    }
    // With exactly one subcommand parsed, the first branch that matches runs it.
    if (buildCommand->parsed()) {
        return ivpack::RunProjectBuild(build, project, TakeGiven(*buildCommand, build, additions));
    }
    if (initCommand->parsed()) {
        // Without --project, init writes the default project file name.
        return ivpack::RunInit(project.empty() ? ivpack::DEFAULT_PROJECT_FILE : project, build,
                               TakeGiven(*initCommand, build, additions));
    }
    if (repackCommand->parsed()) {
        return ivpack::RunRepack(old, build, TakeGiven(*repackCommand, build, additions));
    }
    if (listCommand->parsed()) {
        return ivpack::RunList(packages, json);
    }
    if (verifyCommand->parsed()) {
        return ivpack::RunVerify(package);
    }
    if (extractCommand->parsed()) {
        return ivpack::RunExtract(package, name, dest);
    }
    // Every other subcommand has been tested above, so only version reaches this line.
    return ivpack::RunVersion(package);
}
