#include "manifest_resource.h"

bool BuildManifest(std::string_view executionLevel, std::string& manifest) {
    (void)executionLevel;
    manifest.clear();
    return false;
}

std::string ReadExecutionLevel(std::string_view manifest) {
    (void)manifest;
    return {};
}
