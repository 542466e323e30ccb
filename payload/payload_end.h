// Where a packaged file's payload ends, and the trailer and header block that end it. Read from
// the file's end, or in a signed program from in front of its certificate table.
#pragma once

#include <cstdint>
#include <cstdio>

#include "payload_format.h"

// Whether the trailer's first PAYLOAD_MAGIC_LENGTH bytes are magic's (a null magic matches
// nothing).
bool MagicMatches(const PayloadTrailer& trailer, const char* magic);

// Where a payload ends: the end of the file, or in a signed program the start of the signature's
// certificate table, less its zero padding.
struct PayloadEnd {
    std::uint32_t end = 0;              // just past the header block
    std::uint32_t certificateSize = 0;  // the table behind it; 0 for an unsigned file
};

// Reads the trailer and the header block in front of the payload's end. In a PE image whose
// certificate table ends the file, that end is in front of the table, which the signature does
// not cover: the first end, from the table's start down to 7 zero bytes before it, whose trailer
// carries magic; without one, the bytes right in front of the table. Nothing inside the table is
// read. In any other file it is the end of the file. False when the file is too short to hold
// them there or a read falls short. where may be null.
bool ReadPayloadEnd(std::FILE* file, const char* magic, void* header, int headerSize,
                    PayloadTrailer& trailer, PayloadEnd* where = nullptr);

// Whether a PE image's certificate table ends the file and yet a trailer with magic stands at the
// file's end, inside the table: a payload added after signing, which ReadPayloadEnd never reads.
bool TrailerInCertificateTable(std::FILE* file, const char* magic, int headerSize);
