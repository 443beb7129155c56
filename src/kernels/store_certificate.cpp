// The scalar half of the certificate: the exact test of one lane, the
// fallbacks to the defining forms, and the per-pattern setup every path reads.
#include "kernels/store_certificate.h"

namespace fast {

bool certify(double v, double bound, float& out) {
    const float f = static_cast<float>(v);
    if (!in_grid_range(f))
        return false;
    // half the spacing below |f|: the smaller of the two half spacings around f
    uint32_t bits;
    const float a = std::fabs(f);
    std::memcpy(&bits, &a, sizeof bits);
    bits--;
    float below;
    std::memcpy(&below, &bits, sizeof below);
    const double half = (double(a) - double(below)) * 0.5;
    if (!(std::fabs(v - double(f)) + bound < half))
        return false;
    out = f;
    return true;
}

float project_element(float r, float d, double coef, float s, float w, StoreCounts& c) {
    c.rechecked++;
    const double a = double(r) * coef;
    const double v = a + double(w);
    float f;
    if (certify(v, 0x1p-49 * (std::fabs(a) + std::fabs(v)), f))
        return f;
    c.fallbacks++;
    return exact_projection(r, d, s, w);
}

Step correlation_step(int n) {
    Step s;
    s.t = Extended(1) / Extended(n);
    s.high = static_cast<double>(s.t);
    s.low = static_cast<double>(s.t - Extended(s.high));
    s.single = static_cast<float>(s.t);
    s.is_float = Extended(s.single) == s.t;
    return s;
}

float correlate_element(float sign, const Step& t, int n, float w, StoreCounts& c) {
    c.rechecked++;
    const double v = (double(w) + double(sign) * t.high) + double(sign) * t.low;
    float f;
    if (certify(v, 0x1p-49 * std::fabs(v) + 0x1p-100 * t.high, f))
        return f;
    c.fallbacks++;
    return exact_correlation(sign, n, w);
}

float subtract_element(float r, float q, float c, StoreCounts& k) {
    k.rechecked++;
    const double v = double(r) - double(q) * double(c);
    float f;
    if (v == 0.0)  // x = 0 exactly (no underflow in double), signs as in extended
        return static_cast<float>(v);
    if (certify(v, 0x1p-50 * std::fabs(v), f))
        return f;
    k.fallbacks++;
    return exact_subtraction(r, q, c);
}

void subtract_multiple_scalar(float* r, const float* q, float c, int n, StoreCounts& k) {
    for (int l = 0; l < n; l++) {
        const float old = r[l];
        const double v = double(old) - double(q[l]) * double(c);
        const float f = static_cast<float>(v);
        r[l] = !near_midpoint(v) && in_grid_range(f) ? f : subtract_element(old, q[l], c, k);
        if constexpr (audited)
            audit(k, r[l], exact_subtraction(old, q[l], c));
    }
}

void fix_projection_lanes(float* col, const float* old, float r, const RowSetup& rs, int first, float s,
                          StoreCounts& c) {
    for (int q = 0; q < column_lanes; q++)
        col[q] = project_element(r, rs.d[first + q], rs.coef[first + q], s, old[q], c);
}

void fix_wide_lanes(double* col, const double* old, float pk, const float* sign, const Step& t, int n,
                    StoreCounts& c) {
    for (int q = 0; q < block_rows; q++)
        col[q] = double(correlate_element(sign[q] * pk, t, n, float(old[q]), c));
}

void audit_projection_lanes(const float* col, const float* old, float r, const RowSetup& rs, int first, int m,
                            float s, StoreCounts& c) {
    for (int q = 0; q < column_lanes && first + q < m; q++)
        audit(c, col[q], exact_projection(r, rs.d[first + q], s, old[q]));
}

void audit_correlation_lanes(const float* col, const float* old, float pk, const float* sign, int first,
                             int m, int n, StoreCounts& c) {
    for (int q = 0; q < column_lanes && first + q < m; q++)
        audit(c, col[q], exact_correlation(sign[first + q] * pk, n, old[q]));
}

void audit_wide_lanes(const double* col, const double* old, float pk, const float* sign, int m, int n,
                      StoreCounts& c) {
    for (int q = 0; q < m; q++)
        audit(c, float(col[q]), exact_correlation(sign[q] * pk, n, float(old[q])));
}

// The lowest magnitude the grid test accepts, at least 2^-125. A NaN bound
// gives NaN, which every lane fails; one beyond the float range gives
// infinity, which only an infinite f meets, and the high test stops those
// (the FMA paths test the high end whenever the block's bound is 2^126 or
// more, and an rmax |coef| that large makes it so).
static float lowest_accepted(double bound) {
    const float lo = static_cast<float>(bound);
    return lo < float(lowest_certified) ? float(lowest_certified) : lo;
}

void setup_projection(const float* sums, const float* p, int kb, int m, float s, float rmax, RowSetup& rs) {
    for (int q = 0; q < block_rows; q++) {
        const float d = q < m ? p[kb + q] - sums[q] : 0.0f;
        rs.d[q] = d;
        const double coef = double(d) / double(s);
        rs.coef[q] = coef;
        // d - coef s is exact (the remainder of a correctly rounded quotient)
        rs.coef_low[q] = std::fma(-coef, double(s), double(d)) / double(s);
        const double most = double(rmax) * std::fabs(coef);  // NaN when not finite
        rs.lo[q] = lowest_accepted(most * fma_magnitude);
        rs.lo_portable[q] = lowest_accepted(most * portable_magnitude);
    }
}

}  // namespace fast
