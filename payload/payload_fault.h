// Why a call of the payload reader failed, beside its 1/0 result: the fault, and what it found on
// the way (the system's error, the stream's status, the stored and computed check values).
#pragma once

#include <cstddef>
#include <cstdint>

// Up to RecordNotFound, and for ReadFailed, NoStream and the damaged records, the fault is in
// the container; from NoDestination on, in writing the destination (a new file beside it, then
// the move) or in the file compared with a record.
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
    DestinationExists,  // Extract without replace: another file took its place first
    FileDiffers,        // Compare: the file's bytes differ
    FileReadFailed,     // Compare: reading the file failed
};

// What a PayloadFile's last call found beside its result. Open fills payloadEnd,
// certificateSize and recordCount once it has read the trailer, and later calls keep them; every
// call clears the rest. Zero is "nothing found".
struct PayloadReport {
    PayloadFault fault = PayloadFault::None;
    // The system's error code of the call that failed, taken right after it; 0 when no system
    // call failed.
    std::uint32_t systemError = 0;
    int streamStatus = 0;        // DamagedRecord: the segment stream's zlib status
    std::uint32_t stored = 0;    // CrcMismatch, SizeMismatch: the segment's tail says this,
    std::uint32_t computed = 0;  // the data gave this
    // Where the payload ends, the signature's certificate table behind it, the record count.
    std::uint32_t payloadEnd = 0;
    std::uint32_t certificateSize = 0;
    std::int16_t recordCount = 0;
    std::uint32_t size = 0;       // Extract: the bytes written, once it succeeded
    std::uint32_t sameBytes = 0;  // Compare: the bytes found equal, up to the first difference
};

// Records the fault and the system's error in report, and that nothing was written; always
// false, for "return SetFault(...)".
bool SetFault(PayloadReport& report, PayloadFault fault, std::uint32_t systemError = 0);

// A short English text for a fault, for people.
const char* PayloadFaultText(PayloadFault fault);

// Room for DescribePayloadFault's longest line and its NUL.
inline constexpr std::size_t PAYLOAD_FAULT_LINE_SIZE = 96;

// The report's fault as one line for people: its text, with the stream's zlib status for a
// damaged record, or the stored and computed values for a CRC-32 or size mismatch. Cut to size.
void DescribePayloadFault(const PayloadReport& report, char* out, std::size_t size);
