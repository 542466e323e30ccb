// The known DLLs of current Windows: the libraries the loader takes from the system's own
// mapped copies, never from a program's folder. Source: the values of the registry key
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs on Windows 10
// (22H2) and Windows 11, the same list on both; ntdll.dll, which every process has mapped
// before any import is resolved, is added. Microsoft publishes no list of its own. A library
// outside it is looked for in the program's folder first.
#pragma once

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>

namespace testing_support {

inline constexpr const char* KNOWN_DLLS[] = {
    "advapi32.dll", "clbcatq.dll",  "combase.dll",  "comdlg32.dll", "coml2.dll",    "difxapi.dll",
    "gdi32.dll",    "gdiplus.dll",  "imagehlp.dll", "imm32.dll",    "kernel32.dll", "msctf.dll",
    "msvcrt.dll",   "normaliz.dll", "nsi.dll",      "ntdll.dll",    "ole32.dll",    "oleaut32.dll",
    "psapi.dll",    "rpcrt4.dll",   "sechost.dll",  "setupapi.dll", "shcore.dll",   "shell32.dll",
    "shlwapi.dll",  "user32.dll",   "wldap32.dll",  "ws2_32.dll"};

// Names compare without regard to case, as the loader compares them.
inline bool IsKnownDll(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(std::begin(KNOWN_DLLS), std::end(KNOWN_DLLS), name) != std::end(KNOWN_DLLS);
}

}  // namespace testing_support
