#include "engine_cache.h"

#include <cstring>
#include <memory>

#include "ansi_path.h"
#include "ascii.h"
#include "crc32.h"
#include "format_text.h"
#include "launch_trace.h"
#include "launcher.h"
#include "path.h"
#include "payload_reader.h"
#include "payload_trace.h"
#include "system_error.h"

namespace {

constexpr char STEP[] = "engine cache";
constexpr std::uint32_t PATH_BUFFER_SIZE = 260;
// The cached copy is read in pieces of this size, as the payload reader reads the program.
constexpr unsigned READ_PIECE_SIZE = 64 * 1024;
// A cache folder's name, "A.B.C.D-XXXXXXXX", and its NUL.
constexpr std::size_t NAME_SIZE = 4 * 6 + 9 + 1;

// The CRC keeps apart two engines that claim the same version.
void FolderName(EngineVersion version, std::uint32_t crc, char* name) {
    FormatText(name, NAME_SIZE, VERSION_QUAD_FORMAT "-%08X", VERSION_QUAD_PARTS(version),
               static_cast<unsigned>(crc));
}

// The number of at most eight digits in base at text, and where it ends.
const char* ReadNumber(const char* text, int base, std::uint32_t& value) {
    value = 0;
    int digit = 0;
    for (int count = 0; count < 8 && (digit = HexDigitValue(*text)) >= 0 && digit < base;
         ++count, ++text) {
        value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
    }
    return text;
}

// A name FolderName gives, exactly: nothing else there is ever removed. What was read is written
// again, so leading zeros, lower-case digits and wrong separators are no name of ours.
bool IsCacheFolder(const char* name) {
    std::uint32_t parts[5];
    const char* at = name;
    for (int i = 0; i < 5; ++i) {
        at = ReadNumber(at, i < 4 ? 10 : 16, parts[i]);
        if (*at != '\0') {
            ++at;
        }
    }
    if ((parts[0] | parts[1] | parts[2] | parts[3]) > 0xFFFF) {
        return false;
    }
    char expected[NAME_SIZE];
    FolderName({static_cast<std::uint16_t>(parts[0]), static_cast<std::uint16_t>(parts[1]),
                static_cast<std::uint16_t>(parts[2]), static_cast<std::uint16_t>(parts[3])},
               parts[4], expected);
    return std::strcmp(expected, name) == 0;
}

struct CacheFolder {
    std::uint64_t lastWrite;
    char name[NAME_SIZE];
};

// One listing of the cache: how many engines it holds, and the oldest of them but the one kept,
// oldest first: by when their copy was written or repaired (a hit writes nothing, so that is the
// folder's last write), then by name.
struct Listing {
    const char* keep;
    unsigned count;
    unsigned oldestCount;
    CacheFolder oldest[MAX_REMOVALS_TRIED];
};

bool Older(const CacheFolder& a, const CacheFolder& b) {
    return a.lastWrite < b.lastWrite ||
           (a.lastWrite == b.lastWrite && std::strcmp(a.name, b.name) < 0);
}

bool ListFolder(void* context, const char* name, std::uint64_t lastWrite) {
    auto& listing = *static_cast<Listing*>(context);
    if (!IsCacheFolder(name)) {
        return true;
    }
    ++listing.count;
    CacheFolder folder{lastWrite, {}};
    std::strcpy(folder.name, name);
    if (std::strcmp(name, listing.keep) == 0 ||
        (listing.oldestCount == MAX_REMOVALS_TRIED &&
         !Older(folder, listing.oldest[MAX_REMOVALS_TRIED - 1]))) {
        return true;
    }
    // Into its place among the oldest, the youngest of them dropped when they are full.
    unsigned at =
        listing.oldestCount < MAX_REMOVALS_TRIED ? listing.oldestCount++ : MAX_REMOVALS_TRIED - 1;
    for (; at > 0 && Older(folder, listing.oldest[at - 1]); --at) {
        listing.oldest[at] = listing.oldest[at - 1];
    }
    listing.oldest[at] = folder;
    return true;
}

// After a new engine was written into engines, the oldest others go until MAX_CACHED_ENGINES
// remain, each tried once; one in use, or holding what the cache never wrote, stays, and the
// next new engine tries again.
void RemoveOldEngines(const std::string& engines, std::size_t rootLength, const char* keep) {
    Listing listing{};
    listing.keep = keep;
    ForEachFolder(engines, ListFolder, &listing);
    for (unsigned i = 0; i < listing.oldestCount && listing.count > MAX_CACHED_ENGINES; ++i) {
        const std::string folder = engines + PATH_SEPARATOR + listing.oldest[i].name;
        if (RemoveEngineFolder(folder, rootLength, ENGINE_RECORD_NAME)) {
            Trace(STEP, "removed %s", folder.c_str());
            --listing.count;
        } else {
            TraceFailure(LastSystemError(), STEP, "%s kept: in use, or holding other files",
                         folder.c_str());
        }
    }
}

// The cached copy is trusted, as the installed engine is, when its size and CRC-32 are the
// record's: like everything a run without elevation uses, it is the user's own. It is read in
// large pieces through the held handle, one byte past the record's size at most.
CopyCheck CheckCachedEngine(const std::string& path, std::size_t rootLength,
                            const SegmentTail& record, CheckedCopy& copy) {
    const CopyCheck held = HoldCopy(path, rootLength, STEP, copy);
    if (held != CopyCheck::Good) {
        return held;
    }
    const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[READ_PIECE_SIZE]);
    std::uint32_t size = 0;
    std::uint32_t crc = 0;
    int got = 0;
    while (size <= record.size &&
           (got = ReadHeldFile(copy.held, buffer.get(), READ_PIECE_SIZE)) > 0) {
        crc = UpdateCrc32(crc, buffer.get(), static_cast<std::size_t>(got));
        size += static_cast<std::uint32_t>(got);
    }
    if (got < 0) {
        TraceFailure(LastSystemError(), STEP, "%s: reading it failed", path.c_str());
    } else if (size != record.size || crc != record.crc) {
        TraceFailure(0, STEP, "%s: %s%u bytes, CRC-32 0x%X; the engine's: %u bytes, CRC-32 0x%X",
                     path.c_str(), size > record.size ? "more than " : "", size, crc, record.size,
                     record.crc);
    } else {
        copy.path = path;
        return CopyCheck::Good;
    }
    ReleaseCheckedCopy(copy);
    return CopyCheck::Bad;
}

bool TryCache(PayloadFile& payload, EngineVersion version, CheckedCopy& copy) {
    char root[PATH_BUFFER_SIZE];
    PathForm form;
    const std::uint32_t rootLength =
        QueryAnsiPath(PathQuery::LocalAppData, nullptr, root, PATH_BUFFER_SIZE, form);
    if (rootLength == 0 || rootLength >= PATH_BUFFER_SIZE) {
        TraceFailure(0, STEP, "no LOCALAPPDATA");
        return false;
    }
    SegmentTail record;
    if (!payload.ReadTail(ENGINE_RECORD_NAME, record)) {
        TracePayloadFailure(payload.Report(), STEP, "%s: ", ENGINE_RECORD_NAME);
        return false;
    }
    char name[NAME_SIZE];
    FolderName(version, record.crc, name);
    // root\Ilvarc\Engines\<name>\IVENGINE.DLL
    std::string path = JoinPath(root, "Ilvarc");
    path += PATH_SEPARATOR;
    path += "Engines";
    const std::size_t enginesEnd = path.size();
    path += PATH_SEPARATOR;
    path += name;
    const std::size_t folderEnd = path.size();
    path += PATH_SEPARATOR;
    path += ENGINE_RECORD_NAME;

    const CopyCheck found = CheckCachedEngine(path, rootLength, record, copy);
    if (found == CopyCheck::Good) {
        Trace(STEP, "hit: %s", path.c_str());
        return true;
    }
    // Never through a link: an elevated run would write wherever it led.
    if (!MakeRealFolders(path, rootLength)) {
        TraceFailure(LastSystemError(), STEP, "no real folder for %s", path.c_str());
        return false;
    }
    // A missing copy is written once: of runs that race all the same (no turn to be had), the
    // first move wins. A damaged one is replaced, which fails while another process has it
    // loaded.
    const bool repair = found == CopyCheck::Bad;
    const bool written = payload.Extract(ENGINE_RECORD_NAME, path.c_str(), repair);
    if (!written && payload.Report().fault != PayloadFault::DestinationExists) {
        TracePayloadFailure(payload.Report(), STEP, "%s to %s: ", ENGINE_RECORD_NAME, path.c_str());
    }
    // Whatever became of this run's copy, another run's may be in place now, and serves.
    if (CheckCachedEngine(path, rootLength, record, copy) != CopyCheck::Good) {
        return false;
    }
    Trace(STEP, "%s: %s", !written ? "race lost" : repair ? "repaired" : "written", path.c_str());
    if (written) {
        // Runs that ended while writing here left their partial copies. One that a racing run
        // has only just closed may go with them: that run then finds this copy.
        path.resize(folderEnd);
        RemoveAbandonedTempFiles(path);
        if (!repair) {
            path.resize(enginesEnd);
            RemoveOldEngines(path, rootLength, name);
        }
    }
    return true;
}

}  // namespace

bool UseCachedEngine(PayloadFile& payload, EngineVersion version, CheckedCopy& copy) {
    // The copy is checked, and written, in the run's turn: no run opens it while another's move
    // still holds it, and runs started together wait while the first writes it, then use it.
    CacheTurn turn = nullptr;
    TurnState turnState = TakeCacheTurn(turn);
    if (turnState == TurnState::Busy) {
        Trace(STEP, "waiting for another run");
        turnState = WaitForCacheTurn(turn);
    }
    if (turnState != TurnState::Taken) {
        TraceFailure(LastSystemError(), STEP, "no turn: going on without one");
    }
    const bool cached = TryCache(payload, version, copy);
    EndCacheTurn(turn);
    if (cached) {
        return true;
    }
    Trace(STEP, "fallback: a private copy");
    return false;
}
