#include <algorithm>
#include <string>
#include <string_view>

#include "checked_copy.h"
#include "engine_cache.h"
#include "file_status.h"
#include "launch_trace.h"
#include "launcher.h"
#include "path.h"
#include "payload_reader.h"
#include "payload_trace.h"
#include "process_services.h"
#include "run_directory.h"
#include "script_name.h"
#include "show_error.h"
#include "system_error.h"
#include "temp_name.h"

namespace {

constexpr char ENTRY_EXE[] = "RunIlvarcCodeEXE";
constexpr char ENTRY[] = "RunIlvarcCode";

// The security of an elevated run's directory (SDDL): owned by Administrators, open to them and
// SYSTEM only, the files inside included, whatever the parent allows. The parent is the user's
// temp folder, where the user's other programs could otherwise add a library beside a private
// engine, or open what the run put there.
constexpr char RESTRICTED_RUN_DIRECTORY[] = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

using EntryExe = std::int32_t(ILVARC_API_CALL*)(const char* command, void* reserved,
                                                const char* launcherPath);
using Entry = std::int32_t(ILVARC_API_CALL*)(const char* command, void* reserved);

// The longest path of a run directory the temp folder can get.
std::size_t LongestRunDirectory(const std::string& tempDir) {
    return tempDir.size() + 1 + RUN_DIRECTORY_NAME_MAX;
}

// Whether the header's script name can name the script's file in the run directory: it stays
// inside the directory, names a file under that very name (no device), and its path fits the
// file calls even in the longest run directory name. Any other name would write elsewhere, hand
// the engine a device, or leave a file nobody can delete.
bool IsPlainFileName(const PayloadHeader& header, const std::string& tempDir, std::string& name) {
    std::string_view text;
    if (!FieldText(header.scriptName.data(), header.scriptName.size(), text) ||
        CheckScriptName(text, LongestRunDirectory(tempDir)) != ScriptNameFault::None) {
        return false;
    }
    name.assign(text.data(), text.size());
    return true;
}

// Besides the script, the run creates the reader's temporary file for each file it writes into
// its directory, and perhaps the private engine: the longest of their names must fit as well.
constexpr std::size_t LONGEST_OTHER_NAME =
    std::max(TEMP_FILE_NAME_LENGTH, sizeof ENGINE_RECORD_NAME - 1);

void DeleteFileTraced(const std::string& path) {
    if (DeleteFileAt(path.c_str())) {
        Trace("clean-up", "deleted %s", path.c_str());
    } else {
        TraceFailure(LastSystemError(), "clean-up", "delete %s", path.c_str());
    }
}

// Why a run failed; each has its box.
enum class Failure { None, NoPayload, NoScript, NoEngineCopy, NoLoad, NoEntry };

const char* FailureText(Failure failure) {
    switch (failure) {
        case Failure::NoPayload:
            return "EXE is not an Ilvarc script!";
        case Failure::NoScript:
            return "EXE does not contain script code!";
        case Failure::NoEngineCopy:
            return "Could not install engine!";
        case Failure::NoLoad:
            return "Could not load engine!";
        case Failure::NoEntry:
        case Failure::None:
            break;
    }
    return "Error loading engine!";
}

// One run: what start-up handed over, what the steps learn, and the files and engine they bring
// in, each recorded once it exists, which EndRun alone removes.
struct Run {
    explicit Run(const LaunchSetup& launch) : setup(launch) {}
    const LaunchSetup& setup;
    PayloadFile payload;  // the program's own file, opened once, closed before the engine loads
    std::uint8_t headerBytes[PAYLOAD_HEADER_SIZE] = {};
    PayloadHeader header;
    std::string scriptName;
    std::string installedEngine;
    bool needsPrivateEngine = false;
    std::string directory;  // empty: none made
    HeldDirectory heldDirectory = nullptr;
    std::string privateEngine;  // empty: none extracted
    CheckedCopy copy;           // held until the engine is loaded
    std::string script;         // empty: none extracted
    CheckedCopy checkedScript;  // an elevated run's, held until the engine returns
    LibraryHandle engine = nullptr;
    Failure failure = Failure::None;
};

bool Fail(Run& run, Failure failure) {
    run.failure = failure;
    return false;
}

// The payload at the end of the program's own file, and a script name the run can use.
bool ReadOwnPayload(Run& run) {
    if (CheckPayload(run.payload, run.setup.program.c_str(), PAYLOAD_MAGIC, run.headerBytes,
                     PAYLOAD_HEADER_BYTES) == 0) {
        TracePayloadFailure(run.payload.Report(), "payload", "the program's own file: ");
        return Fail(run, Failure::NoPayload);
    }
    run.header = DecodeHeader(run.headerBytes);
    TracePayload(run.payload.Report(), run.header);
    // Without a temp folder the run directory would land at the root of the current drive, and
    // the sweep would scan that root.
    if (run.setup.tempDir.empty()) {
        TraceFailure(0, "temp folder", "unknown: no place for the script");
        return Fail(run, Failure::NoScript);
    }
    if (LongestRunDirectory(run.setup.tempDir) + 1 + LONGEST_OTHER_NAME > SCRIPT_PATH_LIMIT) {
        TraceFailure(0, "temp folder", "too long for the files of a run directory");
        return Fail(run, Failure::NoScript);
    }
    if (!IsPlainFileName(run.header, run.setup.tempDir, run.scriptName)) {
        TraceFailure(0, "script", "the header's script name is no plain file name");
        return Fail(run, Failure::NoScript);
    }
    return true;
}

// Installs the embedded engine when it is newer than the installed one; where that fails and
// the installed one is still older, the run needs a copy of its own.
void DecideEngine(Run& run) {
    run.installedEngine = InstalledEnginePath(run.setup.systemDir);
    const EngineVersion installed = ReadFileVersion(run.installedEngine.c_str());
    Trace("installed engine", "%s, version " VERSION_QUAD_FORMAT "%s", run.installedEngine.c_str(),
          VERSION_QUAD_PARTS(installed),
          installed == EngineVersion{} ? " (none, or no version)" : "");
    if (CompareVersions(run.header.engineVersion, installed) <= 0) {
        Trace("install", "not needed");
        return;
    }
    const std::string destination = JoinPath(run.setup.systemDir, "");
    Trace("install", "needed: the embedded engine is newer");
    if (ExtractRecord(run.payload, ENGINE_RECORD_NAME, destination.c_str()) != 0) {
        TraceExtracted(run.payload.Report(), "install", ENGINE_RECORD_NAME, destination);
        // Runs that ended while installing left their partial copies. One that a racing run has
        // only just closed may go with them: that run then finds this run's engine, as when it
        // loses the race to load it.
        RemoveAbandonedTempFiles(run.setup.systemDir);
        return;
    }
    TracePayloadFailure(run.payload.Report(), "install", "%s to %s: ", ENGINE_RECORD_NAME,
                        destination.c_str());
    // Runs started together race to install: the losers' moves fail on the copy the winner has
    // loaded, which serves them as well.
    const EngineVersion now = ReadFileVersion(run.installedEngine.c_str());
    run.needsPrivateEngine = CompareVersions(run.header.engineVersion, now) > 0;
    Trace("install", "the installed engine is now " VERSION_QUAD_FORMAT "%s",
          VERSION_QUAD_PARTS(now),
          run.needsPrivateEngine ? ", older: a private copy is needed" : ", as new: it serves");
}

// A new run directory in the temp folder, or false after tracing why there is none.
bool MakeRunDirectory(Run& run) {
    const LaunchSetup& setup = run.setup;
    if (!CreateUniqueDirectory(setup.tempDir, setup.elevated ? RESTRICTED_RUN_DIRECTORY : nullptr,
                               run.directory, run.heldDirectory)) {
        run.directory.clear();
        TraceFailure(LastSystemError(), "run directory", "in %s", setup.tempDir.c_str());
        return false;
    }
    Trace("run directory", "%s%s", run.directory.c_str(),
          setup.elevated ? ", for Administrators and SYSTEM only" : "");
    return true;
}

// For a run whose install failed while the installed engine is older: the engine from the
// user's cache, or else a private copy extracted into a new run directory, either held from its
// check until it is loaded. An elevated run skips the cache, which the user's programs without
// elevation can write.
bool BringEngine(Run& run) {
    if (!run.needsPrivateEngine) {
        return true;
    }
    if (run.setup.elevated) {
        Trace("engine cache", "not for an elevated run: a private copy");
    } else if (UseCachedEngine(run.payload, run.header.engineVersion, run.copy)) {
        return true;
    }
    if (!MakeRunDirectory(run)) {
        return Fail(run, Failure::NoEngineCopy);
    }
    const std::string privateEngine = run.directory + PATH_SEPARATOR + ENGINE_RECORD_NAME;
    if (ExtractRecord(run.payload, ENGINE_RECORD_NAME, privateEngine.c_str()) == 0) {
        TracePayloadFailure(run.payload.Report(), "private engine",
                            "%s to %s: ", ENGINE_RECORD_NAME, privateEngine.c_str());
        return Fail(run, Failure::NoEngineCopy);
    }
    run.privateEngine = privateEngine;
    TraceExtracted(run.payload.Report(), "private engine", ENGINE_RECORD_NAME, privateEngine);
    if (!HoldCheckedRecord(run.payload, ENGINE_RECORD_NAME, privateEngine, run.setup.tempDir.size(),
                           "private engine", run.copy)) {
        return Fail(run, Failure::NoEngineCopy);
    }
    return true;
}

bool ExtractScript(Run& run) {
    if (run.directory.empty() && !MakeRunDirectory(run)) {
        return Fail(run, Failure::NoScript);
    }
    const std::string scriptPath = run.directory + PATH_SEPARATOR + run.scriptName;
    // The directory is new, so whatever answers to the script's name is the private engine,
    // under another spelling the file system takes for it (case, short name): the script must
    // not replace it. A name the system cannot check might be it.
    if (!run.privateEngine.empty() && KindOfPath(scriptPath.c_str()) != PathKind::Missing) {
        TraceFailure(0, "script", "%s names the private engine", scriptPath.c_str());
        return Fail(run, Failure::NoScript);
    }
    if (ExtractRecord(run.payload, SCRIPT_RECORD_NAME, scriptPath.c_str()) == 0) {
        TracePayloadFailure(run.payload.Report(), "script", "%s to %s: ", SCRIPT_RECORD_NAME,
                            scriptPath.c_str());
        return Fail(run, Failure::NoScript);
    }
    run.script = scriptPath;
    TraceExtracted(run.payload.Report(), "script", SCRIPT_RECORD_NAME, scriptPath);
    // What an elevated engine runs must be the script: held from here until the engine returns
    // (its own open for reading still succeeds), and checked through that handle.
    if (run.setup.elevated &&
        !HoldCheckedRecord(run.payload, SCRIPT_RECORD_NAME, scriptPath, run.setup.tempDir.size(),
                           "script", run.checkedScript)) {
        return Fail(run, Failure::NoScript);
    }
    return true;
}

bool LoadRunEngine(Run& run) {
    // The copy just checked or extracted, by its full path: the search would take one beside
    // the program first, and that folder is often one anybody can put files in.
    ExcludeCurrentDirectoryFromLibrarySearch();
    if (!run.copy.path.empty()) {
        run.engine = LoadEngine(run.copy.path.c_str(), EngineLookup::FullPath);
    } else if (KindOfPath(run.installedEngine.c_str()) == PathKind::RegularFile) {
        run.engine = LoadEngine(run.installedEngine.c_str(), EngineLookup::FullPath);
    } else {
        run.engine = LoadEngine(ENGINE_RECORD_NAME, EngineLookup::SearchOrder);
    }
    // Loaded, the image is protected as the held file was; failed, the copy goes.
    ReleaseCheckedCopy(run.copy);
    if (run.engine == nullptr) {
        return Fail(run, Failure::NoLoad);
    }
    return true;
}

// The engine's result, or 0 when it exports no entry.
std::int32_t CallEngine(Run& run) {
    const auto entryExe = reinterpret_cast<EntryExe>(FindLibraryEntry(run.engine, ENTRY_EXE));
    const auto entry = reinterpret_cast<Entry>(FindLibraryEntry(run.engine, ENTRY));
    if (entryExe == nullptr && entry == nullptr) {
        TraceFailure(LastSystemError(), "entry", "the engine exports neither %s nor %s", ENTRY_EXE,
                     ENTRY);
        Fail(run, Failure::NoEntry);
        return 0;
    }
    const char* const entryName = entryExe != nullptr ? ENTRY_EXE : ENTRY;
    Trace("entry", "calling %s", entryName);
    const std::string command = "\"" + run.script + "\" " + run.setup.commandTail;
    const std::int32_t result = entryExe != nullptr
                                    ? entryExe(command.c_str(), nullptr, run.setup.program.c_str())
                                    : entry(command.c_str(), nullptr);
    Trace("entry", "%s returned %d (0x%X)", entryName, result, static_cast<unsigned>(result));
    return result;
}

// The steps in order; the exit code.
std::int32_t Launch(Run& run) {
    if (!ReadOwnPayload(run)) {
        return -1;
    }
    DecideEngine(run);
    // Runs that ended inside the engine could not remove their files; nobody else will.
    RemoveAbandonedRunDirectories(run.setup.tempDir);
    if (!BringEngine(run) || !ExtractScript(run)) {
        return -1;
    }
    // Everything is read from the payload by now.
    run.payload.Close();
    if (!LoadRunEngine(run)) {
        return -1;
    }
    return CallEngine(run);
}

// The run's single exit: whatever it holds or brought in goes, the script before the engine is
// unloaded, the private engine after, then the run directory. The box for a failure comes first,
// while the files are there; one for an engine copy that could not be made comes last, once the
// temp folder is as it was.
void EndRun(Run& run) {
    ReleaseCheckedCopy(run.copy);
    const bool boxFirst = run.failure != Failure::None && run.failure != Failure::NoEngineCopy;
    if (boxFirst) {
        ShowError(FailureText(run.failure));
    }
    ReleaseCheckedCopy(run.checkedScript);
    if (!run.script.empty()) {
        DeleteFileTraced(run.script);
    }
    if (run.engine != nullptr) {
        UnloadLibrary(run.engine);
        Trace("clean-up", "engine unloaded");
    }
    if (!run.privateEngine.empty()) {
        DeleteFileTraced(run.privateEngine);
    }
    if (!run.directory.empty()) {
        if (RemoveRunDirectory(run.directory, run.heldDirectory)) {
            Trace("clean-up", "removed %s", run.directory.c_str());
        } else {
            TraceFailure(LastSystemError(), "clean-up", "remove %s", run.directory.c_str());
        }
    }
    if (run.failure == Failure::NoEngineCopy) {
        ShowError(FailureText(run.failure));
    }
}

}  // namespace

std::string InstalledEnginePath(const std::string& systemDir) {
    return JoinPath(systemDir, ENGINE_RECORD_NAME);
}

std::int32_t RunLauncher(const LaunchSetup& setup) {
    Run run(setup);
    const std::int32_t result = Launch(run);
    EndRun(run);
    return result;
}
