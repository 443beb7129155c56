// Local fields for recall, without the extended type and
// without summing a whole column for every unit examined.
#include "kernels/fast_recall.h"

#include <cmath>
#include <utility>

#include "glauber.h"
#include "random.h"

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

namespace {

constexpr int draw_lanes = 8;

// The generator stepped j = 1..8 draws at once: state * multiplier[j-1] + increment[j-1].
struct DrawSteps {
    uint32_t multiplier[draw_lanes];
    uint32_t increment[draw_lanes];
};

constexpr DrawSteps draw_steps() {
    DrawSteps steps{};
    uint32_t a = 1, c = 0;
    for (int j = 0; j < draw_lanes; j++) {
        a *= random_multiplier;
        c = c * random_multiplier + random_increment;
        steps.multiplier[j] = a;
        steps.increment[j] = c;
    }
    return steps;
}

constexpr DrawSteps ahead = draw_steps();

}  // namespace

uint32_t shuffle_units(int16_t* order, int n, uint32_t state, const uint64_t* divisors) {
    int k = n - 1;
    for (; k >= draw_lanes; k -= draw_lanes) {
        int pick[draw_lanes];
        for (int j = 0; j < draw_lanes; j++)
            pick[j] = draw_remainder(divisors, draw_of_state(ahead.multiplier[j] * state + ahead.increment[j]), k - j + 1);
        state = ahead.multiplier[draw_lanes - 1] * state + ahead.increment[draw_lanes - 1];
        for (int j = 0; j < draw_lanes; j++)
            std::swap(order[pick[j]], order[k - j]);
    }
    for (; k >= 1; k--) {
        state = state * random_multiplier + random_increment;
        std::swap(order[draw_remainder(divisors, draw_of_state(state), k + 1)], order[k]);
    }
    return state;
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

// How far local_field(u) can stand from approx[u].
static double field_bound(const FieldTracker& tracker, int n, int u) {
    const double units = n;
    const double factor =
        units * 0x1p-24 * 1.01 + (units + 4.0 * static_cast<double>(tracker.changes)) * 0x1p-50;
    return tracker.absolute[u] * factor + units * 0x1p-149;
}

int16_t tracked_next_state(const FieldTracker& tracker, const float* W, int n, const int16_t* state, int u) {
    const double bound = field_bound(tracker, n, u);
    if (tracker.approx[u] - bound > 0.0)
        return 1;
    if (tracker.approx[u] + bound < 0.0)
        return -1;
    const float h = local_field(W, n, state, u);
    return h > 0.0f ? 1 : h < 0.0f ? -1 : state[u];
}

// The field lies in [approx - bound, approx + bound]. Rounding those two
// ends to double moves each by at most 2^-53 of approx plus bound, far less
// than the bound's own margin (its 1.01 is above 0.01 n 2^-24 times the
// column's absolute sum, which is at least |approx|), so the rounded ends
// still enclose the field; and glauber_argument grows with the field, so
// where both ends give the same answer the field gives it too.
int16_t tracked_glauber_state(const FieldTracker& tracker, const float* W, int n, const int16_t* state, int u,
                              double temperature, const GlauberThreshold& threshold) {
    const double bound = field_bound(tracker, n, u);
    if (glauber_argument(Extended(tracker.approx[u] - bound), temperature) > threshold.value)
        return 1;
    if (!(glauber_argument(Extended(tracker.approx[u] + bound), temperature) > threshold.value))
        return -1;
    const float h = local_field(W, n, state, u);
    return glauber_argument(Extended(h), temperature) > threshold.value ? 1 : -1;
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
