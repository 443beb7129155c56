// Recall against a simulation written here from the generator's own rule:
// the noise takes the first draw of every unit, each pass then takes n - 1
// draws for its shuffle, and each pass ends at its first change. The local
// field is a float running sum in ascending unit order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "display.h"
#include "driver.h"
#include "network.h"
#include "test_network.h"

namespace {

// The generator, written out: state = state * 22695477 + 1 mod 2^32, and a
// draw is bits 16 to 30 of the new state.
struct Draws {
    uint32_t state;
    int next() {
        state = state * 22695477u + 1u;
        return static_cast<int>((state >> 16) & 0x7FFFu);
    }
};

struct Net {
    int width;
    bool bias;                              // the last unit is the bias unit
    std::vector<std::vector<float>> rows;   // W[j][u]
    int units() const { return static_cast<int>(rows.size()); }
};

// Rounded to float after every term, terms in ascending j.
float float_field(const Net& net, const std::vector<int>& state, int u) {
    float h = 0.0f;
    for (int j = 0; j < net.units(); j++)
        h = static_cast<float>(static_cast<long double>(h) +
                               static_cast<long double>(state[j]) * static_cast<long double>(net.rows[j][u]));
    return h;
}

std::string picture(const Net& net, const std::vector<int>& state) {
    std::string line;
    for (int c = 0; c < net.width; c++)
        line += state[c] > 0 ? '@' : '.';
    return line + "\n";
}

struct Simulation {
    std::vector<int> start;  // after the noise and the bias unit
    std::string pictures;    // one line per change
    bool settled = false;
    int disputed = 0;        // decisions where a double sum has another sign
};

double double_field(const Net& net, const std::vector<int>& state, int u) {
    double h = 0.0;
    for (int j = 0; j < net.units(); j++)
        h += state[j] * static_cast<double>(net.rows[j][u]);
    return h;
}

int sign_of(double h) {
    return (h > 0.0) - (h < 0.0);
}

// From every unit inactive: the noise, the bias unit, then the passes.
Simulation simulate(const Net& net, int noise, Draws& draws) {
    const int n = net.units();
    Simulation result;
    std::vector<int> state(static_cast<size_t>(n), -1);
    for (int i = 0; i < n; i++)
        if (draws.next() % 100 < noise)
            state[i] = -state[i];
    if (net.bias)
        state[n - 1] = 1;
    result.start = state;
    std::vector<int> order(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        order[i] = i;
    for (int pass = 0; pass < 200; pass++) {
        for (int k = n - 1; k >= 1; k--)
            std::swap(order[draws.next() % (k + 1)], order[k]);
        bool changed = false;
        for (int p = 0; p < n && !changed; p++) {
            const int u = order[p];
            const float h = float_field(net, state, u);
            result.disputed += sign_of(h) != sign_of(double_field(net, state, u));
            const int next = h > 0.0f ? 1 : h < 0.0f ? -1 : state[u];
            if (next == state[u])
                continue;
            state[u] = next;
            changed = true;
            if (net.bias && u == n - 1)
                for (int& s : state)
                    s = -s;
            result.pictures += picture(net, state);
        }
        if (!changed) {
            result.settled = true;
            return result;
        }
    }
    return result;
}

class Recall : public ::testing::Test {
protected:
    std::vector<float*> row_pointers;

    // The network of net with one-row pictures, and no options but noise.
    void set_up(Net& net, int noise) {
        options = {};
        options.noise = static_cast<int16_t>(noise);
        network = {};
        network.units = static_cast<int16_t>(net.units());
        network.width = static_cast<int16_t>(net.width);
        network.height = 1;
        network.no_mirror = net.bias ? 1 : 0;
        row_pointers.clear();
        for (auto& row : net.rows)
            row_pointers.push_back(row.data());
        network.weights = row_pointers.data();
        screen_columns = 80;
        init_display();
    }

    std::vector<int> current_state() const {
        return std::vector<int>(network.state, network.state + network.units);
    }

    // Every seed of a range and three noise levels against the simulation,
    // the draw after recall included.
    void check_against_simulation(Net net, bool near_zero = false) {
        int runs = 0, disputed = 0;
        for (int noise : {0, 35, 100}) {
            for (uint32_t seed = 0; seed < 64; seed++) {
                SCOPED_TRACE("noise " + std::to_string(noise) + ", seed " + std::to_string(seed));
                Draws draws{seed};
                const Simulation expected = simulate(net, noise, draws);
                ASSERT_TRUE(expected.settled) << "the test network must settle";
                set_up(net, noise);
                seed_random(static_cast<uint16_t>(seed));
                set_initial_state();
                ASSERT_EQ(current_state(), expected.start);
                for (int i = 0; i < network.units; i++)
                    ASSERT_EQ(network.order[i], i);
                ::testing::internal::CaptureStdout();
                recall();
                fflush(stdout);
                EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected.pictures);
                EXPECT_EQ(random_int(), draws.next()) << "recall took a wrong number of draws";
                runs += !expected.pictures.empty();
                disputed += expected.disputed;
            }
        }
        EXPECT_GT(runs, 16) << "too few runs with a change to show anything";
        if (near_zero) {
            EXPECT_GT(disputed, 16) << "too few decisions where the float sum matters";
        }
    }
};

TEST_F(Recall, FollowsTheDrawSequence) {
    check_against_simulation(Net{4, false,
                                 {{0.0f, 1.0f, -2.0f, 0.5f},
                                  {1.0f, 0.0f, 0.75f, -1.0f},
                                  {-2.0f, 0.75f, 0.0f, 1.5f},
                                  {0.5f, -1.0f, 1.5f, 0.0f}}});
}

// Unit 3 is the bias unit: its draw is taken, then it is set to +1, and a
// change of it inverts the whole state.
TEST_F(Recall, FollowsTheDrawSequenceWithTheBiasUnit) {
    check_against_simulation(Net{3, true,
                                 {{0.0f, -1.0f, 0.5f, -0.75f},
                                  {-1.0f, 0.0f, 1.0f, 0.5f},
                                  {0.5f, 1.0f, 0.0f, -1.25f},
                                  {-0.75f, 0.5f, -1.25f, 0.0f}}});
}

// Fields of +-2^-24 in exact arithmetic that the float running sum makes 0:
// 1 + 2^-24 rounds to 1 (a tie, to even), and 1 - 1 is 0.
TEST_F(Recall, FollowsTheDrawSequenceWhenFloatFieldsCancel) {
    const float e = 0x1p-24f;
    check_against_simulation(Net{4, false,
                                 {{0.0f, 1.0f, e, -1.0f},
                                  {1.0f, 0.0f, -1.0f, e},
                                  {e, -1.0f, 0.0f, 1.0f},
                                  {-1.0f, e, 1.0f, 0.0f}}},
                             true);
}

// The columns of the unit under test, as the fields below use them.
class LocalField : public TestNetwork {
protected:
    // Column u of the matrix is column; the other weights are 0.
    void set_column(int u, const std::vector<float>& column, const std::vector<int16_t>& state) {
        const int n = static_cast<int>(column.size());
        set_network(n);
        for (int j = 0; j < n; j++)
            rows[j][u] = column[j];
        states = state;
        network.state = states.data();
    }
};

TEST_F(LocalField, SumsInAscendingOrderInFloat) {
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
        const int u = static_cast<int>(c.column.size()) - 1;
        set_column(u, c.column, c.state);
        const float h = local_field(u);
        EXPECT_EQ(h, c.field);
        EXPECT_FALSE(std::signbit(h) && c.field == 0.0f) << "a zero field is +0.0";
        double exact = 0.0;
        for (size_t j = 0; j < c.column.size(); j++)
            exact += c.state[j] * static_cast<double>(c.column[j]);
        if (c.field <= 0.0f) {
            EXPECT_GT(exact, 0.0) << "the case must tell the float sum from a double one";
        }
    }
}

// The decision follows the float field even where the exact field has the
// other sign or is not zero. Units 0..k-1 hold each other (weights 1 among
// them), and the last unit's column holds the terms of a case above.
class RecallNearZero : public Recall {
protected:
    Net holding_network(const std::vector<float>& last_column) {
        const int n = static_cast<int>(last_column.size()) + 1;
        Net net{n, false, std::vector<std::vector<float>>(static_cast<size_t>(n),
                                                          std::vector<float>(static_cast<size_t>(n), 0.0f))};
        for (int j = 0; j < n - 1; j++) {
            for (int k = 0; k < n - 1; k++)
                net.rows[j][k] = j == k ? 0.0f : 1.0f;
            net.rows[j][n - 1] = last_column[j];
        }
        return net;
    }

    // Starts from the given state; returns what recall writes.
    std::string recall_from(Net& net, const std::vector<int16_t>& start) {
        set_up(net, 0);
        seed_random(0);
        set_initial_state();
        for (size_t i = 0; i < start.size(); i++)
            network.state[i] = start[i];
        ::testing::internal::CaptureStdout();
        recall();
        fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(RecallNearZero, KeepsAUnitWhoseFloatFieldIsZero) {
    Net net = holding_network({1.0f, 0x1p-24f, -1.0f});  // exact field +2^-24
    EXPECT_EQ(recall_from(net, {1, 1, 1, -1}), "");
    EXPECT_EQ(network.state[3], -1);
}

TEST_F(RecallNearZero, ChangesAUnitWhoseFloatFieldIsNegative) {
    Net net = holding_network({1.0f, 0x1p-24f, 0x1p-24f, -1.0f, -0x1p-25f});  // exact field +3 * 2^-25
    EXPECT_EQ(recall_from(net, {1, 1, 1, 1, 1, 1}), "@@@@@.\n");
    EXPECT_EQ(network.state[5], -1);
}

}  // namespace
