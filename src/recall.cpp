// Recall and the energy of a state.
#include "recall.h"

#include "energy_sum.h"
#include "engram/errors.h"
#include "fatal.h"
#include "kernels/kernel.h"
#include "numeric.h"
#include "parallel.h"

// Columns a thread sums at a time: a row's slice of them is a few cache lines.
constexpr int field_columns = 512;

void shuffle_order(std::vector<int16_t>& order, Random& random, const uint64_t* divisors) {
    for (int k = static_cast<int>(order.size()) - 1; k >= 1; k--) {
        const int j = kernel::draw_remainder(divisors, random_int(random), k + 1);
        std::swap(order[static_cast<size_t>(j)], order[static_cast<size_t>(k)]);
    }
}

// Each pass ends at its first change. The next state of a unit comes from
// the field tracker, which gives what the sign rule on its local field gives.
// Settling recalls make about one change per unit; on weights whose two
// triangles differ recall may never settle, so the changes are bounded.
long recall(const WeightMatrix& weights, const Shape& shape, State& state, Random& random,
            const RecallObserver& observe, int workers, const Poll* poll) {
    const int n = network_units(shape, weights, state);
    const float* W = weights.values.data();
    int16_t* s = state.values.data();
    const long limit = 10L * n;
    std::vector<double> storage(kernel::field_tracker_doubles(n));
    kernel::FieldTracker tracker;
    kernel::start_field_tracker(tracker, storage.data(), n);
    run_row_blocks(
        workers, n, field_columns,
        [&](int u0, int u1, int) { kernel::sum_field_columns(tracker, W, n, s, u0, u1); }, poll);
    std::vector<uint64_t> divisors(kernel::draw_divisors(n));
    kernel::start_draw_divisors(divisors.data(), n);
    const bool polled = poll && *poll;
    long changes = 0;
    bool changed;
    do {
        changed = false;
        shuffle_order(state.order, random, divisors.data());
        for (int p = 0; p < n && !changed; p++) {
            const int u = state.order[static_cast<size_t>(p)];
            const int16_t next = kernel::tracked_next_state(tracker, W, n, s, u);
            if (next == s[u])
                continue;
            if (changes == limit)
                fatal_unsettled(s, n, limit);
            s[u] = next;
            kernel::track_unit_change(tracker, W, n, s, u);
            changes++;
            changed = true;
            if (shape.no_mirror && u == n - 1) {
                for (int i = 0; i < n; i++)
                    s[i] = static_cast<int16_t>(-s[i]);
                kernel::track_inversion(tracker, n);
            }
            if (observe)
                observe(u, s);
        }
        if (polled)
            (*poll)();
    } while (changed);
    return changes;
}

long recall(const WeightMatrix& weights, const Shape& shape, State& state, Random& random, Display& display,
            int workers) {
    try {
        return recall(
            weights, shape, state, random, [&display](int, const int16_t* s) { show_state(display, s); },
            workers);
    } catch (const engram::DoesNotSettle&) {
        end_display(display);
        fflush(display.out);
        throw;
    }
}

// E = -1/2 times the energy sum over the picture units; the bias unit is left out.
float energy(const WeightMatrix& weights, const Shape& shape, const int16_t* state, int workers,
             const Poll* poll) {
    const int n = network_units(shape, weights);
    const int m = shape.no_mirror ? n - 1 : n;
    const float sum = energy_sum(weights.values.data(), n, state, m, workers, poll);
    return extended_product(sum, -0.5f);  // float(Extended(sum) * Extended(-0.5))
}

void print_energy(const WeightMatrix& weights, const Shape& shape, const State& state, int workers,
                  FILE* out) {
    network_units(shape, weights, state);
    fprintf(out, "%f\n\n", printed(energy(weights, shape, state.values.data(), workers)));
}
