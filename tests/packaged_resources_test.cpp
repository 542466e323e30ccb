// What Windows itself reads of a packaged program that ivpack gave an icon, version information
// and a manifest: the version services, the shell's icon extraction and the resource loader;
// and that the program still runs, signed afterwards or not.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "launcher_fixture.h"
#include "manifest_cases.h"

namespace {

using namespace launcher_e2e;

const std::string ICON = IVTEST_ICON;                // 16, 32 and 48 pixels as DIBs, 256 as PNG
const std::string SINGLE_ICON = IVTEST_SINGLE_ICON;  // one image of 48 pixels
const std::string SIGNED = IVTEST_SIGNED;
const std::string STAND_IN = BIN_DIR + "\\ivlaunch_with_resources.exe";
constexpr DWORD FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD;

// UTF-8 on ivpack's command line; the A calls give it back in the prefix's code page, 1252.
const std::pair<const char*, const char*> STRINGS[] = {
    {"CompanyName", "Example Ltd"},
    {"FileDescription",
     "Gr\xc3\xbc\xc3\x9f"
     "e, \xe2\x82\xac"},
    {"ProductName", "Hello"},
    {"LegalCopyright", "(c) 2026 Example"},
    {"InternalName", "hello"},
    {"Comments", "a=b"},
    {"PrivateBuild", "nightly"},
};
const char* const FILE_DESCRIPTION_1252 =
    "Gr\xfc\xdf"
    "e, \x80";

std::string EveryOption(const std::string& level) {
    std::string options = "--icon " + Quote(ICON) +
                          " --file-version 1.2.3.4 --product-version 5.6.7.65535"
                          " --execution-level " +
                          level;
    for (const auto& [key, value] : STRINGS) {
        options += " --version-string " + Quote(std::string(key) + "=" + value);
    }
    return options;
}

struct VersionInfo {
    std::vector<char> block;
    bool ok = false;
};

VersionInfo LoadVersionInfo(const std::string& path) {
    VersionInfo info;
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    if (size == 0) {
        return info;
    }
    info.block.resize(size);
    info.ok = GetFileVersionInfoA(path.c_str(), 0, size, info.block.data()) != 0;
    return info;
}

// The string under \StringFileInfo\040904B0\key, or nothing when VerQueryValueA finds none.
bool QueryString(VersionInfo& info, const std::string& key, std::string& value) {
    const std::string path = "\\StringFileInfo\\040904B0\\" + key;
    void* data = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(info.block.data(), path.c_str(), &data, &length) || data == nullptr) {
        return false;
    }
    value = static_cast<const char*>(data);
    return true;
}

void ExpectFixedInfo(VersionInfo& info, DWORD fileMs, DWORD fileLs, DWORD productMs,
                     DWORD productLs) {
    ASSERT_TRUE(info.ok);
    void* data = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(info.block.data(), "\\", &data, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(data);
    EXPECT_EQ(fixed->dwSignature, FIXED_FILE_INFO_SIGNATURE);
    EXPECT_EQ(fixed->dwFileVersionMS, fileMs);
    EXPECT_EQ(fixed->dwFileVersionLS, fileLs);
    EXPECT_EQ(fixed->dwProductVersionMS, productMs);
    EXPECT_EQ(fixed->dwProductVersionLS, productLs);
}

BOOL CALLBACK CollectName(HMODULE, LPCSTR, LPSTR name, LONG_PTR names) {
    const auto value = reinterpret_cast<ULONG_PTR>(name);
    reinterpret_cast<std::vector<std::string>*>(names)->push_back(
        value >> 16 == 0 ? "#" + std::to_string(value) : std::string(name));
    return TRUE;
}

// A program's resources as the loader sees them, loaded as data.
class ResourceModule {
  public:
    explicit ResourceModule(const std::string& path)
        : module_(LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
    ~ResourceModule() {
        if (module_ != nullptr) {
            FreeLibrary(module_);
        }
    }
    ResourceModule(const ResourceModule&) = delete;
    ResourceModule& operator=(const ResourceModule&) = delete;

    HMODULE get() const { return module_; }

    // The bytes of a resource, or nothing when FindResourceExA finds none.
    std::string Find(LPCSTR type, LPCSTR name, WORD language = 0) const {
        HRSRC found = language == 0 ? FindResourceA(module_, name, type)
                                    : FindResourceExA(module_, type, name, language);
        if (found == nullptr) {
            return {};
        }
        HGLOBAL loaded = LoadResource(module_, found);
        const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
        return bytes == nullptr
                   ? std::string()
                   : std::string(static_cast<const char*>(bytes), SizeofResource(module_, found));
    }

    // The names of a type's resources, "#N" for an id.
    std::vector<std::string> Names(LPCSTR type) const {
        std::vector<std::string> names;
        EnumResourceNamesA(module_, type, &CollectName, reinterpret_cast<LONG_PTR>(&names));
        return names;
    }

    // The languages of one resource.
    std::vector<WORD> Languages(LPCSTR type, LPCSTR name) const {
        std::vector<WORD> languages;
        EnumResourceLanguagesA(module_, type, name, &CollectLanguage,
                               reinterpret_cast<LONG_PTR>(&languages));
        return languages;
    }

  private:
    static BOOL CALLBACK CollectLanguage(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR out) {
        reinterpret_cast<std::vector<WORD>*>(out)->push_back(language);
        return TRUE;
    }

    HMODULE module_;
};

// The images an RT_GROUP_ICON lists: width (0 for 256) of each.
std::vector<int> GroupWidths(const std::string& group) {
    std::vector<int> widths;
    if (group.size() < 6) {
        return widths;
    }
    const std::size_t count = static_cast<unsigned char>(group[4]);
    for (std::size_t i = 0; i < count && 6 + 14 * (i + 1) <= group.size(); ++i) {
        widths.push_back(static_cast<unsigned char>(group[6 + 14 * i]));
    }
    return widths;
}

class PackagedResources : public LauncherEndToEnd {};

TEST_F(PackagedResources, WindowsReadsEveryOption) {
    PackOptions options = Options("exit 3");
    options.more = EveryOption("requireAdministrator");
    const std::string program = Pack(options, "hello.exe");

    VersionInfo info = LoadVersionInfo(program);
    ExpectFixedInfo(info, 0x00010002, 0x00030004, 0x00050006, 0x0007FFFF);
    for (const auto& [key, value] : STRINGS) {
        SCOPED_TRACE(key);
        std::string got;
        ASSERT_TRUE(QueryString(info, key, got));
        EXPECT_EQ(got, std::strcmp(key, "FileDescription") == 0 ? FILE_DESCRIPTION_1252 : value);
    }
    for (const auto& [key, value] : {std::pair{"FileVersion", "1.2.3.4"},
                                     {"ProductVersion", "5.6.7.65535"},
                                     {"OriginalFilename", "hello.exe"}}) {
        SCOPED_TRACE(key);
        std::string got;
        ASSERT_TRUE(QueryString(info, key, got));
        EXPECT_EQ(got, value);
    }
    void* translation = nullptr;
    UINT length = 0;
    ASSERT_TRUE(
        VerQueryValueA(info.block.data(), "\\VarFileInfo\\Translation", &translation, &length));
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(*static_cast<const DWORD*>(translation), 0x04B00409u);

    EXPECT_EQ(ExtractIconExA(program.c_str(), -1, nullptr, nullptr, 0), 1u);
    HICON large = nullptr;
    HICON small = nullptr;
    EXPECT_GE(ExtractIconExA(program.c_str(), 0, &large, &small, 1), 1u);
    EXPECT_NE(large, nullptr);
    EXPECT_NE(small, nullptr);
    DestroyIcon(large);
    DestroyIcon(small);

    const ResourceModule module(program);
    ASSERT_NE(module.get(), nullptr);
    const std::string manifest = module.Find(RT_MANIFEST, MAKEINTRESOURCEA(1));
    EXPECT_NE(manifest.find("level=\"requireAdministrator\""), std::string::npos) << manifest;
    // In place of the launcher's own: exactly one.
    EXPECT_EQ(module.Names(RT_MANIFEST), (std::vector<std::string>{"#1"}));
    EXPECT_EQ(module.Languages(RT_MANIFEST, MAKEINTRESOURCEA(1)).size(), 1u);
    EXPECT_EQ(GroupWidths(module.Find(RT_GROUP_ICON, MAKEINTRESOURCEA(1))),
              (std::vector<int>{16, 32, 48, 0}));
    const std::string png = module.Find(RT_ICON, MAKEINTRESOURCEA(4));
    EXPECT_EQ(png.substr(1, 3), "PNG");
}

TEST_F(PackagedResources, RunsAsBefore) {
    PackOptions options = Options("exit 3");
    options.more = EveryOption("asInvoker");
    const PackagedRun run = Run(Pack(options, "setup.exe"));
    EXPECT_EQ(run.boxes, 0) << run.text;
    EXPECT_EQ(run.exitCode, 3u);
    EXPECT_EQ(InstalledEngine(), testing_support::ReadFileBytes(Engine("default")));
}

// Without resource options the program keeps the launcher's manifest, which Windows would refuse
// to start the program with were it malformed (Wine refuses as well): asInvoker.
TEST_F(PackagedResources, DefaultManifestStarts) {
    const std::string program = Pack(Options("exit 4"), "update.exe");
    const PackagedRun run = Run(program);
    EXPECT_EQ(run.boxes, 0) << run.text;
    EXPECT_EQ(run.exitCode, 4u);
    const ResourceModule module(program);
    ASSERT_NE(module.get(), nullptr);
    EXPECT_EQ(module.Names(RT_MANIFEST), (std::vector<std::string>{"#1"}));
    const std::string manifest = module.Find(RT_MANIFEST, MAKEINTRESOURCEA(1));
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
}

// ivpack.exe asks the system's activation-context parser, whose answer decides whether a program
// carrying the manifest starts. Wine's must be the table's, but for XML that is not well formed
// and that Wine's parser still takes.
TEST_F(PackagedResources, ManifestsAsTheActivationContextParserTakesThem) {
    const std::string manifest = (dir_ / "app.manifest").string();
    const std::string script = (dir_ / "run.src").string();
    std::ofstream(script, std::ios::binary) << "exit 0\n";
    const std::string build = Quote(IVPACK) + " build -o " + Quote((dir_ / "prog.exe").string()) +
                              " --launcher " + Quote(LAUNCHER) + " --script " + Quote(script) +
                              " --manifest " + Quote(manifest);
    for (const manifest_cases::Case& c : manifest_cases::CASES) {
        SCOPED_TRACE(c.what);
        std::ofstream(manifest, std::ios::binary | std::ios::trunc) << c.manifest;
        ACTCTXA context{};
        context.cbSize = sizeof context;
        context.lpSource = manifest.c_str();
        HANDLE activationContext = CreateActCtxA(&context);
        const bool taken = activationContext != INVALID_HANDLE_VALUE;
        if (taken) {
            ReleaseActCtx(activationContext);
        }
        if (!c.wineLenient) {
            EXPECT_EQ(taken, c.accepted);
        }
        EXPECT_EQ(RunConsole(build), taken ? 0u : 1u);
    }
}

TEST_F(PackagedResources, LauncherKeepsWhatIsNotReplaced) {
    PackOptions options = Options("exit 3");
    options.launcher = STAND_IN;
    options.more = "--icon " + Quote(SINGLE_ICON) + " --file-version 1.2.3.4";
    const std::string program = Pack(options, "standin.exe");

    const ResourceModule module(program);
    ASSERT_NE(module.get(), nullptr);
    char text[64] = {};
    EXPECT_GT(LoadStringA(module.get(), 101, text, sizeof text), 0);
    EXPECT_STREQ(text, "Kept through packing");
    EXPECT_GT(LoadStringA(module.get(), 102, text, sizeof text), 0);
    EXPECT_STREQ(text, "Second kept string");
    EXPECT_EQ(module.Find(RT_RCDATA, "KEPTDATA"), std::string("kept named data\0", 16));
    EXPECT_EQ(module.Find("NOTETYPE", "KEPTNOTE", MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN)),
              std::string("kept note, German\0", 18));
    EXPECT_EQ(module.Find("NOTETYPE", "KEPTNOTE", MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)),
              std::string("kept note, English\0", 19));

    // The icon is the new one whole: its one image, and none of the old two left.
    EXPECT_EQ(module.Names(RT_GROUP_ICON), (std::vector<std::string>{"#1"}));
    EXPECT_EQ(GroupWidths(module.Find(RT_GROUP_ICON, MAKEINTRESOURCEA(1))), (std::vector<int>{48}));
    EXPECT_EQ(module.Names(RT_ICON), (std::vector<std::string>{"#1"}));
    EXPECT_EQ(ExtractIconExA(program.c_str(), -1, nullptr, nullptr, 0), 1u);

    // The version block is the new one whole: none of the old strings.
    VersionInfo info = LoadVersionInfo(program);
    ExpectFixedInfo(info, 0x00010002, 0x00030004, 0x00010002, 0x00030004);
    std::string value;
    EXPECT_FALSE(QueryString(info, "CompanyName", value)) << value;
    ASSERT_TRUE(QueryString(info, "FileVersion", value));
    EXPECT_EQ(value, "1.2.3.4");

    const PackagedRun run = Run(program);
    EXPECT_EQ(run.boxes, 0) << run.text;
    EXPECT_EQ(run.exitCode, 3u);
}

// Packed by ivpack.exe and signed by osslsigncode in the test's set-up (sign_packaged.sh).
TEST_F(PackagedResources, SignedAfterPackingReadsAndRuns) {
    VersionInfo info = LoadVersionInfo(SIGNED);
    ExpectFixedInfo(info, 0x00010002, 0x00030004, 0x00010002, 0x00030004);
    std::string company;
    ASSERT_TRUE(QueryString(info, "CompanyName", company));
    EXPECT_EQ(company, "Signed Example");
    EXPECT_EQ(ExtractIconExA(SIGNED.c_str(), -1, nullptr, nullptr, 0), 1u);

    const PackagedRun run = Run(SIGNED);
    EXPECT_EQ(run.boxes, 0) << run.text;
    EXPECT_EQ(run.exitCode, 3u);
}

}  // namespace
