// Synchronous and stochastic recall over the field tracker.
#include "update_rules.h"

#include "fatal.h"
#include "glauber.h"
#include "kernels/kernel.h"
#include "recall.h"

// Columns a thread sums at a time, as recall takes them.
constexpr int field_columns = 512;

// The field tracker of recall, its fields summed for the state.
struct TrackedFields {
    std::vector<double> storage;
    kernel::FieldTracker tracker;
};

static void start_fields(TrackedFields& fields, const float* W, int n, const int16_t* s, int workers,
                         const Poll* poll) {
    fields.storage.assign(kernel::field_tracker_doubles(n), 0.0);
    kernel::start_field_tracker(fields.tracker, fields.storage.data(), n);
    run_row_blocks(
        workers, n, field_columns,
        [&](int u0, int u1, int) { kernel::sum_field_columns(fields.tracker, W, n, s, u0, u1); }, poll);
}

// Negates every unit when the bias unit has been turned off.
static void hold_bias(const Shape& shape, int16_t* s, int n, kernel::FieldTracker& tracker) {
    if (!shape.no_mirror || s[n - 1] == 1)
        return;
    for (int i = 0; i < n; i++)
        s[i] = static_cast<int16_t>(-s[i]);
    kernel::track_inversion(tracker, n);
}

// Brent's way of finding a cycle with one kept state: the state is kept at
// steps 1, 2, 4, 8, ..., and a later state equal to the kept one closes a
// cycle of as many steps as lie between them.
struct CycleWatch {
    std::vector<int16_t> kept;
    long since = 0;  // steps since the state was kept
    long span = 1;   // steps until the next one is kept
};

// The length of the cycle s closes, or 0.
static long watch_cycle(CycleWatch& watch, const std::vector<int16_t>& s) {
    watch.since++;
    if (s == watch.kept)
        return watch.since;
    if (watch.since == watch.span) {
        watch.kept = s;
        watch.since = 0;
        watch.span *= 2;
    }
    return 0;
}

int synchronous_recall(const WeightMatrix& weights, const Shape& shape, State& state,
                       const UpdateObserver& observe, int workers, const Poll* poll) {
    const int n = network_units(shape, weights, state);
    const float* W = weights.values.data();
    std::vector<int16_t>& s = state.values;
    TrackedFields fields;
    start_fields(fields, W, n, s.data(), workers, poll);
    const long limit = 10L * n;
    const bool polled = poll && *poll;
    std::vector<int16_t> next(static_cast<size_t>(n));
    std::vector<int16_t> before_last;  // the state two steps back, once there is one
    std::vector<int16_t> last;
    std::vector<int32_t> changed;
    CycleWatch watch{s};
    long changes = 0;
    for (;;) {
        if (polled)
            (*poll)();
        changed.clear();
        for (int u = 0; u < n; u++) {
            next[static_cast<size_t>(u)] = kernel::tracked_next_state(fields.tracker, W, n, s.data(), u);
            if (next[static_cast<size_t>(u)] != s[static_cast<size_t>(u)])
                changed.push_back(u);
        }
        if (changed.empty())
            return 0;
        if (changes + static_cast<long>(changed.size()) > limit)
            fatal_unsettled(s.data(), n, changes);
        before_last = std::move(last);
        last = s;
        for (int32_t v : changed) {
            s[static_cast<size_t>(v)] = next[static_cast<size_t>(v)];
            kernel::track_unit_change(fields.tracker, W, n, s.data(), v);
        }
        hold_bias(shape, s.data(), n, fields.tracker);
        // Every unit turned, the bias unit among them, and turned back: the
        // whole state went over to its negation, which is the same picture.
        if (s == last)
            return 0;
        changes += static_cast<long>(changed.size());
        if (observe)
            observe(changed, s.data());
        if (s == before_last)
            return 2;
        if (const long cycle = watch_cycle(watch, s))
            return static_cast<int>(cycle);
    }
}

void stochastic_recall(const WeightMatrix& weights, const Shape& shape, State& state, double temperature,
                       long sweeps, Random& random, const UpdateObserver& observe, int workers,
                       const Poll* poll) {
    const int n = network_units(shape, weights, state);
    const float* W = weights.values.data();
    int16_t* s = state.values.data();
    TrackedFields fields;
    start_fields(fields, W, n, s, workers, poll);
    std::vector<uint64_t> divisors(kernel::draw_divisors(n));
    kernel::start_draw_divisors(divisors.data(), n);
    const bool polled = poll && *poll;
    std::vector<int32_t> changed;
    for (long sweep = 0; sweep < sweeps; sweep++) {
        if (polled)
            (*poll)();
        changed.clear();
        shuffle_order(state.order, random, divisors.data());
        for (int p = 0; p < n; p++) {
            const int u = state.order[static_cast<size_t>(p)];
            const int first = random_int(random);
            const GlauberThreshold threshold = glauber_threshold(glauber_draw(first, random_int(random)));
            const int16_t next =
                kernel::tracked_glauber_state(fields.tracker, W, n, s, u, temperature, threshold);
            if (next == s[u])
                continue;
            s[u] = next;
            kernel::track_unit_change(fields.tracker, W, n, s, u);
            changed.push_back(u);
            hold_bias(shape, s, n, fields.tracker);
        }
        if (observe)
            observe(changed, s);
    }
}
