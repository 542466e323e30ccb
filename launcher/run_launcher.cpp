#include <string>
#include <string_view>

#include "engine_cache.h"
#include "file_status.h"
#include "launch_trace.h"
#include "launcher.h"
#include "path.h"
#include "payload_reader.h"
#include "process_services.h"
#include "run_directory.h"
#include "script_name.h"
#include "show_error.h"
#include "system_error.h"

namespace {

constexpr char MAGIC[] = "ILVARC";
constexpr int HEADER_SIZE = static_cast<int>(PAYLOAD_HEADER_SIZE);
constexpr char SCRIPT_RECORD[] = "SCRIPT.COD";
constexpr char ENGINE_RECORD[] = "IVENGINE.DLL";
constexpr char ENTRY_EXE[] = "RunIlvarcCodeEXE";
constexpr char ENTRY[] = "RunIlvarcCode";

using EntryExe = std::int32_t(ILVARC_API_CALL*)(const char* command, void* reserved,
                                                const char* launcherPath);
using Entry = std::int32_t(ILVARC_API_CALL*)(const char* command, void* reserved);

// A name that stays inside the run directory, names a file under that very name, and whose path
// in the longest run directory the temp folder can get the file calls take: anything else would
// write elsewhere, hand the engine a device, or leave a file that cannot be deleted.
bool IsPlainFileName(const PayloadHeader& header, std::string& name) {
    std::string_view text;
    if (!FieldText(header.scriptName.data(), header.scriptName.size(), text) ||
        CheckScriptName(text, g_tempDir.size() + 1 + RUN_DIRECTORY_NAME_MAX) !=
            ScriptNameFault::None) {
        return false;
    }
    name.assign(text.data(), text.size());
    return true;
}

bool IsFile(const std::string& path) {
    FileStatus status;
    return GetFileStatus(path.c_str(), status) && (status.attributes & FILE_STATUS_DIRECTORY) == 0;
}

#define VERSION_FORMAT "%hu.%hu.%hu.%hu"
#define VERSION_PARTS(v) (v).major, (v).minor, (v).third, (v).fourth

void TracePayload(const PayloadHeader& header) {
    const PayloadReport& report = LastPayloadReport();
    if (report.certificateSize != 0) {
        Trace("payload", "ends at byte %u, signed: a certificate table of %u bytes follows",
              report.payloadEnd, report.certificateSize);
    } else {
        Trace("payload", "ends at byte %u, unsigned", report.payloadEnd);
    }
    Trace("header", "engine " VERSION_FORMAT ", script %.*s, record count %d",
          VERSION_PARTS(header.engineVersion), static_cast<int>(SCRIPT_NAME_FIELD_SIZE),
          header.scriptName.data(), report.recordCount);
}

// A successful ExtractRecord.
void TraceExtracted(const char* step, const char* record, const std::string& destination) {
    Trace(step, "%s written to %s, %u bytes", record, destination.c_str(),
          LastPayloadReport().size);
}

void DeleteFileTraced(const std::string& path) {
    if (DeleteFileAt(path.c_str())) {
        Trace("clean-up", "deleted %s", path.c_str());
    } else {
        TraceFailure(LastSystemError(), "clean-up", "delete %s", path.c_str());
    }
}

// A new run directory in the temp folder, or false after tracing why there is none.
bool CreateRunDirectory(std::string& runDir) {
    if (!CreateUniqueDirectory(g_tempDir, runDir)) {
        TraceFailure(LastSystemError(), "run directory", "in %s", g_tempDir.c_str());
        return false;
    }
    Trace("run directory", "%s", runDir.c_str());
    return true;
}

// The run's own directory goes with the last of its files: the script, then the private engine
// once the engine has been unloaded.
void RemoveRunDirectory(const std::string& runDir, const std::string& privateEngine) {
    if (!privateEngine.empty()) {
        DeleteFileTraced(privateEngine);
    }
    if (RemoveEmptyDirectory(runDir.c_str())) {
        Trace("clean-up", "removed %s", runDir.c_str());
    } else {
        TraceFailure(LastSystemError(), "clean-up", "remove %s", runDir.c_str());
    }
}

}  // namespace

std::string InstalledEnginePath() {
    return g_systemDir + PATH_SEPARATOR + ENGINE_RECORD;
}

std::int32_t RunLauncher() {
    std::int32_t result = 0;
    std::uint8_t headerBytes[PAYLOAD_HEADER_SIZE] = {};

    if (CheckPayload(g_modulePath.c_str(), MAGIC, headerBytes, HEADER_SIZE) == 0) {
        TracePayloadFailure("payload", "the program's own file: ");
        ShowError("EXE is not an Ilvarc script!");
        return -1;
    }
    const PayloadHeader header = DecodeHeader(headerBytes);
    TracePayload(header);
    // Without a temp folder the run directory would land at the root of the current drive, and
    // the sweep would scan that root.
    if (g_tempDir.empty()) {
        TraceFailure(0, "temp folder", "unknown: no place for the script");
        ShowError("EXE does not contain script code!");
        return -1;
    }
    std::string scriptName;
    if (!IsPlainFileName(header, scriptName)) {
        TraceFailure(0, "script", "the header's script name is no plain file name");
        ShowError("EXE does not contain script code!");
        return -1;
    }

    const std::string installedEngine = InstalledEnginePath();
    const EngineVersion installed = ReadFileVersion(installedEngine.c_str());
    Trace("installed engine", "%s, version " VERSION_FORMAT "%s", installedEngine.c_str(),
          VERSION_PARTS(installed), installed == EngineVersion{} ? " (none, or no version)" : "");
    bool needsPrivateEngine = false;
    if (CompareVersions(header.engineVersion, installed) > 0) {
        const std::string destination = g_systemDir + PATH_SEPARATOR;
        Trace("install", "needed: the embedded engine is newer");
        if (ExtractRecord(g_modulePath.c_str(), ENGINE_RECORD, destination.c_str(), MAGIC,
                          headerBytes, HEADER_SIZE) != 0) {
            TraceExtracted("install", ENGINE_RECORD, destination);
        } else {
            TracePayloadFailure("install", "%s to %s: ", ENGINE_RECORD, destination.c_str());
            // Runs started together race to install: the losers' moves fail on the copy the
            // winner has loaded, which serves them as well.
            const EngineVersion now = ReadFileVersion(installedEngine.c_str());
            needsPrivateEngine = CompareVersions(header.engineVersion, now) > 0;
            Trace("install", "the installed engine is now " VERSION_FORMAT "%s", VERSION_PARTS(now),
                  needsPrivateEngine ? ", older: a private copy is needed" : ", as new: it serves");
        }
    } else {
        Trace("install", "not needed");
    }

    // Runs that ended inside the engine could not remove their files; nobody else will.
    RemoveAbandonedRunDirectories(g_tempDir);
    std::string runDir;
    std::string privateEngine;
    EngineCopy copy;
    // The system directory takes writes only from an elevated run, and never over a copy in use:
    // the run brings its own engine, from the user's cache, or else into the directory that it
    // has just created.
    if (needsPrivateEngine && !UseCachedEngine(headerBytes, header.engineVersion, copy)) {
        if (!CreateRunDirectory(runDir)) {
            ShowError("Could not install engine!");
            return -1;
        }
        privateEngine = runDir + PATH_SEPARATOR + ENGINE_RECORD;
        if (ExtractRecord(g_modulePath.c_str(), ENGINE_RECORD, privateEngine.c_str(), MAGIC,
                          headerBytes, HEADER_SIZE) == 0) {
            TracePayloadFailure("private engine", "%s to %s: ", ENGINE_RECORD,
                                privateEngine.c_str());
            RemoveRunDirectory(runDir, std::string());
            ShowError("Could not install engine!");
            return -1;
        }
        TraceExtracted("private engine", ENGINE_RECORD, privateEngine);
        if (!HoldCheckedEngine(privateEngine, g_tempDir.size(), headerBytes, "private engine",
                               copy)) {
            RemoveRunDirectory(runDir, privateEngine);
            ShowError("Could not install engine!");
            return -1;
        }
    }

    if (runDir.empty() && !CreateRunDirectory(runDir)) {
        ReleaseEngineCopy(copy);
        ShowError("EXE does not contain script code!");
        return -1;
    }
    const std::string scriptPath = runDir + PATH_SEPARATOR + scriptName;
    // The directory is new, so whatever answers to the script's name is the private engine,
    // under another spelling the file system takes for it (case, short name): the script must
    // not replace it. A name the system cannot check might be it.
    bool extracted = false;
    if (!privateEngine.empty() && KindOfPath(scriptPath.c_str()) != PathKind::Missing) {
        TraceFailure(0, "script", "%s names the private engine", scriptPath.c_str());
    } else if (ExtractRecord(g_modulePath.c_str(), SCRIPT_RECORD, scriptPath.c_str(), MAGIC,
                             headerBytes, HEADER_SIZE) == 0) {
        TracePayloadFailure("script", "%s to %s: ", SCRIPT_RECORD, scriptPath.c_str());
    } else {
        TraceExtracted("script", SCRIPT_RECORD, scriptPath);
        extracted = true;
    }
    if (!extracted) {
        ReleaseEngineCopy(copy);
        ShowError("EXE does not contain script code!");
        RemoveRunDirectory(runDir, privateEngine);
        return -1;
    }

    // The copy just checked or extracted, by its full path: the search would take one beside
    // the program first, and that folder is often one anybody can put files in.
    ExcludeCurrentDirectoryFromLibrarySearch();
    const char* const enginePath = !copy.path.empty()        ? copy.path.c_str()
                                   : IsFile(installedEngine) ? installedEngine.c_str()
                                                             : ENGINE_RECORD;
    const LibraryHandle engine = LoadEngine(enginePath);
    // Loaded, the image is protected as the held file was; failed, the copy goes.
    ReleaseEngineCopy(copy);
    if (engine == nullptr) {
        ShowError("Could not load engine!");
        DeleteFileTraced(scriptPath);
        RemoveRunDirectory(runDir, privateEngine);
        return -1;
    }
    if (enginePath == ENGINE_RECORD) {
        TraceLibraryFile("load", engine);
    }

    const auto entryExe = reinterpret_cast<EntryExe>(FindLibraryEntry(engine, ENTRY_EXE));
    const auto entry = reinterpret_cast<Entry>(FindLibraryEntry(engine, ENTRY));
    if (entryExe == nullptr && entry == nullptr) {
        TraceFailure(LastSystemError(), "entry", "the engine exports neither %s nor %s", ENTRY_EXE,
                     ENTRY);
        ShowError("Error loading engine!");
    } else {
        const char* const entryName = entryExe != nullptr ? ENTRY_EXE : ENTRY;
        Trace("entry", "calling %s", entryName);
        const std::string command = "\"" + scriptPath + "\" " + g_commandTail;
        if (entryExe != nullptr) {
            result = entryExe(command.c_str(), nullptr, g_modulePath.c_str());
        } else {
            result = entry(command.c_str(), nullptr);
        }
        Trace("entry", "%s returned %d (0x%X)", entryName, result, static_cast<unsigned>(result));
    }

    DeleteFileTraced(scriptPath);
    UnloadLibrary(engine);
    Trace("clean-up", "engine unloaded");
    RemoveRunDirectory(runDir, privateEngine);
    return result;
}
