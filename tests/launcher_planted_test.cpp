// Libraries planted beside a packaged program, as any web page can leave one in the Downloads
// folder. Wine prefers its built-in copies; WINEDLLOVERRIDES=version,winmm=n,b, set for this
// test, makes it look for those libraries as Windows does, the program's folder first. A planted
// copy leaves a mark file beside itself when it is loaded: the mark must never appear, and the
// run must end with its script's exit code.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "known_dlls.h"
#include "launcher_fixture.h"
#include "pe_bytes.h"
#include "pe_image.h"

namespace {

namespace fs = std::filesystem;
using namespace launcher_e2e;
using testing_support::Bytes;

// PE format: the import directory (1) holds 20-byte descriptors with the name's RVA at 12, the
// delay-load directory (13) 32-byte ones with it at 4; a descriptor without a name ends each.
constexpr std::uint32_t IMPORT_DIRECTORY = 1;
constexpr std::uint32_t DELAY_IMPORT_DIRECTORY = 13;

// The file offset of an RVA, or 0 when no section's file data holds it.
std::size_t OffsetOf(const Bytes& image, const PeHeaders& headers, std::uint32_t rva) {
    for (std::size_t i = 0; i < headers.sectionCount; ++i) {
        const std::uint8_t* section = &image[headers.sectionTable + i * PE_SECTION_HEADER_SIZE];
        const std::uint32_t address = pe::Get32(section + 12);
        const std::uint32_t rawSize = pe::Get32(section + 16);
        if (rva >= address && rva - address < rawSize) {
            return pe::Get32(section + 20) + (rva - address);
        }
    }
    return 0;
}

// The libraries an image's import and delay-load tables name, read from the file as the loader
// reads them.
std::vector<std::string> ImportedLibraries(const Bytes& image) {
    PeHeaders headers;
    std::vector<std::string> names;
    if (!ReadPeHeaders(image.data(), image.size(), headers)) {
        ADD_FAILURE() << "no PE image";
        return names;
    }
    const struct {
        std::uint32_t directory;
        std::size_t size;
        std::size_t nameAt;
    } tables[] = {{IMPORT_DIRECTORY, 20, 12}, {DELAY_IMPORT_DIRECTORY, 32, 4}};
    for (const auto& table : tables) {
        const auto directory = ReadPeDirectory(image.data(), headers, table.directory);
        if (!directory || directory->address == 0) {
            continue;
        }
        for (std::size_t at = OffsetOf(image, headers, directory->address);
             at != 0 && pe::InBounds(at, table.size, image.size()); at += table.size) {
            const std::size_t name = OffsetOf(image, headers, pe::Get32(&image[at + table.nameAt]));
            if (name == 0) {
                break;
            }
            std::string text;
            for (std::size_t i = name; i < image.size() && image[i] != 0; ++i) {
                text += static_cast<char>(image[i]);
            }
            names.push_back(text);
        }
    }
    return names;
}

TEST(LauncherImports, NamesOnlyKnownDlls) {
    const std::vector<std::string> names =
        ImportedLibraries(testing_support::ReadFileBytes(LAUNCHER));
    // The reader found the table: kernel32 is always there.
    EXPECT_NE(std::find_if(names.begin(), names.end(),
                           [](const std::string& name) {
                               return _stricmp(name.c_str(), "kernel32.dll") == 0;
                           }),
              names.end())
        << testing::PrintToString(names);
    for (const std::string& name : names) {
        EXPECT_TRUE(testing_support::IsKnownDll(name))
            << name << " is no known DLL: a copy beside the program would be loaded";
    }
}

using PlantedLibrary = LauncherEndToEnd;

TEST_F(PlantedLibrary, NeverLoaded) {
    struct Case {
        const char* what;
        const char* library;
        const char* lowerCase;
        const char* installed;  // the engine in the system directory before the run
        const char* packed;
    };
    const Case cases[] = {
        // The launcher's own imports.
        {"VERSION.dll, the engine installed", "VERSION", "version", "default", "default"},
        {"VERSION.dll, nothing installed", "VERSION", "version", "", "default"},
        // The engine's imports, installed or just installed; the private copy runs under
        // readonly_system_dir.sh.
        {"the engine's WINMM.dll, installed", "WINMM", "winmm", "imports-winmm", "imports-winmm"},
        {"the engine's WINMM.dll, just installed", "WINMM", "winmm", "", "imports-winmm"},
        {"the engine's WINMM.dll, an older one installed", "WINMM", "winmm", "v3.1.65535.65535",
         "imports-winmm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetInstalledEngine(c.installed);
        const std::string program = Pack(Options("exit 7", "RUN.COD", c.packed));
        const std::string mark = PlantLibrary(dir_.path().string(), c.library);
        ASSERT_TRUE(SearchedAsOnWindows(c.lowerCase));
        const PackagedRun run = Run(program);
        EXPECT_EQ(run.boxes, 0) << run.text;
        EXPECT_EQ(run.exitCode, 7u);
        EXPECT_FALSE(fs::exists(mark)) << "the planted " << c.library << ".dll was loaded";
        fs::remove(mark);
    }
}

// Without an engine to check (header version 0.0.0.0, nothing installed) the engine is loaded
// by name and found beside the program, and so are its imports: what the publisher's own folder
// holds. That the mark appears here shows the cases above could see one.
TEST_F(PlantedLibrary, ByNameTheEngineAndItsImportsComeFromBesideTheProgram) {
    const std::string program =
        Pack(Options("report " + Report() + "\nexit 5", "RUN.COD", "imports-winmm", "0.0.0.0"));
    ASSERT_TRUE(CopyFileA(Engine("imports-winmm").c_str(), (dir_ / "IVENGINE.DLL").string().c_str(),
                          FALSE));
    const std::string mark = PlantLibrary(dir_.path().string(), "WINMM");
    ASSERT_TRUE(SearchedAsOnWindows("winmm"));
    const PackagedRun run = Run(program);
    EXPECT_EQ(run.boxes, 0) << run.text;
    EXPECT_EQ(run.exitCode, 5u);
    EXPECT_EQ(
        _stricmp(ReadReport(Report())["module"].c_str(), (dir_ / "IVENGINE.DLL").string().c_str()),
        0)
        << ReadReport(Report())["module"];
    EXPECT_TRUE(fs::exists(mark));
}

}  // namespace
