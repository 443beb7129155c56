// The network's records: its shape, its weights and its state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "unset_allocator.h"

// The network's size is units; a matrix and a state carry their own size
// as well, checked against it where they meet (network_units).
struct Shape {
    int16_t units;   // 1..16383: width * height, plus the bias unit (last) in no-mirror mode
    int16_t width;   // picture width in cells, >= 1
    int16_t height;  // picture height in rows, >= 1
    bool no_mirror;  // the last unit is the bias unit, held at +1
};

using WeightValues = std::vector<float, UnsetAllocator<float>>;

// units x units single-precision weights in one row-major block: W[k][l],
// row k and column l, is values[k * units + l].
struct WeightMatrix {
    int units;            // rows and columns, 1..16383
    WeightValues values;  // units * units weights
};

struct State {
    std::vector<int16_t> values;  // one a unit, each +1 or -1; the bias unit last in no-mirror mode
    std::vector<int16_t> order;   // a permutation of 0..units-1, shuffled before every pass
};

// Recall's change of unit on a whole state: the unit negated, then every unit
// negated where it is `inverting` (the bias unit in no-mirror mode; -1 for none).
inline void change_state(std::vector<int16_t>& state, int unit, int inverting) {
    state[static_cast<size_t>(unit)] = static_cast<int16_t>(-state[static_cast<size_t>(unit)]);
    if (unit == inverting)
        for (int16_t& s : state)
            s = static_cast<int16_t>(-s);
}

// shape.units, once weights (and state) are checked to be of that size:
// records that disagree are the caller's fault, and end the run before any
// block is read beyond its end.
int network_units(const Shape& shape, const WeightMatrix& weights);
int network_units(const Shape& shape, const WeightMatrix& weights, const State& state);

inline float* weight_row(WeightMatrix& weights, int k) {
    return weights.values.data() + static_cast<size_t>(k) * static_cast<size_t>(weights.units);
}
inline const float* weight_row(const WeightMatrix& weights, int k) {
    return weights.values.data() + static_cast<size_t>(k) * static_cast<size_t>(weights.units);
}
