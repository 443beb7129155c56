// The storing sweep on each path the processor has, side by side: one thread
// takes 64 rows of a 4,096-unit matrix through 64 patterns (projection, with
// the residuals storing would give) or 256 (correlation, 1 / n a float and
// not: 4,096 and 4,095 units). Each iteration starts from a zero block.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kernels/fast_store.h"
#include "kernels/reference.h"
#include "numeric.h"

namespace {

constexpr int rows = 64;

// The pointer arrays point into the heap buffers of vectors and residuals. Moving the struct keeps
// them valid, but a copy's pointers would still lead to the source's buffers.
struct Patterns {
    int n;
    std::vector<std::vector<float>> vectors, residuals;
    std::vector<const float*> vector_ptrs, residual_ptrs;
    std::vector<float> norms;
};

// Random patterns, and their residuals by classical Gram-Schmidt.
Patterns patterns(int n, int count) {
    Patterns s{n, {}, {}, {}, {}, {}};
    std::mt19937_64 rng(1);
    for (int i = 0; i < count; i++) {
        std::vector<float> p(static_cast<size_t>(n));
        for (float& x : p)
            x = (rng() & 1) ? 1.0f : -1.0f;
        std::vector<float> r = p;
        // Each coefficient is taken from the untouched pattern p, not from the shrinking r, which
        // is what makes this the classical form. The first pattern skips the loop, so its residual
        // is the pattern itself and its norm is n.
        for (int j = 0; j < i; j++) {
            const float dot = reference::signed_dot(p.data(), s.residuals[size_t(j)].data(), n);
            const float c = extended_quotient(dot, s.norms[size_t(j)]);
            reference::subtract_multiple(r.data(), s.residuals[size_t(j)].data(), c, n);
        }
        // Later patterns divide by this norm, so it has to be in place before the next round.
        s.norms.push_back(reference::sum_of_squares(r.data(), n));
        s.vectors.push_back(p);
        s.residuals.push_back(r);
    }
    for (size_t i = 0; i < s.vectors.size(); i++) {
        s.vector_ptrs.push_back(s.vectors[i].data());
        s.residual_ptrs.push_back(s.residuals[i].data());
    }
    return s;
}

void bm_project(benchmark::State& state, fast::StorePath path) {
    // Checked before any kernel runs, since a path the processor lacks would execute instructions
    // it does not know.
    if (!fast::store_path_available(path)) {
        state.SkipWithError("not on this processor");
        return;
    }
    // Static, so the quadratic Gram-Schmidt work is done once and shared by every path and by
    // repeated calls of this function.
    static const Patterns s = patterns(4096, 64);
    std::vector<float> W(size_t(rows) * size_t(s.n)), scratch(fast::store_scratch_floats(s.n));
    for (auto _ : state) {
        // The clearing lies inside the timed loop, so its cost is part of the result on each path
        // alike.
        std::fill(W.begin(), W.end(), 0.0f);
        fast::project_rows_on(path, W.data(), s.n, s.vector_ptrs.data(), s.residual_ptrs.data(),
                              s.norms.data(), int(s.vectors.size()), 0, rows, scratch.data());
        benchmark::DoNotOptimize(W.data());
    }
    // An item is one weight taken through one pattern: 64 * 4,096 * 64 = 16,777,216 an iteration.
    state.SetItemsProcessed(state.iterations() * rows * s.n * int64_t(s.vectors.size()));
}

void bm_correlate(benchmark::State& state, fast::StorePath path, int n) {
    if (!fast::store_path_available(path)) {
        state.SkipWithError("not on this processor");
        return;
    }
    const Patterns s = patterns(n, 0);
    // All 256 vectors exist before their addresses are taken, and none is resized afterwards, so
    // ptrs stays valid.
    std::vector<std::vector<float>> vectors(256, std::vector<float>(size_t(n)));
    std::mt19937_64 rng(2);
    std::vector<const float*> ptrs;
    for (auto& p : vectors) {
        for (float& x : p)
            x = (rng() & 1) ? 1.0f : -1.0f;
        ptrs.push_back(p.data());
    }
    std::vector<float> W(size_t(rows) * size_t(n)), scratch(fast::store_scratch_floats(n));
    for (auto _ : state) {
        std::fill(W.begin(), W.end(), 0.0f);
        fast::correlate_rows_on(path, W.data(), n, ptrs.data(), int(ptrs.size()), 0, rows, scratch.data());
        benchmark::DoNotOptimize(W.data());
    }
    state.SetItemsProcessed(state.iterations() * rows * n * int64_t(ptrs.size()));
}

const std::pair<const char*, fast::StorePath> paths[] = {{"avx512", fast::StorePath::avx512},
                                                         {"avx2", fast::StorePath::avx2},
                                                         {"portable", fast::StorePath::portable}};

// The returned 0 only gives the initializer of registered a value; the registering is the side
// effect wanted.
int register_all() {
    for (const auto& [name, path] : paths) {
        benchmark::RegisterBenchmark((std::string("project_rows/4096x64/") + name).c_str(), bm_project, path)
            ->Unit(benchmark::kMillisecond);
        for (int n : {4096, 4095})
            benchmark::RegisterBenchmark(
                (std::string("correlate_rows/") + std::to_string(n) + "x256/" + name).c_str(), bm_correlate,
                path, n)
                ->Unit(benchmark::kMillisecond);
    }
    return 0;
}

// Initialized before main starts, so the benchmarks are known by the time the main from
// BENCHMARK_MAIN runs them. It must stay below paths, which register_all reads.
const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
