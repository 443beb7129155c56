// Recall against a simulation written here from the generator's own rule:
// the noise takes the first draw of every unit, each pass then takes n - 1
// draws for its shuffle, and each pass ends at its first change. The local
// field is a float running sum in ascending unit order. A recall that would
// make more than 10 x units changes ends the run.
#include "as_program.h"
#include "recall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "captured_output.h"
#include "display.h"
#include "fatal.h"
#include "initial_state.h"
#include "matrix.h"
#include "network.h"
#include "numeric.h"
#include "options.h"
#include "pattern_file.h"
#include "random.h"
#include "temp_dir.h"

// Every allocation through operator new is counted, so that a test can see
// what recall takes from the heap. AddressSanitizer keeps its own operators.
#if !defined(__SANITIZE_ADDRESS__)
namespace {
std::atomic<long> new_calls{0};

// Out of line, so that no caller sees operator new's block handed to free.
[[gnu::noinline]] void* take_block(std::size_t size) {
    new_calls.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
        if (void* block = std::malloc(size ? size : 1))
            return block;
        const std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}
[[gnu::noinline]] void give_back(void* block) noexcept {
    std::free(block);
}
}  // namespace

void* operator new(std::size_t size) {
    return take_block(size);
}
void* operator new[](std::size_t size) {
    return take_block(size);
}
void operator delete(void* block) noexcept {
    give_back(block);
}
void operator delete[](void* block) noexcept {
    give_back(block);
}
void operator delete(void* block, std::size_t) noexcept {
    give_back(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    give_back(block);
}

static long allocations_made() {
    return new_calls.load();
}
#else
static long allocations_made() {
    return 0;  // not counted
}
#endif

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
    bool bias;                             // the last unit is the bias unit
    std::vector<std::vector<float>> rows;  // W[j][u]
    int units() const { return static_cast<int>(rows.size()); }
};

// Rounded to float after every term, terms in ascending j.
float float_field(const Net& net, const std::vector<int>& state, int u) {
    float h = 0.0f;
    for (int j = 0; j < net.units(); j++)
        h = static_cast<float>(Extended(h) + Extended(state[j]) * Extended(net.rows[j][u]));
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
    long changes = 0;
    bool settled = false;  // otherwise the next change would exceed 10 x units
    int disputed = 0;      // decisions where a double sum has another sign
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

// From every unit inactive: the noise, the bias unit, then the passes, up
// to the change that would exceed 10 x units.
Simulation simulate(const Net& net, int noise, Draws& draws) {
    const int n = net.units();
    const long limit = 10L * n;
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
    for (;;) {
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
            if (result.changes == limit)
                return result;
            state[u] = next;
            changed = true;
            result.changes++;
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
}

Shape shape_of(const Net& net) {
    return Shape{static_cast<int16_t>(net.units()), static_cast<int16_t>(net.width), 1, net.bias};
}

long lines_of(const std::string& text) {
    long lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

class Recall : public ::testing::Test {
protected:
    // The state set_initial_state makes from every unit inactive, with no
    // options but noise.
    static State initial_state(const Net& net, int noise, Random& random) {
        Options options;
        options.noise = static_cast<int16_t>(noise);
        return set_initial_state(options, shape_of(net), PatternTable{}, random);
    }

    static std::vector<int> values_of(const State& state) {
        return std::vector<int>(state.values.begin(), state.values.end());
    }

    // Every seed of a range and three noise levels against the simulation,
    // the draw after recall included.
    void check_against_simulation(const Net& net, bool near_zero = false) {
        const WeightMatrix weights = matrix_of(net.rows);
        const Shape shape = shape_of(net);
        int runs = 0, disputed = 0;
        for (int noise : {0, 35, 100}) {
            for (uint32_t seed = 0; seed < 64; seed++) {
                SCOPED_TRACE("noise " + std::to_string(noise) + ", seed " + std::to_string(seed));
                Draws draws{seed};
                const Simulation expected = simulate(net, noise, draws);
                ASSERT_TRUE(expected.settled) << "the test network must settle";
                Random random = seed_random(static_cast<uint16_t>(seed));
                State state = initial_state(net, noise, random);
                ASSERT_EQ(values_of(state), expected.start);
                for (int i = 0; i < shape.units; i++)
                    ASSERT_EQ(state.order[static_cast<size_t>(i)], i);
                CapturedOutput screen;
                Display display = start_display(screen.out, shape, 80);
                EXPECT_EQ(recall(weights, shape, state, random, display, 1), expected.changes);
                EXPECT_EQ(screen.text(), expected.pictures);
                EXPECT_EQ(random_int(random), draws.next()) << "recall took a wrong number of draws";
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
    check_against_simulation(Net{4,
                                 false,
                                 {{0.0f, 1.0f, -2.0f, 0.5f},
                                  {1.0f, 0.0f, 0.75f, -1.0f},
                                  {-2.0f, 0.75f, 0.0f, 1.5f},
                                  {0.5f, -1.0f, 1.5f, 0.0f}}});
}

// Unit 3 is the bias unit: its draw is taken, then it is set to +1, and a
// change of it inverts the whole state.
TEST_F(Recall, FollowsTheDrawSequenceWithTheBiasUnit) {
    check_against_simulation(Net{3,
                                 true,
                                 {{0.0f, -1.0f, 0.5f, -0.75f},
                                  {-1.0f, 0.0f, 1.0f, 0.5f},
                                  {0.5f, 1.0f, 0.0f, -1.25f},
                                  {-0.75f, 0.5f, -1.25f, 0.0f}}});
}

// Fields of +-2^-24 in exact arithmetic that the float running sum makes 0:
// 1 + 2^-24 rounds to 1 (a tie, to even), and 1 - 1 is 0.
TEST_F(Recall, FollowsTheDrawSequenceWhenFloatFieldsCancel) {
    const float e = 0x1p-24f;
    check_against_simulation(
        Net{4,
            false,
            {{0.0f, 1.0f, e, -1.0f}, {1.0f, 0.0f, -1.0f, e}, {e, -1.0f, 0.0f, 1.0f}, {-1.0f, e, 1.0f, 0.0f}}},
        true);
}

// W = -I: every unit's field opposes its state, so every pass changes the
// first unit it looks at and recall never settles. With 300 units the
// 3000th change is still made and shown; the next one ends the run, after
// the display has been ended and flushed.
TEST_F(Recall, StopsARecallThatDoesNotSettleAfterTenChangesPerUnit) {
    const int n = 300;
    Net net{n, false, std::vector<std::vector<float>>(n, std::vector<float>(n, 0.0f))};
    for (int k = 0; k < n; k++)
        net.rows[static_cast<size_t>(k)][static_cast<size_t>(k)] = -1.0f;
    const uint32_t seed = 77;
    Draws draws{seed};
    const Simulation expected = simulate(net, 35, draws);
    ASSERT_FALSE(expected.settled);
    ASSERT_EQ(expected.changes, 3000);

    const WeightMatrix weights = matrix_of(net.rows);
    const Shape shape = shape_of(net);
    const TempDir directory = make_temp_dir();
    const std::string screen_file = directory.path + "/screen.txt";
    set_program_name("engram");
    EXPECT_EXIT(as_program([&] {
                    {
                        Random random = seed_random(seed);
                        State state = initial_state(net, 35, random);
                        FILE* out = fopen(screen_file.c_str(), "w");
                        if (!out)
                            abort();
                        Display display = start_display(out, shape, 80);
                        recall(weights, shape, state, random, display, 1);
                    }
                }),
                ::testing::ExitedWithCode(1),
                ::testing::Eq(std::string("\nError engram: Recall does not settle after 3000 changes\n\n")));
    // 3000 pictures, those of the simulation, then the end of the display.
    const std::string screen = read_file(screen_file);
    remove_temp_dir(directory);
    EXPECT_EQ(lines_of(screen), 3001);
    EXPECT_TRUE(screen == expected.pictures + "\n") << "the pictures differ from the simulation's";
}

// Unit 0 holds +1 (its column is 0) and drives every other unit to +1: from
// every other unit inactive, recall makes exactly units - 1 changes.
struct DrivenNetwork {
    WeightMatrix weights;
    Shape shape;
    State state;
};

DrivenNetwork driven_network(int n) {
    DrivenNetwork net{zero_matrix(n), row_shape(n),
                      state_of(std::vector<int16_t>(static_cast<size_t>(n), -1))};
    for (int u = 1; u < n; u++)
        weight_row(net.weights, 0)[u] = 1.0f;
    net.state.values[0] = 1;
    return net;
}

// What recall takes from the heap does not grow with the changes it makes:
// a recall of 3000 changes allocates as often as one of 30 (counted outside
// AddressSanitizer builds only).
TEST_F(Recall, AllocatesTheSameForAnyNumberOfChanges) {
    const int units[2] = {31, 3001};
    long allocations[2] = {};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(::testing::Message() << units[i] << " units");
        DrivenNetwork net = driven_network(units[i]);
        Random random = seed_random(5);
        CapturedOutput screen;
        Display display = start_display(screen.out, net.shape, 80);
        const long before = allocations_made();
        EXPECT_EQ(recall(net.weights, net.shape, net.state, random, display, 1), units[i] - 1);
        allocations[i] = allocations_made() - before;
        EXPECT_EQ(lines_of(screen.text()), units[i] - 1);
        for (int16_t s : net.state.values)
            ASSERT_EQ(s, 1);
    }
    EXPECT_EQ(allocations[1], allocations[0]);
    EXPECT_LE(allocations[0], 4) << "recall allocates more than its working storage";
}

// The decision follows the float field even where the exact field has the
// other sign or is not zero. Units 0..k-1 hold each other (weights 1 among
// them), and the last unit's column holds the terms of a local field case.
class RecallNearZero : public Recall {
protected:
    State state;

    Net holding_network(const std::vector<float>& last_column) {
        const int n = static_cast<int>(last_column.size()) + 1;
        Net net{n, false,
                std::vector<std::vector<float>>(static_cast<size_t>(n),
                                                std::vector<float>(static_cast<size_t>(n), 0.0f))};
        for (int j = 0; j < n - 1; j++) {
            for (int k = 0; k < n - 1; k++)
                net.rows[j][k] = j == k ? 0.0f : 1.0f;
            net.rows[j][n - 1] = last_column[j];
        }
        return net;
    }

    // Starts from the given state; returns what recall writes.
    std::string recall_from(const Net& net, const std::vector<int16_t>& start) {
        Random random = seed_random(0);
        state = initial_state(net, 0, random);
        for (size_t i = 0; i < start.size(); i++)
            state.values[i] = start[i];
        CapturedOutput screen;
        Display display = start_display(screen.out, shape_of(net), 80);
        recall(matrix_of(net.rows), shape_of(net), state, random, display, 1);
        return screen.text();
    }
};

TEST_F(RecallNearZero, KeepsAUnitWhoseFloatFieldIsZero) {
    Net net = holding_network({1.0f, 0x1p-24f, -1.0f});  // exact field +2^-24
    EXPECT_EQ(recall_from(net, {1, 1, 1, -1}), "");
    EXPECT_EQ(state.values[3], -1);
}

TEST_F(RecallNearZero, ChangesAUnitWhoseFloatFieldIsNegative) {
    Net net = holding_network({1.0f, 0x1p-24f, 0x1p-24f, -1.0f, -0x1p-25f});  // exact field +3 * 2^-25
    EXPECT_EQ(recall_from(net, {1, 1, 1, 1, 1, 1}), "@@@@@.\n");
    EXPECT_EQ(state.values[5], -1);
}

}  // namespace
