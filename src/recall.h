// Recall: asynchronous updates in a freshly shuffled order until a whole
// scan changes no unit; and the energy of a state.
#pragma once

#include <cstdio>

#include "display.h"
#include "network.h"
#include "random.h"

// Runs passes over state until one changes nothing, showing every change on
// display; returns the number of changes. A recall that would make more than
// 10 x units changes does not settle: the display is ended and the run stops.
// The fields are first summed by `workers` threads.
long recall(const WeightMatrix& weights, const Shape& shape, State& state, Random& random,
            Display& display, int workers);

// Writes the energy of state over the picture units, "%f\n\n", to out.
void print_energy(const WeightMatrix& weights, const Shape& shape, const State& state, FILE* out);
