// The energy sum, bit for bit that of kernels/reference.h: the serial float
// chain, and a faster form that adds blocks of terms on the running sum's
// grid where that provably gives the chain's bits, their totals worked out
// ahead by several threads where the caller splits the rows among them.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/energy_totals.h"

namespace fast {

// sum = sum + state[i] * W[i][j] * state[j] over i < m (outer), j < m
// (inner), one float addition a term: the defining loop's bits.
float energy_chain(const float* W, int n, const int16_t* state, int m);

// The same sum, blocks of terms certified on the grid of the running sum
// (AVX2, on x86-64 processors that have it), the chain wherever a block's check fails.
float energy_sum(const float* W, int n, const int16_t* state, int m);

// energy_sum in steps, so that rows may be split among threads:
// start_energy_blocks; where records are wanted, plan_energy_records, then
// sum_energy_rows over every row, guess_energy_binades once, and
// total_energy_blocks over every row; then walk_energy_blocks, which gives
// energy_sum's bits with records or without. The row steps write rows
// [i0, i1) alone, so threads may take disjoint ranges of them.
struct EnergyBlocks {
    int m = 0;
    bool on_grid = false;                       // the processor adds blocks on the grid
    bool recorded = false;                      // the blocks' totals are worked out ahead
    std::vector<float> float_signs, sign_bits;  // the states as floats, and as sign bits
    std::vector<double> row_sums;               // each row's terms summed in double
    std::vector<int> binades;                   // the binade each row's totals are for
    std::vector<BlockTotals> records;           // the totals, row after row, block after block
    std::vector<RowTotals> rows;                // each row's totals together
    std::vector<float> tails;                   // each row's last m mod 8 terms, as the chain has them
};
void start_energy_blocks(EnergyBlocks& blocks, const int16_t* state, int m);
void plan_energy_records(EnergyBlocks& blocks);  // about 8 bytes a block of 256 terms, 32 a row
void sum_energy_rows(EnergyBlocks& blocks, const float* W, int n, const int16_t* state, int i0, int i1);
void guess_energy_binades(EnergyBlocks& blocks);
void total_energy_blocks(EnergyBlocks& blocks, const float* W, int n, const int16_t* state, int i0, int i1);
float walk_energy_blocks(const EnergyBlocks& blocks, const float* W, int n, const int16_t* state);

#ifdef ENGRAM_AUDIT_KERNELS
// Audit build only: every block added on the grid is added again by the
// chain, and every record taken is summed again.
struct EnergyAudit {
    uint64_t blocks;      // blocks added on the grid
    uint64_t mismatches;  // of those, the chain gave other bits, or a record other totals
    uint64_t fallbacks;   // blocks whose check failed, added by the chain
    uint64_t recorded;    // blocks whose totals came from a record
    uint64_t unguessed;   // blocks whose row had records for another binade, summed afresh
};
EnergyAudit energy_audit();
void reset_energy_audit();
#endif

}  // namespace fast
