// The block of rows in scratch: loading, storing and checking it.
#include "kernels/store_panels.h"

namespace fast {

size_t block_scratch_floats(int n) {
    return 2 * size_t(block_rows) * size_t(n) + 2 * panel_gap + pattern_chunk + 16;
}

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

void store_wide(const double* panel, float* W, int n, int kb, int m) {
    float* rows[block_rows];
    for (int q = 0; q < block_rows; q++)
        rows[q] = q < m ? W + size_t(kb + q) * size_t(n) : nullptr;
    for (int l = 0; l < n; l++, panel += block_rows)
        for (int q = 0; q < block_rows; q++)
            if (rows[q])
                rows[q][l] = static_cast<float>(panel[q]);  // exact
}

bool bounded_rows(const float* W, int n, int kb, int m) {
    bool ok = true;
    for (int q = 0; q < m; q++)
        for (int l = 0; l < n; l++)
            ok &= std::fabs(W[size_t(kb + q) * size_t(n) + size_t(l)]) < 0x1p100f;
    return ok;
}

void audit_differences(const float* panel, int n, const float* p, int kb, int m,
                       const RowSetup& rs, StoreCounts& c) {
    for (int q = 0; q < m; q++) {
        const float* from = panel_of(panel, n, q / panel_rows) + q % panel_rows;
        float sum = 0.0f;
        for (int l = 0; l < n; l++)
            sum = static_cast<float>(Extended(from[size_t(l) * panel_rows]) * Extended(p[l]) +
                                     Extended(sum));
        audit(c, rs.d[q], static_cast<float>(Extended(p[kb + q]) - Extended(sum)));
    }
}

}  // namespace fast
