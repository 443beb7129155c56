// Faster forms of recall's local fields, bit for bit those of
// kernels/reference.h.
#pragma once

#include <cstddef>
#include <cstdint>

struct GlauberThreshold;  // glauber.h

namespace fast {

float local_field(const float* W, int n, const int16_t* state, int u);

// draw % d for a draw in 0..32767 and d in 1..16,384 without a division:
// with m = floor(2^32 / d) + 1 = 2^32 / d + e, 0 < e <= 1, x * m / 2^32 =
// x / d + x * e / 2^32, and x * e / 2^32 < 2^-17 stays below the 1 / d >=
// 2^-14 that the fraction of x / d leaves to the next integer, so
// (x * m) >> 32 = floor(x / d). divisors[d] holds m for d in 1..n.
size_t draw_divisors(int n);
void start_draw_divisors(uint64_t* divisors, int n);
inline int draw_remainder(const uint64_t* divisors, int draw, int d) {
    const uint64_t x = static_cast<uint64_t>(draw);
    return static_cast<int>(x - ((x * divisors[d]) >> 32) * static_cast<uint64_t>(d));
}

// reference::shuffle_units with the draws taken eight at a time, each from the
// state before them stepped ahead (state_{i+j} = a^j state_i + c_j): the
// generator's chain of multiplications no longer sets the pace.
uint32_t shuffle_units(int16_t* order, int n, uint32_t state, const uint64_t* divisors);

// The tracker keeps every field approximately, with a bound on its distance
// from local_field(u), and sums the exact field only when the bound leaves
// its sign in doubt.
struct FieldTracker {
    double* approx;    // n fields summed in double, updated by 2 W[v][u] per change of v
    double* absolute;  // n sums of |W[j][u]|; infinite where a float sum could overflow
    long changes;      // changes tracked since the start
};
size_t field_tracker_doubles(int n);
void start_field_tracker(FieldTracker& tracker, double* storage, int n);
void sum_field_columns(const FieldTracker& tracker, const float* W, int n, const int16_t* state, int u0,
                       int u1);
int16_t tracked_next_state(const FieldTracker& tracker, const float* W, int n, const int16_t* state, int u);
void track_unit_change(FieldTracker& tracker, const float* W, int n, const int16_t* state, int v);
void track_inversion(FieldTracker& tracker, int n);
int16_t tracked_glauber_state(const FieldTracker& tracker, const float* W, int n, const int16_t* state, int u,
                              double temperature, const GlauberThreshold& threshold);

}  // namespace fast
