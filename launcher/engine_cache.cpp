#include "engine_cache.h"

#include <cstring>
#include <memory>

#include "ansi_path.h"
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

// A name FolderName could have given: nothing else there is ever removed.
bool IsCacheFolder(const char* name) {
    const std::size_t length = std::strlen(name);
    if (length < 16 || length >= NAME_SIZE || name[length - 9] != '-') {
        return false;
    }
    for (std::size_t i = length - 8; i < length; ++i) {
        if (std::strchr("0123456789ABCDEF", name[i]) == nullptr) {
            return false;
        }
    }
    return true;
}

// Cache folders are taken oldest first: by when their copy was written or repaired (a hit writes
// nothing, so that is the folder's last write), then by name; each pass only those after the
// cursor, which moves past a folder in use.
struct Oldest {
    const char* keep;
    std::uint64_t cursorTime;
    char cursor[NAME_SIZE];  // empty: from the start
    std::uint64_t lastWrite;
    char name[NAME_SIZE];  // empty: none found
    unsigned count;
};

bool Later(std::uint64_t time, const char* name, std::uint64_t otherTime, const char* other) {
    return time > otherTime || (time == otherTime && std::strcmp(name, other) > 0);
}

bool FindOldest(void* context, const char* name, std::uint64_t lastWrite) {
    auto& oldest = *static_cast<Oldest*>(context);
    if (IsCacheFolder(name)) {
        ++oldest.count;
        if (std::strcmp(name, oldest.keep) != 0 &&
            (oldest.cursor[0] == '\0' ||
             Later(lastWrite, name, oldest.cursorTime, oldest.cursor)) &&
            (oldest.name[0] == '\0' || Later(oldest.lastWrite, oldest.name, lastWrite, name))) {
            oldest.lastWrite = lastWrite;
            std::strcpy(oldest.name, name);
        }
    }
    return true;
}

// After a new engine was written into engines, the oldest others go until MAX_CACHED_ENGINES
// remain; one in use stays, and the next new engine tries again.
void RemoveOldEngines(const std::string& engines, std::size_t rootLength, const char* keep) {
    Oldest oldest{};
    oldest.keep = keep;
    for (;;) {
        oldest.name[0] = '\0';
        oldest.count = 0;
        ForEachFolder(engines, FindOldest, &oldest);
        if (oldest.count <= MAX_CACHED_ENGINES || oldest.name[0] == '\0') {
            return;
        }
        const std::string folder = engines + PATH_SEPARATOR + oldest.name;
        if (RemoveFolderWithFiles(folder, rootLength)) {
            Trace(STEP, "removed %s", folder.c_str());
        } else {
            TraceFailure(LastSystemError(), STEP, "%s kept: in use", folder.c_str());
            oldest.cursorTime = oldest.lastWrite;
            std::strcpy(oldest.cursor, oldest.name);
        }
    }
}

// A copy in the cache is the user's, as everything else of a run without elevation is: it is
// trusted as the installed engine is, when its size and CRC-32 are the record's. Its bytes are
// read in large pieces through the held handle, one byte past the record's size at most.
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
    std::string path = root;
    path += PATH_SEPARATOR;
    path += "Ilvarc";
    path += PATH_SEPARATOR;
    path += "Engines";
    const std::size_t enginesEnd = path.size();
    path += PATH_SEPARATOR;
    path += name;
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
    // A missing copy is written once: of runs that race, the first move wins. A damaged one is
    // replaced, which fails while another process has it loaded.
    const bool repair = found == CopyCheck::Bad;
    const bool written = payload.Extract(ENGINE_RECORD_NAME, path.c_str(), repair);
    const bool raced = !written && payload.Report().fault == PayloadFault::DestinationExists;
    if (!written && !raced) {
        TracePayloadFailure(payload.Report(), STEP, "%s to %s: ", ENGINE_RECORD_NAME, path.c_str());
        return false;
    }
    if (CheckCachedEngine(path, rootLength, record, copy) != CopyCheck::Good) {
        return false;
    }
    Trace(STEP, "%s: %s", raced ? "race lost" : repair ? "repaired" : "written", path.c_str());
    if (!repair && !raced) {
        path.resize(enginesEnd);
        RemoveOldEngines(path, rootLength, name);
    }
    return true;
}

}  // namespace

bool UseCachedEngine(PayloadFile& payload, EngineVersion version, CheckedCopy& copy) {
    if (TryCache(payload, version, copy)) {
        return true;
    }
    Trace(STEP, "fallback: a private copy");
    return false;
}
