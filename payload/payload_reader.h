// Validates a packaged file's trailer and extracts named records from it. Every call opens the
// container afresh and closes it before returning; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <cstdio>

#include "payload_end.h"
#include "payload_fault.h"
#include "payload_format.h"
#include "record_walk.h"
#include "segment_inflate.h"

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

// 1 when the bytes that read gives of file, to their end, equal the named record's content,
// decompressed with its integrity verified; else 0, with the report's size the offset of the
// first difference (FileDiffers), or a fault of the container or the read. Nothing is written.
int CompareRecord(const char* containerPath, const char* recordName, const char* magic,
                  void* header, int headerSize, ReadFunction read, void* file);

// The CRC-32 and size that the named record's segment stores for its content in its tail, read
// without decompressing: 1, or 0 when there is no such record or no tail.
int ReadRecordTail(const char* containerPath, const char* recordName, const char* magic,
                   void* header, int headerSize, SegmentTail& tail);

const PayloadReport& LastPayloadReport();
