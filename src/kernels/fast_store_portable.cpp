// The portable path of the storing kernels.
#include "kernels/fast_store_portable.h"

#include "kernels/store_panels.h"

namespace fast {

float max_magnitude_portable(const float* r, int n) {
    float m = 0.0f;
    for (int l = 0; l < n; l++) {
        const float a = std::fabs(r[l]);
        m = a > m ? a : m;
    }
    return m;
}

// Each weight is updated and then fed straight into next_sums, so one sweep both applies this
// pattern and gathers the next pattern's row sums. The sums run in ascending l, which fixes their
// rounding.
void project_pass_portable(float* panel, int n, const float* r, const float* next_p, const RowSetup& rs,
                           int m, float s, bool, float* next_sums, StoreCounts& c) {
    for (int q = 0; q < block_rows; q++)
        next_sums[q] = 0.0f;
    for (int l = 0; l < n; l++) {
        const double rl = double(r[l]);
        for (int g = 0; g < 2; g++) {
            // Column l of a panel is panel_rows adjacent weights, so q steps down the rows while l
            // steps along them.
            float* col = panel_of(panel, n, g) + size_t(l) * panel_rows;
            for (int q = 0; q < panel_rows; q++) {
                const int row = g * panel_rows + q;
                const float w = col[q];
                const double v = rl * rs.coef[row] + double(w);
                float f = static_cast<float>(v);
                const float a = std::fabs(f);
                // The double result stands only when it is clear of a rounding midpoint and its
                // magnitude lies in [lo, highest_certified). The negated range test also catches
                // NaN, for which both comparisons are false. The fallback starts again from w, the
                // weight before this update.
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
}

void correlate_block_portable(float* panel, int n, int m, int kb, const float* const* vectors, int count,
                              const Step& t, StoreCounts& c) {
    // Where w nearly cancels the quotient, the error of v grows large relative to what is left;
    // magnitudes below this limit are recomputed by correlate_element.
    const float lo = static_cast<float>(t.high * 0x1p-49);
    for (int i = 0; i < count; i++) {
        const float* p = vectors[i];
        float sign[block_rows];
        // Rows from m on get sign 0, so their step sg is zero and p is not read beyond p[kb + m -
        // 1].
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
                    // sg is 1, -1 or 0, so the product is exact and the addition is the only
                    // rounding.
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
void signed_dots_scalar(const float* p, const float* const* residuals, int count, int n, float* dots) {
    // With count 19 this loop takes residuals 0 to 7 and 8 to 15, and the loop after it takes 16,
    // 17 and 18 singly.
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
