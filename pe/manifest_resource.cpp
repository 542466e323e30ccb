#include "manifest_resource.h"

namespace {

constexpr std::string_view LEVELS[] = {"asInvoker", "highestAvailable", "requireAdministrator"};
constexpr std::string_view ELEMENT = "requestedExecutionLevel";

// XML white space.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A character that may stand in an element or attribute name, as far as this reader cares.
bool IsNameChar(char c) {
    return !IsSpace(c) && c != '=' && c != '>' && c != '/' && c != '<' && c != '"' && c != '\'';
}

// The name after a prefix ("ms_asmv3:requestedExecutionLevel" is that element too).
std::string_view LocalName(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The value of attribute "level" in the attributes of a start tag, [at, end of tag).
std::string LevelAttribute(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        while (at < text.size() && IsSpace(text[at])) {
            ++at;
        }
        if (at >= text.size() || text[at] == '>' || text[at] == '/') {
            return {};
        }
        const std::size_t nameStart = at;
        while (at < text.size() && IsNameChar(text[at])) {
            ++at;
        }
        const std::string_view name = text.substr(nameStart, at - nameStart);
        while (at < text.size() && IsSpace(text[at])) {
            ++at;
        }
        if (name.empty() || at >= text.size() || text[at] != '=') {
            return {};
        }
        ++at;
        while (at < text.size() && IsSpace(text[at])) {
            ++at;
        }
        if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) {
            return {};
        }
        const char quote = text[at++];
        const std::size_t close = text.find(quote, at);
        if (close == std::string_view::npos) {
            return {};
        }
        if (name == "level") {
            return std::string(text.substr(at, close - at));
        }
        at = close + 1;
    }
    return {};
}

}  // namespace

bool BuildManifest(std::string_view executionLevel, std::string& manifest) {
    bool known = false;
    for (const std::string_view level : LEVELS) {
        known = known || level == executionLevel;
    }
    if (!known) {
        manifest.clear();
        return false;
    }
    // The trustInfo element of the application manifest schema (asm.v3), and nothing else:
    // every other setting stays as Windows chooses for a program without a manifest.
    manifest =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
        "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\r\n"
        "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">\r\n"
        "    <security>\r\n"
        "      <requestedPrivileges>\r\n"
        "        <requestedExecutionLevel level=\"" +
        std::string(executionLevel) +
        "\" uiAccess=\"false\"/>\r\n"
        "      </requestedPrivileges>\r\n"
        "    </security>\r\n"
        "  </trustInfo>\r\n"
        "</assembly>\r\n";
    return true;
}

std::string ReadExecutionLevel(std::string_view manifest) {
    std::size_t at = 0;
    while ((at = manifest.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = manifest.substr(at);
        // Comments, CDATA and processing instructions may mention the element without being it.
        const std::pair<std::string_view, std::string_view> skipped[] = {
            {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}};
        bool skip = false;
        for (const auto& [open, close] : skipped) {
            if (rest.substr(0, open.size()) == open) {
                const std::size_t end = manifest.find(close, at + open.size());
                if (end == std::string_view::npos) {
                    return {};
                }
                at = end + close.size();
                skip = true;
                break;
            }
        }
        if (skip) {
            continue;
        }
        ++at;
        const std::size_t nameStart = at;
        while (at < manifest.size() && IsNameChar(manifest[at])) {
            ++at;
        }
        if (LocalName(manifest.substr(nameStart, at - nameStart)) == ELEMENT) {
            return LevelAttribute(manifest, at);
        }
    }
    return {};
}
