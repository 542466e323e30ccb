// The one rule for the script's file name, which the packer checks when it writes a package and
// the launcher again before it writes anything: a name that the file system keeps as it is, that
// names no device, and whose path the calls that create, move and delete the script accept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The longest path the ANSI file calls take: MAX_PATH (260) less the NUL.
inline constexpr std::size_t SCRIPT_PATH_LIMIT = 259;

// The packer does not know the folder a run will use; it allows names up to this length, which
// leaves 130 bytes for the run directory's path (a temp folder of up to 109 bytes).
inline constexpr std::size_t SCRIPT_NAME_LIMIT = 128;
inline constexpr std::size_t PACKER_DIRECTORY_ALLOWANCE = SCRIPT_PATH_LIMIT - SCRIPT_NAME_LIMIT - 1;

enum class ScriptNameFault : std::uint8_t {
    None,
    NotAName,            // empty
    PathSeparator,       // \ / or : (a drive or a stream)
    ReservedCharacter,   // < > " | ? * and control characters
    TrailingDotOrBlank,  // the file system drops them: the file gets another name
    DeviceName,          // CON, NUL, COM1, ... with or without an extension
    TooLong,             // the path would not fit SCRIPT_PATH_LIMIT
};

// Whether name serves as the script's file name in a folder whose path is directoryLength bytes
// long (a separator goes between them).
ScriptNameFault CheckScriptName(std::string_view name, std::size_t directoryLength);

// A short English text for a fault, for people.
const char* ScriptNameFaultText(ScriptNameFault fault);
