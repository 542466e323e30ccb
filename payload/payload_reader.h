// The payload reader: a packaged file opened once and its payload found, then its records
// extracted, compared with a file or their tails read, each call from the same open file. Like a
// zlib stream, a PayloadFile keeps its own state and the report of its last call; one caller at a
// time uses it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "payload_end.h"
#include "payload_fault.h"
#include "payload_format.h"
#include "record_walk.h"
#include "segment_inflate.h"

class PayloadFile {
  public:
    PayloadFile() = default;
    ~PayloadFile();
    PayloadFile(const PayloadFile&) = delete;
    PayloadFile& operator=(const PayloadFile&) = delete;

    // Opens the container and reads its trailer and header block from the payload's end (see
    // ReadPayloadEnd): true when the trailer's magic matches, and the file stays open for the
    // calls below. Whenever the file holds at least a trailer and a header block, header receives
    // the block's headerSize bytes. header may be null only when headerSize is 0. A file opened
    // before is closed first.
    bool Open(const char* containerPath, const char* magic, void* header, int headerSize);
    void Close();

    // Decompresses the named record, verifies its integrity, gives it its time stamp and puts it
    // in the destination's place; on failure the destination is untouched. A destination ending
    // in PATH_SEPARATOR is a directory, and the record is written there under its stored name.
    // With replace false an existing destination stays as it is: of extractions racing to one
    // destination the first to move its file into place wins, and the others fail with
    // DestinationExists.
    bool Extract(const char* recordName, const char* destination, bool replace);

    // Whether the bytes that read gives of file, to their end, equal the named record's content,
    // decompressed with its integrity verified. Nothing is written.
    bool Compare(const char* recordName, ReadFunction read, void* file);

    // The CRC-32 and size that the named record's segment stores in its tail, read without
    // decompressing. The segment stream takes a segment only when its data end at that tail, so
    // these are the content's whenever the record extracts.
    bool ReadTail(const char* recordName, SegmentTail& tail);

    // What the last call found, and why it failed (payload_fault.h says which call fills what).
    const PayloadReport& Report() const { return report_; }

  private:
    // Starts a call on the open file: the last call's findings cleared, those of Open kept.
    bool Begin();
    // Leaves the file at the named record's segment; false after reporting why not.
    bool FindRecord(const char* recordName, WalkedRecord& found);

    std::unique_ptr<char[]> buffer_;  // the file's larger stream buffer, freed after it
    std::FILE* file_ = nullptr;
    PayloadTrailer trailer_{};
    PayloadReport report_{};
};

// The two calls of the launch sequence, 1 or 0 for PayloadFile's Open and Extract (replacing).
int CheckPayload(PayloadFile& payload, const char* containerPath, const char* magic, void* header,
                 int headerSize);
int ExtractRecord(PayloadFile& payload, const char* recordName, const char* destination);
