// The arithmetic types and the size limits every phase relies on.
#pragma once

#include <cstdint>

using Extended = long double;  // x87 extended: 64-bit significand on x86-64 gcc

constexpr int16_t max_units = 16383;    // one weight row of floats fills a 65,535-byte block
constexpr int16_t max_patterns = 4032;  // 63 table steps of 64 records
