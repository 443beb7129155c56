// Fast forms of the storing kernels: bit for bit what the defining loops of
// kernels/reference.h give, for every input, on any machine (on x86-64,
// AVX-512 or AVX2 with FMA when the processor has them; a portable path
// otherwise and on every other machine). Patterns hold
// +1 and -1 only (the exactness of the sums rests on it); a NaN is passed on
// as the defining loops pass it when it is the default NaN, the only one
// storing can make (x87 and SSE choose differently between two NaNs).
#pragma once

#include <cstddef>
#include <cstdint>

#include "numeric.h"

namespace fast {

// s = p[l] * r[l] + s over l ascending, a running float sum; p holds +1 and -1.
float signed_dot(const float* p, const float* r, int n);
// dots[j] = signed_dot(p, residuals[j], n) for j in [0, count): the dots of one
// pattern against every earlier residual, eight chains at a time (the dots are
// independent of each other, and one chain at a time leaves the adder waiting
// on its latency).
void signed_dots(const float* p, const float* const* residuals, int count, int n, float* dots);
// r[l] = r[l] - q[l] * c.
void subtract_multiple(float* r, const float* q, float c, int n);
// s = r[l] * r[l] + s over l ascending, a running float sum.
float sum_of_squares(const float* r, int n);

// Rows [k0, k1) of the row-major n x n matrix W receive every pattern i with
// norms[i] != 0, in order (projection recording). scratch holds
// store_scratch_floats(n) floats of the calling thread's own.
void project_rows(float* W, int n, const float* const* vectors, const float* const* residuals,
                  const float* norms, int count, int k0, int k1, float* scratch);
// Rows [k0, k1) receive every pattern in order (correlation recording).
void correlate_rows(float* W, int n, const float* const* vectors, int count, int k0, int k1, float* scratch);
// The same two on rows that start from zero, whatever they hold (the rows
// of a new matrix): each row is written once, at the end, and never read.
void project_fresh_rows(float* W, int n, const float* const* vectors, const float* const* residuals,
                        const float* norms, int count, int k0, int k1, float* scratch);
void correlate_fresh_rows(float* W, int n, const float* const* vectors, int count, int k0, int k1,
                          float* scratch);
// Floats of scratch one call of any of the four needs.
size_t store_scratch_floats(int n);

// The instruction sets the storing kernels can run on; the functions above
// take the widest the processor has (off x86-64, the portable one). Every
// path gives the same bits.
enum class StorePath { avx512, avx2, portable };
bool store_path_available(StorePath path);  // the processor can run it
StorePath best_store_path();

// The same kernels on the given path, which must be available (tests and
// benchmarks; a path without a form of its own runs the next narrower one).
void signed_dots_on(StorePath path, const float* p, const float* const* residuals, int count, int n,
                    float* dots);
void subtract_multiple_on(StorePath path, float* r, const float* q, float c, int n);
void project_rows_on(StorePath path, float* W, int n, const float* const* vectors,
                     const float* const* residuals, const float* norms, int count, int k0, int k1,
                     float* scratch);
void correlate_rows_on(StorePath path, float* W, int n, const float* const* vectors, int count, int k0,
                       int k1, float* scratch);
void project_fresh_rows_on(StorePath path, float* W, int n, const float* const* vectors,
                           const float* const* residuals, const float* norms, int count, int k0, int k1,
                           float* scratch);
void correlate_fresh_rows_on(StorePath path, float* W, int n, const float* const* vectors, int count, int k0,
                             int k1, float* scratch);

// The same, always on the portable path.
void signed_dots_portable(const float* p, const float* const* residuals, int count, int n, float* dots);
void subtract_multiple_portable(float* r, const float* q, float c, int n);
void project_rows_portable(float* W, int n, const float* const* vectors, const float* const* residuals,
                           const float* norms, int count, int k0, int k1, float* scratch);
void correlate_rows_portable(float* W, int n, const float* const* vectors, int count, int k0, int k1,
                             float* scratch);

}  // namespace fast
