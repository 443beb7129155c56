// Fast forms of the storing kernels.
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
//   2^23 |v|) also |t| <= |v| (1 + 2^-40).
//   ours, AVX2: d / s as a double pair: ch = dbl(d / s), d - ch s exact by one
//   FMA (the remainder of a correctly rounded quotient is a double), cl =
//   dbl((d - ch s) / s), so |ch + cl - d / s| <= 2^-106 |d / s|; then
//   v1 = fma(r, ch, w), v = fma(r, cl, v1): Ev <= 2^-53 (|v| + |v1|) + 2^-105 |A|
//   <= 2^-52 |v| (1 + 2^-52) + 2^-105 |A| (|v1| <= |v| (1 + 2^-52) + 2^-53 |A|).
//   E <= 2^-51.99 |v| + 2^-63.99 |A|.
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
//   AVX2, k = 23: E <= (2^-51.99 + 2^-40.99 (1 + 2^-22)) |v| < 4127 u < 2^13 u.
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
#include "kernels/fast_store.h"

#include "kernels/reference.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define FAST_STORE_X86 1
#define TARGET_AVX2 __attribute__((target("avx2,fma")))
#endif

#ifdef ENGRAM_AUDIT_KERNELS
#include <atomic>
#endif

namespace fast {
namespace {

constexpr int panel_rows = 8;                 // rows of a panel: one AVX2 register of floats
constexpr int block_rows = 2 * panel_rows;    // rows a thread keeps in its scratch at a time
constexpr int pattern_chunk = 4096;           // residual maxima kept in scratch at a time

constexpr double lowest_certified = 0x1p-125;
constexpr double highest_certified = 0x1p127;
// The grid test's margin: 2^13 double units (see the top of the file).
constexpr uint64_t grid_offset = (uint64_t{1} << 28) - (uint64_t{1} << 13);
constexpr uint64_t grid_mask = uint64_t{0x7FFF} << 14;  // bits 14..28

struct Counts {
    uint64_t checked = 0;
    uint64_t mismatches = 0;
    uint64_t rechecked = 0;
    uint64_t fallbacks = 0;
};

#ifdef ENGRAM_AUDIT_KERNELS
std::atomic<uint64_t> audit_checked{0}, audit_mismatches{0}, audit_rechecked{0},
    audit_fallbacks{0};

void publish(const Counts& c) {
    audit_checked += c.checked;
    audit_mismatches += c.mismatches;
    audit_rechecked += c.rechecked;
    audit_fallbacks += c.fallbacks;
}
#define AUDIT(counts, value, exact)                                                \
    do {                                                                           \
        const float audit_value = (value), audit_exact = (exact);                 \
        (counts).checked++;                                                        \
        if (std::memcmp(&audit_value, &audit_exact, sizeof(float)) != 0)          \
            (counts).mismatches++;                                                 \
    } while (0)
#else
void publish(const Counts&) {}
#define AUDIT(counts, value, exact) \
    do {                            \
    } while (0)
#endif

uint64_t double_bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// True when a float midpoint may lie within 2^13 double units of v.
bool near_midpoint(double v) { return ((double_bits(v) - grid_offset) & grid_mask) == 0; }

// True when f is in the range where the grid test holds (false for NaN).
bool in_grid_range(float f) {
    const float a = std::fabs(f);
    return a >= float(lowest_certified) && a < float(highest_certified);
}

// The exact scalar test: sets out to float(v) when no float midpoint lies
// within bound of v.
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

float exact_projection(float r, float d, float s, float w) {
    return static_cast<float>(Extended(r) * Extended(d) / Extended(s) + Extended(w));
}

float exact_correlation(float sign, int n, float w) {
    return static_cast<float>(Extended(sign) / Extended(n) + Extended(w));
}

float project_element(float r, float d, double coef, float s, float w, Counts& c) {
    c.rechecked++;
    const double a = double(r) * coef;
    const double v = a + double(w);
    float f;
    if (certify(v, 0x1p-49 * (std::fabs(a) + std::fabs(v)), f))
        return f;
    c.fallbacks++;
    return exact_projection(r, d, s, w);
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

Step correlation_step(int n) {
    Step s;
    s.t = Extended(1) / Extended(n);
    s.high = static_cast<double>(s.t);
    s.low = static_cast<double>(s.t - Extended(s.high));
    s.single = static_cast<float>(s.t);
    s.is_float = Extended(s.single) == s.t;
    return s;
}

float correlate_element(float sign, const Step& t, int n, float w, Counts& c) {
    c.rechecked++;
    const double v = (double(w) + double(sign) * t.high) + double(sign) * t.low;
    float f;
    if (certify(v, 0x1p-49 * std::fabs(v) + 0x1p-100 * t.high, f))
        return f;
    c.fallbacks++;
    return exact_correlation(sign, n, w);
}

float subtract_element(float r, float q, float c, Counts& k) {
    k.rechecked++;
    const double v = double(r) - double(q) * double(c);
    float f;
    if (v == 0.0)  // x = 0 exactly (no underflow in double), signs as in extended
        return static_cast<float>(v);
    if (certify(v, 0x1p-50 * std::fabs(v), f))
        return f;
    k.fallbacks++;
    return static_cast<float>(Extended(r) - Extended(q) * Extended(c));
}

bool cpu_has_avx2_fma() {
#ifdef FAST_STORE_X86
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

// ---------------------------------------------------------------- panels
// A block of 16 rows lives in scratch as two panels; in a panel, element
// (row q, column l) is at [l * 8 + q], so one register holds eight rows at
// one column. Rows past the end of the range are filler: 1.0 with d = 0.

float* align_panel(float* scratch) {
    const uintptr_t a = (reinterpret_cast<uintptr_t>(scratch) + 31) & ~uintptr_t{31};
    return reinterpret_cast<float*>(a);
}

// The second panel starts a little past the first one's end: at exactly 8 n
// floats, the two columns of one step would share their low 12 address bits
// and every load would wait on the other panel's store (4K aliasing).
constexpr size_t panel_gap = 48;

size_t panel_stride(int n) { return panel_rows * size_t(n) + panel_gap; }

float* panel_of(float* panel, int n, int g) { return panel + size_t(g) * panel_stride(n); }
const float* panel_of(const float* panel, int n, int g) { return panel + size_t(g) * panel_stride(n); }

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

// The block as doubles, row q of column l at [l * 16 + q]; filler rows 1.0.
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

// Per pattern and block: each row's difference d, coefficient d / s in
// double and the smallest magnitude the grid test accepts.
struct RowSetup {
    alignas(32) double coef[block_rows];       // dbl(d / s)
    alignas(32) double coef_low[block_rows];   // d / s - coef, rounded (AVX2 path)
    alignas(32) float d[block_rows];
    alignas(32) float lo[block_rows];          // AVX2 path
    alignas(32) float lo_portable[block_rows];
};

// The lowest magnitude the grid test accepts, at least 2^-125. A NaN bound
// gives NaN, which every lane fails; one beyond the float range gives
// infinity, which only an infinite f meets, and the high test stops those
// (the AVX2 path tests the high end whenever the block's bound is 2^126 or
// more, and an rmax |coef| that large makes it so).
float lowest_accepted(double bound) {
    const float lo = static_cast<float>(bound);
    return lo < float(lowest_certified) ? float(lowest_certified) : lo;
}

void setup_projection(const float* sums, const float* p, int kb, int m, float s, float rmax,
                      RowSetup& rs) {
    for (int q = 0; q < block_rows; q++) {
        const float d = q < m ? p[kb + q] - sums[q] : 0.0f;
        rs.d[q] = d;
        const double coef = double(d) / double(s);
        rs.coef[q] = coef;
        // d - coef s is exact (the remainder of a correctly rounded quotient)
        rs.coef_low[q] = std::fma(-coef, double(s), double(d)) / double(s);
        const double most = double(rmax) * std::fabs(coef);  // NaN when not finite
        rs.lo[q] = lowest_accepted(most * 0x1p-23);
        rs.lo_portable[q] = lowest_accepted(most * 0x1p-10);
    }
}

#ifdef ENGRAM_AUDIT_KERNELS
// The differences as the defining loop computes them from the block as it stands.
void audit_differences(const float* panel, int n, const float* p, int kb, int m,
                       const RowSetup& rs, Counts& c) {
    for (int q = 0; q < m; q++) {
        const float* from = panel_of(panel, n, q / panel_rows) + q % panel_rows;
        float sum = 0.0f;
        for (int l = 0; l < n; l++)
            sum = static_cast<float>(Extended(from[size_t(l) * panel_rows]) * Extended(p[l]) +
                                     Extended(sum));
        AUDIT(c, rs.d[q], static_cast<float>(Extended(p[kb + q]) - Extended(sum)));
    }
}
#define AUDIT_DIFFERENCES(...) audit_differences(__VA_ARGS__)
#else
#define AUDIT_DIFFERENCES(...) \
    do {                       \
    } while (0)
#endif

int next_stored(const float* norms, int i, int end) {
    while (i < end && norms[i] == 0.0f)
        i++;
    return i;
}

// ---------------------------------------------------------------- portable path

void row_sums_portable(const float* panel, int n, const float* p, float* sums) {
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
                            const float* rmax, Counts& c) {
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
        AUDIT_DIFFERENCES(panel, n, p, kb, m, rs, c);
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
                    if (row < m)
                        AUDIT(c, f, exact_projection(r[l], rs.d[row], s, w));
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
                              int count, const Step& t, Counts& c) {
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
                    if (row < m)
                        AUDIT(c, f, exact_correlation(sg, n, w));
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

// ---------------------------------------------------------------- AVX2 path
#ifdef FAST_STORE_X86

// The grid test of eight doubles at once: the low 29 bits of a double sit in
// its low 32-bit half, and (bits - offset) mod 2^29 only needs those.
TARGET_AVX2 inline __m256i grid_bad(__m256d v0, __m256d v1) {
    const __m256i low = _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castpd_ps(v0), _mm256_castpd_ps(v1), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i z = _mm256_and_si256(_mm256_sub_epi32(low, _mm256_set1_epi32(int32_t(grid_offset))),
                                       _mm256_set1_epi32(int32_t(grid_mask)));
    return _mm256_cmpeq_epi32(z, _mm256_setzero_si256());
}

TARGET_AVX2 inline __m256 range_bad(__m256 f, __m256 lo) {
    const __m256 a = _mm256_and_ps(f, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
    return _mm256_or_ps(_mm256_cmp_ps(a, lo, _CMP_NGE_UQ),
                        _mm256_cmp_ps(a, _mm256_set1_ps(float(highest_certified)), _CMP_NLT_UQ));
}

TARGET_AVX2 inline __m256 to_floats(__m256d v0, __m256d v1) {
    return _mm256_set_m128(_mm256_cvtpd_ps(v1), _mm256_cvtpd_ps(v0));
}

// The lanes of one column the vector test could not certify: the whole column
// is redone lane by lane (certified again or computed in the extended form).
[[gnu::noinline, gnu::cold]] void fix_projection_column(float* col, const float* old, float r,
                                                         const RowSetup& rs, int first, float s,
                                                         Counts& c) {
    for (int q = 0; q < panel_rows; q++)
        col[q] = project_element(r, rs.d[first + q], rs.coef[first + q], s, old[q], c);
}

#ifdef ENGRAM_AUDIT_KERNELS
void audit_projection_column(const float* col, const float* old, float r, const RowSetup& rs,
                             int first, int m, float s, Counts& c) {
    for (int q = 0; q < panel_rows && first + q < m; q++)
        AUDIT(c, col[q], exact_projection(r, rs.d[first + q], s, old[q]));
}
void audit_correlation_column(const float* col, const float* old, float pk, const float* sign,
                              int first, int m, int n, Counts& c) {
    for (int q = 0; q < panel_rows && first + q < m; q++)
        AUDIT(c, col[q], exact_correlation(sign[q] * pk, n, old[q]));
}
#endif

// One column of one panel: stores the update of the current pattern, sets f
// to it and returns the lanes the grid and range tests could not certify.
// The high end of the range needs no test while the block's bound holds.
template <bool check_high>
TARGET_AVX2 inline __m256i project_column(float* col, __m256 w, __m256d rd, __m256d c0, __m256d c1,
                                          __m256d e0, __m256d e1, __m256 lo, __m256& f) {
    const __m256d v0 = _mm256_fmadd_pd(
        rd, e0, _mm256_fmadd_pd(rd, c0, _mm256_cvtps_pd(_mm256_castps256_ps128(w))));
    const __m256d v1 = _mm256_fmadd_pd(
        rd, e1, _mm256_fmadd_pd(rd, c1, _mm256_cvtps_pd(_mm256_extractf128_ps(w, 1))));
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
TARGET_AVX2 void project_pass(float* panel0, float* panel1, int n, const float* r,
                              const float* next_p, const RowSetup& rs, int m, float s, __m256& h0,
                              __m256& h1, Counts& c) {
    const __m256d c00 = _mm256_load_pd(rs.coef), c01 = _mm256_load_pd(rs.coef + 4);
    const __m256d c10 = _mm256_load_pd(rs.coef + 8), c11 = _mm256_load_pd(rs.coef + 12);
    const __m256d e00 = _mm256_load_pd(rs.coef_low), e01 = _mm256_load_pd(rs.coef_low + 4);
    const __m256d e10 = _mm256_load_pd(rs.coef_low + 8), e11 = _mm256_load_pd(rs.coef_low + 12);
    const __m256 lo0 = _mm256_load_ps(rs.lo), lo1 = _mm256_load_ps(rs.lo + 8);
    h0 = _mm256_setzero_ps();
    h1 = _mm256_setzero_ps();
    for (int l = 0; l < n; l++) {
        const __m256d rd = _mm256_cvtps_pd(_mm_broadcast_ss(r + l));
        const __m256 pb = _mm256_broadcast_ss(next_p + l);
        float* col0 = panel0 + size_t(l) * panel_rows;
        float* col1 = panel1 + size_t(l) * panel_rows;
        const __m256 w0 = _mm256_load_ps(col0), w1 = _mm256_load_ps(col1);
        __m256 f0, f1;
        const __m256i bad =
            _mm256_or_si256(project_column<check_high>(col0, w0, rd, c00, c01, e00, e01, lo0, f0),
                            project_column<check_high>(col1, w1, rd, c10, c11, e10, e11, lo1, f1));
#ifdef ENGRAM_AUDIT_KERNELS
        alignas(32) float old0[panel_rows], old1[panel_rows];
        _mm256_store_ps(old0, w0);
        _mm256_store_ps(old1, w1);
        if (!_mm256_testz_si256(bad, bad)) {
            fix_projection_column(col0, old0, r[l], rs, 0, s, c);
            fix_projection_column(col1, old1, r[l], rs, panel_rows, s, c);
            f0 = _mm256_load_ps(col0);
            f1 = _mm256_load_ps(col1);
        }
        audit_projection_column(col0, old0, r[l], rs, 0, m, s, c);
        audit_projection_column(col1, old1, r[l], rs, panel_rows, m, s, c);
#else
        (void)m;
        if (!_mm256_testz_si256(bad, bad)) [[unlikely]] {
            alignas(32) float old0[panel_rows], old1[panel_rows];
            _mm256_store_ps(old0, w0);
            _mm256_store_ps(old1, w1);
            fix_projection_column(col0, old0, r[l], rs, 0, s, c);
            fix_projection_column(col1, old1, r[l], rs, panel_rows, s, c);
            f0 = _mm256_load_ps(col0);
            f1 = _mm256_load_ps(col1);
        }
#endif
        h0 = _mm256_add_ps(h0, _mm256_mul_ps(f0, pb));
        h1 = _mm256_add_ps(h1, _mm256_mul_ps(f1, pb));
    }
}

// The largest magnitude in the block; NaN when it holds a NaN.
TARGET_AVX2 double block_magnitude(const float* panel, int n) {
    const __m256 mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 m = _mm256_setzero_ps(), nan = _mm256_setzero_ps();
    for (int g = 0; g < 2; g++) {
        const float* from = panel_of(panel, n, g);
        for (size_t e = 0; e < size_t(panel_rows) * size_t(n); e += 8) {
            const __m256 a = _mm256_and_ps(_mm256_load_ps(from + e), mask);
            m = _mm256_max_ps(a, m);
            nan = _mm256_or_ps(nan, _mm256_cmp_ps(a, a, _CMP_UNORD_Q));
        }
    }
    if (!_mm256_testz_ps(nan, nan))
        return NAN;
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, m);
    float best = 0.0f;
    for (float v : lanes)
        best = v > best ? v : best;
    return best;
}

TARGET_AVX2 void row_sums_avx2(const float* panel, int n, const float* p, __m256& h0, __m256& h1) {
    const float* p0 = panel;
    const float* p1 = panel_of(panel, n, 1);
    h0 = _mm256_setzero_ps();
    h1 = _mm256_setzero_ps();
    for (int l = 0; l < n; l++) {
        const __m256 pb = _mm256_broadcast_ss(p + l);
        h0 = _mm256_add_ps(h0, _mm256_mul_ps(_mm256_load_ps(p0 + size_t(l) * panel_rows), pb));
        h1 = _mm256_add_ps(h1, _mm256_mul_ps(_mm256_load_ps(p1 + size_t(l) * panel_rows), pb));
    }
}

TARGET_AVX2 float max_magnitude_avx2(const float* r, int n) {
    const __m256 mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 m = _mm256_setzero_ps();
    int l = 0;
    for (; l + 8 <= n; l += 8)  // a NaN element leaves the maximum alone
        m = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(r + l), mask), m);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, m);
    float best = 0.0f;
    for (float v : lanes)
        best = v > best ? v : best;
    for (; l < n; l++) {
        const float a = std::fabs(r[l]);
        best = a > best ? a : best;
    }
    return best;
}

TARGET_AVX2 void project_block_avx2(float* panel, int n, int m, int kb,
                                    const float* const* vectors, const float* const* residuals,
                                    const float* norms, int c0, int c1, const float* rmax,
                                    Counts& c) {
    int i = next_stored(norms, c0, c1);
    if (i == c1)
        return;
    float* panel1 = panel_of(panel, n, 1);
    __m256 h0, h1;
    row_sums_avx2(panel, n, vectors[i], h0, h1);
    // A bound on every weight of the block: an update moves a weight by at
    // most rmax |coef| (1 + 2^-52), and the stored float adds 2^-24 of it.
    double bound = block_magnitude(panel, n);
    while (i < c1) {
        const int j = next_stored(norms, i + 1, c1);
        const float* p = vectors[i];
        const float* r = residuals[i];
        const float s = norms[i];
        const float* next_p = j < c1 ? vectors[j] : p;
        alignas(32) float sums[block_rows];
        _mm256_store_ps(sums, h0);
        _mm256_store_ps(sums + panel_rows, h1);
        RowSetup rs;
        setup_projection(sums, p, kb, m, s, rmax[i - c0], rs);
        AUDIT_DIFFERENCES(panel, n, p, kb, m, rs, c);
        double step = 0.0;
        for (int q = 0; q < block_rows; q++)
            step = std::fmax(step, double(rmax[i - c0]) * std::fabs(rs.coef[q]));
        bound = (bound + step) * (1 + 0x1p-20);  // NaN stays NaN
        if (bound < 0x1p126)
            project_pass<false>(panel, panel1, n, r, next_p, rs, m, s, h0, h1, c);
        else
            project_pass<true>(panel, panel1, n, r, next_p, rs, m, s, h0, h1, c);
        i = j;
    }
}

// Correlation when t is a float: w + (+-t) is a sum of two floats, and
// float addition gives the defining bits.
TARGET_AVX2 void correlate_block_avx2(float* panel, int n, int m, int kb,
                                      const float* const* vectors, int count, const Step& t,
                                      Counts& c) {
    float* panel1 = panel_of(panel, n, 1);
    for (int i = 0; i < count; i++) {
        const float* p = vectors[i];
        alignas(32) float sign[block_rows];
        for (int q = 0; q < block_rows; q++)
            sign[q] = q < m ? p[kb + q] : 0.0f;
        const __m256 tj0 = _mm256_mul_ps(_mm256_load_ps(sign), _mm256_set1_ps(t.single));
        const __m256 tj1 = _mm256_mul_ps(_mm256_load_ps(sign + 8), _mm256_set1_ps(t.single));
        for (int l = 0; l < n; l++) {
            const __m256 pb = _mm256_broadcast_ss(p + l);
            float* col0 = panel + size_t(l) * panel_rows;
            float* col1 = panel1 + size_t(l) * panel_rows;
#ifdef ENGRAM_AUDIT_KERNELS
            alignas(32) float old0[panel_rows], old1[panel_rows];
            _mm256_store_ps(old0, _mm256_load_ps(col0));
            _mm256_store_ps(old1, _mm256_load_ps(col1));
#endif
            _mm256_store_ps(col0, _mm256_add_ps(_mm256_load_ps(col0), _mm256_mul_ps(pb, tj0)));
            _mm256_store_ps(col1, _mm256_add_ps(_mm256_load_ps(col1), _mm256_mul_ps(pb, tj1)));
#ifdef ENGRAM_AUDIT_KERNELS
            audit_correlation_column(col0, old0, p[l], sign, 0, m, n, c);
            audit_correlation_column(col1, old1, p[l], sign + 8, 8, m, n, c);
#else
            (void)c;
#endif
        }
    }
}

// Correlation when t is not a float, on a block held as doubles (each an
// exact float). Rounding a certified v to the float grid needs no conversion:
// with b = bits(v) + 2^28 + 2^13, clearing the low 29 bits of b rounds v to
// nearest (the extra 2^13 cannot carry past bit 28 unless the low 29 bits of
// b are below 2^13, and then the lane fails the grid test below); ties cannot
// occur in a certified lane, and a carry into the exponent gives the next
// power of two, as it should. The same b gives the grid test: bits(v) is
// within 2^13 of a midpoint exactly when bits 14..28 of b are all zero.
// The values stay in the float normal range (see the top of the file).
constexpr int64_t grid_round = (int64_t{1} << 28) + (int64_t{1} << 13);

TARGET_AVX2 inline __m256i grid_biased(__m256d v) {
    return _mm256_add_epi64(_mm256_castpd_si256(v), _mm256_set1_epi64x(grid_round));
}

TARGET_AVX2 inline __m256d to_float_grid(__m256i b) {
    return _mm256_castsi256_pd(_mm256_and_si256(b, _mm256_set1_epi64x(~((int64_t{1} << 29) - 1))));
}

// Lanes of b0, b1 whose bits 14..28 are all zero.
TARGET_AVX2 inline __m256i grid_bad_biased(__m256i b0, __m256i b1) {
    const __m256i low = _mm256_castps_si256(_mm256_shuffle_ps(
        _mm256_castsi256_ps(b0), _mm256_castsi256_ps(b1), _MM_SHUFFLE(2, 0, 2, 0)));
    return _mm256_cmpeq_epi32(_mm256_and_si256(low, _mm256_set1_epi32(int32_t(grid_mask))),
                              _mm256_setzero_si256());
}

[[gnu::noinline, gnu::cold]] void fix_wide_column(double* col, const double* old, float pk,
                                                   const float* sign, const Step& t, int n,
                                                   Counts& c) {
    for (int q = 0; q < block_rows; q++)
        col[q] = correlate_element(sign[q] * pk, t, n, float(old[q]), c);
}

TARGET_AVX2 void correlate_block_wide(double* panel, int n, int m, const float* const* vectors,
                                      int count, int kb, const Step& t, Counts& c) {
    for (int i = 0; i < count; i++) {
        const float* p = vectors[i];
        alignas(32) float sign[block_rows];
        alignas(32) double th[block_rows], tl[block_rows];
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
            __m256d w[4];
            __m256i b[4];
            for (int k = 0; k < 4; k++) {
                w[k] = _mm256_load_pd(col + 4 * k);
                b[k] = grid_biased(_mm256_fmadd_pd(pk, lo[k], _mm256_fmadd_pd(pk, h[k], w[k])));
                _mm256_store_pd(col + 4 * k, to_float_grid(b[k]));
            }
            const __m256i bad =
                _mm256_or_si256(grid_bad_biased(b[0], b[1]), grid_bad_biased(b[2], b[3]));
#ifdef ENGRAM_AUDIT_KERNELS
            alignas(32) double old[block_rows];
            for (int k = 0; k < 4; k++)
                _mm256_store_pd(old + 4 * k, w[k]);
            if (!_mm256_testz_si256(bad, bad))
                fix_wide_column(col, old, p[l], sign, t, n, c);
            for (int q = 0; q < m; q++)
                AUDIT(c, float(col[q]), exact_correlation(sign[q] * p[l], n, float(old[q])));
#else
            if (!_mm256_testz_si256(bad, bad)) [[unlikely]] {
                alignas(32) double old[block_rows];
                for (int k = 0; k < 4; k++)
                    _mm256_store_pd(old + 4 * k, w[k]);
                fix_wide_column(col, old, p[l], sign, t, n, c);
            }
#endif
        }
    }
}

// Sixteen running sums (two registers of eight residuals), eight columns at a
// time: each residual's eight floats are transposed so that a register holds
// one column of eight residuals, then added in ascending l.
TARGET_AVX2 inline void transpose8(__m256 (&x)[8]) {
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
    x[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    x[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    x[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    x[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    x[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    x[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    x[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    x[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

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
            for (int c = 0; c < 8; c++) {
                const __m256 pb = _mm256_broadcast_ss(p + l + c);
                h0 = _mm256_add_ps(h0, _mm256_mul_ps(pb, a[c]));
                h1 = _mm256_add_ps(h1, _mm256_mul_ps(pb, b[c]));
            }
        }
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

void subtract_multiple_scalar(float* r, const float* q, float c, int n, Counts& k);

TARGET_AVX2 void subtract_multiple_avx2(float* r, const float* q, float c, int n, Counts& k) {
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
        const __m256i bad = _mm256_or_si256(grid_bad(v0, v1),
                                            _mm256_castps_si256(range_bad(f, lo)));
#ifdef ENGRAM_AUDIT_KERNELS
        alignas(32) float old[8];
        _mm256_store_ps(old, rv);
#endif
        if (_mm256_testz_si256(bad, bad)) {
            _mm256_storeu_ps(r + l, f);
        } else {
            for (int i = 0; i < 8; i++)
                r[l + i] = subtract_element(r[l + i], q[l + i], c, k);
        }
#ifdef ENGRAM_AUDIT_KERNELS
        for (int i = 0; i < 8; i++)
            AUDIT(k, r[l + i],
                  static_cast<float>(Extended(old[i]) - Extended(q[l + i]) * Extended(c)));
#endif
    }
    subtract_multiple_scalar(r + l, q + l, c, n - l, k);  // the last few, one at a time
}

#endif  // FAST_STORE_X86

// ---------------------------------------------------------------- drivers

void project_range(float* W, int n, const float* const* vectors, const float* const* residuals,
                   const float* norms, int count, int k0, int k1, float* scratch, bool avx2) {
    if (k0 >= k1 || count <= 0)
        return;
    float* panel = align_panel(scratch);
    float* rmax = panel + 2 * panel_stride(n);
    Counts c;
    for (int c0 = 0; c0 < count; c0 += pattern_chunk) {
        const int c1 = count - c0 < pattern_chunk ? count : c0 + pattern_chunk;
        for (int i = c0; i < c1; i++) {
            rmax[i - c0] = 0.0f;
            if (norms[i] != 0.0f) {
#ifdef FAST_STORE_X86
                rmax[i - c0] = avx2 ? max_magnitude_avx2(residuals[i], n)
                                    : max_magnitude_portable(residuals[i], n);
#else
                rmax[i - c0] = max_magnitude_portable(residuals[i], n);
#endif
            }
        }
        for (int kb = k0; kb < k1; kb += block_rows) {
            const int m = k1 - kb < block_rows ? k1 - kb : block_rows;
            load_panels(panel, W, n, kb, m);
#ifdef FAST_STORE_X86
            if (avx2)
                project_block_avx2(panel, n, m, kb, vectors, residuals, norms, c0, c1, rmax, c);
            else
#endif
                project_block_portable(panel, n, m, kb, vectors, residuals, norms, c0, c1, rmax,
                                       c);
            store_panels(panel, W, n, kb, m);
        }
    }
    publish(c);
}

void correlate_range(float* W, int n, const float* const* vectors, int count, int k0, int k1,
                     float* scratch, bool avx2) {
    if (k0 >= k1 || count <= 0)
        return;
    float* panel = align_panel(scratch);
    const Step t = correlation_step(n);
    Counts c;
    for (int kb = k0; kb < k1; kb += block_rows) {
        const int m = k1 - kb < block_rows ? k1 - kb : block_rows;
#ifdef FAST_STORE_X86
        if (avx2 && !t.is_float && bounded_rows(W, n, kb, m)) {
            double* wide = reinterpret_cast<double*>(panel);
            load_wide(wide, W, n, kb, m);
            correlate_block_wide(wide, n, m, vectors, count, kb, t, c);
            store_wide(wide, W, n, kb, m);
            continue;
        }
#endif
        load_panels(panel, W, n, kb, m);
#ifdef FAST_STORE_X86
        if (avx2 && t.is_float)
            correlate_block_avx2(panel, n, m, kb, vectors, count, t, c);
        else
#endif
            correlate_block_portable(panel, n, m, kb, vectors, count, t, c);
        store_panels(panel, W, n, kb, m);
    }
    publish(c);
}

void subtract_multiple_scalar(float* r, const float* q, float c, int n, Counts& k) {
    for (int l = 0; l < n; l++) {
        const float old = r[l];
        const double v = double(old) - double(q[l]) * double(c);
        const float f = static_cast<float>(v);
        r[l] = !near_midpoint(v) && in_grid_range(f) ? f : subtract_element(old, q[l], c, k);
        AUDIT(k, r[l], static_cast<float>(Extended(old) - Extended(q[l]) * Extended(c)));
    }
}

}  // namespace

float signed_dot(const float* p, const float* r, int n) {
    float s = 0.0f;
    for (int l = 0; l < n; l++)
        s = s + p[l] * r[l];
    return s;
}

void signed_dots(const float* p, const float* const* residuals, int count, int n, float* dots) {
#ifdef FAST_STORE_X86
    if (cpu_has_avx2_fma()) {
        signed_dots_avx2(p, residuals, count, n, dots);
        return;
    }
#endif
    signed_dots_scalar(p, residuals, count, n, dots);
}

void signed_dots_portable(const float* p, const float* const* residuals, int count, int n,
                          float* dots) {
    signed_dots_scalar(p, residuals, count, n, dots);
}

void subtract_multiple(float* r, const float* q, float c, int n) {
    Counts k;
#ifdef FAST_STORE_X86
    if (cpu_has_avx2_fma())
        subtract_multiple_avx2(r, q, c, n, k);
    else
#endif
        subtract_multiple_scalar(r, q, c, n, k);
    publish(k);
}

void subtract_multiple_portable(float* r, const float* q, float c, int n) {
    Counts k;
    subtract_multiple_scalar(r, q, c, n, k);
    publish(k);
}

// A serial chain of n terms once per pattern: the defining form costs little here.
float sum_of_squares(const float* r, int n) {
    return reference::sum_of_squares(r, n);
}

void project_rows(float* W, int n, const float* const* vectors, const float* const* residuals,
                  const float* norms, int count, int k0, int k1, float* scratch) {
    project_range(W, n, vectors, residuals, norms, count, k0, k1, scratch, cpu_has_avx2_fma());
}

void project_rows_portable(float* W, int n, const float* const* vectors,
                           const float* const* residuals, const float* norms, int count, int k0,
                           int k1, float* scratch) {
    project_range(W, n, vectors, residuals, norms, count, k0, k1, scratch, false);
}

void correlate_rows(float* W, int n, const float* const* vectors, int count, int k0, int k1,
                    float* scratch) {
    correlate_range(W, n, vectors, count, k0, k1, scratch, cpu_has_avx2_fma());
}

void correlate_rows_portable(float* W, int n, const float* const* vectors, int count, int k0,
                             int k1, float* scratch) {
    correlate_range(W, n, vectors, count, k0, k1, scratch, false);
}

size_t store_scratch_floats(int n) {
    // correlation may hold its block as doubles: twice the floats
    return 2 * size_t(block_rows) * size_t(n) + 2 * panel_gap + pattern_chunk + 8;
}

#ifdef ENGRAM_AUDIT_KERNELS
AuditCounts audit_counts() {
    return {audit_checked.load(), audit_mismatches.load(), audit_rechecked.load(),
            audit_fallbacks.load()};
}

void reset_audit_counts() {
    audit_checked = 0;
    audit_mismatches = 0;
    audit_rechecked = 0;
    audit_fallbacks = 0;
}
#endif

}  // namespace fast
