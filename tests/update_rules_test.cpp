// Synchronous and stochastic recall: cases worked out by hand (settling,
// two-cycles, longer cycles on weights whose triangles differ, the bias
// unit, the bound on changes), and whole recalls against a simulation
// written here from the rules, with the defining local field summed afresh
// for every unit, on random networks.
#include "update_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engram/engram.h"
#include "glauber.h"
#include "kernels/reference.h"
#include "matrix.h"
#include "network.h"
#include "random.h"

namespace {

struct Steps {
    std::vector<std::vector<int32_t>> changed;
    std::vector<std::vector<int16_t>> states;
};

UpdateObserver recorder(Steps& steps, int n) {
    return [&steps, n](const std::vector<int32_t>& changed, const int16_t* s) {
        steps.changed.push_back(changed);
        steps.states.emplace_back(s, s + n);
    };
}

struct SynchronousCase {
    const char* what;
    std::vector<std::vector<float>> rows;
    bool bias;  // the last unit is the bias unit
    std::vector<int16_t> start;
    int cycle;
    std::vector<std::vector<int32_t>> changed;  // every step's
    std::vector<int16_t> end;
};

// W[j][u] is the weight of unit j in the field of unit u.
const SynchronousCase synchronous_cases[] = {
    {"a stable start: no step", {{0, 1}, {1, 0}}, false, {1, 1}, 0, {}, {1, 1}},
    {"one step, then stable (a zero field keeps its unit)",
     {{0, 1, 1}, {1, 0, 1}, {1, 1, 0}},
     false,
     {1, 1, -1},
     0,
     {{2}},
     {1, 1, 1}},
    {"two units that oppose each other turn together: a two-cycle",
     {{0, -1}, {-1, 0}},
     false,
     {1, 1},
     2,
     {{0, 1}, {0, 1}},
     {1, 1}},
    {"two units that agree, started apart, swap for ever",
     {{0, 1}, {1, 0}},
     false,
     {1, -1},
     2,
     {{0, 1}, {0, 1}},
     {1, -1}},
    // Unit u follows unit u - 1, unit 0 the negation of unit 2: six states
    // round, found when the state kept at step 7 comes back at step 13.
    {"a cycle of six states on weights whose triangles differ",
     {{0, 1, 0}, {0, 0, 1}, {-1, 0, 0}},
     false,
     {1, 1, 1},
     6,
     {{0}, {1}, {2}, {0}, {1}, {2}, {0}, {1}, {2}, {0}, {1}, {2}, {0}},
     {-1, 1, 1}},
    // The bias unit's field is -2: it turns off, and every unit turns over
    // instead; then every field agrees with its unit.
    {"a bias unit turned off turns the picture over",
     {{0, 1, -1}, {1, 0, -1}, {0, 0, 0}},
     true,
     {1, 1, 1},
     0,
     {{2}},
     {-1, -1, 1}},
    {"every unit turned, the bias unit among them: the same picture, settled",
     {{0, -1, -1}, {-1, 0, -1}, {-1, -1, 0}},
     true,
     {1, 1, 1},
     0,
     {},
     {1, 1, 1}},
};

TEST(SynchronousRecall, EndsAsWorkedOutByHand) {
    for (const SynchronousCase& c : synchronous_cases) {
        SCOPED_TRACE(c.what);
        const int n = static_cast<int>(c.start.size());
        const WeightMatrix weights = matrix_of(c.rows);
        const Shape shape = c.bias ? row_shape(n - 1, true) : row_shape(n);
        State state = state_of(c.start);
        Steps steps;
        EXPECT_EQ(synchronous_recall(weights, shape, state, recorder(steps, n), 2), c.cycle);
        EXPECT_EQ(steps.changed, c.changed);
        EXPECT_EQ(state.values, c.end);
        if (!steps.states.empty()) {
            EXPECT_EQ(steps.states.back(), c.end);
        }
        if (c.cycle == 2) {
            ASSERT_GE(steps.states.size(), 2u);
            EXPECT_EQ(steps.states.end()[-1], c.start) << "the step back to the state two steps before";
        }
    }
}

// A twisted shift register (unit u follows u - 1, unit 0 the negation of
// unit 3) from 1 -1 1 -1: 39 changes in 13 steps, and the 14th step's 3
// would pass 10 x 4; its cycle of 8 states is not found by then.
TEST(SynchronousRecall, PastTenChangesAUnitDoesNotSettle) {
    const WeightMatrix weights = matrix_of({{0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {-1, 0, 0, 0}});
    State state = state_of({1, -1, 1, -1});
    Steps steps;
    try {
        synchronous_recall(weights, row_shape(4), state, recorder(steps, 4), 1);
        FAIL() << "settled";
    } catch (const engram::DoesNotSettle& unsettled) {
        EXPECT_STREQ(unsettled.what(), "Recall does not settle after 39 changes");
        EXPECT_EQ(unsettled.changes, 39);
        EXPECT_EQ(unsettled.state, (std::vector<int16_t>{-1, -1, 1, -1}));
        EXPECT_EQ(steps.changed.size(), 13u);
    }
    // From 1 1 1 1 the cycle of 8 is found first, at step 15.
    state = state_of({1, 1, 1, 1});
    Steps cycling;
    EXPECT_EQ(synchronous_recall(weights, row_shape(4), state, recorder(cycling, 4), 1), 8);
    EXPECT_EQ(cycling.changed.size(), 15u);
}

std::vector<float> random_weights(std::mt19937_64& random, int n, bool symmetric) {
    std::vector<float> w(static_cast<size_t>(n) * static_cast<size_t>(n));
    std::uniform_real_distribution<float> weight(-1.0f, 1.0f);
    for (int j = 0; j < n; j++)
        for (int u = 0; u < n; u++) {
            const size_t at = static_cast<size_t>(j) * static_cast<size_t>(n) + static_cast<size_t>(u);
            if (j == u)
                w[at] = 0.0f;
            else if (symmetric && u < j)
                w[at] = w[static_cast<size_t>(u) * static_cast<size_t>(n) + static_cast<size_t>(j)];
            else
                w[at] = (random() % 4 == 0) ? 0.0f : weight(random) / static_cast<float>(n);
        }
    return w;
}

WeightMatrix matrix_from(const std::vector<float>& w, int n) {
    WeightMatrix weights = zero_matrix(n);
    std::copy(w.begin(), w.end(), weights.values.begin());
    return weights;
}

void turn_over_for_bias(const Shape& shape, std::vector<int16_t>& s) {
    if (shape.no_mirror && s.back() == -1)
        for (int16_t& v : s)
            v = static_cast<int16_t>(-v);
}

// Synchronous recall as its rule says, the defining field of every unit
// summed afresh, for up to 200 steps or until it settles; cycle is the
// length of the first cycle closed on the way (0 when it settles, -1 when
// neither happens).
Steps plain_synchronous(const WeightMatrix& weights, const Shape& shape, std::vector<int16_t> s, int& cycle) {
    const int n = weights.units;
    Steps steps;
    std::vector<std::vector<int16_t>> seen = {s};
    cycle = -1;
    for (int step = 0; step < 200; step++) {
        std::vector<int16_t> next = s;
        std::vector<int32_t> changed;
        for (int u = 0; u < n; u++) {
            const float h = reference::local_field(weights.values.data(), n, s.data(), u);
            next[static_cast<size_t>(u)] = h > 0.0f ? 1 : h < 0.0f ? -1 : s[static_cast<size_t>(u)];
            if (next[static_cast<size_t>(u)] != s[static_cast<size_t>(u)])
                changed.push_back(u);
        }
        turn_over_for_bias(shape, next);
        if (changed.empty() || next == s) {
            cycle = 0;
            break;
        }
        s = next;
        steps.changed.push_back(changed);
        steps.states.push_back(s);
        for (size_t back = 1; back <= seen.size() && cycle < 0; back++)
            if (seen[seen.size() - back] == s)
                cycle = static_cast<int>(back);
        seen.push_back(s);
    }
    return steps;
}

// On random networks, symmetric or not, with and without the bias unit,
// and on every thread count, synchronous recall makes the plain rule's
// steps, and ends when it settles or on the first cycle the plain rule
// closes, whose length it finds.
TEST(SynchronousRecall, FollowsThePlainRuleOnRandomNetworks) {
    std::mt19937_64 random(21);
    int two_cycles = 0, longer = 0;
    for (int round = 0; round < 300; round++) {
        const int n = 2 + static_cast<int>(random() % 28);
        const bool bias = round % 3 == 0;
        const Shape shape = bias ? row_shape(n - 1, true) : row_shape(n);
        const WeightMatrix weights = matrix_from(random_weights(random, n, round % 2 == 0), n);
        std::vector<int16_t> start(static_cast<size_t>(n));
        for (int16_t& v : start)
            v = (random() & 1) ? 1 : -1;
        turn_over_for_bias(shape, start);
        int plain_cycle;
        const Steps plain = plain_synchronous(weights, shape, start, plain_cycle);
        State state = state_of(start);
        Steps steps;
        int cycle = -1;
        try {
            cycle = synchronous_recall(weights, shape, state, recorder(steps, n), 1 + round % 3);
        } catch (const engram::DoesNotSettle&) {
        }
        ASSERT_LE(steps.changed.size(), plain.changed.size()) << "round " << round;
        for (size_t k = 0; k < steps.changed.size(); k++) {
            ASSERT_EQ(steps.changed[k], plain.changed[k]) << "round " << round << ", step " << k;
            ASSERT_EQ(steps.states[k], plain.states[k]) << "round " << round << ", step " << k;
        }
        if (cycle >= 0) {
            ASSERT_EQ(cycle, plain_cycle) << "round " << round;
        }
        if (cycle == 0) {
            ASSERT_EQ(steps.changed.size(), plain.changed.size()) << "round " << round;
        }
        two_cycles += cycle == 2;
        longer += cycle > 2;
    }
    EXPECT_GT(two_cycles, 10) << "the networks must give two-cycles";
    EXPECT_GT(longer, 0) << "and longer cycles";
}

// Glauber's rule as it says: a shuffle as the program's pass makes it,
// then per unit in that order two draws and the defining field.
Steps plain_stochastic(const WeightMatrix& weights, const Shape& shape, std::vector<int16_t> s, double t,
                       long sweeps, Random& random) {
    const int n = weights.units;
    std::vector<int16_t> order(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        order[static_cast<size_t>(i)] = static_cast<int16_t>(i);
    Steps steps;
    for (long sweep = 0; sweep < sweeps; sweep++) {
        for (int k = n - 1; k >= 1; k--)
            std::swap(order[static_cast<size_t>(random_int(random) % (k + 1))],
                      order[static_cast<size_t>(k)]);
        std::vector<int32_t> changed;
        for (int16_t u : order) {
            const int first = random_int(random);
            const uint32_t draw = glauber_draw(first, random_int(random));
            const float h = reference::local_field(weights.values.data(), n, s.data(), u);
            const int16_t next = glauber_argument(Extended(h), t) > glauber_threshold(draw).value ? 1 : -1;
            if (next != s[static_cast<size_t>(u)]) {
                s[static_cast<size_t>(u)] = next;
                changed.push_back(u);
                turn_over_for_bias(shape, s);
            }
        }
        steps.changed.push_back(changed);
        steps.states.push_back(s);
    }
    return steps;
}

TEST(StochasticRecall, FollowsThePlainRuleOnRandomNetworks) {
    std::mt19937_64 random(22);
    const double temperatures[] = {1e-9, 0.01, 0.05, 0.2, 1.0, 10.0};
    for (int round = 0; round < 400; round++) {
        const int n = 1 + static_cast<int>(random() % 30);
        const bool bias = n > 1 && round % 3 == 0;
        const Shape shape = bias ? row_shape(n - 1, true) : row_shape(n);
        const WeightMatrix weights = matrix_from(random_weights(random, n, round % 2 == 0), n);
        std::vector<int16_t> start(static_cast<size_t>(n));
        for (int16_t& v : start)
            v = (random() & 1) ? 1 : -1;
        turn_over_for_bias(shape, start);
        const double t = temperatures[round % std::size(temperatures)];
        const uint16_t seed = static_cast<uint16_t>(random());
        Random plain_random = seed_random(seed);
        const Steps plain = plain_stochastic(weights, shape, start, t, 8, plain_random);
        Random source = seed_random(seed);
        State state = state_of(start);
        Steps steps;
        stochastic_recall(weights, shape, state, t, 8, source, recorder(steps, n), 1 + round % 2);
        ASSERT_EQ(steps.changed, plain.changed) << "round " << round << ", T " << t;
        ASSERT_EQ(steps.states, plain.states) << "round " << round;
        ASSERT_EQ(source.state, plain_random.state) << "round " << round;
        ASSERT_EQ(state.values, plain.states.back()) << "round " << round;
    }
}

// A sweep takes n - 1 draws for its shuffle and two a unit.
TEST(StochasticRecall, TakesThreeDrawsAUnitLessOneASweep) {
    const WeightMatrix weights = matrix_from(std::vector<float>(25, 0.0f), 5);
    for (long sweeps : {0L, 1L, 4L}) {
        Random source = seed_random(9);
        State state = state_of({1, 1, -1, 1, -1});
        stochastic_recall(weights, row_shape(5), state, 1.0, sweeps, source, {}, 1);
        Random expected = seed_random(9);
        for (long k = 0; k < sweeps * (4 + 2 * 5); k++)
            random_int(expected);
        EXPECT_EQ(source.state, expected.state) << sweeps << " sweeps";
    }
}

}  // namespace
