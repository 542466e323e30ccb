#include "record_walk.h"

#include <cstring>

RecordWalkEnd WalkRecords(std::FILE* file, const PayloadTrailer& trailer,
                          const std::function<bool(const WalkedRecord&)>& visit) {
    if (trailer.recordCount <= 0) {
        return RecordWalkEnd::CountReached;
    }
    if (trailer.firstRecordOffset >= POSITION_LIMIT ||
        std::fseek(file, static_cast<long>(trailer.firstRecordOffset), SEEK_SET) != 0) {
        return RecordWalkEnd::BadOffset;
    }
    std::uint32_t offset = trailer.firstRecordOffset;
    for (std::int16_t i = 0; i < trailer.recordCount; ++i) {
        // A short read at the end of the file leaves zeros, which are no tag.
        std::uint8_t bytes[RECORD_HEADER_SIZE] = {};
        static_cast<void>(std::fread(bytes, 1, sizeof bytes, file));
        const RecordHeader record = DecodeRecordHeader(bytes);
        if (std::memcmp(record.tag.data(), RECORD_TAG, RECORD_TAG_LENGTH) != 0) {
            return RecordWalkEnd::NotARecord;
        }
        if (visit(WalkedRecord{offset, record})) {
            return RecordWalkEnd::Found;
        }
        const std::uint64_t next =
            std::uint64_t{offset} + RECORD_HEADER_SIZE + record.segmentLength;
        if (record.segmentLength >= POSITION_LIMIT || next >= POSITION_LIMIT ||
            std::fseek(file, static_cast<long>(record.segmentLength), SEEK_CUR) != 0) {
            return RecordWalkEnd::BadSkip;
        }
        offset = static_cast<std::uint32_t>(next);
    }
    return RecordWalkEnd::CountReached;
}
