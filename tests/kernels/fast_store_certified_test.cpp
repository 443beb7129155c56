// The fast storing kernels against the defining loops, bit for bit, on
// random and adversarial pattern sets, row ranges and thread counts. In the
// audit build every element the fast kernels store is also recomputed
// inside them, and the tests require zero mismatches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernels/fast_store.h"
#include "kernels/reference.h"
#include "kernels/store_audit.h"
#include "parallel.h"

namespace {

using Rng = std::mt19937_64;

// A pattern table as storing sees it: vectors, residuals, squared norms.
struct Set {
    int n = 0;
    std::vector<std::vector<float>> vectors, residuals;
    std::vector<float> norms;
    std::vector<const float*> vector_ptrs, residual_ptrs;
    int count() const { return int(vectors.size()); }
    void point() {
        vector_ptrs.clear();
        residual_ptrs.clear();
        for (auto& v : vectors)
            vector_ptrs.push_back(v.data());
        for (auto& r : residuals)
            residual_ptrs.push_back(r.data());
    }
};

enum class Kind { random, adversarial };

// Random patterns, or a mix of duplicates, negations, near copies and
// cell-wise majorities of earlier patterns (with more patterns than units
// this also gives residuals that are rounding noise, squared norms ~1e-12).
std::vector<std::vector<float>> make_vectors(int n, int count, Kind kind, uint64_t seed,
                                             bool bias = false) {
    Rng rng(seed);
    auto coin = [&] { return (rng() & 1) ? 1.0f : -1.0f; };
    std::vector<std::vector<float>> v(size_t(count), std::vector<float>(static_cast<size_t>(n)));
    for (int i = 0; i < count; i++) {
        const int choice = (kind == Kind::random || i < 2) ? 0 : int(rng() % 6);
        auto& p = v[size_t(i)];
        const auto& a = v[rng() % size_t(std::max(i, 1))];
        const auto& b = v[rng() % size_t(std::max(i, 1))];
        const auto& c = v[rng() % size_t(std::max(i, 1))];
        for (int l = 0; l < n; l++) {
            switch (choice) {
            case 0: case 5: p[size_t(l)] = coin(); break;
            case 1: p[size_t(l)] = a[size_t(l)]; break;
            case 2: p[size_t(l)] = -a[size_t(l)]; break;
            case 3: p[size_t(l)] = a[size_t(l)]; break;
            case 4: p[size_t(l)] = a[size_t(l)] + b[size_t(l)] + c[size_t(l)] > 0 ? 1.0f : -1.0f; break;
            }
        }
        if (choice == 3)
            for (int f = 1 + int(rng() % 3); f > 0; f--)
                p[rng() % size_t(n)] *= -1.0f;
        if (bias)
            p[size_t(n - 1)] = 1.0f;
    }
    return v;
}

// Residuals and squared norms by classical Gram-Schmidt, the way storing
// takes them: with the fast pieces when fast is set, else the defining ones.
void make_residuals(Set& s, bool fast_pieces) {
    const int n = s.n;
    s.residuals.assign(s.vectors.size(), std::vector<float>(static_cast<size_t>(n)));
    s.norms.assign(s.vectors.size(), 0.0f);
    for (int i = 0; i < s.count(); i++) {
        float* r = s.residuals[size_t(i)].data();
        const float* p = s.vectors[size_t(i)].data();
        std::memcpy(r, p, sizeof(float) * size_t(n));
        std::vector<const float*> earlier;
        for (int j = 0; j < i; j++)
            earlier.push_back(s.residuals[size_t(j)].data());
        std::vector<float> dots(static_cast<size_t>(i));
        if (fast_pieces && i % 2)  // all dots at once for odd i, single ones for even i
            fast::signed_dots(p, earlier.data(), i, n, dots.data());
        else if (fast_pieces)
            for (int j = 0; j < i; j++)
                dots[size_t(j)] = fast::signed_dot(p, earlier[size_t(j)], n);
        for (int j = 0; j < i; j++) {
            if (s.norms[size_t(j)] == 0.0f)
                continue;
            const float* rj = s.residuals[size_t(j)].data();
            const float dot = fast_pieces ? dots[size_t(j)] : reference::signed_dot(p, rj, n);
            const float c = static_cast<float>(Extended(dot) / Extended(s.norms[size_t(j)]));
            if (fast_pieces)
                fast::subtract_multiple(r, rj, c, n);
            else
                reference::subtract_multiple(r, rj, c, n);
        }
        s.norms[size_t(i)] = fast_pieces ? fast::sum_of_squares(r, n) : reference::sum_of_squares(r, n);
    }
    s.point();
}

Set make_set(int n, int count, Kind kind, uint64_t seed, bool bias = false) {
    Set s;
    s.n = n;
    s.vectors = make_vectors(n, count, kind, seed, bias);
    make_residuals(s, false);
    return s;
}

enum class Path { dispatch, portable };

void fast_project(std::vector<float>& W, const Set& s, int threads, int block, Path path, int k0,
                  int k1) {
    std::vector<std::vector<float>> scratch(size_t(threads),
                                            std::vector<float>(fast::store_scratch_floats(s.n)));
    run_row_blocks(threads, k1 - k0, block, [&](int a, int b, int worker) {
        auto kernel = path == Path::portable ? fast::project_rows_portable : fast::project_rows;
        kernel(W.data(), s.n, s.vector_ptrs.data(), s.residual_ptrs.data(), s.norms.data(),
               s.count(), k0 + a, k0 + b, scratch[size_t(worker)].data());
    });
}

void fast_correlate(std::vector<float>& W, const Set& s, int threads, int block, Path path, int k0,
                    int k1) {
    std::vector<std::vector<float>> scratch(size_t(threads),
                                            std::vector<float>(fast::store_scratch_floats(s.n)));
    run_row_blocks(threads, k1 - k0, block, [&](int a, int b, int worker) {
        auto kernel = path == Path::portable ? fast::correlate_rows_portable : fast::correlate_rows;
        kernel(W.data(), s.n, s.vector_ptrs.data(), s.count(), k0 + a, k0 + b,
               scratch[size_t(worker)].data());
    });
}

// Whole matrices compared with memcmp; the first differing element is named.
::testing::AssertionResult same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0))
        return ::testing::AssertionSuccess();
    for (size_t e = 0; e < a.size(); e++)
        if (std::memcmp(&a[e], &b[e], sizeof(float)) != 0)
            return ::testing::AssertionFailure()
                   << "element " << e << ": " << std::hexfloat << a[e] << " vs " << b[e];
    return ::testing::AssertionFailure() << "sizes differ";
}

// Pattern by pattern from the same start, comparing the whole matrix after
// each: a wrong last bit early on is often rounded away by later patterns.
::testing::AssertionResult same_after_every_pattern(const Set& s, std::vector<float> start,
                                                    Path path, int threads) {
    std::vector<float> expected = start;
    for (int i = 0; i < s.count(); i++) {
        Set one;
        one.n = s.n;
        one.vector_ptrs = {s.vector_ptrs[size_t(i)]};
        one.residual_ptrs = {s.residual_ptrs[size_t(i)]};
        one.norms = {s.norms[size_t(i)]};
        one.vectors.resize(1);
        reference::project_rows(expected.data(), s.n, one.vector_ptrs.data(), one.residual_ptrs.data(),
                                one.norms.data(), 1, 0, s.n, nullptr);
        fast_project(start, one, threads, 16, path, 0, s.n);
        if (auto result = same_bits(start, expected); !result)
            return result << " after pattern " << i;
    }
    return ::testing::AssertionSuccess();
}

#ifdef ENGRAM_AUDIT_KERNELS
// Audit build: the kernels' own recomputation found no mismatch.
struct AuditScope {
    AuditScope() { fast::reset_audit_counts(); }
    fast::StoreCounts counts() const { return fast::audit_counts(); }
};
#define EXPECT_AUDIT_CLEAN(scope)                          \
    do {                                                   \
        const fast::StoreCounts counted = (scope).counts();  \
        EXPECT_GT(counted.checked, 0u);                    \
        EXPECT_EQ(counted.mismatches, 0u);                 \
    } while (0)
#define EXPECT_FALLBACKS(scope) EXPECT_GT((scope).counts().fallbacks, 0u)
#else
struct AuditScope {};
#define EXPECT_AUDIT_CLEAN(scope) (void)(scope)
#define EXPECT_FALLBACKS(scope) (void)(scope)
#endif

struct SetCase {
    const char* name;
    int n, count;
    Kind kind;
    bool bias;
    bool tiny_norms;  // the set must contain a squared norm below 1e-6
};

const SetCase set_cases[] = {
    {"random 64 x 40", 64, 40, Kind::random, false, false},
    {"random 1 unit", 1, 3, Kind::random, false, false},
    {"random 3 units", 3, 5, Kind::random, false, false},
    {"adversarial 9 units", 9, 30, Kind::adversarial, false, true},
    {"adversarial 17 units, bias", 17, 60, Kind::adversarial, true, true},
    {"adversarial 100 x 150", 100, 150, Kind::adversarial, false, true},
    {"adversarial 257 x 60", 257, 60, Kind::adversarial, true, false},
    {"random 40 x 80 (dependent after 40)", 40, 80, Kind::random, false, true},
};

TEST(ProjectRows, MatchesReferenceOnPatternSetsAtEveryThreadCount) {
    for (const SetCase& sc : set_cases) {
        SCOPED_TRACE(sc.name);
        const Set s = make_set(sc.n, sc.count, sc.kind, 1000 + uint64_t(sc.n), sc.bias);
        if (sc.tiny_norms) {
            float least = INFINITY;
            for (float v : s.norms)
                if (v != 0.0f)
                    least = std::min(least, v);
            EXPECT_LT(least, 1e-6f);
        }
        std::vector<float> expected(size_t(sc.n) * size_t(sc.n), 0.0f);
        reference::project_rows(expected.data(), sc.n, s.vector_ptrs.data(), s.residual_ptrs.data(),
                                s.norms.data(), s.count(), 0, sc.n, nullptr);
        for (Path path : {Path::dispatch, Path::portable})
            EXPECT_TRUE(same_after_every_pattern(s, std::vector<float>(expected.size(), 0.0f), path, 2));
        for (Path path : {Path::dispatch, Path::portable})
            for (int threads : {1, 2, 3, 7})
                for (int block : {1, 5, 16, 33}) {
                    SCOPED_TRACE(testing::Message() << "threads " << threads << ", block " << block
                                                    << (path == Path::portable ? ", portable" : ""));
                    AuditScope audit;
                    std::vector<float> W(expected.size(), 0.0f);
                    fast_project(W, s, threads, block, path, 0, sc.n);
                    EXPECT_TRUE(same_bits(W, expected));
                    EXPECT_AUDIT_CLEAN(audit);
                }
    }
}

// The matrix, residuals and norms need not come from storing: wide exponent
// ranges, zeros, subnormals and huge values reach every branch of the test.
TEST(ProjectRows, MatchesReferenceOnArbitraryFloats) {
    Rng rng(7);
    auto wide = [&](int lo, int hi) {
        const float m = 1.0f + float(rng() % (1 << 23)) * 0x1p-23f;
        const int e = lo + int(rng() % uint64_t(hi - lo + 1));
        float v = std::ldexp(m, e);
        if (rng() % 16 == 0)
            v = 0.0f;
        return (rng() & 1) ? -v : v;
    };
    // one pattern: every element's single update shows in the result
    for (const auto& [n, count] : {std::pair{5, 24}, std::pair{23, 24}, std::pair{41, 24},
                                   std::pair{64, 1}, std::pair{64, 2}, std::pair{200, 1}}) {
        SCOPED_TRACE(testing::Message() << n << " units, " << count << " patterns");
        Set s;
        s.n = n;
        s.vectors = make_vectors(n, count, Kind::random, uint64_t(n));
        for (int i = 0; i < count; i++) {
            std::vector<float> r(static_cast<size_t>(n));
            const int spread = i % 3 == 0 ? 60 : 6;  // some sets of similar magnitude
            for (float& x : r)
                x = wide(-spread, spread);
            s.residuals.push_back(r);
            float norm = std::fabs(wide(i % 4 == 0 ? -140 : -40, i % 5 == 0 ? 100 : 40));
            if (i % 7 == 3 && count > 1)
                norm = 0.0f;  // skipped
            s.norms.push_back(norm);
        }
        s.point();
        std::vector<float> start(size_t(n) * size_t(n));
        for (float& w : start)
            w = wide(-130, 60);
        std::vector<float> expected = start;
        reference::project_rows(expected.data(), n, s.vector_ptrs.data(), s.residual_ptrs.data(),
                                s.norms.data(), count, 0, n, nullptr);
        for (Path path : {Path::dispatch, Path::portable})
            EXPECT_TRUE(same_after_every_pattern(s, start, path, 1));
        for (Path path : {Path::dispatch, Path::portable})
            for (int threads : {1, 3}) {
                AuditScope audit;
                std::vector<float> W = start;
                fast_project(W, s, threads, 7, path, 0, n);
                EXPECT_TRUE(same_bits(W, expected));
                EXPECT_AUDIT_CLEAN(audit);
                EXPECT_FALLBACKS(audit);  // subnormal and zero results must fall back
            }
    }
}

TEST(ProjectRows, TouchesOnlyItsRowRange) {
    const int n = 45;
    const Set s = make_set(n, 30, Kind::adversarial, 99);
    const int ranges[][2] = {{0, 0}, {7, 7}, {0, 1}, {44, 45}, {3, 11}, {8, 24}, {5, 45}, {0, 45}};
    for (const auto& range : ranges) {
        SCOPED_TRACE(testing::Message() << "[" << range[0] << ", " << range[1] << ")");
        std::vector<float> expected(size_t(n) * n, 0.25f);
        reference::project_rows(expected.data(), n, s.vector_ptrs.data(), s.residual_ptrs.data(),
                                s.norms.data(), s.count(), range[0], range[1], nullptr);
        for (int threads : {1, 2, 7}) {
            std::vector<float> W(size_t(n) * n, 0.25f);
            fast_project(W, s, threads, 3, Path::dispatch, range[0], range[1]);
            EXPECT_TRUE(same_bits(W, expected));
        }
    }
}

// The largest network: few rows in range, the matrix mapped lazily.
TEST(ProjectRows, LargestNetworkWithFewRowsInRange) {
    const int n = 16383;
    Set s = make_set(n, 6, Kind::adversarial, 5, true);
    struct Free {
        void operator()(float* p) const { std::free(p); }
    };
    const size_t elements = size_t(n) * size_t(n);
    std::unique_ptr<float, Free> expected(static_cast<float*>(std::calloc(elements, sizeof(float))));
    std::unique_ptr<float, Free> W(static_cast<float*>(std::calloc(elements, sizeof(float))));
    ASSERT_TRUE(expected && W);
    const int ranges[][2] = {{0, 3}, {8000, 8013}, {16370, 16383}};
    std::vector<float> scratch(fast::store_scratch_floats(n));
    AuditScope audit;
    for (const auto& range : ranges) {
        reference::project_rows(expected.get(), n, s.vector_ptrs.data(), s.residual_ptrs.data(),
                                s.norms.data(), s.count(), range[0], range[1], nullptr);
        run_row_blocks(2, range[1] - range[0], 5, [&](int a, int b, int) {
            // one scratch per worker would be needed with two threads: use one per block here
            std::vector<float> own(fast::store_scratch_floats(n));
            fast::project_rows(W.get(), n, s.vector_ptrs.data(), s.residual_ptrs.data(),
                               s.norms.data(), s.count(), range[0] + a, range[0] + b, own.data());
        });
        // the rows in range and one row on either side
        const int from = std::max(range[0] - 1, 0), to = std::min(range[1] + 1, n);
        const size_t offset = size_t(from) * n, length = size_t(to - from) * n;
        std::vector<float> a(expected.get() + offset, expected.get() + offset + length);
        std::vector<float> b(W.get() + offset, W.get() + offset + length);
        EXPECT_TRUE(same_bits(b, a));
    }
    EXPECT_AUDIT_CLEAN(audit);
}

// W[0][0] = 1 with r d / s = 2^-24 (1 + ~2^-38): the exact value lies just
// above the midpoint between 1 and 1 + 2^-23. Extended keeps the excess and
// rounds up; double loses it and rounds to even, as float would.
TEST(ProjectRows, ExtendedRoundingWhereDoubleAndFloatDiffer) {
    const float a = 1.0f + 16 * 0x1p-23f;
    Set s;
    s.n = 2;
    s.vectors = {{1.0f, 1.0f}};
    s.residuals = {{a, 0.5f}};
    s.norms = {(1.0f + 32 * 0x1p-23f) * 0x1p24f};
    s.point();
    const std::vector<float> start = {1.0f, -a, 0.0f, 0.0f};  // row 0 gives d = a exactly
    std::vector<float> expected = start;
    reference::project_rows(expected.data(), 2, s.vector_ptrs.data(), s.residual_ptrs.data(),
                            s.norms.data(), 1, 0, 2, nullptr);
    ASSERT_EQ(expected[0], 1.0f + 0x1p-23f);
    const float d = 1.0f - (start[0] + start[1]);
    ASSERT_EQ(d, a);
    const float in_double = static_cast<float>(double(a) * double(d) / double(s.norms[0]) + 1.0);
    const float in_float = a * d / s.norms[0] + 1.0f;
    EXPECT_EQ(in_double, 1.0f);
    EXPECT_EQ(in_float, 1.0f);
    for (Path path : {Path::dispatch, Path::portable}) {
        AuditScope audit;
        std::vector<float> W = start;
        fast_project(W, s, 1, 16, path, 0, 2);
        EXPECT_TRUE(same_bits(W, expected));
        EXPECT_AUDIT_CLEAN(audit);
        EXPECT_FALLBACKS(audit);
    }
}

// Residuals chosen so that r d / s cancels most of w, by factors 2^8 to 2^30:
// the exact sums are small, with random low bits, and some of them lie next
// to float midpoints, where any error beyond the proven bound shows.
TEST(ProjectRows, CancellationNextToMidpoints) {
    Rng rng(21);
    const int n = 4096;
    int near = 0;
    for (int trial = 0; trial < 48; trial++) {
        Set s;
        s.n = n;
        s.vectors = make_vectors(n, 1, Kind::random, uint64_t(trial));
        std::vector<float> row(static_cast<size_t>(n));  // row 0, the only row addressed
        for (float& w : row)
            w = std::ldexp(float(int32_t(rng())) * 0x1p-31f, -int(rng() % 8));
        const float* p = s.vectors[0].data();
        float sum = 0.0f;
        for (int l = 0; l < n; l++)
            sum = sum + row[size_t(l)] * p[l];
        const float d = p[0] - sum;
        const float norm = 1.0f + float(rng() % 1000) / 7.0f;
        std::vector<float> r(static_cast<size_t>(n));
        for (int l = 0; l < n; l++) {
            const int j = 8 + int(rng() % 23);
            r[size_t(l)] = static_cast<float>(-Extended(row[size_t(l)]) * Extended(norm) / Extended(d) *
                                              (1 - std::ldexp(Extended(1), -j)));
            const Extended x = Extended(r[size_t(l)]) * Extended(d) / Extended(norm) + Extended(row[size_t(l)]);
            const float f = static_cast<float>(x);
            const Extended spacing = std::fabs(Extended(std::nextafter(f, 2 * f)) - Extended(f));
            const Extended offset = std::fabs(x - Extended(f)) / spacing;  // 1/2 at a midpoint
            near += std::fabs(offset - 0.5L) < 0x1p-12L;
        }
        s.residuals = {r};
        s.norms = {norm};
        s.point();
        std::vector<float> expected = row;
        reference::project_rows(expected.data(), n, s.vector_ptrs.data(), s.residual_ptrs.data(),
                                s.norms.data(), 1, 0, 1, nullptr);
        for (Path path : {Path::dispatch, Path::portable}) {
            AuditScope audit;
            std::vector<float> W = row;
            fast_project(W, s, 1, 16, path, 0, 1);
            EXPECT_TRUE(same_bits(W, expected)) << "trial " << trial;
            EXPECT_AUDIT_CLEAN(audit);
        }
    }
    EXPECT_GT(near, 20);  // the inputs do reach the midpoints
}

// Updates on the edges of the float range, on and next to the rounding
// midpoints there, x = r d / s + w with w + h the midpoint (h the signed half
// spacing). Row 0 holds (w, -w) pairs, so that every partial sum of the row
// returns to 0, and a last element c, so that d = 1 - c.
//   steps: c = 0, s = 3 2^k and r = 3 h 2^k stepped by -3 .. 3 units: x on
//     the midpoint, or about 2^-24 of a spacing from it (the grid test passes
//     these lanes to the exact scalar test, which must decide right or give up);
//   double rounding: d = 1 -+ 2^-19 and r / s = h (1 +- 2^-19)^-1 (1 + ...),
//     so that x = M +- 2^-62 |x|: double rounds x onto the midpoint M and then
//     to even, extended keeps the side; one of the signs makes them differ.
// The same values go through the residual update r - q c with c = -float(1 / s).
struct EdgeCase {
    const char* name;
    float w;
    double h;
};

const EdgeCase edge_cases[] = {
    {"the overflow threshold 2^128 - 2^103", 0x1.fffffep127f, 0x1p103},
    {"the midpoint below 2^127", 0x1.fffffep126f, 0x1p102},
    {"the midpoint below 2^127, from above", 0x1p127f, -0x1p102},
    {"the midpoint above 2^127", 0x1p127f, 0x1p103},
    {"the midpoint below 1", 0x1.fffffep-1f, 0x1p-25},
    {"the midpoint above 1", 1.0f, 0x1p-24},
    {"the midpoint above 1 + 2^-23", 1.0f + 0x1p-23f, 0x1p-24},
    {"the certified limit 2^-125, below", 0x1p-125f, -0x1p-150},
    {"the certified limit 2^-125, above", 0x1p-125f, 0x1p-149},
    {"the smallest normal, below", 0x1p-126f, -0x1p-150},
    {"the smallest normal, above", 0x1p-126f, 0x1p-150},
    {"a subnormal midpoint", 0x3p-149f, 0x1p-150},
    {"through zero: +0 or -0", 0x1p-149f, -0x1p-149},
    {"the midpoint below -2^-124", -0x1p-124f, 0x1p-149},
};

// Row 0 updated by one pattern of ones: the fast forms against the defining
// loop; returns the defining row.
std::vector<float> check_edge_row(const std::vector<float>& row, const std::vector<float>& r, float s) {
    const int n = int(row.size());
    Set set;
    set.n = n;
    set.vectors = {std::vector<float>(static_cast<size_t>(n), 1.0f)};
    set.residuals = {r};
    set.norms = {s};
    set.point();
    std::vector<float> start(size_t(n) * size_t(n), 0.0f);
    std::copy(row.begin(), row.end(), start.begin());
    std::vector<float> expected = start;
    reference::project_rows(expected.data(), n, set.vector_ptrs.data(), set.residual_ptrs.data(),
                            set.norms.data(), 1, 0, 1, nullptr);
    for (Path path : {Path::dispatch, Path::portable}) {
        AuditScope audit;
        std::vector<float> W = start;
        fast_project(W, set, 1, 16, path, 0, 1);
        EXPECT_TRUE(same_bits(W, expected)) << (path == Path::portable ? "portable" : "dispatch");
        EXPECT_AUDIT_CLEAN(audit);
    }
    const float c = -static_cast<float>(Extended(1) / Extended(s));
    std::vector<float> residual = row, residual_expected = row, portable = row;
    reference::subtract_multiple(residual_expected.data(), r.data(), c, n);
    fast::subtract_multiple(residual.data(), r.data(), c, n);
    fast::subtract_multiple_portable(portable.data(), r.data(), c, n);
    EXPECT_TRUE(same_bits(residual, residual_expected));
    EXPECT_TRUE(same_bits(portable, residual_expected));
    return std::vector<float>(expected.begin(), expected.begin() + n);
}

TEST(ProjectRows, UpdatesAtTheEdgesOfTheFloatRange) {
    constexpr int steps = 4;
    const float a = 0x1p-19f;
    for (const EdgeCase& ec : edge_cases) {
        SCOPED_TRACE(ec.name);
        const int k = std::clamp(-std::ilogb(ec.h), -120, 120);
        {
            const float s = std::ldexp(3.0f, k);
            const float r0 = static_cast<float>(3 * std::ldexp(ec.h, k));  // r0 / s = h exactly
            std::vector<float> row, r;
            for (int m = -(steps - 1); m < steps; m++) {
                float rm = r0;
                for (int u = 0; u < std::abs(m); u++)
                    rm = std::nextafter(rm, m > 0 ? INFINITY : -INFINITY);
                row.insert(row.end(), {ec.w, -ec.w});
                r.insert(r.end(), {rm, -rm});
            }
            row.push_back(0.0f);
            r.push_back(1.0f);
            const std::vector<float> got = check_edge_row(row, r, s);
            EXPECT_NE(std::memcmp(&got.front(), &got[got.size() - 3], sizeof(float)), 0)
                << "the steps do not cross the midpoint";
        }
        int differ = 0;  // double rounding that the plain double form gets wrong
        for (int side : {1, -1}) {
            // side 1: d = 1 + a, s = (1 + 2 a) 2^k, r = h (1 + a) 2^k:
            //   r d / s = h (1 + a^2 / (1 + 2 a)), just beyond h
            // side -1: d = 1 - a, s = 2^k, r = h (1 + a) 2^k: r d / s = h (1 - a^2)
            const float s = side > 0 ? std::ldexp(1.0f + 2 * a, k) : std::ldexp(1.0f, k);
            const float r0 = static_cast<float>(std::ldexp(ec.h, k) * (1 + double(a)));
            const std::vector<float> row = {ec.w, -ec.w, side > 0 ? -a : a};
            const std::vector<float> r = {r0, -r0, 1.0f};
            const std::vector<float> got = check_edge_row(row, r, s);
            const float d = 1.0f - row[2];
            const float in_double = static_cast<float>(double(r0) * double(d) / double(s) + double(ec.w));
            differ += std::memcmp(&in_double, &got[0], sizeof(float)) != 0;
        }
        if (std::fabs(ec.w) >= 0x1p-126f && std::fabs(ec.w) < 0x1p127f) {
            EXPECT_EQ(differ, 1) << "double rounding does not show";
        }
    }
}

TEST(CorrelateRows, MatchesReferenceForManySizesAndThreadCounts) {
    for (int n : {1, 2, 3, 4, 5, 7, 8, 16, 31, 64, 100, 255, 256}) {
        SCOPED_TRACE(n);
        Set s;
        s.n = n;
        s.vectors = make_vectors(n, 40, Kind::adversarial, uint64_t(n) + 17);
        s.point();
        std::vector<float> expected(size_t(n) * n, 0.0f);
        reference::correlate_rows(expected.data(), n, s.vector_ptrs.data(), s.count(), 0, n, nullptr);
        for (Path path : {Path::dispatch, Path::portable})
            for (int threads : {1, 2, 3, 7}) {
                AuditScope audit;
                std::vector<float> W(expected.size(), 0.0f);
                fast_correlate(W, s, threads, 5, path, 0, n);
                EXPECT_TRUE(same_bits(W, expected));
                EXPECT_AUDIT_CLEAN(audit);
            }
        // a row range, other rows untouched
        std::vector<float> part(size_t(n) * n, 0.5f), W(size_t(n) * n, 0.5f);
        reference::correlate_rows(part.data(), n, s.vector_ptrs.data(), s.count(), n / 3, n, nullptr);
        fast_correlate(W, s, 2, 3, Path::dispatch, n / 3, n);
        EXPECT_TRUE(same_bits(W, part));
    }
}

// Starting weights next to -t and other awkward values: cancellation,
// subnormals, huge values.
TEST(CorrelateRows, MatchesReferenceNearCancellation) {
    Rng rng(3);
    for (int n : {3, 6, 7, 12, 100, 4095}) {
        SCOPED_TRACE(n);
        const Extended t = Extended(1) / Extended(n);
        const float tf = static_cast<float>(t);
        Set s;
        s.n = n;
        s.vectors = make_vectors(n, 4, Kind::random, uint64_t(n));
        s.point();
        const int rows = std::min(n, 20);
        std::vector<float> start(size_t(n) * n);
        for (float& w : start) {
            switch (rng() % 6) {
            case 0: w = -tf; break;
            case 1: w = std::nextafter(-tf, 0.0f); break;
            case 2: w = tf * float(int(rng() % 9) - 4); break;
            case 3: w = std::ldexp(1.0f, -int(rng() % 149)); break;
            case 4: w = std::ldexp(1.0f, int(rng() % 128)) * ((rng() & 1) ? 1.0f : -1.0f); break;
            default: w = float(int(rng() % 2001) - 1000) * 0x1p-20f; break;
            }
        }
        std::vector<float> expected = start;
        reference::correlate_rows(expected.data(), n, s.vector_ptrs.data(), s.count(), 0, rows, nullptr);
        for (Path path : {Path::dispatch, Path::portable}) {
            AuditScope audit;
            std::vector<float> W = start;
            fast_correlate(W, s, 3, 4, path, 0, rows);
            EXPECT_TRUE(same_bits(W, expected));
            EXPECT_AUDIT_CLEAN(audit);
        }
    }
}

// W = -float(t): the exact sum is t - float(t); double sees t rounded to 53
// bits and for many n rounds that difference to another float.
TEST(CorrelateRows, ExtendedRoundingWhereDoubleDiffers) {
    int found = 0;
    for (int n = 3; n < 2000 && found < 5; n++) {
        const Extended t = Extended(1) / Extended(n);
        const float w = -static_cast<float>(t);
        const float exact = static_cast<float>(t + Extended(w));
        const float in_double = static_cast<float>(1.0 / double(n) + double(w));
        if (exact == in_double)
            continue;
        found++;
        Set s;
        s.n = n;
        s.vectors = {std::vector<float>(size_t(n), 1.0f)};
        s.point();
        std::vector<float> start(size_t(n) * n, w), expected = start;
        reference::correlate_rows(expected.data(), n, s.vector_ptrs.data(), 1, 0, 2, nullptr);
        ASSERT_EQ(expected[0], exact);
        for (Path path : {Path::dispatch, Path::portable}) {
            std::vector<float> W = start;
            fast_correlate(W, s, 1, 16, path, 0, 2);
            EXPECT_TRUE(same_bits(W, expected));
        }
    }
    EXPECT_EQ(found, 5);
}

// Weights chosen so that w + t lands within ~2^-48 t of a float midpoint
// next to float(t): the certified path must notice and decide exactly.
TEST(CorrelateRows, NextToFloatMidpoints) {
    Set s;
    int near = 0;
    uint64_t fallbacks = 0;  // audit build: the certified path gave up on some
    for (int n = 3; n < 1500; n++) {
        const Extended t = Extended(1) / Extended(n);
        const float tf = static_cast<float>(t);
        if (Extended(tf) == t)
            continue;
        const Extended half = Extended(std::nextafter(tf, 1.0f) - tf) / 2;
        std::vector<float> start(size_t(n) * 2);
        for (size_t e = 0; e < start.size(); e++) {
            const Extended midpoint = Extended(tf) + (e % 2 ? half : -half);
            start[e] = static_cast<float>(midpoint - t);
        }
        const Extended gap = std::fabs(Extended(start[0]) + t - (Extended(tf) - half));
        near += gap < t * 0x1p-52L;
        s.n = n;
        s.vectors = {std::vector<float>(static_cast<size_t>(n), 1.0f)};
        s.point();
        // only rows 0 and 1 are addressed
        std::vector<float> W = start, expected = start;
        reference::correlate_rows(expected.data(), n, s.vector_ptrs.data(), 1, 0, 2, nullptr);
        for (Path path : {Path::dispatch, Path::portable}) {
            AuditScope audit;
            std::vector<float> got = W;
            fast_correlate(got, s, 1, 16, path, 0, 2);
            EXPECT_TRUE(same_bits(got, expected)) << "n = " << n;
            EXPECT_AUDIT_CLEAN(audit);
#ifdef ENGRAM_AUDIT_KERNELS
            if (path == Path::dispatch)
                fallbacks += audit.counts().fallbacks;
#endif
        }
    }
    EXPECT_GT(near, 10);  // enough of them really are that close
#ifdef ENGRAM_AUDIT_KERNELS
    EXPECT_GT(fallbacks, 0u);
#else
    (void)fallbacks;
#endif
}

// Weights w = float(M - t) for the midpoints M of the 16 float spacings on
// either side of float(t): w + t lands within a few double units of M for
// some n, and there the plain double sum (w + th) + tl rounds to the other
// side. Row 0 holds every such weight for its n (the rest zeros), so that the
// certified path meets them all, through the grid test and the scalar test.
TEST(CorrelateRows, WhereThePlainDoubleSumRoundsWrong) {
    int wrong_in_double = 0;
    for (int n = 3; n < 3000; n++) {
        const Extended t = Extended(1) / Extended(n);
        const float tf = static_cast<float>(t);
        if (Extended(tf) == t)
            continue;
        const double th = static_cast<double>(t), tl = static_cast<double>(t - Extended(th));
        std::vector<float> row(static_cast<size_t>(n), 0.0f);
        size_t used = 0;
        float g = tf;
        for (int q = 0; q < 16; q++)
            g = std::nextafter(g, 0.0f);
        for (int q = 0; q < 32 && used < row.size(); q++, g = std::nextafter(g, 1.0f)) {
            const Extended M = Extended(g) + Extended(std::nextafter(g, 1.0f) - g) / 2;
            const float w = static_cast<float>(M - t);
            const float exact = static_cast<float>(Extended(w) + t);
            if (static_cast<float>((double(w) + th) + tl) != exact) {
                wrong_in_double++;
                row[used++] = w;
            }
        }
        if (used == 0)
            continue;
        SCOPED_TRACE(n);
        Set s;
        s.n = n;
        s.vectors = {std::vector<float>(static_cast<size_t>(n), 1.0f)};
        s.point();
        std::vector<float> start(size_t(n), 0.0f);  // only row 0 is addressed
        std::copy(row.begin(), row.end(), start.begin());
        std::vector<float> expected = start;
        reference::correlate_rows(expected.data(), n, s.vector_ptrs.data(), 1, 0, 1, nullptr);
        for (Path path : {Path::dispatch, Path::portable}) {
            AuditScope audit;
            std::vector<float> got = start;
            fast_correlate(got, s, 1, 16, path, 0, 1);
            EXPECT_TRUE(same_bits(got, expected));
            EXPECT_AUDIT_CLEAN(audit);
        }
    }
    EXPECT_GT(wrong_in_double, 100);  // the cases are there to be met
}

// The Gram-Schmidt pieces on wide-range data and on pieces built to land on
// rounding midpoints.
TEST(GramSchmidtPieces, MatchReference) {
    Rng rng(11);
    auto wide = [&](int spread) {
        const float m = 1.0f + float(rng() % (1 << 23)) * 0x1p-23f;
        float v = std::ldexp(m, int(rng() % uint64_t(2 * spread + 1)) - spread);
        if (rng() % 32 == 0)
            v = 0.0f;
        return (rng() & 1) ? -v : v;
    };
    AuditScope audit;
    for (int trial = 0; trial < 200; trial++) {
        const int n = 1 + int(rng() % 70);
        const int spread = trial % 2 ? 140 : 10;
        std::vector<float> p(static_cast<size_t>(n)), r(static_cast<size_t>(n)), q(static_cast<size_t>(n));
        for (int l = 0; l < n; l++) {
            p[size_t(l)] = (rng() & 1) ? 1.0f : -1.0f;
            r[size_t(l)] = wide(spread);
            q[size_t(l)] = wide(spread);
            if (trial % 5 == 0)  // halfway cases: r - q c on a float midpoint
                q[size_t(l)] = 0x1p-24f * float(1 + 2 * (rng() % 64)), r[size_t(l)] = 1.0f;
        }
        const float c = trial % 5 == 0 ? -1.0f : wide(spread / 2);  // 1 + odd * 2^-24
        const float fd = fast::signed_dot(p.data(), r.data(), n), rd = reference::signed_dot(p.data(), r.data(), n);
        EXPECT_EQ(std::memcmp(&fd, &rd, sizeof fd), 0);
        const float fs = fast::sum_of_squares(r.data(), n), rs = reference::sum_of_squares(r.data(), n);
        EXPECT_EQ(std::memcmp(&fs, &rs, sizeof fs), 0);
        std::vector<float> expected = r, a = r, b = r;
        reference::subtract_multiple(expected.data(), q.data(), c, n);
        fast::subtract_multiple(a.data(), q.data(), c, n);
        fast::subtract_multiple_portable(b.data(), q.data(), c, n);
        EXPECT_TRUE(same_bits(a, expected));
        EXPECT_TRUE(same_bits(b, expected));
    }
    // many dots at once, with their vector and tail parts
    for (int count : {0, 1, 7, 8, 15, 16, 17, 33}) {
        for (int n : {1, 7, 8, 9, 40, 123}) {
            std::vector<std::vector<float>> rs(size_t(count), std::vector<float>(static_cast<size_t>(n)));
            std::vector<const float*> ptrs;
            for (auto& r : rs) {
                for (float& x : r)
                    x = wide(count % 2 ? 140 : 20);
                ptrs.push_back(r.data());
            }
            std::vector<float> p(static_cast<size_t>(n));
            for (float& x : p)
                x = (rng() & 1) ? 1.0f : -1.0f;
            std::vector<float> expected(static_cast<size_t>(count)), a(static_cast<size_t>(count)), b(static_cast<size_t>(count));
            reference::signed_dots(p.data(), ptrs.data(), count, n, expected.data());
            fast::signed_dots(p.data(), ptrs.data(), count, n, a.data());
            fast::signed_dots_portable(p.data(), ptrs.data(), count, n, b.data());
            EXPECT_TRUE(same_bits(a, expected)) << count << " dots of " << n;
            EXPECT_TRUE(same_bits(b, expected)) << count << " dots of " << n;
        }
    }
    // r - q c = 2^30 - 2^5 - 2^-31, just below the midpoint 2^30 - 2^5:
    // extended rounds down to 2^30 - 2^6, double lands on the midpoint and
    // rounds to even, 2^30.
    {
        const float r = 0x1p30f - 0x1p6f, q = 0x1p5f * (1 + 0x1p-18f), c = -(1 - 0x1p-18f);
        float expected = r, got = r, portable = r;
        reference::subtract_multiple(&expected, &q, c, 1);
        ASSERT_EQ(expected, 0x1p30f - 0x1p6f);
        ASSERT_EQ(static_cast<float>(double(r) - double(q) * double(c)), 0x1p30f);
        std::vector<float> rs(19, r), qs(19, q);  // the vector loop and its tail
        std::vector<float> es = rs;
        reference::subtract_multiple(es.data(), qs.data(), c, 19);
        fast::subtract_multiple(rs.data(), qs.data(), c, 19);
        EXPECT_TRUE(same_bits(rs, es));
        fast::subtract_multiple(&got, &q, c, 1);
        fast::subtract_multiple_portable(&portable, &q, c, 1);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(portable, expected);
    }
    EXPECT_AUDIT_CLEAN(audit);
    EXPECT_FALLBACKS(audit);
    // whole Gram-Schmidt runs: fast pieces give the defining residuals
    for (const SetCase& sc : set_cases) {
        SCOPED_TRACE(sc.name);
        Set a, b;
        a.n = b.n = sc.n;
        a.vectors = b.vectors = make_vectors(sc.n, sc.count, sc.kind, 1000 + uint64_t(sc.n), sc.bias);
        make_residuals(a, false);
        make_residuals(b, true);
        EXPECT_TRUE(same_bits(a.norms, b.norms));
        for (int i = 0; i < a.count(); i++)
            EXPECT_TRUE(same_bits(a.residuals[size_t(i)], b.residuals[size_t(i)]));
    }
}

}  // namespace
