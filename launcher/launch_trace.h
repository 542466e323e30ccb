// The launch trace: when the environment variable IVLAUNCH_TRACE names a file, each step of the
// run appends one line to it, for a user to send to the program's publisher. Every function here
// does nothing while the trace is closed, so the launch sequence calls them unconditionally.
//
// A line's text comes from a format of the C library's printf family (format_text.h), checked by
// the compiler; nothing is formatted while it is closed.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "format_text.h"

inline constexpr char LAUNCH_TRACE_VARIABLE[] = "IVLAUNCH_TRACE";

// Opens the file the variable names, if any, and writes the first line; the times of the lines
// count from here. A file that cannot be opened or written, or is one of the count runFiles
// (the files the run reads or loads), leaves the run as it would be. An elevated run ignores a
// value that the user's registry environment gives the variable: any program of the user's
// without elevation can put one there, and it would name what the run writes into.
void OpenLaunchTrace(const char* const* runFiles, std::size_t count, bool elevated);
void CloseLaunchTrace();

// One line: the process, the time since the trace was opened, the step, then the text.
void Trace(const char* step, const char* format, ...) ILVARC_PRINTF_FORMAT(2, 3);

// The same for a step that failed, followed by the system's error code and its text unless
// systemError is 0.
void TraceFailure(std::uint32_t systemError, const char* step, const char* format, ...)
    ILVARC_PRINTF_FORMAT(3, 4);

// For wrappers that tell why a library failed: a failed step's line from format and the caller's
// arguments, then detailFormat's text, then the system's error unless it is 0.
void TraceFailureWithDetail(std::uint32_t systemError, const char* step, const char* format,
                            va_list arguments, const char* detailFormat, ...)
    ILVARC_PRINTF_FORMAT(3, 0) ILVARC_PRINTF_FORMAT(5, 6);

// The file the library was loaded from, as the system tells it.
void TraceLibraryFile(const char* step, void* library);
