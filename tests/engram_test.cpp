// The library's calls: the program's bits through include/engram/engram.h,
// checked arguments, failures raised and nothing written unless asked.
#include "engram/engram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "kernels/reference.h"
#include "temp_dir.h"

namespace {

// The seed fixes the cells: the standard defines the sequence of std::mt19937, so a test stores
// the same pictures on each run. The pictures lie one after another, and picture p begins at cell
// p * units, which is how the tests below address the later ones.
std::vector<int8_t> random_cells(int count, int units, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<int8_t> cells(static_cast<size_t>(count) * static_cast<size_t>(units));
    for (int8_t& cell : cells)
        cell = (generator() & 1) ? 1 : -1;
    return cells;
}

// The floats are copied out, so the result still holds the old weights after the network is
// changed; the test of a stopped add depends on this.
std::vector<float> weights_of(const engram::Network& net) {
    const float* w = engram::weights(net);
    return std::vector<float>(w, w + static_cast<size_t>(net.units) * static_cast<size_t>(net.units));
}

// Comparing bytes is stricter than comparing floats: 0.0 and -0.0 differ here, and a NaN equals
// itself when its bits do. The sizes are compared first, so memcmp never reads past the shorter
// vector.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// What a stream received.
template <typename Write>
std::string written(Write write) {
    FILE* out = tmpfile();
    write(out);
    // The position after the last write is the length of the text. The rewind is needed before
    // reading, since a stream may not go from writing to reading without a repositioning or a
    // flush in between.
    std::string text(static_cast<size_t>(ftell(out)), '\0');
    rewind(out);
    text.resize(fread(text.data(), 1, text.size(), out));
    fclose(out);
    return text;
}

// One worker and an empty poll: the plain setting against which the runs on several threads are
// compared.
const engram::Work one_thread{1, {}};

// Adding pictures in parts gives the bits of storing them at once, for both
// rules, with and without the bias unit, a repeat ("FAILED") among them.
TEST(Library, AddingPicturesGivesTheBitsOfStoringThemAtOnce) {
    for (engram::Rule rule : {engram::Rule::projection, engram::Rule::correlation}) {
        for (bool bias : {false, true}) {
            SCOPED_TRACE(std::string(rule == engram::Rule::projection ? "projection" : "correlation") +
                         (bias ? " with bias" : ""));
            // Nine pictures of 30 cells, which are stored as 6 x 5.
            std::vector<int8_t> cells = random_cells(9, 30, 5);
            std::copy(cells.begin(), cells.begin() + 30, cells.begin() + 30);  // the 2nd repeats the 1st
            const engram::Network whole = engram::store(cells.data(), 9, 6, 5, rule, bias, one_thread);
            // The parts are 3 + 4 + 2 = 9 pictures. The repeat lies in the first part, so the
            // later calls to add must carry on from a network that already holds a picture marked
            // as not stored.
            engram::Network part = engram::store(cells.data(), 3, 6, 5, rule, bias, one_thread);
            // Three workers here against one for the whole: the bits may depend neither on how the
            // pictures are divided among calls nor on the number of threads.
            engram::add(part, cells.data() + 3 * 30, 4, {3, {}});
            engram::add(part, cells.data() + 7 * 30, 2, one_thread);
            EXPECT_TRUE(same_bits(weights_of(whole), weights_of(part)));
            EXPECT_EQ(engram::stored(whole), engram::stored(part));
            // Projection refuses the repeat, because it adds nothing to what the first picture
            // gave; correlation counts it like any other picture.
            EXPECT_EQ(engram::stored(whole)[1], rule == engram::Rule::correlation);
        }
    }
}

TEST(Library, WritesTheReportOnlyWhenGivenAStream) {
    // Three pictures of 2 x 2 cells: 1 1 1 1, then 1 1 1 -1, then the first again. The third is
    // therefore the one that projection reports as FAILED.
    const std::vector<int8_t> cells = {1, 1, 1, 1, 1, 1, 1, -1, 1, 1, 1, 1};
    EXPECT_EQ(written([&](FILE* out) {
                  engram::store(cells.data(), 3, 2, 2, engram::Rule::projection, false, one_thread, out);
              }),
              "\nStoring patterns: Using Projection-Recording\n"
              "Storing vector 1...ok\nStoring vector 2...ok\nStoring vector 3...FAILED\n");
    // The same pictures under correlation give no verdict for each picture, so the repeat leaves
    // no FAILED in this report.
    EXPECT_EQ(written([&](FILE* out) {
                  engram::store(cells.data(), 3, 2, 2, engram::Rule::correlation, false, one_thread, out);
              }),
              "\nStoring patterns: Using Correlation-Recording\n...\n");
    // The capture has to start before the first library call and lasts until the text is fetched
    // below, so storing, drawing the start and recalling are all covered by the two comparisons
    // with an empty string.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    engram::Network net = engram::store(cells.data(), 3, 2, 2, engram::Rule::projection, false, one_thread);
    engram::Random random = engram::make_random(3);
    std::vector<int16_t> state = engram::initial_state(net, cells.data() + 4, 50, random);
    engram::recall(net, state, random, one_thread);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The observer sees every change in order, with the state after it; the
// number of changes is what recall returns.
TEST(Library, TheObserverSeesEveryChange) {
    const std::vector<int8_t> cells = random_cells(3, 25, 8);
    const engram::Network net =
        engram::store(cells.data(), 3, 5, 5, engram::Rule::projection, true, one_thread);
    engram::Random random = engram::make_random(11);
    std::vector<int16_t> state = engram::initial_state(net, cells.data(), 40, random);
    // The copy must be taken before recall, which changes state in place. The observer then
    // rebuilds the run from the unit numbers alone and compares it with what it is shown.
    std::vector<int16_t> replay = state;
    long seen = 0;
    const long changes = engram::recall(net, state, random, one_thread, [&](int unit, const int16_t* now) {
        replay[static_cast<size_t>(unit)] = static_cast<int16_t>(-replay[static_cast<size_t>(unit)]);
        // The last unit is the bias unit, and it has to stay 1. When it turns, the whole state is
        // negated instead: with the bias last, (1, -1, 1) becomes (1, -1, -1) by the change and
        // (-1, 1, 1) by the negation.
        if (unit == net.units - 1)
            for (int16_t& value : replay)
                value = static_cast<int16_t>(-value);
        EXPECT_EQ(std::vector<int16_t>(now, now + net.units), replay);
        EXPECT_EQ(now[net.units - 1], 1);
        seen++;
    });
    // The checks inside the observer prove nothing if it is never called, so the run must have had
    // at least one change.
    EXPECT_GT(changes, 0);
    EXPECT_EQ(seen, changes);
    EXPECT_EQ(state, replay);
}

// Recall has to stop by itself on weights without a resting state, and the exception must carry
// both the count of changes and the state it stopped in.
TEST(Library, ARecallThatDoesNotSettleRaisesTheStateReached) {
    // The matrix is not symmetric. One unit wants to equal the other, which wants to differ from
    // it, so in each of the four states exactly one unit is out of place, and turning it puts the
    // other out of place.
    const float w[4] = {0.0f, -1.0f, 1.0f, 0.0f};  // the first follows the second, which opposes it
    const engram::Network net = engram::from_weights(w, 2, 1, false);
    std::vector<int16_t> state = {1, -1};
    engram::Random random = engram::make_random(0);
    long seen = 0;
    try {
        engram::recall(net, state, random, one_thread, [&](int, const int16_t*) { seen++; });
        // Reached when recall returns normally. Without this line the test would pass in that
        // case, since the checks stand in the handler.
        ADD_FAILURE() << "no exception";
    } catch (const engram::DoesNotSettle& error) {
        EXPECT_STREQ(error.what(), "Recall does not settle after 20 changes");
        EXPECT_EQ(error.changes, 20);
        // The caller's vector and the copy in the exception must agree, so a caller may go on from
        // either.
        EXPECT_EQ(error.state, state);
        EXPECT_EQ(seen, 20);
    }
}

// The trajectory of the two other rules: every state's energy as energy()
// gives it, its overlaps with the pictures given, every step's changes, and
// the observer sees the steps the trajectory records.
TEST(Library, SynchronousAndStochasticRecallRecordEveryStep) {
    const std::vector<int8_t> cells = random_cells(4, 36, 14);
    for (bool bias : {false, true}) {
        const engram::Network net =
            engram::store(cells.data(), 4, 6, 6, engram::Rule::correlation, bias, one_thread);
        for (bool stochastic : {false, true}) {
            SCOPED_TRACE(std::string(stochastic ? "stochastic" : "synchronous") + (bias ? ", bias" : ""));
            engram::Random random = engram::make_random(5);
            std::vector<int16_t> state = engram::initial_state(net, cells.data(), 30, random);
            // The start counts as a state of its own, so a run of s steps leaves s + 1 entries
            // here, in the energies and, four to a state, in the overlaps.
            std::vector<std::vector<int16_t>> states = {state};
            std::vector<int32_t> seen;
            const engram::StepObserver observe = [&](const std::vector<int32_t>& changed,
                                                     const int16_t* now) {
                // The observer gets the units of one step at a time, while the trajectory keeps
                // them in one flat list. Joining the steps in order makes the two comparable;
                // step_changes tells where each step ends in that list.
                seen.insert(seen.end(), changed.begin(), changed.end());
                states.emplace_back(now, now + net.units);
            };
            const engram::Trajectory trajectory =
                stochastic
                    ? engram::recall_stochastic(net, state, 0.2, 5, random, {2, {}}, cells.data(), 4, observe)
                    : engram::recall_synchronous(net, state, {2, {}}, cells.data(), 4, observe);
            EXPECT_EQ(trajectory.steps + 1, static_cast<long>(states.size()));
            EXPECT_EQ(trajectory.changed, seen);
            long changes = 0;
            for (long count : trajectory.step_changes)
                changes += count;
            EXPECT_EQ(changes, static_cast<long>(seen.size()));
            EXPECT_EQ(state, states.back());
            // These two are ASSERTs because the loop below indexes both vectors by the number of
            // states; a wrong size has to end the test before anything is read out of range.
            ASSERT_EQ(trajectory.energies.size(), states.size());
            ASSERT_EQ(trajectory.overlaps.size(), 4 * states.size());
            for (size_t k = 0; k < states.size(); k++) {
                const float e = engram::energy(net, states[k].data(), one_thread);
                // The energies are compared by their bytes, so a result that differs by a rounding
                // in the last place fails.
                EXPECT_EQ(std::memcmp(&e, &trajectory.energies[k], sizeof e), 0) << "state " << k;
                for (size_t p = 0; p < 4; p++) {
                    long sum = 0;
                    // The sum runs over the 36 picture cells and not over net.units, so the bias
                    // unit at index 36 takes no part in an overlap.
                    for (size_t i = 0; i < 36; i++)
                        sum += states[k][i] * cells[p * 36 + i];
                    // An overlap is 1 for the picture itself and -1 for its negation: with 27
                    // cells equal and 9 different it is (27 - 9) / 36 = 0.5. The sum is a whole
                    // number, so an exact comparison of the doubles is fair. Overlaps lie state by
                    // state, picture p of state k at k * 4 + p.
                    EXPECT_EQ(trajectory.overlaps[k * 4 + p], static_cast<double>(sum) / 36.0);
                }
            }
        }
    }
}

TEST(Library, RefusesBadArgumentsOfTheOtherRules) {
    const std::vector<int8_t> ones(4, 1);
    // The second cell is 0, which is neither of the two values a cell may have.
    const std::vector<int8_t> zero = {1, 0, 1, 1};
    const engram::Network net =
        engram::store(ones.data(), 1, 2, 2, engram::Rule::projection, false, one_thread);
    engram::Random random = engram::make_random(0);
    std::vector<int16_t> state = {1, 1, 1, 1};
    // Zero and negative numbers are refused, and so are infinity and NaN. NaN needs a check of its
    // own kind, because a test such as t <= 0 is false for it.
    for (double t :
         {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        EXPECT_THROW(engram::recall_stochastic(net, state, t, 1, random, one_thread), std::invalid_argument)
            << t;
    EXPECT_THROW(engram::recall_stochastic(net, state, 1.0, -1, random, one_thread), std::invalid_argument);
    EXPECT_THROW(engram::recall_synchronous(net, state, one_thread, zero.data(), 1), std::invalid_argument);
    // One picture is announced but none is given; the next call has the opposite mismatch, a valid
    // pointer with a negative count.
    EXPECT_THROW(engram::recall_synchronous(net, state, one_thread, nullptr, 1), std::invalid_argument);
    EXPECT_THROW(engram::recall_synchronous(net, state, one_thread, ones.data(), -1), std::invalid_argument);
    std::vector<int16_t> short_state = {1, 1, 1};
    EXPECT_THROW(engram::recall_synchronous(net, short_state, one_thread), std::invalid_argument);
    // The refused stochastic calls must check their arguments before they draw. A caller who
    // corrects the argument and tries again then gets the run that the seed promises.
    EXPECT_EQ(random.state, engram::make_random(0).state) << "nothing drawn";
}

TEST(Library, RefusesBadArguments) {
    const std::vector<int8_t> ones(64, 1);
    const std::vector<int8_t> zero = {1, 0, 1, 1};
    EXPECT_THROW(engram::store(zero.data(), 1, 2, 2, engram::Rule::projection, false, one_thread),
                 std::invalid_argument);
    // Both this shape and the 128 x 128 of the next call have 16384 cells, far more than ones
    // holds. The count of 0 asks for no picture cells, so the short array is enough for them.
    EXPECT_THROW(engram::store(ones.data(), 0, 16384, 1, engram::Rule::projection, false, one_thread),
                 std::invalid_argument);
    EXPECT_THROW(engram::store(ones.data(), 0, 128, 128, engram::Rule::projection, true, one_thread),
                 std::invalid_argument);
    EXPECT_THROW(engram::store(ones.data(), 1, 0, 2, engram::Rule::projection, false, one_thread),
                 std::invalid_argument);
    // A negative number of workers is refused, whereas 0 is an accepted value, as the tests of the
    // energies show.
    EXPECT_THROW(engram::store(ones.data(), 1, 2, 2, engram::Rule::projection, false, {-1, {}}),
                 std::invalid_argument);
    engram::Network net = engram::store(ones.data(), 1, 2, 2, engram::Rule::projection, false, one_thread);
    engram::Random random = engram::make_random(0);
    // The noise is a percentage, so 101 lies just beyond its range.
    EXPECT_THROW(engram::initial_state(net, nullptr, 101, random), std::invalid_argument);
    EXPECT_THROW(engram::initial_state(net, zero.data(), 0, random), std::invalid_argument);
    std::vector<int16_t> short_state = {1, 1, 1};
    EXPECT_THROW(engram::recall(net, short_state, random, one_thread), std::invalid_argument);
    // A network made from bare weights has no record of the pictures behind them, so nothing can
    // be added to it.
    engram::Network loaded = engram::from_weights(std::vector<float>(16).data(), 2, 2, false);
    EXPECT_THROW(engram::add(loaded, ones.data(), 1, one_thread), std::invalid_argument);
    // Moving takes the contents away from net. Using it afterwards must raise an exception instead
    // of handing out a pointer to weights it no longer has, while the marks of the stored pictures
    // go along to the new owner.
    engram::Network moved = std::move(net);
    EXPECT_THROW(engram::weights(net), std::invalid_argument);
    EXPECT_EQ(engram::stored(moved), std::vector<bool>{true});
}

// A poll that throws stops the work; the exception comes out of the call,
// the network given to add stays as it was, and a save leaves nothing.
TEST(Library, APollThatThrowsStopsTheWorkAndLeavesNothingHalfDone) {
    const std::vector<int8_t> cells = random_cells(40, 900, 9);
    engram::Network net =
        engram::store(cells.data(), 20, 30, 30, engram::Rule::projection, false, one_thread);
    const std::vector<float> before = weights_of(net);
    int polls = 0;
    // The poll throws at its third call, not its first, so that the work is already under way when
    // it stops. The counter is captured by reference, which lets one Work serve both add and save
    // once polls is set back to 0.
    const engram::Work stopping{2, [&polls] {
                                    if (++polls == 3)
                                        throw std::runtime_error("stop");
                                }};
    EXPECT_THROW(engram::add(net, cells.data() + 20 * 900, 20, stopping), std::runtime_error);
    EXPECT_TRUE(same_bits(weights_of(net), before));
    // The marks must be as untouched as the weights: still the first 20 pictures, with none of the
    // 20 that the stopped call was given.
    EXPECT_EQ(engram::stored(net).size(), 20u);
    const TempDir dir = make_temp_dir();
    const std::string path = dir.path + "/w.hop";
    polls = 0;
    EXPECT_THROW(engram::save(net, path, stopping), std::runtime_error);
    // After the stop there may be no text under the final name, not even the part that was
    // formatted before the third poll.
    EXPECT_EQ(read_file(path), "");
    // A complete file is written now, so the load that follows is stopped by its poll and not by
    // the lack of a file; the last load reads the same file to its end.
    engram::save(net, path, one_thread);
    const engram::Work stop_now{2, [] { throw std::runtime_error("stop"); }};
    EXPECT_THROW(engram::load(path, stop_now), std::runtime_error);
    const engram::Network loaded = engram::load(path, one_thread);
    EXPECT_EQ(loaded.units, 900);
    remove_temp_dir(dir);
}

// The energy of large networks is summed on several threads, with the bits
// of one; the bias unit is left out of the sum either way. A poll that
// throws stops it.
TEST(Library, TheEnergyHasTheSameBitsOnAnyThreads) {
    // 60 x 52 gives 3120 units, large enough for the sum to be divided among threads.
    const std::vector<int8_t> cells = random_cells(3, 60 * 52, 12);
    for (bool bias : {false, true}) {
        const engram::Network net =
            engram::store(cells.data(), 3, 60, 52, engram::Rule::correlation, bias, one_thread);
        engram::Random random = engram::make_random(3);
        const std::vector<int16_t> state = engram::initial_state(net, cells.data(), 10, random);
        // The energy on one thread is the yardstick for the other worker counts below, 0 among
        // them.
        const float alone = engram::energy(net, state.data(), one_thread);
        for (int threads : {2, 3, 7, 0}) {
            const float shared = engram::energy(net, state.data(), engram::Work{threads, {}});
            EXPECT_EQ(std::memcmp(&alone, &shared, sizeof alone), 0) << threads << " threads, bias " << bias;
        }
        const engram::Work stop_now{3, [] { throw std::runtime_error("stop"); }};
        EXPECT_THROW(engram::energy(net, state.data(), stop_now), std::runtime_error);
    }
}

// The energies of every state a recall passes through, worked out together,
// have the bits of energy() of each state: with and without the bias unit
// (whose change inverts the picture, given here as well), on any threads
// (the times split among them). A poll that throws stops the work; units
// beyond the network and starts of other values are refused.
TEST(Library, StepEnergiesAreTheEnergiesOfEveryState) {
    // 1200 cells with 30 percent noise put about 360 cells wrong at the start, which gives recall
    // the more than 256 changes that the test asks for below.
    const std::vector<int8_t> cells = random_cells(5, 40 * 30, 17);
    for (bool bias : {false, true}) {
        const engram::Network net =
            engram::store(cells.data(), 5, 40, 30, engram::Rule::projection, bias, one_thread);
        engram::Random random = engram::make_random(5);
        const std::vector<int16_t> start = engram::initial_state(net, cells.data(), 30, random);
        std::vector<int16_t> state = start;
        std::vector<int32_t> changed;
        // The energy of the start comes first, so this list stays one longer than changed: entry t
        // is the energy after t changes.
        std::vector<float> expected = {engram::energy(net, start.data(), one_thread)};
        engram::recall(net, state, random, one_thread, [&](int unit, const int16_t* now) {
            changed.push_back(unit);
            expected.push_back(engram::energy(net, now, one_thread));
        });
        ASSERT_GT(changed.size(), 2 * 128u);  // several ranges of times on several threads
        if (bias) {                           // the bias unit's change between two others, twice
            std::vector<int16_t> now = state;
            // These changes are made up and go on from the state recall reached; they need not be
            // ones its rule would make, since step_energies is told which units turn. Unit 7 turns
            // between two inversions and unit 9 after the second, so a lost or doubled inversion
            // shows in the energies that follow.
            for (int32_t unit : {net.units - 1, 7, net.units - 1, 9}) {
                changed.push_back(unit);
                now[static_cast<size_t>(unit)] = static_cast<int16_t>(-now[static_cast<size_t>(unit)]);
                if (unit == net.units - 1)
                    for (int16_t& value : now)
                        value = static_cast<int16_t>(-value);
                expected.push_back(engram::energy(net, now.data(), one_thread));
            }
        }
        for (int threads : {1, 3, 16, 0}) {
            const std::vector<float> energies =
                engram::step_energies(net, start.data(), changed.data(), changed.size(), {threads, {}});
            // The sizes must agree before the loop indexes both vectors. The comparison inside is
            // an ASSERT as well, so the first wrong time ends the test instead of hundreds of them
            // being reported.
            ASSERT_EQ(energies.size(), expected.size());
            for (size_t t = 0; t < expected.size(); t++)
                ASSERT_EQ(std::memcmp(&energies[t], &expected[t], sizeof(float)), 0)
                    << "time " << t << ", " << threads << " threads, bias " << bias;
        }
        const engram::Work stop_now{2, [] { throw std::runtime_error("stop"); }};
        EXPECT_THROW(engram::step_energies(net, start.data(), changed.data(), changed.size(), stop_now),
                     std::runtime_error);
        // The first unit is valid and the second is one past the last, 1200 without the bias unit
        // and 1201 with it. The whole list has to be checked, not just its beginning.
        const int32_t beyond[] = {3, net.units};
        EXPECT_THROW(engram::step_energies(net, start.data(), beyond, 2), std::invalid_argument);
        const int32_t negative[] = {-1};
        EXPECT_THROW(engram::step_energies(net, start.data(), negative, 1), std::invalid_argument);
        std::vector<int16_t> zero = start;
        zero[4] = 0;
        EXPECT_THROW(engram::step_energies(net, zero.data(), changed.data(), 1), std::invalid_argument);
    }
}

TEST(Library, ReadsFilesAsTheProgramDoes) {
    const TempDir dir = make_temp_dir();
    // The comment line is skipped, "3 2" is width and height, and each picture is a label line
    // followed by its rows. The second picture uses the other notation: "1 0 1" reads as 1, -1, 1,
    // with the blanks ignored, while the blank inside the label "B b" is kept.
    const std::string patterns = write_file(dir, "p.txt", "# two\n3 2\nA\n+-+\n---\nB b\n1 0 1\n111\n");
    const engram::Patterns read = engram::read_patterns(patterns);
    EXPECT_EQ(read.width, 3);
    EXPECT_EQ(read.height, 2);
    EXPECT_EQ(read.labels, (std::vector<std::string>{"A", "B b"}));
    EXPECT_EQ(read.cells, (std::vector<int8_t>{1, -1, 1, -1, -1, -1, 1, -1, 1, 1, 1, 1}));
    // The bad character stands in the second row of the picture but on the third line of the file.
    // Comment lines count, so that the number in the message is the one an editor shows.
    const std::string seed = write_file(dir, "s.txt", "+++\n# c\n-+x\n");
    try {
        engram::read_seed(seed, 3, 2);
        ADD_FAILURE() << "no exception";
    } catch (const engram::FileError& error) {
        EXPECT_EQ(error.what(), "File \"" + seed + "\", line 3");
        EXPECT_EQ(error.file, seed);
        EXPECT_EQ(error.line, 3);
    }
    EXPECT_THROW(engram::read_patterns(dir.path + "/none.txt"), engram::FileError);
    remove_temp_dir(dir);
}

// A path is handed to the kernel whole or not at all: a NUL byte would cut
// "w.hop\0.bak" to "w.hop".
TEST(Library, RefusesAPathWithANulByte) {
    const TempDir dir = make_temp_dir();
    // A valid pattern file lies under the shortened name. If the path were cut at the NUL byte,
    // read_patterns would succeed and the missing exception would give it away.
    write_file(dir, "p.txt", "1 1\nA\n+\n");
    // The NUL has to come from the string constructor that takes a count: a literal with "\0"
    // inside would be appended as a C string and end right there.
    const std::string cut = dir.path + "/p.txt" + std::string(1, '\0') + ".bak";
    EXPECT_THROW(engram::read_patterns(cut), std::invalid_argument);
    EXPECT_THROW(engram::read_seed(cut, 1, 1), std::invalid_argument);
    EXPECT_THROW(engram::load(cut, one_thread), std::invalid_argument);
    const std::vector<int8_t> one = {1};
    const engram::Network net =
        engram::store(one.data(), 1, 1, 1, engram::Rule::projection, false, one_thread);
    EXPECT_THROW(engram::save(net, dir.path + "/w.hop" + std::string(1, '\0') + ".bak", one_thread),
                 std::invalid_argument);
    // The name cut at the NUL must not have been created either, so the refusal has to come before
    // any file is put in place.
    EXPECT_FALSE(std::ifstream(dir.path + "/w.hop").good());
    remove_temp_dir(dir);
}

TEST(Library, RefusesWeightsThatAreNoFiniteNumbers) {
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        std::vector<float> w(9, 0.5f);
        // Index 5 of a 3 x 3 matrix stored row by row is row 1, column 2, since 5 = 1 * 3 + 2.
        // This is the "[1, 2]" that the message must name.
        w[5] = bad;
        try {
            engram::from_weights(w.data(), 3, 1, false);
            ADD_FAILURE() << "no exception for " << bad;
        } catch (const std::invalid_argument& error) {
            // The first 43 characters are the fixed words together with the position; what the
            // message says after them is not compared.
            EXPECT_EQ(std::string(error.what()).substr(0, 43), "the weights must be finite numbers; [1, 2] ");
        }
    }
}

// A network's parts make it again bit for bit, for both rules, a FAILED
// picture among them: the same weights, the same marks, and more pictures
// added to it give what they give to the original.
TEST(Library, APartsCopyIsTheNetworkBitForBit) {
    std::vector<int8_t> cells = random_cells(8, 20, 6);
    std::copy(cells.begin(), cells.begin() + 20, cells.begin() + 40);  // the 3rd repeats the 1st
    for (engram::Rule rule : {engram::Rule::projection, engram::Rule::correlation}) {
        for (bool bias : {false, true}) {
            // Five of the eight pictures are stored first, the repeat among them. The other three
            // are kept back, to be added to the original and to the copy alike.
            engram::Network net = engram::store(cells.data(), 5, 5, 4, rule, bias, one_thread);
            engram::Network copy = engram::from_parts(engram::parts_of(net));
            EXPECT_EQ(std::tie(copy.units, copy.width, copy.height, copy.bias),
                      std::tie(net.units, net.width, net.height, net.bias));
            EXPECT_TRUE(same_bits(weights_of(copy), weights_of(net)));
            EXPECT_EQ(engram::stored(copy), engram::stored(net));
            EXPECT_TRUE(engram::can_add(copy));
            engram::add(net, cells.data() + 5 * 20, 3, one_thread);
            engram::add(copy, cells.data() + 5 * 20, 3, one_thread);
            // Equal weights alone would not show that the parts are complete. Adding also draws on
            // what was kept about the earlier pictures, so a part lost or rounded on the way would
            // show up here.
            EXPECT_TRUE(same_bits(weights_of(copy), weights_of(net)));
            EXPECT_EQ(engram::stored(copy), engram::stored(net));
        }
    }
    // The two weights off the diagonal differ, so one triangle is not enough to restore the
    // matrix, and 1e-30 would become 0.000000 if the parts went through "%f" text.
    const std::vector<float> w = {0.0f, -0.25f, 1e-30f, 0.0f};
    const engram::Network given = engram::from_weights(w.data(), 2, 1, false);
    const engram::Network copy = engram::from_parts(engram::parts_of(given));
    EXPECT_TRUE(same_bits(weights_of(copy), w));
    EXPECT_FALSE(engram::can_add(copy));
    EXPECT_TRUE(engram::stored(copy).empty());
}

// Parts can come from anywhere, so from_parts has to check them against each other before it
// builds a network.
TEST(Library, RefusesPartsThatDoNotFitTogether) {
    const std::vector<int8_t> cells = random_cells(3, 6, 7);
    const engram::Network net =
        engram::store(cells.data(), 3, 3, 2, engram::Rule::projection, false, one_thread);
    const engram::NetworkParts good = engram::parts_of(net);
    // Each entry spoils one thing in parts that otherwise fit. Some break a size, some keep the
    // sizes and put in a value that is not finite, and the last two change only the rule or the
    // recorded mark, so that the rest no longer belongs to it. The lambdas capture nothing, which
    // is what lets them convert to plain function pointers.
    const std::vector<void (*)(engram::NetworkParts&)> faults = {
        [](engram::NetworkParts& p) { p.width = 0; },
        [](engram::NetworkParts& p) { p.weights.pop_back(); },
        [](engram::NetworkParts& p) { p.weights[3] = std::numeric_limits<float>::infinity(); },
        [](engram::NetworkParts& p) { p.patterns = 4; },
        [](engram::NetworkParts& p) { p.patterns = -1; },
        [](engram::NetworkParts& p) { p.residuals.resize(2); },
        [](engram::NetworkParts& p) { p.norms.push_back(1.0f); },
        [](engram::NetworkParts& p) { p.diagonal.clear(); },
        [](engram::NetworkParts& p) { p.norms[0] = std::numeric_limits<float>::quiet_NaN(); },
        [](engram::NetworkParts& p) { p.rule = engram::Rule::correlation; },
        [](engram::NetworkParts& p) { p.recorded = false; },
    };
    for (size_t i = 0; i < faults.size(); i++) {
        // A fresh copy for each fault keeps the faults from adding up; otherwise an earlier one
        // could cause the exception expected of a later one.
        engram::NetworkParts parts = good;
        faults[i](parts);
        EXPECT_THROW(engram::from_parts(parts), std::invalid_argument) << "fault " << i;
    }
}

// The local field is the defining sum, and at every change of recall its
// sign is the way the changed unit went; where recall settles, no unit's
// field opposes its state.
TEST(Library, TheLocalFieldIsWhatRecallsRuleCompares) {
    const std::vector<int8_t> cells = random_cells(5, 42, 21);
    for (bool bias : {false, true}) {
        SCOPED_TRACE(bias ? "with bias" : "without bias");
        const engram::Network net =
            engram::store(cells.data(), 5, 7, 6, engram::Rule::projection, bias, one_thread);
        engram::Random random = engram::make_random(17);
        std::vector<int16_t> state = engram::initial_state(net, cells.data() + 42, 35, random);
        // This loop includes the bias unit where there is one, and it compares with the plain
        // reference sum bit for bit.
        for (int u = 0; u < net.units; u++) {
            const float field = engram::local_field(net, state.data(), u);
            const float defining = reference::local_field(engram::weights(net), net.units, state.data(), u);
            EXPECT_EQ(std::memcmp(&field, &defining, sizeof field), 0) << "unit " << u;
        }
        // The observer is shown the state after a change, but the rule compared the field before
        // it. The previous state is therefore kept here and replaced at the end of each call.
        std::vector<int16_t> before = state;
        long changes = engram::recall(net, state, random, one_thread, [&](int unit, const int16_t* now) {
            const float field = engram::local_field(net, before.data(), unit);
            // When the bias unit turns, it goes to -1 and the whole state is then negated, so now
            // shows 1 for it. The direction it really took has to be written in by hand; for the
            // other units now[unit] is that direction.
            const int16_t turned = unit == net.units - 1 && bias ? static_cast<int16_t>(-1) : now[unit];
            EXPECT_EQ(field > 0.0f ? 1 : -1, turned) << "unit " << unit << ", field " << field;
            // A field of exactly 0 gives no direction, so no unit may turn on it. For the same
            // reason the check of the settled state below accepts either sign where the field is
            // 0.
            EXPECT_NE(field, 0.0f);
            before.assign(now, now + net.units);
        });
        EXPECT_GT(changes, 0);
        for (int u = 0; u < net.units; u++) {
            const float field = engram::local_field(net, state.data(), u);
            EXPECT_TRUE(field == 0.0f || (field > 0.0f) == (state[static_cast<size_t>(u)] > 0))
                << "unit " << u;
        }
    }
    const engram::Network net =
        engram::store(cells.data(), 1, 7, 6, engram::Rule::projection, false, one_thread);
    const std::vector<int16_t> state(42, 1);
    // With 42 units the valid numbers are 0 to 41, so 42 and -1 are the nearest ones outside.
    EXPECT_THROW(engram::local_field(net, state.data(), 42), std::invalid_argument);
    EXPECT_THROW(engram::local_field(net, state.data(), -1), std::invalid_argument);
}

// What each picture added: about its cells for a new picture, 0.0 where
// "FAILED", and no more than rounding for a copy or the negation of an
// earlier picture among others, which is reported "ok".
TEST(Library, TheResidualsShowWhatEachPictureAdded) {
    std::vector<int8_t> cells = random_cells(6, 64, 31);
    for (size_t i = 0; i < 64; i++) {
        cells[4 * 64 + i] = cells[i];                             // the 5th repeats the 1st
        cells[5 * 64 + i] = static_cast<int8_t>(-cells[64 + i]);  // the 6th negates the 2nd
    }
    const engram::Network net =
        engram::store(cells.data(), 6, 8, 8, engram::Rule::projection, false, one_thread);
    const std::vector<float> norms = engram::residual_norms(net);
    const std::vector<bool> stored = engram::stored(net);
    ASSERT_EQ(norms.size(), 6u);
    // Nothing was stored before the first picture, so all of it is new. The sum of the squares of
    // its 64 cells, each 1 or -1, is 64, with a little room left for rounding.
    EXPECT_GT(norms[0], 63.9f);
    EXPECT_LT(norms[0], 64.1f);
    for (size_t i = 0; i < 6; i++) {
        // The mark and the residual must tell the same story: a picture counts as not stored
        // exactly when its residual is 0.0. The copy and the negation may leave a tiny remainder
        // and then count as stored.
        EXPECT_EQ(stored[i], norms[i] != 0.0f) << "picture " << i + 1;
        if (i >= 4)
            EXPECT_LT(norms[i], 1e-4f) << "picture " << i + 1;
        else
            EXPECT_GT(norms[i], 16.0f) << "picture " << i + 1;
    }
    // Correlation works out no residuals, and a network given as bare weights has no pictures to
    // report on, so both answer with an empty list instead of zeros.
    EXPECT_TRUE(engram::residual_norms(
                    engram::store(cells.data(), 6, 8, 8, engram::Rule::correlation, false, one_thread))
                    .empty());
    EXPECT_TRUE(engram::residual_norms(engram::from_weights(engram::weights(net), 8, 8, false)).empty());
}

// The threads of /proc/self/task now.
int running_threads() {
    // The count stays 0 if the status file cannot be opened or has no such line, which the caller
    // rules out by asking for at least 1. The number starts 8 characters in, just after
    // "Threads:", and atoi skips the white space before it.
    int count = 0;
    if (FILE* status = fopen("/proc/self/status", "r")) {
        char line[256];
        while (fgets(line, sizeof line, status))
            if (std::strncmp(line, "Threads:", 8) == 0)
                count = std::atoi(line + 8);
        fclose(status);
    }
    return count;
}

// Given one worker, every call runs on the calling thread alone (as the
// WebAssembly build, which has no threads, needs), also where it would split
// the work: the poll sees no other thread at any point.
TEST(Library, OneWorkerStartsNoThread) {
    // The number at the start is measured and not taken to be 1, since the process may already
    // have other threads of its own.
    const int before = running_threads();
    ASSERT_GE(before, 1);
    int most = 0;
    // The poll takes the samples from inside the running calls, and the largest one is kept. A
    // thread that came and went between two calls of the library would not be seen by counting
    // outside them.
    const engram::Work one{1, [&] { most = std::max(most, running_threads()); }};
    const TempDir dir = make_temp_dir();
    const std::vector<int8_t> cells = random_cells(40, 64 * 50, 41);
    for (engram::Rule rule : {engram::Rule::projection, engram::Rule::correlation}) {
        engram::Network net = engram::store(cells.data(), 30, 64, 50, rule, true, one);
        engram::add(net, cells.data() + 30 * 64 * 50, 10, one);
        engram::Random random = engram::make_random(5);
        std::vector<int16_t> state = engram::initial_state(net, cells.data(), 20, random);
        engram::energy(net, state.data(), one);
        engram::recall(net, state, random, one);
    }
    // The smaller network still has 900 * 901 / 2 = 405450 weights in its upper triangle, about
    // six times weight_block_lines, so the file is far more than one block of lines.
    const engram::Network small =
        engram::store(cells.data(), 20, 30, 30, engram::Rule::projection, false, one);
    engram::save(small, dir.path + "/w.hop", one);
    engram::load(dir.path + "/w.hop", one);
    // If no poll was ever called, most is still 0. This check names that cause, which the
    // comparison below would report merely as a wrong number of threads.
    EXPECT_GT(most, 0) << "the poll was called";
    EXPECT_EQ(most, before);
    remove_temp_dir(dir);
}

TEST(Library, TheRandomSourceIsTheProgramsGenerator) {
    engram::Random random = engram::make_random(1);
    // From state 1 the generator steps to 22695478 before the number is taken. Shifted right by 16
    // bits that is 346, and the mask keeps the low 15 bits, so results lie between 0 and 32767.
    EXPECT_EQ(engram::random_int(random), 346);  // (22695478 >> 16) & 0x7FFF
    EXPECT_EQ(random.state, 22695478u);
    EXPECT_STREQ(engram::version(), ENGRAM_TEST_VERSION);
}

}  // namespace
