#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "manifest_check.h"

namespace {

constexpr char ASSEMBLY[] = "assembly";
constexpr char ASSEMBLY_NAMESPACE[] = "urn:schemas-microsoft-com:asm.v1";
constexpr char MANIFEST_VERSION[] = "1.0";

const xmlChar* XmlText(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
}

// The first fatal error, which ends well-formedness; what follows it is often only its echo.
void KeepFirstFatalError(void* context, xmlErrorPtr error) {
    auto& first = *static_cast<std::string*>(context);
    if (!first.empty() || error == nullptr || error->level != XML_ERR_FATAL) {
        return;
    }
    // One line: some messages go on over a second.
    std::string message = error->message != nullptr ? error->message : "not well formed";
    std::replace(message.begin(), message.end(), '\n', ' ');
    while (!message.empty() && message.back() == ' ') {
        message.pop_back();
    }
    first = "line " + std::to_string(error->line) + ": " + message;
}

// The root's rules, as the activation-context parser applies them.
std::string RootProblem(const xmlDoc& doc) {
    // The activation-context parser refuses a document type (Wine's does), and a manifest needs
    // none: refused, none of its entities is ever expanded either.
    if (doc.intSubset != nullptr) {
        return "it has a document type declaration (<!DOCTYPE>), which a manifest may not have";
    }
    const xmlNode* root = xmlDocGetRootElement(&doc);
    if (root == nullptr || xmlStrcmp(root->name, XmlText(ASSEMBLY)) != 0 || root->ns == nullptr ||
        xmlStrcmp(root->ns->href, XmlText(ASSEMBLY_NAMESPACE)) != 0) {
        return std::string("its root element is not <assembly> in namespace ") + ASSEMBLY_NAMESPACE;
    }
    xmlChar* version = xmlGetNoNsProp(root, XmlText("manifestVersion"));
    const bool versionOne =
        version != nullptr && xmlStrcmp(version, XmlText(MANIFEST_VERSION)) == 0;
    xmlFree(version);
    if (!versionOne) {
        return std::string("its <assembly> element does not have manifestVersion=\"") +
               MANIFEST_VERSION + "\"";
    }
    return {};
}

}  // namespace

std::string ManifestProblem(std::string_view manifest) {
    if (manifest.size() > static_cast<std::size_t>(INT_MAX)) {
        return "it is too large";
    }
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> parser(xmlNewParserCtxt(),
                                                                        &xmlFreeParserCtxt);
    if (!parser) {
        return "cannot be checked: out of memory";
    }
    // Nothing is fetched, and libxml2 prints nothing of its own.
    std::string firstError;
    xmlSetStructuredErrorFunc(&firstError, &KeepFirstFatalError);
    const std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlCtxtReadMemory(parser.get(), manifest.data(), static_cast<int>(manifest.size()), nullptr,
                          nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        &xmlFreeDoc);
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    if (!doc || parser->wellFormed == 0) {
        return "it is not well-formed XML (" + (firstError.empty() ? "no document" : firstError) +
               ")";
    }
    return RootProblem(*doc);
}
