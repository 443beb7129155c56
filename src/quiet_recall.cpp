// The recall kept and then shown: the pictures are made again from the start
// and the units changed, as recall makes the changes.
#include "quiet_recall.h"

#include <cstdio>

#include "display.h"
#include "engram/errors.h"
#include "initial_state.h"
#include "numeric.h"
#include "parallel.h"
#include "recall.h"

namespace {
// Thrown by the poll to unwind out of recall or energy. It is a type of its own, so a stop is told
// apart from a failure that must be kept.
struct Stopped {};
}  // namespace

void compute_quiet_recall(QuietRecall& quiet, const Options& options, const Shape& shape,
                          const PatternTable& table, const WeightMatrix& weights, Random& random, int workers,
                          const std::atomic<bool>& stop) {
    // Relaxed order is enough, since the flag is only a request to quit and no other data is read
    // on the strength of it.
    const Poll poll = [&stop] {
        if (stop.load(std::memory_order_relaxed))
            throw Stopped{};
    };
    try {
        quiet.start = set_initial_state(options, shape, table, random);
        quiet.reached = QuietRecall::started;
        const int n = network_units(shape, weights, quiet.start);
        quiet.start_energy = energy(weights, shape, quiet.start.values.data(), workers, &poll);
        quiet.reached = QuietRecall::started_energy;
        // For 100 units this is room for 1,000 entries, so the observer's push_back never has to
        // reallocate.
        quiet.changed.reserve(10 * static_cast<size_t>(n));  // recall's bound on its changes
        // recall changes its state in place, so it works on a copy and quiet.start stays as the
        // replay's first picture.
        State state = quiet.start;
        recall(
            weights, shape, state, random, [&quiet](int unit, const int16_t*) { quiet.changed.push_back(unit); },
            workers, &poll);
        quiet.reached = QuietRecall::recalled;
        quiet.end_energy = energy(weights, shape, state.values.data(), workers, &poll);
        quiet.reached = QuietRecall::finished;
    } catch (const Stopped&) {
        // the save failed: its failure ends the run, and nothing of this is shown
    } catch (...) {
        quiet.failure = std::current_exception();
    }
}

// With reached at started, asking for started_energy rethrows, while asking for started passes. A
// stopped computation keeps no exception, so its record must not be shown.
static void fail_at(const QuietRecall& quiet, QuietRecall::Stage stage) {
    if (quiet.reached < stage)
        std::rethrow_exception(quiet.failure);
}

void show_quiet_recall(const QuietRecall& quiet, const Shape& shape, int columns) {
    fail_at(quiet, QuietRecall::started);
    Display display = start_display(stdout, shape, columns);
    fputc('\n', stdout);
    fail_at(quiet, QuietRecall::started_energy);
    fprintf(stdout, "%f\n\n", printed(quiet.start_energy));
    std::vector<int16_t> state = quiet.start.values;
    // The bias unit is the last one; -1 matches no unit, so without it no change inverts the
    // state.
    const int inverting = shape.no_mirror ? static_cast<int>(state.size()) - 1 : -1;
    show_state(display, state.data());
    for (const int32_t unit : quiet.changed) {
        change_state(state, unit, inverting);
        show_state(display, state.data());
    }
    // The changes made before the failure are already shown. Only DoesNotSettle ends and flushes
    // the display, as recall with a display does; other failures pass straight through.
    if (quiet.reached < QuietRecall::recalled) {
        try {
            std::rethrow_exception(quiet.failure);
        } catch (const engram::DoesNotSettle&) {
            end_display(display);
            fflush(display.out);
            throw;
        }
    }
    end_display(display);
    fail_at(quiet, QuietRecall::finished);
    fprintf(stdout, "%f\n\n", printed(quiet.end_energy));
}
