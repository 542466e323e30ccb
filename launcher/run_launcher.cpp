#include <string>
#include <string_view>

#include "file_status.h"
#include "launcher.h"
#include "path.h"
#include "payload_reader.h"
#include "process_services.h"
#include "show_error.h"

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

// A name that stays inside the run directory and names a file: anything else would write
// elsewhere or hand the engine a directory.
bool IsPlainFileName(const PayloadHeader& header, std::string& name) {
    std::string_view text;
    if (!FieldText(header.scriptName.data(), header.scriptName.size(), text)) {
        return false;
    }
    if (text.empty() || text == "." || text == ".." ||
        text.find_first_of("\\/:") != std::string_view::npos) {
        return false;
    }
    name = std::string(text);
    return true;
}

bool Exists(const std::string& path) {
    FileStatus status;
    return GetFileStatus(path.c_str(), status);
}

bool IsFile(const std::string& path) {
    FileStatus status;
    return GetFileStatus(path.c_str(), status) && (status.attributes & FILE_STATUS_DIRECTORY) == 0;
}

// The run's own directory goes with the last of its files: the script, then the private engine
// once the engine has been unloaded.
void RemoveRunDirectory(const std::string& runDir, const std::string& privateEngine) {
    if (!privateEngine.empty()) {
        DeleteFileAt(privateEngine.c_str());
    }
    RemoveEmptyDirectory(runDir.c_str());
}

}  // namespace

std::int32_t RunLauncher() {
    std::int32_t result = 0;
    std::uint8_t headerBytes[PAYLOAD_HEADER_SIZE] = {};

    if (CheckPayload(g_modulePath.c_str(), MAGIC, headerBytes, HEADER_SIZE) == 0) {
        ShowError("EXE is not an Ilvarc script!");
        return -1;
    }
    // Without a temp folder the run directory would land at the root of the current drive, and
    // the sweep would scan that root.
    if (g_tempDir.empty()) {
        ShowError("EXE does not contain script code!");
        return -1;
    }
    const PayloadHeader header = DecodeHeader(headerBytes);

    const std::string installedEngine = g_systemDir + PATH_SEPARATOR + ENGINE_RECORD;
    const EngineVersion installed = ReadFileVersion(installedEngine.c_str());
    bool needsPrivateEngine = false;
    if (CompareVersions(header.engineVersion, installed) > 0) {
        const std::string destination = g_systemDir + PATH_SEPARATOR;
        // Runs started together race to install: the losers' moves fail on the copy the
        // winner has loaded, which serves them as well.
        needsPrivateEngine =
            ExtractRecord(g_modulePath.c_str(), ENGINE_RECORD, destination.c_str(), MAGIC,
                          headerBytes, HEADER_SIZE) == 0 &&
            CompareVersions(header.engineVersion, ReadFileVersion(installedEngine.c_str())) > 0;
    }

    // Runs that ended inside the engine could not remove their files; nobody else will.
    RemoveAbandonedRunDirectories(g_tempDir);
    std::string runDir;
    std::string privateEngine;
    if (needsPrivateEngine) {
        // The system directory takes writes only from an elevated run, and never over a copy in
        // use: the run brings its own engine, into the directory that it has just created.
        if (!CreateUniqueDirectory(g_tempDir, runDir)) {
            ShowError("Could not install engine!");
            return -1;
        }
        privateEngine = runDir + PATH_SEPARATOR + ENGINE_RECORD;
        if (ExtractRecord(g_modulePath.c_str(), ENGINE_RECORD, privateEngine.c_str(), MAGIC,
                          headerBytes, HEADER_SIZE) == 0) {
            RemoveEmptyDirectory(runDir.c_str());
            ShowError("Could not install engine!");
            return -1;
        }
    }

    std::string scriptName;
    if (!IsPlainFileName(header, scriptName) ||
        (runDir.empty() && !CreateUniqueDirectory(g_tempDir, runDir))) {
        ShowError("EXE does not contain script code!");
        if (!runDir.empty()) {
            RemoveRunDirectory(runDir, privateEngine);
        }
        return -1;
    }
    const std::string scriptPath = runDir + PATH_SEPARATOR + scriptName;
    // The directory is new, so whatever answers to the script's name is the private engine,
    // under another spelling the file system takes for it (case, short name): the script must
    // not replace it.
    if ((!privateEngine.empty() && Exists(scriptPath)) ||
        ExtractRecord(g_modulePath.c_str(), SCRIPT_RECORD, scriptPath.c_str(), MAGIC, headerBytes,
                      HEADER_SIZE) == 0) {
        ShowError("EXE does not contain script code!");
        RemoveRunDirectory(runDir, privateEngine);
        return -1;
    }

    // The copy just checked or extracted, by its full path: the search would take one beside
    // the program first, and that folder is often one anybody can put files in.
    ExcludeCurrentDirectoryFromLibrarySearch();
    const char* const enginePath = !privateEngine.empty()    ? privateEngine.c_str()
                                   : IsFile(installedEngine) ? installedEngine.c_str()
                                                             : ENGINE_RECORD;
    const LibraryHandle engine = LoadEngineLibrary(enginePath);
    if (engine == nullptr) {
        ShowError("Could not load engine!");
        DeleteFileAt(scriptPath.c_str());
        RemoveRunDirectory(runDir, privateEngine);
        return -1;
    }

    const auto entryExe = reinterpret_cast<EntryExe>(FindLibraryEntry(engine, ENTRY_EXE));
    const auto entry = reinterpret_cast<Entry>(FindLibraryEntry(engine, ENTRY));
    if (entryExe == nullptr && entry == nullptr) {
        ShowError("Error loading engine!");
    } else {
        const std::string command = "\"" + scriptPath + "\" " + g_commandTail;
        if (entryExe != nullptr) {
            result = entryExe(command.c_str(), nullptr, g_modulePath.c_str());
        } else {
            result = entry(command.c_str(), nullptr);
        }
    }

    DeleteFileAt(scriptPath.c_str());
    UnloadLibrary(engine);
    RemoveRunDirectory(runDir, privateEngine);
    return result;
}
