// Faster forms of storing's loops, bit for bit those of kernels/reference.h.
#pragma once

#include <cstddef>

namespace fast {

float signed_dot(const float* p, const float* r, int n);
void subtract_multiple(float* r, const float* q, float c, int n);
float sum_of_squares(const float* r, int n);
void project_rows(float* W, int n, const float* const* vectors, const float* const* residuals,
                  const float* norms, int count, int k0, int k1, float* scratch);
void correlate_rows(float* W, int n, const float* const* vectors, int count, int k0, int k1,
                    float* scratch);
size_t store_scratch_floats(int n);

}  // namespace fast
