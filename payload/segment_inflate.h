// Inflating one record's segment to a sink, and naming what went wrong: the one loop over a
// SegmentStream that extraction, comparison and ivpack's checks share. The stream checks the
// CRC-32 and size in the segment's tail; this names a mismatch by its values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "payload_fault.h"

// The most bytes a sink is handed at once.
inline constexpr std::size_t INFLATE_PIECE_SIZE = 4096;

// Takes one piece of the inflated content; false to stop, after setting report's fault.
using SegmentSink = bool (*)(void* context, const std::uint8_t* piece, std::size_t length,
                             PayloadReport& report);

// Inflates the segment at segmentOffset, where file stands, to its end, handing each piece to
// sink. True only when the sink took every piece and the stream verified the segment's end: the
// data whole, ending at the tail, whose CRC-32 and size they match. Otherwise report names why
// (fault, systemError, and streamStatus or the stored and computed values); file is then left
// anywhere.
bool InflateSegment(std::FILE* file, std::uint32_t segmentOffset, SegmentSink sink, void* context,
                    PayloadReport& report);

// A sink that writes to a file, counting what it wrote.
struct OutputFile {
    std::FILE* file;
    std::uint32_t written;
};
bool WriteToFile(void* outputFile, const std::uint8_t* piece, std::size_t length,
                 PayloadReport& report);

// Reads up to size bytes of the file compared with a record: the count read, 0 at its end,
// negative after an error.
using ReadFunction = int (*)(void* file, void* buffer, unsigned size);

// A sink that compares the content with a file's next bytes, counting those found equal until
// the first that differs.
struct Comparison {
    ReadFunction read;
    void* file;
    std::uint32_t same;
};
bool CompareWithFile(void* comparison, const std::uint8_t* piece, std::size_t length,
                     PayloadReport& report);
