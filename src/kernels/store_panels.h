// The block of rows a storing kernel keeps in its scratch while every
// pattern passes over it. Sixteen rows live as two panels of eight; in a
// panel, element (row q, column l) is at [l * 8 + q], so one 256-bit register
// holds eight rows at one column. Rows past the end of the range are filler:
// 1.0 with d = 0. Correlation may hold the block as doubles instead, row q of
// column l at [l * 16 + q].
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/store_certificate.h"

namespace fast {

constexpr int panel_rows = 8;        // rows of a panel
constexpr int pattern_chunk = 4096;  // residual maxima kept in scratch at a time
static_assert(block_rows == 2 * panel_rows);

// The second panel starts a little past the first one's end: at exactly 8 n
// floats, the two columns of one step would share their low 12 address bits
// and every load would wait on the other panel's store (4K aliasing).
constexpr size_t panel_gap = 48;

inline size_t panel_stride(int n) {
    return panel_rows * size_t(n) + panel_gap;
}
inline float* panel_of(float* panel, int n, int g) {
    return panel + size_t(g) * panel_stride(n);
}
inline const float* panel_of(const float* panel, int n, int g) {
    return panel + size_t(g) * panel_stride(n);
}

// The start of the block in scratch, 64-byte aligned.
inline float* align_panel(float* scratch) {
    const uintptr_t a = (reinterpret_cast<uintptr_t>(scratch) + 63) & ~uintptr_t{63};
    return reinterpret_cast<float*>(a);
}

// Floats of scratch one call needs: the block held as doubles (twice the
// floats), the residual maxima and the alignment.
size_t block_scratch_floats(int n);

// Rows [kb, kb + m) of the row-major n x n matrix W into the panels and back.
void load_panels(float* panel, const float* W, int n, int kb, int m);
void store_panels(const float* panel, float* W, int n, int kb, int m);
// The panels as load_panels leaves them from rows of zeros (a new matrix's).
void clear_panels(float* panel, int n, int m);
// The same rows as doubles (each an exact float) and back, and as
// load_wide leaves them from rows of zeros.
void load_wide(double* panel, const float* W, int n, int kb, int m);
void clear_wide(double* panel, int n, int m);
void store_wide(const double* panel, float* W, int n, int kb, int m);
// True when every weight of the rows is below 2^100 in magnitude.
bool bounded_rows(const float* W, int n, int kb, int m);

// The first pattern from i on (before end) whose squared norm is not 0.0.
inline int next_stored(const float* norms, int i, int end) {
    while (i < end && norms[i] == 0.0f)
        i++;
    return i;
}

// One pattern over the block, on one path: every stored row takes the update
// of the pattern of residual r that rs describes (m rows are real, the rest
// filler; the range's high end needs a test only when check_high is set),
// and next_sums receives the rows' sums with the next pattern next_p.
using ProjectionPass = void (*)(float* panel, int n, const float* r, const float* next_p, const RowSetup& rs,
                                int m, float s, bool check_high, float* next_sums, StoreCounts& c);

// Every stored pattern of [c0, c1) over the block of m rows from kb on, one
// pass each; rmax[i - c0] is residual i's largest magnitude.
void project_block(float* panel, int n, int m, int kb, const float* const* vectors,
                   const float* const* residuals, const float* norms, int c0, int c1, const float* rmax,
                   ProjectionPass pass, StoreCounts& c);

// Audit build: the block's differences as the defining loop computes them
// from the block as it stands, against the setup's.
void audit_differences(const float* panel, int n, const float* p, int kb, int m, const RowSetup& rs,
                       StoreCounts& c);

}  // namespace fast
