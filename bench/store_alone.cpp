// Storing alone, in the process, as the inexact anchor is timed: the
// patterns of a pattern file stored by projection recording (or correlation
// recording with -c) on a number of threads, once to warm up and then
// `repeat` times; prints the median wall seconds and a digest of the
// matrix's bits (FNV-1a over every weight, the diagonal cleared as storing
// leaves it). Built twice: with the fast kernels (store_alone) and with the
// defining loops alone (store_alone_reference), whose digest the fast one
// must give.
//
//     store_alone PATTERN_FILE THREADS [REPEAT] [-c]
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engram/errors.h"
#include "pattern_file.h"
#include "store.h"

static uint64_t digest(const WeightMatrix& weights) {
    uint64_t hash = 14695981039346656037u;
    for (float weight : weights.values) {
        uint32_t bits;
        memcpy(&bits, &weight, sizeof bits);
        for (int byte = 0; byte < 4; byte++)
            hash = (hash ^ ((bits >> (8 * byte)) & 0xFF)) * 1099511628211u;
    }
    return hash;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: store_alone PATTERN_FILE THREADS [REPEAT] [-c]\n");
        return 2;
    }
    const int threads = atoi(argv[2]);
    const int repeat = argc > 3 ? std::max(1, atoi(argv[3])) : 1;
    const bool correlation = argc > 4 && strcmp(argv[4], "-c") == 0;
    try {
        Shape shape{};
        const PatternTable table = load_patterns(argv[1], shape, false);
        FILE* null = fopen("/dev/null", "w");
        uint64_t hash = digest(store_patterns(table, shape, correlation, threads, null));
        std::vector<double> seconds;
        for (int r = 0; r < repeat; r++) {
            const auto start = std::chrono::steady_clock::now();
            const WeightMatrix weights = store_patterns(table, shape, correlation, threads, null);
            seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (digest(weights) != hash)
                hash = 0;  // two stores of the same patterns differed
        }
        std::sort(seconds.begin(), seconds.end());
        printf("%.4f %016" PRIx64 "\n", seconds[seconds.size() / 2], hash);
    } catch (const engram::Error& error) {
        fprintf(stderr, "store_alone: %s\n", error.what());
        return 1;
    }
    return 0;
}
