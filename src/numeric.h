// The arithmetic types and the size limits every phase relies on. This and
// soft_extended.h are the only places that know which machine the
// arithmetic runs on.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__x86_64__) && __LDBL_MANT_DIG__ == 64 && !defined(ENGRAM_SOFT_EXTENDED)
#define ENGRAM_X87_EXTENDED 1
#endif

#include "soft_extended.h"

// Whether long double is the x87 type here, whichever type Extended is: the
// tests compare the software type with it where it is.
#if defined(__x86_64__) && __LDBL_MANT_DIG__ == 64
constexpr bool long_double_is_x87 = true;
#else
constexpr bool long_double_is_x87 = false;
#endif

#if ENGRAM_X87_EXTENDED
using Extended = long double;  // the x87 extended type: a 64-bit significand
constexpr bool soft_extended_type = false;
#else
using Extended = SoftExtended;  // the same type in software, with exactly its bits
constexpr bool soft_extended_type = true;
#endif

constexpr int16_t max_units = 16383;    // one weight row of floats fills a 65,535-byte block
constexpr int16_t max_patterns = 4032;  // 63 table steps of 64 records

// |x| and x * 2^scale in the extended type, whichever implementation it has.
inline Extended extended_fabs(Extended x) {
    using std::fabs;
    return fabs(x);
}
inline Extended extended_ldexp(Extended x, int scale) {
    using std::ldexp;
    return ldexp(x, scale);
}

// One operation on two floats evaluated in the extended type and rounded to
// float, as the energy, the coefficient of projection recording and each
// row's difference are. Rounding the exact value to 64 bits and then to 24
// rounds it as once to 24 (64 >= 2 * 24 + 2), so the result is the float
// operation's, and compilers emit that float operation for these forms.
#if ENGRAM_X87_EXTENDED
inline float extended_difference(float a, float b) {
    return static_cast<float>(Extended(a) - Extended(b));
}
inline float extended_product(float a, float b) {
    return static_cast<float>(Extended(a) * Extended(b));
}
inline float extended_quotient(float a, float b) {
    return static_cast<float>(Extended(a) / Extended(b));
}
#else
inline float extended_difference(float a, float b) {
    return soft_extended::float_difference(a, b);
}
inline float extended_product(float a, float b) {
    return soft_extended::float_product(a, b);
}
inline float extended_quotient(float a, float b) {
    return soft_extended::float_quotient(a, b);
}
#endif

// A float as it is printed with "%f": every NaN as the negative one. x86's
// NaNs are all negative (an invalid operation gives the negative default NaN
// and no step of the program changes a NaN's sign); other machines make
// positive ones, and the printed text is to be the same everywhere.
inline double printed(float x) {
    return std::isnan(x) ? -std::numeric_limits<double>::quiet_NaN() : static_cast<double>(x);
}
