// The writer's rounds: the upper triangle formatted by threads into bounded
// buffers while the calling thread appends the round before to the file.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "file_replace.h"
#include "network.h"
#include "parallel.h"

// One block of formatted lines.
struct TextBuffer {
    std::unique_ptr<char[]> text;  // room for the block's lines at their longest
    size_t length = 0;
};

// The blocks of a save and their two sets of buffers: round r of per_round
// blocks is formatted into one set while round r - 1 is written from the other.
struct WeightRounds {
    size_t total;  // the weights of the upper triangle
    size_t lines;  // the lines of a block
    size_t blocks;
    size_t per_round;
    size_t rounds;
    std::vector<TextBuffer> sets[2];
};

// For a matrix whose rows are still being computed, in order, elsewhere:
// returns once rows [0, rows) are final (or throws if they never will be).
using RowsReady = std::function<void(int rows)>;

// Sizes the blocks (at most block_lines lines) and takes every buffer, so
// that writing them can fail only by a write.
WeightRounds plan_weight_rounds(const WeightMatrix& weights, int workers, size_t block_lines);

// Appends the weight lines to file, formatted by workers threads. False once
// a write failed or the replacement was interrupted; the threads are done then.
// poll, when given, is called between blocks (and may throw). With ready, each
// block waits for the rows it formats.
bool write_weight_rounds(WeightRounds& plan, Replacement& file, const WeightMatrix& weights, int workers,
                         const Poll* poll = nullptr, const RowsReady* ready = nullptr);
