// The portable path of the storing kernels: plain C++ for any machine, the
// certificate's portable form (no FMA) for projection.
#pragma once

#include "kernels/store_certificate.h"

namespace fast {

// The largest magnitude among r[0, n); a NaN element leaves it alone.
float max_magnitude_portable(const float* r, int n);

// One pattern over the block (see ProjectionPass in kernels/store_panels.h);
// the high end of the range is always tested.
void project_pass_portable(float* panel, int n, const float* r, const float* next_p, const RowSetup& rs,
                           int m, float s, bool check_high, float* next_sums, StoreCounts& c);
// Every pattern over the block, with the quotient t.
void correlate_block_portable(float* panel, int n, int m, int kb, const float* const* vectors, int count,
                              const Step& t, StoreCounts& c);

// dots[j] = the running sum of p[l] * residuals[j][l], eight chains side by side.
void signed_dots_scalar(const float* p, const float* const* residuals, int count, int n, float* dots);

}  // namespace fast
