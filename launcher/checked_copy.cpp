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

bool HoldCheckedRecord(PayloadFile& payload, const char* record, const std::string& path,
                       std::size_t rootLength, const char* step, CheckedCopy& copy) {
    if (HoldCopy(path, rootLength, step, copy) != CopyCheck::Good) {
        return false;
    }
    if (!payload.Compare(record, ReadHeldFile, copy.held)) {
        TracePayloadFailure(payload.Report(), step, "%s at byte %u: ", path.c_str(),
                            payload.Report().sameBytes);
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
