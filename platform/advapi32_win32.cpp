#include "advapi32_win32.h"

namespace {

// Loaded once, for the rest of the process.
HMODULE g_advapi32 = nullptr;

}  // namespace

FARPROC Advapi32Entry(const char* name) {
    if (g_advapi32 == nullptr) {
        g_advapi32 = LoadLibraryA("advapi32.dll");
    }
    return g_advapi32 != nullptr ? GetProcAddress(g_advapi32, name) : nullptr;
}
