// The energy sum of the kernels with its rows split among threads: the
// totals of the blocks are worked out ahead in parallel, then one thread
// walks the sum (kernels/fast_energy.cpp says why the bits stay the same).
#pragma once

#include <cstdint>

#include "parallel.h"

// The split reads the matrix twice where the walk alone reads it once, so it
// gains from 3 workers on, and only once the matrix outgrows the caches:
// below 3,072 units (36 MiB) starting the threads costs about what they save.
constexpr int split_energy_units = 3072;
constexpr int split_energy_workers = 3;

// The sum of state[i] * W[i][j] * state[j] over i, j < m as kernel::energy_sum
// gives it, by `workers` threads; poll as run_row_blocks takes it.
float energy_sum(const float* W, int n, const int16_t* state, int m, int workers, const Poll* poll = nullptr);

// The same with the rows split whatever m and workers are: the form that
// energy_sum takes for large sums on several threads.
float split_energy_sum(const float* W, int n, const int16_t* state, int m, int workers,
                       const Poll* poll = nullptr);
