// The certificate of the fast storing kernels: why an update computed in
// double gives the defining loops' float, the tests that prove it lane by
// lane, and the fallbacks where they cannot. Every path (portable, AVX2,
// AVX-512) includes this and certifies with it.
//
// Why the fast forms give the defining loops' bits
// ------------------------------------------------
// Sums. Every running sum of storing adds a product with a factor +1 or -1
// (W[k][l] * p[l], p[l] * r[l]): the product is exact and the term is a
// sum of two floats. Rounded to the 64-bit extended significand and then to
// float it equals the sum rounded once to float (64 >= 2 * 24 + 2), which is
// what float addition gives. The same holds for d = p[k] - sum. (The
// patterns' elements are +1 and -1; nothing here holds for other factors.)
//
// Updates. Each update stores float(X) for an extended expression X whose
// exact value we call x. The reference value is R = float(t), t the extended
// result. We compute a double v near x and use float(v) only when no float
// rounding midpoint can lie between v, x and t:
//
//   if |v - x| <= Ev and |t - x| <= Et, and no midpoint of the float grid
//   lies within E = Ev + Et of v, then v, x and t lie strictly between the
//   same two neighbouring midpoints, so float(v) = float(x) = float(t) = R.
//
// Projection, x = r d / s + w with A = r d / s (r, d, s, w floats, s > 0):
//   reference: r d is exact in extended (48 bits); t1 = ext(A) has
//   |t1 - A| <= 2^-64 |A|; t = ext(t1 + w) has |t - (t1 + w)| <= 2^-64 |t|;
//   so Et <= 2^-64 (|A| + |t|); under the magnitude test below (|A| at most
//   2^23 |v|) also |t| <= |v| (1 + 2^-40). Under cancellation (|A| >> |x|)
//   Et is far above a double unit of x: t can land on the other side of a
//   midpoint that lies within 2^-64 |A| of x, where float(v) would not, and
//   only the margin of the grid test keeps such lanes from float(v)
//   (tests/kernels/store_certificate_test.cpp builds them).
//   ours, FMA paths (AVX2, AVX-512): d / s as a double pair: ch = dbl(d / s),
//   d - ch s exact by one FMA (the remainder of a correctly rounded quotient
//   is a double), cl = dbl((d - ch s) / s), so |ch + cl - d / s| <= 2^-106
//   |d / s|; then v1 = fma(r, ch, w), v = fma(r, cl, v1):
//   Ev <= 2^-53 (|v| + |v1|) + 2^-105 |A| <= 2^-52 |v| (1 + 2^-52) + 2^-105 |A|
//   (|v1| <= |v| (1 + 2^-52) + 2^-53 |A|). E <= 2^-51.99 |v| + 2^-63.99 |A|.
//   ours, portable (no FMA): coef = dbl(d / s), v = dbl(dbl(r coef) + w):
//   Ev <= 2^-53 (2.01 |A| + |v|), E <= 2^-51 (|A| + |v|) (this one needs no
//   magnitude test: 2^-64 |t| <= 2^-64 |v| (1 + 2^-50) + 2^-114 |A|).
// Correlation, x = w + s t with s = +-1 and t = ext(1 / n) (the reference's
// quotient +-1 / n is exactly +-t), reference t' = ext(x): Et <= 2^-64 |t'|.
// When t is a float, x is a sum of two floats and float addition rounds it as
// the extended sum and then float do (as for the sums): no certification is
// needed. Otherwise th = dbl(t), tl = t - th (exact, |tl| <= 2^-53 t),
// y = dbl(w + s th), v = dbl(y + s tl) (the products by s are exact, so FMA
// and plain forms agree). If w + s th is inexact then w and -s th are not of
// one sign within a factor 2 of each other (Sterbenz), so |w + s th| >= th / 2
// (w and s th of one sign: >= th; |w| > 2 th: > th; |w| < th / 2: > th / 2)
// and |v| >= th / 2 - |tl|; then |y| <= |v| (1 + 2^-50) and
// Ev <= 2^-53 (|y| + |v|) <= 2^-52 |v| (1 + 2^-50). If it is exact,
// Ev <= 2^-53 |v|. Either way E <= 2^-51.9 |v|, relative to v alone.
// Also v != 0 (v = 0 needs y = -s tl, so y exact and x = 0, so t = |w| would
// be a float), and |x| is large: with t in [2^e, 2^(e+1)), either |w| is not
// within a factor 2 of t and |x| > t / 2, or w's unit (2^(e-24) or more) is a
// multiple of t's last unit 2^(e-63) and x a nonzero multiple of 2^(e-63). As
// e >= -31 for any int n (-14 for n below 2^14), |x| >= 2^-94 and v, within
// 2^-51 |v| of x, is far above 2^-125. With the block's weights below 2^100
// (checked once per block; each pattern moves them by at most t <= 1/3) v
// stays in the float normal range and no range test is needed per element.
// Residual update, x = r - q c: q c is exact in double and extended, one
// rounding each: E <= 2^-52.9 |v|.
//
// The grid test. For |float(v)| in [2^-125, 2^127) (float normal range, far
// from overflow; v itself may lie just below a power of two that f rounds up
// to, but |v| > 2^-126 all the same), v's binade [2^e, 2^(e+1)) holds float
// points every 2^29 double units u = 2^(e-52), midpoints at low 29
// significand bits = 2^28, and the midpoint below 2^e is 2^27 u or more away.
// So when the low 29 bits lie outside [2^28 - 2^13, 2^28 + 2^13), the nearest
// midpoint is at least 2^13 u away (one subtract, one mask, one compare per
// lane), and u > 2^-53 |v|.
//   projection: each row lane also requires |float(v)| >= lo = 2^-k rmax
//   |coef|, rmax the residual's largest magnitude, so that (the roundings of
//   lo, of rmax |coef| and of float(v) allowed for) |A| <= 2^k |v| (1 + 2^-22).
//   FMA paths, k = 23: E <= (2^-51.99 + 2^-40.99 (1 + 2^-22)) |v| < 4127 u < 2^13 u.
//   portable, k = 10: E <= 2^-51 (2^10 (1 + 2^-22) + 1) |v| < 4101 u < 2^13 u.
//   correlation and residuals: E <= 2^-51.9 |v| < 3 u.
// Lanes that fail go to an exact scalar test: with f = float(v), h = half
// the spacing below |f| (the smaller of the two half spacings around f,
// exact in double) and |v - f| exact (Sterbenz), |v - f| + E' < h proves no
// midpoint within E' of v on either side; E' = 4 E or more covers the
// rounding of the test itself. The projection's scalar test recomputes v in
// the portable form and takes E' = 2^-49 (|dbl(r coef)| + |v|), four times
// the portable E with no magnitude test; correlation 2^-49 |v| (+ 2^-100 th),
// residuals 2^-50 |v|.
// Whatever fails both is computed in the defining extended form, as are
// zero, tiny, subnormal, huge and non-finite values.
//
// Rounding on the grid. Where v is held as a double that will be stored as a
// double again (correlation's wide block), a certified v is rounded to float
// without a conversion: with b = bits(v) + 2^28 + 2^13, clearing the low 29
// bits of b rounds v to nearest (the extra 2^13 cannot carry past bit 28
// unless the low 29 bits of b are below 2^13, and then the lane fails the
// grid test); ties cannot occur in a certified lane, and a carry into the
// exponent gives the next power of two, as it should. The same b gives the
// grid test: bits(v) is within 2^13 of a midpoint exactly when bits 14..28
// of b are all zero.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/store_audit.h"
#include "numeric.h"

namespace fast {

constexpr double lowest_certified = 0x1p-125;
constexpr double highest_certified = 0x1p127;
// The grid test's margin: 2^13 double units on either side of a midpoint.
constexpr int grid_margin_bits = 13;
constexpr uint64_t grid_offset = (uint64_t{1} << 28) - (uint64_t{1} << grid_margin_bits);
constexpr uint64_t grid_mask = ((uint64_t{1} << 29) - 1) & ~((uint64_t{1} << (grid_margin_bits + 1)) - 1);
constexpr uint64_t grid_round = (uint64_t{1} << 28) + (uint64_t{1} << grid_margin_bits);
constexpr uint64_t float_grid = ~((uint64_t{1} << 29) - 1);  // clears the bits below the float grid
// The magnitude test: |A| at most 2^k |v|, for the FMA paths and the portable one.
constexpr double fma_magnitude = 0x1p-23;
constexpr double portable_magnitude = 0x1p-10;

inline uint64_t double_bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// True when a float midpoint may lie within 2^13 double units of v.
inline bool near_midpoint(double v) {
    return ((double_bits(v) - grid_offset) & grid_mask) == 0;
}

// True when f is in the range where the grid test holds (false for NaN).
inline bool in_grid_range(float f) {
    const float a = std::fabs(f);
    return a >= float(lowest_certified) && a < float(highest_certified);
}

// The exact scalar test: sets out to float(v) when no float midpoint lies
// within bound of v.
bool certify(double v, double bound, float& out);

// The defining forms of one update.
inline float exact_projection(float r, float d, float s, float w) {
    return static_cast<float>(Extended(r) * Extended(d) / Extended(s) + Extended(w));
}
inline float exact_correlation(float sign, int n, float w) {
    return static_cast<float>(Extended(sign) / Extended(n) + Extended(w));
}
inline float exact_subtraction(float r, float q, float c) {
    return static_cast<float>(Extended(r) - Extended(q) * Extended(c));
}

// The audit build's check of one stored element against its defining form:
// the same bits, or NaNs that differ in their sign alone. Only x86's float
// operations make negative default NaNs as the x87 does; elsewhere the float
// steps make positive ones, and where NaNs of both signs meet the forms may
// pass on either. Every NaN is printed alike.
inline void audit(StoreCounts& counts, float value, float exact) {
    counts.checked++;
    uint32_t a, b;
    std::memcpy(&a, &value, sizeof a);
    std::memcpy(&b, &exact, sizeof b);
    if (a != b && !(value != value && (a ^ b) == 0x80000000u))
        counts.mismatches++;
}

// The end of a kernel call: its counts join the audit build's totals.
inline void publish(const StoreCounts& counts) {
    if constexpr (audited)
        publish_counts(counts);
}

// The quotient of correlation recording: t = 1 / n in the extended type,
// split into a double and the (exact) double rest.
struct Step {
    Extended t;
    double high;
    double low;
    float single;
    bool is_float;  // t is a float: updates are exact float additions
};
Step correlation_step(int n);

// Lanes the vector tests could not certify, one at a time: the scalar test,
// else the defining form.
float project_element(float r, float d, double coef, float s, float w, StoreCounts& c);
float correlate_element(float sign, const Step& t, int n, float w, StoreCounts& c);
float subtract_element(float r, float q, float c, StoreCounts& k);

// r[l] = r[l] - q[l] * c one element at a time, certified.
void subtract_multiple_scalar(float* r, const float* q, float c, int n, StoreCounts& k);

constexpr int block_rows = 16;   // rows a thread keeps in its scratch at a time
constexpr int column_lanes = 8;  // rows of a block at one column a fix-up redoes

struct RowSetup;

// The fix-ups of the vector paths, one copy for all of them and for the audit
// build. col holds lanes [first, first + 8) of one column after the vector
// update, old the weights before it: every lane is redone, certified again
// or computed in the defining form.
[[gnu::noinline, gnu::cold]] void fix_projection_lanes(float* col, const float* old, float r,
                                                       const RowSetup& rs, int first, float s,
                                                       StoreCounts& c);
// The same for the 16 lanes of one column of correlation's wide block, where
// sign[q] * pk is the sign of lane q's update.
[[gnu::noinline, gnu::cold]] void fix_wide_lanes(double* col, const double* old, float pk, const float* sign,
                                                 const Step& t, int n, StoreCounts& c);
// Audit build: the lanes of [first, first + 8) below m against the defining form.
void audit_projection_lanes(const float* col, const float* old, float r, const RowSetup& rs, int first, int m,
                            float s, StoreCounts& c);
void audit_correlation_lanes(const float* col, const float* old, float pk, const float* sign, int first,
                             int m, int n, StoreCounts& c);
void audit_wide_lanes(const double* col, const double* old, float pk, const float* sign, int m, int n,
                      StoreCounts& c);

// Per pattern and block: each row's difference d, coefficient d / s in
// double and the smallest magnitude the grid test accepts.
struct RowSetup {
    alignas(64) double coef[block_rows];      // dbl(d / s)
    alignas(64) double coef_low[block_rows];  // d / s - coef, rounded (FMA paths)
    alignas(64) float d[block_rows];
    alignas(64) float lo[block_rows];  // FMA paths
    alignas(64) float lo_portable[block_rows];
};

// The setup of the m rows from kb on for pattern p of squared norm s, rmax
// its residual's largest magnitude; sums are the rows' sums with p.
void setup_projection(const float* sums, const float* p, int kb, int m, float s, float rmax, RowSetup& rs);

}  // namespace fast
