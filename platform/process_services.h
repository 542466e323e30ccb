// Process services of the launcher: the program's instance handle, path queries, the token's
// elevation, the command line, the engine library, file removal and the message box, each a thin
// wrapper. Results follow the underlying system calls. Run directories are in run_directory.h,
// the launch trace's services in trace_services.h.
#pragma once

#include <cstdint>
#include <string>

#if defined(_WIN32)
#define ILVARC_API_CALL __stdcall
#else
#define ILVARC_API_CALL
#endif

// The running program's instance handle: the module of its own file.
void* ProgramInstance();

// Each query writes at most size bytes, NUL included, and returns what the system returns: the
// length written, 0 on failure, or size or more when the path did not fit.
std::uint32_t QueryModuleFileName(void* instance, char* buffer, std::uint32_t size);
std::uint32_t QueryTempPath(char* buffer, std::uint32_t size);
std::uint32_t QuerySystemDirectory(char* buffer, std::uint32_t size);

// The wide forms of the first two queries, and the short (8.3) form of an existing path; sizes
// and results count characters, as the queries above count bytes. The short form of a path
// without one is the path itself.
std::uint32_t QueryModuleFileNameWide(void* instance, wchar_t* buffer, std::uint32_t size);
std::uint32_t QueryTempPathWide(wchar_t* buffer, std::uint32_t size);
std::uint32_t QueryShortPathName(const wchar_t* path, wchar_t* buffer, std::uint32_t size);

// Converts text to the system's ANSI code page, zero-terminated. Returns the length written,
// zero excluded, or 0 when it failed or did not fit. lossless is false when a character had no
// exact counterpart in the code page (no best fit is taken for one).
std::uint32_t ConvertToAnsi(const wchar_t* text, char* buffer, std::uint32_t size, bool& lossless);

// Whether the process runs with an administrator's full rights, as its token tells
// (TokenElevation); Unknown, with the system's error, when the token cannot be asked.
enum class Elevation : std::uint8_t { NotElevated, Elevated, Unknown };
Elevation QueryElevation();

// The process's whole command line, program name included.
const char* ProcessCommandLine();

// Whether the byte starts a double-byte character in the system's ANSI code page.
bool IsAnsiLeadByte(unsigned char value);

using LibraryHandle = void*;

// LoadLibraryExA's flags for the engine, with the Windows SDK's values: where the library's own
// imports are looked for. Search flags need an update of 2011 (KB2533623) on Windows 7 and
// before; a system without them refuses them with ERROR_INVALID_PARAMETER.
inline constexpr std::uint32_t LIBRARY_SEARCH_DLL_LOAD_DIR = 0x100;
inline constexpr std::uint32_t LIBRARY_SEARCH_SYSTEM32 = 0x800;
inline constexpr std::uint32_t LIBRARY_ALTERED_SEARCH_PATH = 0x8;
inline constexpr std::uint32_t SYSTEM_ERROR_INVALID_PARAMETER = 87;

// flags 0 loads as LoadLibraryA does.
LibraryHandle LoadEngineLibrary(const char* path, std::uint32_t flags);
void* FindLibraryEntry(LibraryHandle library, const char* entryName);
void UnloadLibrary(LibraryHandle library);

// Keeps the current directory out of the library search for later loads.
void ExcludeCurrentDirectoryFromLibrarySearch();

bool DeleteFileAt(const char* path);

inline constexpr unsigned MESSAGE_BOX_ICON_ERROR = 0x10;

// A modal box owned by the desktop window; returns when the user closes it.
int ShowMessageBox(const char* text, const char* title, unsigned style);
