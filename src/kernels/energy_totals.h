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
