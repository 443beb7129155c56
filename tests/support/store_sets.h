// Pattern sets as storing hands them to its kernels, the fast kernels run on
// a chosen path, threads and row blocks, and exact comparisons of the
// matrices they give. In the audit build (kernel_audit_tests) the kernels
// also recompute every element they store, and AuditScope reads the counts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "float_bits.h"
#include "kernels/fast_store.h"
#include "kernels/reference.h"
#include "kernels/store_audit.h"
#include "numeric.h"
#include "parallel.h"

using Vectors = std::vector<std::vector<float>>;

inline std::vector<const float*> pointers(const Vectors& vectors) {
    std::vector<const float*> rows;
    for (const std::vector<float>& v : vectors)
        rows.push_back(v.data());
    return rows;
}

// A pattern table as storing sees it: vectors, residuals, squared norms.
struct PatternSet {
    int n = 0;
    Vectors vectors, residuals;
    std::vector<float> norms;
    std::vector<const float*> vector_ptrs, residual_ptrs;
    int count() const { return static_cast<int>(vectors.size()); }
    void point() {
        vector_ptrs = pointers(vectors);
        residual_ptrs = pointers(residuals);
    }
};

enum class Kind { random, adversarial };

// Random patterns, or a mix of duplicates, negations, near copies and
// cell-wise majorities of earlier patterns (with more patterns than units
// this also gives residuals that are rounding noise, squared norms ~1e-12).
inline Vectors make_vectors(int n, int count, Kind kind, uint64_t seed, bool bias = false) {
    std::mt19937_64 rng(seed);
    auto coin = [&] { return (rng() & 1) ? 1.0f : -1.0f; };
    Vectors v(size_t(count), std::vector<float>(static_cast<size_t>(n)));
    for (int i = 0; i < count; i++) {
        const int choice = (kind == Kind::random || i < 2) ? 0 : int(rng() % 6);
        auto& p = v[size_t(i)];
        const auto& a = v[rng() % size_t(std::max(i, 1))];
        const auto& b = v[rng() % size_t(std::max(i, 1))];
        const auto& c = v[rng() % size_t(std::max(i, 1))];
        for (size_t l = 0; l < size_t(n); l++) {
            switch (choice) {
            case 0:
            case 5: p[l] = coin(); break;
            case 1:
            case 3: p[l] = a[l]; break;
            case 2: p[l] = -a[l]; break;
            case 4: p[l] = a[l] + b[l] + c[l] > 0 ? 1.0f : -1.0f; break;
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

// The paths this processor can run, widest first.
inline std::vector<fast::StorePath> store_paths() {
    std::vector<fast::StorePath> paths;
    for (fast::StorePath path : {fast::StorePath::avx512, fast::StorePath::avx2, fast::StorePath::portable})
        if (fast::store_path_available(path))
            paths.push_back(path);
    return paths;
}

inline const char* path_name(fast::StorePath path) {
    switch (path) {
    case fast::StorePath::avx512: return "AVX-512";
    case fast::StorePath::avx2: return "AVX2";
    case fast::StorePath::portable: return "portable";
    }
    return "?";
}

// Residuals and squared norms by classical Gram-Schmidt, the way storing
// takes them: with the fast pieces on `path` when fast_pieces is set, else
// with the defining ones.
inline void make_residuals(PatternSet& s, bool fast_pieces, fast::StorePath path = fast::best_store_path()) {
    const int n = s.n;
    s.residuals.assign(s.vectors.size(), std::vector<float>(static_cast<size_t>(n)));
    s.norms.assign(s.vectors.size(), 0.0f);
    for (size_t i = 0; i < s.vectors.size(); i++) {
        float* r = s.residuals[i].data();
        const float* p = s.vectors[i].data();
        std::copy(p, p + n, r);
        std::vector<const float*> earlier;
        for (size_t j = 0; j < i; j++)
            earlier.push_back(s.residuals[j].data());
        std::vector<float> dots(i);
        if (fast_pieces && i % 2)  // all dots at once for odd i, single ones for even i
            fast::signed_dots_on(path, p, earlier.data(), int(i), n, dots.data());
        else if (fast_pieces)
            for (size_t j = 0; j < i; j++)
                dots[j] = fast::signed_dot(p, earlier[j], n);
        for (size_t j = 0; j < i; j++) {
            if (s.norms[j] == 0.0f)
                continue;
            const float* rj = s.residuals[j].data();
            const float dot = fast_pieces ? dots[j] : reference::signed_dot(p, rj, n);
            const float c = extended_quotient(dot, s.norms[j]);
            if (fast_pieces)
                fast::subtract_multiple_on(path, r, rj, c, n);
            else
                reference::subtract_multiple(r, rj, c, n);
        }
        s.norms[i] = fast_pieces ? fast::sum_of_squares(r, n) : reference::sum_of_squares(r, n);
    }
    s.point();
}

inline PatternSet make_set(int n, int count, Kind kind, uint64_t seed, bool bias = false) {
    PatternSet s;
    s.n = n;
    s.vectors = make_vectors(n, count, kind, seed, bias);
    make_residuals(s, false);
    return s;
}

// A set of the given vectors, residuals and norms as they stand.
inline PatternSet set_of(Vectors vectors, Vectors residuals, std::vector<float> norms) {
    PatternSet s;
    s.n = vectors.empty() ? 0 : static_cast<int>(vectors[0].size());
    s.vectors = std::move(vectors);
    s.residuals = std::move(residuals);
    s.norms = std::move(norms);
    s.point();
    return s;
}

// Rows [k0, k1) of W take the set on `path`, shared among `threads` in
// blocks of `block` rows, each worker with scratch of its own.
inline void fast_project(std::vector<float>& W, const PatternSet& s, int threads, int block,
                         fast::StorePath path, int k0, int k1) {
    Vectors scratch(size_t(threads), std::vector<float>(fast::store_scratch_floats(s.n)));
    run_row_blocks(threads, k1 - k0, block, [&](int a, int b, int worker) {
        fast::project_rows_on(path, W.data(), s.n, s.vector_ptrs.data(), s.residual_ptrs.data(),
                              s.norms.data(), s.count(), k0 + a, k0 + b, scratch[size_t(worker)].data());
    });
}

inline void fast_correlate(std::vector<float>& W, const PatternSet& s, int threads, int block,
                           fast::StorePath path, int k0, int k1) {
    Vectors scratch(size_t(threads), std::vector<float>(fast::store_scratch_floats(s.n)));
    run_row_blocks(threads, k1 - k0, block, [&](int a, int b, int worker) {
        fast::correlate_rows_on(path, W.data(), s.n, s.vector_ptrs.data(), s.count(), k0 + a, k0 + b,
                                scratch[size_t(worker)].data());
    });
}

// Whole blocks of floats compared bit for bit (a NaN's sign aside, see
// same_float); the first differing element is named as W[row][column] of
// rows of n when n is given.
inline ::testing::AssertionResult same_bits(const std::vector<float>& got, const std::vector<float>& expected,
                                            int n = 0) {
    if (got.size() == expected.size() &&
        (got.empty() || std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)) == 0))
        return ::testing::AssertionSuccess();
    for (size_t e = 0; e < got.size() && e < expected.size(); e++) {
        if (same_float(got[e], expected[e]))
            continue;
        std::string where = "element " + std::to_string(e);
        if (n > 0)
            where = "W[" + std::to_string(e / size_t(n)) + "][" + std::to_string(e % size_t(n)) + "]";
        return ::testing::AssertionFailure()
               << where << ": " << hex(bits_of(got[e])) << " (" << got[e] << ") where "
               << hex(bits_of(expected[e])) << " (" << expected[e] << ") was due";
    }
    if (got.size() == expected.size())
        return ::testing::AssertionSuccess();  // NaNs of both signs alone
    return ::testing::AssertionFailure() << "sizes differ";
}

// Pattern by pattern from the same start, comparing the whole matrix after
// each: a wrong last bit early on is often rounded away by later patterns.
inline ::testing::AssertionResult same_after_every_pattern(const PatternSet& s, std::vector<float> start,
                                                           fast::StorePath path, int threads) {
    std::vector<float> expected = start;
    for (int i = 0; i < s.count(); i++) {
        const PatternSet one = set_of({s.vectors[size_t(i)]}, {s.residuals[size_t(i)]}, {s.norms[size_t(i)]});
        reference::project_rows(expected.data(), s.n, one.vector_ptrs.data(), one.residual_ptrs.data(),
                                one.norms.data(), 1, 0, s.n, nullptr);
        fast_project(start, one, threads, 16, path, 0, s.n);
        if (auto result = same_bits(start, expected, s.n); !result)
            return result << " after pattern " << i;
    }
    return ::testing::AssertionSuccess();
}

// The audit build's counts from the scope's start; in the product build
// every count reads 0.
struct AuditScope {
    AuditScope() {
        if constexpr (fast::audited)
            fast::reset_audit_counts();
    }
    fast::StoreCounts counts() const {
        if constexpr (fast::audited)
            return fast::audit_counts();
        else
            return {};
    }
    // The kernels recomputed what they stored and found every element right.
    ::testing::AssertionResult clean() const {
        if constexpr (!fast::audited)
            return ::testing::AssertionSuccess();
        const fast::StoreCounts c = counts();
        if (c.checked > 0 && c.mismatches == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << c.mismatches << " mismatches in " << c.checked << " elements recomputed inside the kernels";
    }
    // Some lanes were computed in the extended form (always true outside the audit build).
    bool fell_back() const { return !fast::audited || counts().fallbacks > 0; }
};
