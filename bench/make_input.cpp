// bench_make_input text|binary SIZE_MIB OUT: writes a benchmark input file.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_data.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_make_input text|binary SIZE_MIB OUT\n");
        return 2;
    }
    const auto kind = ParseInputKind(argv[1]);
    const long mib = std::strtol(argv[2], nullptr, 10);
    if (!kind || mib <= 0 || mib > 1024) {
        std::fprintf(stderr, "bench_make_input: bad kind or size\n");
        return 2;
    }
    const auto size = static_cast<std::size_t>(mib) << 20;
    if (!WriteFileWhole(argv[3], MakeInput(*kind, size))) {
        std::fprintf(stderr, "bench_make_input: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
