// The application manifest (RT_MANIFEST) that sets a program's requested execution level, which
// also turns off the installer-detection heuristic and file virtualization on Windows.
#pragma once

#include <string>
#include <string_view>

// The minimal application manifest (UTF-8 XML) requesting level "asInvoker",
// "highestAvailable" or "requireAdministrator", with uiAccess="false"; false for any other level.
bool BuildManifest(std::string_view executionLevel, std::string& manifest);

// The requestedExecutionLevel's level attribute in a manifest, or empty when it has none.
std::string ReadExecutionLevel(std::string_view manifest);
