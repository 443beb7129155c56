// The block of rows in scratch: loading, storing and checking it.
#include "kernels/store_panels.h"

namespace fast {

// Large enough for the block in either layout: 16 rows of n doubles take as much room as 32 n
// floats, so n = 1000 gives 32,000 floats before the extra terms.
size_t block_scratch_floats(int n) {
    return 2 * size_t(block_rows) * size_t(n) + 2 * panel_gap + pattern_chunk + 16;
}

// Transposes the rows, so that the weights of one column lie side by side in each panel. Lanes at
// m and beyond hold 1.0: setup_projection gives them d = 0, so an update leaves them at 1.0, which
// passes the grid test, whereas 0.0 would fail it and force a fix-up.
void load_panels(float* panel, const float* W, int n, int kb, int m) {
    for (int g = 0; g < 2; g++) {
        const float* rows[panel_rows];
        for (int q = 0; q < panel_rows; q++)
            rows[q] = g * panel_rows + q < m ? W + size_t(kb + g * panel_rows + q) * size_t(n) : nullptr;
        float* to = panel_of(panel, n, g);
        for (int l = 0; l < n; l++, to += panel_rows)
            for (int q = 0; q < panel_rows; q++)
                to[q] = rows[q] ? rows[q][l] : 1.0f;
    }
}

// Takes the place of load_panels for rows that start from zero; W is not read, so its old contents
// don't matter.
void clear_panels(float* panel, int n, int m) {
    for (int g = 0; g < 2; g++) {
        float* to = panel_of(panel, n, g);
        for (int l = 0; l < n; l++, to += panel_rows)
            for (int q = 0; q < panel_rows; q++)
                to[q] = g * panel_rows + q < m ? 0.0f : 1.0f;
    }
}

// Filler lanes are skipped, since the rows after the block's m may lie outside the matrix or
// belong to another thread.
void store_panels(const float* panel, float* W, int n, int kb, int m) {
    for (int g = 0; g < 2 && g * panel_rows < m; g++) {
        float* rows[panel_rows];
        for (int q = 0; q < panel_rows; q++)
            rows[q] = g * panel_rows + q < m ? W + size_t(kb + g * panel_rows + q) * size_t(n) : nullptr;
        const float* from = panel_of(panel, n, g);
        for (int l = 0; l < n; l++, from += panel_rows)
            for (int q = 0; q < panel_rows; q++)
                if (rows[q])
                    rows[q][l] = from[q];
    }
}

void load_wide(double* panel, const float* W, int n, int kb, int m) {
    const float* rows[block_rows];
    for (int q = 0; q < block_rows; q++)
        rows[q] = q < m ? W + size_t(kb + q) * size_t(n) : nullptr;
    for (int l = 0; l < n; l++, panel += block_rows)
        for (int q = 0; q < block_rows; q++)
            panel[q] = rows[q] ? static_cast<double>(rows[q][l]) : 1.0;
}

void clear_wide(double* panel, int n, int m) {
    for (int l = 0; l < n; l++, panel += block_rows)
        for (int q = 0; q < block_rows; q++)
            panel[q] = q < m ? 0.0 : 1.0;
}

// Narrowing loses nothing only while every lane already holds a float's value, as fix_wide_lanes
// leaves it.
void store_wide(const double* panel, float* W, int n, int kb, int m) {
    float* rows[block_rows];
    for (int q = 0; q < block_rows; q++)
        rows[q] = q < m ? W + size_t(kb + q) * size_t(n) : nullptr;
    for (int l = 0; l < n; l++, panel += block_rows)
        for (int q = 0; q < block_rows; q++)
            if (rows[q])
                rows[q][l] = static_cast<float>(panel[q]);  // exact
}

// A NaN compares false, so it fails the test just as a weight of 2^100 or more does.
bool bounded_rows(const float* W, int n, int kb, int m) {
    bool ok = true;
    for (int q = 0; q < m; q++)
        for (int l = 0; l < n; l++)
            ok &= std::fabs(W[size_t(kb + q) * size_t(n) + size_t(l)]) < 0x1p100f;
    return ok;
}

// The block's rows' sums with p, each in ascending l.
static void row_sums(const float* panel, int n, const float* p, float* sums) {
    for (int q = 0; q < block_rows; q++)
        sums[q] = 0.0f;
    // Each row still takes its terms in ascending l although the rows advance together; another
    // order would round differently.
    for (int l = 0; l < n; l++)
        for (int g = 0; g < 2; g++) {
            const float* col = panel_of(panel, n, g) + size_t(l) * panel_rows;
            for (int q = 0; q < panel_rows; q++)
                sums[g * panel_rows + q] = sums[g * panel_rows + q] + col[q] * p[l];
        }
}

// The largest magnitude in the block, filler included; NaN when it holds a NaN.
static double block_magnitude(const float* panel, int n) {
    float best = 0.0f;
    bool nan = false;
    for (int g = 0; g < 2; g++) {
        const float* from = panel_of(panel, n, g);
        for (size_t e = 0; e < size_t(panel_rows) * size_t(n); e++) {
            const float a = std::fabs(from[e]);
            // Noted apart, because a > best is false for a NaN and the maximum would lose it.
            nan |= a != a;
            best = a > best ? a : best;
        }
    }
    return nan ? std::nan("") : double(best);
}

void project_block(float* panel, int n, int m, int kb, const float* const* vectors,
                   const float* const* residuals, const float* norms, int c0, int c1, const float* rmax,
                   ProjectionPass pass, StoreCounts& c) {
    // i and j index vectors, residuals and norms directly, while rmax starts at c0: with c0 = 64,
    // pattern 66 reads rmax[2].
    int i = next_stored(norms, c0, c1);
    if (i == c1)
        return;
    float sums[block_rows];
    row_sums(panel, n, vectors[i], sums);
    // A bound on every weight of the block: an update moves a weight by at
    // most rmax |coef| (1 + 2^-52), and the stored float adds 2^-24 of it.
    double bound = block_magnitude(panel, n);
    // Sums are taken from the panel only once, before the loop. Each pass must leave in sums the
    // updated rows' sums with next_p, which the next round's setup_projection reads as its own
    // pattern's.
    while (i < c1) {
        const int j = next_stored(norms, i + 1, c1);
        const float* p = vectors[i];
        // The last pattern has no successor; p merely keeps the pointer valid, and the sums made
        // with it go unread.
        const float* next_p = j < c1 ? vectors[j] : p;
        RowSetup rs;
        setup_projection(sums, p, kb, m, norms[i], rmax[i - c0], rs);
        if constexpr (audited)
            audit_differences(panel, n, p, kb, m, rs, c);
        double step = 0.0;
        for (int q = 0; q < block_rows; q++)
            step = std::fmax(step, double(rmax[i - c0]) * std::fabs(rs.coef[q]));
        // The factor outweighs the roundings named above and those of this addition, so the bound
        // never falls below the true one as patterns accumulate.
        bound = (bound + step) * (1 + 0x1p-20);  // NaN stays NaN
        // The negated comparison is also true for a NaN bound, so such a block gets the high-end
        // test as well.
        pass(panel, n, residuals[i], next_p, rs, m, norms[i], !(bound < 0x1p126), sums, c);
        i = j;
    }
}

// Must run before the pass, which changes the weights that rs.d was derived from. Filler rows are
// not checked.
void audit_differences(const float* panel, int n, const float* p, int kb, int m, const RowSetup& rs,
                       StoreCounts& c) {
    for (int q = 0; q < m; q++) {
        // With 8 rows to a panel, row 11 is lane 3 of panel 1.
        const float* from = panel_of(panel, n, q / panel_rows) + q % panel_rows;
        float sum = 0.0f;
        for (int l = 0; l < n; l++)
            sum = static_cast<float>(Extended(from[size_t(l) * panel_rows]) * Extended(p[l]) + Extended(sum));
        audit(c, rs.d[q], extended_difference(p[kb + q], sum));
    }
}

}  // namespace fast
