// Storing patterns: projection recording (the default) or correlation
// recording, each written out as the plain loops that define its result.
// Every expression is evaluated in the extended type and rounded to float
// where it is stored; running sums are floats taken in ascending index order.
#include <cstdio>

#include "kernels/kernels.h"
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

// The two loops that run over the whole matrix, in their defining form.
// Projection updates its rows with add_outer_row itself; correlation's rows
// and the row sums go through kernels that give the same bits.
void add_outer_row(float* row, const float* a, float b, float divisor, int n) {
    for (int l = 0; l < n; l++)
        row[l] = static_cast<float>(Extended(a[l]) * Extended(b) / Extended(divisor) +
                                    Extended(row[l]));
}

float signed_row_sum_plain(const float* row, const float* p, int n) {
    float sum = 0.0f;
    for (int l = 0; l < n; l++)
        sum = static_cast<float>(Extended(row[l]) * Extended(p[l]) + Extended(sum));
    return sum;
}

// W += (p - W p) r^T / |r|^2: the difference vector on the rows, the
// residual on the columns; the two triangles are left as they come out.
static void add_projection(const Pattern& pattern, float* d) {
    const int n = network.units;
    float** W = network.weights;
    const float* p = pattern.vector;
    signed_row_sums(W, p, n, n, d);
    for (int k = 0; k < n; k++)
        d[k] = static_cast<float>(Extended(p[k]) - Extended(d[k]));
    for (int k = 0; k < n; k++)
        add_outer_row(W[k], pattern.residual, d[k], pattern.squared_norm, n);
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
    const Extended one_over_n = Extended(1) / Extended(n);
    fputs("\nStoring patterns: Using Correlation-Recording\n", stdout);
    for (int i = 0; i < pattern_table.count; i++) {
        const float* p = pattern_table.records[i].vector;
        fputc('.', stdout);
        fflush(stdout);
        for (int j = 0; j < n; j++)
            add_signed_constant_row(network.weights[j], p, p[j], one_over_n, n);
    }
    fputc('\n', stdout);
}
