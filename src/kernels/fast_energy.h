// The energy sum, bit for bit that of kernels/reference.h: the serial float
// chain, and a faster form that adds blocks of terms on the running sum's
// grid where that provably gives the chain's bits.
#pragma once

#include <cstdint>

namespace fast {

// sum = sum + state[i] * W[i][j] * state[j] over i < m (outer), j < m
// (inner), one float addition a term: the defining loop's bits.
float energy_chain(const float* W, int n, const int16_t* state, int m);

// The same sum, blocks of terms certified on the grid of the running sum
// (AVX2 where the processor has it), the chain wherever a block's check fails.
float energy_sum(const float* W, int n, const int16_t* state, int m);

#ifdef ENGRAM_AUDIT_KERNELS
// Audit build only: every block added on the grid is added again by the chain.
struct EnergyAudit {
    uint64_t blocks;      // blocks added on the grid
    uint64_t mismatches;  // of those, the chain gave other bits
    uint64_t fallbacks;   // blocks whose check failed, added by the chain
};
EnergyAudit energy_audit();
void reset_energy_audit();
#endif

}  // namespace fast
