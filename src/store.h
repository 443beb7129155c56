// Storing patterns: projection recording (the default) or correlation
// recording, with a progress report.
#pragma once

#include <cstdio>
#include <vector>

#include "network.h"
#include "parallel.h"
#include "pattern_file.h"

// What storing keeps so that more patterns can be added later with the
// bits of storing them all at once: both rules take the patterns one after
// another, each on the matrix the earlier ones left, diagonal included.
struct Recording {
    bool correlation = false;      // the rule: correlation, else projection
    std::vector<float> residuals;  // projection: units floats a pattern, in order
    std::vector<float> norms;      // projection: each residual's squared norm, 0.0 = not stored
    std::vector<float> diagonal;   // the diagonal as the patterns left it, before it was cleared
    int patterns = 0;              // patterns taken so far
};

// One scratch area of what a kernel call needs for each worker, taken before
// any thread starts.
struct WorkerScratch {
    size_t share = 0;           // floats of one worker
    std::vector<float> floats;  // share floats for each worker
    float* of(int worker) { return floats.data() + share * static_cast<size_t>(worker); }
};

// What the sweep over the rows needs once the report is written: the rule,
// the patterns it adds (for projection their residuals and norms) and each
// worker's scratch. Fresh rows are taken as zeros and written once.
struct Sweep {
    bool correlation = false;
    bool fresh = false;
    int count = 0;                      // patterns added
    std::vector<const float*> vectors;  // their vectors
    std::vector<float*> residuals;      // projection: their residuals
    const float* norms = nullptr;       // projection: their squared norms
    WorkerScratch scratch;
};

// A store whose rows are still to be swept, so that a caller can take them
// on a range at a time (a save writing the rows done while later ones are
// computed). The report is written and every pattern's residual known.
struct PendingStore {
    WeightMatrix weights;  // rows not set until finished
    Recording recording;   // holds the residuals and norms the sweep reads
    Sweep sweep;
};

// The first part of store_patterns: everything but the sweep.
PendingStore begin_store(const PatternTable& table, const Shape& shape, bool correlation, int workers,
                         FILE* out);

// Makes rows [k0, k1) of a pending store final, every pattern added and the
// diagonal cleared, on worker's scratch (0..workers-1 of begin_store). Each
// row once; different rows may be finished on different threads at once.
void finish_rows(PendingStore& store, int k0, int k1, int worker);

// Finishes every row of a pending store on up to workers threads.
void store_rows(PendingStore& store, int workers);

// Rows the kernels take on at a time (their block): ranges of this many rows
// are finished at full speed.
constexpr int store_kernel_rows = 16;

// A new matrix holding every pattern of table by one rule, with a zero
// diagonal, its rows shared among `workers` threads; the progress goes to
// out (none when null), flushed as each pattern is taken.
WeightMatrix store_patterns(const PatternTable& table, const Shape& shape, bool correlation, int workers,
                            FILE* out);

// A new all-zero matrix of shape's units, for add_patterns to fill.
WeightMatrix zero_weights(const Shape& shape, int workers);

// Adds every pattern of table to weights (as a store or an earlier add left
// them, diagonal cleared) by recording's rule, continuing recording, and
// clears the diagonal again. poll, when given, is called between patterns
// and between blocks of rows.
void add_patterns(WeightMatrix& weights, Recording& recording, const PatternTable& table, int workers,
                  FILE* out, const Poll* poll = nullptr);

// Adds every pattern to weights by the projection rule, reporting each "ok"
// or "FAILED"; returns the squared norm of every pattern's residual (0.0: the
// pattern lies in the span of the earlier ones and adds nothing).
std::vector<float> record_projection(WeightMatrix& weights, const PatternTable& table, int workers,
                                     FILE* out);

// The same after the patterns that recording holds: their residuals and
// norms take part, and the new ones are appended to them.
void continue_projection(WeightMatrix& weights, Recording& recording, const PatternTable& table, int workers,
                         FILE* out, const Poll* poll = nullptr);

// Adds every pattern to weights by the correlation rule, W += p p^T / units.
void record_correlation(WeightMatrix& weights, const PatternTable& table, int workers, FILE* out,
                        const Poll* poll = nullptr);
