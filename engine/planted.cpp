// A planted library: what anyone could leave beside a downloaded program under the name of a
// library the program, or its engine, imports. It does nothing but leave a mark file beside
// itself when it is loaded, and exports what its namesakes export so that the load succeeds.
// Lean: the full header declares the functions below as imports of their libraries.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

void LeaveMark(HINSTANCE self) {
    char path[MAX_PATH + 8] = {};
    const DWORD length = GetModuleFileNameA(self, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return;
    }
    lstrcatA(path, ".mark");
    HANDLE mark =
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (mark != INVALID_HANDLE_VALUE) {
        CloseHandle(mark);
    }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        LeaveMark(self);
    }
    return TRUE;
}

// version.dll's: no version information, as the planted copy in the report gave.
extern "C" __declspec(dllexport) DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR, LPDWORD handle) {
    if (handle != nullptr) {
        *handle = 0;
    }
    return 0;
}

extern "C" __declspec(dllexport) BOOL WINAPI GetFileVersionInfoA(LPCSTR, DWORD, DWORD, LPVOID) {
    return FALSE;
}

extern "C" __declspec(dllexport) BOOL WINAPI VerQueryValueA(LPCVOID, LPCSTR, LPVOID*, PUINT) {
    return FALSE;
}

// winmm.dll's.
extern "C" __declspec(dllexport) DWORD WINAPI timeGetTime() {
    return GetTickCount();
}
