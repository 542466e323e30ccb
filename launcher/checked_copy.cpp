#include "checked_copy.h"

#include "launch_trace.h"
#include "launcher.h"
#include "payload_reader.h"
#include "payload_trace.h"
#include "system_error.h"

CopyCheck HoldCopy(const std::string& path, std::size_t rootLength, const char* step,
                   CheckedCopy& copy) {
    const HoldResult held = HoldFile(path, rootLength, copy.held);
    if (held == HoldResult::Missing) {
        Trace(step, "no copy at %s", path.c_str());
        return CopyCheck::Missing;
    }
    if (held != HoldResult::Held) {
        TraceFailure(LastSystemError(), step, "%s: %s", path.c_str(),
                     held == HoldResult::NotRegular ? "not a regular file" : "cannot hold it");
        return CopyCheck::Bad;
    }
    return CopyCheck::Good;
}

bool HoldCheckedRecord(const char* record, const std::string& path, std::size_t rootLength,
                       std::uint8_t* headerBytes, const char* step, CheckedCopy& copy) {
    if (HoldCopy(path, rootLength, step, copy) != CopyCheck::Good) {
        return false;
    }
    if (CompareRecord(g_modulePath.c_str(), record, PAYLOAD_MAGIC, headerBytes,
                      PAYLOAD_HEADER_BYTES, ReadHeldFile, copy.held) == 0) {
        TracePayloadFailure(step, "%s at byte %u: ", path.c_str(), LastPayloadReport().size);
        ReleaseCheckedCopy(copy);
        return false;
    }
    copy.path = path;
    return true;
}

void ReleaseCheckedCopy(CheckedCopy& copy) {
    if (copy.held != nullptr) {
        ReleaseHeldFile(copy.held);
        copy.held = nullptr;
    }
}
