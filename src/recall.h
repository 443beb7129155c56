// Recall: asynchronous updates in a freshly shuffled order until a whole
// scan changes no unit; and the energy of a state.
#pragma once

#include <cstdio>
#include <functional>
#include <vector>

#include "display.h"
#include "network.h"
#include "parallel.h"
#include "random.h"

// The pass's shuffle of order, in place: for k = n - 1 down to 1, order[k]
// is swapped with order[draw mod (k + 1)], one draw of random each;
// divisors as kernel::start_draw_divisors prepares them for n units.
void shuffle_order(std::vector<int16_t>& order, Random& random, const uint64_t* divisors);

// Called after every change: the unit changed and the state after it.
using RecallObserver = std::function<void(int unit, const int16_t* state)>;

// Runs passes over state until one changes nothing, calling observe (when
// given) after every change; returns the number of changes. A recall that
// would make more than 10 x units changes does not settle: it raises
// DoesNotSettle with the state reached. The fields are first summed by
// `workers` threads; poll, when given, is called between passes.
long recall(const WeightMatrix& weights, const Shape& shape, State& state, Random& random,
            const RecallObserver& observe, int workers, const Poll* poll = nullptr);

// The same, every change shown on display; a recall that does not settle
// ends the display and writes out its stream before the failure goes on.
long recall(const WeightMatrix& weights, const Shape& shape, State& state, Random& random, Display& display,
            int workers);

// The energy of state over the picture units, the value the program prints,
// summed by `workers` threads (the same bits at any count); poll, when
// given, is called between blocks of rows.
float energy(const WeightMatrix& weights, const Shape& shape, const int16_t* state, int workers,
             const Poll* poll = nullptr);

// The energy of start and of each state after it that count changes make,
// as recall makes them (changed[c] negated; a change of the bias unit then
// negates every state), with the bits energy gives each: energies[0] that of
// start, energies[c + 1] that after changed[c]. The times are split among
// up to `workers` threads, step_part_times at least each and step_parts at
// most (each range of times reads the whole matrix and sums each row's
// records afresh, so that a range costs about a read of the matrix whatever
// its length, and more ranges pay while they are short); the same bits at
// any count. poll, when given, is called between blocks of rows.
constexpr size_t step_part_times = 32;
constexpr int step_parts = 16;
void step_energies(const WeightMatrix& weights, const Shape& shape, const int16_t* start,
                   const int32_t* changed, size_t count, float* energies, int workers,
                   const Poll* poll = nullptr);

// Writes the energy of state over the picture units, "%f\n\n", to out.
void print_energy(const WeightMatrix& weights, const Shape& shape, const State& state, int workers,
                  FILE* out);
