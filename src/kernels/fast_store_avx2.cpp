// The AVX2 path of the storing kernels: a 256-bit register holds eight rows
// of a panel at one column as floats, or four of them as doubles.
#include "kernels/fast_store_avx2.h"

#include <immintrin.h>

#include "kernels/fast_store_portable.h"
#include "kernels/store_panels.h"

namespace fast {

// The grid test of eight doubles at once: the low 29 bits of a double sit in
// its low 32-bit half, and (bits - offset) mod 2^29 only needs those.
TARGET_AVX2 static inline __m256i grid_bad(__m256d v0, __m256d v1) {
    // The shuffle picks the low halves within each 128-bit lane, so the result holds v0[0], v0[1],
    // v1[0], v1[1], v0[2], v0[3], v1[2], v1[3]. That is not row order: a set lane says that some
    // double is bad, not which row it belongs to.
    const __m256i low = _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castpd_ps(v0), _mm256_castpd_ps(v1), _MM_SHUFFLE(2, 0, 2, 0)));
    // A double has 52 fraction bits and a float 23, so the low 29 are those a conversion rounds
    // away. The subtraction may wrap in 32 bits without harm, since the mask keeps nothing above
    // bit 28.
    const __m256i z = _mm256_and_si256(_mm256_sub_epi32(low, _mm256_set1_epi32(int32_t(grid_offset))),
                                       _mm256_set1_epi32(int32_t(grid_mask)));
    return _mm256_cmpeq_epi32(z, _mm256_setzero_si256());
}

// Flags magnitudes below lo, or at or above highest_certified; a magnitude equal to lo passes.
// Both comparisons are the negated, unordered kind, so a NaN is flagged as well.
TARGET_AVX2 static inline __m256 range_bad(__m256 f, __m256 lo) {
    const __m256 a = _mm256_and_ps(f, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
    return _mm256_or_ps(_mm256_cmp_ps(a, lo, _CMP_NGE_UQ),
                        _mm256_cmp_ps(a, _mm256_set1_ps(float(highest_certified)), _CMP_NLT_UQ));
}

// v0 fills lanes 0 to 3 and v1 lanes 4 to 7. This conversion is a second rounding after the one in
// double, and it is why the grid test has to look at v0 and v1 themselves and not at the floats.
TARGET_AVX2 static inline __m256 to_floats(__m256d v0, __m256d v1) {
    return _mm256_set_m128(_mm256_cvtpd_ps(v1), _mm256_cvtpd_ps(v0));
}

// One column of one panel: stores the update of the current pattern, sets f
// to it and returns the lanes the grid and range tests could not certify.
// The high end of the range needs no test while the block's bound holds.
// Each half of the column is widened straight from memory: the conversions
// share one port with the extraction of a half from a register, and they
// bound the pass.
template <bool check_high>
TARGET_AVX2 static inline __m256i project_column(float* col, __m256d rd, __m256d c0, __m256d c1, __m256d e0,
                                                 __m256d e1, __m256 lo, __m256& f) {
    const __m256d v0 = _mm256_fmadd_pd(rd, e0, _mm256_fmadd_pd(rd, c0, _mm256_cvtps_pd(_mm_load_ps(col))));
    const __m256d v1 =
        _mm256_fmadd_pd(rd, e1, _mm256_fmadd_pd(rd, c1, _mm256_cvtps_pd(_mm_load_ps(col + 4))));
    f = to_floats(v0, v1);
    const __m256 a = _mm256_and_ps(f, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
    __m256 out = _mm256_cmp_ps(a, lo, _CMP_NGE_UQ);  // also NaN
    if constexpr (check_high)
        out = _mm256_or_ps(out, _mm256_cmp_ps(a, _mm256_set1_ps(float(highest_certified)), _CMP_NLT_UQ));
    _mm256_store_ps(col, f);
    return _mm256_or_si256(grid_bad(v0, v1), _mm256_castps_si256(out));
}

// One pattern over the block: the updates, and the sums for the next pattern
// from the updated rows.
template <bool check_high>
TARGET_AVX2 static void project_pass(float* panel0, float* panel1, int n, const float* r, const float* next_p,
                                     const RowSetup& rs, int m, float s, float* next_sums, StoreCounts& c) {
    const __m256d c00 = _mm256_load_pd(rs.coef), c01 = _mm256_load_pd(rs.coef + 4);
    const __m256d c10 = _mm256_load_pd(rs.coef + 8), c11 = _mm256_load_pd(rs.coef + 12);
    const __m256d e00 = _mm256_load_pd(rs.coef_low), e01 = _mm256_load_pd(rs.coef_low + 4);
    const __m256d e10 = _mm256_load_pd(rs.coef_low + 8), e11 = _mm256_load_pd(rs.coef_low + 12);
    const __m256 lo0 = _mm256_load_ps(rs.lo), lo1 = _mm256_load_ps(rs.lo + 8);
    __m256 h0 = _mm256_setzero_ps(), h1 = _mm256_setzero_ps();
    for (int l = 0; l < n; l++) {
        const __m256d rd = _mm256_cvtps_pd(_mm_broadcast_ss(r + l));
        const __m256 pb = _mm256_broadcast_ss(next_p + l);
        float* col0 = panel0 + size_t(l) * panel_rows;
        float* col1 = panel1 + size_t(l) * panel_rows;
        const __m256 w0 = _mm256_load_ps(col0), w1 = _mm256_load_ps(col1);
        __m256 f0, f1;
        const __m256i bad =
            _mm256_or_si256(project_column<check_high>(col0, rd, c00, c01, e00, e01, lo0, f0),
                            project_column<check_high>(col1, rd, c10, c11, e10, e11, lo1, f1));
        alignas(32) float old0[panel_rows], old1[panel_rows];
        if (audited || !_mm256_testz_si256(bad, bad)) {
            _mm256_store_ps(old0, w0);
            _mm256_store_ps(old1, w1);
        }
        if (!_mm256_testz_si256(bad, bad)) [[unlikely]] {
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

// The choice on check_high is made once, outside the column loop. Passing false is right only
// while the block's bound keeps every update below highest_certified, because nothing in the loop
// tests that end then.
TARGET_AVX2 void project_pass_avx2(float* panel, int n, const float* r, const float* next_p,
                                   const RowSetup& rs, int m, float s, bool check_high, float* next_sums,
                                   StoreCounts& c) {
    float* panel1 = panel_of(panel, n, 1);
    if (check_high)
        project_pass<true>(panel, panel1, n, r, next_p, rs, m, s, next_sums, c);
    else
        project_pass<false>(panel, panel1, n, r, next_p, rs, m, s, next_sums, c);
}

TARGET_AVX2 float max_magnitude_avx2(const float* r, int n) {
    const __m256 mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 m = _mm256_setzero_ps();
    int l = 0;
    // The operand order matters: the instruction returns its second operand when either is NaN.
    // With m first, a NaN would replace the maximum, and the next element would then replace the
    // NaN, losing all that came before.
    for (; l + 8 <= n; l += 8)  // a NaN element leaves the maximum alone
        m = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(r + l), mask), m);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, m);
    float best = 0.0f;
    for (float v : lanes)
        best = v > best ? v : best;
    // The last n mod 8 elements; a NaN fails the comparison and is passed over here too. An empty
    // r gives 0.
    for (; l < n; l++) {
        const float a = std::fabs(r[l]);
        best = a > best ? a : best;
    }
    return best;
}

// Correlation when t is a float: w + (+-t) is a sum of two floats, and
// float addition gives the defining bits.
TARGET_AVX2 void correlate_block_avx2(float* panel, int n, int m, int kb, const float* const* vectors,
                                      int count, const Step& t, StoreCounts& c) {
    float* panel1 = panel_of(panel, n, 1);
    for (int i = 0; i < count; i++) {
        const float* p = vectors[i];
        alignas(32) float sign[block_rows];
        // Rows past m get sign 0 and so add only zeros. Reading p[kb + q] for them could run
        // beyond the pattern's n entries in the last block of the matrix.
        for (int q = 0; q < block_rows; q++)
            sign[q] = q < m ? p[kb + q] : 0.0f;
        const __m256 tj0 = _mm256_mul_ps(_mm256_load_ps(sign), _mm256_set1_ps(t.single));
        const __m256 tj1 = _mm256_mul_ps(_mm256_load_ps(sign + 8), _mm256_set1_ps(t.single));
        for (int l = 0; l < n; l++) {
            const __m256 pb = _mm256_broadcast_ss(p + l);
            float* col0 = panel + size_t(l) * panel_rows;
            float* col1 = panel1 + size_t(l) * panel_rows;
            const __m256 w0 = _mm256_load_ps(col0), w1 = _mm256_load_ps(col1);
            // Both products, sign times t and then p[l] times that, are exact, so this addition is
            // the element's one rounding.
            _mm256_store_ps(col0, _mm256_add_ps(w0, _mm256_mul_ps(pb, tj0)));
            _mm256_store_ps(col1, _mm256_add_ps(w1, _mm256_mul_ps(pb, tj1)));
            if constexpr (audited) {
                alignas(32) float old0[panel_rows], old1[panel_rows];
                _mm256_store_ps(old0, w0);
                _mm256_store_ps(old1, w1);
                audit_correlation_lanes(col0, old0, p[l], sign, 0, m, n, c);
                audit_correlation_lanes(col1, old1, p[l], sign, panel_rows, m, n, c);
            }
        }
    }
}

// Correlation when t is not a float, on the block held as doubles: the sum
// rounded on the float grid (see kernels/store_certificate.h).
TARGET_AVX2 static inline __m256i grid_biased(__m256d v) {
    // The bias is added to the bits as an integer. A carry out of the fraction runs into the
    // exponent and gives the first value of the next binade, as rounding up should; the sign bit
    // stands apart, so both signs round by magnitude.
    return _mm256_add_epi64(_mm256_castpd_si256(v), _mm256_set1_epi64x(int64_t(grid_round)));
}

// The result stays a double that holds a float's value, so the next pattern adds to it without a
// conversion to float and back.
TARGET_AVX2 static inline __m256d to_float_grid(__m256i b) {
    return _mm256_castsi256_pd(_mm256_and_si256(b, _mm256_set1_epi64x(int64_t(float_grid))));
}

// Lanes of b0, b1 whose bits 14..28 are all zero.
TARGET_AVX2 static inline __m256i grid_bad_biased(__m256i b0, __m256i b1) {
    // The bias is already in b0 and b1, so one integer addition serves both the rounding and this
    // test. The lanes come out shuffled, as in grid_bad.
    const __m256i low = _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(b0), _mm256_castsi256_ps(b1), _MM_SHUFFLE(2, 0, 2, 0)));
    return _mm256_cmpeq_epi32(_mm256_and_si256(low, _mm256_set1_epi32(int32_t(grid_mask))),
                              _mm256_setzero_si256());
}

// Takes rows that bounded_rows has accepted: unlike project_column, nothing here tests the range
// of a result, only its place on the grid.
TARGET_AVX2 void correlate_wide_avx2(double* panel, int n, int m, int kb, const float* const* vectors,
                                     int count, const Step& t, StoreCounts& c) {
    for (int i = 0; i < count; i++) {
        const float* p = vectors[i];
        alignas(32) float sign[block_rows];
        alignas(32) double th[block_rows], tl[block_rows];
        // The step is split into a high and a low part, each given the row's sign exactly. Rows
        // past m get zeros in place of a read beyond the pattern.
        for (int q = 0; q < block_rows; q++) {
            sign[q] = q < m ? p[kb + q] : 0.0f;
            th[q] = double(sign[q]) * t.high;
            tl[q] = double(sign[q]) * t.low;
        }
        __m256d h[4], lo[4];
        for (int k = 0; k < 4; k++) {
            h[k] = _mm256_load_pd(th + 4 * k);
            lo[k] = _mm256_load_pd(tl + 4 * k);
        }
        for (int l = 0; l < n; l++) {
            double* col = panel + size_t(l) * block_rows;
            const __m256d pk = _mm256_cvtps_pd(_mm_broadcast_ss(p + l));
            alignas(32) double old[block_rows];
            __m256d w[4];
            __m256i b[4];
            for (int k = 0; k < 4; k++) {
                w[k] = _mm256_load_pd(col + 4 * k);
                // The high part goes in first and the low part second, each with one rounding in
                // double; the rounding to the float grid follows on the bits.
                b[k] = grid_biased(_mm256_fmadd_pd(pk, lo[k], _mm256_fmadd_pd(pk, h[k], w[k])));
                _mm256_store_pd(col + 4 * k, to_float_grid(b[k]));
            }
            const __m256i bad = _mm256_or_si256(grid_bad_biased(b[0], b[1]), grid_bad_biased(b[2], b[3]));
            // The column has already been overwritten, but w still holds the former values, so
            // they are saved only when the repair or the audit needs them.
            if (audited || !_mm256_testz_si256(bad, bad))
                for (int k = 0; k < 4; k++)
                    _mm256_store_pd(old + 4 * k, w[k]);
            if (!_mm256_testz_si256(bad, bad)) [[unlikely]]
                fix_wide_lanes(col, old, p[l], sign, t, n, c);
            if constexpr (audited)
                audit_wide_lanes(col, old, p[l], sign, m, n, c);
        }
    }
}

// Sixteen running sums (two registers of eight residuals), eight columns at a
// time: each residual's eight floats are transposed so that a register holds
// one column of eight residuals, then added in ascending l.
TARGET_AVX2 static inline void transpose8(__m256 (&x)[8]) {
    // Write a to h for the eight inputs. Then t0 starts a0 b0 a1 b1, u0 starts a0 b0 c0 d0 and u4
    // starts e0 f0 g0 h0.
    const __m256 t0 = _mm256_unpacklo_ps(x[0], x[1]), t1 = _mm256_unpackhi_ps(x[0], x[1]);
    const __m256 t2 = _mm256_unpacklo_ps(x[2], x[3]), t3 = _mm256_unpackhi_ps(x[2], x[3]);
    const __m256 t4 = _mm256_unpacklo_ps(x[4], x[5]), t5 = _mm256_unpackhi_ps(x[4], x[5]);
    const __m256 t6 = _mm256_unpacklo_ps(x[6], x[7]), t7 = _mm256_unpackhi_ps(x[6], x[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    // 0x20 joins the low halves and 0x31 the high ones: x[0] becomes a0 to h0, and x[4], from the
    // same u0 and u4, becomes a4 to h4.
    x[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    x[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    x[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    x[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    x[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    x[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    x[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    x[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Residuals go in groups of sixteen, one lane each, and what is left goes to the scalar form: a
// count of 20 makes one group and four scalar dots. Lanes are never added together, so every dot
// keeps its own serial chain.
TARGET_AVX2 void signed_dots_avx2(const float* p, const float* const* residuals, int count, int n,
                                  float* dots) {
    int j = 0;
    for (; j + 16 <= count; j += 16) {
        __m256 h0 = _mm256_setzero_ps(), h1 = _mm256_setzero_ps();
        int l = 0;
        for (; l + 8 <= n; l += 8) {
            __m256 a[8], b[8];
            for (int q = 0; q < 8; q++) {
                a[q] = _mm256_loadu_ps(residuals[j + q] + l);
                b[q] = _mm256_loadu_ps(residuals[j + 8 + q] + l);
            }
            transpose8(a);
            transpose8(b);
            // After the transposes a[c] and b[c] hold column l + c of the sixteen residuals, so
            // ascending c continues the chains in the defining order.
            for (int c = 0; c < 8; c++) {
                const __m256 pb = _mm256_broadcast_ss(p + l + c);
                h0 = _mm256_add_ps(h0, _mm256_mul_ps(pb, a[c]));
                h1 = _mm256_add_ps(h1, _mm256_mul_ps(pb, b[c]));
            }
        }
        // The sums are spilled so that the last n mod 8 columns carry on the same sixteen chains,
        // one float addition at a time.
        alignas(32) float h[16];
        _mm256_store_ps(h, h0);
        _mm256_store_ps(h + 8, h1);
        for (; l < n; l++)
            for (int q = 0; q < 16; q++)
                h[q] = h[q] + p[l] * residuals[j + q][l];
        for (int q = 0; q < 16; q++)
            dots[j + q] = h[q];
    }
    signed_dots_scalar(p, residuals + j, count - j, n, dots + j);
}

// Updates r in place, eight elements at a time, and keeps a group's vector result only if all
// eight lanes pass the grid and range tests.
TARGET_AVX2 void subtract_multiple_avx2(float* r, const float* q, float c, int n, StoreCounts& k) {
    // The product of two 24-bit significands needs at most 48 bits and a double has 53, so
    // widening c and q makes their product exact.
    const __m256d cd = _mm256_set1_pd(double(c));
    const __m256 lo = _mm256_set1_ps(float(lowest_certified));
    int l = 0;
    for (; l + 8 <= n; l += 8) {
        const __m256 rv = _mm256_loadu_ps(r + l), qv = _mm256_loadu_ps(q + l);
        // q c is exact in double: one rounding, as in the extended form.
        const __m256d v0 = _mm256_fnmadd_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(qv)), cd,
                                            _mm256_cvtps_pd(_mm256_castps256_ps128(rv)));
        const __m256d v1 = _mm256_fnmadd_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(qv, 1)), cd,
                                            _mm256_cvtps_pd(_mm256_extractf128_ps(rv, 1)));
        const __m256 f = to_floats(v0, v1);
        const __m256i bad = _mm256_or_si256(grid_bad(v0, v1), _mm256_castps_si256(range_bad(f, lo)));
        alignas(32) float old[8];
        _mm256_store_ps(old, rv);
        // The mask is not in element order, so one bad lane sends the whole group through
        // subtract_element, starting from the old values. Here, unlike in project_column, nothing
        // is stored before the test.
        if (_mm256_testz_si256(bad, bad)) {
            _mm256_storeu_ps(r + l, f);
        } else {
            for (int i = 0; i < 8; i++)
                r[l + i] = subtract_element(old[i], q[l + i], c, k);
        }
        if constexpr (audited)
            for (int i = 0; i < 8; i++)
                audit(k, r[l + i], exact_subtraction(old[i], q[l + i], c));
    }
    subtract_multiple_scalar(r + l, q + l, c, n - l, k);  // the last few, one at a time
}

}  // namespace fast
