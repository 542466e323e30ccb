#include <windows.h>
// After windows.h, which it needs.
#include <winternl.h>

#include <cctype>
#include <cstring>
#include <cwchar>

#include "process_services.h"
#include "real_entries_win32.h"

void* ProgramInstance() {
    return GetModuleHandleA(nullptr);
}

std::uint32_t QueryModuleFileName(void* instance, char* buffer, std::uint32_t size) {
    return GetModuleFileNameA(static_cast<HMODULE>(instance), buffer, size);
}

std::uint32_t QueryTempPath(char* buffer, std::uint32_t size) {
    return GetTempPathA(size, buffer);
}

std::uint32_t QuerySystemDirectory(char* buffer, std::uint32_t size) {
    return GetSystemDirectoryA(buffer, size);
}

std::uint32_t QueryModuleFileNameWide(void* instance, wchar_t* buffer, std::uint32_t size) {
    return GetModuleFileNameW(static_cast<HMODULE>(instance), buffer, size);
}

std::uint32_t QueryTempPathWide(wchar_t* buffer, std::uint32_t size) {
    return GetTempPathW(size, buffer);
}

std::uint32_t QueryShortPathName(const wchar_t* path, wchar_t* buffer, std::uint32_t size) {
    return GetShortPathNameW(path, buffer, size);
}

std::uint32_t ConvertToAnsi(const wchar_t* text, char* buffer, std::uint32_t size, bool& lossless) {
    // A best fit ('L' for 'Ł') would name another file without saying so. A UTF-8 ANSI code
    // page refuses these arguments; the caller then keeps the ANSI query, which holds any path.
    BOOL usedDefault = FALSE;
    const int written = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, -1, buffer,
                                            static_cast<int>(size), nullptr, &usedDefault);
    lossless = written > 0 && usedDefault == FALSE;
    return written > 0 ? static_cast<std::uint32_t>(written - 1) : 0;
}

// The token's calls of ntdll, which every process has loaded: advapi32's, the usual ones, would
// load advapi32 at every start (docs/performance.md). Both are documented for drivers as the
// Zw functions of the same names.
extern "C" NTSTATUS NTAPI NtOpenProcessToken(HANDLE process, ACCESS_MASK access, PHANDLE token);
extern "C" NTSTATUS NTAPI NtQueryInformationToken(HANDLE token, TOKEN_INFORMATION_CLASS kind,
                                                  PVOID information, ULONG length, PULONG returned);

Elevation QueryElevation() {
    HANDLE token = nullptr;
    NTSTATUS status = NtOpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    // Windows before Vista knows no TokenElevation: no UAC, and no answer.
    TOKEN_ELEVATION elevation = {};
    if (NT_SUCCESS(status)) {
        ULONG size = 0;
        status =
            NtQueryInformationToken(token, TokenElevation, &elevation, sizeof elevation, &size);
        CloseHandle(token);
    }
    if (!NT_SUCCESS(status)) {
        SetLastError(RtlNtStatusToDosError(status));
        return Elevation::Unknown;
    }
    return elevation.TokenIsElevated != 0 ? Elevation::Elevated : Elevation::NotElevated;
}

const char* ProcessCommandLine() {
    return GetCommandLineA();
}

bool IsAnsiLeadByte(unsigned char value) {
    return IsDBCSLeadByte(value) != FALSE;
}

static_assert(LIBRARY_SEARCH_DLL_LOAD_DIR == LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR &&
              LIBRARY_SEARCH_SYSTEM32 == LOAD_LIBRARY_SEARCH_SYSTEM32 &&
              LIBRARY_ALTERED_SEARCH_PATH == LOAD_WITH_ALTERED_SEARCH_PATH &&
              SYSTEM_ERROR_INVALID_PARAMETER == ERROR_INVALID_PARAMETER);

LibraryHandle LoadEngineLibrary(const char* path, std::uint32_t flags) {
    return LoadLibraryExA(path, nullptr, flags);
}

void* FindLibraryEntry(LibraryHandle library, const char* entryName) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), entryName));
}

void UnloadLibrary(LibraryHandle library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

void ExcludeCurrentDirectoryFromLibrarySearch() {
    // Windows takes "" as "no current directory", but Wine takes it as "nothing set" and keeps
    // searching the current directory. The system directory in its place is searched anyway.
    char systemDir[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryA(systemDir, MAX_PATH);
    SetDllDirectoryA(length > 0 && length < MAX_PATH ? systemDir : "");
}

bool DeleteFileAt(const char* path) {
    return DeleteFileA(path) != FALSE;
}

// user32 is loaded only for a box: as an import it cost every start about 40 ms under Wine
// (docs/performance.md), and a run that succeeds never shows one.
int ShowMessageBox(const char* text, const char* title, unsigned style) {
    using DesktopWindowFunction = HWND(WINAPI*)();
    using MessageBoxFunction = int(WINAPI*)(HWND, LPCSTR, LPCSTR, UINT);
    HMODULE user32 = LoadLibraryA("user32.dll");
    if (user32 == nullptr) {
        return 0;
    }
    const auto desktopWindow = reinterpret_cast<DesktopWindowFunction>(
        reinterpret_cast<void*>(GetProcAddress(user32, "GetDesktopWindow")));
    const auto messageBox = reinterpret_cast<MessageBoxFunction>(
        reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxA")));
    const int result = desktopWindow != nullptr && messageBox != nullptr
                           ? messageBox(desktopWindow(), text, title, style)
                           : 0;
    FreeLibrary(user32);
    return result;
}
