#include "script_name.h"

namespace {

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Upper(a[i]) != Upper(b[i])) {
            return false;
        }
    }
    return true;
}

// Windows opens the device whatever follows the first dot ("NUL.txt", "nul.tar.gz") and after
// blanks in front of it ("NUL .txt"). The ports take the digits 0 to 9 and, in the ANSI code
// page, the superscripts 1 to 3 (0xB9, 0xB2, 0xB3).
bool IsDeviceName(std::string_view name) {
    // By hand: substr() could throw, and the launcher links no exceptions.
    std::size_t length = 0;
    while (length < name.size() && name[length] != '.') {
        ++length;
    }
    while (length > 0 && name[length - 1] == ' ') {
        --length;
    }
    const std::string_view base(name.data(), length);
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CLOCK$", "CONIN$", "CONOUT$"}) {
        if (EqualsIgnoringCase(base, device)) {
            return true;
        }
    }
    const std::string_view port(base.data(), base.size() < 3 ? base.size() : 3);
    if (base.size() != 4 || !(EqualsIgnoringCase(port, "COM") || EqualsIgnoringCase(port, "LPT"))) {
        return false;
    }
    const auto digit = static_cast<unsigned char>(base[3]);
    return (digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

}  // namespace

ScriptNameFault CheckScriptName(std::string_view name, std::size_t directoryLength) {
    if (name.empty()) {
        return ScriptNameFault::NotAName;
    }
    for (const char c : name) {
        if (c == '\\' || c == '/' || c == ':') {
            return ScriptNameFault::PathSeparator;
        }
        if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' ||
            c == '?' || c == '*') {
            return ScriptNameFault::ReservedCharacter;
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
