// The fast storing kernels against the defining loops, bit for bit, on
// random inputs and on the cases where a shortcut would show: rows that
// cancel to exactly zero or overflow, signed zeros, subnormals, huge
// magnitudes, every row range a thread could be given; and the documented
// cases whose bits only the extended type gives.
#include "kernels/fast_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "awkward_float.h"
#include "float_bits.h"
#include "kernels/reference.h"
#include "numeric.h"

namespace {

using Vectors = std::vector<std::vector<float>>;

std::vector<const float*> pointers(const Vectors& vectors) {
    std::vector<const float*> rows;
    for (const std::vector<float>& v : vectors)
        rows.push_back(v.data());
    return rows;
}

// Where the first differing float of two blocks of rows of n is, or "" when
// they have the same bits.
std::string first_difference(const std::vector<float>& a, const std::vector<float>& b, int n) {
    if (a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0))
        return "";
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (bits_of(a[i]) != bits_of(b[i]))
            return "W[" + std::to_string(i / static_cast<size_t>(n)) + "][" +
                   std::to_string(i % static_cast<size_t>(n)) + "]: " + hex(bits_of(a[i])) + " vs " +
                   hex(bits_of(b[i]));
    return "sizes differ";
}

// The row ranges a caller could give for n rows: all, none (at the start,
// inside and at the end), ranges of eight and of fewer or more than eight,
// ranges that start or end inside a block of eight, and the last row.
std::vector<std::pair<int, int>> row_ranges(int n) {
    const std::pair<int, int> candidates[] = {
        {0, n}, {0, 0}, {n / 2, n / 2}, {n, n}, {1, n}, {0, n - 1}, {3, n}, {n - 1, n},
        {0, 8}, {8, 16}, {2, 10}, {5, 18}, {1, 4}, {n / 3, n / 3 + 9}, {n - 9, n}, {n - 12, n - 3},
    };
    std::vector<std::pair<int, int>> ranges;
    for (const auto& range : candidates)
        if (0 <= range.first && range.first <= range.second && range.second <= n &&
            std::find(ranges.begin(), ranges.end(), range) == ranges.end())
            ranges.push_back(range);
    return ranges;
}

TEST(FastStore, GramSchmidtStepsEqualTheDefiningLoops) {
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
            // A residual that cancels to exactly zero against p, and one that overflows.
            if (n >= 2 && round % 10 == 0) {
                r.assign(r.size(), 0.0f);
                r[0] = 0.5f * p[0], r[1] = -0.5f * p[1];
            } else if (n >= 2 && round % 10 == 1) {
                r[0] = FLT_MAX * p[0], r[1] = FLT_MAX * p[1];
            }
            ASSERT_EQ(bits_of(fast::signed_dot(p.data(), r.data(), n)),
                      bits_of(reference::signed_dot(p.data(), r.data(), n)));
            ASSERT_EQ(bits_of(fast::sum_of_squares(r.data(), n)), bits_of(reference::sum_of_squares(r.data(), n)));
            const float c = round % 4 == 0 ? 1.0f / 3.0f : awkward_float(random);
            std::vector<float> fast_r(r), reference_r(r);
            fast::subtract_multiple(fast_r.data(), q.data(), c, n);
            reference::subtract_multiple(reference_r.data(), q.data(), c, n);
            ASSERT_EQ(first_difference(fast_r, reference_r, std::max(n, 1)), "");
        }
    }
}

// The residuals and squared norms storing works out: classical Gram-Schmidt
// with a float coefficient, patterns of squared norm 0.0 skipped.
void gram_schmidt(const Vectors& vectors, Vectors& residuals, std::vector<float>& norms) {
    const int n = static_cast<int>(vectors[0].size());
    residuals = vectors;
    norms.assign(vectors.size(), 0.0f);
    for (size_t i = 0; i < vectors.size(); i++) {
        for (size_t j = 0; j < i; j++) {
            if (norms[j] == 0.0f)
                continue;
            const float dot = reference::signed_dot(vectors[i].data(), residuals[j].data(), n);
            const float c = static_cast<float>(Extended(dot) / Extended(norms[j]));
            reference::subtract_multiple(residuals[i].data(), residuals[j].data(), c, n);
        }
        norms[i] = reference::sum_of_squares(residuals[i].data(), n);
    }
}

// Projection rows on inputs storing makes (residuals and norms of random
// patterns, repeated patterns that fail) and on any floats at all.
TEST(FastStore, ProjectRowsEqualsTheDefiningLoopOnEveryRowRange) {
    std::mt19937_64 random(5);
    for (int n : {1, 2, 7, 8, 9, 16, 17, 33, 100}) {
        for (int round = 0; round < 30; round++) {
            const int count = 1 + static_cast<int>(random() % 6);
            Vectors vectors, residuals;
            std::vector<float> norms;
            for (int i = 0; i < count; i++)
                vectors.push_back(i > 0 && random() % 4 == 0 ? vectors[0] : random_signs(random, n));
            const bool awkward = round % 2 == 1;
            if (awkward) {
                residuals = vectors;
                norms.assign(static_cast<size_t>(count), 0.0f);
                for (int i = 0; i < count; i++) {
                    for (float& x : residuals[static_cast<size_t>(i)])
                        x = awkward_float(random);
                    norms[static_cast<size_t>(i)] = random() % 5 == 0 ? 0.0f : std::fabs(awkward_float(random));
                }
            } else {
                gram_schmidt(vectors, residuals, norms);
            }
            std::vector<float> W(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0f);
            if (awkward || round % 4 == 0)
                for (float& w : W)
                    w = awkward_float(random);
            // A row whose sum with the first pattern cancels to exactly zero,
            // and one whose sum overflows.
            if (n >= 2 && awkward) {
                vectors[0][0] = 1.0f, vectors[0][1] = -1.0f;
                std::fill(W.begin(), W.begin() + n, 0.0f);
                W[0] = 0.5f, W[1] = 0.5f;
                W[static_cast<size_t>(n - 1) * static_cast<size_t>(n)] = FLT_MAX;
                W[static_cast<size_t>(n - 1) * static_cast<size_t>(n) + 1] = -FLT_MAX;
            }
            const std::vector<const float*> p = pointers(vectors), r = pointers(residuals);
            std::vector<float> reference_scratch(reference::store_scratch_floats(n));
            std::vector<float> fast_scratch(fast::store_scratch_floats(n));
            for (const auto& [k0, k1] : row_ranges(n)) {
                SCOPED_TRACE(::testing::Message() << n << " units, " << count << " patterns, round " << round
                                                  << ", rows [" << k0 << ", " << k1 << ")");
                std::vector<float> expected(W), got(W);
                reference::project_rows(expected.data(), n, p.data(), r.data(), norms.data(), count, k0, k1,
                                        reference_scratch.data());
                fast::project_rows(got.data(), n, p.data(), r.data(), norms.data(), count, k0, k1,
                                   fast_scratch.data());
                ASSERT_EQ(first_difference(got, expected, n), "");
                // The rows outside the range are left as they were.
                for (int k = 0; k < n; k++) {
                    if (k < k0 || k >= k1) {
                        ASSERT_EQ(memcmp(&got[static_cast<size_t>(k * n)], &W[static_cast<size_t>(k * n)],
                                         sizeof(float) * static_cast<size_t>(n)),
                                  0)
                            << "row " << k;
                    }
                }
            }
            // Rows split among callers give the rows of one call.
            std::vector<float> whole(W), split(W);
            fast::project_rows(whole.data(), n, p.data(), r.data(), norms.data(), count, 0, n, fast_scratch.data());
            for (int k0 = 0; k0 < n; k0 += 5)
                fast::project_rows(split.data(), n, p.data(), r.data(), norms.data(), count, k0, std::min(n, k0 + 5),
                                   fast_scratch.data());
            ASSERT_EQ(first_difference(split, whole, n), "") << n << " units";
        }
    }
}

// Correlation adds +-1/n again and again: the running values walk through
// every rounding of the extended sum, ties and exact zeros included. For
// large n only the first rows are allocated, and the ranges lie among them.
TEST(FastStore, CorrelateRowsEqualsTheDefiningLoopOverManyPatterns) {
    std::mt19937_64 random(3);
    for (int n : {1, 3, 4, 8, 9, 25, 64, 100, 4096, 16383}) {
        const int patterns = n > 1000 ? 40 : 300;
        Vectors vectors;
        for (int i = 0; i < patterns; i++)
            vectors.push_back(random_signs(random, n));
        const std::vector<const float*> p = pointers(vectors);
        const int rows = n > 100 ? 11 : n;  // the block holds rows [0, rows)
        std::vector<float> reference_scratch(reference::store_scratch_floats(n));
        std::vector<float> fast_scratch(fast::store_scratch_floats(n));
        for (const auto& [k0, k1] : row_ranges(rows)) {
            SCOPED_TRACE(::testing::Message() << n << " units, rows [" << k0 << ", " << k1 << ")");
            std::vector<float> expected(static_cast<size_t>(rows) * static_cast<size_t>(n), 0.0f), got(expected);
            reference::correlate_rows(expected.data(), n, p.data(), patterns, k0, k1, reference_scratch.data());
            fast::correlate_rows(got.data(), n, p.data(), patterns, k0, k1, fast_scratch.data());
            ASSERT_EQ(first_difference(got, expected, n), "");
            for (size_t i = 0; i < got.size(); i++) {
                if (i < static_cast<size_t>(k0 * n) || i >= static_cast<size_t>(k1 * n)) {
                    ASSERT_EQ(bits_of(got[i]), 0u) << "outside the range at " << i;
                }
            }
        }
    }
}

// Rows of any floats take one pattern, for n from 1 to the unit limit; each
// round uses rows at the start of the matrix, so only those are allocated.
TEST(FastStore, CorrelateRowsEqualsTheDefiningLoopOnAwkwardWeights) {
    std::mt19937_64 random(4);
    for (int round = 0; round < 200; round++) {
        const int n = round < 20 ? 1 + round : static_cast<int>(random() % max_units) + 1;
        const int rows = std::min(n, 3);
        std::vector<float> expected(static_cast<size_t>(rows) * static_cast<size_t>(n));
        for (float& w : expected)
            w = awkward_float(random);
        std::vector<float> got(expected);
        const Vectors vectors = {random_signs(random, n)};
        const std::vector<const float*> p = pointers(vectors);
        std::vector<float> reference_scratch(reference::store_scratch_floats(n));
        std::vector<float> fast_scratch(fast::store_scratch_floats(n));
        reference::correlate_rows(expected.data(), n, p.data(), 1, 0, rows, reference_scratch.data());
        fast::correlate_rows(got.data(), n, p.data(), 1, 0, rows, fast_scratch.data());
        ASSERT_EQ(first_difference(got, expected, n), "") << n << " units";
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
std::vector<float> project_rows_in(int n, const Vectors& vectors, const Vectors& residuals,
                                   const std::vector<float>& norms) {
    std::vector<float> W(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0f);
    for (size_t i = 0; i < vectors.size(); i++) {
        if (norms[i] == 0.0f)
            continue;
        for (int k = 0; k < n; k++) {
            float* row = W.data() + k * n;
            const float sum = reference::signed_dot(vectors[i].data(), row, n);
            const float d = static_cast<float>(Extended(vectors[i][static_cast<size_t>(k)]) - Extended(sum));
            for (int l = 0; l < n; l++)
                row[l] = static_cast<float>(Real(residuals[i][static_cast<size_t>(l)]) * Real(d) / Real(norms[i]) +
                                            Real(row[l]));
        }
    }
    return W;
}

void clear_diagonal(std::vector<float>& W, int n) {
    for (int k = 0; k < n; k++)
        W[static_cast<size_t>(k * n + k)] = 0.0f;
}

// The first case of storing's exact bits: the update of W in double changes
// W[2][5], in float more. Both kernels give the documented bits, whole or
// split into row ranges; the two narrower evaluations do not.
TEST(FastStore, ProjectionBitsNeedTheExtendedType) {
    const int n = 6;
    Vectors vectors, residuals;
    for (const char* picture : {"+--+-+", "--++-+", "+-++--", "---+-+"})
        vectors.push_back(signs_of(picture));
    std::vector<float> norms;
    gram_schmidt(vectors, residuals, norms);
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

    const std::vector<const float*> p = pointers(vectors), r = pointers(residuals);
    const int count = static_cast<int>(vectors.size());
    std::vector<float> scratch(std::max(reference::store_scratch_floats(n), fast::store_scratch_floats(n)));
    for (const auto& [k0, k1] : std::vector<std::pair<int, int>>{{0, 6}, {0, 2}, {2, 6}, {5, 6}, {0, 5}}) {
        SCOPED_TRACE(::testing::Message() << "rows [" << k0 << ", " << k1 << ")");
        std::vector<float> by_reference(static_cast<size_t>(n * n), 0.0f), by_fast(by_reference);
        // The rows outside the range are taken by other calls, as other threads would.
        for (const auto& [a, b] : {std::pair{0, k0}, std::pair{k0, k1}, std::pair{k1, n}}) {
            reference::project_rows(by_reference.data(), n, p.data(), r.data(), norms.data(), count, a, b,
                                    scratch.data());
            fast::project_rows(by_fast.data(), n, p.data(), r.data(), norms.data(), count, a, b, scratch.data());
        }
        clear_diagonal(by_reference, n);
        clear_diagonal(by_fast, n);
        EXPECT_EQ(first_difference(by_reference, expected, n), "");
        EXPECT_EQ(first_difference(by_fast, expected, n), "");
    }
    std::vector<float> in_extended = project_rows_in<Extended>(n, vectors, residuals, norms);
    std::vector<float> in_double = project_rows_in<double>(n, vectors, residuals, norms);
    std::vector<float> in_float = project_rows_in<float>(n, vectors, residuals, norms);
    clear_diagonal(in_extended, n);
    clear_diagonal(in_double, n);
    clear_diagonal(in_float, n);
    EXPECT_EQ(first_difference(in_extended, expected, n), "") << "the narrower forms differ in more than the type";
    EXPECT_EQ(first_difference(in_double, expected, n).substr(0, 7), "W[2][5]")
        << "the case must tell double from extended";
    EXPECT_NE(first_difference(in_float, expected, n), "") << "the case must tell float from extended";
}

// 23 units, 8 patterns: unit 0 always active, unit 1 inactive in the first
// four and active in the last four, the rest active. W[0][1] adds -1/23 four
// times and +1/23 four times; in the extended type the sum ends at
// -8.0984569e-10 (0xB05E9BD3), in double or float elsewhere.
TEST(FastStore, CorrelationBitsNeedTheExtendedType) {
    const int n = 23;
    Vectors vectors;
    for (char unit1 : std::string("----++++"))
        vectors.push_back(signs_of(std::string("+") + unit1 + std::string(21, '+')));
    const std::vector<const float*> p = pointers(vectors);
    std::vector<float> scratch(std::max(reference::store_scratch_floats(n), fast::store_scratch_floats(n)));
    for (const auto& [k0, k1] : std::vector<std::pair<int, int>>{{0, 23}, {0, 2}, {1, 22}}) {
        SCOPED_TRACE(::testing::Message() << "rows [" << k0 << ", " << k1 << ")");
        std::vector<float> by_reference(static_cast<size_t>(n * n), 0.0f), by_fast(by_reference);
        reference::correlate_rows(by_reference.data(), n, p.data(), 8, k0, k1, scratch.data());
        fast::correlate_rows(by_fast.data(), n, p.data(), 8, k0, k1, scratch.data());
        EXPECT_EQ(first_difference(by_fast, by_reference, n), "");
        if (k0 == 0) {
            EXPECT_EQ(hex(bits_of(by_fast[1])), "0xB05E9BD3");  // W[0][1]
            EXPECT_EQ(hex(bits_of(by_fast[2])), "0x3EB21642");  // W[0][2]: 8 x 1/23
        }
        if (k0 <= 1 && 1 < k1) {
            EXPECT_EQ(hex(bits_of(by_fast[n + 22])), "0xB05E9BD3");  // W[1][22]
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

}  // namespace
