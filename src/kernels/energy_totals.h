// What the energy's blocks record of their terms on the grid of one binade
// (kernels/energy_grid.h), for a block and for a row of them.
#pragma once

#include <cstdint>

namespace fast {

// A block's totals on the grid of one binade: the sum of its terms' grid
// units Q and of their |Q|, or absolute_q -1 where a term is a tie, NaN or too large.
struct BlockTotals {
    int32_t total_q;
    int32_t absolute_q;
};

// A run of terms' totals on the grid of one binade with its ties kept
// (kernels/energy_grid.h): lo is Q, or x rounded down for a tie. 64 bits: a
// row of 16,383 terms of up to 2^22 + 1 units each sums beyond 32.
struct TiedTotals {
    int64_t total_q;       // the sum of lo
    int64_t absolute_q;    // the sum of |lo|; -1 where a term is NaN or too large
    int64_t ties;          // the ties among the terms
    int64_t later;         // the sum, over each tie after the first, of its parity xor the one before
    int32_t first_parity;  // of the sum of lo through the first tie
    int32_t last_parity;   // of the sum of lo through the last tie
};

// A row's blocks together: the sum of their Q, and the lowest and highest
// partial sums of Q within the row (each block's bounds after the blocks
// before it); whole is false where a block is turned back whatever the sum.
struct RowTotals {
    int64_t total_q;
    int64_t lowest;
    int64_t highest;
    bool whole;
};

}  // namespace fast
