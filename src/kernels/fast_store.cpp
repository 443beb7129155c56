// Faster forms of storing's loops.
//
// Two facts carry them. A sum of two floats rounded first to the 64-bit
// extended significand and then to float equals the sum rounded once to
// float (64 >= 2 * 24 + 2). And a product with +1 or -1 is exact. So a
// running sum of W[k][l] * p[l], with p[l] = +1 or -1, is the same in plain
// float arithmetic, taken in the same order.
#include "kernels/fast_store.h"

#include "kernels/reference.h"
#include "numeric.h"

namespace fast {

static size_t at(int row, int n) {
    return static_cast<size_t>(row) * static_cast<size_t>(n);
}

float signed_dot(const float* p, const float* r, int n) {
    float dot = 0.0f;
    for (int l = 0; l < n; l++)
        dot = dot + p[l] * r[l];
    return dot;
}

// No faster exact form: the products are not exact.
void subtract_multiple(float* r, const float* q, float c, int n) {
    reference::subtract_multiple(r, q, c, n);
}

float sum_of_squares(const float* r, int n) {
    return reference::sum_of_squares(r, n);
}

// Rows are taken in blocks of eight that stay in the cache while every
// pattern passes over them; the eight row sums of a block run side by side,
// each in ascending l.
void project_rows(float* W, int n, const float* const* vectors, const float* const* residuals,
                  const float* norms, int count, int k0, int k1, float*) {
    constexpr int lanes = 8;
    for (int b0 = k0; b0 < k1; b0 += lanes) {
        const int rows = k1 - b0 < lanes ? k1 - b0 : lanes;
        for (int i = 0; i < count; i++) {
            if (norms[i] == 0.0f)
                continue;
            const float* p = vectors[i];
            const float* r = residuals[i];
            float sums[lanes] = {};
            if (rows == lanes) {
                for (int l = 0; l < n; l++)
                    for (int q = 0; q < lanes; q++)
                        sums[q] = sums[q] + W[at(b0 + q, n) + static_cast<size_t>(l)] * p[l];
            } else {
                for (int q = 0; q < rows; q++)
                    for (int l = 0; l < n; l++)
                        sums[q] = sums[q] + W[at(b0 + q, n) + static_cast<size_t>(l)] * p[l];
            }
            const Extended s = norms[i];
            for (int q = 0; q < rows; q++) {
                const int k = b0 + q;
                const Extended d = static_cast<float>(Extended(p[k]) - Extended(sums[q]));
                float* row = W + at(k, n);
                for (int l = 0; l < n; l++)
                    row[l] = static_cast<float>(Extended(r[l]) * d / s + Extended(row[l]));
            }
        }
    }
}

// In the plain form p[j] * p[k] is +1 or -1, so the quotient by n rounds to
// +t or -t, t = 1 / n in the extended type, and (p[j] * p[k]) * t is exactly
// that value: the division drops out, the sum and its rounding stay.
void correlate_rows(float* W, int n, const float* const* vectors, int count, int k0, int k1, float*) {
    const Extended t = Extended(1) / Extended(n);
    for (int i = 0; i < count; i++) {
        const float* p = vectors[i];
        for (int j = k0; j < k1; j++) {
            float* row = W + at(j, n);
            const float sign = p[j];
            for (int k = 0; k < n; k++)
                row[k] = static_cast<float>(Extended(p[k] * sign) * t + Extended(row[k]));
        }
    }
}

size_t store_scratch_floats(int) {
    return 0;
}

}  // namespace fast
