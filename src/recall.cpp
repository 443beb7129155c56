// Recall and the energy of a state.
#include "recall.h"

#include <algorithm>
#include <atomic>

#include "energy_sum.h"
#include "engram/errors.h"
#include "fatal.h"
#include "kernels/kernel.h"
#include "numeric.h"
#include "parallel.h"

// Columns a thread sums at a time: a row's slice of them is a few cache lines.
constexpr int field_columns = 512;

void shuffle_order(std::vector<int16_t>& order, Random& random, const uint64_t* divisors) {
    random.state = kernel::shuffle_units(order.data(), static_cast<int>(order.size()), random.state, divisors);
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

// The times split into `parts` ranges, each walked over every row by one
// thread (each range starts its records afresh: more ranges cost more
// records); a row block is about a million terms and times, the calling
// thread polling between its blocks, and a poll that throws stops the others
// at their next block.
static void sum_step_energies(const WeightMatrix& weights, const Shape& shape, const int16_t* start,
                              const int32_t* changed, size_t count, float* sums, int parts,
                              const Poll* poll) {
    const int n = network_units(shape, weights);
    const int m = shape.no_mirror ? n - 1 : n;
    const float* W = weights.values.data();
    const int rows =
        static_cast<int>(std::max<size_t>(1, (size_t{1} << 20) / (static_cast<size_t>(m) + count + 1)));
    const size_t times = count + 1;
    std::atomic<bool> stop{false};
    run_row_blocks(parts, parts, 1, [&](int p0, int p1, int worker) {
        for (int p = p0; p < p1; p++) {
            const size_t first = times * static_cast<size_t>(p) / static_cast<size_t>(parts);
            const size_t last = times * static_cast<size_t>(p + 1) / static_cast<size_t>(parts) - 1;
            kernel::EnergySteps steps;
            kernel::start_energy_steps(steps, start, n, m, changed, first, last,
                                       shape.no_mirror ? n - 1 : -1);
            for (int i = 0; i < m && !stop; i += rows) {
                kernel::sum_energy_step_rows(steps, W, n, i, std::min(m, i + rows));
                if (worker == 0 && poll && *poll) {
                    try {
                        (*poll)();
                    } catch (...) {
                        stop = true;
                        throw;
                    }
                }
            }
            if (!stop)
                kernel::finish_energy_steps(steps, W, n, sums + first);
        }
    });
}

void step_energies(const WeightMatrix& weights, const Shape& shape, const int16_t* start,
                   const int32_t* changed, size_t count, float* energies, int workers, const Poll* poll) {
    const int parts =
        static_cast<int>(std::min<size_t>(static_cast<size_t>(std::clamp(workers, 1, step_parts)),
                                          (count + 1 + step_part_times - 1) / step_part_times));
    sum_step_energies(weights, shape, start, changed, count, energies, std::max(parts, 1), poll);
    for (size_t t = 0; t <= count; t++)
        energies[t] = extended_product(energies[t], -0.5f);
}

void print_energy(const WeightMatrix& weights, const Shape& shape, const State& state, int workers,
                  FILE* out) {
    network_units(shape, weights, state);
    fprintf(out, "%f\n\n", printed(energy(weights, shape, state.values.data(), workers)));
}
