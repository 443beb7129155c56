// The run's recall worked out first and shown afterwards, byte for byte as
// the run shows it as it goes: so that the recall after a large save can be
// worked out while the save waits for the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <vector>

#include "network.h"
#include "options.h"
#include "pattern_file.h"
#include "random.h"

struct QuietRecall {
    enum Stage { nothing, started, started_energy, recalled, finished };
    Stage reached = nothing;      // the last step done; a failure came in the one after it
    State start;                  // the initial state
    float start_energy = 0.0f;    // its energy
    std::vector<int32_t> changed; // the units recall changed, in turn
    float end_energy = 0.0f;      // the energy recall ended at
    std::exception_ptr failure;   // what ended it before the end
};

// Sets the initial state and recalls from it as the run does, keeping what
// would be shown. A failure is kept, not raised. stop, when it turns true,
// ends the work at its next look (between passes, between blocks of rows).
void compute_quiet_recall(QuietRecall& quiet, const Options& options, const Shape& shape,
                          const PatternTable& table, const WeightMatrix& weights, Random& random, int workers,
                          const std::atomic<bool>& stop);

// Writes to stdout what the run writes as it recalls: the energy of the
// start, its picture and one after every change on a display of columns,
// the end of the display and the last energy; then raises the failure kept,
// where the run would have raised it.
void show_quiet_recall(const QuietRecall& quiet, const Shape& shape, int columns);
