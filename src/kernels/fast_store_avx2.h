// The AVX2 path of the storing kernels (with FMA), for processors that have
// both; the callers check that they do.
#pragma once

#include "kernels/store_certificate.h"

#define TARGET_AVX2 [[gnu::target("avx2,fma")]]

namespace fast {

TARGET_AVX2 float max_magnitude_avx2(const float* r, int n);
// One pattern over the block (see ProjectionPass in kernels/store_panels.h).
TARGET_AVX2 void project_pass_avx2(float* panel, int n, const float* r, const float* next_p,
                                   const RowSetup& rs, int m, float s, bool check_high, float* next_sums,
                                   StoreCounts& c);
// Every pattern over the block when t is a float.
TARGET_AVX2 void correlate_block_avx2(float* panel, int n, int m, int kb, const float* const* vectors,
                                      int count, const Step& t, StoreCounts& c);
// Every pattern over the block held as doubles, when t is not a float and
// the block's weights are bounded (see kernels/store_certificate.h).
TARGET_AVX2 void correlate_wide_avx2(double* panel, int n, int m, int kb, const float* const* vectors,
                                     int count, const Step& t, StoreCounts& c);
TARGET_AVX2 void signed_dots_avx2(const float* p, const float* const* residuals, int count, int n,
                                  float* dots);
TARGET_AVX2 void subtract_multiple_avx2(float* r, const float* q, float c, int n, StoreCounts& k);

}  // namespace fast
