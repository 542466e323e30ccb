// Script file names as the packer and the launcher must both judge them: what a run can extract
// and remove under that very name, and what it cannot (a device, a name the file system
// changes, a character Windows reserves). Lengths depend on the folder, so each side tests its
// own bound.
#pragma once

#include <string>

namespace script_name_cases {

struct Case {
    const char* what;
    std::string name;
    bool accepted;
};

inline const Case CASES[] = {
    {"plain", "RUN.COD", true},
    {"lower case", "run.cod", true},
    {"blanks and dots inside", "my run.v2.cod", true},
    {"a leading dot", ".run", true},
    {"a device name inside a longer one", "NULL.COD", true},
    {"a device name as the extension", "RUN.NUL", true},
    {"COM with two digits", "COM10", true},
    {"LPT without a digit", "LPT.COD", true},
    {"NUL", "NUL", false},
    {"nul in lower case", "nul", false},
    {"NUL with an extension", "NUL.COD", false},
    {"NUL with two extensions", "nul.tar.gz", false},
    {"NUL and blanks before the extension", "NUL .COD", false},
    {"CON", "CON", false},
    {"PRN", "Prn.txt", false},
    {"AUX", "AUX.COD", false},
    {"COM1", "COM1", false},
    {"COM9 with an extension", "com9.cod", false},
    {"COM0", "COM0.COD", false},
    {"COM with a superscript one (ANSI)", "COM\xB9", false},
    {"LPT1", "LPT1.COD", false},
    {"LPT with a superscript three (ANSI)", "lpt\xB3.cod", false},
    {"CONIN$", "CONIN$", false},
    {"CONOUT$ with an extension", "CONOUT$.COD", false},
    {"CLOCK$", "CLOCK$", false},
    {"an asterisk", "A*B.COD", false},
    {"a question mark", "RUN?.COD", false},
    {"angle brackets", "<RUN>.COD", false},
    {"a bar", "A|B", false},
    {"a double quote", "A\"B", false},
    {"a control character", "RUN\x01.COD", false},
    {"a tab", "RUN\t.COD", false},
    {"a backslash", "a\\b", false},
    {"a slash", "a/b", false},
    {"a drive", "C:RUN.COD", false},
    {"a stream", "RUN.COD:more", false},
    {"a trailing dot", "RUN.COD.", false},
    {"a trailing blank", "RUN.COD ", false},
    {"the folder", ".", false},
    {"the parent folder", "..", false},
    {"the engine's name and a dot", "IVENGINE.DLL.", false},
    {"the engine's name and 243 dots", "IVENGINE.DLL" + std::string(243, '.'), false},
};

}  // namespace script_name_cases
