// The energy sum in blocks on the running sum's grid (kernels/energy_grid.h
// says why a block added there gives the chain's bits).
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

#include "kernels/energy_grid.h"

#ifdef ENGRAM_AUDIT_KERNELS
#include <atomic>
#endif

namespace fast {
namespace {

using namespace energy_grid;

#ifdef ENGRAM_AUDIT_KERNELS
std::atomic<uint64_t> audit_blocks{0}, audit_mismatches{0}, audit_fallbacks{0}, audit_recorded{0},
    audit_unguessed{0};
#endif

size_t at(int row, int n) {
    return static_cast<size_t>(row) * static_cast<size_t>(n);
}

#ifdef ENGRAM_X86_PATHS

// The walk: rows [0, m) in order, each block on the grid where its check
// passes, by the chain where it fails. While block after block passes in
// one binade the sum is kept as its integer S (the floats it stands for are
// those the per-block form would give, S u, until S reaches 2^24, where the
// binade ends). records, when given, hold each row's guessed binade
// (binades[i]), its blocks' totals for it and their row_totals (rows); a
// row whose sum starts in its guessed binade and passes the check of its
// row totals takes all its blocks at once. Within a row the sum may reach
// 2^24 u and go on there (the check of kernels/energy_grid.h asks nothing of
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

#endif  // ENGRAM_X86_PATHS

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
#ifdef ENGRAM_X86_PATHS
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
#ifdef ENGRAM_X86_PATHS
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
#ifdef ENGRAM_X86_PATHS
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
#ifdef ENGRAM_X86_PATHS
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
