// Floats of every kind for comparing a fast kernel with its defining loop:
// random bit patterns, small integers and their fractions, values next to
// powers of two, subnormals and zeros.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

// The one NaN that storing can make (infinity minus infinity); NaNs with
// other payloads never arise, and x87 and SSE pass those on differently.
inline const float default_nan = std::bit_cast<float>(0xFFC00000u);

inline float awkward_float(std::mt19937_64& random) {
    switch (random() % 8) {
    case 0: {
        const float x = std::bit_cast<float>(static_cast<uint32_t>(random()));
        return std::isnan(x) ? default_nan : x;
    }
    case 1: return static_cast<float>(static_cast<int>(random() % 2001) - 1000) / 128.0f;
    case 2: return std::ldexp(1.0f, static_cast<int>(random() % 60) - 30) * ((random() & 1) ? 1.0f : -1.0f);
    case 3: return std::nextafter(std::ldexp(1.0f, static_cast<int>(random() % 40) - 20), 0.0f);
    case 4: return std::bit_cast<float>(static_cast<uint32_t>(random() % 0x800000 | (random() & 1) << 31));
    case 5: return (random() & 1) ? 0.0f : -0.0f;
    default: return std::uniform_real_distribution<float>(-2.0f, 2.0f)(random);
    }
}

// n pattern elements, each +1 or -1.
inline std::vector<float> random_signs(std::mt19937_64& random, int n) {
    std::vector<float> p(static_cast<size_t>(n));
    for (float& x : p)
        x = (random() & 1) ? 1.0f : -1.0f;
    return p;
}
