/*
 * Converts the payload's structures to and from bytes, field by field, at the offsets
 * payload_format.h fixes, and reads and writes its fixed-size, NUL-padded text fields. Each Decode
 * reads from, and each Encode writes to, a buffer the caller has sized to the whole structure;
 * nothing here checks lengths. For every field they touch, a type's Decode and Encode undo each
 * other. Decoding checks no field's content: magic, tag and counts come back as stored, and
 * callers judge them.
 */
#include "payload_format.h"

#include <algorithm>
#include <cstring>

#include "ascii.h"

// Four 16-bit parts, major first, 2 bytes apart: bytes 01 00 02 00 03 00 04 00 give 1.2.3.4.
EngineVersion DecodeEngineVersion(const std::uint8_t* bytes) {
    return EngineVersion{pe::Get16(bytes), pe::Get16(bytes + 2), pe::Get16(bytes + 4),
                         pe::Get16(bytes + 6)};
}

void EncodeEngineVersion(const EngineVersion& version, std::uint8_t* out) {
    pe::Put16(out, version.major);
    pe::Put16(out + 2, version.minor);
    pe::Put16(out + 4, version.third);
    pe::Put16(out + 6, version.fourth);
}

PayloadTrailer DecodeTrailer(const std::uint8_t* bytes) {
    PayloadTrailer trailer;
    std::copy_n(bytes + TRAILER_MAGIC_OFFSET, TRAILER_MAGIC_FIELD_SIZE, trailer.magic.begin());
    trailer.firstRecordOffset = pe::Get32(bytes + TRAILER_FIRST_RECORD_OFFSET);
    // The count is stored as 16 bits and read back as signed, so 0xFFFF becomes -1. FindRecord
    // reports a count of 0 or less as NoRecords.
    trailer.recordCount = static_cast<std::int16_t>(pe::Get16(bytes + TRAILER_RECORD_COUNT_OFFSET));
    return trailer;
}

void EncodeTrailer(const PayloadTrailer& trailer, std::uint8_t* out) {
    std::copy(trailer.magic.begin(), trailer.magic.end(), out + TRAILER_MAGIC_OFFSET);
    pe::Put32(out + TRAILER_FIRST_RECORD_OFFSET, trailer.firstRecordOffset);
    // Casting back to unsigned makes a negative count encode to the same two bytes it was decoded
    // from.
    pe::Put16(out + TRAILER_RECORD_COUNT_OFFSET, static_cast<std::uint16_t>(trailer.recordCount));
}

PayloadHeader DecodeHeader(const std::uint8_t* bytes) {
    PayloadHeader header;
    header.engineVersion = DecodeEngineVersion(bytes + HEADER_ENGINE_VERSION_OFFSET);
    // The name is copied as raw bytes, NULs and padding included; FieldText later finds where its
    // text ends.
    std::memcpy(header.scriptName.data(), bytes + HEADER_SCRIPT_NAME_OFFSET,
                SCRIPT_NAME_FIELD_SIZE);
    return header;
}

void EncodeHeader(const PayloadHeader& header, std::uint8_t* out) {
    EncodeEngineVersion(header.engineVersion, out + HEADER_ENGINE_VERSION_OFFSET);
    std::memcpy(out + HEADER_SCRIPT_NAME_OFFSET, header.scriptName.data(), SCRIPT_NAME_FIELD_SIZE);
}

RecordHeader DecodeRecordHeader(const std::uint8_t* bytes) {
    RecordHeader record;
    // The tag is copied unchecked; whether these bytes are a record is left to the caller.
    std::memcpy(record.tag.data(), bytes + RECORD_TAG_OFFSET, RECORD_TAG_LENGTH);
    record.segmentLength = pe::Get32(bytes + RECORD_SEGMENT_LENGTH_OFFSET);
    record.timeStamp = pe::Get32(bytes + RECORD_TIME_STAMP_OFFSET);
    std::memcpy(record.name.data(), bytes + RECORD_NAME_OFFSET, RECORD_NAME_FIELD_SIZE);
    return record;
}

void EncodeRecordHeader(const RecordHeader& record, std::uint8_t* out) {
    std::memcpy(out + RECORD_TAG_OFFSET, record.tag.data(), RECORD_TAG_LENGTH);
    pe::Put32(out + RECORD_SEGMENT_LENGTH_OFFSET, record.segmentLength);
    pe::Put32(out + RECORD_TIME_STAMP_OFFSET, record.timeStamp);
    std::memcpy(out + RECORD_NAME_OFFSET, record.name.data(), RECORD_NAME_FIELD_SIZE);
}

SegmentPrefix DecodeSegmentPrefix(const std::uint8_t* bytes) {
    // Example: bytes 10 00 00 00 00 04 00 00 give storedLength 16 and size 1024.
    return SegmentPrefix{pe::Get32(bytes), pe::Get32(bytes + 4)};
}

void EncodeSegmentPrefix(const SegmentPrefix& prefix, std::uint8_t* out) {
    pe::Put32(out, prefix.storedLength);
    pe::Put32(out + 4, prefix.size);
}

SegmentTail DecodeSegmentTail(const std::uint8_t* bytes) {
    return SegmentTail{pe::Get32(bytes), pe::Get32(bytes + 4)};
}

void EncodeSegmentTail(const SegmentTail& tail, std::uint8_t* out) {
    pe::Put32(out, tail.crc);
    pe::Put32(out + 4, tail.size);
}

bool FieldText(const char* field, std::size_t fieldSize, std::string_view& text) {
    // The search is bounded by fieldSize, so a field filled to its end with no NUL is never read
    // beyond it. For example, "ABC\0\0…" gives "ABC", length 3.
    const void* nul = std::memchr(field, '\0', fieldSize);
    if (nul == nullptr) {
        return false;
    }
    text = std::string_view(field, static_cast<std::size_t>(static_cast<const char*>(nul) - field));
    return true;
}

bool SetFieldText(char* field, std::size_t fieldSize, std::string_view text) {
    // A text of exactly fieldSize bytes fails, since no room would be left for its NUL. An
    // embedded NUL fails too, since FieldText would cut the text there. On failure the field is
    // left untouched.
    if (text.size() >= fieldSize || text.find('\0') != std::string_view::npos) {
        return false;
    }
    // The whole field is zeroed first, so no bytes of an earlier text remain behind the new one.
    std::memset(field, 0, fieldSize);
    std::memcpy(field, text.data(), text.size());
    return true;
}

bool RecordNamesEqual(std::string_view a, std::string_view b) {
    return EqualIgnoringAsciiCase(a, b);
}
