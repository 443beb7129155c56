// Floats as their bits, for exact comparisons and readable failures.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>

inline uint32_t bits_of(float value) {
    return std::bit_cast<uint32_t>(value);
}

// The same float as far as the program's output can tell: the same bits, or
// NaNs that differ in their sign alone. Float operations make the default NaN
// negative on x86 and positive on ARM, where the extended type's defining
// forms give the x87's negative one; every NaN is printed alike.
inline bool same_float(float a, float b) {
    const uint32_t x = bits_of(a), y = bits_of(b);
    return x == y || (a != a && (x ^ y) == 0x80000000u);
}

inline std::string hex(uint32_t bits) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", bits);
    return text;
}
