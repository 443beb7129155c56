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
// Totals worked out ahead
// -----------------------
// What a block's check needs besides the start S (the integer sums of Q and
// |Q|, and whether a term is a tie, NaN or beyond 2^22 units) depends on the
// row's terms, the states' signs and the binade e alone. So threads may work
// those totals out for every block before the walk, for the binade each
// row's running sum is guessed to have, and the one serial walk then does
// what it does without them except that a block whose sum turns out to lie
// in the guessed binade takes the totals from its record in place of summing
// them again (and a whole row its row's totals, made of those records).
// Every other block (no record, another binade) sums its totals as before:
// the same numbers either way, so the same bits by construction, whatever
// the guesses. The guess for row i is the binade of the double sum
// of the rows before it; it errs where the chain's sum lies near a power of
// two or where rounding has moved it far from the exact sum (a chain that
// stagnates because its terms are below half its spacing), and an error
// costs only the time of summing that row's totals on the walk.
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

constexpr int block_terms = 256;                // terms a block adds at most
constexpr int64_t lowest_grid = (1 << 23) + 1;  // |S_j| bounds, in units of the sum's spacing
constexpr int64_t highest_grid = 1 << 24;
constexpr int no_binade = 1000;  // a row's guess where it has none; never a sum's binade

#ifdef ENGRAM_AUDIT_KERNELS
std::atomic<uint64_t> audit_blocks{0}, audit_mismatches{0}, audit_fallbacks{0}, audit_recorded{0},
    audit_unguessed{0};
#endif

float chain(const float* row, const float* signs, float si, int count, float sum) {
    for (int j = 0; j < count; j++)
        sum = sum + row[j] * (si * signs[j]);
    return sum;
}

size_t at(int row, int n) {
    return static_cast<size_t>(row) * static_cast<size_t>(n);
}

// The blocks of a row of m terms: block_terms each, the last the rest
// rounded down to a multiple of 8 (the chain adds the last m mod 8 terms).
int row_blocks(int m) {
    return (m / 8 + block_terms / 8 - 1) / (block_terms / 8);
}

// The binade e of a float, |sum| in [2^e, 2^(e+1)), where blocks may be added
// on its grid; no_binade for zero, subnormal, tiny, the top binade, infinity, NaN.
int grid_binade(float sum) {
    uint32_t bits;
    std::memcpy(&bits, &sum, sizeof bits);
    const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127;
    return exponent < -103 || exponent > 126 ? no_binade : exponent;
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
TARGET_AVX2 BlockTotals block_totals(const float* row, const float* sign_bits, float si, int count,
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

double double_power_of_two(int k) {  // 2^k for k in double's normal range
    const uint64_t bits = static_cast<uint64_t>(k + 1023) << 52;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The running sum of binade e as S, sum = S u, and back, for |S| in
// [2^23, 2^24]: exact both ways (a float times a power of two; S u a float).
int64_t grid_units(float sum, int exponent) {
    return static_cast<int64_t>(double(sum) * double_power_of_two(23 - exponent));
}

float grid_value(int64_t units, int exponent) {
    return static_cast<float>(double(units) * double_power_of_two(exponent - 23));
}

// The check of the top of the file on a block's totals for the running sum
// S: every S_j within the bounds of S's binade. The sums of the positive and
// of the negative Q are (total_q +- absolute_q) / 2, exact in 64 bits
// (|total_q|, absolute_q <= 2^30).
bool within(int64_t start, int64_t lowest, int64_t highest) {  // S + lowest .. S + highest inside
    return start > 0 ? start + lowest >= lowest_grid && start + highest <= highest_grid
                     : start + highest <= -lowest_grid && start + lowest >= -highest_grid;
}

bool on_grid(int64_t start, BlockTotals totals) {
    if (totals.absolute_q < 0)
        return false;
    return within(start, (int64_t{totals.total_q} - totals.absolute_q) / 2,
                  (int64_t{totals.total_q} + totals.absolute_q) / 2);
}

// A row's blocks at once: S_j for every term of the row lies between S +
// lowest and S + highest (the bounds of each block after the blocks before
// it), so one check of those stands for the checks of all its blocks.
RowTotals row_totals(const BlockTotals* record, int blocks) {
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

int block_count(int m, int j) {  // the terms of the block at column j
    return m - j >= block_terms ? block_terms : (m - j) / 8 * 8;
}

// The walk: rows [0, m) in order, each block on the grid where its check
// passes, by the chain where it fails. While block after block passes in
// one binade the sum is kept as its integer S (the floats it stands for are
// those the per-block form would give, S u, until S reaches 2^24, where the
// binade ends). records, when given, hold each row's guessed binade
// (binades[i]), its blocks' totals for it and their row_totals (rows); a
// row whose sum starts in its guessed binade and passes the check of its
// row totals takes all its blocks at once. Within a row the sum may reach
// 2^24 u and go on there (the check at the top of the file asks nothing of
// S itself), so that row's bits are those of block after block. tails hold
// each row's last m mod 8 terms, worked out as the chain works them out.
TARGET_AVX2 float walk_blocks(const float* W, int n, const float* float_signs, const float* sign_bits,
                              const int16_t* state, int m, const int* binades, const BlockTotals* records,
                              const RowTotals* rows, const float* tails) {
    const int per_row = row_blocks(m), tail = m % 8, body = m - tail;
    float sum = 0.0f;
    for (int i = 0; i < m; i++) {
        const float* row = W + at(i, n);
        const float si = state[i];
        int j = 0;
        while (j < body) {
            const int exponent = grid_binade(sum);
            bool failed = exponent == no_binade;
            if (!failed) {
                const BlockTotals* guessed =
                    records && binades[i] == exponent ? records + at(i, per_row) : nullptr;
                int64_t units = grid_units(sum, exponent);
                if (guessed && j == 0 && rows[i].whole && within(units, rows[i].lowest, rows[i].highest)) {
#ifdef ENGRAM_AUDIT_KERNELS
                    for (int k = 0; k < body; k += block_terms) {
                        const BlockTotals again =
                            block_totals(row + k, sign_bits + k, si, block_count(m, k), exponent);
                        const BlockTotals kept = guessed[k / block_terms];
                        audit_recorded++;
                        audit_blocks++;
                        if (again.total_q != kept.total_q || again.absolute_q != kept.absolute_q)
                            audit_mismatches++;
                    }
                    const float again = chain(row, float_signs, si, body, grid_value(units, exponent));
                    const float added = grid_value(units + rows[i].total_q, exponent);
                    if (std::memcmp(&again, &added, sizeof added) != 0)
                        audit_mismatches++;
#endif
                    units += rows[i].total_q;
                    j = body;
                }
                while (j < body && units != highest_grid && units != -highest_grid) {
                    const int count = block_count(m, j);
                    const BlockTotals totals =
                        guessed ? guessed[j / block_terms]
                                : block_totals(row + j, sign_bits + j, si, count, exponent);
#ifdef ENGRAM_AUDIT_KERNELS
                    if (guessed) {
                        const BlockTotals again = block_totals(row + j, sign_bits + j, si, count, exponent);
                        audit_recorded++;
                        if (again.total_q != totals.total_q || again.absolute_q != totals.absolute_q)
                            audit_mismatches++;
                    } else if (records) {
                        audit_unguessed++;
                    }
#endif
                    failed = !on_grid(units, totals);
                    if (failed)
                        break;
#ifdef ENGRAM_AUDIT_KERNELS
                    const float again =
                        chain(row + j, float_signs + j, si, count, grid_value(units, exponent));
                    const float added = grid_value(units + totals.total_q, exponent);
                    audit_blocks++;
                    if (std::memcmp(&again, &added, sizeof added) != 0)
                        audit_mismatches++;
#endif
                    units += totals.total_q;
                    j += count;
                }
                sum = grid_value(units, exponent);
            }
            if (failed) {
                const int count = block_count(m, j);
                sum = chain(row + j, float_signs + j, si, count, sum);
                j += count;
#ifdef ENGRAM_AUDIT_KERNELS
                audit_fallbacks++;
#endif
            }
        }
        if (tails) {
            const float* terms = tails + static_cast<size_t>(i) * static_cast<size_t>(tail);
            for (int k = 0; k < tail; k++)
                sum = sum + terms[k];
        } else {
            sum = chain(row + body, float_signs + body, si, tail, sum);
        }
    }
    return sum;
}

// The double sum of a row's m terms, four lanes apart.
TARGET_AVX2 double row_sum(const float* row, const float* sign_bits, float si, int m) {
    __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
    int j = 0;
    for (; j + 8 <= m; j += 8) {
        const __m256 w = _mm256_xor_ps(_mm256_loadu_ps(row + j), _mm256_loadu_ps(sign_bits + j));
        low = _mm256_add_pd(low, _mm256_cvtps_pd(_mm256_castps256_ps128(w)));
        high = _mm256_add_pd(high, _mm256_cvtps_pd(_mm256_extractf128_ps(w, 1)));
    }
    double lanes[4];
    _mm256_storeu_pd(lanes, _mm256_add_pd(low, high));
    double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; j < m; j++) {
        const float w = row[j];
        sum += std::signbit(sign_bits[j]) ? -double(w) : double(w);
    }
    return double(si) * sum;
}

#endif  // FAST_ENERGY_X86

}  // namespace

float energy_chain(const float* W, int n, const int16_t* state, int m) {
    std::vector<float> signs(static_cast<size_t>(m > 0 ? m : 0));
    for (int j = 0; j < m; j++)
        signs[static_cast<size_t>(j)] = state[j];
    float sum = 0.0f;
    for (int i = 0; i < m; i++)
        sum = chain(W + at(i, n), signs.data(), state[i], m, sum);
    return sum;
}

void start_energy_blocks(EnergyBlocks& blocks, const int16_t* state, int m) {
    blocks = EnergyBlocks{};
    blocks.m = m > 0 ? m : 0;
#ifdef FAST_ENERGY_X86
    blocks.on_grid = m > 0 && cpu_has_avx2();
#endif
    const size_t units = static_cast<size_t>(blocks.m);
    blocks.float_signs.resize(units);
    blocks.sign_bits.resize(units);
    for (size_t j = 0; j < units; j++) {
        blocks.float_signs[j] = state[j];
        blocks.sign_bits[j] = state[j] < 0 ? -0.0f : 0.0f;
    }
}

void plan_energy_records(EnergyBlocks& blocks) {
    if (!blocks.on_grid)
        return;
    const size_t units = static_cast<size_t>(blocks.m);
    blocks.row_sums.assign(units, 0.0);
    blocks.binades.assign(units, no_binade);
    blocks.records.resize(units * static_cast<size_t>(row_blocks(blocks.m)));
    blocks.rows.resize(units);
    blocks.tails.resize(units * static_cast<size_t>(blocks.m % 8));
    blocks.recorded = true;
}

void sum_energy_rows(EnergyBlocks& blocks, const float* W, int n, const int16_t* state, int i0, int i1) {
#ifdef FAST_ENERGY_X86
    if (!blocks.recorded)
        return;
    const int m = blocks.m, tail = m % 8, body = m - tail;
    for (int i = i0; i < i1; i++) {
        const float* row = W + at(i, n);
        const float si = state[i];
        blocks.row_sums[static_cast<size_t>(i)] = row_sum(row, blocks.sign_bits.data(), si, m);
        float* terms = blocks.tails.data() + at(i, tail);
        for (int k = 0; k < tail; k++)
            terms[k] = row[body + k] * (si * blocks.float_signs[static_cast<size_t>(body + k)]);
    }
#else
    (void)blocks, (void)W, (void)n, (void)state, (void)i0, (void)i1;
#endif
}

void guess_energy_binades(EnergyBlocks& blocks) {
    if (!blocks.recorded)
        return;
    double before = 0.0;  // the rows before row i
    for (size_t i = 0; i < static_cast<size_t>(blocks.m); i++) {
        // beyond float's range (or NaN) no row's sum is on a grid
        blocks.binades[i] = std::fabs(before) < 0x1p127 ? grid_binade(static_cast<float>(before)) : no_binade;
        before += blocks.row_sums[i];
    }
}

void total_energy_blocks(EnergyBlocks& blocks, const float* W, int n, const int16_t* state, int i0, int i1) {
#ifdef FAST_ENERGY_X86
    if (!blocks.recorded)
        return;
    const int m = blocks.m, per_row = row_blocks(m);
    for (int i = i0; i < i1; i++) {
        const int exponent = blocks.binades[static_cast<size_t>(i)];
        if (exponent == no_binade)
            continue;
        const float* row = W + at(i, n);
        BlockTotals* record = blocks.records.data() + at(i, per_row);
        for (int j = 0; j + 8 <= m; j += block_terms)
            record[j / block_terms] =
                block_totals(row + j, blocks.sign_bits.data() + j, state[i], block_count(m, j), exponent);
        blocks.rows[static_cast<size_t>(i)] = row_totals(record, per_row);
    }
#else
    (void)blocks, (void)W, (void)n, (void)state, (void)i0, (void)i1;
#endif
}

float walk_energy_blocks(const EnergyBlocks& blocks, const float* W, int n, const int16_t* state) {
#ifdef FAST_ENERGY_X86
    if (blocks.on_grid)
        return walk_blocks(W, n, blocks.float_signs.data(), blocks.sign_bits.data(), state, blocks.m,
                           blocks.recorded ? blocks.binades.data() : nullptr,
                           blocks.recorded ? blocks.records.data() : nullptr,
                           blocks.recorded ? blocks.rows.data() : nullptr,
                           blocks.recorded ? blocks.tails.data() : nullptr);
#endif
    return energy_chain(W, n, state, blocks.m);
}

float energy_sum(const float* W, int n, const int16_t* state, int m) {
    EnergyBlocks blocks;
    start_energy_blocks(blocks, state, m);
    return walk_energy_blocks(blocks, W, n, state);
}

#ifdef ENGRAM_AUDIT_KERNELS
EnergyAudit energy_audit() {
    return {audit_blocks.load(), audit_mismatches.load(), audit_fallbacks.load(), audit_recorded.load(),
            audit_unguessed.load()};
}

void reset_energy_audit() {
    audit_blocks = 0;
    audit_mismatches = 0;
    audit_fallbacks = 0;
    audit_recorded = 0;
    audit_unguessed = 0;
}
#endif

}  // namespace fast
