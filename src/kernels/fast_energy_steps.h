// The energy sums of the states that a run of changes passes through, each
// bit for bit energy_sum of its state (kernels/reference.h), at about the
// cost of reading the matrix once and of a few operations for every term a
// change touches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/energy_totals.h"

namespace fast {

// The states are those of times first..last: the state at time t is start
// (n states) after changed[0..t): each negates unit changed[c], and a change
// of `inverting` (recall's bias unit; -1 for none) then negates every state.
// start_energy_steps, then sum_energy_step_rows over the rows [0, m) in
// order (in as many calls as the caller likes), then finish_energy_steps,
// which writes the sum over i, j < m of each time, sums[0] that of `first`.

// The change between neighbouring times as a walk over the times meets it:
// the unit of the sum whose state changes, or -1, and its state after.
struct StepChange {
    int32_t unit;
    float sign;
};

struct EnergySteps {
    int m = 0;
    bool on_grid = false;              // the processor adds rows and blocks on the grid
    int inverting = -1;                // off the grid: the unit whose change negates every state
    std::vector<int16_t> start;        // off the grid: the state at time first, every unit
    std::vector<int32_t> changed;      // off the grid: the units changed after it, one a time
    std::vector<StepChange> forward;   // per time: the change from the time before (none at the first)
    std::vector<StepChange> backward;  // per time: the change from the time after (none at the last)
    std::vector<float> float_signs, sign_bits;  // the state of time `reached`, as floats and sign bits
    size_t reached = 0;                         // a time, counted from first
    std::vector<int64_t> units;                 // per time: the running sum S of the rows walked, sum = S u
    std::vector<int32_t> binades;               // per time: the binade of that sum, or no_binade
    std::vector<float> sums;                    // per time: the running sum itself where it is no_binade
    std::vector<TiedTotals> blocks;             // the records of the row being walked, block by block
    std::vector<float> terms;                   // the row's terms for the state of one time
    std::vector<uint32_t> chained;              // the times whose row is left to the chain across times
};
void start_energy_steps(EnergySteps& steps, const int16_t* start, int n, int m, const int32_t* changed,
                        size_t first, size_t last, int inverting);
void sum_energy_step_rows(EnergySteps& steps, const float* W, int n, int i0, int i1);
void finish_energy_steps(const EnergySteps& steps, const float* W, int n, float* sums);

#ifdef ENGRAM_AUDIT_KERNELS
// Audit build only: every row and block added on the grid is added again by
// the chain, and every record it took is summed again from its terms.
struct EnergyStepsAudit {
    uint64_t rows;        // rows added whole on the grid from their record
    uint64_t blocks;      // blocks added on the grid, block by block
    uint64_t mismatches;  // of those, the chain gave other bits, or the record other totals
    uint64_t fallbacks;   // rows walked block by block
    uint64_t chained;     // rows added by the chain across times
    uint64_t records;     // records summed from the row's terms, for a new binade
    uint64_t changes;     // records carried through a change of one unit
};
EnergyStepsAudit energy_steps_audit();
void reset_energy_steps_audit();
#endif

}  // namespace fast
