// The launch trace's services: the file it appends to, its clock and process, and the system's
// text for an error code.
#pragma once

#include <cstddef>
#include <cstdint>

using AppendFile = void*;

// A file name from the environment, wide, so that any path the user can type opens. A path in an
// environment variable may be up to 32767 characters; a trace file's is shorter.
struct VariableText {
    wchar_t text[1024];
};

// The environment variable's value; false when it is unset, empty or longer than text holds.
bool ReadVariable(const char* variable, VariableText& value);

// Whether the user's registry environment (HKCU\Environment, or HKCU\Volatile Environment) gives
// the variable this very value, as it stands or expanded: a setting that any program of the
// user's can make, and that reaches the user's elevated programs too. A value there that cannot
// be read counts as this one.
bool UserEnvironmentDefines(const char* variable, const VariableText& value);

// CreateFileW's flags for the security of a named pipe's client, with the Windows SDK's values:
// the pipe's server may learn who the client is, but never act as it.
inline constexpr std::uint32_t OPEN_SECURITY_SQOS_PRESENT = 0x00100000;
inline constexpr std::uint32_t OPEN_SECURITY_IDENTIFICATION = 0x00010000;

// The file that name names, opened with flags so that each write lands whole at its end while
// other processes append to it too, and created when missing. Null when it cannot be opened, or
// it is one of the count files in runFiles by the system's identity of files, whatever the
// spelling (a file created only to find that out is removed again).
AppendFile OpenAppendFile(const VariableText& name, std::uint32_t flags,
                          const char* const* runFiles, std::size_t count);
// One write; false when it did not write every byte, or another program's lock on the file
// did not give way within a moment.
bool AppendToFile(AppendFile file, const char* bytes, std::uint32_t length);
void CloseAppendFile(AppendFile file);

// A clock that only moves forward, in microseconds from an arbitrary start.
std::uint64_t MonotonicMicroseconds();

struct CalendarTime {
    std::uint16_t year, month, day, hour, minute, second;
};
CalendarTime CurrentUtcTime();

std::uint32_t CurrentProcessId();

// The system's text for an error code, without its line end, written into buffer with its NUL;
// returns its length, 0 when the system has no text for it.
std::uint32_t SystemErrorText(std::uint32_t code, char* buffer, std::uint32_t size);
