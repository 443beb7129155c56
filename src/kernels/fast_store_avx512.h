// The AVX-512 path of the storing kernels (F, DQ and VL, with FMA), for
// processors that have them; the callers check that they do. It adds the
// storing sweep's passes; the Gram-Schmidt pieces stay on the AVX2 path.
#pragma once

#include "kernels/store_certificate.h"

#define TARGET_AVX512 [[gnu::target("avx512f,avx512dq,avx512vl,avx2,fma")]]

namespace fast {

// One pattern over the block (see ProjectionPass in kernels/store_panels.h).
TARGET_AVX512 void project_pass_avx512(float* panel, int n, const float* r, const float* next_p,
                                       const RowSetup& rs, int m, float s, bool check_high, float* next_sums,
                                       StoreCounts& c);
// Every pattern over the block when t is a float.
TARGET_AVX512 void correlate_block_avx512(float* panel, int n, int m, int kb, const float* const* vectors,
                                          int count, const Step& t, StoreCounts& c);
// Every pattern over the block held as doubles, when t is not a float and
// the block's weights are bounded (see kernels/store_certificate.h).
TARGET_AVX512 void correlate_wide_avx512(double* panel, int n, int m, int kb, const float* const* vectors,
                                         int count, const Step& t, StoreCounts& c);

}  // namespace fast
