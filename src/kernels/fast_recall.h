// Faster forms of recall's local fields, bit for bit those of
// kernels/reference.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fast {

float local_field(const float* W, int n, const int16_t* state, int u);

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

}  // namespace fast
