// The run owns every record as a local and hands each phase what it reads
// and writes.
#include "run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <new>

#include "display.h"
#include "engram/errors.h"
#include "fatal.h"
#include "initial_state.h"
#include "options.h"
#include "parallel.h"
#include "pattern_file.h"
#include "platform.h"
#include "quiet_recall.h"
#include "random.h"
#include "recall.h"
#include "signal_hold.h"
#include "store.h"
#include "weight_file.h"

// From this size on, freeing memory or a file beside the other work pays
// for the thread it takes.
constexpr size_t large_bytes = size_t{64} << 20;

// A large matrix's pages go back to the system on every thread at the end:
// the free alone would take about 0.15 s a GiB on one.
static void release_matrix(WeightMatrix& weights, int workers) {
    const size_t n = static_cast<size_t>(weights.units);
    if (workers <= 1 || n * n * sizeof(float) < large_bytes)
        return;
    float* values = weights.values.data();
    run_row_blocks(workers, weights.units, std::max(1, weights.units / (4 * workers)),
                   [&](int i0, int i1, int) {
                       release_pages(values + static_cast<size_t>(i0) * n,
                                     static_cast<size_t>(i1 - i0) * n * sizeof(float));
                   });
}

// A large replaced weight file is freed beside what follows; a small one
// at once, for less than a thread would cost.
static void close_replaced_file(BackgroundClose& closing, int descriptor) {
    struct stat status;
    if (fstat(descriptor, &status) == 0 && static_cast<size_t>(status.st_size) < large_bytes)
        close(descriptor);
    else
        close_in_background(closing, descriptor);
}

// Work on the whole stored matrix, beside the save's wait for the disk; it
// looks at stop and returns when it turns true.
using BesideCommit = std::function<void(const WeightMatrix& stored, const std::atomic<bool>& stop)>;

// Stores the patterns and saves the matrix. A large matrix's rows are
// computed on threads of their own, in order, while the save writes the
// rows already done: storing is bound by the threads' arithmetic, the save
// by the disk. The file is then opened before the rows are computed, and a
// signal that would end the run during either waits until the temporary
// file is gone, then ends it. While the save of a large matrix waits for the
// disk at its end, beside (when given) works on the whole matrix on a thread
// of its own, and the save returns once both are done; beside_ran tells
// whether it could.
static WeightMatrix store_and_save(const PatternTable& table, const Shape& shape, bool correlation,
                                   int workers, BackgroundClose& replaced_file,
                                   const BesideCommit* beside,
                                   bool& beside_ran) {
    const size_t n = static_cast<size_t>(shape.units);
    PendingStore store = begin_store(table, shape, correlation, workers, stdout);
    RowsBeside rows;
    const bool together = workers > 1 && n * n * sizeof(float) >= large_bytes;
    if (!together)
        store_rows(store, workers);
    const SignalHold hold = hold_ending_signals();
    if (together)
        start_rows_beside(rows, workers, shape.units, store_kernel_rows,
                          [&](int k0, int k1, int worker) { finish_rows(store, k0, k1, worker); });
    const RowsReady ready = [&](int count) { wait_for_rows(rows, count); };
    WorkBeside work;  // ends before the rows' team: a failed save stops it first
    beside_ran = false;
    const auto committing = [&] {
        if (together && beside)
            beside_ran = start_work_beside(work, [&] { (*beside)(store.weights, work.stopping); });
    };
    save_weights(store.weights, shape, workers, stdout,
                 ReplacementWatch{[&] { return ending_signal_arrived(hold); }, [&] { release_signals(hold); },
                                  [&](int descriptor) { close_replaced_file(replaced_file, descriptor); },
                                  committing},
                 weight_block_lines, together ? &ready : nullptr);
    release_signals(hold);
    finish_work_beside(work);
    if (together)
        finish_rows_beside(rows);
    return std::move(store.weights);
}

// The phases in their order; every failure is raised to run.
static int run_phases(int count, char** words, int columns) {
    const Options options = parse_options(count, words);
    // ENGRAM_SEED stands for the clock's low 16 bits, so it repeats a run
    // started at any second that leaves that remainder.
    const int seed = setting_value("ENGRAM_SEED", seed_setting(), 0, 65535, -1);
    Random random = seed_random(seed >= 0 ? static_cast<uint16_t>(seed) : clock_seed());
    const int workers =
        worker_count(setting_value("ENGRAM_THREADS", thread_setting(), 1, max_workers, 0), usable_cpus());
    if (!options.weight_file && !options.pattern_file)
        fatal_error("Missing weightfile or patternfile");
    Shape shape{0, 0, 0, options.no_mirror};
    // The weight file replaced by the save is closed, and so freed, beside
    // recall; the run waits for it at its end.
    BackgroundClose replaced_file;
    WeightMatrix weights;
    if (options.weight_file)
        weights = load_weights(options.weight_file->c_str(), shape, workers);
    PatternTable table;
    if (options.pattern_file)
        table = load_patterns(options.pattern_file->c_str(), shape, options.weight_file.has_value());
    // The recall after a large store is worked out while the save waits for
    // the disk, where its start reads no file, and shown once the weights are saved.
    QuietRecall quiet;
    const BesideCommit recall_beside =
        [&](const WeightMatrix& stored, const std::atomic<bool>& stop) {
            compute_quiet_recall(quiet, options, shape, table, stored, random, workers, stop);
        };
    bool recalled_beside = false;
    if (!options.weight_file)
        weights = store_and_save(table, shape, options.correlation, workers, replaced_file,
                                 options.seed_file ? nullptr : &recall_beside, recalled_beside);
    if (recalled_beside) {
        show_quiet_recall(quiet, shape, columns);
    } else {
        State state = set_initial_state(options, shape, table, random);
        Display display = start_display(stdout, shape, columns);
        fputc('\n', stdout);
        print_energy(weights, shape, state, workers, stdout);
        show_state(display, state.values.data());
        recall(weights, shape, state, random, display, workers);
        end_display(display);
        print_energy(weights, shape, state, workers, stdout);
    }
    // A report lost on a full device or a closed stream is no success. A
    // reader that closed the pipe has already ended the run by SIGPIPE.
    if (fflush(stdout) != 0 || ferror(stdout))
        fatal_error("Unable to write the output");
    release_matrix(weights, workers);
    return 0;
}

int run_reporting(const std::function<int()>& phases) {
    try {
        return phases();
    } catch (const engram::Error& error) {
        report_error(error.what());
    } catch (const std::bad_alloc&) {
        release_reserve_block();
        report_error("Out of memory!");
    }
    return 1;
}

int run(int count, char** words) {
    const int columns = console_columns();
    take_reserve_block();
    set_program_name(count > 0 ? words[0] : "");
    return run_reporting([&] { return run_phases(count, words, columns); });
}
