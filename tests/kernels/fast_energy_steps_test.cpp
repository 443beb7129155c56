// The energy sums of a run of states against the defining loop summed afresh
// for each state, bit for bit: every sum of the energy tests (the margins of
// the block's check, random weights and states of every kind, sums the
// guesses of the binades miss, states near a stored picture) taken through
// runs of changes that touch a row and a column each, a unit outside the sum
// and recall's inversion among them; the run split into ranges of times and
// the rows walked in blocks of any size; and sums made for the incremental
// form: rows of ties, rows whose units pass 32 bits, rows at a power of two.
#include "kernels/fast_energy_steps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "energy_cases.h"
#include "float_bits.h"
#include "kernels/reference.h"

namespace {

// The sums of times first..last, the rows walked `rows` at a time.
template <typename Steps>
std::vector<float> sums_of(void (*start)(Steps&, const int16_t*, int, int, const int32_t*, size_t, size_t,
                                         int),
                           void (*walk)(Steps&, const float*, int, int, int),
                           void (*finish)(const Steps&, const float*, int, float*), const EnergyCase& c,
                           const std::vector<int32_t>& changed, int inverting, size_t first, size_t last,
                           int rows) {
    Steps steps;
    start(steps, c.state.data(), c.n, c.m, changed.data(), first, last, inverting);
    for (int i = 0; i < c.m; i += rows)
        walk(steps, c.W.data(), c.n, i, std::min(c.m, i + rows));
    std::vector<float> sums(last - first + 1);
    finish(steps, c.W.data(), c.n, sums.data());
    return sums;
}

std::vector<float> defining_sums(const EnergyCase& c, const std::vector<int32_t>& changed, int inverting) {
    return sums_of<reference::EnergySteps>(reference::start_energy_steps, reference::sum_energy_step_rows,
                                           reference::finish_energy_steps, c, changed, inverting, 0,
                                           changed.size(), c.m);
}

std::vector<float> fast_sums(const EnergyCase& c, const std::vector<int32_t>& changed, int inverting,
                             size_t first, size_t last, int rows) {
    return sums_of<fast::EnergySteps>(fast::start_energy_steps, fast::sum_energy_step_rows,
                                      fast::finish_energy_steps, c, changed, inverting, first, last, rows);
}

// The fast sums of every time equal the defining loop's (a NaN's sign aside:
// the program prints every NaN alike), whole, with the rows walked one by
// one, and with the times in three ranges.
void expect_step_bits(const EnergyCase& c, const std::vector<int32_t>& changed, int inverting,
                      const std::string& name) {
    const std::vector<float> plain = defining_sums(c, changed, inverting);
    const size_t count = changed.size();
    struct Split {
        size_t first, last;
        int rows;
    };
    std::vector<Split> splits = {{0, count, c.m}, {0, count, 1}};
    if (count >= 2)
        splits.insert(splits.end(), {{0, count / 3, 7}, {count / 3 + 1, count - 1, 64}, {count, count, 3}});
    for (const Split& split : splits) {
        const std::vector<float> fast = fast_sums(c, changed, inverting, split.first, split.last, split.rows);
        for (size_t t = split.first; t <= split.last; t++)
            ASSERT_TRUE(same_float(fast[t - split.first], plain[t]))
                << hex(bits_of(fast[t - split.first])) << " for " << hex(bits_of(plain[t])) << ": " << name
                << ", time " << t << " of " << count << ", times " << split.first << ".." << split.last
                << ", rows " << split.rows << " at a time";
    }
}

// count changes of units drawn from [0, units).
std::vector<int32_t> random_changes(std::mt19937_64& random, int units, int count) {
    std::vector<int32_t> changed(static_cast<size_t>(count));
    for (int32_t& unit : changed)
        unit = static_cast<int32_t>(random() % static_cast<uint64_t>(units));
    return changed;
}

// The changes that take state to target one unit at a time in a random
// order, as a recall from a noisy picture does, with a few others between.
std::vector<int32_t> changes_toward(std::mt19937_64& random, const std::vector<int16_t>& state,
                                    const std::vector<int16_t>& target, int others) {
    std::vector<int32_t> changed;
    for (size_t j = 0; j < state.size(); j++)
        if (state[j] != target[j])
            changed.push_back(static_cast<int32_t>(j));
    std::shuffle(changed.begin(), changed.end(), random);
    for (int k = 0; k < others; k++) {
        const auto unit = static_cast<int32_t>(random() % state.size());
        changed.insert(changed.begin() + static_cast<long>(random() % (changed.size() + 1)), {unit, unit});
    }
    return changed;
}

// Each margin case of the block's check (a running sum and one block of
// terms, in rows 0 and 1), its columns' units changed: the block's terms
// change sign one by one; and units whose terms are 0, which leave the
// records as they are.
TEST(EnergySteps, BlocksAtTheMarginsOfTheCheck) {
    std::mt19937_64 random(41);
    for (const MarginCase& margin : margin_cases())
        for (bool negative : {false, true})
            for (int scale : {-120, -100, 0, 100, 127}) {
                const int terms = static_cast<int>(margin.terms.size());
                if (terms > 512 && scale != 0)  // a row of thousands of terms: the defining loop takes long
                    continue;
                const EnergyCase c = margin_sum(margin, negative, scale);
                // changes of the block's columns, and of columns whose terms are 0
                std::vector<int32_t> changed = random_changes(random, std::min(c.n, terms + 2), 8);
                for (size_t k = 1; k < changed.size(); k += 2)
                    changed[k] = static_cast<int32_t>(random() % static_cast<uint64_t>(c.n));
                expect_step_bits(
                    c, changed, -1,
                    margin.name + (negative ? ", negative" : "") + ", binade 2^" + std::to_string(scale));
            }
}

// Random weights of every kind (awkward floats, small weights, multiples of
// 1/64 full of ties, a sum climbing through the binades, sums that overflow,
// tiny ones), random changes; where W has a unit beyond the sum, it changes
// too, as the bias unit does, and inverts every state.
TEST(EnergySteps, RandomWeightsStatesAndChanges) {
    std::mt19937_64 random(42);
    for (int m : {1, 7, 8, 9, 63, 64, 65, 130, 300})
        for (int kind = 0; kind < 6; kind++)
            for (int round = 0; round < 2; round++) {
                const EnergyCase c = random_sum(random, m, kind);
                const std::vector<int32_t> changed = random_changes(random, c.n, 40);
                expect_step_bits(c, changed, c.n > c.m ? c.n - 1 : -1,
                                 std::to_string(m) + " units, kind " + std::to_string(kind));
            }
}

// States near a stored picture on their way to it, as recall takes them; and
// the sums whose binades the row sums guess wrong, changed at random.
TEST(EnergySteps, RecallsTowardAStoredPicture) {
    std::mt19937_64 random(43);
    for (int m : {100, 257, 520})
        for (int flips : {1, 30, 80}) {
            const EnergyCase stored = near_stored_sum(random, m, 6, 0);
            EnergyCase c = near_stored_sum(random, m, 6, flips);
            expect_step_bits(c, changes_toward(random, c.state, stored.state, 3), -1,
                             std::to_string(m) + " units from " + std::to_string(flips) + " flips");
        }
    for (int m : {128, 601}) {
        const EnergyCase c = stagnating_sum(random, m);
        expect_step_bits(c, random_changes(random, m, 60), -1, "stagnating, " + std::to_string(m) + " units");
    }
}

// Sums made for the incremental form: rows whose every term is a tie (their
// Q found from the parity of the sum before them), rows of the largest terms
// of both signs (sums of |Q| beyond 32 bits), and a run of states whose
// row sums start at a power of two now on one side of it and now on the other.
TEST(EnergySteps, TiesLargeUnitsAndPowersOfTwo) {
    std::mt19937_64 random(44);
    const double u = 0x1p-23;
    auto case_of = [](int m, auto weight) {
        EnergyCase c;
        c.m = c.n = m;
        c.state.assign(static_cast<size_t>(m), 1);
        for (int i = 0; i < m; i++)
            for (int j = 0; j < m; j++)
                c.W.push_back(static_cast<float>(weight(i, j)));
        return c;
    };
    // Row 0 starts the sum at 1 + 3 u; every later term is half a unit or one and a half.
    const EnergyCase ties = case_of(300, [u](int i, int j) {
        return i == 0 && j == 0 ? 1.0 + 3 * u : (i + j) % 3 == 0 ? 1.5 * u : 0.5 * u;
    });
    expect_step_bits(ties, random_changes(random, 300, 50), -1, "ties everywhere");
    // Row 0 starts the sum at 1.5; row 1 alternates terms of +-2^22 u, its
    // sum of |Q| 2^33 while the sum itself stays put.
    const EnergyCase large = case_of(2100, [u](int i, int j) {
        return i == 0 ? (j == 0 ? 1.5 + 5 * u : 0.0) : i == 1 ? (j % 2 == 0 ? 0x1p22 * u : -0x1p22 * u) : 0.0;
    });
    expect_step_bits(large, random_changes(random, 2100, 20), -1, "the largest terms of both signs");
    // Each row adds 1 to a sum that starts at 2^10 - 3 / 2: rows start just
    // below and just above 1024 as units change, ties among them.
    const EnergyCase powers = case_of(520, [](int i, int j) {
        if (i == 0)
            return j == 0 ? 1022.5 : 0.0;
        return j < 8 ? 0.125 : 0.0;
    });
    std::vector<int32_t> changed;
    for (int k = 0; k < 40; k++)
        changed.push_back(static_cast<int32_t>(random() % 8));
    expect_step_bits(powers, changed, -1, "row sums at a power of two");
}

}  // namespace
