// Faster forms of the two loops of storing that run over the whole matrix.
#include "kernels/kernels.h"
#include "network.h"

// In the plain form (p[k] * sign) / units rounds to +t or -t, t = 1 / units
// in the extended type, and every product p[k] * sign * t is exactly that
// value: so the division drops out, and the sum and its rounding stay.
void add_signed_constant_row(float* row, const float* p, float sign, Extended t, int n) {
    for (int k = 0; k < n; k++)
        row[k] = static_cast<float>(Extended(p[k] * sign) * t + Extended(row[k]));
}

// A sum of two floats rounded first to the 64-bit extended significand and
// then to float equals the sum rounded once to float (64 >= 2 * 24 + 2), and
// row[l] * p[l] is exact for p[l] = +1 or -1: so float arithmetic gives the
// plain sum's bits. Eight rows run side by side, each in ascending l.
void signed_row_sums(float* const* rows, const float* p, int count, int n, float* sums) {
    constexpr int lanes = 8;
    int k = 0;
    for (; k + lanes <= count; k += lanes) {
        float h[lanes] = {};
        for (int l = 0; l < n; l++)
            for (int i = 0; i < lanes; i++)
                h[i] = h[i] + rows[k + i][l] * p[l];
        for (int i = 0; i < lanes; i++)
            sums[k + i] = h[i];
    }
    for (; k < count; k++) {
        float h = 0.0f;
        for (int l = 0; l < n; l++)
            h = h + rows[k][l] * p[l];
        sums[k] = h;
    }
}
