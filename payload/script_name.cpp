#include "script_name.h"

namespace {

// By hand, as the rest of this file: the launcher imports neither memcmp nor strchr.
bool Equal(const char* a, const char* b, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

bool In(char c, const char* set) {
    for (; *set != '\0'; ++set) {
        if (*set == c) {
            return true;
        }
    }
    return false;
}

// Each 8 bytes, zero-padded; "COM" and "LPT" take a digit behind them.
constexpr char DEVICES[] =
    "CON\0\0\0\0\0PRN\0\0\0\0\0AUX\0\0\0\0\0NUL\0\0\0\0\0CLOCK$\0\0CONIN$\0\0CONOUT$\0";
constexpr std::size_t DEVICE_SIZE = 8;

// Windows opens the device whatever follows the first dot ("NUL.txt", "nul.tar.gz") and after
// blanks in front of it ("NUL .txt"). The ports take the digits 0 to 9 and, in the ANSI code
// page, the superscripts 1 to 3 (0xB9, 0xB2, 0xB3).
bool IsDeviceName(std::string_view name) {
    std::size_t length = 0;
    while (length < name.size() && name[length] != '.') {
        ++length;
    }
    while (length > 0 && name[length - 1] == ' ') {
        --length;
    }
    if (length >= DEVICE_SIZE) {
        return false;
    }
    char base[DEVICE_SIZE] = {};
    for (std::size_t i = 0; i < length; ++i) {
        const char c = name[i];
        base[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    for (std::size_t at = 0; at < sizeof DEVICES - 1; at += DEVICE_SIZE) {
        if (Equal(base, DEVICES + at, DEVICE_SIZE)) {
            return true;
        }
    }
    const auto digit = static_cast<unsigned char>(base[3]);
    return length == 4 && (Equal(base, "COM", 3) || Equal(base, "LPT", 3)) &&
           ((digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3);
}

}  // namespace

ScriptNameFault CheckScriptName(std::string_view name, std::size_t directoryLength) {
    if (name.empty()) {
        return ScriptNameFault::NotAName;
    }
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || In(c, "<>\"|?*")) {
            return ScriptNameFault::ReservedCharacter;
        }
        if (In(c, "\\/:")) {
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
