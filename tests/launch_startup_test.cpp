// Start-up: what it learns and hands the run (paths, command tail), and running out of memory.
#include "launch_sequence_fixture.h"

namespace launch_testing {
namespace {

// Start-up hands the run the paths as the queries gave them, the folders without their trailing
// backslashes, and the command tail; the trace tells what it settled on.
TEST_F(LaunchSequenceTest, StartUpHandsOverThePathsAndReturnsTheRunResult) {
    Write({{0, 0, 0, 0}, "RUN.COD", true, false});
    settings_.modulePath = program_.string() + "\\";
    settings_.moduleResult = static_cast<std::uint32_t>(settings_.modulePath.size());
    settings_.tempPath = tmp_.string() + "\\\\";
    settings_.tempResult = static_cast<std::uint32_t>(settings_.tempPath.size());
    settings_.systemDir = sys_.string() + "\\\\";
    settings_.systemResult = static_cast<std::uint32_t>(settings_.systemDir.size());
    settings_.commandLine = "\"C:\\Program Files\\prog.exe\"  one \"two\"  ";
    settings_.environment["IVLAUNCH_TRACE"] = trace_.string();
    settings_.engine.result = 42;
    recording::Reset(settings_);
    // The module path keeps its backslash, so it names no file here: no payload.
    EXPECT_EQ(StartLauncher(nullptr), -1);
    const std::vector<std::string> lines = TraceLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "program: " + program_.string() + "\\ (ANSI query)");
    EXPECT_EQ(lines[2], "temp folder: " + tmp_.string() + " (ANSI query)");
    EXPECT_EQ(lines[3], "system folder: " + sys_.string());

    settings_.modulePath = program_.string();
    settings_.moduleResult = static_cast<std::uint32_t>(settings_.modulePath.size());
    recording::Reset(settings_);
    EXPECT_EQ(StartLauncher(nullptr), 42);
    const std::string call = "call RunIlvarcCodeEXE [\"" + ScriptPath() +
                             "\" one \"two\"  ] null [" + program_.string() + "]";
    EXPECT_NE(std::find(Events().begin(), Events().end(), call), Events().end());
}

// A query that failed or did not fit hands the run an empty path, never what the buffer held
// (here a path that would serve): the run ends with that path's box.
TEST_F(LaunchSequenceTest, FailedOrOverlongQueriesGiveEmptyPaths) {
    struct Case {
        const char* what;
        std::uint32_t moduleResult, tempResult;
        const char* box;
    };
    const std::uint32_t module = static_cast<std::uint32_t>(program_.string().size());
    const std::uint32_t temp = static_cast<std::uint32_t>(tmp_.string().size());
    const Case cases[] = {
        {"program path failed", 0, temp, "EXE is not an Ilvarc script!"},
        {"program path did not fit", 260, temp, "EXE is not an Ilvarc script!"},
        {"temp path failed", module, 0, "EXE does not contain script code!"},
        {"temp path did not fit", module, 260, "EXE does not contain script code!"},
    };
    Write({{0, 0, 0, 0}, "RUN.COD", true, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetStartUpPaths();
        settings_.moduleResult = c.moduleResult;
        settings_.tempResult = c.tempResult;
        recording::Reset(settings_);
        EXPECT_EQ(StartLauncher(nullptr), -1);
        const std::vector<std::string> expected = {"box Error 16 [" + std::string(c.box) +
                                                   "] loaded=no files:"};
        EXPECT_EQ(Events(), expected);
        EXPECT_TRUE(TempIsEmpty());
    }
}

// Trailing backslashes go, but for the one that makes a drive's root the root: "C:" alone names
// drive C's current folder, where the run directory would be made and swept.
TEST_F(LaunchSequenceTest, StartUpStripsTrailingBackslashesButARootKeepsItsOwn) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\TEMP\\", "C:\\TEMP"}, {"C:\\TEMP\\\\", "C:\\TEMP"}, {"C:\\TEMP", "C:\\TEMP"},
        {"C:\\", "C:\\"},           {"C:\\\\", "C:\\"},           {"\\", ""},
    };
    for (const auto& [queried, stored] : cases) {
        SCOPED_TRACE(queried);
        settings_.tempPath = queried;
        settings_.tempResult = static_cast<std::uint32_t>(queried.size());
        settings_.systemDir = queried;
        settings_.systemResult = static_cast<std::uint32_t>(queried.size());
        settings_.environment["IVLAUNCH_TRACE"] = trace_.string();
        fs::remove(trace_);
        recording::Reset(settings_);
        StartLauncher(nullptr);
        const std::vector<std::string> lines = TraceLines();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[2], "temp folder: " + stored + " (ANSI query)");
        EXPECT_EQ(lines[3], "system folder: " + stored);
    }
}

TEST_F(LaunchSequenceTest, OutOfMemoryIsReportedOnce) {
    Write({{0, 0, 0, 0}, "RUN.COD", true, false});
    settings_.modulePath = program_.string();
    settings_.moduleResult = static_cast<std::uint32_t>(settings_.modulePath.size());
    settings_.tempPath = tmp_.string();
    settings_.tempResult = static_cast<std::uint32_t>(settings_.tempPath.size());
    settings_.loadRunsOutOfMemory = true;
    recording::Reset(settings_);
    // The new-handler ends the process; the events go to stderr on the way out.
    EXPECT_EXIT(
        {
            std::atexit([] {
                for (const std::string& event : recording::Recorder().events) {
                    std::fprintf(stderr, "%s\n", event.c_str());
                }
            });
            StartLauncher(nullptr);
        },
        testing::ExitedWithCode(255),
        "load IVENGINE.DLL flags 0x0\nbox Error 16 \\[Out of memory!\\][^\n]*\n$");
}

// A path the ANSI code page cannot hold comes in its short form; any other exactly as the ANSI
// query gives it. Each case is the module path; the temp path is the same with a backslash. The
// trace tells which form each came in.
TEST_F(LaunchSequenceTest, StartUpPathsForTheAnsiCalls) {
    constexpr std::uint32_t LENGTH = UINT32_MAX;  // the wide query gives the path's length
    const std::wstring cyrillic =
        L"C:\\Users\\\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440";
    struct Case {
        const char* what;
        std::wstring wide;
        std::uint32_t wideResult;
        const wchar_t* shortForm;  // null: the path is its own short form; L"": the query fails
        std::string ansi;          // what the ANSI query gives
        std::string expected;
        const char* form;  // as the trace names it
    };
    const char* const LONG = "long form";
    const char* const SHORT = "short 8.3 form: the long one does not fit the ANSI code page";
    const char* const ANSI = "ANSI query";
    const Case cases[] = {
        {"ASCII", L"C:\\Users\\ann\\prog", LENGTH, L"C:\\Users\\ann\\PROG~1",
         "C:\\Users\\ann\\prog", "C:\\Users\\ann\\prog", LONG},
        {"bytes from 0x80 to 0xFF that the code page holds", L"C:\\Users\\Ren\u00e9\\M\u00fcll",
         LENGTH, L"C:\\Users\\RENE~1\\MLL~1", "C:\\Users\\Ren\xe9\\M\xfcll",
         "C:\\Users\\Ren\xe9\\M\xfcll", LONG},
        {"characters outside the code page", cyrillic, LENGTH, L"C:\\Users\\8F3B~1",
         "C:\\Users\\?????? ???", "C:\\Users\\8F3B~1", SHORT},
        {"outside, no short form (8.3 names off)", cyrillic, LENGTH, nullptr,
         "C:\\Users\\?????? ???", "C:\\Users\\?????? ???", ANSI},
        {"outside, the short query fails", cyrillic, LENGTH, L"", "C:\\Users\\?????? ???",
         "C:\\Users\\?????? ???", ANSI},
        {"outside, a short form outside too", cyrillic, LENGTH, L"C:\\Users\\\u041f~1",
         "C:\\Users\\?????? ???", "C:\\Users\\?????? ???", ANSI},
        {"the wide query fails", cyrillic, 0, L"C:\\Users\\8F3B~1", "C:\\Users\\?????? ???",
         "C:\\Users\\?????? ???", ANSI},
        {"the wide query does not fit", cyrillic, 260, L"C:\\Users\\8F3B~1",
         "C:\\Users\\?????? ???", "C:\\Users\\?????? ???", ANSI},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring wideTemp = c.wide + L"\\";
        settings_.wideModulePath = c.wide;
        settings_.wideModuleResult =
            c.wideResult == LENGTH ? static_cast<std::uint32_t>(c.wide.size()) : c.wideResult;
        settings_.wideTempPath = wideTemp;
        settings_.wideTempResult =
            c.wideResult == LENGTH ? static_cast<std::uint32_t>(wideTemp.size()) : c.wideResult;
        settings_.shortForms.clear();
        if (c.shortForm != nullptr) {
            const std::wstring form = c.shortForm;
            settings_.shortForms[c.wide] = form;
            settings_.shortForms[wideTemp] = form.empty() ? form : form + L"\\";
        }
        settings_.modulePath = c.ansi;
        settings_.moduleResult = static_cast<std::uint32_t>(c.ansi.size());
        settings_.tempPath = c.ansi + "\\";
        settings_.tempResult = static_cast<std::uint32_t>(c.ansi.size() + 1);
        settings_.environment["IVLAUNCH_TRACE"] = trace_.string();
        fs::remove(trace_);
        recording::Reset(settings_);
        EXPECT_EQ(StartLauncher(nullptr), -1);  // no program there
        const std::vector<std::string> lines = TraceLines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[1], "program: " + c.expected + " (" + c.form + ")");
        EXPECT_EQ(lines[2], "temp folder: " + c.expected + " (" + c.form + ")");
    }
}

}  // namespace
}  // namespace launch_testing
