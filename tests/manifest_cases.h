// Application manifests as `ivpack build --manifest` must judge them: what Windows' activation-
// context parser takes, and what it refuses, so that a program built with it would never start.
// The Windows tests check each against CreateActCtxW under Wine; the native tests check the
// reason ivpack gives.
#pragma once

#include <string>

namespace manifest_cases {

struct Case {
    const char* what;
    std::string manifest;
    bool accepted;
    // What ivpack's refusal says, away from Windows (there the system's error speaks).
    const char* reason = "";
    // Not well-formed XML that Wine's parser still takes: only ivpack refuses it there.
    bool wineLenient = false;
};

inline const std::string DECLARATION =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
inline const std::string ROOT =
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">";
inline const std::string TRUST =
    "<trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\"><security><requestedPrivileges>"
    "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"
    "</requestedPrivileges></security></trustInfo>";
inline const std::string END = "</assembly>\r\n";

// Each character of ASCII text as UTF-16LE, behind a byte-order mark.
inline std::string Utf16(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

constexpr char NOT_WELL_FORMED[] = "not well-formed XML";
constexpr char ROOT_PROBLEM[] = "root element is not <assembly> in namespace";
constexpr char VERSION_PROBLEM[] = "manifestVersion=\"1.0\"";
constexpr char DOCUMENT_TYPE[] = "document type declaration";

inline const Case CASES[] = {
    {"what --execution-level writes", DECLARATION + ROOT + TRUST + END, true},
    {"a byte-order mark first", "\xEF\xBB\xBF" + DECLARATION + ROOT + TRUST + END, true},
    {"no XML declaration", ROOT + TRUST + END, true},
    {"an empty assembly element", DECLARATION + ROOT + END, true},
    {"a prefixed root",
     DECLARATION +
         "<asmv1:assembly xmlns:asmv1=\"urn:schemas-microsoft-com:asm.v1\" "
         "manifestVersion=\"1.0\">" +
         TRUST + "</asmv1:assembly>",
     true},
    {"single quotes, blanks around '=' and in the end tag",
     DECLARATION +
         "<assembly xmlns = 'urn:schemas-microsoft-com:asm.v1' manifestVersion = '1.0' >" + TRUST +
         "</assembly >",
     true},
    {"a namespace declared on the root for its children",
     DECLARATION +
         "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\" "
         "xmlns:asmv3=\"urn:schemas-microsoft-com:asm.v3\"><asmv3:trustInfo><asmv3:security>"
         "<asmv3:requestedPrivileges><asmv3:requestedExecutionLevel level=\"asInvoker\"/>"
         "</asmv3:requestedPrivileges></asmv3:security></asmv3:trustInfo>" +
         END,
     true},
    {"identity, a dependency, compatibility and settings",
     DECLARATION + ROOT +
         "<assemblyIdentity type=\"win32\" name=\"Example.Hello\" version=\"1.4.0.12\" "
         "processorArchitecture=\"x86\"/><description>Hello</description><dependency>"
         "<dependentAssembly><assemblyIdentity type=\"win32\" "
         "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\" "
         "processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>"
         "</dependentAssembly></dependency>" +
         TRUST +
         "<compatibility xmlns=\"urn:schemas-microsoft-com:compatibility.v1\"><application>"
         "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/></application>"
         "</compatibility><application xmlns=\"urn:schemas-microsoft-com:asm.v3\">"
         "<windowsSettings><activeCodePage "
         "xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>"
         "</windowsSettings></application>" +
         END,
     true},
    {"comments before and after the root",
     DECLARATION + "<!-- made by hand -->" + ROOT + TRUST + END + "<!-- end -->\r\n", true},
    {"character and entity references",
     DECLARATION + ROOT + "<description>a &amp; b &lt; &#65;&#x42;</description>" + END, true},
    {"ISO-8859-1, declared",
     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + ROOT +
         "<description>caf\xE9</description>" + END,
     true},
    {"UTF-16 with a byte-order mark",
     Utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + ROOT + TRUST + END), true},

    // Not well formed.
    {"<assembly> never closed", DECLARATION + ROOT + TRUST, false, NOT_WELL_FORMED},
    {"<assembly only inside a comment", DECLARATION + "<!-- " + ROOT + " -->", false,
     NOT_WELL_FORMED},
    {"end tags in the wrong order",
     DECLARATION + ROOT + "<trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\"><security>" +
         "</trustInfo></security>" + END,
     false, NOT_WELL_FORMED},
    {"an unknown element closed by another", DECLARATION + ROOT + "<a></b>" + END, false,
     NOT_WELL_FORMED},
    {"the root closed by another name", DECLARATION + ROOT + TRUST + "</assemblyx>", false,
     NOT_WELL_FORMED},
    {"an unquoted attribute",
     DECLARATION + "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=1.0>" +
         END,
     false, NOT_WELL_FORMED},
    {"a second root element", DECLARATION + ROOT + TRUST + END + ROOT + END, false,
     NOT_WELL_FORMED},
    {"a second XML declaration", DECLARATION + DECLARATION + ROOT + END, false, NOT_WELL_FORMED},
    {"a bare ampersand", DECLARATION + ROOT + "<description>a & b</description>" + END, false,
     NOT_WELL_FORMED, true},
    {"an entity never defined", DECLARATION + ROOT + "<description>&company;</description>" + END,
     false, NOT_WELL_FORMED, true},
    {"a '<' in an attribute value", DECLARATION + ROOT + "<description a=\"<\"/>" + END, false,
     NOT_WELL_FORMED, true},
    {"an attribute given twice",
     DECLARATION +
         "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\" "
         "manifestVersion=\"1.0\">" +
         END,
     false, NOT_WELL_FORMED, true},
    {"text after the root", DECLARATION + ROOT + TRUST + END + "junk", false, NOT_WELL_FORMED,
     true},
    {"a comment never closed", DECLARATION + ROOT + TRUST + END + "<!-- ", false, NOT_WELL_FORMED,
     true},
    {"bytes that are not UTF-8", DECLARATION + ROOT + "<description>\xFF\xFE</description>" + END,
     false, NOT_WELL_FORMED, true},
    {"blanks before the XML declaration", " " + DECLARATION + ROOT + END, false, NOT_WELL_FORMED,
     true},

    // Well formed, but no manifest.
    {"a document type", DECLARATION + "<!DOCTYPE assembly>" + ROOT + TRUST + END, false,
     DOCUMENT_TYPE},
    {"a document type defining an entity",
     DECLARATION + "<!DOCTYPE assembly [<!ENTITY e \"x\">]>" + ROOT + "<description>&e;" +
         "</description>" + END,
     false, DOCUMENT_TYPE},
    {"<assembly> without namespace and manifestVersion", DECLARATION + "<assembly>" + TRUST + END,
     false, ROOT_PROBLEM},
    {"no namespace", DECLARATION + "<assembly manifestVersion=\"1.0\">" + TRUST + END, false,
     ROOT_PROBLEM},
    {"the namespace in other case",
     DECLARATION + "<assembly xmlns=\"urn:schemas-microsoft-com:ASM.v1\" manifestVersion=\"1.0\">" +
         END,
     false, ROOT_PROBLEM},
    {"an empty default namespace",
     DECLARATION + "<assembly xmlns=\"\" manifestVersion=\"1.0\">" + END, false, ROOT_PROBLEM},
    {"a prefix never declared",
     DECLARATION + "<asmv1:assembly manifestVersion=\"1.0\"></asmv1:assembly>", false,
     ROOT_PROBLEM},
    {"a prefix of another namespace",
     DECLARATION +
         "<asmv1:assembly xmlns:asmv1=\"urn:example\" "
         "xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\"></asmv1:assembly>",
     false, ROOT_PROBLEM},
    {"another root element",
     DECLARATION +
         "<application xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">" +
         TRUST + "</application>",
     false, ROOT_PROBLEM},
    {"Assembly in other case",
     DECLARATION + "<Assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">" +
         TRUST + "</Assembly>",
     false, ROOT_PROBLEM},
    {"<assembly only inside a comment, another root",
     DECLARATION + "<!-- " + ROOT + " --><description/>", false, ROOT_PROBLEM},
    {"no manifestVersion",
     DECLARATION + "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\">" + TRUST + END, false,
     VERSION_PROBLEM},
    {"manifestVersion 2.0",
     DECLARATION + "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"2.0\">" +
         END,
     false, VERSION_PROBLEM},
    {"manifestVersion with a blank",
     DECLARATION +
         "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\" 1.0\">" + END,
     false, VERSION_PROBLEM},
    {"manifestVersion in another namespace",
     DECLARATION +
         "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" xmlns:x=\"urn:example\" "
         "x:manifestVersion=\"1.0\">" +
         END,
     false, VERSION_PROBLEM},
};

}  // namespace manifest_cases
