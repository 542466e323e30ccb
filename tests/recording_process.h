// A stand-in for the launcher's process services that records every call, so that the launch
// sequence can be checked natively: which calls in which order, and what existed when.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "process_services.h"
#include "run_directory.h"
#include "trace_services.h"

namespace recording {

struct Engine {
    bool exportsEntryExe = true;
    bool exportsEntry = true;
    std::int32_t result = 0;
};

struct Settings {
    // What the token says, and the system's error when it says nothing. Runs here are a standard
    // user's unless a test says otherwise.
    Elevation elevation = Elevation::NotElevated;
    std::uint32_t elevationError = 0;
    bool loadFails = false;
    // The system's error code of a failed load, as GetLastError would give it.
    std::uint32_t loadError = 126;
    bool loadRunsOutOfMemory = false;
    // Load flags the system does not know: a load given any of them fails with
    // ERROR_INVALID_PARAMETER, as on a system without the search flags.
    std::uint32_t refusedLoadFlags = 0;
    Engine engine;
    // Query results: the text and the value the query returns (0 for failure). systemDir is also
    // the system directory, whose moves the settings below refuse or race, however it is asked.
    std::string modulePath, tempPath, systemDir;
    std::uint32_t moduleResult = 0, tempResult = 0, systemResult = 0;
    // The wide queries, failing unless set. The ANSI code page here is Latin-1: characters above
    // 0xFF convert to '?' and are not lossless.
    std::wstring wideModulePath, wideTempPath;
    std::uint32_t wideModuleResult = 0, wideTempResult = 0;
    // Short forms by long path; a path not listed comes back as it is, one listed with an empty
    // form fails.
    std::map<std::wstring, std::wstring> shortForms;
    // Another run's engine file: when this run moves a file into place as IVENGINE.DLL, the other
    // run's copy is put there first and this run's move fails, as a move onto a library that
    // another process has loaded does.
    std::filesystem::path otherRunInstalls;
    // The system directory takes no file, as it takes none from a standard user: moving a file
    // into place as IVENGINE.DLL there fails.
    bool systemDirRefuses = false;
    // The engine cache. Files another process has loaded: they can be neither replaced nor
    // deleted.
    std::set<std::filesystem::path> inUse;
    // Another run's cached engine: when this run moves its new copy into place without replacing,
    // the other run's copy gets there first. With otherRunSweeps, that run has also removed this
    // run's temporary file, which it found closed, just before the move.
    std::filesystem::path otherRunCaches;
    bool otherRunSweeps = false;
    // Cache folders whose removal succeeds while they stay listed, as a folder does whose delete
    // is pending while another program holds it.
    std::set<std::filesystem::path> deletePending;
    // Another program holds the cache's turn for ever: waiting for it ends without it.
    bool cacheTurnHeldElsewhere = false;
    // A directory in which no file or directory can be created, as without write access.
    std::filesystem::path unwritable;
    std::string commandLine;
    // The environment variables the process sees; LOCALAPPDATA names the cache's folder.
    std::map<std::string, std::string> environment;
    // What the user's registry environment gives variables.
    std::map<std::string, std::string> userEnvironment;
    // A file name: another program writes into the file of that name right before this run
    // holds it.
    std::string changedBeforeHold;
    // Directories whose files are listed into each message event.
    std::vector<std::filesystem::path> watched;
    // Fault simulation: the Nth call (from 1) that could fail, of those a run makes while
    // State::counting is set, fails as the system would fail it; 0: none does. Counted are the
    // library, run directory, deletion and engine-copy services, and the file moves and
    // creations the payload reader makes (rename, link, open with O_CREAT).
    std::size_t failingCall = 0;
};

struct State {
    Settings settings;
    std::vector<std::string> events;
    bool libraryLoaded = false;
    // What the file that the last load named held at that moment; empty for a bare name.
    std::vector<std::uint8_t> loadedBytes;
    std::string loadedName;
    // Files held open as checked (others may only read them), and whether the last load named
    // one of them.
    std::set<std::string> held;
    bool loadedWhileHeld = false;
    // Turns taken at the cache, whether one is still taken, whether a file of the cache was held
    // outside one, and whether the engine was loaded during one.
    int cacheTurns = 0;
    bool inCacheTurn = false;
    bool cacheHeldOutsideTurn = false;
    bool loadedInCacheTurn = false;
    // Run directories as made, each with the security descriptor it was given ("" for the one
    // it inherits), and those held now.
    std::vector<std::pair<std::string, std::string>> directories;
    std::set<std::string> heldDirectories;
    // The files and directories held while the engine's entry ran.
    std::set<std::string> heldWhileCalled;
    // The flags the trace file was opened with; how often the user's local application data
    // folder, where the engine cache starts, was asked for.
    std::uint32_t traceOpenFlags = 0;
    int localAppDataQueries = 0;
    // How often a folder of the cache was listed; the folders asked to be removed, in order; and
    // the folders cleared of abandoned temporary files.
    int folderListings = 0;
    std::vector<std::string> removalsTried;
    std::vector<std::string> tempSweeps;
    // Whether calls that could fail are counted (for Settings::failingCall), and their names in
    // order.
    bool counting = false;
    std::vector<std::string> fallibleCalls;
};

// The stand-in's process id and clock, as the trace shows them.
inline constexpr std::uint32_t PROCESS_ID = 4242;

State& Recorder();
void Reset(const Settings& settings);

}  // namespace recording
