// Recall by the two rules beside the program's: every unit updated at once
// from the same state (synchronous), and Glauber's stochastic units at a
// temperature. Both take the program's local field: local_field of
// kernels/reference.h, or the field tracker, which gives its bits.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "network.h"
#include "parallel.h"
#include "random.h"

// Called after every step: the units the step changed (in the order the
// rule says) and the state after it.
using UpdateObserver = std::function<void(const std::vector<int32_t>& changed, const int16_t* state)>;

// Synchronous steps: every unit's next state from the sign of its local
// field in the same state (+1, -1, or its own for a zero field), then all
// at once; in no-mirror mode a bias unit turned off turns every unit over,
// as one change of it does in the program. A step's changed units are in
// ascending order. Recall ends when a step would change nothing (returns
// 0; so does a step that would turn every unit, the bias unit among them,
// which gives the same picture back), when a step comes back to the state two steps before (returns 2: the
// last two states alternate for ever), or when it comes back to an earlier
// state (returns the length of that cycle, more than 2 only on weights
// whose two triangles differ). A recall that would pass 10 x units changes
// in all first does not settle: DoesNotSettle, with the state before that
// step. The fields are first summed by `workers` threads; poll, when given,
// is called before every step.
int synchronous_recall(const WeightMatrix& weights, const Shape& shape, State& state,
                       const UpdateObserver& observe, int workers, const Poll* poll = nullptr);

// `sweeps` sweeps of Glauber's rule at temperature (above 0, finite). A
// sweep shuffles state.order as a pass of the program's recall does (n - 1
// draws), then visits the units in that order, each with two draws (r1,
// then r2: glauber.h), setting each visited unit to what the rule gives it
// at once, so that later units of the sweep see the change; a bias unit
// turned off turns every unit over. A sweep's changed units are in the order
// of change, and it is one step. poll, when given, is called before every sweep.
void stochastic_recall(const WeightMatrix& weights, const Shape& shape, State& state, double temperature,
                       long sweeps, Random& random, const UpdateObserver& observe, int workers,
                       const Poll* poll = nullptr);
