/*
 * Turns a PayloadReport into one line for people, and gives the reader a one-call way to record a
 * failure. SetFault writes the fault into the report and returns false, so a caller can end with
 * it. PayloadFaultText maps each fault to fixed text. DescribePayloadFault starts from that text
 * and adds the values the report holds for the few faults that set them.
 */
#include "payload_fault.h"

#include "format_text.h"

// SetFault leaves streamStatus, stored and computed as they are, so values set just before the
// fault still reach DescribePayloadFault. Clearing size keeps a report from showing written bytes
// beside a fault.
bool SetFault(PayloadReport& report, PayloadFault fault, std::uint32_t systemError) {
    report.fault = fault;
    report.systemError = systemError;
    report.size = 0;
    return false;
}

const char* PayloadFaultText(PayloadFault fault) {
    // The switch has no default case, so a compiler can warn when a new enumerator gets no text
    // here.
    switch (fault) {
        case PayloadFault::None:
            return "no fault";
        case PayloadFault::BadArguments:
            return "bad arguments";
        case PayloadFault::OpenFailed:
            return "cannot open it";
        case PayloadFault::TooShort:
            return "too short for a payload";
        case PayloadFault::ReadFailed:
            return "read failed";
        case PayloadFault::NoMagic:
            return "no payload at its end";
        case PayloadFault::AddedAfterSigning:
            return "a payload added after signing";
        case PayloadFault::NoRecords:
            return "no records";
        case PayloadFault::BadOffset:
            return "bad first-record offset";
        case PayloadFault::NotARecord:
            return "damaged record header";
        case PayloadFault::BadSkip:
            return "bad record length";
        case PayloadFault::RecordNotFound:
            return "no such record";
        case PayloadFault::NoDestination:
            return "no destination";
        case PayloadFault::DestinationReadOnly:
            return "destination read-only";
        case PayloadFault::TempCreateFailed:
            return "cannot create a file in the folder";
        case PayloadFault::NoStream:
            return "out of memory";
        case PayloadFault::DamagedRecord:
            return "damaged record";
        case PayloadFault::CrcMismatch:
            return "damaged record: CRC-32 mismatch";
        case PayloadFault::SizeMismatch:
            return "damaged record: size mismatch";
        case PayloadFault::DataEndBeforeTail:
            return "damaged record: its compressed data end before its tail";
        case PayloadFault::WriteFailed:
            return "write failed";
        case PayloadFault::CloseFailed:
            return "close failed";
        case PayloadFault::TimeStampFailed:
            return "cannot set the time stamp";
        case PayloadFault::MoveFailed:
            return "cannot move the file into place";
        case PayloadFault::DestinationExists:
            return "another file took its place first";
        case PayloadFault::FileDiffers:
            return "the file differs from the record";
        case PayloadFault::FileReadFailed:
            return "reading the file failed";
    }
    // This line is reached only by a value outside the enumerators, such as
    // static_cast<PayloadFault>(200).
    return "unknown fault";
}

void DescribePayloadFault(const PayloadReport& report, char* out, std::size_t size) {
    const char* const text = PayloadFaultText(report.fault);
    // Gives, for a status of -3, "damaged record, zlib status -3".
    if (report.fault == PayloadFault::DamagedRecord) {
        FormatText(out, size, "%s, zlib status %d", text, report.streamStatus);
    } else if (report.fault == PayloadFault::CrcMismatch ||
               report.fault == PayloadFault::SizeMismatch) {
        // The casts match %X's unsigned int. For example: "damaged record: size mismatch, stored
        // 0x400, computed 0x3FC".
        FormatText(out, size, "%s, stored 0x%X, computed 0x%X", text,
                   static_cast<unsigned>(report.stored), static_cast<unsigned>(report.computed));
    } else {
        // The text is passed as an argument rather than as the format, so any % it held would be
        // printed, not read as a directive.
        FormatText(out, size, "%s", text);
    }
}
