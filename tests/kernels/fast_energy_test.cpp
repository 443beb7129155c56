// The energy sum in blocks on the running sum's grid against the defining
// loop, bit for bit: sums built to stand just inside and just outside each
// bound of the block's check (ties, the lower and the upper edge of the
// binade, a block that leaves the binade and comes back), for sums of
// either sign; random weights and states; states near a stored picture;
// tiny and huge weights; sums that cross binades. Each also with the blocks'
// totals worked out ahead on 1, 2, 3 and 7 threads, among them sums whose
// binades are guessed wrong.
#include "kernels/fast_energy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "awkward_float.h"
#include "energy_cases.h"
#include "energy_sum.h"
#include "float_bits.h"
#include "kernels/reference.h"

namespace {

void expect_defining_bits(const EnergyCase& c, const std::string& name) {
    const float plain = reference::energy_sum(c.W.data(), c.n, c.state.data(), c.m);
    EXPECT_EQ(hex(bits_of(fast::energy_sum(c.W.data(), c.n, c.state.data(), c.m))), hex(bits_of(plain)))
        << name;
    EXPECT_EQ(hex(bits_of(fast::energy_chain(c.W.data(), c.n, c.state.data(), c.m))), hex(bits_of(plain)))
        << name;
    for (int workers : {1, 2, 3, 7})
        EXPECT_EQ(hex(bits_of(split_energy_sum(c.W.data(), c.n, c.state.data(), c.m, workers))),
                  hex(bits_of(plain)))
            << name << ", totals ahead on " << workers << " threads";
}

// Each case is a running sum and the terms added to it in one block, in
// units u of the sum's spacing; the comment says what a check that let the
// block through would get wrong.
TEST(FastEnergy, BlocksAtTheMarginsOfTheCheck) {
    for (const MarginCase& margin : margin_cases())
        for (bool negative : {false, true})
            for (int scale : {-120, -110, -100, -30, 0, 40, 100, 127}) {
                const EnergyCase c = margin_sum(margin, negative, scale);
                expect_defining_bits(
                    c, margin.name + (negative ? ", negative" : "") + ", binade 2^" + std::to_string(scale));
            }
}

// The margin cases show the fault only when the chain and the grid differ
// on them: the expected sums below are the chain's, worked out by hand.
TEST(FastEnergy, MarginCasesAreWhereTheGridErrs) {
    const float u = 0x1p-23f;
    struct Expected {
        const char* name;
        float sum;
    };
    const Expected expected[] = {
        {"tie to even", 1.0f + 2 * u},
        {"tie past a term", 1.0f + 4 * u},
        {"below the binade", 1.0f - u / 2},
        {"above the binade", 2.0f - u},
        {"out and back", 2.0f - 4 * u},
        {"down and back", 1.0f + 2 * u},
        {"the largest terms", 129.0f},                          // the grid: 1 + 65 u + 256 x 0.5, 129 + 2^-16
        {"out in the second block", 1.0f - 38 * u},             // the grid: 1 - 36 u
        {"out at the top in the second block", 2.0f + 40 * u},  // the grid: 2 + 44 u
    };
    for (const Expected& e : expected) {
        bool found = false;
        for (const MarginCase& margin : margin_cases())
            if (margin.name == e.name) {
                found = true;
                const EnergyCase c = margin_sum(margin, false, 0);
                EXPECT_EQ(hex(bits_of(reference::energy_sum(c.W.data(), c.n, c.state.data(), c.m))),
                          hex(bits_of(e.sum)))
                    << e.name;
            }
        EXPECT_TRUE(found) << e.name;
    }
}

TEST(FastEnergy, RandomWeightsAndStates) {
    std::mt19937_64 random(21);
    for (int m : {1, 7, 8, 9, 63, 64, 65, 130, 300}) {
        for (int round = 0; round < 6; round++) {
            for (int kind = 0; kind < 4; kind++) {
                const EnergyCase c = random_sum(random, m, kind);
                expect_defining_bits(c, std::to_string(m) + " units, kind " + std::to_string(kind) +
                                            ", round " + std::to_string(round));
            }
        }
    }
}

// Sums whose binades the double sums of the rows guess wrong: a chain that
// stays put below 2 while the exact sum passes it, and sums that climb or
// wander through binade after binade.
TEST(FastEnergy, BinadesGuessedWrong) {
    std::mt19937_64 random(23);
    for (int m : {128, 300, 601})
        expect_defining_bits(stagnating_sum(random, m), "stagnating, " + std::to_string(m) + " units");
    for (int m : {520, 1001})
        for (int kind : {1, 3}) {
            const EnergyCase c = random_sum(random, m, kind);
            expect_defining_bits(c, std::to_string(m) + " units, kind " + std::to_string(kind));
        }
}

TEST(FastEnergy, StatesNearAStoredPicture) {
    std::mt19937_64 random(22);
    for (int m : {100, 257, 700})
        for (int flips : {0, 1, 5, 40}) {
            const EnergyCase c = near_stored_sum(random, m, 6, flips);
            expect_defining_bits(c, std::to_string(m) + " units, " + std::to_string(flips) + " flips");
        }
}

}  // namespace
