// ivpack as users run it: build, list, verify, extract, version, and every refusal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "file_status.h"
#include "manifest_cases.h"
#include "payload_format.h"
#include "pe_bytes.h"
#include "pe_version.h"
#include "resource_tree.h"
#include "script_name_cases.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;

// These paths come from the build as preprocessor definitions; nothing in this file defines them.
const std::string IVPACK = IVPACK_PATH;
const std::string ENGINES = IVENGINE_DIR;
const std::string PE_SAMPLES = IVENGINE_SAMPLE_DIR;

// exitCode stays -1 when popen fails, or when the command ends without a normal exit, for example
// by a signal.
struct Result {
    int exitCode = -1;
    std::string output;  // stdout and stderr together
};

// popen hands the line to the shell, so the command may use quoting, $(...) substitution and
// VAR=value prefixes. The appended 2>&1 puts stderr into the same output. Reading stops at end of
// stream, and pclose then waits for the exit status.
Result RunCommand(const std::string& commandLine) {
    Result result;
    const std::string command = commandLine + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buffer{};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.output.append(buffer.data(), got);
    }
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The environment text goes in front of the program. "SOURCE_DATE_EPOCH=1234567890" sets that
// variable for this one command, and "timeout -s KILL 300" wraps the command. Only the program
// path is single-quoted: arguments pass to the shell as written, so callers quote what needs it.
Result RunIvpack(const std::string& arguments, const std::string& environment = "",
                 const std::string& program = IVPACK) {
    return RunCommand(environment + " '" + program + "' " + arguments);
}

std::string Engine(const std::string& variant) {
    return ENGINES + "/" + variant + "/IVENGINE.DLL";
}

// One shell word.
std::string ShellQuoted(const std::string& text) {
    // Each quote inside the text becomes '\'' (close, escaped quote, reopen). For example, it's
    // becomes 'it'\''s', which the shell reads back as one word.
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

class IvpackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Any PE file serves as the launcher here.
        fs::copy_file(Engine("v4.0.0.0"), launcher_);
        // 20000 bytes of text compress well, which TheCommandLineWinsOverTheFile relies on. The
        // 7000 bytes of random content are the extra record's data.
        testing_support::WriteFileBytes(script_, testing_support::TextContent(20000, 31));
        testing_support::WriteFileBytes(extra_, testing_support::RandomContent(7000, 32));
        FileStatus status;
        ASSERT_TRUE(GetFileStatus(script_.c_str(), status));
        // The script's fixed modified time is what list's timeStamp and the extracted copy's time
        // are checked against.
        status.lastModifiedTime = 1500000000;
        ASSERT_TRUE(SetFileStatus(script_.c_str(), status));
    }

    // Builds with the default engine and any further options. A failure is recorded with the
    // output, but the output is still returned.
    std::string Build(const std::string& extra = "", const std::string& env = "") {
        const Result r = RunIvpack("build -o " + out_ + " --launcher " + launcher_ + " --script " +
                                       script_ + " --engine " + Engine("default") + " " + extra,
                                   env);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return r.output;
    }

    testing_support::ScratchDir dir_;
    // These initializers use dir_, so dir_ must stay declared before them: members are initialized
    // in declaration order.
    std::string launcher_ = (dir_ / "ivlaunch.exe").string();
    std::string script_ = (dir_ / "hello.ivs").string();
    std::string extra_ = (dir_ / "data.bin").string();
    std::string out_ = (dir_ / "prog.exe").string();
};

TEST_F(IvpackTest, RoundTrip) {
    // The extra record is stored as DATA.BIN, and the script under the name RUN.COD, while its
    // record keeps the name SCRIPT.COD.
    Build("--add " + extra_ + "=DATA.BIN --script-name RUN.COD");
    const Result list = RunIvpack("list --json " + out_);
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_NE(list.output.find("\"engineVersion\": \"3.2.0.0\""), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("\"scriptName\": \"RUN.COD\""), std::string::npos);
    EXPECT_NE(list.output.find("\"name\": \"SCRIPT.COD\""), std::string::npos);
    EXPECT_NE(list.output.find("\"timeStamp\": 1500000000"), std::string::npos);
    EXPECT_NE(list.output.find("\"name\": \"DATA.BIN\", \"offset\""), std::string::npos);
    EXPECT_EQ(RunIvpack("verify " + out_).exitCode, 0);

    const fs::path into = dir_ / "out";
    fs::create_directory(into);
    // The lowercase "data.bin" still finds DATA.BIN, and the file lands in the folder under the
    // record's stored name. That is why DATA.BIN is read back below.
    for (const auto& [name, source] : {std::pair{"SCRIPT.COD", script_},
                                       {"data.bin", extra_},
                                       {"IVENGINE.DLL", Engine("default")}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(RunIvpack("extract " + out_ + " " + name + " " + into.string() + "/").exitCode,
                  0);
    }
    EXPECT_EQ(testing_support::ReadFileBytes(into / "SCRIPT.COD"),
              testing_support::ReadFileBytes(script_));
    EXPECT_EQ(testing_support::ReadFileBytes(into / "DATA.BIN"),
              testing_support::ReadFileBytes(extra_));
    EXPECT_EQ(testing_support::ReadFileBytes(into / "IVENGINE.DLL"),
              testing_support::ReadFileBytes(Engine("default")));
    FileStatus status;
    // Extraction restores the modified time recorded from the script, 1500000000.
    ASSERT_TRUE(GetFileStatus((into / "SCRIPT.COD").c_str(), status));
    EXPECT_EQ(status.lastModifiedTime, 1500000000);
}

TEST_F(IvpackTest, SameInputsGiveTheSameBytes) {
    // With SOURCE_DATE_EPOCH set, two builds must match byte for byte. The time stamp list shows
    // is then that value, not the script's own 1500000000.
    Build("", "SOURCE_DATE_EPOCH=1234567890");
    const Bytes first = testing_support::ReadFileBytes(out_);
    Build("", "SOURCE_DATE_EPOCH=1234567890");
    EXPECT_EQ(testing_support::ReadFileBytes(out_), first);
    EXPECT_NE(RunIvpack("list --json " + out_).output.find("\"timeStamp\": 1234567890"),
              std::string::npos);
}

TEST_F(IvpackTest, EngineVersionFromTheEngineOrTheOverride) {
    struct Case {
        std::string variant;
        std::string override;
        std::string expected;
    };
    const Case cases[] = {
        {"default", "", "3.2.0.0"},
        {"v32767.65535.65535.65535", "", "32767.65535.65535.65535"},
        {"product-newer", "", "3.2.0.0"},
        {"default", "1.2.3.4", "1.2.3.4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant + " " + c.override);
        const Result r = RunIvpack("build -o " + out_ + " --launcher " + launcher_ + " --script " +
                                   script_ + " --engine " + Engine(c.variant) +
                                   (c.override.empty() ? "" : " --engine-version " + c.override));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(RunIvpack("list " + out_).output.find("engine version: " + c.expected),
                  std::string::npos);
        // version reads the engine file itself, so the override in the last case does not change
        // it.
        EXPECT_EQ(RunIvpack("version " + Engine(c.variant)).output,
                  c.variant == "default" || c.variant == "product-newer"
                      ? "3.2.0.0\n"
                      : "32767.65535.65535.65535\n");
    }
    // With no engine at all the build still succeeds, but warns that none will be installed.
    const Result noEngine =
        RunIvpack("build -o " + out_ + " --launcher " + launcher_ + " --script " + script_);
    EXPECT_EQ(noEngine.exitCode, 0);
    EXPECT_NE(noEngine.output.find("will never be installed"), std::string::npos);
}

// list and version show the version that Windows shows: from the block of the language its
// version services choose, read wherever the root's key ends, whatever key or signature the
// block holds. The stand-in launcher's block is damaged in place.
TEST_F(IvpackTest, ListAndVersionShowTheVersionWindowsShows) {
    // A sample DLL that carries version blocks in two languages.
    const std::string twoLanguages = PE_SAMPLES + "/i686-w64-mingw32/two-languages.dll";
    struct Case {
        const char* what;
        std::string source;
        std::size_t at;  // offset in the version block of the 16-bit field set to value
        std::uint16_t value;
        std::string expected;
    };
    const Case cases[] = {
        {"as built", launcher_, 0, 0, "4.0.0.0"},
        {"another root key", launcher_, 6, 'X', "4.0.0.0"},
        {"no fixed-info signature", launcher_, 40, 0, "4.0.0.0"},
        {"German before English (US)", twoLanguages, 0, 0, "2.2.2.2"},
    };
    // Each case overwrites this one launcher file with its possibly altered image.
    const std::string launcher = (dir_ / "face.exe").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image = testing_support::ReadFileBytes(c.source);
        std::size_t block = 0;
        std::size_t length = 0;
        ASSERT_TRUE(FindPeVersionResource(image.data(), image.size(), block, length));
        // at == 0 leaves the image as read. Offset 6 is where the root key's first UTF-16
        // character begins, after the three 16-bit fields of the block header. Offset 40 is the
        // fixed info's signature: 6 + 16 × 2 bytes of key and terminator = 38, rounded up to 40.
        if (c.at != 0) {
            pe::Put16(image.data() + block + c.at, c.value);
        }
        testing_support::WriteFileBytes(launcher, image);
        // Built without --engine or new resources, so the version shown can only be the launcher's
        // own.
        const Result built =
            RunIvpack("build -o " + out_ + " --launcher " + launcher + " --script " + script_);
        ASSERT_EQ(built.exitCode, 0) << built.output;
        EXPECT_EQ(RunIvpack("version " + out_).output, c.expected + "\n");
        const Result list = RunIvpack("list " + out_);
        EXPECT_NE(list.output.find("file version: " + c.expected + "\n"), std::string::npos)
            << list.output;
        const Result json = RunIvpack("list --json " + out_);
        EXPECT_NE(json.output.find("\"fileVersion\": \"" + c.expected + "\""), std::string::npos)
            << json.output;
    }
}

// Every refusal must leave neither the output nor a file starting with "~iv" in the scratch
// folder. Usage errors (a bad version, no subcommand, an unknown option) exit 2, and faults in the
// inputs exit 1.
TEST_F(IvpackTest, RefusesBadInputAndLeavesNoOutput) {
    const std::string base = "build -o " + out_ + " --launcher " + launcher_ + " --script ";
    // 32 bytes, one more than the 31 that a record name may have.
    const std::string longName(32, 'N');
    struct Case {
        const char* what;
        std::string arguments;
        int exitCode;
        std::string message;
    };
    // The shell strips the single quotes in 'a\b', so ivpack gets a name holding a backslash.
    // "script.cod" collides with the script's own SCRIPT.COD record, so record names are compared
    // without regard to case. An empty message matches any output, so the last two cases check
    // only the exit code.
    const Case cases[] = {
        {"missing script", base + (dir_ / "missing.ivs").string(), 1, "cannot read"},
        {"missing launcher",
         "build -o " + out_ + " --launcher " + (dir_ / "none.exe").string() + " --script " +
             script_,
         1, "cannot read the launcher"},
        {"record name too long", base + script_ + " --add " + extra_ + "=" + longName, 1,
         "longer than 31 bytes"},
        {"record name with a separator", base + script_ + " --add " + extra_ + "='a\\b'", 1,
         "path separator"},
        {"script name too long", base + script_ + " --script-name " + std::string(256, 'S'), 1,
         "longer than 128 bytes"},
        {"script name with a separator", base + script_ + " --script-name ../x", 1,
         "path separator"},
        {"duplicate record", base + script_ + " --add " + extra_ + "=script.cod", 1,
         "duplicate record name"},
        {"engine no PE file", base + script_ + " --engine " + extra_, 1, "not a PE file"},
        {"bad version", base + script_ + " --engine-version 1.2.3", 2, "A.B.C.D"},
        {"output in a folder that does not exist",
         "build -o " + (dir_ / "no-such-dir" / "p.exe").string() + " --launcher " + launcher_ +
             " --script " + script_,
         1, "its folder does not exist"},
        {"output below a regular file",
         "build -o " + script_ + "/p.exe --launcher " + launcher_ + " --script " + script_, 1,
         "its folder does not exist"},
        {"no subcommand", "", 2, ""},
        {"unknown option", "build --frobnicate", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = RunIvpack(c.arguments);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(out_));
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            EXPECT_EQ(entry.path().filename().string().rfind("~iv", 0), std::string::npos);
        }
    }
    // A file with no payload is refused for list as well.
    const Result notPackage = RunIvpack("list " + script_);
    EXPECT_EQ(notPackage.exitCode, 1);
    EXPECT_NE(notPackage.output.find("not a packaged program"), std::string::npos);
}

// Without --launcher, build takes the launcher installed with ivpack, found from ivpack's own
// file, and names it; with none there it refuses.
TEST_F(IvpackTest, BuildTakesTheLauncherInstalledWithIt) {
    struct Case {
        const char* what;
        fs::path program;   // where ivpack is copied to
        fs::path launcher;  // where a launcher lies, or empty
    };
    // Two layouts are tried: a prefix with bin/ivpack and share/ilvarc/ivlaunch.exe, and ivpack
    // with the launcher in the same folder.
    const fs::path prefix = dir_ / "prefix";
    const Case cases[] = {
        {"installed", prefix / "bin" / "ivpack", prefix / "share" / "ilvarc" / "ivlaunch.exe"},
        {"beside it", dir_ / "zip" / "ivpack", dir_ / "zip" / "ivlaunch.exe"},
        {"none", dir_ / "bare" / "bin" / "ivpack", {}},
    };
    const std::string arguments = "build -o " + out_ + " --script " + script_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(c.program.parent_path());
        fs::copy_file(IVPACK, c.program);
        if (!c.launcher.empty()) {
            fs::create_directories(c.launcher.parent_path());
            fs::copy_file(launcher_, c.launcher);
        }
        // Cleared before each case, so no case's output check sees a file left by the one before.
        fs::remove(out_);
        // The copied ivpack is run instead of the one at IVPACK, so its own location decides which
        // launcher it finds. The fixed time stamp lets the two builds below be compared byte for
        // byte.
        const Result r = RunIvpack(arguments, "SOURCE_DATE_EPOCH=1", c.program.string());
        if (c.launcher.empty()) {
            EXPECT_EQ(r.exitCode, 2) << r.output;
            EXPECT_NE(r.output.find("no launcher installed with ivpack"), std::string::npos);
            EXPECT_FALSE(fs::exists(out_));
            continue;
        }
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("launcher: " + c.launcher.string()), std::string::npos) << r.output;
        // The same package as with that launcher named.
        const std::string named = (dir_ / "named.exe").string();
        EXPECT_EQ(RunIvpack("build -o " + named + " --script " + script_ + " --launcher " +
                                c.launcher.string(),
                            "SOURCE_DATE_EPOCH=1")
                      .exitCode,
                  0);
        EXPECT_EQ(testing_support::ReadFileBytes(out_), testing_support::ReadFileBytes(named));
    }
}

// verify names a damaged segment's fault as the launcher's trace does: which value of the tail
// does not match and both values, or data that end before the tail.
TEST_F(IvpackTest, VerifyNamesTheFault) {
    Build();
    const Bytes good = testing_support::ReadFileBytes(out_);
    // The record count's byte lies in the trailer, which ends the file: PAYLOAD_END_SIZE back from
    // the end, then TRAILER_RECORD_COUNT_OFFSET forward.
    const std::size_t count = good.size() - PAYLOAD_END_SIZE + TRAILER_RECORD_COUNT_OFFSET;
    struct Case {
        const char* what;
        Bytes bytes;
        std::string message;
    };
    // The script's segment tail lies just before the engine record's header.
    const std::size_t first = pe::Get32(good.data() + good.size() - PAYLOAD_END_SIZE + 8);
    // The 32-bit value 8 bytes into the trailer is used as the first record's offset. The next
    // record begins after that header and the segment length the header stores.
    const std::size_t second =
        first + RECORD_HEADER_SIZE + pe::Get32(good.data() + first + RECORD_SEGMENT_LENGTH_OFFSET);
    // The tail holds the CRC-32 in its first four bytes and the size in the next four.
    const std::size_t scriptTail = second - SEGMENT_TAIL_SIZE;
    const std::uint32_t crcStored = pe::Get32(good.data() + scriptTail);
    const std::uint32_t sizeStored = pe::Get32(good.data() + scriptTail + 4);
    Bytes crc = good;
    // Only the CRC's first byte is flipped. The expected stored value crcStored ^ 0x01 takes that
    // byte as the low one.
    crc[scriptTail] ^= 0x01;
    Bytes size = good;
    pe::Put32(size.data() + scriptTail + 4, sizeStored + 1);
    // Builds the exact line that verify is expected to print, with both values in hexadecimal.
    const auto mismatch = [](const char* what, std::uint32_t stored, std::uint32_t computed) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "record 0 (SCRIPT.COD): damaged record: %s mismatch, "
                      "stored 0x%X, computed 0x%X",
                      what, stored, computed);
        return std::string(text);
    };
    // The engine's tail once more behind it, both counted by its lengths: the data end 8 bytes
    // before the tail that the stored length puts at the segment's end.
    Bytes secondTail = good;
    // Both the copy and the insertion point are taken at the end of the records, just before the
    // trailer, so the inserted bytes become part of the last record.
    const auto recordsEnd = static_cast<std::ptrdiff_t>(good.size() - PAYLOAD_END_SIZE);
    secondTail.insert(secondTail.begin() + recordsEnd, good.begin() + recordsEnd - 8,
                      good.begin() + recordsEnd);
    // Grows both the header's segment length and the 32-bit length at the start of the segment by
    // one tail's size, so the record spans the inserted copy.
    for (const std::size_t lengthAt :
         {second + RECORD_SEGMENT_LENGTH_OFFSET, second + RECORD_HEADER_SIZE}) {
        pe::Put32(secondTail.data() + lengthAt,
                  pe::Get32(secondTail.data() + lengthAt) + SEGMENT_TAIL_SIZE);
    }
    // The last 1000 bytes, which fall in the engine's data, are dropped, and the intact trailer is
    // put back. The fault then shows in the last record, which is why the expected message names
    // IVENGINE.DLL.
    Bytes cut(good.begin(), good.end() - 1000);
    cut.insert(cut.end(), good.end() - static_cast<std::ptrdiff_t>(PAYLOAD_END_SIZE), good.end());
    Bytes wrongCount = good;
    // Build packs two records, the script and the engine, so a count of 1 leaves the second record
    // where the trailer ought to begin.
    wrongCount[count] = 1;
    const Case cases[] = {
        {"flipped CRC bit", crc, mismatch("CRC-32", crcStored ^ 0x01, crcStored)},
        {"tail size one too large", size, mismatch("size", sizeStored + 1, sizeStored)},
        {"data that end before the tail", secondTail,
         "record 1 (IVENGINE.DLL): damaged record: its compressed data end before its tail"},
        {"cut file", cut, "IVENGINE.DLL"},
        {"wrong record count", wrongCount, "do not end where the trailer begins"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::WriteFileBytes(out_, c.bytes);
        const Result r = RunIvpack("verify " + out_);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}

// The launcher's rule: build refuses a name that no run could extract, in one line and with
// nothing written; verify names it in a package made otherwise.
TEST_F(IvpackTest, ScriptNameRuleSharedWithTheLauncher) {
    // The shared cases, plus the limit on both sides: 128 bytes is accepted and 129 refused.
    std::vector<script_name_cases::Case> cases(std::begin(script_name_cases::CASES),
                                               std::end(script_name_cases::CASES));
    cases.push_back({"the longest name allowed", std::string(128, 'N'), true});
    cases.push_back({"one byte more", std::string(129, 'N'), false});
    const std::string build = "build -o " + out_ + " --launcher " + launcher_ + " --script " +
                              script_ + " --engine " + Engine("default") + " --script-name ";
    for (const script_name_cases::Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Quoted as one shell word, since some names in the shared cases hold characters the shell
        // would read.
        const Result built = RunIvpack(build + ShellQuoted(c.name));
        if (c.accepted) {
            EXPECT_EQ(built.exitCode, 0) << built.output;
            EXPECT_EQ(RunIvpack("verify " + out_).exitCode, 0);
        } else {
            EXPECT_EQ(built.exitCode, 1) << built.output;
            EXPECT_NE(built.output.find("script file name"), std::string::npos) << built.output;
            // The refusal is exactly one line.
            EXPECT_EQ(std::count(built.output.begin(), built.output.end(), '\n'), 1);
            EXPECT_FALSE(fs::exists(out_));
            ASSERT_EQ(RunIvpack(build + "RUN.COD").exitCode, 0);
            // A valid build whose name is then replaced in the file, so verify meets a name that
            // build itself would never write.
            testing_support::SetScriptName(out_, c.name);
            const Result verify = RunIvpack("verify " + out_);
            EXPECT_EQ(verify.exitCode, 1) << verify.output;
            EXPECT_NE(verify.output.find("no run extracts it"), std::string::npos) << verify.output;
        }
        fs::remove(out_);
    }
}

// --- hostile packages and inputs ---

// A reader without bounds would run for days on some of these; killed, the case fails.
const std::string HANG_GUARD = "timeout -s KILL 300";

// Crafted launchers and an icon that cost a careless reader days or gigabytes (written by
// make_hostile_inputs.py): each ends at once in one line naming the fault and exit 1, with
// nothing written.
TEST_F(IvpackTest, HostileInputsEndInARefusal) {
    // The crafted inputs are written into a fresh folder by the Python helper. Each build also
    // asks for a new file version, execution level or icon: as the loop further down shows, a
    // launcher packed without new resources is not read.
    const fs::path inputs = dir_ / "hostile";
    const Result made =
        RunCommand(std::string(IVTEST_PYTHON) + " " + IVTEST_MAKE_HOSTILE + " " + inputs.string());
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const auto input = [&inputs](const char* name) { return (inputs / name).string(); };
    const std::string build = "build -o " + out_ + " --script " + script_ + " --launcher ";
    struct Case {
        const char* what;
        std::string arguments;
        std::string message;
    };
    const Case cases[] = {
        {"directories sharing children",
         build + input("tree-shared-children.exe") + " --file-version 1.0.0.0",
         "its resources cannot be read: a resource directory is reached twice"},
        {"one long name for every type",
         build + input("tree-long-names.exe") + " --file-version 1.0.0.0", "more work"},
        {"resource section at the file's start",
         build + input("raw-at-zero.exe") + " --file-version 1.0.0.0", "overlap the headers"},
        {"headers inside the resource section",
         build + input("headers-in-section.exe") + " --execution-level asInvoker",
         "overlap the headers"},
        {"a directory of 65536 entries",
         build + input("many-types.exe") + " --execution-level asInvoker",
         "more than 65535 entries"},
        {"icon images sharing one bitmap",
         build + launcher_ + " --icon " + input("overlapping.ico"), "add up to more than the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every run is wrapped in the kill timeout, so a run that hangs ends instead of holding up
        // the suite.
        const Result r = RunIvpack(c.arguments, HANG_GUARD);
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        // Exactly one line: the refusal must come at once, not after a stream of partial output.
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        EXPECT_FALSE(fs::exists(out_));
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            EXPECT_EQ(entry.path().filename().string().rfind("~iv", 0), std::string::npos);
        }
    }

    // Packed without new resources, such a launcher is not read; list shows all else and fails.
    for (const char* launcher : {"tree-shared-children.exe", "tree-long-names.exe"}) {
        SCOPED_TRACE(launcher);
        // The same launcher packs without trouble when nothing asks for its resources.
        ASSERT_EQ(RunIvpack(build + input(launcher)).exitCode, 0);
        for (const char* format : {"", "--json "}) {
            // Both the text and the JSON form are checked. Each must fail with exit 1 and still
            // show the records.
            const Result r = RunIvpack(std::string("list ") + format + out_, HANG_GUARD);
            EXPECT_EQ(r.exitCode, 1) << r.output;
            EXPECT_NE(r.output.find("the launcher's resources cannot be read"), std::string::npos)
                << r.output;
            EXPECT_NE(r.output.find("SCRIPT.COD"), std::string::npos) << r.output;
        }
        fs::remove(out_);
    }
}

// What ivpack writes goes only over a regular file: a device, FIFO or directory in the output's
// place is refused in one line, and stays what it was.
void ExpectOutputsRefused(const std::string& build, const std::string& package,
                          const fs::path& node) {
    // symlink_status reads the node itself, not what a link points to, so a node that is replaced
    // or followed shows up as a change of type.
    const auto kind = [&node]() { return fs::symlink_status(node).type(); };
    const fs::file_type before = kind();
    const fs::path folder = node.parent_path() / "into";
    fs::create_directory(folder);
    // Put in the folder under the name the record extracts to, the node is what extract into that
    // folder would write over.
    fs::rename(node, folder / "SCRIPT.COD");
    const Result intoFolder =
        RunIvpack("extract " + package + " SCRIPT.COD " + folder.string() + "/", HANG_GUARD);
    EXPECT_EQ(intoFolder.exitCode, 1) << intoFolder.output;
    EXPECT_EQ(fs::symlink_status(folder / "SCRIPT.COD").type(), before);
    // Moved back before the next runs, which name the node by its own path.
    fs::rename(folder / "SCRIPT.COD", node);
    EXPECT_TRUE(fs::is_empty(folder));  // no new file left beside it
    // Both ways a path reaches ivpack are tried: as the build's output, and as extract's target
    // file.
    for (const std::string& arguments :
         {build + " -o " + node.string(), "extract " + package + " SCRIPT.COD " + node.string()}) {
        SCOPED_TRACE(arguments);
        const Result r = RunIvpack(arguments, HANG_GUARD);
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find("is not a regular file"), std::string::npos) << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        EXPECT_EQ(kind(), before);
    }
    for (const auto& entry : fs::directory_iterator(node.parent_path())) {
        EXPECT_EQ(entry.path().filename().string().rfind("~iv", 0), std::string::npos);
    }
}

TEST_F(IvpackTest, OutputsOnlyOverRegularFiles) {
    const std::string build = "build --launcher " + launcher_ + " --script " + script_;
    const std::string package = (dir_ / "package.exe").string();
    ASSERT_EQ(RunIvpack(build + " -o " + package).exitCode, 0);
    const fs::path nodes = dir_ / "nodes";
    fs::create_directory(nodes);
    {
        SCOPED_TRACE("FIFO");
        // A FIFO opened for writing would block until a reader came, so it must be refused before
        // it is opened.
        ASSERT_EQ(mkfifo((nodes / "fifo").c_str(), 0666), 0);
        ExpectOutputsRefused(build, package, nodes / "fifo");
    }
    {
        SCOPED_TRACE("directory");
        fs::create_directory(nodes / "dir");
        ExpectOutputsRefused(build, package, nodes / "dir");
    }
}

// As root, in CI or a container, "-o /dev/null" once put a regular file in the device's place.
TEST_F(IvpackTest, CharacterDeviceOutputsAreRefusedAsRoot) {
    // geteuid, not getuid: what matters is the rights the process runs with.
    if (geteuid() != 0) {
        GTEST_SKIP() << "making a character device needs root";
    }
    const std::string build = "build --launcher " + launcher_ + " --script " + script_;
    const std::string package = (dir_ / "package.exe").string();
    ASSERT_EQ(RunIvpack(build + " -o " + package).exitCode, 0);
    const fs::path nodes = dir_ / "nodes";
    fs::create_directory(nodes);
    // The numbers of /dev/null.
    ASSERT_EQ(mknod((nodes / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    // Named null, like the device it copies.
    ExpectOutputsRefused(build, package, nodes / "null");
}

// Inputs come only from regular files, their size checked before they are read: a FIFO would
// wait for ever, /dev/zero never ends (its memory bound: ivpack_memory_test.sh). version says
// when a file holds no version to print.
TEST_F(IvpackTest, InputsOnlyFromRegularFiles) {
    // A FIFO as an input would block a read until a writer came.
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const fs::path zero = dir_ / "zero";
    // A symbolic link, so the path looks like an ordinary file name but leads to a device that
    // never ends.
    fs::create_symlink("/dev/zero", zero);
    const std::string package = (dir_ / "package.exe").string();
    ASSERT_EQ(RunIvpack("build --launcher " + launcher_ + " --script " + script_ + " -o " + package)
                  .exitCode,
              0);
    const std::string build = "build -o " + out_ + " --script-name RUN.COD";
    struct Case {
        const char* what;
        std::string arguments;
        std::string message;
    };
    std::vector<Case> cases;
    // Each of the two nodes is tried in every place an input can take: script, launcher, engine,
    // icon, and the file that version, list, verify and extract read.
    for (const fs::path& input : {fifo, zero}) {
        const std::string path = input.string();
        cases.push_back({"script", build + " --launcher " + launcher_ + " --script " + path,
                         "is not a regular file"});
        cases.push_back({"launcher", build + " --launcher " + path + " --script " + script_,
                         "the launcher is not a regular file"});
        cases.push_back(
            {"engine",
             build + " --launcher " + launcher_ + " --script " + script_ + " --engine " + path,
             "is not a regular file"});
        cases.push_back(
            {"icon",
             build + " --launcher " + launcher_ + " --script " + script_ + " --icon " + path,
             "the icon is not a regular file"});
        cases.push_back({"version", "version " + path, "is not a regular file"});
        cases.push_back({"list", "list " + path, "is not a regular file"});
        cases.push_back({"verify", "verify " + path, "is not a regular file"});
        cases.push_back({"extract", "extract " + path + " SCRIPT.COD " + (dir_ / "x").string(),
                         "is not a regular file"});
    }
    // Two regular files that version cannot use: one that is no PE file at all, and a PE file with
    // no version resource.
    cases.push_back({"version of a text file", "version " + script_, "not a PE file"});
    cases.push_back({"version of a PE file without one",
                     "version " + PE_SAMPLES + "/i686-w64-mingw32/no-version.dll",
                     "without a version resource"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + (": " + c.arguments));
        // 20 seconds is enough for a refusal. A read that blocked or ran on without end is killed,
        // and the expectations below then fail.
        const Result r = RunIvpack(c.arguments, "timeout -s KILL 20");
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        EXPECT_FALSE(fs::exists(out_));
        // x is extract's target, and it must not be created either.
        EXPECT_FALSE(fs::exists(dir_ / "x"));
    }
    // The FIFO is still a FIFO, so no input path wrote over it.
    EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
}

// Names and strings from a package reach the terminal with their control characters escaped,
// in list, verify and JSON alike.
TEST_F(IvpackTest, ControlCharactersFromThePackageAreEscaped) {
    // Inside the double-quoted option, the shell's $(printf ...) puts raw ESC and BEL bytes into
    // the record name, and ESC plus the bytes C2 9B into Comments. XXXXRUN.COD has the same 11
    // bytes as the name SetScriptName writes below.
    const Result built =
        RunIvpack("build -o " + out_ + " --launcher " + launcher_ + " --script " + script_ +
                  " --script-name XXXXRUN.COD --add " + extra_ +
                  "=$(printf '\033]0;owned\007X') --version-string \"Comments=$(printf "
                  "'\033[31mred\302\233')\" --version-string 'InternalName=C:\\dir'");
    ASSERT_EQ(built.exitCode, 0) << built.output;
    // ivpack writes no such script name, but a package may come from anywhere.
    testing_support::SetScriptName(out_, "\033[2JRUN.COD");

    // Text output shows control bytes and bytes above 0x7F as \xNN, and doubles a backslash. That
    // way, C:\dir prints as C:\\dir.
    const Result list = RunIvpack("list " + out_);
    EXPECT_EQ(list.exitCode, 0) << list.output;
    for (const char* expected : {"script file name: \\x1b[2JRUN.COD\n", "  \\x1b]0;owned\\x07X ",
                                 "version string: Comments=\\x1b[31mred\\xc2\\x9b\n",
                                 "version string: InternalName=C:\\\\dir\n"}) {
        EXPECT_NE(list.output.find(expected), std::string::npos) << expected << "\n" << list.output;
    }
    const Result json = RunIvpack("list --json " + out_);
    EXPECT_EQ(json.exitCode, 0) << json.output;
    for (const char* expected :
         {"\"scriptName\": \"\\u001b[2JRUN.COD\"", "\"name\": \"\\u001b]0;owned\\u0007X\"",
          "\"Comments\": \"\\u001b[31mred\\u009b\""}) {
        EXPECT_NE(json.output.find(expected), std::string::npos) << expected << "\n" << json.output;
    }

    // A flipped CRC bit in the second record's tail makes verify name that record.
    Bytes bytes = testing_support::ReadFileBytes(out_);
    // Record 1 is the added record whose name holds control characters (no engine was packed), so
    // verify's fault line must escape that name too.
    bytes[testing_support::LayoutOf(bytes).tails[1]] ^= 0x01;
    testing_support::WriteFileBytes(out_, bytes);
    const Result verify = RunIvpack("verify " + out_);
    EXPECT_EQ(verify.exitCode, 1);
    EXPECT_NE(verify.output.find("record 1 (\\x1b]0;owned\\x07X)"), std::string::npos)
        << verify.output;

    // No raw ESC or BEL may reach the terminal from any of the three outputs.
    for (const Result* r : {&list, &json, &verify}) {
        EXPECT_EQ(r->output.find('\x1b'), std::string::npos) << r->output;
        EXPECT_EQ(r->output.find('\x07'), std::string::npos) << r->output;
    }
}

// --- the packaged program's resources ---

// One image of an .ico file as its directory describes it, read here independently of ivpack.
struct IcoImage {
    // Width and height are stored in one byte each in the directory, where 0 stands for 256, so
    // they are kept here as unsigned.
    unsigned width = 0;
    unsigned height = 0;
    unsigned bitCount = 0;
    Bytes data;
    bool operator==(const IcoImage& o) const {
        return width == o.width && height == o.height && bitCount == o.bitCount && data == o.data;
    }
};

// An .ico file starts with a 6-byte header whose bytes 4–5 hold the image count, low byte first. A
// 16-byte entry per image follows, giving size at 8 and offset at 12. Entries beyond the file's
// end are not read. An image lying outside the file empties the whole result, so any comparison
// with it fails.
std::vector<IcoImage> ReadIco(const Bytes& file) {
    std::vector<IcoImage> images;
    if (file.size() < 6) {
        return images;
    }
    const std::size_t count = file[4] | (std::size_t{file[5]} << 8);
    for (std::size_t i = 0; i < count && 6 + 16 * (i + 1) <= file.size(); ++i) {
        const std::uint8_t* entry = file.data() + 6 + 16 * i;
        const std::size_t size = pe::Get32(entry + 8);
        const std::size_t offset = pe::Get32(entry + 12);
        // Tests offset first, so file.size() - offset cannot wrap around below zero.
        if (offset > file.size() || size > file.size() - offset) {
            return {};
        }
        images.push_back({entry[0] == 0 ? 256u : entry[0], entry[1] == 0 ? 256u : entry[1],
                          static_cast<unsigned>(entry[6] | (entry[7] << 8)),
                          Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                                file.begin() + static_cast<std::ptrdiff_t>(offset + size))});
    }
    return images;
}

class IvpackResourcesTest : public IvpackTest {
  protected:
    // The manifest file starts out empty, which is what the "empty manifest" refusal case packs.
    void SetUp() override {
        IvpackTest::SetUp();
        // icotool turns the smaller PNGs into DIBs and keeps the 256-pixel one as PNG.
        const Result made = RunCommand(std::string(IVTEST_PYTHON) + " " + IVTEST_MAKE_ICONS +
                                       " --sizes 16,32,48,256 --variant 3 " + icon_);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        testing_support::WriteFileBytes(manifest_, {});
    }

    // Single quotes keep spaces, double quotes and the UTF-8 text together as one shell word each.
    // "Private Build=x=y" splits at the first "=", giving the value x=y. Comments= gives an empty
    // value. 65535 is the largest version part accepted.
    std::string AllOptions() const {
        return "--icon " + icon_ +
               " --file-version 1.2.3.4 --product-version 5.6.7.65535"
               " --version-string 'CompanyName=Example \"Ltd\"'"
               " --version-string 'FileDescription=Gr\xc3\xbc\xc3\x9f"
               "e, \xe2\x82\xac'"
               " --version-string ProductName=Hello --version-string 'LegalCopyright=(c) 2026'"
               " --version-string InternalName=hello --version-string Comments="
               " --version-string 'Private Build=x=y' --execution-level requireAdministrator";
    }

    std::string icon_ = (dir_ / "app.ico").string();
    std::string manifest_ = (dir_ / "app.manifest").string();
};

TEST_F(IvpackResourcesTest, ToolsOfTheFieldReadWhatWasWritten) {
    Build(AllOptions());
    EXPECT_EQ(RunIvpack("verify " + out_).exitCode, 0);
    EXPECT_EQ(RunIvpack("version " + out_).output, "1.2.3.4\n");

    const Result json = RunIvpack("list --json " + out_);
    ASSERT_EQ(json.exitCode, 0);
    for (const char* expected : {
             "\"fileVersion\": \"1.2.3.4\", \"productVersion\": \"5.6.7.65535\"",
             "\"CompanyName\": \"Example \\\"Ltd\\\"\"",
             "\"FileDescription\": \"Gr\xc3\xbc\xc3\x9f"
             "e, \xe2\x82\xac\"",
             "\"Comments\": \"\"",
             "\"Private Build\": \"x=y\"",
             "\"FileVersion\": \"1.2.3.4\", \"ProductVersion\": \"5.6.7.65535\", "
             "\"OriginalFilename\": \"prog.exe\"}",
             "\"icons\": [{\"width\": 16, \"height\": 16, \"bitCount\": 32}, {\"width\": 32, "
             "\"height\": 32, \"bitCount\": 32}, {\"width\": 48, \"height\": 48, \"bitCount\": "
             "32}, {\"width\": 256, \"height\": 256, \"bitCount\": 32}]",
             "\"executionLevel\": \"requireAdministrator\"",
         }) {
        EXPECT_NE(json.output.find(expected), std::string::npos) << expected << "\n" << json.output;
    }
    const Result text = RunIvpack("list " + out_);
    for (const char* expected : {"file version: 1.2.3.4\n", "version string: ProductName=Hello\n",
                                 "icon: 16x16/32bpp 32x32/32bpp 48x48/32bpp 256x256/32bpp\n",
                                 "execution level: requireAdministrator\n"}) {
        EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
    }

    // wrestool rebuilds the .ico from the group and its images: image for image the input's.
    const fs::path icons = dir_ / "icons";
    fs::create_directory(icons);
    // -t14 asks wrestool for the icon group type, which it writes out as a rebuilt .ico file.
    const Result extracted = RunCommand("wrestool -x -t14 -o " + icons.string() + " " + out_);
    ASSERT_EQ(extracted.exitCode, 0) << extracted.output;
    const std::vector<fs::path> files{fs::directory_iterator(icons), fs::directory_iterator()};
    ASSERT_EQ(files.size(), 1u);
    const std::vector<IcoImage> input = ReadIco(testing_support::ReadFileBytes(icon_));
    ASSERT_EQ(input.size(), 4u);
    // The second byte of the PNG signature is 'P', so this image was kept as PNG, not turned into
    // a DIB.
    EXPECT_EQ(input.back().data[1], 'P');  // the 256-pixel image stayed PNG
    // Compared image by image, in size, depth and bytes, against the input file read by the same
    // reader.
    EXPECT_TRUE(ReadIco(testing_support::ReadFileBytes(files[0])) == input);

    // pefile: no warning, a valid checksum, and the version block as Windows lays it out.
    const Result pefile = RunCommand(
        "/usr/bin/python3 -c 'import pefile, sys\n"
        "pe = pefile.PE(sys.argv[1])\n"
        "print(pe.get_warnings(), pe.verify_checksum())\n"
        "f = pe.VS_FIXEDFILEINFO[0]\n"
        "print(hex(f.FileVersionMS), hex(f.FileVersionLS), hex(f.ProductVersionMS))\n"
        "for info in pe.FileInfo[0]:\n"
        "    for table in getattr(info, \"StringTable\", []):\n"
        "        print(table.LangID, table.entries[b\"CompanyName\"].decode())\n"
        "print([e.id for e in pe.DIRECTORY_ENTRY_RESOURCE.entries])' " +
        out_);
    // The fixed info packs two parts per 32-bit word, so 1.2 gives 0x10002 and 3.4 gives 0x30004,
    // and product 5.6 gives 0x50006. Types 3, 14, 16 and 24 are the Windows types for icon images,
    // icon groups, version information and manifests.
    EXPECT_EQ(pefile.output,
              "[] True\n0x10002 0x30004 0x50006\nb'040904B0' Example \"Ltd\"\n[3, 14, 16, 24]\n")
        << pefile.output;
}

TEST_F(IvpackResourcesTest, DefaultsAndWhatTheLauncherKeeps) {
    // The stand-in launcher has a version resource of its own (4.0.0.0).
    Build("--icon " + icon_);
    // Only an icon was given, so the launcher's own file version and its lack of any execution
    // level carry through.
    Result list = RunIvpack("list --json " + out_);
    EXPECT_NE(list.output.find("\"fileVersion\": \"4.0.0.0\""), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("\"executionLevel\": null"), std::string::npos) << list.output;

    // A product version alone sets the file version as well. An explicit FileVersion string is
    // kept as given, while ProductVersion and OriginalFilename are filled in.
    Build("--product-version 2.0.0.1 --version-string FileVersion=2.0-beta");
    list = RunIvpack("list --json " + out_);
    EXPECT_NE(list.output.find("\"fileVersion\": \"2.0.0.1\", \"productVersion\": \"2.0.0.1\""),
              std::string::npos)
        << list.output;
    EXPECT_NE(list.output.find("{\"FileVersion\": \"2.0-beta\", \"ProductVersion\": "
                               "\"2.0.0.1\", \"OriginalFilename\": \"prog.exe\"}"),
              std::string::npos)
        << list.output;
    // This build gives no --icon, and the launcher has no icon of its own, so the list is empty.
    EXPECT_NE(list.output.find("\"icons\": []"), std::string::npos) << list.output;

    const std::string manifest =
        "<?xml version=\"1.0\"?><assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" "
        "manifestVersion=\"1.0\"><trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\"><security>"
        "<requestedPrivileges><requestedExecutionLevel level=\"highestAvailable\" "
        "uiAccess=\"false\"/></requestedPrivileges></security></trustInfo></assembly>";
    testing_support::WriteFileBytes(manifest_, Bytes(manifest.begin(), manifest.end()));
    // The execution level is read from the manifest's requestedExecutionLevel.
    Build("--manifest " + manifest_);
    list = RunIvpack("list " + out_);
    EXPECT_NE(list.output.find("execution level: highestAvailable\n"), std::string::npos)
        << list.output;
}

// The launcher ships with a manifest; a packed program holds the one asked for, never two, and
// --execution-level none leaves it none. The launcher here carries three, under two ids and two
// languages, beside a resource of another type that stays.
TEST_F(IvpackResourcesTest, OneManifestReplacesEveryOneOfTheLauncher) {
    // The launcher is given three manifests: id 1 in two languages and id 2 in one. Its other
    // resources are kept, and the result is written back over the launcher.
    Bytes launcher = testing_support::ReadFileBytes(launcher_);
    std::vector<PeResource> resources;
    std::string problem;
    ASSERT_TRUE(ReadPeResources(launcher.data(), launcher.size(), resources, problem)) << problem;
    const std::string old = "<assembly><!-- the launcher's --></assembly>";
    for (const auto& [id, language] : {std::pair{1u, 0x0409u}, {1u, 0u}, {2u, 0x0409u}}) {
        PeResource manifest;
        manifest.type.id = RT_MANIFEST_TYPE;
        manifest.name.id = id;
        manifest.language.id = language;
        manifest.data.assign(old.begin(), old.end());
        resources.push_back(manifest);
    }
    ASSERT_TRUE(ReplacePeResources(launcher, resources, problem)) << problem;
    testing_support::WriteFileBytes(launcher_, launcher);

    struct Case {
        const char* option;
        std::size_t manifests;
        const char* listed;
    };
    const Case cases[] = {
        {"--execution-level requireAdministrator", 1, "execution level: requireAdministrator\n"},
        {"--execution-level none", 0, "execution level: none (no manifest)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        Build(c.option);
        const Bytes program = testing_support::ReadFileBytes(out_);
        std::vector<PeResource> packed;
        ASSERT_TRUE(ReadPeResources(program.data(), program.size(), packed, problem)) << problem;
        EXPECT_EQ(std::count_if(packed.begin(), packed.end(),
                                [](const PeResource& r) { return r.type.IsId(RT_MANIFEST_TYPE); }),
                  static_cast<std::ptrdiff_t>(c.manifests));
        // The version resource is the "resource of another type" and must come through as exactly
        // one.
        EXPECT_EQ(std::count_if(packed.begin(), packed.end(),
                                [](const PeResource& r) { return r.type.IsId(RT_VERSION_TYPE); }),
                  1);
        EXPECT_NE(RunIvpack("list " + out_).output.find(c.listed), std::string::npos);
        EXPECT_EQ(RunIvpack("verify " + out_).exitCode, 0);
    }
}

// Windows starts no program whose manifest its activation-context parser refuses: ivpack refuses
// the same, saying why, and packs what it takes as it is.
TEST_F(IvpackResourcesTest, ManifestsAsWindowsTakesThem) {
    // For each shared case, a refused manifest is named with its reason in exactly one line and
    // leaves no output. An accepted one must appear as the packed manifest byte for byte.
    for (const manifest_cases::Case& c : manifest_cases::CASES) {
        SCOPED_TRACE(c.what);
        fs::remove(out_);
        testing_support::WriteFileBytes(manifest_, Bytes(c.manifest.begin(), c.manifest.end()));
        const Result r = RunIvpack("build -o " + out_ + " --launcher " + launcher_ + " --script " +
                                   script_ + " --manifest " + manifest_);
        if (!c.accepted) {
            EXPECT_EQ(r.exitCode, 1) << r.output;
            EXPECT_NE(r.output.find(manifest_ + ": not an application manifest Windows takes: "),
                      std::string::npos)
                << r.output;
            EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
            EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
            EXPECT_FALSE(fs::exists(out_));
            continue;
        }
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // The failure is already recorded, and the output read below might not exist.
        if (r.exitCode != 0) {
            continue;
        }
        const Bytes program = testing_support::ReadFileBytes(out_);
        std::vector<PeResource> packed;
        std::string problem;
        ASSERT_TRUE(ReadPeResources(program.data(), program.size(), packed, problem)) << problem;
        const auto manifest = std::find_if(packed.begin(), packed.end(), [](const PeResource& p) {
            return p.type.IsId(RT_MANIFEST_TYPE);
        });
        ASSERT_NE(manifest, packed.end());
        EXPECT_EQ(manifest->data, Bytes(c.manifest.begin(), c.manifest.end()));
    }
}

TEST_F(IvpackResourcesTest, SameInputsGiveTheSameBytes) {
    // The same check as for a plain build, with every resource option at once.
    Build(AllOptions(), "SOURCE_DATE_EPOCH=1234567890");
    const Bytes first = testing_support::ReadFileBytes(out_);
    Build(AllOptions(), "SOURCE_DATE_EPOCH=1234567890");
    EXPECT_EQ(testing_support::ReadFileBytes(out_), first);
}

TEST_F(IvpackResourcesTest, RefusesBadResourceInputAndLeavesNoOutput) {
    const std::string empty = (dir_ / "empty.ico").string();
    // A valid 6-byte .ico header that declares no images.
    testing_support::WriteFileBytes(empty, {0, 0, 1, 0, 0, 0});
    const std::string missing = (dir_ / "missing.file").string();
    struct Case {
        const char* what;
        std::string options;
        int exitCode;
        std::string named;
    };
    // Exit 1 means a file could not be used, and exit 2 means an option's value is wrong. "named"
    // is the value that must appear in the refusal. "A=1" and "a=2" collide, so version-string
    // keys are compared without regard to case.
    const Case cases[] = {
        {"not an icon file", "--icon " + script_, 1, script_},
        {"empty icon file", "--icon " + empty, 1, empty},
        {"missing icon file", "--icon " + missing, 1, missing},
        {"version part above 65535", "--file-version 1.2.3.65536", 2, "1.2.3.65536"},
        {"version part not a number", "--product-version 1.x.3.4", 2, "1.x.3.4"},
        {"three version parts", "--file-version 1.2.3", 2, "1.2.3"},
        {"KEY=VALUE without =", "--version-string CompanyName", 2, "CompanyName"},
        {"KEY=VALUE without key", "--version-string =x", 2, "=x"},
        {"a key given twice", "--version-string A=1 --version-string a=2", 2, "a=2"},
        {"unknown execution level", "--execution-level asAdministrator", 2, "asAdministrator"},
        {"empty manifest", "--manifest " + manifest_, 1, manifest_},
        {"missing manifest", "--manifest " + missing, 1, missing},
        {"manifest and execution level", "--manifest " + manifest_ + " --execution-level asInvoker",
         2, "--execution-level"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = RunIvpack("build -o " + out_ + " --launcher " + launcher_ + " --script " +
                                   script_ + " " + c.options);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        EXPECT_NE(r.output.find(c.named), std::string::npos) << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        EXPECT_FALSE(fs::exists(out_));
    }
}

// --- signing: osslsigncode signs packaged programs, pefile checks the checksum ---

class IvpackSigningTest : public IvpackTest {
  protected:
    // One throw-away certificate for all cases.
    static void SetUpTestSuite() {
        // Created on the heap, since one folder serves the whole suite and is freed in
        // TearDownTestSuite. The self-signed certificate is valid for two days. An ASSERT failure
        // here ends only this setup.
        keys_ = new testing_support::ScratchDir();
        const Result made = RunCommand(
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ivpack-test -keyout " +
            Key() + " -out " + Cert());
        ASSERT_EQ(made.exitCode, 0) << made.output;
    }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }
    static std::string Key() { return (*keys_ / "key.pem").string(); }
    static std::string Cert() { return (*keys_ / "cert.pem").string(); }

    static Result Sign(const std::string& in, const std::string& out) {
        // Signs with the throw-away key and writes the result to a new file, leaving the input
        // unsigned.
        return RunCommand("osslsigncode sign -certs " + Cert() + " -key " + Key() + " -in " + in +
                          " -out " + out);
    }
    static Result VerifySignature(const std::string& file) {
        // The certificate is given as its own authority, so a valid signature verifies without any
        // outside trust.
        return RunCommand("osslsigncode verify -CAfile " + Cert() + " -in " + file);
    }
    // Debian's pefile, read by the system's own interpreter.
    static Result PefileChecksum(const std::string& file) {
        // Prints the checksum result and then the warning list, so "True []\n" means a valid
        // checksum and no warnings.
        return RunCommand(
            "/usr/bin/python3 -c 'import pefile, sys; pe = pefile.PE(sys.argv[1]); "
            "print(pe.verify_checksum(), pe.get_warnings())' " +
            file);
    }

    std::string signed_ = (dir_ / "signed.exe").string();

  private:
    static testing_support::ScratchDir* keys_;
};

testing_support::ScratchDir* IvpackSigningTest::keys_ = nullptr;

TEST_F(IvpackSigningTest, ChecksumIsWhatPefileComputes) {
    Build("--add " + extra_ + "=DATA.BIN");
    const Result check = PefileChecksum(out_);
    EXPECT_EQ(check.exitCode, 0) << check.output;
    EXPECT_EQ(check.output, "True []\n");
}

TEST_F(IvpackSigningTest, SignedProgramsAreListedVerifiedAndExtracted) {
    Build();
    const Result sign = Sign(out_, signed_);
    ASSERT_EQ(sign.exitCode, 0) << sign.output;
    const Result signature = VerifySignature(signed_);
    EXPECT_EQ(signature.exitCode, 0) << signature.output;
    // How much signing added to the file: the certificate table plus its padding.
    const std::uint64_t table = fs::file_size(signed_) - fs::file_size(out_);

    const Result list = RunIvpack("list " + signed_);
    EXPECT_EQ(list.exitCode, 0) << list.output;
    EXPECT_NE(list.output.find("signed: certificate table of"), std::string::npos) << list.output;
    const Result json = RunIvpack("list --json " + signed_);
    EXPECT_NE(json.output.find("\"signed\": true"), std::string::npos) << json.output;
    EXPECT_NE(json.output.find("\"certificateTableSize\": "), std::string::npos);
    EXPECT_NE(RunIvpack("list --json " + out_).output.find("\"signed\": false"), std::string::npos);

    const Result verify = RunIvpack("verify " + signed_);
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
    EXPECT_NE(verify.output.find("signed (certificate table of"), std::string::npos);
    // The file grew by the table and its padding of at most 7 bytes.
    const std::string key = "\"certificateTableSize\": ";
    // Reads the number that follows the key in the JSON.
    const std::uint64_t reported =
        std::stoull(json.output.substr(json.output.find(key) + key.size()));
    EXPECT_TRUE(reported <= table && table - reported <= 7) << reported << " of " << table;

    const fs::path into = dir_ / "into";
    fs::create_directory(into);
    EXPECT_EQ(RunIvpack("extract " + signed_ + " SCRIPT.COD " + into.string() + "/").exitCode, 0);
    EXPECT_EQ(testing_support::ReadFileBytes(into / "SCRIPT.COD"),
              testing_support::ReadFileBytes(script_));
    EXPECT_EQ(PefileChecksum(signed_).output, "True []\n");
}

TEST_F(IvpackSigningTest, APayloadByteChangedAfterSigningBreaksSignatureAndRecord) {
    Build();
    ASSERT_EQ(Sign(out_, signed_).exitCode, 0);
    Bytes bytes = testing_support::ReadFileBytes(signed_);
    // A byte of the script's compressed data, just behind its segment prefix.
    const std::size_t segment =
        testing_support::LayoutOf(testing_support::ReadFileBytes(out_)).segments[0];
    // The offset comes from the unsigned file. That works because signing leaves the part before
    // the certificate table where it was.
    bytes[segment + SEGMENT_PREFIX_SIZE + 2] ^= 0x10;
    testing_support::WriteFileBytes(signed_, bytes);

    // Both checks catch the change: the signature no longer verifies, and the record's CRC fails,
    // so extract writes nothing.
    EXPECT_NE(VerifySignature(signed_).exitCode, 0);
    const Result extract = RunIvpack("extract " + signed_ + " SCRIPT.COD " + (dir_ / "s").string());
    EXPECT_EQ(extract.exitCode, 1) << extract.output;
    EXPECT_FALSE(fs::exists(dir_ / "s"));
    EXPECT_EQ(RunIvpack("verify " + signed_).exitCode, 1);
}

// The certificate table is not hashed: a second payload appended inside it, with the table's
// sizes grown to match, leaves the signature valid. ivpack names that, and reads only what the
// signature covers.
TEST_F(IvpackSigningTest, APayloadAddedInsideTheSignatureIsTampering) {
    Build();
    ASSERT_EQ(Sign(out_, signed_).exitCode, 0);
    const std::string other = (dir_ / "other.exe").string();
    const std::string otherScript = (dir_ / "other.ivs").string();
    // A second program with a different 6-byte script, so that extracting can show which payload
    // was read.
    testing_support::WriteFileBytes(otherScript, Bytes{'e', 'x', 'i', 't', ' ', '9'});
    ASSERT_EQ(RunIvpack("build -o " + other + " --launcher " + launcher_ + " --script " +
                        otherScript + " --engine " + Engine("v4.0.0.0"))
                  .exitCode,
              0);
    const std::string tampered = (dir_ / "tampered.exe").string();
    // The helper writes the other package's payload into the signed file's certificate table and
    // grows the table's sizes to match.
    const Result made = RunCommand(std::string(IVTEST_PYTHON) + " " + IVTEST_TAMPER_SIGNED + " " +
                                   signed_ + " " + other + " " + tampered);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    // What makes the attack work: the signature still verifies.
    EXPECT_EQ(VerifySignature(tampered).exitCode, 0);

    // verify, list and list --json must each print exactly this one line and exit 1.
    const std::string expected =
        "ivpack: " + tampered +
        ": tampered: a payload trailer inside the certificate table, which the signature does "
        "not cover\n";
    for (const char* command : {"verify ", "list ", "list --json "}) {
        SCOPED_TRACE(command);
        const Result result = RunIvpack(command + tampered);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, expected);
    }
    const fs::path into = dir_ / "into";
    fs::create_directory(into);
    // extract still succeeds, and gives the signed program's own script, not the one of six bytes.
    EXPECT_EQ(RunIvpack("extract " + tampered + " SCRIPT.COD " + into.string() + "/").exitCode, 0);
    EXPECT_EQ(testing_support::ReadFileBytes(into / "SCRIPT.COD"),
              testing_support::ReadFileBytes(script_));
}

TEST_F(IvpackSigningTest, ASignedLauncherLosesItsSignatureFirst) {
    // A fixed time stamp, so that builds from the signed and the unsigned launcher can be compared
    // byte for byte.
    const std::string env = "SOURCE_DATE_EPOCH=1234567890";
    Build("", env);
    const Bytes fromUnsigned = testing_support::ReadFileBytes(out_);

    const std::string signedLauncher = (dir_ / "signed-launcher.exe").string();
    ASSERT_EQ(Sign(launcher_, signedLauncher).exitCode, 0);
    const Result build = RunIvpack("build -o " + out_ + " --launcher " + signedLauncher +
                                       " --script " + script_ + " --engine " + Engine("default"),
                                   env);
    EXPECT_EQ(build.exitCode, 0) << build.output;
    // The build succeeds but says that the launcher's signature was dropped.
    EXPECT_NE(build.output.find("warning: " + signedLauncher + ": signature removed"),
              std::string::npos)
        << build.output;
    // Table, padding and directory entry gone, and the checksum written anew: the same bytes.
    EXPECT_EQ(testing_support::ReadFileBytes(out_), fromUnsigned);

    // The result must sign and verify like any other build.
    ASSERT_EQ(Sign(out_, signed_).exitCode, 0);
    EXPECT_EQ(VerifySignature(signed_).exitCode, 0);
    EXPECT_EQ(RunIvpack("verify " + signed_).exitCode, 0);
}

TEST_F(IvpackSigningTest, ResourcesAndSignaturesTogether) {
    const std::string env = "SOURCE_DATE_EPOCH=1234567890";
    // A file version and an execution level force the launcher's resources to be rewritten.
    const std::string resources = "--file-version 1.2.3.4 --execution-level asInvoker";
    Build(resources, env);
    const Bytes fromUnsigned = testing_support::ReadFileBytes(out_);

    // A signed launcher loses its signature before its resources change: the same bytes.
    const std::string signedLauncher = (dir_ / "signed-launcher.exe").string();
    ASSERT_EQ(Sign(launcher_, signedLauncher).exitCode, 0);
    const Result build =
        RunIvpack("build -o " + out_ + " --launcher " + signedLauncher + " --script " + script_ +
                      " --engine " + Engine("default") + " " + resources,
                  env);
    EXPECT_EQ(build.exitCode, 0) << build.output;
    EXPECT_EQ(testing_support::ReadFileBytes(out_), fromUnsigned);
    // The checksum is right even though both the signature and the resources changed.
    EXPECT_EQ(PefileChecksum(out_).output, "True []\n");

    // Signed afterwards, it verifies and still shows its resources.
    ASSERT_EQ(Sign(out_, signed_).exitCode, 0);
    EXPECT_EQ(VerifySignature(signed_).exitCode, 0);
    EXPECT_EQ(RunIvpack("verify " + signed_).exitCode, 0);
    const Result list = RunIvpack("list " + signed_);
    EXPECT_NE(list.output.find("file version: 1.2.3.4\n"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("execution level: asInvoker\n"), std::string::npos) << list.output;
}

// --- the project file and init ---

// ivpack run in another working folder.
Result RunIvpackIn(const fs::path& folder, const std::string& arguments,
                   const std::string& environment = "SOURCE_DATE_EPOCH=1234567890") {
    // The folder is quoted as one shell word before cd. The default environment fixes the time
    // stamp, so outputs from different folders can be compared byte for byte.
    return RunCommand("cd " + ShellQuoted(folder.string()) + " && " + environment + " '" + IVPACK +
                      "' " + arguments);
}

// A project in a folder of its own, with every input a key can name, built from a working
// folder elsewhere.
class IvpackProjectTest : public IvpackResourcesTest {
  protected:
    // Every input is copied into the project folder under the names the keys use. "elsewhere" is a
    // sibling folder, so "../project/" reaches those inputs from it.
    void SetUp() override {
        IvpackResourcesTest::SetUp();
        fs::create_directories(project_ / "data");
        fs::create_directories(elsewhere_);
        fs::copy_file(launcher_, project_ / "ivlaunch.exe");
        fs::copy_file(script_, project_ / "app.ivs");
        fs::copy_file(Engine("default"), project_ / "IVENGINE.DLL");
        fs::copy_file(extra_, project_ / "data" / "data.bin");
        fs::copy_file(icon_, project_ / "app.ico");
        const std::string manifest =
            "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">"
            "<!-- the project's --></assembly>";
        testing_support::WriteFileBytes(project_ / "app.manifest",
                                        Bytes(manifest.begin(), manifest.end()));
    }

    // The project file: the keys a build needs (the output unless more gives it), then more.
    void WriteProject(const std::string& more, const std::string& name = "ivpack.toml") const {
        const std::string output = more.rfind("output", 0) == 0 ? "" : "output = \"prog.exe\"\n";
        const std::string text =
            output + "launcher = \"ivlaunch.exe\"\nscript = \"app.ivs\"\n" + more;
        testing_support::WriteFileBytes(project_ / name, Bytes(text.begin(), text.end()));
    }

    // A file of the project as the working folder elsewhere names it.
    std::string FromElsewhere(const std::string& name) const { return "../project/" + name; }

    // The same build on the command line alone, from the working folder elsewhere.
    std::string CommandLine(const std::string& more) const {
        // The same inputs as WriteProject names, given as options and as paths seen from the
        // sibling folder.
        return "build -o " + FromElsewhere("prog.exe") + " --launcher " +
               FromElsewhere("ivlaunch.exe") + " --script " + FromElsewhere("app.ivs") + " " + more;
    }

    fs::path project_ = dir_ / "project";
    fs::path elsewhere_ = dir_ / "elsewhere";
    std::string program_ = (project_ / "prog.exe").string();
};

// Each key gives the bytes its option gives, its paths taken from the project's folder.
TEST_F(IvpackProjectTest, EveryKeyGivesWhatItsOptionGives) {
    struct Case {
        const char* key;
        std::string toml;
        std::string options;
    };
    // The output case puts the file in data/, but the options build writes program_. Equal bytes
    // show that the output's folder does not change them.
    const Case cases[] = {
        {"output, launcher, script", "", ""},
        {"output in a folder", "output = \"data/prog.exe\"\n", ""},
        {"script-name", "script-name = \"RUN.COD\"\n", "--script-name RUN.COD"},
        {"engine", "engine = \"IVENGINE.DLL\"\n", "--engine " + FromElsewhere("IVENGINE.DLL")},
        {"engine-version", "engine-version = \"1.2.3.4\"\n", "--engine-version 1.2.3.4"},
        {"add",
         "[[add]]\nfile = \"data/data.bin\"\nname = \"DATA.BIN\"\n[[add]]\nfile = \"app.ico\"\n",
         "--add " + FromElsewhere("data/data.bin") + "=DATA.BIN --add " + FromElsewhere("app.ico")},
        {"level", "level = 0\n", "--level 0"},
        {"icon", "icon = \"app.ico\"\n", "--icon " + FromElsewhere("app.ico")},
        {"file-version", "file-version = \"1.2.3.4\"\n", "--file-version 1.2.3.4"},
        {"product-version", "product-version = \"5.6.7.8\"\n", "--product-version 5.6.7.8"},
        {"version-strings",
         "[version-strings]\nCompanyName = \"Example \\\"Ltd\\\"\"\n\"Private Build\" = \"x=y\"\n",
         "--version-string 'CompanyName=Example \"Ltd\"' --version-string 'Private Build=x=y'"},
        {"execution-level", "execution-level = \"none\"\n", "--execution-level none"},
        {"manifest", "manifest = \"app.manifest\"\n",
         "--manifest " + FromElsewhere("app.manifest")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const bool inFolder = c.toml.rfind("output", 0) == 0;
        WriteProject(c.toml);
        const fs::path built = inFolder ? project_ / "data" / "prog.exe" : fs::path(program_);
        // Run from the sibling folder, so every path in the file must be taken relative to the
        // project folder, not the working folder.
        const Result fromFile = RunIvpackIn(elsewhere_, "build --project ../project/ivpack.toml");
        ASSERT_EQ(fromFile.exitCode, 0) << fromFile.output;
        const Bytes bytes = testing_support::ReadFileBytes(built);
        // Removed so that the options build must make its own file rather than leave the old one
        // in place.
        fs::remove(built);
        const Result fromOptions = RunIvpackIn(elsewhere_, CommandLine(c.options));
        ASSERT_EQ(fromOptions.exitCode, 0) << fromOptions.output;
        EXPECT_EQ(testing_support::ReadFileBytes(program_), bytes);
        fs::remove(program_);
    }
    // Without --project and --script, build reads ivpack.toml in the working folder.
    WriteProject("icon = \"app.ico\"\n");
    ASSERT_EQ(RunIvpackIn(project_, "build").exitCode, 0);
    const Bytes bytes = testing_support::ReadFileBytes(program_);
    ASSERT_EQ(RunIvpackIn(elsewhere_, CommandLine("--icon " + FromElsewhere("app.ico"))).exitCode,
              0);
    EXPECT_EQ(testing_support::ReadFileBytes(program_), bytes);
}

// An option given wins over its key; a repeated option replaces the file's entry of the same key
// (or record name) and adds the others.
TEST_F(IvpackProjectTest, TheCommandLineWinsOverTheFile) {
    // The file sets a file version, level 0, two version strings and two records.
    WriteProject(
        "file-version = \"1.0.0.0\"\nlevel = 0\n"
        "[version-strings]\nCompanyName = \"A\"\nProductName = \"P\"\n"
        "[[add]]\nfile = \"data/data.bin\"\nname = \"DATA.BIN\"\n"
        "[[add]]\nfile = \"app.ivs\"\nname = \"MORE.BIN\"\n");
    const std::string other = (dir_ / "other.bin").string();
    testing_support::WriteFileBytes(other, testing_support::RandomContent(500, 77));
    // On the command line, companyname=B replaces CompanyName=A and keeps the new spelling, while
    // Comments is added. "other=data.bin" replaces the DATA.BIN record, and app.ico is added under
    // its own file name.
    const Result built =
        RunIvpackIn(elsewhere_,
                    "build --project ../project/ivpack.toml --file-version 2.0.0.0 --level 9 "
                    "--version-string companyname=B --version-string Comments=C --add " +
                        other + "=data.bin --add " + FromElsewhere("app.ico"));
    ASSERT_EQ(built.exitCode, 0) << built.output;
    const Result list = RunIvpack("list --json " + program_);
    for (const char* expected :
         {"\"fileVersion\": \"2.0.0.0\"",
          "\"versionStrings\": {\"companyname\": \"B\", \"ProductName\": \"P\", \"Comments\": "
          "\"C\"",
          "\"name\": \"data.bin\"", "\"name\": \"MORE.BIN\"", "\"name\": \"app.ico\""}) {
        EXPECT_NE(list.output.find(expected), std::string::npos) << expected << "\n" << list.output;
    }
    // The replaced record's uppercase name is gone from the list entirely.
    EXPECT_EQ(list.output.find("DATA.BIN"), std::string::npos) << list.output;
    const fs::path into = dir_ / "into";
    fs::create_directory(into);
    // Lookup by DATA.BIN finds data.bin, and extraction gives the other file's bytes.
    ASSERT_EQ(RunIvpack("extract " + program_ + " DATA.BIN " + into.string() + "/").exitCode, 0);
    EXPECT_EQ(testing_support::ReadFileBytes(into / "data.bin"),
              testing_support::ReadFileBytes(other));
    // --level 9 over the file's 0: the script, 20000 bytes of text, is stored compressed.
    const std::string script = list.output.substr(list.output.find("\"name\": \"SCRIPT.COD\""));
    // The first storedSize after the SCRIPT.COD entry belongs to that record.
    const std::string stored = "\"storedSize\": ";
    EXPECT_LT(std::stoul(script.substr(script.find(stored) + stored.size())), 10000u) << script;
}

// Each fault of a project file is one line naming its place, exit 2, and nothing written.
TEST_F(IvpackProjectTest, FaultsNameTheirLineAndColumn) {
    struct Case {
        const char* what;
        std::string toml;  // from line 4, after the three keys every case has
        std::string message;
    };
    const std::string tooLong(32, 'N');
    const Case cases[] = {
        {"a misspelt key", "icn = \"app.ico\"\n", "4:1: unknown key \"icn\""},
        {"a key of build's options that is none of the file's", "project = \"x.toml\"\n",
         "4:1: unknown key \"project\""},
        {"the option's name for the version strings", "[version-string]\nA = \"1\"\n",
         "4:2: unknown key \"version-string\""},
        {"an unknown key in [[add]]", "[[add]]\nfile = \"app.ivs\"\nnmae = \"X\"\n",
         "6:1: unknown key \"nmae\" in [[add]]"},
        {"a number for a path", "icon = 7\n", "4:8: icon wants a string, not an integer"},
        {"a string for the level", "level = \"9\"\n",
         "4:9: level wants a number from 0 to 9, not a string"},
        {"a string for the version strings", "version-strings = \"A=1\"\n",
         "4:19: version-strings wants a table"},
        {"a table for add", "add = {file = \"app.ivs\"}\n", "4:7: add wants [[add]] tables"},
        {"a number for a version string", "[version-strings]\nA = 1\n",
         "5:5: version string \"A\" wants a string, not an integer"},
        {"a level out of range", "level = 10\n", "4:9: level wants a number from 0 to 9, not 10"},
        {"a version of three parts", "file-version = \"1.2.3\"\n",
         "4:16: file-version is not A.B.C.D"},
        {"a version part too large", "engine-version = \"1.2.3.65536\"\n",
         "4:18: engine-version is not A.B.C.D"},
        {"an unknown execution level", "execution-level = \"asAdministrator\"\n",
         "4:19: execution-level is not asInvoker"},
        {"a device name for the script", "script-name = \"NUL.COD\"\n",
         "4:15: script-name \"NUL.COD\" names a Windows device"},
        {"an empty value", "engine-version = \"\"\n", "4:18: engine-version is empty"},
        {"a record name too long", "[[add]]\nfile = \"app.ivs\"\nname = \"" + tooLong + "\"\n",
         "6:8: add's name \"" + tooLong + "\" is longer than 31 bytes"},
        {"[[add]] without a file", "[[add]]\nname = \"X\"\n", "4:1: [[add]] without a file"},
        {"a version string key with =", "[version-strings]\n\"A=B\" = \"1\"\n",
         "5:1: a version string's key must be neither empty nor hold \"=\""},
        {"a version string twice", "[version-strings]\nCompanyName = \"1\"\ncompanyname = \"2\"\n",
         "6:1: version string \"companyname\" given twice"},
        {"a missing icon", "icon = \"missing.ico\"\n", "4:8: icon: no such file: "},
        {"a missing record", "[[add]]\nfile = \"data/missing.bin\"\n",
         "5:8: add's file: no such file: "},
        {"a folder for the engine", "engine = \"data\"\n", "4:10: engine: "},
        {"not TOML", "icon = \"app.ico\n", "4:"},
        {"the first of two faults", "level = 12\nicn = 1\n", "4:9: level"},
    };
    const std::string projectPath = (project_ / "ivpack.toml").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteProject(c.toml);
        const Result r = RunIvpackIn(elsewhere_, "build --project " + projectPath);
        EXPECT_EQ(r.exitCode, 2) << r.output;
        // The output must start with the program name, the project file's path and then
        // line:column.
        EXPECT_EQ(r.output.rfind("ivpack: " + projectPath + ":" + c.message, 0), 0u) << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        EXPECT_FALSE(fs::exists(program_));
    }
    // No --script and no project file here.
    const Result none = RunIvpackIn(elsewhere_, "build -o prog.exe");
    // No --script and no project file in the working folder is a usage error naming the default
    // file.
    EXPECT_EQ(none.exitCode, 2) << none.output;
    EXPECT_NE(none.output.find("ivpack.toml: no such project file here"), std::string::npos)
        << none.output;
    // A project file without the output.
    testing_support::WriteFileBytes(project_ / "ivpack.toml", Bytes{'\n'});
    // A file holding only an empty line gives no output, and neither do the options.
    const Result noOutput = RunIvpackIn(project_, "build --script app.ivs");
    EXPECT_EQ(noOutput.exitCode, 2) << noOutput.output;
    EXPECT_NE(noOutput.output.find("--output: missing"), std::string::npos) << noOutput.output;
}

// init writes every option of build as a key, those given set; build then reads it back, and
// init never writes over a file.
TEST_F(IvpackProjectTest, InitThenBuild) {
    // Every kind of option once: plain keys, repeated --version-string and --add, and quoted
    // values holding spaces, quotes and "=".
    const std::string options =
        "--script app.ivs --engine IVENGINE.DLL -o prog.exe --launcher ivlaunch.exe --level 1 "
        "--icon app.ico --version-string 'CompanyName=Example \"Ltd\"' --version-string "
        "'Private Build=x=y' --add data/data.bin=DATA.BIN --add app.manifest "
        "--execution-level requireAdministrator";
    const Result init = RunIvpackIn(project_, "init " + options);
    ASSERT_EQ(init.exitCode, 0) << init.output;
    const Bytes written = testing_support::ReadFileBytes(project_ / "ivpack.toml");
    const std::string text(written.begin(), written.end());
    // Every long option of build but --project and --help is a key, set or commented out.
    std::istringstream help(RunIvpack("build --help").output);
    // Counts the long options listed by build's help, skipping --help and --project. Each one must
    // appear in the written file as a key, or as the table header for version strings and records.
    std::size_t keys = 0;
    for (std::string line; std::getline(help, line);) {
        const std::size_t at = line.find("--");
        if (line.rfind("  -", 0) != 0 || at == std::string::npos) {
            continue;
        }
        // The option's name runs from after "--" to the next space. From "  -o, --output FILE",
        // for example, it takes "output".
        const std::string option = line.substr(at + 2, line.find(' ', at) - at - 2);
        if (option == "help" || option == "project") {
            continue;
        }
        ++keys;
        const std::string key = option == "version-string" ? "[version-strings]"
                                : option == "add"          ? "[[add]]"
                                                           : option + " = ";
        EXPECT_NE(text.find(key), std::string::npos) << key << "\n" << text;
    }
    // Fourteen keys. A change to build's options must change this count and what init writes.
    EXPECT_EQ(keys, 14u);
    // An option that was not given is written commented out.
    EXPECT_NE(text.find("\n# engine-version = "), std::string::npos) << text;
    EXPECT_NE(text.find("\nlevel = 1\n"), std::string::npos) << text;

    ASSERT_EQ(RunIvpackIn(project_, "build").exitCode, 0);
    const Bytes fromFile = testing_support::ReadFileBytes(program_);
    // The same options on the command line must give the same bytes as the file init wrote.
    ASSERT_EQ(RunIvpackIn(project_, "build " + options).exitCode, 0);
    EXPECT_EQ(testing_support::ReadFileBytes(program_), fromFile);

    // Written into another folder, its paths start there.
    fs::remove(program_);
    // Written into the sibling folder, so its paths are rewritten to lead from there back to the
    // project's inputs.
    ASSERT_EQ(RunIvpackIn(project_, "init --project ../elsewhere/other.toml " + options).exitCode,
              0);
    ASSERT_EQ(RunIvpackIn(elsewhere_, "build --project other.toml -o " + program_).exitCode, 0);
    EXPECT_EQ(testing_support::ReadFileBytes(program_), fromFile);

    for (const fs::path& path : {project_ / "ivpack.toml", elsewhere_ / "other.toml"}) {
        SCOPED_TRACE(path.string());
        const Bytes before = testing_support::ReadFileBytes(path);
        // Running init again on either file must refuse with exit 1 and leave the file's bytes as
        // they were.
        const Result again = RunIvpackIn(
            path.parent_path(), "init --project " + path.filename().string() + " -o x.exe");
        EXPECT_EQ(again.exitCode, 1) << again.output;
        EXPECT_NE(again.output.find("exists already"), std::string::npos) << again.output;
        EXPECT_EQ(testing_support::ReadFileBytes(path), before);
    }
    for (const auto& entry : fs::directory_iterator(project_)) {
        EXPECT_EQ(entry.path().filename().string().rfind("~iv", 0), std::string::npos);
    }
}

// --- repack ---

class IvpackRepackTest : public IvpackSigningTest {
  protected:
    // Replaces the icon at the path IvpackResourcesTest also uses with one of two sizes, and
    // writes a manifest asking for highestAvailable. The suite derives from the signing suite, so
    // it declares its own paths.
    void SetUp() override {
        IvpackSigningTest::SetUp();
        const Result made = RunCommand(std::string(IVTEST_PYTHON) + " " + IVTEST_MAKE_ICONS +
                                       " --sizes 16,48 --variant 5 " + icon_);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        const std::string manifest =
            "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">"
            "<!-- the program's own --><trustInfo><security><requestedPrivileges>"
            "<requestedExecutionLevel level=\"highestAvailable\"/></requestedPrivileges>"
            "</security></trustInfo></assembly>";
        testing_support::WriteFileBytes(manifest_, Bytes(manifest.begin(), manifest.end()));
    }

    Result Repack(const std::string& old, const std::string& options,
                  const std::string& launcher = "") const {
        // Always names a launcher, and always fixes the time stamp with ENV, so repacks can be
        // compared with builds.
        return RunIvpack("repack " + old + " -o " + new_ + " --launcher " +
                             (launcher.empty() ? launcher_ : launcher) + " " + options,
                         ENV);
    }

    // The program's face: its icons, icon groups, version information and manifests.
    static std::vector<PeResource> Face(const std::string& program) {
        // Every resource but string tables, so a launcher's own strings do not count when two
        // programs' faces are compared.
        const Bytes bytes = testing_support::ReadFileBytes(program);
        std::vector<PeResource> resources;
        std::string problem;
        EXPECT_TRUE(ReadPeResources(bytes.data(), bytes.size(), resources, problem)) << problem;
        std::vector<PeResource> face;
        for (PeResource& resource : resources) {
            if (!resource.type.IsId(RT_STRING_TYPE)) {
                face.push_back(std::move(resource));
            }
        }
        return face;
    }

    static constexpr char ENV[] = "SOURCE_DATE_EPOCH=1234567890";
    std::string icon_ = (dir_ / "app.ico").string();
    std::string manifest_ = (dir_ / "app.manifest").string();
    std::string new_ = (dir_ / "new.exe").string();
};

// Equal only when both lists hold the same resources in the same order.
bool SameResources(const std::vector<PeResource>& a, const std::vector<PeResource>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const PeResource& x, const PeResource& y) {
                          return x.type == y.type && x.name == y.name && x.language == y.language &&
                                 x.data == y.data;
                      });
}

// What this ivpack built, repacked on the same launcher with the same engine, is the same bytes,
// signed or not, and with --level at the level it was built with.
TEST_F(IvpackRepackTest, ItsOwnBuildIsTheSameBytes) {
    struct Case {
        const char* what;
        std::string options;
    };
    // "no engine" gives a version in place of an engine file, since the build below leaves out
    // --engine whenever --engine-version appears.
    const Case cases[] = {
        {"plain", ""},
        {"a face", "--icon " + icon_ +
                       " --file-version 1.2.3.4 --version-string CompanyName=Example "
                       "--execution-level requireAdministrator"},
        {"a manifest file", "--manifest " + manifest_},
        {"level 1 and a further record", "--level 1 --add " + extra_ + "=DATA.BIN"},
        {"no engine", "--engine-version 3.0.0.0"},
    };
    const std::string signedOld = (dir_ / "signed.exe").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string engine = c.options.find("--engine-version") == std::string::npos
                                       ? " --engine " + Engine("default")
                                       : "";
        ASSERT_EQ(RunIvpack("build -o " + out_ + " --launcher " + launcher_ + " --script " +
                                script_ + engine + " " + c.options,
                            ENV)
                      .exitCode,
                  0);
        const Bytes old = testing_support::ReadFileBytes(out_);
        const Result repacked = Repack(out_, "");
        ASSERT_EQ(repacked.exitCode, 0) << repacked.output;
        // An unsigned repack says nothing.
        EXPECT_EQ(repacked.output, "");
        EXPECT_TRUE(testing_support::ReadFileBytes(new_) == old);

        fs::remove(signedOld);
        ASSERT_EQ(Sign(out_, signedOld).exitCode, 0);
        const Result fromSigned = Repack(signedOld, "");
        ASSERT_EQ(fromSigned.exitCode, 0) << fromSigned.output;
        // From the signed copy, the repack warns that it must be signed again, and still gives the
        // unsigned bytes.
        EXPECT_EQ(fromSigned.output, "ivpack: warning: " + signedOld +
                                         ": its signature does not carry over: sign " + new_ +
                                         "\n");
        EXPECT_TRUE(testing_support::ReadFileBytes(new_) == old);
    }
    // Recompressed at the level it was built with: the same; at another: the same records.
    ASSERT_EQ(RunIvpack("build -o " + out_ + " --launcher " + launcher_ + " --script " + script_ +
                            " --engine " + Engine("default") + " --add " + extra_,
                        ENV)
                  .exitCode,
              0);
    // A repack at level 9 gives the same bytes as the build without --level. At level 0 the file
    // is larger but still verifies, and repacking that file at 9 returns to the original bytes.
    ASSERT_EQ(Repack(out_, "--level 9").exitCode, 0);
    EXPECT_TRUE(testing_support::ReadFileBytes(new_) == testing_support::ReadFileBytes(out_));
    ASSERT_EQ(Repack(out_, "--level 0").exitCode, 0);
    EXPECT_GT(fs::file_size(new_), fs::file_size(out_));
    EXPECT_EQ(RunIvpack("verify " + new_).exitCode, 0);
    const std::string atNine = (dir_ / "nine.exe").string();
    ASSERT_EQ(
        RunIvpack("repack " + new_ + " -o " + atNine + " --launcher " + launcher_ + " --level 9",
                  ENV)
            .exitCode,
        0);
    EXPECT_TRUE(testing_support::ReadFileBytes(atNine) == testing_support::ReadFileBytes(out_));
}

// A signed program with a face of its own and a further record, moved onto another launcher with
// a new engine: the face, script and records as they were, the launcher's other resources, the
// new engine and its version, and no signature.
TEST_F(IvpackRepackTest, CarriesTheProgramOntoANewLauncherAndEngine) {
    Build("--icon " + icon_ + " --manifest " + manifest_ +
          " --file-version 1.2.3.4 --version-string CompanyName=Example --version-string "
          "ProductName=Hello --add " +
          extra_ + "=DATA.BIN --script-name RUN.COD");
    const std::string signedOld = (dir_ / "signed.exe").string();
    ASSERT_EQ(Sign(out_, signedOld).exitCode, 0);

    // Another launcher: a version, a manifest and a string table of its own.
    Bytes launcher = testing_support::ReadFileBytes(PE_SAMPLES + "/i686-w64-mingw32/versioned.dll");
    // A sample DLL with a version resource is given a manifest and a 32-byte string table of its
    // own.
    std::vector<PeResource> resources;
    std::string problem;
    ASSERT_TRUE(ReadPeResources(launcher.data(), launcher.size(), resources, problem)) << problem;
    const std::string text = "<assembly><!-- the new launcher's --></assembly>";
    resources.push_back({PeResourceKey::Id(RT_MANIFEST_TYPE), PeResourceKey::Id(1),
                         PeResourceKey::Id(0x0409), 0, Bytes(text.begin(), text.end())});
    resources.push_back({PeResourceKey::Id(RT_STRING_TYPE), PeResourceKey::Id(1),
                         PeResourceKey::Id(0x0409), 0, Bytes(32, 0)});
    ASSERT_TRUE(ReplacePeResources(launcher, resources, problem)) << problem;
    const std::string newLauncher = (dir_ / "new-launcher.exe").string();
    testing_support::WriteFileBytes(newLauncher, launcher);

    const Result repacked = Repack(signedOld, "--engine " + Engine("v4.0.0.0"), newLauncher);
    ASSERT_EQ(repacked.exitCode, 0) << repacked.output;
    EXPECT_NE(repacked.output.find("signature does not carry over"), std::string::npos);
    // Apart from string tables, the new program's resources are the old program's face, not the
    // new launcher's.
    EXPECT_TRUE(SameResources(Face(new_), Face(out_)));
    const Bytes program = testing_support::ReadFileBytes(new_);
    std::vector<PeResource> packed;
    ASSERT_TRUE(ReadPeResources(program.data(), program.size(), packed, problem)) << problem;
    // Exactly one string table remains: the launcher's other resources come through.
    EXPECT_EQ(std::count_if(packed.begin(), packed.end(),
                            [](const PeResource& r) { return r.type.IsId(RT_STRING_TYPE); }),
              1);
    // Three records: the script, DATA.BIN and the new engine.
    EXPECT_EQ(RunIvpack("verify " + new_).output, new_ + ": OK, 3 records\n");

    const Result list = RunIvpack("list --json " + new_);
    for (const char* expected :
         {"\"engineVersion\": \"4.0.0.0\"", "\"scriptName\": \"RUN.COD\"", "\"signed\": false",
          "\"fileVersion\": \"1.2.3.4\"", "\"executionLevel\": \"highestAvailable\"",
          "\"name\": \"SCRIPT.COD\", \"offset\"", "\"timeStamp\": 1500000000"}) {
        EXPECT_NE(list.output.find(expected), std::string::npos) << expected << "\n" << list.output;
    }
    const fs::path into = dir_ / "into";
    fs::create_directory(into);
    for (const auto& [name, source] : {std::pair{"SCRIPT.COD", script_},
                                       {"DATA.BIN", extra_},
                                       {"IVENGINE.DLL", Engine("v4.0.0.0")}}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(RunIvpack("extract " + new_ + " " + name + " " + into.string() + "/").exitCode,
                  0);
        EXPECT_TRUE(testing_support::ReadFileBytes(into / name) ==
                    testing_support::ReadFileBytes(source));
    }

    // Options change the face: a new file version keeps the strings it does not name.
    ASSERT_EQ(Repack(out_,
                     "--file-version 2.0.0.0 --version-string CompanyName=Other "
                     "--execution-level asInvoker --engine-version 5.0.0.0")
                  .exitCode,
              0);
    const Result changed = RunIvpack("list " + new_);
    for (const char* expected :
         {"engine version: 5.0.0.0\n", "file version: 2.0.0.0\n", "product version: 1.2.3.4\n",
          "version string: CompanyName=Other\n", "version string: ProductName=Hello\n",
          "version string: FileVersion=2.0.0.0\n", "version string: ProductVersion=1.2.3.4\n",
          "version string: OriginalFilename=prog.exe\n", "icon: 16x16/32bpp 48x48/32bpp\n",
          "execution level: asInvoker\n"}) {
        EXPECT_NE(changed.output.find(expected), std::string::npos) << expected << "\n"
                                                                    << changed.output;
    }
}

// A damaged program, or a bad option, is refused in one line, and nothing is written.
TEST_F(IvpackRepackTest, RefusesADamagedProgram) {
    Build();
    const Bytes good = testing_support::ReadFileBytes(out_);
    Bytes crc = good;
    // The same damage cases as for verify: a flipped CRC bit in record 0's tail, and a file cut
    // short with its trailer put back.
    crc[testing_support::LayoutOf(good).tails[0]] ^= 0x01;
    Bytes cut(good.begin(), good.end() - 1000);
    cut.insert(cut.end(), good.end() - static_cast<std::ptrdiff_t>(PAYLOAD_END_SIZE), good.end());
    const std::string damaged = (dir_ / "damaged.exe").string();
    struct Case {
        const char* what;
        Bytes old;
        std::string options;
        int exitCode;
        std::string message;
    };
    // As with build, exit 1 means an input was refused and exit 2 means an option's value is
    // wrong.
    const Case cases[] = {
        {"a flipped CRC bit", crc, "", 1,
         "ivpack: " + damaged +
             ": damaged, not repacked: record 0 (SCRIPT.COD): damaged record: CRC-32 mismatch, "
             "stored 0x"},
        {"a cut file", cut, "", 1, "damaged, not repacked: "},
        {"no package", testing_support::ReadFileBytes(launcher_), "", 1, "not a packaged program"},
        {"a level out of range", good, "--level 12", 2, "--level must be 0 to 9"},
        {"a bad engine version", good, "--engine-version 1.2", 2, "--engine-version is not"},
        {"an engine that is no PE file", good, "--engine " + script_, 1, "not a PE file"},
        {"a bad face option", good, "--execution-level admin", 2, "--execution-level is not"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case writes its bytes to the same path, which the repack then reads.
        testing_support::WriteFileBytes(damaged, c.old);
        const Result r = Repack(damaged, c.options);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        // The new file is never created, not even partly.
        EXPECT_FALSE(fs::exists(new_));
    }
}

// --- list of several programs ---

// Which launcher each program carries, by the toolset's mark in its launcher part, and the
// records' times as dates; several programs one after the other, or as one JSON array.
TEST_F(IvpackTest, ListsSeveralProgramsAndTheirLaunchers) {
    const std::string plain = (dir_ / "plain.exe").string();
    ASSERT_EQ(RunIvpack("build -o " + plain + " --launcher " + launcher_ + " --script " + script_)
                  .exitCode,
              0);
    Bytes launcher = testing_support::ReadFileBytes(launcher_);
    std::vector<PeResource> resources;
    std::string problem;
    ASSERT_TRUE(ReadPeResources(launcher.data(), launcher.size(), resources, problem)) << problem;
    // Stored with its terminating zero under type 10, id 1, language 0. The second program's
    // launcher carries this mark, and the first's has none.
    const std::string mark = "Ilvarc launcher 1.2.0";
    Bytes data(mark.begin(), mark.end());
    data.push_back(0);
    resources.push_back(
        {PeResourceKey::Id(10), PeResourceKey::Id(1), PeResourceKey::Id(0), 0, data});
    ASSERT_TRUE(ReplacePeResources(launcher, resources, problem)) << problem;
    testing_support::WriteFileBytes(launcher_, launcher);
    const std::string marked = (dir_ / "marked.exe").string();
    ASSERT_EQ(RunIvpack("build -o " + marked + " --launcher " + launcher_ + " --script " + script_)
                  .exitCode,
              0);

    const Result text = RunIvpack("list " + plain + " " + marked);
    EXPECT_EQ(text.exitCode, 0) << text.output;
    // With several programs, each block begins with a "file:" line, and blocks are separated by an
    // empty line.
    const std::size_t second = text.output.find("\n\nfile: " + marked + "\n");
    ASSERT_NE(second, std::string::npos) << text.output;
    EXPECT_EQ(text.output.rfind("file: " + plain + "\n", 0), 0u) << text.output;
    EXPECT_NE(text.output.substr(0, second).find("\nlauncher: unknown (before 1.2.0)\n"),
              std::string::npos)
        << text.output;
    EXPECT_NE(text.output.find("\nlauncher: ivpack 1.2.0's\n", second), std::string::npos)
        << text.output;
    // The record time 1500000000 printed as a UTC date.
    EXPECT_NE(text.output.find(" 2017-07-14T02:40:00Z "), std::string::npos) << text.output;
    // One program: no name line, as before.
    EXPECT_EQ(RunIvpack("list " + plain).output.rfind("engine version: ", 0), 0u);

    // Accepts either one JSON object or an array. For each program it prints the file, its
    // launcher version (None when there is no mark) and the first record's time in both forms.
    const std::string readJson =
        " | /usr/bin/python3 -c 'import json, sys\n"
        "d = json.load(sys.stdin)\n"
        "for p in (d if isinstance(d, list) else [d]):\n"
        "    r = p[\"records\"][0]\n"
        "    print(p[\"file\"], p[\"launcherVersion\"], r[\"timeStamp\"], r[\"time\"])'";
    const std::string plainLine = plain + " None 1500000000 2017-07-14T02:40:00Z\n";
    const std::string markedLine = marked + " 1.2.0 1500000000 2017-07-14T02:40:00Z\n";
    const std::string list = "'" + IVPACK + "' list --json ";
    EXPECT_EQ(RunCommand(list + plain + " " + marked + readJson).output, plainLine + markedLine);
    EXPECT_EQ(RunCommand(list + marked + readJson).output, markedLine);
    // For a single program, --json prints one object, not a one-element array.
    EXPECT_EQ(RunCommand("'" + IVPACK + "' list --json " + marked + " | head -c 1").output, "{");

    // One that is no program: refused, the others still listed, exit 1.
    const Result mixed = RunIvpack("list --json " + plain + " " + script_ + " " + marked);
    // A file that is no package gives exit 1 and a line naming it, while the two programs are
    // still listed.
    EXPECT_EQ(mixed.exitCode, 1);
    EXPECT_NE(mixed.output.find("ivpack: " + script_ + ": not a packaged program"),
              std::string::npos)
        << mixed.output;
    // With stderr discarded, standard output alone is still valid JSON holding both programs.
    EXPECT_EQ(
        RunCommand(list + plain + " " + script_ + " " + marked + " 2>/dev/null" + readJson).output,
        plainLine + markedLine);
}

}  // namespace
