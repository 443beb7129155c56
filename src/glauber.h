// Glauber's stochastic units: at temperature T a unit takes +1 with
// probability 1 / (1 + e^(-2h/T)) for its local field h, else -1.
//
// No probability is computed. Two draws of the random source, r1 then r2,
// give K = 32768 r1 + r2 in [0, 2^30), which stands for u = (K + 1/2) / 2^30;
// u < 1 / (1 + e^(-x)) holds exactly when x > ln(u / (1 - u)), so the unit
// takes +1 when x = 2h/T exceeds the threshold ln((2K + 1) / (2^31 - 2K - 1)).
// Both sides are worked out in the extended type by a fixed sequence of
// additions, multiplications and divisions, without the C library's
// logarithm or exponential (whose last bits differ from one library to the
// next), so that a seed gives the same run on every machine.
#pragma once

#include <cstdint>

#include "numeric.h"

constexpr uint32_t glauber_draw_values = uint32_t{1} << 30;  // values of K

// K of the draws r1 and r2 (each 0..32767).
inline uint32_t glauber_draw(int first, int second) {
    return static_cast<uint32_t>(first) * 32768u + static_cast<uint32_t>(second);
}

// x = 2h/T: the field doubled (exact) and divided by T (rounded once). It
// grows with the field, so that a field known to lie between two values
// gives an x between theirs.
inline Extended glauber_argument(Extended field, double temperature) {
    return field * Extended(2) / Extended(temperature);
}

// The threshold of a draw K in [0, 2^30): ln((2K + 1) / (2^31 - 2K - 1)),
// within about 2^-62 of its size; it grows with K, and the thresholds of K
// and 2^30 - 1 - K are exact negatives, so that a field and its negation
// take +1 and -1 with exactly swapped chances.
struct GlauberThreshold {
    Extended value;
};
GlauberThreshold glauber_threshold(uint32_t draw);
