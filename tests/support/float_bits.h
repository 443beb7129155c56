// Floats as their bits, for exact comparisons and readable failures.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>

inline uint32_t bits_of(float value) {
    return std::bit_cast<uint32_t>(value);
}

inline std::string hex(uint32_t bits) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", bits);
    return text;
}
