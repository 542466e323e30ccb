// The fixture of the launch sequence's native tests: real packages and directories, the process
// services recorded (recording_process.h), and the launch's setup that each test hands
// RunLauncher. The tests are split by concern: the run's steps (launch_sequence_test.cpp),
// start-up, the trace, elevated runs, the engine cache and fault simulation.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine_cache.h"
#include "launcher.h"
#include "payload_writer.h"
#include "recording_process.h"
#include "startup.h"
#include "test_support.h"

namespace launch_testing {

using testing_support::Bytes;
namespace fs = std::filesystem;

inline const fs::path ENGINES = IVENGINE_DIR;

// The trace's words for a load by full path, and for the fallback.
inline constexpr char IMPORTS_BESIDE_ENGINE[] =
    "its imports from its folder and the system folder "
    "(LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)";
inline constexpr char IMPORTS_FIRST_BESIDE_ENGINE[] =
    "search flags refused, its imports from its folder first (LOAD_WITH_ALTERED_SEARCH_PATH)";

// A stand-in engine with a real version resource, of one variant.
inline fs::path Engine(const std::string& variant) {
    return ENGINES / variant / "IVENGINE.DLL";
}

inline const Bytes SCRIPT = testing_support::TextContent(3000, 21);
inline const Bytes ENGINE = testing_support::RandomContent(5000, 22);

struct Package {
    EngineVersion version{3, 2, 0, 0};
    std::string scriptName = "RUN.COD";
    bool withScript = true;
    bool withEngine = true;
};

class LaunchSequenceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(sys_);
        fs::create_directory(tmp_);
        settings_.watched = {sys_, tmp_};
        // The system's own system directory too, where the recorder refuses or races moves.
        settings_.systemDir = sys_.string();
        setup_.program = program_.string();
        setup_.systemDir = sys_.string();
        setup_.tempDir = tmp_.string();
        setup_.commandTail = "a b";
        // As start-up learns it from the recorder's token: a standard user's.
        setup_.elevated = false;
    }

    void Write(const Package& p) {
        PayloadHeader header;
        header.engineVersion = p.version;
        std::vector<PayloadRecord> records;
        if (p.withScript) {
            records.push_back({"SCRIPT.COD", 1600000000, SCRIPT});
        }
        if (p.withEngine) {
            records.push_back({"IVENGINE.DLL", 1600000000, ENGINE});
        }
        auto bytes = BuildPackage(Bytes(512, 0x4D), header, records);
        ASSERT_TRUE(bytes.has_value());
        // The writer refuses names without a NUL; the launcher must cope with them anyway.
        auto name = bytes->end() - static_cast<std::ptrdiff_t>(SCRIPT_NAME_FIELD_SIZE);
        std::fill(name, bytes->end(), 0);
        std::copy_n(p.scriptName.begin(), std::min(p.scriptName.size(), SCRIPT_NAME_FIELD_SIZE),
                    name);
        testing_support::WriteFileBytes(program_, *bytes);
    }

    std::int32_t Run() {
        recording::Reset(settings_);
        return RunLauncher(setup_);
    }

    const std::vector<std::string>& Events() const { return recording::Recorder().events; }

    std::string ScriptPath() const { return (tmp_ / "run0" / "RUN.COD").string(); }

    // A load by full path: the engine's imports from its folder and the system directory.
    std::string LoadInstalled() const {
        return "load " + (sys_ / "IVENGINE.DLL").string() + " flags 0x900";
    }

    std::string LoadPrivate() const {
        return "load " + (tmp_ / "run0" / "IVENGINE.DLL").string() + " flags 0x900";
    }

    enum class Installed { Nothing, Older, OlderReadOnly, NoVersion, Equal, Newer, Directory };

    // An empty system directory given the engine file of the case; returns its bytes.
    Bytes ResetSystemDir(Installed installed) {
        fs::remove_all(sys_);
        fs::create_directory(sys_);
        const fs::path file = sys_ / "IVENGINE.DLL";
        switch (installed) {
            case Installed::Nothing:
                return {};
            case Installed::Older:
                fs::copy_file(Engine("v3.1.65535.65535"), file);
                break;
            case Installed::OlderReadOnly:
                fs::copy_file(Engine("v3.1.65535.65535"), file);
                fs::permissions(
                    file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
                break;
            case Installed::NoVersion:
                testing_support::WriteFileBytes(file, Bytes{'t', 'e', 'x', 't'});
                break;
            case Installed::Equal:
                fs::copy_file(Engine("default"), file);
                break;
            case Installed::Newer:
                fs::copy_file(Engine("v3.3.0.0"), file);
                break;
            case Installed::Directory:
                fs::create_directory(file);
                return {};
        }
        return testing_support::ReadFileBytes(file);
    }

    Bytes InstalledBytes() const {
        const fs::path file = sys_ / "IVENGINE.DLL";
        return fs::is_regular_file(file) ? testing_support::ReadFileBytes(file) : Bytes{};
    }

    bool TempIsEmpty() const { return fs::is_empty(tmp_); }

    // Start-up's queries give the fixture's paths, as the ANSI queries would.
    void SetStartUpPaths() {
        settings_.modulePath = program_.string();
        settings_.moduleResult = static_cast<std::uint32_t>(settings_.modulePath.size());
        settings_.tempPath = tmp_.string();
        settings_.tempResult = static_cast<std::uint32_t>(settings_.tempPath.size());
        settings_.systemDir = sys_.string();
        settings_.systemResult = static_cast<std::uint32_t>(settings_.systemDir.size());
        settings_.commandLine = "prog.exe a b";
    }

    // The trace's lines from the byte at skip, without their ends; each must start with the
    // process and the time, which are cut off.
    std::vector<std::string> TraceLines(std::streamoff skip = 0) const {
        std::vector<std::string> lines;
        std::ifstream in(trace_, std::ios::binary);
        in.seekg(skip);
        const std::regex head(R"(\[4242 \+[0-9]+\.[0-9] ms\] (.*)\r)");
        std::string line;
        while (std::getline(in, line)) {
            std::smatch match;
            if (std::regex_match(line, match, head)) {
                lines.push_back(match[1]);
            } else {
                ADD_FAILURE() << "not a trace line: " << line;
            }
        }
        return lines;
    }

    testing_support::ScratchDir root_;
    fs::path sys_ = root_ / "sys";
    fs::path tmp_ = root_ / "tmp";
    fs::path program_ = root_ / "prog.exe";
    fs::path trace_ = root_ / "trace.txt";
    recording::Settings settings_;
    LaunchSetup setup_;
};

}  // namespace launch_testing
