// The baseline for a packaged program's start: the least a program can do to run a script with
// the installed engine. It loads IVENGINE.DLL from the system directory and calls its entry with
// its own command-line tail, which the timer makes the same quoted script path the launcher
// passes.
#include <windows.h>

#include <string>

#ifndef HOST_WITH_LAUNCHER_IMPORTS
#define HOST_WITH_LAUNCHER_IMPORTS 0
#endif

namespace {

using EntryExe = int(WINAPI*)(const char* command, void* reserved, const char* launcherPath);

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandTail, int) {
#if HOST_WITH_LAUNCHER_IMPORTS
    // Never taken: only makes the loader map the libraries, as it does for the launcher.
    if (commandTail == nullptr) {
        MessageBoxA(GetDesktopWindow(), "", "", 0);
        return static_cast<int>(GetFileVersionInfoSizeA("", nullptr));
    }
#endif
    char systemDir[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryA(systemDir, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return -1;
    }
    const std::string enginePath = std::string(systemDir) + "\\IVENGINE.DLL";
    HMODULE engine = LoadLibraryA(enginePath.c_str());
    if (engine == nullptr) {
        return -1;
    }
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    const auto entry = reinterpret_cast<EntryExe>(
        reinterpret_cast<void*>(GetProcAddress(engine, "RunIlvarcCodeEXE")));
    const int result = entry != nullptr ? entry(commandTail, nullptr, self) : -1;
    FreeLibrary(engine);
    return result;
}
