// Storing patterns: projection recording (the default) or correlation
// recording, with a progress report.
#pragma once

#include <cstdio>
#include <vector>

#include "network.h"
#include "pattern_file.h"

// A new matrix holding every pattern of table by one rule, with a zero
// diagonal, its rows shared among `workers` threads; the progress goes to
// out, flushed as each pattern is taken.
WeightMatrix store_patterns(const PatternTable& table, const Shape& shape, bool correlation,
                            int workers, FILE* out);

// Adds every pattern to weights by the projection rule, reporting each "ok"
// or "FAILED"; returns the squared norm of every pattern's residual (0.0: the
// pattern lies in the span of the earlier ones and adds nothing).
std::vector<float> record_projection(WeightMatrix& weights, const PatternTable& table, int workers,
                                     FILE* out);

// Adds every pattern to weights by the correlation rule, W += p p^T / units.
void record_correlation(WeightMatrix& weights, const PatternTable& table, int workers, FILE* out);
