#include "script_name.h"

#include "ascii.h"

namespace {

constexpr std::string_view RESERVED_CHARACTERS = "<>\"|?*";
constexpr std::string_view PATH_SEPARATORS = "\\/:";
constexpr std::string_view DEVICES[] = {"CON", "PRN", "AUX", "NUL", "CLOCK$", "CONIN$", "CONOUT$"};

// Windows opens the device whatever follows the first dot ("NUL.txt", "nul.tar.gz") and after
// blanks in front of it ("NUL .txt"). The ports take the digits 0 to 9 and, in the ANSI code
// page, the superscripts 1 to 3 (0xB9, 0xB2, 0xB3).
bool IsDeviceName(std::string_view name) {
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    for (const std::string_view device : DEVICES) {
        if (EqualIgnoringAsciiCase(base, device)) {
            return true;
        }
    }
    if (base.size() != 4) {
        return false;
    }
    const std::string_view port = base.substr(0, 3);
    const auto digit = static_cast<unsigned char>(base[3]);
    return (EqualIgnoringAsciiCase(port, "COM") || EqualIgnoringAsciiCase(port, "LPT")) &&
           ((digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3);
}

}  // namespace

ScriptNameFault CheckScriptName(std::string_view name, std::size_t directoryLength) {
    if (name.empty()) {
        return ScriptNameFault::NotAName;
    }
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 ||
            RESERVED_CHARACTERS.find(c) != std::string_view::npos) {
            return ScriptNameFault::ReservedCharacter;
        }
        if (PATH_SEPARATORS.find(c) != std::string_view::npos) {
            return ScriptNameFault::PathSeparator;
        }
    }
    // Also ".", "..": names of the folder and its parent.
    if (name.back() == '.' || name.back() == ' ') {
        return ScriptNameFault::TrailingDotOrBlank;
    }
    if (IsDeviceName(name)) {
        return ScriptNameFault::DeviceName;
    }
    if (directoryLength >= SCRIPT_PATH_LIMIT ||
        name.size() > SCRIPT_PATH_LIMIT - 1 - directoryLength) {
        return ScriptNameFault::TooLong;
    }
    return ScriptNameFault::None;
}

const char* ScriptNameFaultText(ScriptNameFault fault) {
    switch (fault) {
        case ScriptNameFault::None:
            return "is a file name";
        case ScriptNameFault::NotAName:
            return "is empty";
        case ScriptNameFault::PathSeparator:
            return "holds a path separator";
        case ScriptNameFault::ReservedCharacter:
            return "holds a character Windows reserves (< > \" | ? * or a control character)";
        case ScriptNameFault::TrailingDotOrBlank:
            return "ends in a dot or a blank, which Windows drops";
        case ScriptNameFault::DeviceName:
            return "names a Windows device (CON, NUL, COM1, ...), with or without an extension";
        case ScriptNameFault::TooLong:
            break;
    }
    return "is too long for the path of the script's file";
}
