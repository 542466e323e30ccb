// Our PE reader on DLLs nobody here wrote: Wine's own, 32- and 64-bit. The launcher's reader,
// which reads only the parts of a file it needs, is compared file by file with the reader over
// the whole file and, under Wine, with version.dll; natively the sweep runs under the sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "launcher.h"
#include "pe_version.h"
#include "system_version.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Every CI run reads a fixed sample of small and large DLLs; pe_version_corpus_full_test reads
// all of them (about a thousand files, over a gigabyte).
bool InSample(const fs::path& dll) {
#ifdef IVTEST_CORPUS_FULL
    (void)dll;
    return true;
#else
    static const char* const SAMPLE[] = {
        "advapi32.dll", "comctl32.dll", "crypt32.dll",    "d3d9.dll",     "dsound.dll",
        "gdi32.dll",    "kernel32.dll", "kernelbase.dll", "msi.dll",      "msvcrt.dll",
        "ntdll.dll",    "ole32.dll",    "oleaut32.dll",   "riched20.dll", "ucrtbase.dll",
        "user32.dll",   "version.dll",  "wininet.dll",    "winmm.dll",    "ws2_32.dll",
        "xinput1_3.dll"};
    const std::string name = dll.filename().string();
    return std::any_of(std::begin(SAMPLE), std::end(SAMPLE),
                       [&](const char* wanted) { return name == wanted; });
#endif
}

std::vector<fs::path> DllsIn(const fs::path& dir) {
    std::vector<fs::path> dlls;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        if (entry.is_regular_file() && entry.path().extension() == ".dll" &&
            InSample(entry.path())) {
            dlls.push_back(entry.path());
        }
    }
    std::sort(dlls.begin(), dlls.end());
    return dlls;
}

TEST(PeVersionCorpus, AgreesWithTheVersionServicesOnWineDlls) {
    const char* const dirs[] = {WINE_DLL_DIR_64, WINE_DLL_DIR_32};
    for (const char* dir : dirs) {
        SCOPED_TRACE(dir);
        const std::vector<fs::path> dlls = DllsIn(dir);
        if (dlls.empty()) {
            GTEST_SKIP() << "no Wine DLLs in " << dir;
        }
        std::size_t versioned = 0;
        for (const fs::path& dll : dlls) {
            SCOPED_TRACE(dll.filename().string());
            const std::string ours = VersionQuadString(ReadFileVersion(dll.string().c_str()));
            const testing_support::Bytes image = testing_support::ReadFileBytes(dll);
            VersionQuad whole;
            EXPECT_EQ(ours, ReadPeFileVersion(image.data(), image.size(), whole)
                                ? VersionQuadString(whole)
                                : "0.0.0.0");
            if (const auto system = testing_support::SystemFileVersion(dll.string())) {
                EXPECT_EQ(ours, VersionQuadString(VersionQuad::FromWords(system->ms, system->ls)))
                    << "version.dll";
            }
            versioned += ours != "0.0.0.0" ? 1u : 0u;
        }
        // Wine's DLLs carry version resources; finding none means the reader is broken.
        EXPECT_GT(versioned, 0u);
    }
}

}  // namespace
