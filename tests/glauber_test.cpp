// Glauber's thresholds: the logit of each draw, by arithmetic alone, rising
// with the draw, antisymmetric, and giving a unit +1 with the probability
// 1 / (1 + e^(-x)) to within one draw in 2^30.
#include "glauber.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// An extended value as a long double, by way of two doubles (its 64-bit
// significand fits in their 106 bits), for either extended type.
long double wide(Extended x) {
    const double high = static_cast<double>(x);
    const double low = static_cast<double>(x - Extended(high));
    return static_cast<long double>(high) + static_cast<long double>(low);
}

long double threshold(uint32_t draw) {
    return wide(glauber_threshold(draw).value);
}

// The draws K with x > threshold(K): the thresholds rise, so a search finds them.
uint32_t draws_below(long double x) {
    uint32_t low = 0, high = glauber_draw_values;  // threshold(K) < x for K < low; not for K >= high
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        if (x > threshold(middle))
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

TEST(GlauberThreshold, IsTheLogitOfTheDraw) {
    std::mt19937_64 random(3);
    std::vector<uint32_t> draws = {0,
                                   1,
                                   2,
                                   glauber_draw_values / 2 - 1,
                                   glauber_draw_values / 2,
                                   glauber_draw_values - 2,
                                   glauber_draw_values - 1};
    for (int i = 0; i < 2000; i++)
        draws.push_back(static_cast<uint32_t>(random() % glauber_draw_values));
    for (uint32_t draw : draws) {
        const long double a = 2.0L * draw + 1.0L;
        const long double expected = std::log(a / (0x1p31L - a));
        EXPECT_LE(std::fabs(threshold(draw) - expected), 0x1p-60L * (1.0L + std::fabs(expected)))
            << "K " << draw;
    }
    // The two ends: ln(1 / (2^31 - 1)) and its negation.
    EXPECT_LE(std::fabs(threshold(0) + 21.4875625968926433L), 1e-17L);
    EXPECT_EQ(threshold(glauber_draw_values - 1), -threshold(0));
}

TEST(GlauberThreshold, RisesWithTheDrawAndMirrorsExactly) {
    std::mt19937_64 random(4);
    std::vector<uint32_t> starts;
    for (uint32_t k = 0; k < 1u << 14; k++) {
        starts.push_back(k);
        starts.push_back(glauber_draw_values / 2 - (1u << 13) + k);
        starts.push_back(glauber_draw_values - 2 - k);
    }
    for (int i = 0; i < 50000; i++)
        starts.push_back(static_cast<uint32_t>(random() % (glauber_draw_values - 1)));
    for (uint32_t k : starts) {
        ASSERT_LT(threshold(k), threshold(k + 1)) << "K " << k;
        ASSERT_EQ(threshold(k), -threshold(glauber_draw_values - 1 - k)) << "K " << k;
    }
    EXPECT_LT(threshold(glauber_draw_values / 2 - 1), 0.0L);
    EXPECT_GT(threshold(glauber_draw_values / 2), 0.0L);
}

// Of the 2^30 draws, those that take +1 for x are 2^30 / (1 + e^(-x)), to
// within one; a zero field takes +1 for exactly half of them.
TEST(GlauberThreshold, GivesThePlusStateWithGlaubersProbability) {
    EXPECT_EQ(draws_below(0.0L), glauber_draw_values / 2);
    for (long double x : {-30.0L, -21.4L, -8.0L, -1.0L, -0.001L, 1e-9L, 0.25L, 2.0L, 10.0L, 21.4L, 30.0L}) {
        const long double expected = 0x1p30L / (1.0L + std::exp(-x));
        EXPECT_NEAR(static_cast<long double>(draws_below(x)), expected, 1.0L) << "x " << x;
    }
}

// Two draws make one number: the first is its high 15 bits.
TEST(GlauberThreshold, TwoDrawsMakeTheNumber) {
    EXPECT_EQ(glauber_draw(0, 0), 0u);
    EXPECT_EQ(glauber_draw(0, 32767), 32767u);
    EXPECT_EQ(glauber_draw(1, 0), 32768u);
    EXPECT_EQ(glauber_draw(32767, 32767), glauber_draw_values - 1);
}

// x = 2h / T, rounded once: the doubling exact, one division.
TEST(GlauberArgument, DoublesTheFieldAndDividesByTheTemperature) {
    EXPECT_TRUE(glauber_argument(Extended(0.75f), 0.5) == Extended(3));
    EXPECT_TRUE(glauber_argument(Extended(-1.0f), 3.0) == Extended(-2) / Extended(3));
    EXPECT_TRUE(glauber_argument(Extended(1e30f), 1e-300) == Extended(2e30f) / Extended(1e-300));
    EXPECT_TRUE(glauber_argument(Extended(-0x1p-149f), 1e300) < Extended(0)) << "no underflow to zero";
}

}  // namespace
