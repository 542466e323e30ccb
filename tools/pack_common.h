// Shared by the ivpack subcommands: exit codes, refusal messages, reading and writing files, and
// the text that list and verify print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "payload_format.h"

namespace ivpack {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_BAD_INPUT = 1;
inline constexpr int EXIT_USAGE = 2;

inline constexpr char NOT_A_REGULAR_FILE[] =
    "is not a regular file (a device, FIFO, socket or directory)";

using Bytes = std::vector<std::uint8_t>;

// What follows the last separator of either host ('/' or '\\'): the whole path without one.
std::string BaseName(const std::string& path);

// One line on stderr: "ivpack: FILE: PROBLEM".
void Refuse(const std::string& file, const std::string& problem);
void Warn(const std::string& file, const std::string& problem);

// A regular file's bytes, its size checked before anything is read: a device, FIFO or
// directory, or a file of 2 GiB or more, is refused with the problem, which names the file as
// what ("the launcher") when given.
std::optional<Bytes> ReadWholeFile(const std::string& path, std::string& problem,
                                   const std::string& what = "");

// Why an existing path may not be written over: it is no regular file (a device, FIFO, socket
// or directory), or cannot be checked. Empty when it is a regular file or does not exist.
std::string OutputProblem(const std::string& path);

// Writes bytes to a new file beside path and moves it into place only when complete. An
// existing path that is no regular file is left as it is.
bool WriteFileAtomically(const std::string& path, const Bytes& bytes, std::string& problem);

// Seconds since 1970 as a UTC date and time in ISO 8601: "2026-12-13T11:14:00Z".
std::string UtcTimeText(std::uint32_t seconds);

// The file version in a PE file's version resource; nothing when data is no PE file, 0.0.0.0
// when it is one without a version (hasVersion, when given, tells which).
std::optional<VersionQuad> PeFileVersion(const Bytes& data, bool* hasVersion = nullptr);

// What a JSON string is made from: UTF-8 text, or a byte string in whatever ANSI code page
// made it (the names in the payload's fixed fields).
enum class TextKind { Utf8, AnsiBytes };

// A JSON string literal. UTF-8 passes through but for C0 and C1 controls; in a byte string, and
// in UTF-8 that is not valid, each byte from 0x7F on is escaped as the code point of its value,
// so the output stays valid JSON whatever the bytes.
std::string JsonString(std::string_view text, TextKind kind);

// Text from a package as list and verify print it: control characters (C0, DEL, and in UTF-8
// the C1 range) and the bytes escaped as in JsonString become \xHH for each byte, and a
// backslash becomes two, so that no escape sequence in a package reaches the terminal.
std::string PrintableText(std::string_view text, TextKind kind);

// Record names: what makes one unusable, or empty when it is fine.
std::string NameProblem(std::string_view name, std::size_t fieldSize);

// The script's file name: what keeps a run from extracting it under that name, or empty.
std::string ScriptNameProblem(std::string_view name);

}  // namespace ivpack
