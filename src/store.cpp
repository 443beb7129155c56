// Storing patterns: projection recording (the default) or correlation
// recording, each written out as the plain loops that define its result.
// Every expression is evaluated in the extended type and rounded to float
// where it is stored; running sums are floats taken in ascending index order.
#include <cstdio>

#include "network.h"

static float* allocate_floats(int count) {
    return static_cast<float*>(allocate_block(sizeof(float) * static_cast<size_t>(count)));
}

void store_patterns(bool use_correlation) {
    const int n = network.units;
    network.weights = static_cast<float**>(allocate_block(sizeof(float*) * static_cast<size_t>(n)));
    for (int k = 0; k < n; k++) {
        network.weights[k] = allocate_floats(n);
        for (int l = 0; l < n; l++)
            network.weights[k][l] = 0.0f;
    }
    if (use_correlation)
        record_correlation();
    else
        record_projection();
    for (int k = 0; k < n; k++)
        network.weights[k][k] = 0.0f;
}

// Classical Gram-Schmidt: the coefficients take the pattern's own vector,
// not its partly reduced residual. Patterns with a zero squared norm are
// skipped.
static void reduce_residual(const Pattern& pattern, int index) {
    const int n = network.units;
    float* r = pattern.residual;
    for (int l = 0; l < n; l++)
        r[l] = pattern.vector[l];
    for (int j = 0; j < index; j++) {
        const Pattern& earlier = pattern_table.records[j];
        if (earlier.squared_norm == 0.0f)
            continue;
        float dot = 0.0f;
        for (int l = 0; l < n; l++)
            dot = static_cast<float>(Extended(pattern.vector[l]) * Extended(earlier.residual[l]) +
                                     Extended(dot));
        float c = static_cast<float>(Extended(dot) / Extended(earlier.squared_norm));
        for (int l = 0; l < n; l++)
            r[l] = static_cast<float>(Extended(r[l]) - Extended(earlier.residual[l]) * Extended(c));
    }
}

static float squared_length(const float* r) {
    float sum = 0.0f;
    for (int l = 0; l < network.units; l++)
        sum = static_cast<float>(Extended(r[l]) * Extended(r[l]) + Extended(sum));
    return sum;
}

// W += (p - W p) r^T / |r|^2: the difference vector on the rows, the
// residual on the columns; the two triangles are left as they come out.
static void add_projection(const Pattern& pattern, float* d) {
    const int n = network.units;
    float** W = network.weights;
    const float* p = pattern.vector;
    const float* r = pattern.residual;
    for (int k = 0; k < n; k++) {
        float sum = 0.0f;
        for (int l = 0; l < n; l++)
            sum = static_cast<float>(Extended(W[k][l]) * Extended(p[l]) + Extended(sum));
        d[k] = sum;
    }
    for (int k = 0; k < n; k++)
        d[k] = static_cast<float>(Extended(p[k]) - Extended(d[k]));
    const Extended norm = pattern.squared_norm;
    for (int k = 0; k < n; k++)
        for (int l = 0; l < n; l++)
            W[k][l] = static_cast<float>(Extended(r[l]) * Extended(d[k]) / norm + Extended(W[k][l]));
}

void record_projection() {
    fputs("\nStoring patterns: Using Projection-Recording\n", stdout);
    float* d = allocate_floats(network.units);
    for (int i = 0; i < pattern_table.count; i++) {
        Pattern& pattern = pattern_table.records[i];
        printf("Storing vector %s...", pattern.label);
        fflush(stdout);
        reduce_residual(pattern, i);
        pattern.squared_norm = squared_length(pattern.residual);
        if (pattern.squared_norm == 0.0f) {
            fputs("FAILED\n", stdout);
        } else {
            add_projection(pattern, d);
            fputs("ok\n", stdout);
        }
        fflush(stdout);
    }
    release_block(d);
}

// W += p p^T / N; the quotient stays extended until it has been added.
void record_correlation() {
    const int n = network.units;
    float** W = network.weights;
    fputs("\nStoring patterns: Using Correlation-Recording\n", stdout);
    for (int i = 0; i < pattern_table.count; i++) {
        const float* p = pattern_table.records[i].vector;
        fputc('.', stdout);
        fflush(stdout);
        for (int j = 0; j < n; j++)
            for (int k = 0; k < n; k++)
                W[j][k] = static_cast<float>(Extended(p[j]) * Extended(p[k]) / Extended(n) +
                                             Extended(W[j][k]));
    }
    fputc('\n', stdout);
}
