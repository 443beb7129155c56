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
//
// Ties resolved by parity
// -----------------------
// A tie, x = k + 1/2 for the integer k = floor(x), puts s + t = (S_j-1 + k +
// 1/2) u half way between (S_j-1 + k) u and (S_j-1 + k + 1) u; where both
// lie in [2^23 + 1, 2^24] they are neighbouring floats (multiples of u), and
// rounding to nearest even takes the one whose significand, the integer, is
// even: S_j = S_j-1 + k + b with b = (S_j-1 + k) mod 2. (The extended type
// holds that sum exactly, so the defining loop rounds it the same way.)
// Count each term as lo = Q, or k for a tie; then S_j lies between S plus
// the sum of the lo up to j and that plus the ties up to j, so the bounds
// above with the ties added to the upper one hold every S_j and both
// neighbours of every tie. And the b follow from parities: with p_t the
// parity of the sum of lo up to and including the t-th tie, the first
// tie's b is (S + p_1) mod 2, after which the sum is even, so each later
// tie's b is p_t xor p_t-1. A block's Q then add up to the sum of its lo,
// plus (S mod 2) xor p_1, plus the sum of the later p_t xor p_t-1, where it
// has ties: tied_totals gives those numbers, and joining two blocks' gives
// the two blocks' together (the second's parities shifted by the first's sum).
#pragma once

#include <cmath>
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

// The defining chain over count terms si * row[j] * signs[j], one float
// addition a term (a product of a float and two states is exact).
inline float chain(const float* row, const float* signs, float si, int count, float sum) {
    for (int j = 0; j < count; j++)
        sum = sum + row[j] * (si * signs[j]);
    return sum;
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

// One term's grid units as block_totals finds them, for a term w (the
// weight times its column's state) and scale = si * 2^(23 - e): Q = round(x)
// for x = w * scale, the same float product, and lo = Q, or floor(x) for a
// tie. The conversion rounds to nearest even as the vector rounding does,
// and gives INT32_MIN for NaN and beyond the integers, which the bound on
// |Q| turns back; below it float(Q) is round(x) exactly, so the tie test
// compares what the vector compares.
struct TermUnits {
    int32_t q;   // round(x), meaningful where not bad
    int32_t lo;  // q, or floor(x) for a tie
    bool tie;    // x half way between two integers
    bool bad;    // NaN or beyond 2^22 units
};

inline TermUnits term_units(float w, float scale) {
    const float x = w * scale;
    const int32_t q = _mm_cvtss_si32(_mm_set_ss(x));
    const bool bad = q > (1 << 22) || q < -(1 << 22);
    const bool tie = !bad && std::fabs(x - static_cast<float>(q)) == 0.5f;
    return {q, tie && static_cast<float>(q) > x ? q - 1 : q, tie, bad};
}

// The totals of tied_totals with one more term of lo, tie or not, after
// the terms summed in totals (whose parity is that of total_q).
inline void add_tied_term(TiedTotals& totals, int32_t lo, bool tie) {
    totals.total_q += lo;
    totals.absolute_q += lo < 0 ? -int64_t{lo} : lo;
    if (!tie)
        return;
    const int32_t parity = static_cast<int32_t>(totals.total_q & 1);
    if (totals.ties > 0)
        totals.later += parity ^ totals.last_parity;
    else
        totals.first_parity = parity;
    totals.last_parity = parity;
    totals.ties++;
}

// Two runs of terms as one, the second after the first.
inline TiedTotals join_tied(const TiedTotals& a, const TiedTotals& b) {
    if (a.absolute_q < 0 || b.absolute_q < 0)
        return {0, -1, 0, 0, 0, 0};
    const int32_t shift = static_cast<int32_t>(a.total_q & 1);
    TiedTotals both{a.total_q + b.total_q, a.absolute_q + b.absolute_q,
                    a.ties + b.ties,       a.later + b.later,
                    a.first_parity,        a.last_parity};
    if (b.ties > 0) {
        if (a.ties > 0)
            both.later += a.last_parity ^ b.first_parity ^ shift;
        else
            both.first_parity = b.first_parity ^ shift;
        both.last_parity = b.last_parity ^ shift;
    }
    return both;
}

// What the ties add to the sum of lo, from a start S.
inline int64_t tie_units(const TiedTotals& totals, int64_t start) {
    return totals.ties == 0 ? 0 : ((start & 1) ^ totals.first_parity) + totals.later;
}

// The check of the top of the file for terms with ties: every S_j between
// S plus the sum of the negative lo and S plus the sum of the positive lo
// and the ties.
inline bool tied_on_grid(int64_t start, const TiedTotals& totals) {
    if (totals.absolute_q < 0)
        return false;
    return within(start, (totals.total_q - totals.absolute_q) / 2,
                  (totals.total_q + totals.absolute_q) / 2 + totals.ties);
}

// block_totals with the ties kept: the sums of lo and |lo| and the parities
// that resolve the ties (absolute_q -1 where a term is NaN or beyond 2^22
// units); lo of a tie is x rounded down, exact as x is. The ties are rare:
// a block that has one is summed again, its ties' parities found one by one.
TARGET_AVX2 inline TiedTotals tied_totals(const float* row, const float* sign_bits, float si, int count,
                                          int exponent) {
    const __m256 scale = _mm256_set1_ps(si * power_of_two(23 - exponent));
    const __m256 half = _mm256_set1_ps(0.5f), largest = _mm256_set1_ps(0x1p22f);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 bad = _mm256_setzero_ps(), tied = _mm256_setzero_ps();
    __m256i total = _mm256_setzero_si256(), absolute = _mm256_setzero_si256();
    for (int j = 0; j < count; j += 8) {
        const __m256 w = _mm256_xor_ps(_mm256_loadu_ps(row + j), _mm256_loadu_ps(sign_bits + j));
        const __m256 x = _mm256_mul_ps(w, scale);
        const __m256 q = _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        tied = _mm256_or_ps(tied,
                            _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(x, q), magnitude), half, _CMP_EQ_OQ));
        // true for NaN as well
        bad = _mm256_or_ps(bad, _mm256_cmp_ps(_mm256_and_ps(q, magnitude), largest, _CMP_NLE_UQ));
        const __m256i whole = _mm256_cvtps_epi32(q);
        total = _mm256_add_epi32(total, whole);
        absolute = _mm256_add_epi32(absolute, _mm256_abs_epi32(whole));
    }
    if (_mm256_movemask_ps(bad) != 0)
        return {0, -1, 0, 0, 0, 0};
    if (_mm256_movemask_ps(tied) == 0)
        return {horizontal_sum(total), horizontal_sum(absolute), 0, 0, 0, 0};  // |.| <= 2^30
    TiedTotals totals{0, 0, 0, 0, 0, 0};
    const float factor = si * power_of_two(23 - exponent);
    for (int j = 0; j < count; j++) {
        const TermUnits units = term_units(std::signbit(sign_bits[j]) ? -row[j] : row[j], factor);
        add_tied_term(totals, units.lo, units.tie);
    }
    return totals;
}

#endif  // ENGRAM_X86_PATHS

}  // namespace fast::energy_grid
