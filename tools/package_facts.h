// What ivpack reads of a packaged program, walked the way the launcher walks it, for list,
// verify and repack.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "pack_common.h"
#include "payload_reader.h"

namespace ivpack {

using FilePtr = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

// Everything list and verify know of one record.
struct RecordFacts {
    std::uint32_t offset = 0;
    RecordHeader header;
    std::string name;  // empty when the field holds no NUL
    bool nameTerminated = false;
    SegmentPrefix prefix;
    SegmentTail tail;
    bool segmentInFile = false;
};

struct PackageFacts {
    PayloadEnd payloadEnd;
    PayloadTrailer trailer;
    PayloadHeader header;
    std::vector<RecordFacts> records;
    RecordWalkEnd walkEnd = RecordWalkEnd::CountReached;
    std::uint64_t walkEndOffset = 0;  // where the walk stood when it ended
};

bool ReadAt(std::FILE* file, std::uint64_t offset, std::uint8_t* out, std::size_t length);

// Opens a package and walks it the way the launcher does. Prints the refusal itself.
FilePtr OpenPackage(const std::string& path, PackageFacts& facts);

// The script file name of the header block; empty when its field holds no NUL.
std::string ScriptNameText(const PayloadHeader& header);

// Decompresses one record as the launcher does (InflateSegment), checking its CRC-32, its size
// and that its data end at its tail. Only its first keepLimit bytes are kept in content, so any
// record is checked in bounded memory; kept tells whether content holds all of them. problem
// names the fault as the launch trace does.
bool InflateRecord(std::FILE* file, const RecordFacts& record, std::size_t keepLimit,
                   Bytes& content, bool& kept, std::string& problem);

// The launcher part of a package, before its first record; empty when out of reach.
Bytes LauncherBytes(std::FILE* file, const PackageFacts& facts);

// The most of the engine record verify holds in memory to read its version; every other
// record is checked as a stream.
inline constexpr std::size_t VERIFY_ENGINE_LIMIT = std::size_t{64} << 20;

// What verify finds wrong with a package, one line each: its layout, the script file name,
// every record decompressed and checked, and, when engineVersion is set, the header block's
// engine version against the engine's own.
std::vector<std::string> PackageFaults(std::FILE* file, const PackageFacts& facts,
                                       bool engineVersion);

}  // namespace ivpack
