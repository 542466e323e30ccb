// The launch trace's services: the file it appends to, its clock and process, and the system's
// text for an error code.
#pragma once

#include <cstddef>
#include <cstdint>

using AppendFile = void*;

// The file that the environment variable names, opened so that each write lands whole at its
// end while other processes append to it too, and created when missing. Null when the variable
// is unset or empty, the file cannot be opened, or it is one of the count files in runFiles by
// the system's identity of files, whatever the spelling (a file created only to find that out is
// removed again).
AppendFile OpenAppendFileNamedBy(const char* variable, const char* const* runFiles,
                                 std::size_t count);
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
