// The energy sum in blocks on the running sum's grid.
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
// two bounds and its ties and adds S + sum Q when they pass; add_on_grid
// says why its x, its x - round(x) (which finds the ties) and its sums are
// exact. Zero, subnormal and huge running sums, the first terms of
// the sum among them, and every block that fails take the chain.
#include "kernels/fast_energy.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define FAST_ENERGY_X86 1
#define TARGET_AVX2 __attribute__((target("avx2")))
#endif

#ifdef ENGRAM_AUDIT_KERNELS
#include <atomic>
#endif

namespace fast {
namespace {

constexpr int block_terms = 256;              // terms a block adds at most
constexpr double lowest_grid = 0x1p23 + 1.0;  // |S_j| bounds, in units of the sum's spacing
constexpr double highest_grid = 0x1p24;

#ifdef ENGRAM_AUDIT_KERNELS
std::atomic<uint64_t> audit_blocks{0}, audit_mismatches{0}, audit_fallbacks{0};
#endif

float chain(const float* row, const float* signs, float si, int count, float sum) {
    for (int j = 0; j < count; j++)
        sum = sum + row[j] * (si * signs[j]);
    return sum;
}

#ifdef FAST_ENERGY_X86

bool cpu_has_avx2() {
    return __builtin_cpu_supports("avx2");
}

TARGET_AVX2 int horizontal_sum(__m256i v) {
    const __m128i four = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    const __m128i two = _mm_add_epi32(four, _mm_unpackhi_epi64(four, four));
    return _mm_cvtsi128_si32(two) + _mm_extract_epi32(two, 1);
}

float power_of_two(int k) {  // 2^k for k in float's normal range
    const uint32_t bits = static_cast<uint32_t>(k + 127) << 23;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Adds count terms (a multiple of 8, at most block_terms) si * row[j] *
// state[j] to sum on its grid, the states' signs given as sign bits in
// sign_bits; false, with sum untouched, where the check of the top of the
// file fails. Here x = t / u is worked out in float, exact as in double: a
// float times a power of two, as long as it stays in float's range (a sum
// below 2^-103 would need a factor beyond it and takes the chain; x beyond
// it fails the block, and below it rounds to 0 and is no tie). A block with
// any |Q| above 2^22 is turned back too (no |S_j| within the bounds is then
// certain, but such a term is a quarter of the sum or more), which keeps
// the integer sums of Q and |Q| far from overflowing; from those two the
// sums of the positive and the negative Q follow exactly.
TARGET_AVX2 bool add_on_grid(const float* row, const float* sign_bits, float si, int count, float& sum) {
    uint32_t bits;
    std::memcpy(&bits, &sum, sizeof bits);
    const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127;  // |sum| in [2^e, 2^(e+1))
    if (exponent < -103 || exponent > 126)  // zero, subnormal, tiny, the top binade, infinity, NaN
        return false;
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
        return false;
    const int total_q = horizontal_sum(total), absolute_q = horizontal_sum(absolute);  // |.| < 2^30
    const double start = std::ldexp(double(sum), 23 - exponent);
    const double highest = start + (total_q + absolute_q) / 2;  // start + the positive Q
    const double lowest = start + (total_q - absolute_q) / 2;   // start + the negative Q
    const bool inside = sum > 0.0f ? lowest >= lowest_grid && highest <= highest_grid
                                   : highest <= -lowest_grid && lowest >= -highest_grid;
    if (!inside)
        return false;
    sum = static_cast<float>(std::ldexp(start + total_q, exponent - 23));
    return true;
}

TARGET_AVX2 float energy_blocks(const float* W, int n, const int16_t* state, int m) {
    std::vector<float> float_signs(static_cast<size_t>(m)), sign_bits(static_cast<size_t>(m));
    for (int j = 0; j < m; j++) {
        float_signs[static_cast<size_t>(j)] = state[j];
        sign_bits[static_cast<size_t>(j)] = state[j] < 0 ? -0.0f : 0.0f;
    }
    float sum = 0.0f;
    for (int i = 0; i < m; i++) {
        const float* row = W + static_cast<size_t>(i) * static_cast<size_t>(n);
        const float si = state[i];
        int j = 0;
        while (j + 8 <= m) {
            const int count = m - j >= block_terms ? block_terms : (m - j) / 8 * 8;
            const float before = sum;
            if (add_on_grid(row + j, sign_bits.data() + j, si, count, sum)) {
#ifdef ENGRAM_AUDIT_KERNELS
                const float again = chain(row + j, float_signs.data() + j, si, count, before);
                audit_blocks++;
                if (std::memcmp(&again, &sum, sizeof sum) != 0)
                    audit_mismatches++;
#endif
            } else {
                sum = chain(row + j, float_signs.data() + j, si, count, before);
#ifdef ENGRAM_AUDIT_KERNELS
                audit_fallbacks++;
#endif
            }
            j += count;
        }
        sum = chain(row + j, float_signs.data() + j, si, m - j, sum);
    }
    return sum;
}

#endif  // FAST_ENERGY_X86

}  // namespace

float energy_chain(const float* W, int n, const int16_t* state, int m) {
    std::vector<float> signs(static_cast<size_t>(m > 0 ? m : 0));
    for (int j = 0; j < m; j++)
        signs[static_cast<size_t>(j)] = state[j];
    float sum = 0.0f;
    for (int i = 0; i < m; i++)
        sum = chain(W + static_cast<size_t>(i) * static_cast<size_t>(n), signs.data(), state[i], m, sum);
    return sum;
}

float energy_sum(const float* W, int n, const int16_t* state, int m) {
#ifdef FAST_ENERGY_X86
    if (m > 0 && cpu_has_avx2())
        return energy_blocks(W, n, state, m);
#endif
    return energy_chain(W, n, state, m);
}

#ifdef ENGRAM_AUDIT_KERNELS
EnergyAudit energy_audit() {
    return {audit_blocks.load(), audit_mismatches.load(), audit_fallbacks.load()};
}

void reset_energy_audit() {
    audit_blocks = 0;
    audit_mismatches = 0;
    audit_fallbacks = 0;
}
#endif

}  // namespace fast
