// The user's engine cache over the launch sequence: used, written, repaired, given up, trimmed,
// and its leftovers cleared.
#include "launch_sequence_fixture.h"

namespace launch_testing {
namespace {

// Where the system directory refuses the engine, the user's cached copy serves: used as it is
// when its bytes are the embedded engine's, written once when missing, replaced when damaged or
// not a regular file, and given up for a private copy when it can be neither used nor replaced.
// Writing a new engine removes the oldest written ones beyond three, never one in use.
TEST_F(LaunchSequenceTest, EngineCacheServesRunsThatCannotInstall) {
    enum class Setup {
        Nothing,
        Same,
        Forged,
        Truncated,
        OneByte,
        Link,
        FolderLink,
        Raced,
        RacedDamaged,
        RacedSwept,
        Unwritable,
        EnginesIsAFile,
        DamagedInUse,
        ThreeOthers,
        ThreeOthersOldestInUse,
        NoAppData,
        TurnHeldElsewhere,
    };
    enum class Left { Engine, Before, Nothing };  // what the cached file holds afterwards
    struct Case {
        const char* what;
        Setup setup;
        bool fromCache;  // else a private copy in the run directory
        bool written;    // this run put a new file in the copy's place
        Left left;
        std::set<std::string> othersLeft;  // cache folders other than the run's
        const char* traced;                // what the trace says of the copy that ran
    };
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08X",
                  static_cast<unsigned>(crc32(0, ENGINE.data(), static_cast<uInt>(ENGINE.size()))));
    const std::string name = std::string("3.2.0.0-") + crc;
    const fs::path appData = root_ / "appdata";
    const fs::path engines = appData / "Ilvarc" / "Engines";
    const fs::path folder = engines / name;
    const fs::path cached = folder / "IVENGINE.DLL";
    const fs::path elsewhere = root_ / "elsewhere";
    Bytes truncated(ENGINE.begin(), ENGINE.end() - 1);
    Bytes flipped = ENGINE;
    flipped[2500] ^= 0x10;
    // Another engine of the same size and CRC-32: the installed engine is trusted on as little.
    Bytes forged = flipped;
    testing_support::ForgeCrc32(forged, 100, testing_support::Crc32(ENGINE));
    ASSERT_EQ(testing_support::Crc32(forged), testing_support::Crc32(ENGINE));
    // Written in this order, the first longest ago; the version does not count.
    const std::string others[] = {"3.1.0.1-00000002", "3.0.0.0-00000003", "3.1.0.0-00000001"};
    const Case cases[] = {
        {"hit", Setup::Same, true, false, Left::Engine, {}, "hit"},
        {"other bytes of the same size and CRC-32: a hit",
         Setup::Forged,
         true,
         false,
         Left::Before,
         {},
         "hit"},
        {"miss", Setup::Nothing, true, true, Left::Engine, {}, "written"},
        {"damaged: one byte short", Setup::Truncated, true, true, Left::Engine, {}, "repaired"},
        {"damaged: one byte changed", Setup::OneByte, true, true, Left::Engine, {}, "repaired"},
        {"a link in place of the copy", Setup::Link, true, true, Left::Engine, {}, "repaired"},
        {"a link in place of the folder",
         Setup::FolderLink,
         false,
         false,
         Left::Engine,
         {},
         "fallback"},
        {"race lost to a good copy", Setup::Raced, true, true, Left::Engine, {}, "race lost"},
        {"race lost to a run that removed this run's closed file before its move",
         Setup::RacedSwept,
         true,
         true,
         Left::Engine,
         {},
         "race lost"},
        {"race lost to a damaged copy",
         Setup::RacedDamaged,
         false,
         true,
         Left::Before,
         {},
         "fallback"},
        {"unwritable folder", Setup::Unwritable, false, false, Left::Nothing, {}, "fallback"},
        {"a file in place of a folder",
         Setup::EnginesIsAFile,
         false,
         false,
         Left::Nothing,
         {},
         "fallback"},
        {"a damaged copy in use", Setup::DamagedInUse, false, false, Left::Before, {}, "fallback"},
        {"a fourth engine",
         Setup::ThreeOthers,
         true,
         true,
         Left::Engine,
         {others[1], others[2]},
         "written"},
        {"a fourth engine, the oldest in use",
         Setup::ThreeOthersOldestInUse,
         true,
         true,
         Left::Engine,
         {others[0], others[2]},
         "written"},
        {"no local application data folder",
         Setup::NoAppData,
         false,
         false,
         Left::Nothing,
         {},
         "fallback"},
        {"the turn held for ever by another program",
         Setup::TurnHeldElsewhere,
         true,
         true,
         Left::Engine,
         {},
         "written"},
    };
    const auto identity = [](const fs::path& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetSystemDir(Installed::Nothing);
        Write({});
        fs::remove_all(appData);
        fs::remove_all(elsewhere);
        fs::create_directories(folder);
        fs::create_directories(elsewhere);
        settings_ = recording::Settings{};
        settings_.watched = {sys_, tmp_};
        SetStartUpPaths();
        settings_.environment["IVLAUNCH_TRACE"] = trace_.string();
        fs::remove(trace_);
        settings_.systemDirRefuses = true;
        settings_.engine.result = 9;
        settings_.environment["LOCALAPPDATA"] = appData.string();
        Bytes before;
        switch (c.setup) {
            case Setup::Nothing:
                break;
            case Setup::Same:
                before = ENGINE;
                break;
            case Setup::Forged:
                before = forged;
                break;
            case Setup::Truncated:
                before = truncated;
                break;
            case Setup::OneByte:
            case Setup::DamagedInUse:
                before = flipped;
                settings_.inUse = {c.setup == Setup::DamagedInUse ? cached : fs::path()};
                break;
            case Setup::Link:
                testing_support::WriteFileBytes(elsewhere / "IVENGINE.DLL", ENGINE);
                fs::create_symlink(elsewhere / "IVENGINE.DLL", cached);
                break;
            case Setup::FolderLink:
                fs::remove(folder);
                testing_support::WriteFileBytes(elsewhere / "IVENGINE.DLL", ENGINE);
                fs::create_directory_symlink(elsewhere, folder);
                break;
            case Setup::Raced:
            case Setup::RacedDamaged:
            case Setup::RacedSwept:
                settings_.otherRunCaches = root_ / "other.dll";
                settings_.otherRunSweeps = c.setup == Setup::RacedSwept;
                before = c.setup == Setup::RacedDamaged ? flipped : ENGINE;
                testing_support::WriteFileBytes(settings_.otherRunCaches, before);
                break;
            case Setup::Unwritable:
                settings_.unwritable = folder;
                break;
            case Setup::EnginesIsAFile:
                fs::remove_all(engines);
                testing_support::WriteFileBytes(engines, Bytes{'x'});
                break;
            case Setup::ThreeOthers:
            case Setup::ThreeOthersOldestInUse: {
                fs::remove(folder);
                auto time = fs::file_time_type::clock::now() - std::chrono::hours(72);
                for (const std::string& other : others) {
                    fs::create_directories(engines / other);
                    testing_support::WriteFileBytes(engines / other / "IVENGINE.DLL", ENGINE);
                    fs::last_write_time(engines / other, time += std::chrono::hours(1));
                }
                // Neither a cache folder nor a file in the folder counts, or ever goes.
                fs::create_directory(engines / "Notes");
                testing_support::WriteFileBytes(engines / "readme.txt", Bytes{'x'});
                if (c.setup == Setup::ThreeOthersOldestInUse) {
                    settings_.inUse = {engines / others[0] / "IVENGINE.DLL"};
                }
                break;
            }
            case Setup::NoAppData:
                settings_.environment.erase("LOCALAPPDATA");
                break;
            case Setup::TurnHeldElsewhere:
                settings_.cacheTurnHeldElsewhere = true;
                break;
        }
        if (settings_.otherRunCaches.empty() && !before.empty()) {
            testing_support::WriteFileBytes(cached, before);
        }
        const auto identityBefore = identity(cached);

        recording::Reset(settings_);
        EXPECT_EQ(StartLauncher(nullptr), 9);
        const auto& recorder = recording::Recorder();
        EXPECT_EQ(recorder.loadedName,
                  c.fromCache ? cached.string() : (tmp_ / "run0" / "IVENGINE.DLL").string());
        EXPECT_EQ(recorder.loadedBytes, c.setup == Setup::Forged ? forged : ENGINE);
        EXPECT_TRUE(recorder.loadedWhileHeld);
        EXPECT_TRUE(recorder.held.empty());
        // The copy is checked in the run's turn, given back before the load; without a turn to
        // be had, the run goes on all the same.
        const bool turnElsewhere = c.setup == Setup::TurnHeldElsewhere;
        EXPECT_EQ(recorder.cacheTurns, turnElsewhere ? 0 : 1);
        EXPECT_FALSE(recorder.inCacheTurn);
        EXPECT_EQ(recorder.cacheHeldOutsideTurn, turnElsewhere);
        EXPECT_FALSE(recorder.loadedInCacheTurn);
        const std::vector<std::string> lines = TraceLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "engine cache: waiting for another run"),
                  turnElsewhere ? 1 : 0)
            << ::testing::PrintToString(lines);
        const std::string traced = std::string("engine cache: ") + c.traced;
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.rfind(traced, 0) == 0; }),
            1)
            << ::testing::PrintToString(lines);
        if (c.left == Left::Nothing) {
            EXPECT_FALSE(fs::exists(cached));
        } else {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cached)));
            EXPECT_EQ(testing_support::ReadFileBytes(cached),
                      c.left == Left::Engine ? ENGINE : before);
        }
        if (identityBefore != 0) {
            EXPECT_EQ(identity(cached) != identityBefore, c.written);
        }
        if (fs::is_directory(engines)) {
            std::set<std::string> left;
            for (const auto& entry : fs::directory_iterator(engines)) {
                left.insert(entry.path().filename().string());
            }
            left.erase(name);
            if (c.setup == Setup::ThreeOthers || c.setup == Setup::ThreeOthersOldestInUse) {
                EXPECT_TRUE(left.erase("Notes") == 1 && left.erase("readme.txt") == 1);
            }
            EXPECT_EQ(left, c.othersLeft);
        }
        // Only the copy itself stays in its folder; the other run's link target is untouched.
        if (fs::is_directory(fs::symlink_status(folder))) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                EXPECT_EQ(entry.path().filename(), "IVENGINE.DLL");
            }
        }
        if (c.setup == Setup::Link || c.setup == Setup::FolderLink) {
            EXPECT_EQ(testing_support::ReadFileBytes(elsewhere / "IVENGINE.DLL"), ENGINE);
        }
        EXPECT_TRUE(TempIsEmpty());
    }
}

// A run served from the user's cache that fails later releases the copy, removes its own run
// directory and nothing else: the cached copy serves the next run.
TEST_F(LaunchSequenceTest, FailuresAfterTheCachedEngineLeaveTheCacheAsItWas) {
    const std::string box = "box Error 16 ";
    const std::string script = (fs::path("tmp") / "run0" / "RUN.COD").string();
    struct Case {
        const char* what;
        Package package;
        bool loadFails;
        std::vector<std::string> expected;  // after the refusal
    };
    const Case cases[] = {
        {"no script record",
         {{3, 2, 0, 0}, "RUN.COD", false, true},
         false,
         {box + "[EXE does not contain script code!] loaded=no files:", "rmdir"}},
        {"the cached copy cannot be loaded",
         {},
         true,
         {"exclude current directory", "@load",
          box + "[Could not load engine!] loaded=no files: " + script, "delete RUN.COD", "rmdir"}},
    };
    const fs::path appData = root_ / "appdata";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetSystemDir(Installed::Nothing);
        fs::remove_all(appData);
        fs::create_directory(appData);
        Write(c.package);
        settings_.systemDirRefuses = true;
        settings_.loadFails = c.loadFails;
        settings_.environment["LOCALAPPDATA"] = appData.string();
        EXPECT_EQ(Run(), -1);
        std::vector<fs::path> cached;
        for (const auto& entry : fs::recursive_directory_iterator(appData)) {
            if (entry.is_regular_file()) {
                cached.push_back(entry.path());
            }
        }
        ASSERT_EQ(cached.size(), 1u);
        EXPECT_EQ(cached[0].filename(), "IVENGINE.DLL");
        EXPECT_EQ(testing_support::ReadFileBytes(cached[0]), ENGINE);
        std::vector<std::string> expected = {"system directory refuses IVENGINE.DLL"};
        for (const std::string& event : c.expected) {
            expected.push_back(event == "@load" ? "load " + cached[0].string() + " flags 0x900"
                                                : event);
        }
        EXPECT_EQ(Events(), expected);
        EXPECT_TRUE(recording::Recorder().held.empty());
        EXPECT_TRUE(TempIsEmpty());
    }
}

// Writing a new engine into the cache removes the oldest engines until three are left: only
// folders the cache made, named exactly as it names them, each tried at most once, from one
// listing, and never more than a few in one run.
TEST_F(LaunchSequenceTest, TrimmingTheCache) {
    const fs::path appData = root_ / "appdata";
    const fs::path engines = appData / "Ilvarc" / "Engines";
    // Three engines of the cache's, oldest first.
    const std::vector<std::string> three = {"3.1.0.1-00000002", "3.0.0.0-00000003",
                                            "65535.0.0.0-0000000F"};
    // Names the cache never gives, each older than any engine: none counts, or ever goes.
    const std::vector<std::string> foreign = {
        "My notes-20240101",    "3.1.0.0-0000000a",  "03.1.0.0-00000001", "3.1.0.0-0000001",
        "3.1.0.65536-00000001", "3.1.0.0-00000001-", "3.1.0-00000001",    "3.1.0.0.0-00000001"};
    std::vector<std::string> many;
    for (int i = 0; i < 30; ++i) {
        many.push_back("1.0.0." + std::to_string(i) + "-00000000");
    }
    struct Case {
        const char* what;
        std::vector<std::string> foreign;  // oldest of all
        std::vector<std::string> engines;  // the cache's, oldest first
        bool inUse;                        // every engine's copy is loaded by another program
        bool deletePending;                // the oldest counts as removed but stays listed
        std::vector<std::string> tried;
        std::set<std::string> left;  // cache folders but the run's own
    };
    const Case cases[] = {
        {"a fourth engine", {}, three, false, false, {three[0]}, {three[1], three[2]}},
        {"names the cache never gives",
         foreign,
         three,
         false,
         false,
         {three[0]},
         {three[1], three[2]}},
        {"the oldest stays listed once removed",
         {},
         three,
         false,
         true,
         {three[0]},
         {three[0], three[1], three[2]}},
        {"thirty in use",
         {},
         many,
         true,
         false,
         std::vector<std::string>(many.begin(), many.begin() + MAX_REMOVALS_TRIED),
         std::set<std::string>(many.begin(), many.end())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetSystemDir(Installed::Nothing);
        Write({});
        fs::remove_all(appData);
        settings_ = recording::Settings{};
        settings_.watched = {sys_, tmp_};
        settings_.systemDir = sys_.string();
        settings_.systemDirRefuses = true;
        settings_.engine.result = 9;
        settings_.environment["LOCALAPPDATA"] = appData.string();
        auto time = fs::file_time_type::clock::now() - std::chrono::hours(1000);
        for (const std::string& name : c.foreign) {
            fs::create_directories(engines / name);
            testing_support::WriteFileBytes(engines / name / "diary.txt", Bytes{'x'});
            fs::last_write_time(engines / name, time += std::chrono::hours(1));
        }
        for (const std::string& name : c.engines) {
            fs::create_directories(engines / name);
            testing_support::WriteFileBytes(engines / name / "IVENGINE.DLL", ENGINE);
            fs::last_write_time(engines / name, time += std::chrono::hours(1));
            if (c.inUse) {
                settings_.inUse.insert(engines / name / "IVENGINE.DLL");
            }
        }
        if (c.deletePending) {
            settings_.deletePending = {engines / c.engines[0]};
        }
        EXPECT_EQ(Run(), 9);
        const auto& recorder = recording::Recorder();
        EXPECT_EQ(recorder.folderListings, 1);
        EXPECT_EQ(recorder.removalsTried, c.tried);
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(engines)) {
            left.insert(entry.path().filename().string());
        }
        EXPECT_EQ(left.erase(fs::path(recorder.loadedName).parent_path().filename().string()), 1u);
        for (const std::string& name : c.foreign) {
            EXPECT_TRUE(fs::exists(engines / name / "diary.txt")) << name;
            left.erase(name);
        }
        EXPECT_EQ(left, c.left);
    }
}

// A run killed while it wrote an engine file left the reader's temporary file beside it. A later
// run that writes into that folder (the system directory or the engine's folder in the cache)
// removes such files that nobody holds; one in use stays, and so does anything of another name.
// A run that writes nothing there leaves the folder alone.
TEST_F(LaunchSequenceTest, LeftoversOfEndedRunsGoWhenARunWritesThere) {
    const fs::path appData = root_ / "appdata";
    const fs::path folder =
        appData / "Ilvarc" / "Engines" / ("3.2.0.0-" + [] {
            char crc[9];
            std::snprintf(crc, sizeof crc, "%08X",
                          static_cast<unsigned>(testing_support::Crc32(ENGINE)));
            return std::string(crc);
        }());
    const std::string left = "~iv0123abcd.tmp";
    const std::string held = "~iv89abcdef.tmp";
    const std::vector<std::string> others = {"~iv0123abcd.tmp.bak", "~IV0123ABCD.TMP",
                                             "~iv0123abcg.tmp", "~iv0123abc.tmp"};
    enum class Where { SystemDir, Cache };
    struct Case {
        const char* what;
        Installed installed;
        bool refuses;  // the system directory takes no file
        Bytes cached;  // the copy in the cache, if any
        Where swept;   // where the leftovers are
        bool removed;
    };
    Bytes damaged = ENGINE;
    damaged[10] ^= 1;
    const Case cases[] = {
        {"an install", Installed::Older, false, {}, Where::SystemDir, true},
        {"no install needed", Installed::Equal, false, {}, Where::SystemDir, false},
        {"a refused install", Installed::Older, true, {}, Where::SystemDir, false},
        {"a copy written into the cache", Installed::Older, true, {}, Where::Cache, true},
        {"a copy repaired in the cache", Installed::Older, true, damaged, Where::Cache, true},
        {"a copy found in the cache", Installed::Older, true, ENGINE, Where::Cache, false},
    };
    Write({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetSystemDir(c.installed);
        fs::remove_all(appData);
        fs::create_directories(folder);
        if (!c.cached.empty()) {
            testing_support::WriteFileBytes(folder / "IVENGINE.DLL", c.cached);
        }
        const fs::path dir = c.swept == Where::SystemDir ? sys_ : folder;
        for (const std::string& name : others) {
            testing_support::WriteFileBytes(dir / name, Bytes{'x'});
        }
        testing_support::WriteFileBytes(dir / left, Bytes{'x'});
        testing_support::WriteFileBytes(dir / held, Bytes{'x'});
        settings_.inUse = {dir / held};
        settings_.systemDirRefuses = c.refuses;
        settings_.environment["LOCALAPPDATA"] = appData.string();
        settings_.engine.result = 9;
        EXPECT_EQ(Run(), 9);
        EXPECT_EQ(fs::exists(dir / left), !c.removed);
        EXPECT_TRUE(fs::exists(dir / held));
        for (const std::string& name : others) {
            EXPECT_TRUE(fs::exists(dir / name)) << name;
        }
        const auto& sweeps = recording::Recorder().tempSweeps;
        EXPECT_EQ(std::count(sweeps.begin(), sweeps.end(), dir.string()), c.removed ? 1 : 0);
        for (const std::string& name : others) {
            fs::remove(dir / name);
        }
        fs::remove(dir / left);
        fs::remove(dir / held);
    }
}

}  // namespace
}  // namespace launch_testing
