// Energy sums for the tests of the block form: sums built to meet the
// block's check at its margins, random ones of several kinds, and states
// near a stored picture.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "awkward_float.h"

struct EnergyCase {
    int n = 0;                   // row length of W
    int m = 0;                   // units in the sum, m <= n
    std::vector<float> W;        // n x n, row-major
    std::vector<int16_t> state;  // n states, +1 or -1
};

// A running sum S u and the terms of one block, in units u of its spacing
// (the sum's binade is [2^23 u, 2^24 u)).
struct MarginCase {
    std::string name;
    double start;               // S, an integer in [2^23, 2^24)
    std::vector<double> terms;  // each term / u
};

// count terms of one value, then more terms of another.
inline std::vector<double> block_then(int count, double value, int more, double other) {
    std::vector<double> terms(static_cast<size_t>(count), value);
    terms.insert(terms.end(), static_cast<size_t>(more), other);
    return terms;
}

// count terms of value, then -value, and so on.
inline std::vector<double> alternating(int count, double value) {
    std::vector<double> terms;
    for (int k = 0; k < count; k++)
        terms.push_back(k % 2 == 0 ? value : -value);
    return terms;
}

inline std::vector<MarginCase> margin_cases() {
    const double low = 0x1p23, high = 0x1p24;
    return {
        // a tie broken to the even float; the grid alone keeps S (a tie test left out)
        {"tie to even", low + 1, {0.5}},
        {"tie past a term", low + 2, {1.0, 0.5}},
        // S reaches 2^23, where the floats below are u/2 apart (the lower bound at 2^23)
        {"below the binade", low + 1, {-1.4}},
        {"just inside the bottom", low + 2, {-1.4}},
        // S passes 2^24, where the floats above are 2u apart (the upper bound past 2^24)
        {"above the binade", high - 2, {2.6, -0.6}},
        {"reaching the top", high - 2, {1.6, 0.4}},
        {"to the top and back", high - 2, {1.6, -1.0}},  // in the top binade the top is infinity
        // out of the binade and back within one block (only the block's total checked)
        {"out and back", high - 3, {3.6, -3.6}},
        {"down and back", low + 2, {-2.6, 2.3}},
        // a block of many small terms that stays inside, and one that drifts out
        {"many inside", low + 100, std::vector<double>(60, -0.6)},
        {"many drifting out", low + 20, std::vector<double>(60, -0.6)},
        // two blocks of one row, each inside the binade from where it starts,
        // the row as a whole not (the bounds of a row's blocks taken together)
        {"out in the second block", low + 300, block_then(256, -0.6, 8, -10.4)},
        {"out at the top in the second block", high - 300, block_then(256, 0.6, 8, 10.6)},
        // terms that are no numbers (the sums of a block's check must not lose them)
        {"a NaN term", low + 5, {1.0, std::nan(""), 1.0}},
        {"an infinite term", low + 5, {1.0, -INFINITY, 1.0}},
        // two NaNs in one lane of the block's integer sums (terms 1 and 9):
        // each converts to the integer -2^31, and two of them wrap to 0 there,
        // so only the NaN test itself turns the block back; and a NaN in
        // every lane, each lane twice
        {"two NaNs in one lane", low + 5, {1.0, std::nan(""), 1.0, 0, 0, 0, 0, 0, 0, std::nan("")}},
        {"two NaNs in every lane", low + 5, std::vector<double>(16, std::nan(""))},
        // terms far beyond the sum, in one lane of the block's integer sums,
        // which would wrap them back into the bounds
        {"terms that wrap the sums", low + 300, {0x1p31 - 128, 0, 0, 0, 0, 0, 0, 0, 0x1p31 - 128}},
        // a whole block of the largest terms let through, 2^22 units each:
        // the sum of Q and |Q| is 2^31, beyond 32-bit integers
        {"the largest terms", low + 65, std::vector<double>(256, 0x1p22)},
        // a row of them of both signs, its sum of |Q| 2^33: 0 in 32 bits
        {"the largest terms of both signs", low + 0x1p22 + 5, alternating(2048, 0x1p22)},
        // ties of 1.5 units: each after the first adds 2, the sum of their
        // lo 1, so that the ties carry the sum past the top of the binade
        {"ties up to the top", high - 400, std::vector<double>(300, 1.5)},
        // the same in a second block, after a first one of ties
        {"ties before a block near the top", high - 540, block_then(256, 1.5, 44, 1.0)},
    };
}

// The case's sum scaled by 2^scale, of the sign asked for, in a 128-unit
// sum (or as many as there are terms, a multiple of 8; one more unit in W,
// left out of the sum): row 0 holds the sum itself,
// added by the chain to a zero sum, row 1 the terms, a block of its own
// (two for more than 256);
// every other weight is zero. The states are random signs, folded into W.
inline EnergyCase margin_sum(const MarginCase& margin, bool negative, int scale, uint64_t seed = 5) {
    EnergyCase c;
    c.m = std::max(128, static_cast<int>(margin.terms.size() + 7) / 8 * 8);
    c.n = c.m + 1;
    c.W.assign(static_cast<size_t>(c.n) * static_cast<size_t>(c.n), 0.0f);
    std::mt19937_64 random(seed);
    for (int j = 0; j < c.n; j++)
        c.state.push_back((random() & 1) ? 1 : -1);
    const double unit = std::ldexp(1.0, scale - 23) * (negative ? -1.0 : 1.0);
    auto put = [&](int i, int j, double value) {
        c.W[static_cast<size_t>(i * c.n + j)] =
            static_cast<float>(value) * c.state[static_cast<size_t>(i)] * c.state[static_cast<size_t>(j)];
    };
    put(0, 0, margin.start * unit);
    for (size_t k = 0; k < margin.terms.size(); k++)
        put(1, static_cast<int>(k), margin.terms[k] * unit);
    return c;
}

inline std::vector<int16_t> random_states(std::mt19937_64& random, int n) {
    std::vector<int16_t> state(static_cast<size_t>(n));
    for (int16_t& s : state)
        s = (random() & 1) ? 1 : -1;
    return state;
}

// kind 0: awkward floats of every sort; 1: small uniform weights, a random
// walk; 2: multiples of 1/64, full of ties; 3: one positive weight with every
// state +1, a sum that climbs through binade after binade; 4: weights near
// the float maximum, a sum that overflows; 5: tiny and subnormal weights.
// The odd kinds have one more unit in W than in the sum.
inline EnergyCase random_sum(std::mt19937_64& random, int m, int kind) {
    EnergyCase c;
    c.m = m;
    c.n = m + (kind & 1);
    const size_t size = static_cast<size_t>(c.n) * static_cast<size_t>(c.n);
    c.state = random_states(random, c.n);
    std::uniform_real_distribution<float> small(-0.01f, 0.01f);
    const float one_weight =
        std::ldexp(1.0f + static_cast<float>(random() % 1000) / 1000.0f, -static_cast<int>(random() % 12));
    for (size_t k = 0; k < size; k++) {
        switch (kind) {
        case 0: c.W.push_back(awkward_float(random)); break;
        case 1: c.W.push_back(small(random)); break;
        case 2: c.W.push_back(static_cast<float>(static_cast<int>(random() % 129) - 64) / 64.0f); break;
        case 3: c.W.push_back(one_weight); break;
        case 4: c.W.push_back(std::ldexp(small(random), 133)); break;
        default: c.W.push_back(std::ldexp(small(random), -120 - static_cast<int>(random() % 20))); break;
        }
    }
    if (kind == 3)
        c.state.assign(c.state.size(), 1);
    return c;
}

// A sum the chain holds still while the exact sum moves on: row 0 puts it
// just below 2 (2 - 2^-12), every other term is 0.45 of its spacing (so
// each rounds away) and of the sign that climbs, so the double sums of the
// rows pass 2 after some 4,500 terms while the chain stays below.
inline EnergyCase stagnating_sum(std::mt19937_64& random, int m) {
    EnergyCase c;
    c.m = c.n = m;
    c.state = random_states(random, m);
    c.W.assign(static_cast<size_t>(m) * static_cast<size_t>(m), 0.0f);
    for (int i = 0; i < m; i++)
        for (int j = 0; j < m; j++) {
            const float term = i == 0 && j == 0 ? 2.0f - 0x1p-12f : 0.45f * 0x1p-23f;
            c.W[static_cast<size_t>(i * m + j)] =
                term * c.state[static_cast<size_t>(i)] * c.state[static_cast<size_t>(j)];
        }
    return c;
}

// The weights of correlation recording of `patterns` random patterns over m
// units (W = sum of p p^T / m in float, zero diagonal), and the state of the
// first pattern with `flips` units flipped.
inline EnergyCase near_stored_sum(std::mt19937_64& random, int m, int patterns, int flips) {
    EnergyCase c;
    c.m = c.n = m;
    std::vector<std::vector<int16_t>> stored;
    for (int k = 0; k < patterns; k++)
        stored.push_back(random_states(random, m));
    c.W.assign(static_cast<size_t>(m) * static_cast<size_t>(m), 0.0f);
    for (int i = 0; i < m; i++)
        for (int j = 0; j < m; j++) {
            float w = 0.0f;
            if (i != j)
                for (const std::vector<int16_t>& p : stored)
                    w = w + static_cast<float>(p[static_cast<size_t>(i)] * p[static_cast<size_t>(j)]) /
                                static_cast<float>(m);
            c.W[static_cast<size_t>(i) * static_cast<size_t>(m) + static_cast<size_t>(j)] = w;
        }
    c.state = stored[0];
    for (int f = 0; f < flips; f++)
        c.state[random() % c.state.size()] *= -1;
    return c;
}
