// ExtractRecord of a 64 MiB record against the bound of a bare zlib loop that inflates the same
// segment from memory with 1 MiB buffers and computes its CRC-32. Both run in the same process,
// interleaved, so that the ratio holds on a noisy machine where absolute figures drift.
//
// extract_bench --data-dir=DIR [--rows=FILE] [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_data.h"
#include "payload_reader.h"
#include "payload_writer.h"
#include "segment_stream.h"

namespace {

constexpr std::size_t RECORD_SIZE = std::size_t{64} << 20;
constexpr std::size_t BOUND_BUFFER_SIZE = std::size_t{1} << 20;
constexpr double TARGET_RATIO = 0.90;

struct Case {
    InputKind kind;
    int level;
    std::string name;     // text/9
    std::string package;  // packaged file on disk
    std::string outputDir;
    std::vector<std::uint8_t> deflated;  // the segment's compressed data, for the bound
    std::uint32_t crc = 0;
};

std::string CaseName(InputKind kind, int level) {
    return std::string(InputKindName(kind)) + "/" + std::to_string(level);
}

// The package is made once per data dir and kept: packing 64 MiB at level 9 costs more than
// the measurement.
bool PreparePackage(Case& c, const std::string& dataDir) {
    c.package =
        dataDir + "/extract-" + InputKindName(c.kind) + "-" + std::to_string(c.level) + ".pkg";
    std::vector<std::uint8_t> bytes;
    if (!ReadFileWhole(c.package, bytes)) {
        const std::vector<std::uint8_t> stub(4096, 0x5A);
        PayloadHeader header;
        SetFieldText(header.scriptName.data(), header.scriptName.size(), "SCRIPT.COD");
        auto package = BuildPackage(
            stub, header, {{"SCRIPT.COD", 0, MakeInput(c.kind, RECORD_SIZE)}}, {c.level, 0});
        if (!package || !WriteFileWhole(c.package, *package)) {
            return false;
        }
        bytes = std::move(*package);
    }
    // The one record's segment: after the stub and its record header.
    const std::size_t segmentAt = 4096 + RECORD_HEADER_SIZE;
    if (bytes.size() < segmentAt + SEGMENT_PREFIX_SIZE + SEGMENT_TAIL_SIZE + PAYLOAD_END_SIZE) {
        return false;
    }
    const SegmentPrefix prefix = DecodeSegmentPrefix(bytes.data() + segmentAt);
    const std::size_t dataAt = segmentAt + SEGMENT_PREFIX_SIZE;
    if (prefix.storedLength < SEGMENT_TAIL_SIZE || prefix.storedLength > bytes.size() - dataAt) {
        return false;
    }
    const std::size_t deflatedSize = prefix.storedLength - SEGMENT_TAIL_SIZE;
    c.deflated.assign(bytes.begin() + static_cast<std::ptrdiff_t>(dataAt),
                      bytes.begin() + static_cast<std::ptrdiff_t>(dataAt + deflatedSize));
    c.crc = DecodeSegmentTail(bytes.data() + dataAt + deflatedSize).crc;
    c.outputDir = dataDir + "/out-" + InputKindName(c.kind) + "-" + std::to_string(c.level);
    return true;
}

void Extract(benchmark::State& state, const Case* c) {
    std::uint8_t header[PAYLOAD_HEADER_SIZE];
    const std::string output = c->outputDir + ".SCRIPT.COD";
    for (auto _ : state) {
        // Opened for each extraction, as a run opens its own file.
        PayloadFile payload;
        if (CheckPayload(payload, c->package.c_str(), "ILVARC", header, sizeof header) != 1 ||
            ExtractRecord(payload, "SCRIPT.COD", output.c_str()) != 1) {
            state.SkipWithError("ExtractRecord failed");
            break;
        }
        // The launcher writes into a new directory, so each extraction makes a new file.
        state.PauseTiming();
        std::remove(output.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(RECORD_SIZE));
}

// The bare loop from memory, with inPiece bytes of input and outPiece of output per call.
void InflateFromMemory(benchmark::State& state, const Case* c, std::size_t inPiece,
                       std::size_t outPiece) {
    std::vector<std::uint8_t> out(outPiece);
    for (auto _ : state) {
        z_stream zs{};
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
            state.SkipWithError("inflateInit2 failed");
            break;
        }
        std::uint32_t crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
        std::size_t consumed = 0;
        int status = Z_OK;
        while (status == Z_OK) {
            if (zs.avail_in == 0) {
                const std::size_t take = std::min(inPiece, c->deflated.size() - consumed);
                zs.next_in = const_cast<Bytef*>(c->deflated.data() + consumed);
                zs.avail_in = static_cast<uInt>(take);
                consumed += take;
            }
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            status = inflate(&zs, Z_NO_FLUSH);
            crc = static_cast<std::uint32_t>(
                crc32(crc, out.data(), static_cast<uInt>(out.size() - zs.avail_out)));
        }
        const bool intact = status == Z_STREAM_END && zs.total_out == RECORD_SIZE && crc == c->crc;
        inflateEnd(&zs);
        if (!intact) {
            state.SkipWithError("bound loop did not reproduce the record");
            break;
        }
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(RECORD_SIZE));
}

void Bound(benchmark::State& state, const Case* c) {
    InflateFromMemory(state, c, BOUND_BUFFER_SIZE, BOUND_BUFFER_SIZE);
}

// The same loop in the design's 4096-byte pieces: what the shape itself costs, without files.
void Shape(benchmark::State& state, const Case* c) {
    InflateFromMemory(state, c, SEGMENT_BUFFER_SIZE, SEGMENT_BUFFER_SIZE);
}

// Which of the two 4096-byte limits costs what.
void ShapeInput(benchmark::State& state, const Case* c) {
    InflateFromMemory(state, c, SEGMENT_BUFFER_SIZE, BOUND_BUFFER_SIZE);
}
void ShapeOutput(benchmark::State& state, const Case* c) {
    InflateFromMemory(state, c, BOUND_BUFFER_SIZE, SEGMENT_BUFFER_SIZE);
}

// Keeps the median throughput of every benchmark for the table.
class MedianReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> medians;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto rate = run.counters.find("bytes_per_second");
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
                rate != run.counters.end()) {
                medians[run.run_name.function_name] = rate->second.value;
            }
        }
    }
};

std::string FlagValue(int& argc, char** argv, const char* flag) {
    const std::size_t length = std::strlen(flag);
    std::string value;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, length) == 0) {
            value = argv[i] + length;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dataDir = FlagValue(argc, argv, "--data-dir=");
    const std::string rowsPath = FlagValue(argc, argv, "--rows=");
    benchmark::Initialize(&argc, argv);
    if (dataDir.empty() || benchmark::ReportUnrecognizedArguments(argc, argv)) {
        std::fprintf(stderr, "usage: extract_bench --data-dir=DIR [--rows=FILE] [flags]\n");
        return 2;
    }

    std::vector<Case> cases;
    for (const InputKind kind : {InputKind::Text, InputKind::Binary}) {
        for (const int level : {1, 6, 9}) {
            cases.push_back({kind, level, CaseName(kind, level), {}, {}, {}, 0});
        }
    }
    for (Case& c : cases) {
        if (!PreparePackage(c, dataDir)) {
            std::fprintf(stderr, "extract_bench: cannot prepare %s in %s\n", c.name.c_str(),
                         dataDir.c_str());
            return 1;
        }
        const std::pair<const char*, void (*)(benchmark::State&, const Case*)> runs[] = {
            {"extract/", Extract},
            {"bound/", Bound},
            {"shape/", Shape},
            {"shape-input/", ShapeInput},
            {"shape-output/", ShapeOutput},
        };
        for (const auto& [prefix, run] : runs) {
            benchmark::RegisterBenchmark((prefix + c.name).c_str(), run, &c)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }

    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::FILE* rows = rowsPath.empty() ? stdout : std::fopen(rowsPath.c_str(), "a");
    if (rows == nullptr) {
        std::fprintf(stderr, "extract_bench: cannot write %s\n", rowsPath.c_str());
        return 1;
    }
    for (const Case& c : cases) {
        const auto ours = reporter.medians.find("extract/" + c.name);
        const auto bound = reporter.medians.find("bound/" + c.name);
        if (ours == reporter.medians.end() || bound == reporter.medians.end()) {
            continue;
        }
        const double ratio = ours->second / bound->second;
        std::fprintf(rows, "extract 64 MiB %s|%.0f MiB/s|%.0f MiB/s|%.2f|>= %.2f|%s\n",
                     c.name.c_str(), ours->second / (1 << 20), bound->second / (1 << 20), ratio,
                     TARGET_RATIO, ratio >= TARGET_RATIO ? "yes" : "no");
        // What the 4096-byte pieces alone allow: no target of its own, it explains a miss.
        const auto shape = reporter.medians.find("shape/" + c.name);
        if (shape != reporter.medians.end()) {
            std::fprintf(rows, "  same loop, 4096-byte pieces|%.0f MiB/s|%.0f MiB/s|%.2f|-|-\n",
                         shape->second / (1 << 20), bound->second / (1 << 20),
                         shape->second / bound->second);
        }
    }
    if (rows != stdout) {
        std::fclose(rows);
    }
    return 0;
}
