// The thresholds of Glauber's units, by arithmetic alone.
#include "glauber.h"

// ln 2 as the sum of two doubles, rounded once to the extended type.
static Extended ln2() {
    return Extended(0x1.62e42fefa39efp-1) + Extended(0x1.abc9e3b39803fp-56);
}

// ln(m) for m in (2^-1/2, 2^1/2]: 2 atanh(s) with s = (m - 1) / (m + 1),
// |s| < 0.1716, by its series s (1 + s^2/3 + s^4/5 + ...) up to s^29, past
// which the terms stay below 2^-70 of the sum.
static Extended log_near_one(Extended m) {
    const Extended s = (m - Extended(1)) / (m + Extended(1));
    const Extended z = s * s;
    Extended sum = Extended(0);
    for (int k = 14; k >= 0; k--)
        sum = sum * z + Extended(1) / Extended(2 * k + 1);
    return Extended(2) * s * sum;
}

// For K below 2^29, q = a / b < 1 with a = 2K + 1 and b = 2^31 - a; with
// the shift k chosen in integers (every product below 2^63) so that
// m = a 2^k / b lies in (2^-1/2, 2^1/2], ln q = ln m - k ln 2. Above, the
// threshold is the negation of its mirror's.
GlauberThreshold glauber_threshold(uint32_t draw) {
    if (draw >= glauber_draw_values / 2)
        return {-glauber_threshold(glauber_draw_values - 1 - draw).value};
    const uint64_t a = 2 * uint64_t{draw} + 1;
    const uint64_t b = (uint64_t{1} << 31) - a;
    int k = 0;
    while ((a << (k + 1)) <= b)
        k++;
    uint64_t scaled = a << k;  // in (b / 2, b]
    if (2 * scaled * scaled <= b * b) {
        scaled <<= 1;  // in (b / 2^1/2, 2^1/2 b]
        k++;
    }
    const Extended m = Extended(scaled) / Extended(b);
    return {log_near_one(m) - Extended(k) * ln2()};
}
