// The energy block's certificate: adding a block of terms on the running
// sum's grid, and the checks under which that gives the float chain's bits.
//
//
// Why a block gives the chain's bits
// ----------------------------------
// Every term t = state[i] * W[i][j] * state[j] is +-W[i][j], an exact float,
// and the chain rounds sum + t once to float (the defining loop rounds to
// the extended type first, which changes nothing for a sum of two floats).
// Let the running sum s be a normal float with |s| in [2^e, 2^(e+1)),
// e < 127, and u = 2^(e-23) its spacing: s = S u for an integer S with
// |S| in [2^23, 2^24). Take a term t with x = t / u not exactly half way
// between two integers (not a tie), Q = round(x) and S' = S + Q. If |S'| is
// in [2^23 + 1, 2^24] (S' of S's sign), the exact s + t = (S + x) u lies
// within u/2 of S' u, so in (2^e + u/2, 2^(e+1) + u/2) (magnitudes): below
// 2^(e+1) the floats there are the multiples of u (below 2^e they are u/2
// apart, which is why 2^23 itself is out), above it they are 2u apart, and
// in either case the float nearest to s + t is S' u. So float(s + t) = S' u,
// a multiple of u again, and the same holds for the next term on the same
// grid. For a block of terms with Q_j = round(t_j / u), none a tie, the chain
// therefore takes s through S_j = S + Q_1 + ... + Q_j as long as every |S_j|
// stays in [2^23 + 1, 2^24]; and every S_j lies between S + (the sum of the
// negative Q) and S + (the sum of the positive Q). The block checks those
// two bounds and its ties and adds S + sum Q when they pass; block_totals
// says why its x, its x - round(x) (which finds the ties) and its sums are
// exact. Zero, subnormal and huge running sums, the first terms of
// the sum among them, and every block that fails take the chain. Nothing
// above asks S itself to lie in [2^23 + 1, 2^24], only each S_j after it:
// so the walk keeps S as an integer from block to block, and a row's
// blocks may be checked at once, every S_j of the row lying between S plus
// the least and S plus the greatest of its blocks' bounds, each shifted by
// the Q of the blocks before it.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernels/cpu.h"
#include "kernels/energy_totals.h"

#ifdef ENGRAM_X86_PATHS
#include <immintrin.h>
#define TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace fast::energy_grid {

constexpr int block_terms = 256;                // terms a block adds at most
constexpr int64_t lowest_grid = (1 << 23) + 1;  // |S_j| bounds, in units of the sum's spacing
constexpr int64_t highest_grid = 1 << 24;
constexpr int no_binade = 1000;  // a row's guess where it has none; never a sum's binade

// The blocks of a row of m terms: block_terms each, the last the rest
// rounded down to a multiple of 8 (the chain adds the last m mod 8 terms).
inline int row_blocks(int m) {
    return (m / 8 + block_terms / 8 - 1) / (block_terms / 8);
}

// The binade e of a float, |sum| in [2^e, 2^(e+1)), where blocks may be added
// on its grid; no_binade for zero, subnormal, tiny, the top binade, infinity, NaN.
inline int grid_binade(float sum) {
    uint32_t bits;
    std::memcpy(&bits, &sum, sizeof bits);
    const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127;
    return exponent < -103 || exponent > 126 ? no_binade : exponent;
}

inline float power_of_two(int k) {  // 2^k for k in float's normal range
    const uint32_t bits = static_cast<uint32_t>(k + 127) << 23;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline double double_power_of_two(int k) {  // 2^k for k in double's normal range
    const uint64_t bits = static_cast<uint64_t>(k + 1023) << 52;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The running sum of binade e as S, sum = S u, and back, for |S| in
// [2^23, 2^24]: exact both ways (a float times a power of two; S u a float).
inline int64_t grid_units(float sum, int exponent) {
    return static_cast<int64_t>(double(sum) * double_power_of_two(23 - exponent));
}

inline float grid_value(int64_t units, int exponent) {
    return static_cast<float>(double(units) * double_power_of_two(exponent - 23));
}

// The check of the top of the file on a block's totals for the running sum
// S: every S_j within the bounds of S's binade. The sums of the positive and
// of the negative Q are (total_q +- absolute_q) / 2, exact in 64 bits
// (|total_q|, absolute_q <= 2^30).
inline bool within(int64_t start, int64_t lowest, int64_t highest) {  // S + lowest .. S + highest inside
    return start > 0 ? start + lowest >= lowest_grid && start + highest <= highest_grid
                     : start + highest <= -lowest_grid && start + lowest >= -highest_grid;
}

inline bool on_grid(int64_t start, BlockTotals totals) {
    if (totals.absolute_q < 0)
        return false;
    return within(start, (int64_t{totals.total_q} - totals.absolute_q) / 2,
                  (int64_t{totals.total_q} + totals.absolute_q) / 2);
}

// A row's blocks at once: S_j for every term of the row lies between S +
// lowest and S + highest (the bounds of each block after the blocks before
// it), so one check of those stands for the checks of all its blocks.
inline RowTotals row_totals(const BlockTotals* record, int blocks) {
    RowTotals row{0, 0, 0, true};
    for (int b = 0; b < blocks; b++) {
        const BlockTotals totals = record[b];
        if (totals.absolute_q < 0)
            row.whole = false;
        const int64_t lowest = row.total_q + (int64_t{totals.total_q} - totals.absolute_q) / 2;
        const int64_t highest = row.total_q + (int64_t{totals.total_q} + totals.absolute_q) / 2;
        row.lowest = b == 0 || lowest < row.lowest ? lowest : row.lowest;
        row.highest = b == 0 || highest > row.highest ? highest : row.highest;
        row.total_q += totals.total_q;
    }
    return row;
}

inline int block_count(int m, int j) {  // the terms of the block at column j
    return m - j >= block_terms ? block_terms : (m - j) / 8 * 8;
}

#ifdef ENGRAM_X86_PATHS

TARGET_AVX2 inline int horizontal_sum(__m256i v) {
    const __m128i four = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    const __m128i two = _mm_add_epi32(four, _mm_unpackhi_epi64(four, four));
    return _mm_cvtsi128_si32(two) + _mm_extract_epi32(two, 1);
}

// The totals of count terms (a multiple of 8, at most block_terms) si *
// row[j] * state[j] on the grid of binade e (grid_binade of a sum, not
// no_binade), the states' signs given as sign bits in sign_bits; absolute_q
// is -1 where a term is a tie, NaN or beyond 2^22 units. Here x = t / u is
// worked out in float, exact as in double: a float times a power of two, as
// long as it stays in float's range (a sum below 2^-103 would need a factor
// beyond it and takes the chain; x beyond it fails the block, and below it
// rounds to 0 and is no tie). A block with any |Q| above 2^22 is turned back
// (no |S_j| within the bounds is then certain, but such a term is a quarter
// of the sum or more), which keeps the integer sums of Q and |Q| far from
// overflowing; from those two the sums of the positive and the negative Q
// follow exactly.
TARGET_AVX2 inline BlockTotals block_totals(const float* row, const float* sign_bits, float si, int count,
                                            int exponent) {
    const __m256 scale = _mm256_set1_ps(si * power_of_two(23 - exponent));
    const __m256 half = _mm256_set1_ps(0.5f), largest = _mm256_set1_ps(0x1p22f);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 bad = _mm256_setzero_ps();
    __m256i total = _mm256_setzero_si256(), absolute = _mm256_setzero_si256();
    for (int j = 0; j < count; j += 8) {
        const __m256 w = _mm256_xor_ps(_mm256_loadu_ps(row + j), _mm256_loadu_ps(sign_bits + j));
        const __m256 x = _mm256_mul_ps(w, scale);
        const __m256 q = _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const __m256 tie = _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(x, q), magnitude), half, _CMP_EQ_OQ);
        // true for NaN as well
        const __m256 big = _mm256_cmp_ps(_mm256_and_ps(q, magnitude), largest, _CMP_NLE_UQ);
        bad = _mm256_or_ps(bad, _mm256_or_ps(tie, big));
        const __m256i whole = _mm256_cvtps_epi32(q);
        total = _mm256_add_epi32(total, whole);
        absolute = _mm256_add_epi32(absolute, _mm256_abs_epi32(whole));
    }
    if (_mm256_movemask_ps(bad) != 0)
        return {0, -1};
    return {horizontal_sum(total), horizontal_sum(absolute)};  // |.| <= 2^30
}

#endif  // ENGRAM_X86_PATHS

}  // namespace fast::energy_grid
