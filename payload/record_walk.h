// The walk over a payload's records: from the trailer's first-record offset, one record header
// after another, each segment skipped by its length, at most the trailer's record count of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "payload_format.h"

enum class RecordWalkEnd { Found, CountReached, NotARecord, BadOffset, BadSkip };

struct WalkedRecord {
    std::uint32_t offset;  // of the record header
    RecordHeader header;
};

// Walks at most the trailer's record count of record headers from the first-record offset,
// skipping each segment. When visit returns true the walk stops with the file at that record's
// segment. A record header without its tag ends the walk (NotARecord); so do a first-record
// offset or a segment length that leads to 2 GiB or beyond (BadOffset, BadSkip), positions being
// signed 32-bit values. The next record's offset is summed in 64 bits, so that no stored length,
// however large, wraps around to a position in reach.
RecordWalkEnd WalkRecords(std::FILE* file, const PayloadTrailer& trailer,
                          const std::function<bool(const WalkedRecord&)>& visit);
