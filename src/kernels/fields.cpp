// Local fields and the energy sum for recall, without the extended type and
// without summing a whole column for every unit examined.
#include <cmath>

#include "kernels/kernels.h"
#include "network.h"

// A sum of two floats rounded first to the 64-bit extended significand and
// then to float equals the sum rounded once to float (64 >= 2 * 24 + 2), and
// a state is +1 or -1, so every term is an exact float: plain float
// arithmetic, in the same order, gives the plain sums' bits.
float column_field(int u) {
    const int n = network.units;
    float* const* W = network.weights;
    const int16_t* state = network.state;
    float h = 0.0f;
    for (int j = 0; j < n; j++)
        h = h + static_cast<float>(state[j]) * W[j][u];
    return h;
}

float energy_sum(int m) {
    float* const* W = network.weights;
    const int16_t* state = network.state;
    float sum = 0.0f;
    for (int i = 0; i < m; i++) {
        const float* row = W[i];
        const float si = state[i];
        for (int j = 0; j < m; j++)
            sum = sum + row[j] * (si * static_cast<float>(state[j]));
    }
    return sum;
}

// The tracker. approx[u] is the field of u summed in double and updated by
// 2 W[v][u] for each change of v; absolute[u] is the sum of |W[j][u]|. The
// float running sum of local_field errs by at most 2^-24 times that sum per
// term, the double sums by far less, so when approx[u] stands further from
// zero than the bound the field's sign is known. Columns whose sums could
// overflow a float keep an infinite absolute sum and are always summed.
static double* approx;
static double* absolute;
static long tracked_changes;

void start_field_tracker() {
    const int n = network.units;
    approx = static_cast<double*>(allocate_block(sizeof(double) * static_cast<size_t>(n)));
    absolute = static_cast<double*>(allocate_block(sizeof(double) * static_cast<size_t>(n)));
    for (int u = 0; u < n; u++)
        approx[u] = absolute[u] = 0.0;
    for (int j = 0; j < n; j++) {
        const float* row = network.weights[j];
        const double s = network.state[j];
        for (int u = 0; u < n; u++) {
            approx[u] += s * static_cast<double>(row[u]);
            absolute[u] += std::fabs(static_cast<double>(row[u]));
        }
    }
    for (int u = 0; u < n; u++)
        if (!(absolute[u] < 1e37))  // NaN included
            absolute[u] = INFINITY;
    tracked_changes = 0;
}

int16_t tracked_next_state(int u) {
    const double n = network.units;
    const double factor = n * 0x1p-24 * 1.01 + (n + 4.0 * static_cast<double>(tracked_changes)) * 0x1p-50;
    const double bound = absolute[u] * factor + n * 0x1p-149;
    if (approx[u] - bound > 0.0)
        return 1;
    if (approx[u] + bound < 0.0)
        return -1;
    const float h = column_field(u);
    return h > 0.0f ? 1 : h < 0.0f ? -1 : network.state[u];
}

void track_unit_change(int v) {
    const int n = network.units;
    const float* row = network.weights[v];
    const double twice = 2.0 * network.state[v];
    for (int u = 0; u < n; u++)
        approx[u] += twice * static_cast<double>(row[u]);
    tracked_changes++;
}

void track_inversion() {
    for (int u = 0; u < network.units; u++)
        approx[u] = -approx[u];
}
