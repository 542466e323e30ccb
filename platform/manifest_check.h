// What the system's parser of application manifests makes of one: on Windows the
// activation-context API itself, which decides whether a program carrying the manifest starts;
// elsewhere libxml2 and the rules that parser applies to the document's root.
#pragma once

#include <string>
#include <string_view>

// Empty when the manifest is taken, else why not, in one line. Not taken, wherever checked:
// XML that is not well formed, and a root other than <assembly> in namespace
// urn:schemas-microsoft-com:asm.v1 with manifestVersion="1.0".
std::string ManifestProblem(std::string_view manifest);
