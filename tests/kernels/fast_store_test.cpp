// The fast storing kernels against the defining loops, bit for bit, on every
// path the processor has: random, adversarial and awkward inputs, every row
// range, thread count and block a caller could give, the edges of the float
// range, and the documented cases whose bits only the extended type gives.
// In the audit build every element the kernels store is also recomputed
// inside them, and the tests require zero mismatches.
#include "kernels/fast_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "awkward_float.h"
#include "float_bits.h"
#include "kernels/reference.h"
#include "store_sets.h"

namespace {

using Rng = std::mt19937_64;

// The kernels take the widest path the processor has, and the portable one
// is always there: the tests below run every path in store_paths().
TEST(StorePaths, TheWidestAvailableIsTheDefault) {
    const std::vector<fast::StorePath> paths = store_paths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), fast::best_store_path());
    EXPECT_EQ(paths.back(), fast::StorePath::portable);
    if (fast::store_path_available(fast::StorePath::avx512)) {
        EXPECT_TRUE(fast::store_path_available(fast::StorePath::avx2));
    }
}

// The row ranges a caller could give for n rows: all, none (at the start,
// inside and at the end), ranges of eight and of fewer or more than eight,
// ranges that start or end inside a block of eight, and the last row.
std::vector<std::pair<int, int>> row_ranges(int n) {
    const std::pair<int, int> candidates[] = {
        {0, n}, {0, 0},  {n / 2, n / 2}, {n, n},  {1, n}, {0, n - 1},         {3, n},     {n - 1, n},
        {0, 8}, {8, 16}, {2, 10},        {5, 18}, {1, 4}, {n / 3, n / 3 + 9}, {n - 9, n}, {n - 12, n - 3},
    };
    std::vector<std::pair<int, int>> ranges;
    for (const auto& range : candidates)
        if (0 <= range.first && range.first <= range.second && range.second <= n &&
            std::find(ranges.begin(), ranges.end(), range) == ranges.end())
            ranges.push_back(range);
    return ranges;
}

// The Gram-Schmidt steps on floats of every kind, with residuals that cancel
// to exactly zero against p and ones whose sums overflow.
TEST(GramSchmidtPieces, EqualTheDefiningLoopsOnAwkwardFloats) {
    std::mt19937_64 random(11);
    for (int n : {0, 1, 2, 7, 8, 9, 31, 100, 1000}) {
        for (int round = 0; round < 200; round++) {
            SCOPED_TRACE(::testing::Message() << n << " units, round " << round);
            const std::vector<float> p = random_signs(random, n);
            std::vector<float> r(static_cast<size_t>(n)), q(static_cast<size_t>(n));
            for (size_t l = 0; l < r.size(); l++) {
                r[l] = awkward_float(random);
                q[l] = awkward_float(random);
            }
            if (n >= 2 && round % 10 == 0) {
                r.assign(r.size(), 0.0f);
                r[0] = 0.5f * p[0], r[1] = -0.5f * p[1];
            } else if (n >= 2 && round % 10 == 1) {
                r[0] = FLT_MAX * p[0], r[1] = FLT_MAX * p[1];
            }
            ASSERT_EQ(bits_of(fast::signed_dot(p.data(), r.data(), n)),
                      bits_of(reference::signed_dot(p.data(), r.data(), n)));
            ASSERT_EQ(bits_of(fast::sum_of_squares(r.data(), n)),
                      bits_of(reference::sum_of_squares(r.data(), n)));
            const float c = round % 4 == 0 ? 1.0f / 3.0f : awkward_float(random);
            std::vector<float> expected(r);
            reference::subtract_multiple(expected.data(), q.data(), c, n);
            for (fast::StorePath path : store_paths()) {
                std::vector<float> got(r);
                fast::subtract_multiple_on(path, got.data(), q.data(), c, n);
                ASSERT_TRUE(same_bits(got, expected)) << path_name(path);
            }
        }
    }
}

// Projection rows on inputs storing makes (residuals and norms of random
// patterns, repeated patterns that fail) and on any floats at all, for
// every row range a thread could be given; rows split among callers give
// the rows of one call.
TEST(ProjectRows, EqualsTheDefiningLoopOnEveryRowRange) {
    std::mt19937_64 random(5);
    for (int n : {1, 2, 7, 8, 9, 16, 17, 33, 100}) {
        for (int round = 0; round < 30; round++) {
            const int count = 1 + static_cast<int>(random() % 6);
            PatternSet s;
            s.n = n;
            for (int i = 0; i < count; i++)
                s.vectors.push_back(i > 0 && random() % 4 == 0 ? s.vectors[0] : random_signs(random, n));
            const bool awkward = round % 2 == 1;
            if (awkward) {
                s.residuals = s.vectors;
                s.norms.assign(static_cast<size_t>(count), 0.0f);
                for (int i = 0; i < count; i++) {
                    for (float& x : s.residuals[static_cast<size_t>(i)])
                        x = awkward_float(random);
                    s.norms[static_cast<size_t>(i)] =
                        random() % 5 == 0 ? 0.0f : std::fabs(awkward_float(random));
                }
            }
            std::vector<float> W(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0f);
            if (awkward || round % 4 == 0)
                for (float& w : W)
                    w = awkward_float(random);
            // A row whose sum with the first pattern cancels to exactly zero,
            // and one whose sum overflows.
            if (n >= 2 && awkward) {
                s.vectors[0][0] = 1.0f, s.vectors[0][1] = -1.0f;
                std::fill(W.begin(), W.begin() + n, 0.0f);
                W[0] = 0.5f, W[1] = 0.5f;
                W[static_cast<size_t>(n - 1) * static_cast<size_t>(n)] = FLT_MAX;
                W[static_cast<size_t>(n - 1) * static_cast<size_t>(n) + 1] = -FLT_MAX;
            }
            if (awkward)
                s.point();
            else
                make_residuals(s, false);
            std::vector<float> scratch(fast::store_scratch_floats(n));
            for (const auto& [k0, k1] : row_ranges(n)) {
                std::vector<float> expected(W);
                reference::project_rows(expected.data(), n, s.vector_ptrs.data(), s.residual_ptrs.data(),
                                        s.norms.data(), count, k0, k1, nullptr);
                for (fast::StorePath path : store_paths()) {
                    SCOPED_TRACE(::testing::Message()
                                 << n << " units, " << count << " patterns, round " << round << ", rows ["
                                 << k0 << ", " << k1 << "), " << path_name(path));
                    std::vector<float> got(W);
                    fast::project_rows_on(path, got.data(), n, s.vector_ptrs.data(), s.residual_ptrs.data(),
                                          s.norms.data(), count, k0, k1, scratch.data());
                    ASSERT_TRUE(same_bits(got, expected, n));  // the rows outside the range included
                }
            }
            for (fast::StorePath path : store_paths()) {
                std::vector<float> whole(W), split(W);
                fast::project_rows_on(path, whole.data(), n, s.vector_ptrs.data(), s.residual_ptrs.data(),
                                      s.norms.data(), count, 0, n, scratch.data());
                for (int k0 = 0; k0 < n; k0 += 5)
                    fast::project_rows_on(path, split.data(), n, s.vector_ptrs.data(), s.residual_ptrs.data(),
                                          s.norms.data(), count, k0, std::min(n, k0 + 5), scratch.data());
                ASSERT_TRUE(same_bits(split, whole, n)) << n << " units, " << path_name(path);
            }
        }
    }
}

// The rows of a new matrix start from zero whatever they hold: fresh rows
// over any floats (NaNs, infinities, huge values) give what the defining
// loops give from zero rows, for every row range, with no pattern, with
// patterns that all failed and with many, and leave every other row alone.
TEST(StoreRows, FreshRowsAreThoseOfAZeroStart) {
    std::mt19937_64 random(9);
    for (int n : {1, 2, 7, 16, 17, 33, 100}) {
        for (int count : {0, 1, 4, 20}) {
            PatternSet s = make_set(n, count, Kind::adversarial, uint64_t(n * 100 + count));
            if (count == 4)
                s.norms.assign(s.norms.size(), 0.0f);  // every pattern failed
            std::vector<float> held(static_cast<size_t>(n) * static_cast<size_t>(n));
            for (float& w : held)
                w = awkward_float(random);
            held[0] = NAN;
            std::vector<float> scratch(fast::store_scratch_floats(n));
            for (const auto& [k0, k1] : row_ranges(n)) {
                SCOPED_TRACE(::testing::Message()
                             << n << " units, " << count << " patterns, rows [" << k0 << ", " << k1 << ")");
                std::vector<float> project = held, correlate = held;
                std::fill(project.begin() + k0 * n, project.begin() + k1 * n, 0.0f);
                std::fill(correlate.begin() + k0 * n, correlate.begin() + k1 * n, 0.0f);
                reference::project_rows(project.data(), n, s.vector_ptrs.data(), s.residual_ptrs.data(),
                                        s.norms.data(), count, k0, k1, nullptr);
                reference::correlate_rows(correlate.data(), n, s.vector_ptrs.data(), count, k0, k1, nullptr);
                std::vector<float> got = held;
                reference::project_fresh_rows(got.data(), n, s.vector_ptrs.data(), s.residual_ptrs.data(),
                                              s.norms.data(), count, k0, k1, nullptr);
                ASSERT_TRUE(same_bits(got, project, n)) << "defining loops";
                got = held;
                reference::correlate_fresh_rows(got.data(), n, s.vector_ptrs.data(), count, k0, k1, nullptr);
                ASSERT_TRUE(same_bits(got, correlate, n)) << "defining loops";
                for (fast::StorePath path : store_paths()) {
                    AuditScope audit;
                    got = held;
                    fast::project_fresh_rows_on(path, got.data(), n, s.vector_ptrs.data(),
                                                s.residual_ptrs.data(), s.norms.data(), count, k0, k1,
                                                scratch.data());
                    ASSERT_TRUE(same_bits(got, project, n)) << path_name(path);
                    got = held;
                    fast::correlate_fresh_rows_on(path, got.data(), n, s.vector_ptrs.data(), count, k0, k1,
                                                  scratch.data());
                    ASSERT_TRUE(same_bits(got, correlate, n)) << path_name(path);
                    EXPECT_EQ(audit.counts().mismatches, 0u) << path_name(path);
                }
            }
        }
    }
}

// Correlation adds +-1/n again and again: the running values walk through
// every rounding of the extended sum, ties and exact zeros included. For
// large n only the first rows are allocated, and the ranges lie among them.
TEST(CorrelateRows, EqualsTheDefiningLoopOverManyPatterns) {
    std::mt19937_64 random(3);
    for (int n : {1, 3, 4, 8, 9, 25, 64, 100, 4096, 16383}) {
        const int patterns = n > 1000 ? 40 : 300;
        PatternSet s;
        s.n = n;
        for (int i = 0; i < patterns; i++)
            s.vectors.push_back(random_signs(random, n));
        s.point();
        const int rows = n > 100 ? 11 : n;  // the block holds rows [0, rows)
        std::vector<float> scratch(fast::store_scratch_floats(n));
        for (const auto& [k0, k1] : row_ranges(rows)) {
            std::vector<float> expected(static_cast<size_t>(rows) * static_cast<size_t>(n), 0.0f);
            reference::correlate_rows(expected.data(), n, s.vector_ptrs.data(), patterns, k0, k1, nullptr);
            for (fast::StorePath path : store_paths()) {
                SCOPED_TRACE(::testing::Message()
                             << n << " units, rows [" << k0 << ", " << k1 << "), " << path_name(path));
                std::vector<float> got(expected.size(), 0.0f);
                fast::correlate_rows_on(path, got.data(), n, s.vector_ptrs.data(), patterns, k0, k1,
                                        scratch.data());
                ASSERT_TRUE(same_bits(got, expected, n));  // zeros outside the range
            }
        }
    }
}

// Rows of any floats take one pattern, for n from 1 to the unit limit; each
// round uses rows at the start of the matrix, so only those are allocated.
TEST(CorrelateRows, EqualsTheDefiningLoopOnAwkwardWeights) {
    std::mt19937_64 random(4);
    for (int round = 0; round < 200; round++) {
        const int n = round < 20 ? 1 + round : static_cast<int>(random() % max_units) + 1;
        const int rows = std::min(n, 3);
        std::vector<float> expected(static_cast<size_t>(rows) * static_cast<size_t>(n));
        for (float& w : expected)
            w = awkward_float(random);
        const std::vector<float> start(expected);
        const PatternSet s = set_of({random_signs(random, n)}, {}, {});
        std::vector<float> scratch(fast::store_scratch_floats(n));
        reference::correlate_rows(expected.data(), n, s.vector_ptrs.data(), 1, 0, rows, nullptr);
        for (fast::StorePath path : store_paths()) {
            std::vector<float> got(start);
            fast::correlate_rows_on(path, got.data(), n, s.vector_ptrs.data(), 1, 0, rows, scratch.data());
            ASSERT_TRUE(same_bits(got, expected, n)) << n << " units, " << path_name(path);
        }
    }
}

std::vector<float> signs_of(const std::string& picture) {
    std::vector<float> p;
    for (char cell : picture)
        p.push_back(cell == '+' ? 1.0f : -1.0f);
    return p;
}

// Projection rows with the update of W evaluated in Real instead of the
// extended type; everything else as the defining loop.
template <typename Real>
std::vector<float> project_rows_in(const PatternSet& s) {
    const int n = s.n;
    std::vector<float> W(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0f);
    for (size_t i = 0; i < s.vectors.size(); i++) {
        if (s.norms[i] == 0.0f)
            continue;
        for (int k = 0; k < n; k++) {
            float* row = W.data() + k * n;
            const float sum = reference::signed_dot(s.vectors[i].data(), row, n);
            const float d =
                static_cast<float>(Extended(s.vectors[i][static_cast<size_t>(k)]) - Extended(sum));
            for (int l = 0; l < n; l++)
                row[l] = static_cast<float>(
                    Real(s.residuals[i][static_cast<size_t>(l)]) * Real(d) / Real(s.norms[i]) + Real(row[l]));
        }
    }
    return W;
}

void clear_diagonal(std::vector<float>& W, int n) {
    for (int k = 0; k < n; k++)
        W[static_cast<size_t>(k * n + k)] = 0.0f;
}

// The first case of storing's exact bits: the update of W in double changes
// W[2][5], in float more. The kernels give the documented bits on every
// path, whole or split into row ranges; the two narrower evaluations do not.
TEST(ProjectRows, ProjectionBitsNeedTheExtendedType) {
    const int n = 6;
    PatternSet s;
    s.n = n;
    for (const char* picture : {"+--+-+", "--++-+", "+-++--", "---+-+"})
        s.vectors.push_back(signs_of(picture));
    make_residuals(s, false);
    const std::vector<std::vector<uint32_t>> documented = {
        {0x00000000, 0xB2FFFFF9, 0xB3C00001, 0x32FFFFF9, 0xB2FFFFF9, 0xB3BFFFFF},
        {0x32EAAAAA, 0x00000000, 0x32955556, 0xBEAAAAAA, 0x3EAAAAAA, 0x32555554},
        {0xB3C00000, 0xB32AAAA9, 0x00000000, 0x332AAAA9, 0xB32AAAA9, 0x27555580},
        {0xB2EAAAAA, 0xBEAAAAAA, 0xB2955556, 0x00000000, 0xBEAAAAAA, 0xB2555554},
        {0x32EAAAAA, 0x3EAAAAAA, 0x32955556, 0xBEAAAAAA, 0x00000000, 0x32555554},
        {0x32FFFFFE, 0xB3155557, 0x34000000, 0x33155557, 0xB3155557, 0x00000000}};
    std::vector<float> expected;
    for (const auto& row : documented)
        for (uint32_t bits : row)
            expected.push_back(std::bit_cast<float>(bits));

    std::vector<float> scratch(fast::store_scratch_floats(n));
    for (const auto& [k0, k1] : std::vector<std::pair<int, int>>{{0, 6}, {0, 2}, {2, 6}, {5, 6}, {0, 5}}) {
        SCOPED_TRACE(::testing::Message() << "rows [" << k0 << ", " << k1 << ")");
        std::vector<float> by_reference(static_cast<size_t>(n * n), 0.0f);
        // The rows outside the range are taken by other calls, as other threads would.
        for (const auto& [a, b] : {std::pair{0, k0}, std::pair{k0, k1}, std::pair{k1, n}})
            reference::project_rows(by_reference.data(), n, s.vector_ptrs.data(), s.residual_ptrs.data(),
                                    s.norms.data(), s.count(), a, b, nullptr);
        clear_diagonal(by_reference, n);
        EXPECT_TRUE(same_bits(by_reference, expected, n));
        for (fast::StorePath path : store_paths()) {
            std::vector<float> by_fast(static_cast<size_t>(n * n), 0.0f);
            for (const auto& [a, b] : {std::pair{0, k0}, std::pair{k0, k1}, std::pair{k1, n}})
                fast::project_rows_on(path, by_fast.data(), n, s.vector_ptrs.data(), s.residual_ptrs.data(),
                                      s.norms.data(), s.count(), a, b, scratch.data());
            clear_diagonal(by_fast, n);
            EXPECT_TRUE(same_bits(by_fast, expected, n)) << path_name(path);
        }
    }
    std::vector<float> in_extended = project_rows_in<Extended>(s);
    std::vector<float> in_double = project_rows_in<double>(s);
    std::vector<float> in_float = project_rows_in<float>(s);
    clear_diagonal(in_extended, n);
    clear_diagonal(in_double, n);
    clear_diagonal(in_float, n);
    EXPECT_TRUE(same_bits(in_extended, expected, n)) << "the narrower forms differ in more than the type";
    EXPECT_EQ(std::string(same_bits(in_double, expected, n).message()).substr(0, 7), "W[2][5]")
        << "the case must tell double from extended";
    EXPECT_FALSE(same_bits(in_float, expected, n)) << "the case must tell float from extended";
}

// 23 units, 8 patterns: unit 0 always active, unit 1 inactive in the first
// four and active in the last four, the rest active. W[0][1] adds -1/23 four
// times and +1/23 four times; in the extended type the sum ends at
// -8.0984569e-10 (0xB05E9BD3), in double or float elsewhere.
TEST(CorrelateRows, CorrelationBitsNeedTheExtendedType) {
    const int n = 23;
    Vectors vectors;
    for (char unit1 : std::string("----++++"))
        vectors.push_back(signs_of(std::string("+") + unit1 + std::string(21, '+')));
    const PatternSet s = set_of(vectors, {}, {});
    std::vector<float> scratch(fast::store_scratch_floats(n));
    for (const auto& [k0, k1] : std::vector<std::pair<int, int>>{{0, 23}, {0, 2}, {1, 22}}) {
        std::vector<float> by_reference(static_cast<size_t>(n * n), 0.0f);
        reference::correlate_rows(by_reference.data(), n, s.vector_ptrs.data(), 8, k0, k1, nullptr);
        for (fast::StorePath path : store_paths()) {
            SCOPED_TRACE(::testing::Message() << "rows [" << k0 << ", " << k1 << "), " << path_name(path));
            std::vector<float> by_fast(static_cast<size_t>(n * n), 0.0f);
            fast::correlate_rows_on(path, by_fast.data(), n, s.vector_ptrs.data(), 8, k0, k1, scratch.data());
            EXPECT_TRUE(same_bits(by_fast, by_reference, n));
            if (k0 == 0) {
                EXPECT_EQ(hex(bits_of(by_fast[1])), "0xB05E9BD3");  // W[0][1]
                EXPECT_EQ(hex(bits_of(by_fast[2])), "0x3EB21642");  // W[0][2]: 8 x 1/23
            }
            if (k0 <= 1 && 1 < k1) {
                EXPECT_EQ(hex(bits_of(by_fast[n + 22])), "0xB05E9BD3");  // W[1][22]
            }
        }
    }
    // W[0][1] with the quotient and the sum in double, and in float.
    float in_double = 0.0f, in_float = 0.0f;
    for (const std::vector<float>& v : vectors) {
        in_double = static_cast<float>(double(v[0]) * double(v[1]) / double(n) + double(in_double));
        in_float = v[0] * v[1] / static_cast<float>(n) + in_float;
    }
    EXPECT_NE(hex(bits_of(in_double)), "0xB05E9BD3") << "the case must tell double from extended";
    EXPECT_NE(hex(bits_of(in_float)), "0xB05E9BD3") << "the case must tell float from extended";
}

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
        const PatternSet s = make_set(sc.n, sc.count, sc.kind, 1000 + uint64_t(sc.n), sc.bias);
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
        for (fast::StorePath path : store_paths())
            EXPECT_TRUE(same_after_every_pattern(s, std::vector<float>(expected.size(), 0.0f), path, 2));
        for (fast::StorePath path : store_paths())
            for (int threads : {1, 2, 3, 7})
                for (int block : {1, 5, 16, 33}) {
                    SCOPED_TRACE(testing::Message()
                                 << "threads " << threads << ", block " << block << ", " << path_name(path));
                    AuditScope audit;
                    std::vector<float> W(expected.size(), 0.0f);
                    fast_project(W, s, threads, block, path, 0, sc.n);
                    EXPECT_TRUE(same_bits(W, expected));
                    EXPECT_TRUE(audit.clean());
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
    for (const auto& [n, count] : {std::pair{5, 24}, std::pair{23, 24}, std::pair{41, 24}, std::pair{64, 1},
                                   std::pair{64, 2}, std::pair{200, 1}}) {
        SCOPED_TRACE(testing::Message() << n << " units, " << count << " patterns");
        PatternSet s;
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
        for (fast::StorePath path : store_paths())
            EXPECT_TRUE(same_after_every_pattern(s, start, path, 1));
        for (fast::StorePath path : store_paths())
            for (int threads : {1, 3}) {
                AuditScope audit;
                std::vector<float> W = start;
                fast_project(W, s, threads, 7, path, 0, n);
                EXPECT_TRUE(same_bits(W, expected));
                EXPECT_TRUE(audit.clean());
                EXPECT_TRUE(audit.fell_back());  // subnormal and zero results must fall back
            }
    }
}

TEST(ProjectRows, TouchesOnlyItsRowRange) {
    const int n = 45;
    const PatternSet s = make_set(n, 30, Kind::adversarial, 99);
    const int ranges[][2] = {{0, 0}, {7, 7}, {0, 1}, {44, 45}, {3, 11}, {8, 24}, {5, 45}, {0, 45}};
    for (const auto& range : ranges) {
        SCOPED_TRACE(testing::Message() << "[" << range[0] << ", " << range[1] << ")");
        std::vector<float> expected(size_t(n) * n, 0.25f);
        reference::project_rows(expected.data(), n, s.vector_ptrs.data(), s.residual_ptrs.data(),
                                s.norms.data(), s.count(), range[0], range[1], nullptr);
        for (int threads : {1, 2, 7}) {
            std::vector<float> W(size_t(n) * n, 0.25f);
            fast_project(W, s, threads, 3, fast::best_store_path(), range[0], range[1]);
            EXPECT_TRUE(same_bits(W, expected));
        }
    }
}

// The largest network: few rows in range, the matrix mapped lazily.
TEST(ProjectRows, LargestNetworkWithFewRowsInRange) {
    const int n = 16383;
    PatternSet s = make_set(n, 6, Kind::adversarial, 5, true);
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
            fast::project_rows(W.get(), n, s.vector_ptrs.data(), s.residual_ptrs.data(), s.norms.data(),
                               s.count(), range[0] + a, range[0] + b, own.data());
        });
        // the rows in range and one row on either side
        const int from = std::max(range[0] - 1, 0), to = std::min(range[1] + 1, n);
        const size_t offset = size_t(from) * n, length = size_t(to - from) * n;
        std::vector<float> a(expected.get() + offset, expected.get() + offset + length);
        std::vector<float> b(W.get() + offset, W.get() + offset + length);
        EXPECT_TRUE(same_bits(b, a));
    }
    EXPECT_TRUE(audit.clean());
}

// W[0][0] = 1 with r d / s = 2^-24 (1 + ~2^-38): the exact value lies just
// above the midpoint between 1 and 1 + 2^-23. Extended keeps the excess and
// rounds up; double loses it and rounds to even, as float would.
TEST(ProjectRows, ExtendedRoundingWhereDoubleAndFloatDiffer) {
    const float a = 1.0f + 16 * 0x1p-23f;
    PatternSet s;
    s.n = 2;
    s.vectors = {{1.0f, 1.0f}};
    s.residuals = {{a, 0.5f}};
    s.norms = {(1.0f + 32 * 0x1p-23f) * 0x1p24f};
    s.point();
    const std::vector<float> start = {1.0f, -a, 0.0f, 0.0f};  // row 0 gives d = a exactly
    std::vector<float> expected = start;
    reference::project_rows(expected.data(), 2, s.vector_ptrs.data(), s.residual_ptrs.data(), s.norms.data(),
                            1, 0, 2, nullptr);
    ASSERT_EQ(expected[0], 1.0f + 0x1p-23f);
    const float d = 1.0f - (start[0] + start[1]);
    ASSERT_EQ(d, a);
    const float in_double = static_cast<float>(double(a) * double(d) / double(s.norms[0]) + 1.0);
    const float in_float = a * d / s.norms[0] + 1.0f;
    EXPECT_EQ(in_double, 1.0f);
    EXPECT_EQ(in_float, 1.0f);
    for (fast::StorePath path : store_paths()) {
        AuditScope audit;
        std::vector<float> W = start;
        fast_project(W, s, 1, 16, path, 0, 2);
        EXPECT_TRUE(same_bits(W, expected));
        EXPECT_TRUE(audit.clean());
        EXPECT_TRUE(audit.fell_back());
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
        PatternSet s;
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
                                              (1 - extended_ldexp(Extended(1), -j)));
            const Extended x =
                Extended(r[size_t(l)]) * Extended(d) / Extended(norm) + Extended(row[size_t(l)]);
            const float f = static_cast<float>(x);
            const Extended spacing = extended_fabs(Extended(std::nextafter(f, 2 * f)) - Extended(f));
            const Extended offset = extended_fabs(x - Extended(f)) / spacing;  // 1/2 at a midpoint
            near += extended_fabs(offset - Extended(0.5)) < Extended(0x1p-12);
        }
        s.residuals = {r};
        s.norms = {norm};
        s.point();
        std::vector<float> expected = row;
        reference::project_rows(expected.data(), n, s.vector_ptrs.data(), s.residual_ptrs.data(),
                                s.norms.data(), 1, 0, 1, nullptr);
        for (fast::StorePath path : store_paths()) {
            AuditScope audit;
            std::vector<float> W = row;
            fast_project(W, s, 1, 16, path, 0, 1);
            EXPECT_TRUE(same_bits(W, expected)) << "trial " << trial;
            EXPECT_TRUE(audit.clean());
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
    PatternSet set;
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
    for (fast::StorePath path : store_paths()) {
        AuditScope audit;
        std::vector<float> W = start;
        fast_project(W, set, 1, 16, path, 0, 1);
        EXPECT_TRUE(same_bits(W, expected)) << path_name(path);
        EXPECT_TRUE(audit.clean());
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
        PatternSet s;
        s.n = n;
        s.vectors = make_vectors(n, 40, Kind::adversarial, uint64_t(n) + 17);
        s.point();
        std::vector<float> expected(size_t(n) * n, 0.0f);
        reference::correlate_rows(expected.data(), n, s.vector_ptrs.data(), s.count(), 0, n, nullptr);
        for (fast::StorePath path : store_paths())
            for (int threads : {1, 2, 3, 7}) {
                AuditScope audit;
                std::vector<float> W(expected.size(), 0.0f);
                fast_correlate(W, s, threads, 5, path, 0, n);
                EXPECT_TRUE(same_bits(W, expected));
                EXPECT_TRUE(audit.clean());
            }
        // a row range, other rows untouched
        std::vector<float> part(size_t(n) * n, 0.5f), W(size_t(n) * n, 0.5f);
        reference::correlate_rows(part.data(), n, s.vector_ptrs.data(), s.count(), n / 3, n, nullptr);
        fast_correlate(W, s, 2, 3, fast::best_store_path(), n / 3, n);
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
        PatternSet s;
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
        for (fast::StorePath path : store_paths()) {
            AuditScope audit;
            std::vector<float> W = start;
            fast_correlate(W, s, 3, 4, path, 0, rows);
            EXPECT_TRUE(same_bits(W, expected));
            EXPECT_TRUE(audit.clean());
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
        PatternSet s;
        s.n = n;
        s.vectors = {std::vector<float>(size_t(n), 1.0f)};
        s.point();
        std::vector<float> start(size_t(n) * n, w), expected = start;
        reference::correlate_rows(expected.data(), n, s.vector_ptrs.data(), 1, 0, 2, nullptr);
        ASSERT_EQ(expected[0], exact);
        for (fast::StorePath path : store_paths()) {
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
    PatternSet s;
    int near = 0;
    uint64_t fallbacks = 0;  // audit build: the vector paths gave up on some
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
        const Extended gap = extended_fabs(Extended(start[0]) + t - (Extended(tf) - half));
        near += gap < t * Extended(0x1p-52);
        s.n = n;
        s.vectors = {std::vector<float>(static_cast<size_t>(n), 1.0f)};
        s.point();
        // only rows 0 and 1 are addressed
        std::vector<float> W = start, expected = start;
        reference::correlate_rows(expected.data(), n, s.vector_ptrs.data(), 1, 0, 2, nullptr);
        for (fast::StorePath path : store_paths()) {
            AuditScope audit;
            std::vector<float> got = W;
            fast_correlate(got, s, 1, 16, path, 0, 2);
            EXPECT_TRUE(same_bits(got, expected)) << "n = " << n;
            EXPECT_TRUE(audit.clean());
            if (path != fast::StorePath::portable)
                fallbacks += audit.counts().fallbacks;
        }
    }
    EXPECT_GT(near, 10);  // enough of them really are that close
    if constexpr (fast::audited) {
        if (store_paths().front() != fast::StorePath::portable) {  // a vector path ran
            EXPECT_GT(fallbacks, 0u);
        }
    }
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
        PatternSet s;
        s.n = n;
        s.vectors = {std::vector<float>(static_cast<size_t>(n), 1.0f)};
        s.point();
        std::vector<float> start(size_t(n), 0.0f);  // only row 0 is addressed
        std::copy(row.begin(), row.end(), start.begin());
        std::vector<float> expected = start;
        reference::correlate_rows(expected.data(), n, s.vector_ptrs.data(), 1, 0, 1, nullptr);
        for (fast::StorePath path : store_paths()) {
            AuditScope audit;
            std::vector<float> got = start;
            fast_correlate(got, s, 1, 16, path, 0, 1);
            EXPECT_TRUE(same_bits(got, expected));
            EXPECT_TRUE(audit.clean());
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
        const float fd = fast::signed_dot(p.data(), r.data(), n),
                    rd = reference::signed_dot(p.data(), r.data(), n);
        EXPECT_TRUE(same_float(fd, rd)) << hex(bits_of(fd)) << " where " << hex(bits_of(rd)) << " was due";
        const float fs = fast::sum_of_squares(r.data(), n), rs = reference::sum_of_squares(r.data(), n);
        EXPECT_TRUE(same_float(fs, rs)) << hex(bits_of(fs)) << " where " << hex(bits_of(rs)) << " was due";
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
            std::vector<float> expected(static_cast<size_t>(count)), a(static_cast<size_t>(count)),
                b(static_cast<size_t>(count));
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
    EXPECT_TRUE(audit.clean());
    EXPECT_TRUE(audit.fell_back());
    // whole Gram-Schmidt runs: fast pieces give the defining residuals
    for (const SetCase& sc : set_cases) {
        SCOPED_TRACE(sc.name);
        PatternSet a, b;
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
