// Classical Gram-Schmidt over a team of threads. The dots of pattern i are
// independent of each other (each takes p_i, not the partly reduced r_i), so
// the earlier patterns are split among the threads; the update of r_i is
// element-wise, each element taking the earlier patterns in ascending order
// whatever the split, so the elements are split. The squared norm is one
// chain, summed by the calling thread while the others start the next
// pattern's dots, which do not need it.
#include "gram_schmidt.h"

#include <algorithm>
#include <vector>

#include "kernels/kernel.h"
#include "numeric.h"
#include "parallel.h"

namespace {

// Floats of r a thread updates at a time: a multiple of a cache line, so that
// no two threads write one line.
constexpr int element_grain = 16;
// Earlier patterns a thread takes at a time: the dot kernel's group.
constexpr int pattern_grain = 16;

struct Range {
    int begin, end;
};

// Share `worker` of [0, size) in pieces of grain, as even as they come.
Range share(int size, int grain, int worker, int workers) {
    const int pieces = (size + grain - 1) / grain;
    const int first = static_cast<int>(static_cast<long>(pieces) * worker / workers);
    const int last = static_cast<int>(static_cast<long>(pieces) * (worker + 1) / workers);
    return {std::min(size, first * grain), std::min(size, last * grain)};
}

float coefficient(float dot, float norm) {
    return static_cast<float>(Extended(dot) / Extended(norm));
}

}  // namespace

void reduce_residuals(const float* const* vectors, float* const* residuals, float* norms, int count,
                      int n, int workers, const std::function<void(int)>& before,
                      const std::function<void(int)>& after) {
    // The coefficient of every earlier pattern j whose norm was known when
    // the dots were taken (j < i - 1); that of i - 1 each thread works out.
    std::vector<float> coefficients(static_cast<size_t>(count));
    run_team(workers, [&](int worker, int size, TeamBarrier& barrier) {
        const Range elements = share(n, element_grain, worker, size);
        for (int i = 0; i < count; i++) {
            const float* p = vectors[i];
            float* r = residuals[i];
            if (worker == 0)
                before(i);
            const Range earlier = share(i, pattern_grain, worker, size);
            float* c = coefficients.data();
            kernel::signed_dots(p, residuals + earlier.begin, earlier.end - earlier.begin, n,
                                c + earlier.begin);
            for (int j = earlier.begin; j < std::min(earlier.end, i - 1); j++)
                c[j] = norms[j] != 0.0f ? coefficient(c[j], norms[j]) : 0.0f;
            team_wait(barrier);  // every dot of pattern i, and norms[i - 1], are known
            const float last = i > 0 && norms[i - 1] != 0.0f ? coefficient(c[i - 1], norms[i - 1]) : 0.0f;
            const int length = elements.end - elements.begin;
            std::copy(p + elements.begin, p + elements.end, r + elements.begin);
            for (int j = 0; j < i && length > 0; j++)
                if (norms[j] != 0.0f)
                    kernel::subtract_multiple(r + elements.begin, residuals[j] + elements.begin,
                                              j == i - 1 ? last : c[j], length);
            team_wait(barrier);  // r_i is whole; the coefficients may be overwritten
            if (worker == 0) {
                norms[i] = kernel::sum_of_squares(r, n);
                after(i);
            }
        }
    });
}
