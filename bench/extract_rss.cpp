// bench_extract_rss PACKAGE DEST: extracts SCRIPT.COD in a fresh process and prints the
// process's peak resident memory in KiB, so that records of different sizes can be compared.
#include <sys/resource.h>

#include <cstdio>

#include "payload_reader.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_extract_rss PACKAGE DEST\n");
        return 2;
    }
    std::uint8_t header[PAYLOAD_HEADER_SIZE];
    PayloadFile payload;
    if (CheckPayload(payload, argv[1], "ILVARC", header, sizeof header) != 1 ||
        ExtractRecord(payload, "SCRIPT.COD", argv[2]) != 1) {
        std::fprintf(stderr, "bench_extract_rss: extraction failed\n");
        return 1;
    }
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return 1;
    }
    std::printf("%ld\n", usage.ru_maxrss);
    return 0;
}
