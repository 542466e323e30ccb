// Validates a packaged file's trailer and extracts named records from it. Every call opens the
// container afresh and closes it before returning; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "payload_format.h"

// 1 when the trailer's magic matches, else 0. Whenever the container could be opened and holds
// at least a trailer and a header block, header receives its last headerSize bytes. header may
// be null only when headerSize is 0.
int CheckPayload(const char* containerPath, const char* magic, void* header, int headerSize);

// 1 when the record was found, decompressed with its integrity verified, given its time stamp
// and put in the destination's place; else 0, with the destination untouched. A destination
// ending in PATH_SEPARATOR is a directory, and the record is written there under its stored
// name. header as for CheckPayload, refilled on every call.
int ExtractRecord(const char* containerPath, const char* recordName, const char* destination,
                  const char* magic, void* header, int headerSize);

// As ExtractRecord, but an existing destination stays as it is: of extractions racing to one
// destination the first to move its file into place wins, and the others fail with
// DestinationExists.
int ExtractRecordOnce(const char* containerPath, const char* recordName, const char* destination,
                      const char* magic, void* header, int headerSize);

// Reads up to size bytes of the file compared with a record: the count read, 0 at its end,
// negative after an error.
using ReadFunction = int (*)(void* file, void* buffer, unsigned size);

// 1 when the bytes that read gives of file, to their end, equal the named record's content,
// decompressed with its integrity verified; else 0, with the report's size the offset of the
// first difference (FileDiffers), or a fault of the container or the read. Nothing is written.
int CompareRecord(const char* containerPath, const char* recordName, const char* magic,
                  void* header, int headerSize, ReadFunction read, void* file);

// The CRC-32 and size that the named record's segment stores for its content in its tail, read
// without decompressing: 1, or 0 when there is no such record or no tail.
int ReadRecordTail(const char* containerPath, const char* recordName, const char* magic,
                   void* header, int headerSize, SegmentTail& tail);

// Why the last call of the functions above failed. Up to RecordNotFound, and for
// ReadFailed, NoStream and the damaged records, the fault is in the container; from
// NoDestination on, in writing the destination (a new file beside it, then the move).
enum class PayloadFault : std::uint8_t {
    None,
    BadArguments,
    OpenFailed,           // the container cannot be opened
    TooShort,             // too short for a trailer and a header block at the payload's end
    ReadFailed,           // reading the container failed
    NoMagic,              // no trailer with the magic at the payload's end
    AddedAfterSigning,    // the only trailer stands inside the signature's certificate table
    NoRecords,            // a record count of 0 or less
    BadOffset,            // a first-record offset out of reach
    NotARecord,           // a record header without its tag
    BadSkip,              // a segment length that leads out of reach
    RecordNotFound,       // no record of that name among the counted ones
    NoDestination,        // an empty destination
    DestinationReadOnly,  // the destination is marked read-only
    TempCreateFailed,     // no new file beside the destination
    NoStream,             // no segment stream (out of memory)
    DamagedRecord,        // the compressed data are damaged or end early; see streamStatus
    CrcMismatch,          // the CRC-32 of the data differs from the stored one
    SizeMismatch,         // the size of the data differs from the stored one
    DataEndBeforeTail,    // bytes between the compressed data and the tail
    WriteFailed,
    CloseFailed,  // closing the new file failed (its last bytes were not written)
    TimeStampFailed,
    MoveFailed,         // the new file cannot be put in the destination's place
    DestinationExists,  // ExtractRecordOnce: another file took the destination's place first
    FileDiffers,        // CompareRecord: the file's bytes differ
    FileReadFailed,     // CompareRecord: reading the file failed
};

// What the last CheckPayload or ExtractRecord call found, and why it failed, beside its result.
// Every call overwrites it: one caller at a time. Zero is "nothing found".
struct PayloadReport {
    PayloadFault fault;
    // The system's error code of the call that failed, taken right after it; 0 when no system
    // call failed.
    std::uint32_t systemError;
    int streamStatus;        // the segment stream's zlib status, for DamagedRecord
    std::uint32_t stored;    // CrcMismatch, SizeMismatch: the segment's tail says this,
    std::uint32_t computed;  // the data gave this
    // Once the trailer was read: where the payload ends, and the trailer's record count.
    std::uint32_t payloadEnd;
    std::uint32_t certificateSize;
    std::int16_t recordCount;
    std::uint32_t size;  // bytes written by a successful extraction
};

const PayloadReport& LastPayloadReport();

// A short English text for a fault, for people.
const char* PayloadFaultText(PayloadFault fault);

// The same rules for tools that look inside a package.

// Where a payload ends: the end of the file, or in a signed program the start of the signature's
// certificate table, less its zero padding.
struct PayloadEnd {
    std::uint32_t end = 0;              // just past the header block
    std::uint32_t certificateSize = 0;  // the table behind it; 0 for an unsigned file
};

// Reads the trailer and the header block in front of the payload's end. In a PE image whose
// certificate table ends the file that end is in front of the table, which the signature does not
// cover: the first end, from the table's start down to 7 zero bytes before it, whose trailer
// carries magic; without one, the bytes right in front of the table. Nothing inside the table is
// read. In any other file it is the end of the file. False when the file is too short to hold
// them there or a read falls short. where may be null.
bool ReadPayloadEnd(std::FILE* file, const char* magic, void* header, int headerSize,
                    PayloadTrailer& trailer, PayloadEnd* where = nullptr);

// Whether a PE image's certificate table ends the file and yet a trailer with magic stands at the
// file's end, inside the table: a payload added after signing, which ReadPayloadEnd never reads.
bool TrailerInCertificateTable(std::FILE* file, const char* magic, int headerSize);

enum class RecordWalkEnd { Found, CountReached, NotARecord, BadOffset, BadSkip };

struct WalkedRecord {
    std::uint32_t offset;  // of the record header
    RecordHeader header;
};

// Walks at most the trailer's record count of record headers from the first-record offset,
// skipping each segment. When visit returns true the walk stops with the file at that record's
// segment.
RecordWalkEnd WalkRecords(std::FILE* file, const PayloadTrailer& trailer,
                          const std::function<bool(const WalkedRecord&)>& visit);
