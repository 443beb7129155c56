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

// Fills the picture units of state (units entries) from the seed file's rows.
void read_seed_file(State& state, const char* file_name, const Shape& shape);

// Flips noise percent of state's units, one draw from random each, sets the
// bias unit to +1 and the order to the identity.
void finish_initial_state(State& state, const Shape& shape, int noise, Random& random);
