// The initial state: a test pattern, a seed file or every unit inactive,
// then random noise and the bias unit.
#pragma once

#include "network.h"
#include "options.h"
#include "pattern_file.h"
#include "random.h"

// A new state from the source the options choose, with options.noise percent
// of the units flipped by draws from random, the bias unit at +1 and the
// identity order.
State set_initial_state(const Options& options, const Shape& shape, const PatternTable& table,
                        Random& random);

// Every unit of state from the first pattern labelled label, or the end of the run.
void select_test_pattern(State& state, const PatternTable& table, const char* label);

// The picture units of state from the rows of the seed file.
void read_seed_file(State& state, const char* file_name, const Shape& shape);
