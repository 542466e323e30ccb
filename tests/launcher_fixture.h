// The shipped launcher end to end under Wine: packs with ivpack.exe, runs packaged programs with
// their error boxes answered, and sets up the engine in the system directory per case.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "packaged_run.h"
#include "test_support.h"

namespace launcher_e2e {

inline const std::string BIN_DIR = ILVARC_BIN_DIR;
inline const std::string LAUNCHER = BIN_DIR + "\\ivlaunch.exe";
inline const std::string IVPACK = BIN_DIR + "\\ivpack.exe";

// The exit code of a run that ends with a box, and the boxes' texts.
inline constexpr std::uint32_t REFUSED = 0xFFFFFFFF;
inline constexpr char NOT_A_SCRIPT[] = "EXE is not an Ilvarc script!";
inline constexpr char NO_INSTALL[] = "Could not install engine!";
inline constexpr char NO_SCRIPT[] = "EXE does not contain script code!";
inline constexpr char NO_LOAD[] = "Could not load engine!";

// The stand-in engine of one variant, in a folder of its own.
std::string Engine(const std::string& variant);

std::string SystemDir();

// The engine's report: key=value lines, values hex-encoded except entry and reserved.
std::map<std::string, std::string> ReadReport(const std::string& path);

// Runs a console program in this prefix, its command line given in UTF-8, and returns its exit
// code.
std::uint32_t RunConsole(const std::string& commandLine);

std::string Quote(const std::string& path);

// Whether dir holds a run directory (IVR...) of the launcher.
bool RunDirsLeftIn(const std::string& dir);

// Whether an engine's module path (its report's "module") is IVENGINE.DLL in a run directory
// directly inside tempDir: a private copy, not the installed one.
bool LoadedFromARunDirectory(const std::string& module, const std::string& tempDir);

// Whether an engine's module path is IVENGINE.DLL in a folder of the engine cache in appData.
bool LoadedFromTheCache(const std::string& module, const std::string& appData);

// One line of a launch trace (IVLAUNCH_TRACE).
struct TraceLine {
    unsigned long process = 0;
    double milliseconds = 0;
    std::string text;  // behind the process and the time
};

// Every line of the trace file; a line that is not whole fails the test.
std::vector<TraceLine> ReadTrace(const std::string& path);

// The trace file as it is now, perhaps while runs still append to it; empty when there is none.
std::string TraceText(const std::string& path);

struct PackOptions {
    std::string script = "exit 0";
    std::string scriptName = "RUN.COD";
    std::string engine = "default";  // empty: no engine record
    std::string engineVersion;       // empty: the engine's own
    std::string launcher;            // empty: the shipped launcher
    std::string more;                // further ivpack build arguments
};

// An environment variable of this process, which the packaged programs it starts inherit;
// value null unsets it. The old value comes back at the end of the scope.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const char* value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
    bool present_ = false;
    std::string value_;
};

// TMP and TEMP of this process.
class ScopedTempVariables {
  public:
    explicit ScopedTempVariables(const std::string& dir)
        : tmp_("TMP", dir.c_str()), temp_("TEMP", dir.c_str()) {}

  private:
    ScopedVariable tmp_;
    ScopedVariable temp_;
};

// Copies the planted library (VERSION or WINMM, built to leave a mark file beside itself when
// loaded) into dir; returns the path its mark would have.
std::string PlantLibrary(const std::string& dir, const std::string& library);

// Whether Wine looks for the library (version, winmm) as Windows does, the program's folder
// first (WINEDLLOVERRIDES=<name>=n,b, set for the whole test); it otherwise prefers its
// built-in copy and a planted one could never show.
bool SearchedAsOnWindows(const std::string& library);

PackOptions Options(std::string script, std::string scriptName = "RUN.COD",
                    std::string engine = "default", std::string engineVersion = "");

class LauncherEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The engine file in the system directory: a variant, "text", or "" for none.
    void SetInstalledEngine(const std::string& variant);
    testing_support::Bytes InstalledEngine() const;

    std::string Pack(const PackOptions& options, const std::string& name = "prog.exe");
    // Started as Wine starts every program, elevated; with the limited token (a run without
    // elevation) when limited, or else limited_, says so.
    PackagedRun Run(const std::string& program, const std::string& arguments = "");
    PackagedRun Run(const std::string& program, const std::string& arguments, bool limited);

    // Files in the temp directory that a run left, beyond what was there before.
    std::vector<std::string> NewTempFiles(const std::vector<std::string>& files) const;
    bool TempDirsLeft() const;

    std::string Report() const;

    // The cached engines' files in the user's local application data.
    std::vector<std::string> CachedEngines() const;

    bool limited_ = false;
    testing_support::ScratchDir dir_{"C:\\"};
    std::string sys_ = SystemDir();
    // The runs get a temp directory of their own: other test programs in this prefix work in
    // the shared one at the same time, and the tests compare its contents.
    testing_support::ScratchDir tempDir_{dir_.path()};
    std::string temp_ = tempDir_.path().string();
    ScopedTempVariables tempVariables_{temp_};
    std::vector<std::string> tempBefore_;
    // And a local application data folder, for the engine cache the runs may write.
    testing_support::ScratchDir appDataDir_{dir_.path()};
    std::string appData_ = appDataDir_.path().string();
    ScopedVariable appDataVariable_{"LOCALAPPDATA", appData_.c_str()};
};

}  // namespace launcher_e2e
