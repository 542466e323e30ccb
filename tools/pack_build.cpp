#include "pack_build.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "default_launcher.h"
#include "file_status.h"
#include "pack_common.h"
#include "pack_resources.h"
#include "path.h"
#include "payload_writer.h"
#include "pe_image.h"

namespace ivpack {
namespace {

// SOURCE_DATE_EPOCH makes builds reproducible; otherwise each input's modification time.
std::optional<std::uint32_t> SourceDateEpoch() {
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [next, error] = std::from_chars(text, end, value);
    if (error != std::errc() || next != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::uint32_t TimeStampOf(const std::string& path) {
    if (const auto epoch = SourceDateEpoch()) {
        return *epoch;
    }
    FileStatus status;
    if (!GetFileStatus(path.c_str(), status) || status.lastModifiedTime <= 0 ||
        status.lastModifiedTime > 0xFFFFFFFF) {
        return 0;
    }
    return static_cast<std::uint32_t>(status.lastModifiedTime);
}

int CheckSourceDateEpoch() {
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
        epoch != nullptr && *epoch != '\0' && !SourceDateEpoch()) {
        Refuse("SOURCE_DATE_EPOCH", "is not a number of seconds below 2^32");
        return EXIT_BAD_INPUT;
    }
    return EXIT_OK;
}

int CheckLevel(const BuildOptions& options) {
    if (options.level < 0 || options.level > 9) {
        Refuse(options.output, "--level must be 0 to 9");
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

int LoadLauncher(const std::string& named, Bytes& launcher, std::string& path) {
    path = named;
    if (path.empty()) {
        path = FindDefaultLauncher();
        if (path.empty()) {
            Refuse("ivlaunch.exe", "no launcher installed with ivpack; name one with --launcher");
            return EXIT_USAGE;
        }
        std::printf("launcher: %s (installed with ivpack)\n", path.c_str());
    }
    std::string problem;
    auto bytes = ReadWholeFile(path, problem, "the launcher");
    if (!bytes) {
        Refuse(path, problem);
        return EXIT_BAD_INPUT;
    }
    launcher = std::move(*bytes);
    // The first-record offset is the launcher's size after this.
    if (bool removed = false; RemoveCertificateTable(launcher, removed) && removed) {
        Warn(path, "signature removed: it would not cover the payload; sign the packaged program");
    }
    return EXIT_OK;
}

int ParseEngineVersion(const std::string& text, EngineVersion& version) {
    const auto parsed = ParseVersionQuad(text);
    if (!parsed) {
        Refuse(text, "--engine-version is not A.B.C.D with parts up to 65535");
        return EXIT_USAGE;
    }
    version = *parsed;
    return EXIT_OK;
}

int EngineFileVersion(const std::string& path, const Bytes& engine, EngineVersion& version) {
    const auto own = PeFileVersion(engine);
    if (!own) {
        Refuse(path, "the engine is not a PE file");
        return EXIT_BAD_INPUT;
    }
    version = *own;
    return EXIT_OK;
}

int WritePackage(const std::string& output, const Bytes& launcher, const PayloadHeader& header,
                 const std::vector<PayloadRecord>& records, const DeflateSettings& settings) {
    auto package = BuildPackage(launcher, header, records, settings);
    if (!package) {
        Refuse(output, "too large: the package would reach 2 GiB");
        return EXIT_BAD_INPUT;
    }
    // Signing tools and some scanners check it; a launcher that is no PE image has none.
    static_cast<void>(WritePeChecksum(*package));
    std::string problem;
    if (!WriteFileAtomically(output, *package, problem)) {
        Refuse(output, problem);
        return EXIT_BAD_INPUT;
    }
    return EXIT_OK;
}

namespace {

struct Input {
    std::string path;
    std::string recordName;
};

// What build packs, in the order of the records: the script, the engine, the additions.
std::vector<Input> InputsOf(const BuildOptions& options) {
    std::vector<Input> inputs = {{options.script, SCRIPT_RECORD_NAME}};
    if (!options.engine.empty()) {
        inputs.push_back({options.engine, ENGINE_RECORD_NAME});
    }
    for (const Addition& addition : options.additions) {
        inputs.push_back({addition.file, RecordNameOf(addition)});
    }
    return inputs;
}

// A record name that no field holds, or one given twice, is refused: EXIT_OK, or the refusal's
// exit code, which it prints.
int CheckRecordNames(const std::vector<Input>& inputs) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string problem = NameProblem(inputs[i].recordName, RECORD_NAME_FIELD_SIZE);
        if (!problem.empty()) {
            Refuse(inputs[i].path, "record name \"" + inputs[i].recordName + "\" " + problem);
            return EXIT_BAD_INPUT;
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (RecordNamesEqual(inputs[i].recordName, inputs[j].recordName)) {
                Refuse(inputs[i].path, "duplicate record name \"" + inputs[i].recordName + "\"");
                return EXIT_BAD_INPUT;
            }
        }
    }
    return EXIT_OK;
}

// Each input as a record, refused when it cannot be read or would make a package of
// launcherSize bytes reach 2 GiB: EXIT_OK, or the refusal's exit code, which it prints.
int ReadRecords(const std::vector<Input>& inputs, std::size_t launcherSize,
                std::vector<PayloadRecord>& records) {
    for (const Input& input : inputs) {
        std::string problem;
        auto content = ReadWholeFile(input.path, problem);
        if (!content) {
            Refuse(input.path, problem);
            return EXIT_BAD_INPUT;
        }
        if (content->size() + launcherSize >= PACKAGE_SIZE_LIMIT) {
            Refuse(input.path, "too large: the package would reach 2 GiB");
            return EXIT_BAD_INPUT;
        }
        records.push_back({input.recordName, TimeStampOf(input.path), std::move(*content)});
    }
    return EXIT_OK;
}

// The header block's engine version: --engine-version when given, else the file version of the
// engine record's content, else 0.0.0.0. The engine must be a PE file either way. EXIT_OK, or
// the refusal's exit code, which it prints.
int EngineVersionOf(const BuildOptions& options, const std::vector<PayloadRecord>& records,
                    EngineVersion& version) {
    version = EngineVersion{};
    if (!options.engineVersion.empty()) {
        if (const int code = ParseEngineVersion(options.engineVersion, version); code != EXIT_OK) {
            return code;
        }
    }
    if (options.engine.empty()) {
        return EXIT_OK;
    }
    // With --engine, the one record of the engine's name is the engine (names are unique).
    const auto engine =
        std::find_if(records.begin(), records.end(), [](const PayloadRecord& record) {
            return RecordNamesEqual(record.name, ENGINE_RECORD_NAME);
        });
    EngineVersion own;
    if (const int code = EngineFileVersion(options.engine, engine->content, own); code != EXIT_OK) {
        return code;
    }
    if (options.engineVersion.empty()) {
        version = own;
    }
    return EXIT_OK;
}

}  // namespace

int RunBuild(const BuildOptions& options) {
    if (const int code = CheckLevel(options); code != EXIT_OK) {
        return code;
    }
    if (const int code = CheckSourceDateEpoch(); code != EXIT_OK) {
        return code;
    }
    const std::vector<Input> inputs = InputsOf(options);
    if (const int code = CheckRecordNames(inputs); code != EXIT_OK) {
        return code;
    }
    const std::string scriptName =
        options.scriptName.empty() ? BaseName(options.script) : options.scriptName;
    // The launcher refuses what this refuses: a package with such a name could never run.
    if (const std::string problem = ScriptNameProblem(scriptName); !problem.empty()) {
        Refuse(options.script,
               "script file name \"" + PrintableText(scriptName, TextKind::Utf8) + "\" " + problem);
        return EXIT_BAD_INPUT;
    }
    if (const std::string problem = OutputProblem(options.output); !problem.empty()) {
        Refuse(options.output, problem);
        return EXIT_BAD_INPUT;
    }

    Bytes launcher;
    std::string launcherPath;
    if (const int code = LoadLauncher(options.launcher, launcher, launcherPath); code != EXIT_OK) {
        return code;
    }
    if (const int code = ApplyResources(launcher, options); code != EXIT_OK) {
        return code;
    }
    std::vector<PayloadRecord> records;
    if (const int code = ReadRecords(inputs, launcher.size(), records); code != EXIT_OK) {
        return code;
    }

    PayloadHeader header;
    SetFieldText(header.scriptName.data(), header.scriptName.size(), scriptName);
    if (const int code = EngineVersionOf(options, records, header.engineVersion); code != EXIT_OK) {
        return code;
    }
    if (header.engineVersion == EngineVersion{}) {
        Warn(options.output, "engine version 0.0.0.0: the embedded engine will never be installed");
    }
    return WritePackage(options.output, launcher, header, records, {options.level, 0});
}

}  // namespace ivpack
