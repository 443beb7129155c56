// The fast recall kernels against the defining loops, bit for bit: the local
// field and the energy sum on any floats, and the field tracker, whose
// states must follow the sign of the float running sum even where the exact
// field is a hair from zero or has the other sign.
#include "kernels/fast_recall.h"
#include "kernels/fast_energy.h"
// Ahead of awkward_float.h: the software extended type must not meet its default_nan.
#include "glauber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "awkward_float.h"
#include "float_bits.h"
#include "kernels/reference.h"
#include "matrix.h"

namespace {

std::vector<int16_t> random_states(std::mt19937_64& random, int n) {
    std::vector<int16_t> state(static_cast<size_t>(n));
    for (int16_t& s : state)
        s = (random() & 1) ? 1 : -1;
    return state;
}

// Every draw the random source can give by every divisor a shuffle of up to
// 16,384 units uses: the remainder without a division is the remainder.
TEST(DrawRemainder, EqualsTheRemainderForEveryDrawAndDivisor) {
    constexpr int largest = 16384;
    std::vector<uint64_t> divisors(fast::draw_divisors(largest));
    fast::start_draw_divisors(divisors.data(), largest);
    for (int d = 1; d <= largest; d++) {
        int wrong = -1;
        for (int draw = 0; draw <= 32767 && wrong < 0; draw++)
            if (fast::draw_remainder(divisors.data(), draw, d) != draw % d)
                wrong = draw;
        ASSERT_EQ(wrong, -1) << "divisor " << d;
    }
}

// The shuffle with its draws taken eight at a time leaves the order and the
// source's state as the one draw at a time does: every size around the
// eight-draw steps and the largest, pass after pass on the same order (so
// that the order in goes on changing), from states at the ends of the range.
TEST(ShuffleUnits, EqualsTheDrawByDrawShuffle) {
    constexpr int largest = 16384;
    std::vector<uint64_t> divisors(fast::draw_divisors(largest));
    fast::start_draw_divisors(divisors.data(), largest);
    std::vector<int> sizes;
    for (int n = 1; n <= 40; n++)
        sizes.push_back(n);
    for (int n : {63, 64, 65, 100, 4095, 4096, 10000, 16383, 16384})
        sizes.push_back(n);
    std::mt19937_64 random(17);
    for (int n : sizes) {
        std::vector<int16_t> fast_order(static_cast<size_t>(n)), defining_order(static_cast<size_t>(n));
        for (int i = 0; i < n; i++)
            fast_order[static_cast<size_t>(i)] = defining_order[static_cast<size_t>(i)] = static_cast<int16_t>(i);
        for (uint32_t start : {0u, 1u, 0xFFFFFFFFu, 0x7FFF0000u, static_cast<uint32_t>(random())}) {
            uint32_t fast_state = start, defining_state = start;
            for (int pass = 0; pass < 3; pass++) {
                fast_state = fast::shuffle_units(fast_order.data(), n, fast_state, divisors.data());
                defining_state = reference::shuffle_units(defining_order.data(), n, defining_state, nullptr);
                ASSERT_EQ(fast_state, defining_state) << n << " units, from " << start << ", pass " << pass;
                ASSERT_EQ(fast_order, defining_order) << n << " units, from " << start << ", pass " << pass;
            }
        }
    }
}

TEST(FastRecall, EnergySumAndLocalFieldEqualTheDefiningLoops) {
    std::mt19937_64 random(6);
    for (int n : {1, 2, 5, 40}) {
        WeightMatrix weights = zero_matrix(n);
        const float* W = weights.values.data();
        for (int round = 0; round < 100; round++) {
            for (float& w : weights.values)
                w = awkward_float(random);
            const std::vector<int16_t> state = random_states(random, n);
            for (int m : {n, n - 1}) {
                const float fast = fast::energy_sum(W, n, state.data(), m);
                const float plain = reference::energy_sum(W, n, state.data(), m);
                ASSERT_EQ(bits_of(fast), bits_of(plain)) << n << " units, " << m << " in the sum";
            }
            for (int u = 0; u < n; u++) {
                const float fast = fast::local_field(W, n, state.data(), u);
                const float plain = reference::local_field(W, n, state.data(), u);
                ASSERT_EQ(bits_of(fast), bits_of(plain)) << "unit " << u;
            }
        }
    }
}

// The local field of the last unit of a network whose other weights are 0:
// a float running sum over j ascending, the unit's own weight included, in
// both forms.
TEST(LocalField, SumsInAscendingOrderInFloat) {
    const float e = 0x1p-24f;
    struct Case {
        const char* what;
        std::vector<float> column;
        std::vector<int16_t> state;
        float field;
    };
    const Case cases[] = {
        // A double sum, or the descending order, gives +2^-24.
        {"1 + 2^-24 rounds to 1, then 1 - 1 is 0", {1.0f, e, -1.0f}, {1, 1, 1}, 0.0f},
        // The same with every state -1 and every weight negated.
        {"the same terms from inactive units", {-1.0f, -e, 1.0f}, {-1, -1, -1}, 0.0f},
        // A double sum, or the descending order, gives +3 * 2^-25.
        {"two lost terms, then a negative one", {1.0f, e, e, -1.0f, -0x1p-25f}, {1, 1, 1, 1, 1}, -0x1p-25f},
        // The unit's own weight (here the last) takes part like any other.
        {"the unit's own weight counts", {0.5f, 0.25f, -2.0f}, {1, -1, -1}, 2.25f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int n = static_cast<int>(c.column.size());
        const int u = n - 1;
        WeightMatrix weights = zero_matrix(n);
        for (int j = 0; j < n; j++)
            weight_row(weights, j)[u] = c.column[static_cast<size_t>(j)];
        for (float h : {reference::local_field(weights.values.data(), n, c.state.data(), u),
                        fast::local_field(weights.values.data(), n, c.state.data(), u)}) {
            EXPECT_EQ(h, c.field);
            EXPECT_FALSE(std::signbit(h) && c.field == 0.0f) << "a zero field is +0.0";
        }
        double exact = 0.0;
        for (size_t j = 0; j < c.column.size(); j++)
            exact += c.state[j] * static_cast<double>(c.column[j]);
        if (c.field <= 0.0f) {
            EXPECT_GT(exact, 0.0) << "the case must tell the float sum from a double one";
        }
    }
}

// Weights that keep fields close to zero: the tracker's bound must send
// every such unit to the exact sum.
float field_weight(std::mt19937_64& random, int kind) {
    switch (kind) {
    case 0:  // multiples of 1/8: many fields exactly zero
        return static_cast<float>(static_cast<int>(random() % 9) - 4) / 8.0f;
    case 1:  // ordinary weights of a stored picture
        return std::uniform_real_distribution<float>(-0.1f, 0.1f)(random);
    case 2:  // mixed magnitudes, where float sums lose the small terms
        return std::ldexp(static_cast<float>(static_cast<int>(random() % 3) - 1),
                          static_cast<int>(random() % 48) - 24);
    case 3:  // +-1 and terms just below a float's resolution: fields that
             // float arithmetic rounds to zero or to the wrong sign
        return (random() & 1)
                   ? ((random() & 1) ? 1.0f : -1.0f)
                   : std::ldexp((random() & 1) ? 1.0f : -1.0f, -24 - static_cast<int>(random() % 3));
    default:  // anything, huge and subnormal included
        return awkward_float(random);
    }
}

// A fast tracker and its storage, started on weights and state.
struct Tracker {
    std::vector<double> storage;
    fast::FieldTracker tracker;
};

// The columns are summed in slices of `slice`, as threads would take them.
void start(Tracker& t, const WeightMatrix& weights, const std::vector<int16_t>& state, int slice = 5) {
    const int n = weights.units;
    t.storage.assign(fast::field_tracker_doubles(n), 0.0);
    fast::start_field_tracker(t.tracker, t.storage.data(), n);
    for (int u0 = 0; u0 < n; u0 += slice)
        fast::sum_field_columns(t.tracker, weights.values.data(), n, state.data(), u0,
                                std::min(n, u0 + slice));
}

// However the columns are split, every tracked field has the same bits.
TEST(FastRecall, ColumnSlicesSumTheSameFields) {
    std::mt19937_64 random(11);
    const int n = 300;
    WeightMatrix weights = zero_matrix(n);
    for (float& w : weights.values)
        w = std::uniform_real_distribution<float>(-1.0f, 1.0f)(random);
    const std::vector<int16_t> state = random_states(random, n);
    Tracker whole, sliced;
    start(whole, weights, state, n);
    for (int slice : {1, 7, 64, 512}) {
        start(sliced, weights, state, slice);
        EXPECT_EQ(0,
                  memcmp(whole.storage.data(), sliced.storage.data(), whole.storage.size() * sizeof(double)))
            << "slices of " << slice;
    }
}

// After every change and inversion the tracked next state of every unit is
// the one the defining tracker gives.
TEST(FastRecall, TrackedStatesFollowTheDefiningLoop) {
    std::mt19937_64 random(7);
    for (int n : {1, 2, 3, 17, 64}) {
        WeightMatrix weights = zero_matrix(n);
        const float* W = weights.values.data();
        for (int kind = 0; kind < 5; kind++)
            for (int round = 0; round < 40; round++) {
                for (float& w : weights.values)
                    w = field_weight(random, kind);
                std::vector<int16_t> state = random_states(random, n);
                Tracker tracked;
                start(tracked, weights, state);
                reference::FieldTracker plain;
                reference::start_field_tracker(plain, nullptr, n);
                reference::sum_field_columns(plain, W, n, state.data(), 0, n);
                for (int step = 0; step < 3 * n; step++) {
                    for (int u = 0; u < n; u++)
                        ASSERT_EQ(fast::tracked_next_state(tracked.tracker, W, n, state.data(), u),
                                  reference::tracked_next_state(plain, W, n, state.data(), u))
                            << "unit " << u << ", kind " << kind << ", step " << step;
                    if (random() % 8 == 0) {
                        for (int16_t& s : state)
                            s = static_cast<int16_t>(-s);
                        fast::track_inversion(tracked.tracker, n);
                        reference::track_inversion(plain, n);
                    } else {
                        const int v = static_cast<int>(random() % static_cast<uint64_t>(n));
                        state[static_cast<size_t>(v)] = static_cast<int16_t>(-state[static_cast<size_t>(v)]);
                        fast::track_unit_change(tracked.tracker, W, n, state.data(), v);
                        reference::track_unit_change(plain, W, n, state.data(), v);
                    }
                }
            }
    }
}

// The draw whose threshold is the first at or above glauber_argument of the
// exact field: it and its neighbours decide on the field's last bits. The
// probability in double gives a draw within a few of it.
uint32_t draw_at(float h, double temperature) {
    const Extended x = glauber_argument(Extended(h), temperature);
    const double share = 1.0 / (1.0 + std::exp(-static_cast<double>(x)));
    uint32_t draw = static_cast<uint32_t>(std::min(std::max(share * 0x1p30, 0.0), 0x1p30 - 1.0));
    while (draw < glauber_draw_values - 1 && x > glauber_threshold(draw).value)
        draw++;
    while (draw > 0 && !(x > glauber_threshold(draw - 1).value))
        draw--;
    return draw;
}

// Glauber's rule through the tracker gives the defining loop's state for
// every draw, after every change and inversion: for random draws, and for
// the draws whose thresholds stand closest to the field's x on either side,
// at temperatures from tiny to huge.
TEST(FastRecall, TrackedGlauberStatesFollowTheDefiningLoop) {
    std::mt19937_64 random(9);
    const double temperatures[] = {1e-30, 1e-6, 0.05, 0.5, 1.0, 3.0, 1e4, 1e30};
    for (int n : {1, 2, 3, 17, 24}) {
        WeightMatrix weights = zero_matrix(n);
        const float* W = weights.values.data();
        for (int kind = 0; kind < 5; kind++)
            for (int round = 0; round < 12; round++) {
                for (float& w : weights.values)
                    w = field_weight(random, kind);
                std::vector<int16_t> state = random_states(random, n);
                Tracker tracked;
                start(tracked, weights, state);
                reference::FieldTracker plain;
                reference::start_field_tracker(plain, nullptr, n);
                for (int step = 0; step < 2 * n; step++) {
                    const double temperature = temperatures[random() % std::size(temperatures)];
                    for (int u = 0; u < n; u++) {
                        const float h = reference::local_field(W, n, state.data(), u);
                        const uint32_t near = draw_at(h, temperature);
                        const uint32_t draws[] = {static_cast<uint32_t>(random() % glauber_draw_values), near,
                                                  near > 0 ? near - 1 : near,
                                                  near + 1 < glauber_draw_values ? near + 1 : near};
                        for (uint32_t draw : draws) {
                            const GlauberThreshold threshold = glauber_threshold(draw);
                            ASSERT_EQ(fast::tracked_glauber_state(tracked.tracker, W, n, state.data(), u,
                                                                  temperature, threshold),
                                      reference::tracked_glauber_state(plain, W, n, state.data(), u,
                                                                       temperature, threshold))
                                << "unit " << u << ", kind " << kind << ", step " << step << ", T "
                                << temperature << ", K " << draw;
                        }
                    }
                    if (random() % 8 == 0) {
                        for (int16_t& s : state)
                            s = static_cast<int16_t>(-s);
                        fast::track_inversion(tracked.tracker, n);
                    } else {
                        const int v = static_cast<int>(random() % static_cast<uint64_t>(n));
                        state[static_cast<size_t>(v)] = static_cast<int16_t>(-state[static_cast<size_t>(v)]);
                        fast::track_unit_change(tracked.tracker, W, n, state.data(), v);
                    }
                }
            }
    }
}

// Where the float sum and the exact field fall on two sides of a draw's
// threshold, both forms follow the float sum: 1 + 2^-30 - 1 is 0 in float
// but 2^-30 exactly, and at T = 1/2 the threshold of the draw 2^29, about
// 2^-29, lies between their x, 0 and 2^-28.
TEST(FastRecall, GlauberStatesFollowTheFloatSum) {
    WeightMatrix weights = zero_matrix(4);
    weight_row(weights, 0)[3] = 1.0f;
    weight_row(weights, 1)[3] = std::ldexp(1.0f, -30);
    weight_row(weights, 2)[3] = -1.0f;
    const std::vector<int16_t> state = {1, 1, 1, -1};
    const float* W = weights.values.data();
    ASSERT_EQ(bits_of(reference::local_field(W, 4, state.data(), 3)), bits_of(0.0f));
    const GlauberThreshold threshold = glauber_threshold(glauber_draw_values / 2);
    ASSERT_GT(threshold.value, Extended(0));
    ASSERT_LT(threshold.value, glauber_argument(Extended(std::ldexp(1.0, -30)), 0.5));
    Tracker tracked;
    start(tracked, weights, state);
    reference::FieldTracker plain;
    EXPECT_EQ(fast::tracked_glauber_state(tracked.tracker, W, 4, state.data(), 3, 0.5, threshold), -1);
    EXPECT_EQ(reference::tracked_glauber_state(plain, W, 4, state.data(), 3, 0.5, threshold), -1);
}

// The defining tracker is the sign rule on the defining local field: +1, -1,
// or the unit's own state for a zero field.
TEST(FastRecall, DefiningTrackerIsTheSignRule) {
    const WeightMatrix weights = matrix_of({{0.0f, 2.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}});
    const float* W = weights.values.data();
    EXPECT_EQ(reference::field_tracker_doubles(3), 0u);
    for (int16_t own : {1, -1}) {
        const std::vector<int16_t> state = {1, 1, own};
        reference::FieldTracker plain;
        reference::start_field_tracker(plain, nullptr, 3);
        EXPECT_EQ(reference::tracked_next_state(plain, W, 3, state.data(), 0), -1);   // field -1
        EXPECT_EQ(reference::tracked_next_state(plain, W, 3, state.data(), 1), 1);    // field +2
        EXPECT_EQ(reference::tracked_next_state(plain, W, 3, state.data(), 2), own);  // field 0
    }
}

// A field that is exactly zero in float arithmetic but not in exact
// arithmetic: 1 + 2^-30 rounds to 1, and the -1 that follows cancels it. The
// unit keeps its state, as the float sum says, whichever state it has.
TEST(FastRecall, TrackerDefersToTheFloatSumNearZero) {
    WeightMatrix weights = zero_matrix(4);
    weight_row(weights, 0)[3] = 1.0f;
    weight_row(weights, 1)[3] = std::ldexp(1.0f, -30);
    weight_row(weights, 2)[3] = -1.0f;
    std::vector<int16_t> state = {1, 1, 1, -1};
    const float* W = weights.values.data();
    ASSERT_EQ(bits_of(reference::local_field(W, 4, state.data(), 3)), bits_of(0.0f));
    Tracker tracked;
    start(tracked, weights, state);
    EXPECT_EQ(fast::tracked_next_state(tracked.tracker, W, 4, state.data(), 3), -1);
    state[3] = 1;
    fast::track_unit_change(tracked.tracker, W, 4, state.data(), 3);
    EXPECT_EQ(fast::tracked_next_state(tracked.tracker, W, 4, state.data(), 3), 1);
}

}  // namespace
