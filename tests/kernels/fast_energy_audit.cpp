// The energy's block form built in its audit form: inside the kernel every
// block added on the grid is added again by the chain. Large sums of every
// kind must take the grid for most blocks, fall back where the check fails,
// and never differ from the chain; the margin cases must be turned back.
// With the totals worked out ahead on threads, every record taken is summed
// again: near a stored picture nearly every block must take its record, and
// where the binades are guessed wrong the blocks must be summed afresh.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "energy_cases.h"
#include "energy_sum.h"
#include "float_bits.h"
#include "kernels/fast_energy.h"
#include "kernels/reference.h"

namespace {

fast::EnergyAudit audited(const EnergyCase& c) {
    fast::reset_energy_audit();
    const float sum = fast::energy_sum(c.W.data(), c.n, c.state.data(), c.m);
    const fast::EnergyAudit counts = fast::energy_audit();
    EXPECT_EQ(bits_of(sum), bits_of(reference::energy_sum(c.W.data(), c.n, c.state.data(), c.m)));
    return counts;
}

fast::EnergyAudit audited_split(const EnergyCase& c, int workers) {
    fast::reset_energy_audit();
    const float sum = split_energy_sum(c.W.data(), c.n, c.state.data(), c.m, workers);
    const fast::EnergyAudit counts = fast::energy_audit();
    EXPECT_EQ(bits_of(sum), bits_of(reference::energy_sum(c.W.data(), c.n, c.state.data(), c.m)));
    return counts;
}

// The block form runs where the processor has AVX2 (on x86-64); elsewhere
// the chain is the energy's only form and there are no blocks to count.
class EnergyAudit : public ::testing::Test {
protected:
    void SetUp() override {
        fast::EnergyBlocks blocks;
        const int16_t state[1] = {1};
        fast::start_energy_blocks(blocks, state, 1);
        if (!blocks.on_grid)
            GTEST_SKIP() << "this processor adds no blocks on the grid";
    }
};

TEST_F(EnergyAudit, StatesNearAStoredPictureTakeTheirRecords) {
    std::mt19937_64 random(33);
    for (int flips : {0, 3, 100})
        for (int workers : {1, 3}) {
            const fast::EnergyAudit counts = audited_split(near_stored_sum(random, 1500, 8, flips), workers);
            EXPECT_EQ(counts.mismatches, 0u) << flips << " flips";
            EXPECT_GT(counts.blocks, 20 * counts.fallbacks) << flips << " flips";
            EXPECT_GT(counts.recorded, 20 * (counts.unguessed + counts.fallbacks)) << flips << " flips";
        }
}

TEST_F(EnergyAudit, BinadesGuessedWrongAreSummedAfresh) {
    std::mt19937_64 random(34);
    const EnergyCase cases[] = {stagnating_sum(random, 601), random_sum(random, 1001, 1),
                                random_sum(random, 1001, 3)};
    for (const EnergyCase& c : cases) {
        const fast::EnergyAudit counts = audited_split(c, 2);
        EXPECT_EQ(counts.mismatches, 0u) << c.m << " units";
        EXPECT_GT(counts.unguessed, 0u) << c.m << " units";
        EXPECT_GT(counts.recorded, 0u) << c.m << " units";
    }
}

TEST_F(EnergyAudit, StatesNearAStoredPictureTakeTheGrid) {
    std::mt19937_64 random(31);
    for (int flips : {0, 3, 100}) {
        const fast::EnergyAudit counts = audited(near_stored_sum(random, 1500, 8, flips));
        EXPECT_EQ(counts.mismatches, 0u) << flips << " flips";
        EXPECT_GT(counts.blocks, 20 * counts.fallbacks) << flips << " flips";
    }
}

TEST_F(EnergyAudit, RandomSumsOfEveryKind) {
    std::mt19937_64 random(32);
    uint64_t blocks = 0, fallbacks = 0;
    for (int kind = 0; kind < 6; kind++)
        for (int m : {200, 1001}) {
            const fast::EnergyAudit counts = audited(random_sum(random, m, kind));
            EXPECT_EQ(counts.mismatches, 0u) << "kind " << kind << ", " << m << " units";
            blocks += counts.blocks;
            fallbacks += counts.fallbacks;
        }
    EXPECT_GT(blocks, 0u);
    EXPECT_GT(fallbacks, 0u);
}

// Each margin case's block of terms is either turned back (where the grid
// would err) or added on the grid with the chain's bits.
TEST_F(EnergyAudit, MarginCases) {
    for (const MarginCase& margin : margin_cases())
        for (bool negative : {false, true}) {
            const fast::EnergyAudit counts = audited(margin_sum(margin, negative, 0));
            EXPECT_EQ(counts.mismatches, 0u) << margin.name;
            EXPECT_GE(counts.fallbacks, 1u) << margin.name;  // the first block, on a zero sum
        }
}

}  // namespace
