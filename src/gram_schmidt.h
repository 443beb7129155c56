// Projection recording's classical Gram-Schmidt, shared among threads.
#pragma once

#include <functional>

// Fills residuals[i] (n floats) and norms[i] for every pattern i in
// [first, count) in turn, those before first given: r_i = p_i - sum over
// earlier j with norms[j] != 0 of r_j * (dot(p_i, r_j) / norms[j]), norms[i]
// its squared length; bit for bit the serial form at every thread count.
// vectors[i - first] is p_i. before(i) and after(i) run on the calling
// thread, in order, around the work on pattern i (after(i) sees norms[i]);
// what either raises stops the work and reaches the caller once every
// thread has stopped.
void reduce_residuals(const float* const* vectors, float* const* residuals, float* norms, int first,
                      int count, int n, int workers, const std::function<void(int)>& before,
                      const std::function<void(int)>& after);
