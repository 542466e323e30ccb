// Arbitrary bytes as a PE image: the resource tree reader must never read outside them, and an
// image whose resources it reads must take them back as a rebuilt resource section and give
// the same resources again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "resource_tree.h"

namespace {

bool SameResources(const std::vector<PeResource>& a, const std::vector<PeResource>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i].type == b[i].type) || !(a[i].name == b[i].name) ||
            !(a[i].language == b[i].language) || a[i].codePage != b[i].codePage ||
            a[i].data != b[i].data) {
            return false;
        }
    }
    return true;
}

// The reader's order is the directory's; the writer sorts. Only a sorted, duplicate-free list
// comes back unchanged, so compare what the writer wrote with what it was given, sorted.
bool Sorted(const std::vector<PeResource>& resources) {
    for (std::size_t i = 1; i < resources.size(); ++i) {
        const PeResource& a = resources[i - 1];
        const PeResource& b = resources[i];
        const bool less =
            a.type < b.type || (a.type == b.type &&
                                (a.name < b.name || (a.name == b.name && a.language < b.language)));
        if (!less) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<PeResource> resources;
    std::string problem;
    if (!ReadPeResources(data, size, resources, problem)) {
        return 0;
    }
    std::vector<std::uint8_t> image(data, data + size);
    if (!ReplacePeResources(image, resources, problem)) {
        return 0;
    }
    std::vector<PeResource> again;
    if (!ReadPeResources(image.data(), image.size(), again, problem)) {
        std::abort();
    }
    if (Sorted(resources) && !SameResources(resources, again)) {
        std::abort();
    }
    return 0;
}
