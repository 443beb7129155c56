// A program of someone else's over an installed engram: stores the pictures
// of a pattern file by projection recording, with the storing report on
// standard output, and saves the weights, as engram -p does.
#include <engram/engram.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: consumer PATTERNFILE WEIGHTFILE\n");
        return 2;
    }
    try {
        const engram::Patterns patterns = engram::read_patterns(argv[1]);
        const engram::Network net =
            engram::store(patterns.cells.data(), static_cast<int>(patterns.labels.size()), patterns.width,
                          patterns.height, engram::Rule::projection, false, {}, stdout, &patterns.labels);
        engram::save(net, argv[2], {});
        std::printf("engram %s\n", engram::version());
    } catch (const engram::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
