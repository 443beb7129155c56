// The random source: the linear congruential sequence as a value.
#include <gtest/gtest.h>

#include <cstdint>

#include "random.h"

namespace {

struct RandomCase {
    uint16_t seed;
    int16_t draws[8];
};

// Worked out from state = state * 22695477 + 1 (mod 2^32), draw = (state >> 16)
// & 0x7FFF. From seed 0 the third state is 0x8082A52F: bit 31 is masked off,
// giving 130 and not 32898. Seed 0 leads to state 1, so seed 1 continues it.
const RandomCase random_cases[] = {
    {0, {0, 346, 130, 10982, 1090, 11656, 7117, 17595}},
    {1, {346, 130, 10982, 1090, 11656, 7117, 17595, 6415}},
    {65535, {19674, 22826, 13739, 4027, 10529, 13036, 25308, 13768}},
    {12345, {15301, 24996, 10921, 23577, 19316, 10386, 21959, 16484}},
};

TEST(RandomSource, DrawsTheLinearCongruentialSequence) {
    for (const RandomCase& c : random_cases) {
        Random random = seed_random(c.seed);
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(random_int(random), c.draws[i]) << "seed " << c.seed << ", draw " << i;
    }
}

TEST(RandomSource, SeedingAgainRestartsTheSequence) {
    Random random = seed_random(7);
    int16_t first = random_int(random);
    random_int(random);
    random = seed_random(7);
    EXPECT_EQ(random_int(random), first);
}

// Two sources are independent values: drawing from one leaves the other, and
// a copy continues the same sequence.
TEST(RandomSource, SourcesAreIndependentValues) {
    Random a = seed_random(12345);
    Random b = seed_random(65535);
    EXPECT_EQ(random_int(a), 15301);
    Random copy = a;
    EXPECT_EQ(random_int(b), 19674);
    EXPECT_EQ(random_int(a), 24996);
    EXPECT_EQ(random_int(copy), 24996);
    EXPECT_EQ(random_int(b), 22826);
}

TEST(RandomSource, DrawsStayIn15Bits) {
    Random random = seed_random(0);
    for (int i = 0; i < 100000; i++) {
        int16_t draw = random_int(random);
        ASSERT_GE(draw, 0);
        ASSERT_LE(draw, 32767);
    }
}

}  // namespace
