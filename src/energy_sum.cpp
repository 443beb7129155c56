// The energy sum's steps, the row steps on threads.
#include "energy_sum.h"

#include <algorithm>

#include "kernels/kernel.h"

// Rows a thread takes at a time: about a MiB of the matrix, and at least
// four blocks a worker.
static int energy_rows(int m, int workers) {
    const int units = m > 0 ? m : 1, shares = 4 * (workers > 1 ? workers : 1);
    const int rows = std::min((1 << 18) / units, (units + shares - 1) / shares);
    return rows > 1 ? rows : 1;
}

float energy_sum(const float* W, int n, const int16_t* state, int m, int workers, const Poll* poll) {
    if (workers < split_energy_workers || m < split_energy_units)
        return kernel::energy_sum(W, n, state, m);
    return split_energy_sum(W, n, state, m, workers, poll);
}

float split_energy_sum(const float* W, int n, const int16_t* state, int m, int workers, const Poll* poll) {
    kernel::EnergyBlocks blocks;
    kernel::start_energy_blocks(blocks, state, m);
    kernel::plan_energy_records(blocks);
    const int rows = energy_rows(m, workers);
    run_row_blocks(
        workers, m, rows, [&](int i0, int i1, int) { kernel::sum_energy_rows(blocks, W, n, state, i0, i1); },
        poll);
    kernel::guess_energy_binades(blocks);
    run_row_blocks(
        workers, m, rows,
        [&](int i0, int i1, int) { kernel::total_energy_blocks(blocks, W, n, state, i0, i1); }, poll);
    return kernel::walk_energy_blocks(blocks, W, n, state);
}
