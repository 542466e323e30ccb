// The paths of the running user (start-up's two, and the engine cache's folder), for the ANSI
// calls, even when the ANSI code page cannot hold them.
#pragma once

#include <cstdint>

enum class PathQuery { ModuleFileName, TempPath, LocalAppData };

// Which form a path came in: as the system gives it, its short (8.3) form, or the ANSI query's.
enum class PathForm { Long, Short, AnsiQuery };

// Writes the path the query names into buffer in the ANSI code page and returns what the ANSI
// query would: the length, 0 on failure, size or more when it did not fit. A path the code page
// holds comes out byte for byte as the ANSI query gives it; one it cannot hold, in its short
// (8.3) form, whose names are ASCII; one without a usable short form, as the ANSI query gives it.
// form tells which of the three it is.
std::uint32_t QueryAnsiPath(PathQuery query, void* instance, char* buffer, std::uint32_t size,
                            PathForm& form);
