// Local fields for recall, without the extended type and
// without summing a whole column for every unit examined.
#include "kernels/fast_recall.h"

#include <cmath>

namespace fast {

static size_t at(int row, int n) {
    return static_cast<size_t>(row) * static_cast<size_t>(n);
}

// A sum of two floats rounded first to the 64-bit extended significand and
// then to float equals the sum rounded once to float (64 >= 2 * 24 + 2), and
// a state is +1 or -1, so every term is an exact float: plain float
// arithmetic, in the same order, gives the plain sums' bits.
float local_field(const float* W, int n, const int16_t* state, int u) {
    float h = 0.0f;
    for (int j = 0; j < n; j++)
        h = h + static_cast<float>(state[j]) * W[at(j, n) + static_cast<size_t>(u)];
    return h;
}

size_t draw_divisors(int n) {
    return static_cast<size_t>(n) + 1;
}

void start_draw_divisors(uint64_t* divisors, int n) {
    divisors[0] = 0;
    for (int d = 1; d <= n; d++)
        divisors[d] = (uint64_t{1} << 32) / static_cast<uint64_t>(d) + 1;
}

// The float running sum of local_field errs by at most 2^-24 times the sum
// of |W[j][u]| per term, the double sums by far less, so when approx[u]
// stands further from zero than the bound the field's sign is known. Columns
// whose sums could overflow a float are always summed.
size_t field_tracker_doubles(int n) {
    return 2 * static_cast<size_t>(n);
}

void start_field_tracker(FieldTracker& tracker, double* storage, int n) {
    tracker = FieldTracker{storage, storage + n, 0};
}

// Each column's sums take the rows in ascending order whatever the split.
void sum_field_columns(const FieldTracker& tracker, const float* W, int n, const int16_t* state, int u0,
                       int u1) {
    double* approx = tracker.approx;
    double* absolute = tracker.absolute;
    for (int u = u0; u < u1; u++)
        approx[u] = absolute[u] = 0.0;
    for (int j = 0; j < n; j++) {
        const float* row = W + at(j, n);
        const double s = state[j];
        for (int u = u0; u < u1; u++) {
            approx[u] += s * static_cast<double>(row[u]);
            absolute[u] += std::fabs(static_cast<double>(row[u]));
        }
    }
    for (int u = u0; u < u1; u++)
        if (!(absolute[u] < 1e37))  // NaN included
            absolute[u] = HUGE_VAL;
}

int16_t tracked_next_state(const FieldTracker& tracker, const float* W, int n, const int16_t* state, int u) {
    const double units = n;
    const double factor =
        units * 0x1p-24 * 1.01 + (units + 4.0 * static_cast<double>(tracker.changes)) * 0x1p-50;
    const double bound = tracker.absolute[u] * factor + units * 0x1p-149;
    if (tracker.approx[u] - bound > 0.0)
        return 1;
    if (tracker.approx[u] + bound < 0.0)
        return -1;
    const float h = local_field(W, n, state, u);
    return h > 0.0f ? 1 : h < 0.0f ? -1 : state[u];
}

void track_unit_change(FieldTracker& tracker, const float* W, int n, const int16_t* state, int v) {
    const float* row = W + at(v, n);
    const double twice = 2.0 * state[v];
    for (int u = 0; u < n; u++)
        tracker.approx[u] += twice * static_cast<double>(row[u]);
    tracker.changes++;
}

void track_inversion(FieldTracker& tracker, int n) {
    for (int u = 0; u < n; u++)
        tracker.approx[u] = -tracker.approx[u];
}

}  // namespace fast
