// The portable path of the storing kernels: plain C++ for any x86-64, the
// certificate's portable form (no FMA) for projection.
#pragma once

#include "kernels/store_certificate.h"

namespace fast {

// The largest magnitude among r[0, n); a NaN element leaves it alone.
float max_magnitude_portable(const float* r, int n);

// Every stored pattern of [c0, c1) over the block of m rows from kb on;
// rmax[i - c0] is residual i's largest magnitude.
void project_block_portable(float* panel, int n, int m, int kb, const float* const* vectors,
                            const float* const* residuals, const float* norms, int c0, int c1,
                            const float* rmax, StoreCounts& c);
// Every pattern over the block, with the quotient t.
void correlate_block_portable(float* panel, int n, int m, int kb, const float* const* vectors,
                              int count, const Step& t, StoreCounts& c);

// dots[j] = the running sum of p[l] * residuals[j][l], eight chains side by side.
void signed_dots_scalar(const float* p, const float* const* residuals, int count, int n,
                        float* dots);

}  // namespace fast
