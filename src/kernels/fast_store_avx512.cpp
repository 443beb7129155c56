// The AVX-512 path of the storing kernels: a 512-bit register holds the
// eight rows of a panel at one column as doubles, or both panels' rows at
// two columns as floats; the lane tests give mask registers.
#include "kernels/fast_store_avx512.h"

// GCC 12's conversions between 256 and 512 bits start from an undefined
// register, which -Wmaybe-uninitialized takes for a read of one (clang has
// no such warning).
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "kernels/store_panels.h"

namespace fast {

// Lanes of v within 2^13 double units of a float midpoint (the grid test).
TARGET_AVX512 static inline __mmask8 grid_bad(__m512d v) {
    const __m512i z = _mm512_sub_epi64(_mm512_castpd_si512(v), _mm512_set1_epi64(int64_t(grid_offset)));
    return _mm512_testn_epi64_mask(z, _mm512_set1_epi64(int64_t(grid_mask)));
}

// One column of one panel: stores the update, sets f to it and returns the
// lanes the grid and range tests could not certify.
template <bool check_high>
TARGET_AVX512 static inline __mmask8 project_column(float* col, __m256 w, __m512d rd, __m512d coef,
                                                    __m512d coef_low, __m256 lo, __m256& f) {
    const __m512d v = _mm512_fmadd_pd(rd, coef_low, _mm512_fmadd_pd(rd, coef, _mm512_cvtps_pd(w)));
    f = _mm512_cvtpd_ps(v);
    const __m256 a = _mm256_and_ps(f, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
    __mmask8 bad = _mm256_cmp_ps_mask(a, lo, _CMP_NGE_UQ);  // also NaN
    if constexpr (check_high)
        bad |= _mm256_cmp_ps_mask(a, _mm256_set1_ps(float(highest_certified)), _CMP_NLT_UQ);
    _mm256_store_ps(col, f);
    return bad | grid_bad(v);
}

template <bool check_high>
TARGET_AVX512 static void project_pass(float* panel0, float* panel1, int n, const float* r,
                                       const float* next_p, const RowSetup& rs, int m, float s,
                                       float* next_sums, StoreCounts& c) {
    const __m512d c0 = _mm512_load_pd(rs.coef), c1 = _mm512_load_pd(rs.coef + 8);
    const __m512d e0 = _mm512_load_pd(rs.coef_low), e1 = _mm512_load_pd(rs.coef_low + 8);
    const __m256 lo0 = _mm256_load_ps(rs.lo), lo1 = _mm256_load_ps(rs.lo + 8);
    __m256 h0 = _mm256_setzero_ps(), h1 = _mm256_setzero_ps();
    for (int l = 0; l < n; l++) {
        const __m512d rd = _mm512_set1_pd(double(r[l]));
        const __m256 pb = _mm256_broadcast_ss(next_p + l);
        float* col0 = panel0 + size_t(l) * panel_rows;
        float* col1 = panel1 + size_t(l) * panel_rows;
        const __m256 w0 = _mm256_load_ps(col0), w1 = _mm256_load_ps(col1);
        __m256 f0, f1;
        const __mmask8 bad = project_column<check_high>(col0, w0, rd, c0, e0, lo0, f0) |
                             project_column<check_high>(col1, w1, rd, c1, e1, lo1, f1);
        alignas(32) float old0[panel_rows], old1[panel_rows];
        if (audited || bad) {
            _mm256_store_ps(old0, w0);
            _mm256_store_ps(old1, w1);
        }
        if (bad) [[unlikely]] {
            fix_projection_lanes(col0, old0, r[l], rs, 0, s, c);
            fix_projection_lanes(col1, old1, r[l], rs, panel_rows, s, c);
            f0 = _mm256_load_ps(col0);
            f1 = _mm256_load_ps(col1);
        }
        if constexpr (audited) {
            audit_projection_lanes(col0, old0, r[l], rs, 0, m, s, c);
            audit_projection_lanes(col1, old1, r[l], rs, panel_rows, m, s, c);
        }
        h0 = _mm256_add_ps(h0, _mm256_mul_ps(f0, pb));
        h1 = _mm256_add_ps(h1, _mm256_mul_ps(f1, pb));
    }
    _mm256_storeu_ps(next_sums, h0);
    _mm256_storeu_ps(next_sums + panel_rows, h1);
}

TARGET_AVX512 void project_pass_avx512(float* panel, int n, const float* r, const float* next_p,
                                       const RowSetup& rs, int m, float s, bool check_high, float* next_sums,
                                       StoreCounts& c) {
    float* panel1 = panel_of(panel, n, 1);
    if (check_high)
        project_pass<true>(panel, panel1, n, r, next_p, rs, m, s, next_sums, c);
    else
        project_pass<false>(panel, panel1, n, r, next_p, rs, m, s, next_sums, c);
}

// Correlation when t is a float: w + (+-t) is a sum of two floats, and
// float addition gives the defining bits. Two columns of a panel at a time.
TARGET_AVX512 void correlate_block_avx512(float* panel, int n, int m, int kb, const float* const* vectors,
                                          int count, const Step& t, StoreCounts& c) {
    for (int i = 0; i < count; i++) {
        const float* p = vectors[i];
        alignas(32) float sign[block_rows];
        for (int q = 0; q < block_rows; q++)
            sign[q] = q < m ? p[kb + q] : 0.0f;
        for (int g = 0; g < 2; g++) {
            const __m256 tj = _mm256_mul_ps(_mm256_load_ps(sign + g * panel_rows), _mm256_set1_ps(t.single));
            const __m512 tj2 = _mm512_insertf32x8(_mm512_castps256_ps512(tj), tj, 1);
            float* from = panel_of(panel, n, g);
            int l = 0;
            for (; l + 2 <= n; l += 2) {
                float* col = from + size_t(l) * panel_rows;
                const __m512 pb = _mm512_insertf32x8(_mm512_set1_ps(p[l]), _mm256_set1_ps(p[l + 1]), 1);
                const __m512 w = _mm512_loadu_ps(col);  // the second panel may sit 32 bytes off
                _mm512_storeu_ps(col, _mm512_add_ps(w, _mm512_mul_ps(pb, tj2)));
                if constexpr (audited) {
                    alignas(64) float old[2 * panel_rows];
                    _mm512_store_ps(old, w);
                    audit_correlation_lanes(col, old, p[l], sign, g * panel_rows, m, n, c);
                    audit_correlation_lanes(col + panel_rows, old + panel_rows, p[l + 1], sign,
                                            g * panel_rows, m, n, c);
                }
            }
            if (l < n) {
                float* col = from + size_t(l) * panel_rows;
                const __m256 w = _mm256_load_ps(col);
                _mm256_store_ps(col, _mm256_add_ps(w, _mm256_mul_ps(_mm256_set1_ps(p[l]), tj)));
                if constexpr (audited) {
                    alignas(32) float old[panel_rows];
                    _mm256_store_ps(old, w);
                    audit_correlation_lanes(col, old, p[l], sign, g * panel_rows, m, n, c);
                }
            }
        }
    }
}

// Correlation when t is not a float, on the block held as doubles: the sum
// rounded on the float grid (see kernels/store_certificate.h).
TARGET_AVX512 void correlate_wide_avx512(double* panel, int n, int m, int kb, const float* const* vectors,
                                         int count, const Step& t, StoreCounts& c) {
    const __m512i round = _mm512_set1_epi64(int64_t(grid_round));
    const __m512i grid = _mm512_set1_epi64(int64_t(float_grid));
    const __m512i mask = _mm512_set1_epi64(int64_t(grid_mask));
    for (int i = 0; i < count; i++) {
        const float* p = vectors[i];
        alignas(64) float sign[block_rows];
        alignas(64) double th[block_rows], tl[block_rows];
        for (int q = 0; q < block_rows; q++) {
            sign[q] = q < m ? p[kb + q] : 0.0f;
            th[q] = double(sign[q]) * t.high;
            tl[q] = double(sign[q]) * t.low;
        }
        const __m512d h0 = _mm512_load_pd(th), h1 = _mm512_load_pd(th + 8);
        const __m512d lo0 = _mm512_load_pd(tl), lo1 = _mm512_load_pd(tl + 8);
        for (int l = 0; l < n; l++) {
            double* col = panel + size_t(l) * block_rows;
            const __m512d pk = _mm512_set1_pd(double(p[l]));
            const __m512d w0 = _mm512_load_pd(col), w1 = _mm512_load_pd(col + 8);
            const __m512i b0 = _mm512_add_epi64(
                _mm512_castpd_si512(_mm512_fmadd_pd(pk, lo0, _mm512_fmadd_pd(pk, h0, w0))), round);
            const __m512i b1 = _mm512_add_epi64(
                _mm512_castpd_si512(_mm512_fmadd_pd(pk, lo1, _mm512_fmadd_pd(pk, h1, w1))), round);
            _mm512_store_pd(col, _mm512_castsi512_pd(_mm512_and_si512(b0, grid)));
            _mm512_store_pd(col + 8, _mm512_castsi512_pd(_mm512_and_si512(b1, grid)));
            const __mmask8 bad = _mm512_testn_epi64_mask(b0, mask) | _mm512_testn_epi64_mask(b1, mask);
            alignas(64) double old[block_rows];
            if (audited || bad) {
                _mm512_store_pd(old, w0);
                _mm512_store_pd(old + 8, w1);
            }
            if (bad) [[unlikely]]
                fix_wide_lanes(col, old, p[l], sign, t, n, c);
            if constexpr (audited)
                audit_wide_lanes(col, old, p[l], sign, m, n, c);
        }
    }
}

}  // namespace fast
