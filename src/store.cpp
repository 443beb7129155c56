// Storing patterns. The residuals and their squared norms are worked out
// pattern by pattern, with the progress report; the matrix then takes every
// pattern in one sweep over its rows, which are independent of each other.
#include "store.h"

#include <algorithm>

#include "gram_schmidt.h"
#include "kernels/kernel.h"
#include "kernels/store_certificate.h"
#include "numeric.h"
#include "parallel.h"

// Rows a thread takes at a time; the kernels take them on in blocks of 16 that
// stay in the cache while every pattern passes over them.
constexpr int row_block = 64;

// Threads for a sweep of `work` element updates: below a few million, starting
// them costs more than they save.
static int threads_for(double work, int workers) {
    return work < 4e6 ? 1 : workers;
}

// The matrix starts at zero, each block of rows cleared by the thread that
// takes it, so that its pages are not all touched by one thread first.
WeightMatrix zero_weights(const Shape& shape, int workers) {
    const int n = shape.units;
    const size_t size = static_cast<size_t>(n);
    WeightMatrix weights{n, WeightValues(size * size)};
    run_row_blocks(threads_for(static_cast<double>(size * size), workers), n, row_block * 4,
                   [&](int k0, int k1, int) {
                       float* first = weight_row(weights, k0);
                       std::fill(first, first + size * static_cast<size_t>(k1 - k0), 0.0f);
                   });
    return weights;
}

static Sweep prepare_projection(Recording& recording, const PatternTable& table, int n, int workers,
                                FILE* out, const Poll* poll, bool fresh);
static Sweep prepare_correlation(const PatternTable& table, int n, int workers, FILE* out, bool fresh);
static void sweep_rows(WeightMatrix& weights, Sweep& sweep, int k0, int k1, int worker);
static void sweep_all(WeightMatrix& weights, Sweep& sweep, int workers, const Poll* poll);
static void clear_diagonal(WeightMatrix& weights, int k0, int k1);

static_assert(store_kernel_rows == fast::block_rows);

// The patterns of a recording added to weights, the diagonal cleared after.
static void record_patterns(WeightMatrix& weights, Recording& recording, const PatternTable& table,
                            int workers, FILE* out, const Poll* poll) {
    const int n = weights.units;
    for (int k = 0; k < n && !recording.diagonal.empty(); k++)
        weight_row(weights, k)[k] = recording.diagonal[static_cast<size_t>(k)];
    Sweep sweep = recording.correlation ? prepare_correlation(table, n, workers, out, false)
                                        : prepare_projection(recording, table, n, workers, out, poll, false);
    sweep_all(weights, sweep, workers, poll);
    if (out && recording.correlation)
        fputc('\n', out);
    recording.patterns += static_cast<int>(table.records.size());
    recording.diagonal.resize(static_cast<size_t>(n));
    for (int k = 0; k < n; k++) {
        recording.diagonal[static_cast<size_t>(k)] = weight_row(weights, k)[k];
        weight_row(weights, k)[k] = 0.0f;
    }
}

WeightMatrix store_patterns(const PatternTable& table, const Shape& shape, bool correlation, int workers,
                            FILE* out) {
    PendingStore store = begin_store(table, shape, correlation, workers, out);
    store_rows(store, workers);
    return std::move(store.weights);
}

void store_rows(PendingStore& store, int workers) {
    sweep_all(store.weights, store.sweep, workers, nullptr);
    clear_diagonal(store.weights, 0, store.weights.units);
}

// Everything but the sweep. The new matrix's values are not set: the sweep
// takes its rows as zeros and writes each of them once, which is what
// zeroing them first and adding would give. The correlation rule's report
// ends before the sweep.
PendingStore begin_store(const PatternTable& table, const Shape& shape, bool correlation, int workers,
                         FILE* out) {
    const int n = shape.units;
    const size_t size = static_cast<size_t>(n);
    PendingStore store{WeightMatrix{n, WeightValues(size * size)}, Recording{}, Sweep{}};
    store.recording.correlation = correlation;
    if (correlation) {
        store.sweep = prepare_correlation(table, n, workers, out, true);
        if (out)
            fputc('\n', out);
    } else {
        store.sweep = prepare_projection(store.recording, table, n, workers, out, nullptr, true);
    }
    return store;
}

void finish_rows(PendingStore& store, int k0, int k1, int worker) {
    sweep_rows(store.weights, store.sweep, k0, k1, worker);
    clear_diagonal(store.weights, k0, k1);
}

// W[k][k] = 0 for k in [k0, k1).
static void clear_diagonal(WeightMatrix& weights, int k0, int k1) {
    for (int k = k0; k < k1; k++)
        weight_row(weights, k)[k] = 0.0f;
}

// The diagonal comes back as the earlier patterns left it, so that the rows
// take the new ones as they would have in one store.
void add_patterns(WeightMatrix& weights, Recording& recording, const PatternTable& table, int workers,
                  FILE* out, const Poll* poll) {
    record_patterns(weights, recording, table, workers, out, poll);
}

static WorkerScratch worker_scratch(int n, int workers) {
    const size_t share = kernel::store_scratch_floats(n);
    return WorkerScratch{share, std::vector<float>(share * static_cast<size_t>(workers))};
}

static std::vector<const float*> pattern_vectors(const PatternTable& table) {
    std::vector<const float*> vectors;
    for (const Pattern& pattern : table.records)
        vectors.push_back(pattern.vector.data());
    return vectors;
}

// Threads for Gram-Schmidt over count patterns of n units: its steps are
// short, so threads only where there are enough patterns to pay for their
// start, and at most one for each 256 units.
static int gram_schmidt_threads(int n, size_t count, int workers) {
    const double work = static_cast<double>(n) * static_cast<double>(count) * static_cast<double>(count);
    return work < 3e7 ? 1 : std::max(1, std::min(workers, n / 256));
}

// W += (p - W p) r^T / |r|^2: the difference on the rows, the residual on
// the columns; the two triangles are left as they come out.
std::vector<float> record_projection(WeightMatrix& weights, const PatternTable& table, int workers,
                                     FILE* out) {
    Recording recording;
    continue_projection(weights, recording, table, workers, out);
    return recording.norms;
}

void continue_projection(WeightMatrix& weights, Recording& recording, const PatternTable& table, int workers,
                         FILE* out, const Poll* poll) {
    Sweep sweep = prepare_projection(recording, table, weights.units, workers, out, poll, false);
    sweep_all(weights, sweep, workers, poll);
}

// The residuals and norms of the table's patterns after the recording's
// earlier ones, with the progress report.
static Sweep prepare_projection(Recording& recording, const PatternTable& table, int n, int workers,
                                FILE* out, const Poll* poll, bool fresh) {
    const size_t earlier = recording.norms.size();
    const size_t count = table.records.size();
    const size_t all = earlier + count;
    if (out)
        fputs("\nStoring patterns: Using Projection-Recording\n", out);
    recording.residuals.resize(all * static_cast<size_t>(n));
    recording.norms.resize(all);
    std::vector<float*> residuals;
    for (size_t i = 0; i < all; i++)
        residuals.push_back(recording.residuals.data() + i * static_cast<size_t>(n));
    std::vector<float>& norms = recording.norms;
    Sweep sweep{false, fresh,   static_cast<int>(count),   pattern_vectors(table),
                {},    nullptr, worker_scratch(n, workers)};
    reduce_residuals(
        sweep.vectors.data(), residuals.data(), norms.data(), static_cast<int>(earlier),
        static_cast<int>(all), n, gram_schmidt_threads(n, all, workers),
        [&](int i) {
            if (out) {
                const Pattern& pattern = table.records[static_cast<size_t>(i) - earlier];
                fprintf(out, "Storing vector %s...", pattern.label.c_str());
                fflush(out);
            }
        },
        [&](int i) {
            if (out) {
                fputs(norms[static_cast<size_t>(i)] == 0.0f ? "FAILED\n" : "ok\n", out);
                fflush(out);
            }
            if (poll && *poll)
                (*poll)();
        });
    sweep.residuals.assign(residuals.begin() + static_cast<std::ptrdiff_t>(earlier), residuals.end());
    sweep.norms = norms.data() + earlier;
    return sweep;
}

// W += p p^T / N; the quotient stays extended until it has been added.
void record_correlation(WeightMatrix& weights, const PatternTable& table, int workers, FILE* out,
                        const Poll* poll) {
    Sweep sweep = prepare_correlation(table, weights.units, workers, out, false);
    sweep_all(weights, sweep, workers, poll);
    if (out)
        fputc('\n', out);
}

// The correlation rule's report, which comes before its sweep.
static Sweep prepare_correlation(const PatternTable& table, int n, int workers, FILE* out, bool fresh) {
    if (out) {
        fputs("\nStoring patterns: Using Correlation-Recording\n", out);
        for (size_t i = 0; i < table.records.size(); i++) {
            fputc('.', out);
            fflush(out);
        }
    }
    return Sweep{true,
                 fresh,
                 static_cast<int>(table.records.size()),
                 pattern_vectors(table),
                 {},
                 nullptr,
                 worker_scratch(n, workers)};
}

static void sweep_rows(WeightMatrix& weights, Sweep& sweep, int k0, int k1, int worker) {
    const int n = weights.units;
    float* scratch = sweep.scratch.of(worker);
    if (sweep.correlation)
        (sweep.fresh ? kernel::correlate_fresh_rows : kernel::correlate_rows)(
            weights.values.data(), n, sweep.vectors.data(), sweep.count, k0, k1, scratch);
    else
        (sweep.fresh ? kernel::project_fresh_rows : kernel::project_rows)(
            weights.values.data(), n, sweep.vectors.data(), sweep.residuals.data(), sweep.norms, sweep.count,
            k0, k1, scratch);
}

// Every row, on threads where the work pays for them (fresh rows are written
// even where no pattern is stored).
static void sweep_all(WeightMatrix& weights, Sweep& sweep, int workers, const Poll* poll) {
    const int n = weights.units;
    const double work =
        static_cast<double>(n) * n * static_cast<double>(std::max(sweep.count, int{sweep.fresh}));
    run_row_blocks(
        threads_for(work, workers), n, row_block,
        [&](int k0, int k1, int worker) { sweep_rows(weights, sweep, k0, k1, worker); }, poll);
}
