// The energy sums of a run of states in their audit form: inside the kernel
// every row added whole from its record has its record summed again from
// its terms and the row added again by the chain, and so has every block
// and every time the chain across times takes. A recall toward a stored
// picture must take nearly every row from its record, carried through the
// changes, and never differ; the first rows of the sum must go to the chain
// across times; ties and sums beyond 32 bits must be met.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "energy_cases.h"
#include "float_bits.h"
#include "kernels/fast_energy_steps.h"
#include "kernels/reference.h"

namespace {

fast::EnergyStepsAudit audited(const EnergyCase& c, const std::vector<int32_t>& changed) {
    fast::reset_energy_steps_audit();
    fast::EnergySteps steps;
    fast::start_energy_steps(steps, c.state.data(), c.n, c.m, changed.data(), 0, changed.size(), -1);
    fast::sum_energy_step_rows(steps, c.W.data(), c.n, 0, c.m);
    std::vector<float> sums(changed.size() + 1);
    fast::finish_energy_steps(steps, c.W.data(), c.n, sums.data());
    const fast::EnergyStepsAudit counts = fast::energy_steps_audit();
    reference::EnergySteps plain;
    reference::start_energy_steps(plain, c.state.data(), c.n, c.m, changed.data(), 0, changed.size(), -1);
    std::vector<float> expected(changed.size() + 1);
    reference::finish_energy_steps(plain, c.W.data(), c.n, expected.data());
    for (size_t t = 0; t < sums.size(); t++)
        EXPECT_TRUE(same_float(sums[t], expected[t])) << "time " << t;
    return counts;
}

// The grid's form runs where the processor has AVX2 (on x86-64); elsewhere
// each state is summed by the chain and there is nothing to count.
class EnergyStepsAudit : public ::testing::Test {
protected:
    void SetUp() override {
        fast::EnergySteps steps;
        const int16_t state[1] = {1};
        fast::start_energy_steps(steps, state, 1, 1, nullptr, 0, 0, -1);
        if (!steps.on_grid)
            GTEST_SKIP() << "this processor adds no rows on the grid";
    }
};

// The changes from a noisy picture back to the stored one, in a random order.
std::vector<int32_t> changes_back(std::mt19937_64& random, const EnergyCase& noisy,
                                  const EnergyCase& stored) {
    std::vector<int32_t> changed;
    for (size_t j = 0; j < noisy.state.size(); j++)
        if (noisy.state[j] != stored.state[j])
            changed.push_back(static_cast<int32_t>(j));
    std::shuffle(changed.begin(), changed.end(), random);
    return changed;
}

TEST_F(EnergyStepsAudit, ARecallTakesItsRowsFromTheRecords) {
    std::mt19937_64 random(51);
    for (int flips : {40, 150}) {
        std::mt19937_64 again = random;
        const EnergyCase stored = near_stored_sum(random, 1200, 8, 0);
        const EnergyCase noisy = near_stored_sum(again, 1200, 8, flips);
        const fast::EnergyStepsAudit counts = audited(noisy, changes_back(random, noisy, stored));
        EXPECT_EQ(counts.mismatches, 0u) << flips << " flips";
        EXPECT_GT(counts.rows, 20 * (counts.fallbacks + counts.chained)) << flips << " flips";
        EXPECT_GT(counts.changes, 10 * counts.records)
            << flips << " flips";  // records carried, not made again
        EXPECT_GT(counts.chained + counts.fallbacks, 0u) << flips << " flips";  // the first rows
    }
}

TEST_F(EnergyStepsAudit, RandomSumsOfEveryKind) {
    std::mt19937_64 random(52);
    uint64_t rows = 0, blocks = 0, chained = 0;
    for (int kind = 0; kind < 6; kind++)
        for (int m : {200, 600}) {
            const EnergyCase c = random_sum(random, m, kind);
            std::vector<int32_t> changed;
            for (int k = 0; k < 50; k++)
                changed.push_back(static_cast<int32_t>(random() % static_cast<uint64_t>(m)));
            const fast::EnergyStepsAudit counts = audited(c, changed);
            EXPECT_EQ(counts.mismatches, 0u) << "kind " << kind << ", " << m << " units";
            rows += counts.rows;
            blocks += counts.blocks;
            chained += counts.chained;
        }
    EXPECT_GT(rows, 0u);
    EXPECT_GT(blocks, 0u);
    EXPECT_GT(chained, 0u);
}

}  // namespace
