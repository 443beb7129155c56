// The portable path of the storing kernels.
#include "kernels/fast_store_portable.h"

#include "kernels/store_panels.h"

namespace fast {

static void row_sums_portable(const float* panel, int n, const float* p, float* sums) {
    for (int q = 0; q < block_rows; q++)
        sums[q] = 0.0f;
    for (int l = 0; l < n; l++)
        for (int g = 0; g < 2; g++) {
            const float* col = panel_of(panel, n, g) + size_t(l) * panel_rows;
            for (int q = 0; q < panel_rows; q++)
                sums[g * panel_rows + q] = sums[g * panel_rows + q] + col[q] * p[l];
        }
}

float max_magnitude_portable(const float* r, int n) {
    float m = 0.0f;
    for (int l = 0; l < n; l++) {
        const float a = std::fabs(r[l]);
        m = a > m ? a : m;
    }
    return m;
}

void project_block_portable(float* panel, int n, int m, int kb, const float* const* vectors,
                            const float* const* residuals, const float* norms, int c0, int c1,
                            const float* rmax, StoreCounts& c) {
    int i = next_stored(norms, c0, c1);
    if (i == c1)
        return;
    float sums[block_rows];
    row_sums_portable(panel, n, vectors[i], sums);
    while (i < c1) {
        const int j = next_stored(norms, i + 1, c1);
        const float* p = vectors[i];
        const float* r = residuals[i];
        const float s = norms[i];
        const float* next_p = j < c1 ? vectors[j] : p;
        RowSetup rs;
        setup_projection(sums, p, kb, m, s, rmax[i - c0], rs);
        if constexpr (audited)
            audit_differences(panel, n, p, kb, m, rs, c);
        float next_sums[block_rows] = {};
        for (int l = 0; l < n; l++) {
            const double rl = r[l];
            for (int g = 0; g < 2; g++) {
                float* col = panel_of(panel, n, g) + size_t(l) * panel_rows;
                for (int q = 0; q < panel_rows; q++) {
                    const int row = g * panel_rows + q;
                    const float w = col[q];
                    const double v = rl * rs.coef[row] + double(w);
                    float f = static_cast<float>(v);
                    const float a = std::fabs(f);
                    if (near_midpoint(v) || !(a >= rs.lo_portable[row] && a < float(highest_certified)))
                        f = project_element(r[l], rs.d[row], rs.coef[row], s, w, c);
                    if constexpr (audited)
                        if (row < m)
                            audit(c, f, exact_projection(r[l], rs.d[row], s, w));
                    col[q] = f;
                    next_sums[row] = next_sums[row] + f * next_p[l];
                }
            }
        }
        std::memcpy(sums, next_sums, sizeof sums);
        i = j;
    }
}

void correlate_block_portable(float* panel, int n, int m, int kb, const float* const* vectors,
                              int count, const Step& t, StoreCounts& c) {
    const float lo = static_cast<float>(t.high * 0x1p-49);
    for (int i = 0; i < count; i++) {
        const float* p = vectors[i];
        float sign[block_rows];
        for (int q = 0; q < block_rows; q++)
            sign[q] = q < m ? p[kb + q] : 0.0f;
        for (int l = 0; l < n; l++) {
            const float pl = p[l];
            for (int g = 0; g < 2; g++) {
                float* col = panel_of(panel, n, g) + size_t(l) * panel_rows;
                for (int q = 0; q < panel_rows; q++) {
                    const int row = g * panel_rows + q;
                    const float w = col[q];
                    const float sg = sign[row] * pl;
                    float f;
                    if (t.is_float) {
                        f = w + sg * t.single;
                    } else {
                        const double v = (double(w) + double(sg) * t.high) + double(sg) * t.low;
                        f = static_cast<float>(v);
                        const float a = std::fabs(f);
                        if (near_midpoint(v) || !(a >= lo && a < float(highest_certified)))
                            f = correlate_element(sg, t, n, w, c);
                    }
                    if constexpr (audited)
                        if (row < m)
                            audit(c, f, exact_correlation(sg, n, w));
                    col[q] = f;
                }
            }
        }
    }
}

// Eight running sums side by side, each in ascending l (p[l] = +-1: exact products).
void signed_dots_scalar(const float* p, const float* const* residuals, int count, int n,
                        float* dots) {
    int j = 0;
    for (; j + 8 <= count; j += 8) {
        float h[8] = {};
        for (int l = 0; l < n; l++)
            for (int q = 0; q < 8; q++)
                h[q] = h[q] + p[l] * residuals[j + q][l];
        for (int q = 0; q < 8; q++)
            dots[j + q] = h[q];
    }
    for (; j < count; j++) {
        float h = 0.0f;
        for (int l = 0; l < n; l++)
            h = h + p[l] * residuals[j][l];
        dots[j] = h;
    }
}

}  // namespace fast
