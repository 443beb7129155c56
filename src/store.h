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
