// Where the network's records meet: one count of the units.
#include "network.h"

#include "fatal.h"

// Confirms that separately sized records describe the same network before their sizes are used for
// indexing: 3 units need 9 weights, 3 state values and 3 places in order. The overload with a
// state runs the weight check first, and a mismatch ends the run.
int network_units(const Shape& shape, const WeightMatrix& weights) {
    const size_t n = static_cast<size_t>(shape.units);
    if (weights.units != shape.units || weights.values.size() != n * n)
        fatal_error("A weight matrix of %zu weights for a network of %i units", weights.values.size(),
                    shape.units);
    return shape.units;
}

int network_units(const Shape& shape, const WeightMatrix& weights, const State& state) {
    const int n = network_units(shape, weights);
    if (state.values.size() != static_cast<size_t>(n) || state.order.size() != static_cast<size_t>(n))
        fatal_error("A state of %zu units and %zu places in order for a network of %i units",
                    state.values.size(), state.order.size(), shape.units);
    return n;
}
