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
