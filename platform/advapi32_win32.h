// advapi32's functions for what only an elevated run does (reading the user's registry
// environment, a security descriptor from SDDL), loaded at the first call: as an import,
// advapi32 and the libraries it imports cost every start about 1 ms under Wine
// (docs/performance.md). It is a known DLL, so loaded by name it is always the system's copy.
#pragma once

#include <windows.h>

// The named function, or null when it, or advapi32, cannot be had.
FARPROC Advapi32Entry(const char* name);

// The same as a pointer of the function's own type: Advapi32Function<decltype(&F)>("F").
template <typename Function>
Function Advapi32Function(const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(Advapi32Entry(name)));
}
