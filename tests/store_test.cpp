// Storing patterns, bit for bit. The expected bits were worked out with exact
// rational arithmetic rounded at the points where storing rounds: every
// expression in the extended type, every stored value and every term of a
// running sum in float, sums in ascending index order. Each case below was
// chosen because a plausible wrong evaluation changes at least one of its
// weights; the comment above it names those evaluations.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver.h"
#include "files.h"
#include "network.h"

namespace {

uint32_t bits_of(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

std::string hex(uint32_t bits) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", bits);
    return text;
}

// A one-row picture per pattern, written with '+' and '-', and the bias unit
// after the picture units in no-mirror mode.
class Store : public ::testing::Test {
protected:
    void set_up(const std::vector<std::string>& pictures, bool bias = false) {
        const int width = pictures.empty() ? 1 : static_cast<int>(pictures[0].size());
        const int n = width + (bias ? 1 : 0);
        network = {};
        network.units = static_cast<int16_t>(n);
        network.width = static_cast<int16_t>(width);
        network.height = 1;
        network.no_mirror = bias ? 1 : 0;
        pattern_table = {};
        pattern_table.capacity = 64;
        pattern_table.records = static_cast<Pattern*>(allocate_block(sizeof(Pattern) * 64));
        for (const std::string& picture : pictures) {
            Pattern& p = pattern_table.records[pattern_table.count++];
            p.label = copy_string(("P" + std::to_string(pattern_table.count)).c_str());
            p.vector = static_cast<float*>(allocate_block(sizeof(float) * static_cast<size_t>(n)));
            p.residual = static_cast<float*>(allocate_block(sizeof(float) * static_cast<size_t>(n)));
            for (int l = 0; l < width; l++)
                p.vector[l] = picture[static_cast<size_t>(l)] == '+' ? 1.0f : -1.0f;
            if (bias)
                p.vector[n - 1] = 1.0f;
        }
    }

    // A zero matrix, as store_patterns sets it up, for the recording rules alone.
    void zero_weights() {
        const int n = network.units;
        network.weights = static_cast<float**>(allocate_block(sizeof(float*) * static_cast<size_t>(n)));
        for (int k = 0; k < n; k++) {
            network.weights[k] = static_cast<float*>(allocate_block(sizeof(float) * static_cast<size_t>(n)));
            for (int l = 0; l < n; l++)
                network.weights[k][l] = 0.0f;
        }
    }

    // Runs one operation with stdout captured; returns what it wrote.
    template <typename Operation>
    static std::string captured(Operation operation) {
        ::testing::internal::CaptureStdout();
        operation();
        fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }

    std::vector<std::vector<uint32_t>> weight_bits() const {
        std::vector<std::vector<uint32_t>> rows;
        for (int k = 0; k < network.units; k++) {
            rows.emplace_back();
            for (int l = 0; l < network.units; l++)
                rows.back().push_back(bits_of(network.weights[k][l]));
        }
        return rows;
    }

    void expect_weights(const std::vector<std::vector<uint32_t>>& expected) const {
        ASSERT_EQ(static_cast<size_t>(network.units), expected.size());
        for (int k = 0; k < network.units; k++)
            for (int l = 0; l < network.units; l++)
                EXPECT_EQ(hex(bits_of(network.weights[k][l])), hex(expected[k][l]))
                    << "W[" << k << "][" << l << "]";
    }

    void TearDown() override {
        for (int i = 0; i < pattern_table.count; i++) {
            release_block(pattern_table.records[i].vector);
            release_block(pattern_table.records[i].residual);
            release_block(pattern_table.records[i].label);
        }
        release_block(pattern_table.records);
        pattern_table = {};
        if (network.weights) {
            for (int k = 0; k < network.units; k++)
                release_block(network.weights[k]);
            release_block(network.weights);
        }
        network = {};
    }
};

struct ProjectionCase {
    const char* catches;  // the wrong evaluations that change some weight
    std::vector<std::string> pictures;
    std::vector<std::vector<uint32_t>> weights;  // after the diagonal is cleared
};

const ProjectionCase projection_cases[] = {
    {"the update of W in double (W[2][5] only) or in float; the residual or the squared "
     "norm in float; the dot product, squared norm or difference sums taken in descending "
     "order; modified Gram-Schmidt (the dot product with the residual); an unrounded "
     "coefficient; the outer product transposed; the matrix made symmetric",
     {"+--+-+", "--++-+", "+-++--", "---+-+"},
     {{0x00000000, 0xB2FFFFF9, 0xB3C00001, 0x32FFFFF9, 0xB2FFFFF9, 0xB3BFFFFF},
      {0x32EAAAAA, 0x00000000, 0x32955556, 0xBEAAAAAA, 0x3EAAAAAA, 0x32555554},
      {0xB3C00000, 0xB32AAAA9, 0x00000000, 0x332AAAA9, 0xB32AAAA9, 0x27555580},
      {0xB2EAAAAA, 0xBEAAAAAA, 0xB2955556, 0x00000000, 0xBEAAAAAA, 0xB2555554},
      {0x32EAAAAA, 0x3EAAAAAA, 0x32955556, 0xBEAAAAAA, 0x00000000, 0x32555554},
      {0x32FFFFFE, 0xB3155557, 0x34000000, 0x33155557, 0xB3155557, 0x00000000}}},
    {"(r x d) / n regrouped as r x (d / n) or (r / n) x d; the squared norm summed in "
     "descending order",
     {"+-++-", "---+-"},
     {{0x00000000, 0x00000000, 0x3F000000, 0x00000000, 0x00000000},
      {0x00000000, 0x00000000, 0x00000000, 0xBEAAAAAB, 0x3EAAAAAB},
      {0x3F000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000},
      {0x00000000, 0xBEAAAAAB, 0x00000000, 0x00000000, 0xBEAAAAAB},
      {0x00000000, 0x3EAAAAAB, 0x00000000, 0xBEAAAAAB, 0x00000000}}},
    {"the coefficient dot / n kept in the extended type instead of rounded to float",
     {"+-+", "++-"},
     {{0x00000000, 0xB3000000, 0x33000000},
      {0xB3000000, 0x00000000, 0xBF000000},
      {0x33000000, 0xBF000000, 0x00000000}}},
    // Three patterns span the whole space: exactly the identity, which the
    // diagonal clear would make 0; rounding leaves different triangles.
    {"the matrix made symmetric; the outer product transposed; the update of W in float",
     {"+-+", "--+", "---"},
     {{0x00000000, 0xB3000000, 0x33000000},
      {0xB3800000, 0x00000000, 0x00000000},
      {0xA7000000, 0x33000000, 0x00000000}}},
};

TEST_F(Store, ProjectionGivesTheExactBits) {
    for (const ProjectionCase& c : projection_cases) {
        SCOPED_TRACE(std::string("catches ") + c.catches);
        set_up(c.pictures);
        std::string expected = "\nStoring patterns: Using Projection-Recording\n";
        for (size_t i = 0; i < c.pictures.size(); i++)
            expected += "Storing vector P" + std::to_string(i + 1) + "...ok\n";
        EXPECT_EQ(captured([] { store_patterns(false); }), expected);
        expect_weights(c.weights);
        TearDown();
    }
}

// 23 units, 8 patterns: unit 0 always active, unit 1 inactive in the first
// four and active in the last four, the rest active. W[0][1] adds -1/23 four
// times and +1/23 four times; in the extended type the sum ends at
// -8.0984569e-10 (0xB05E9BD3). With 1/23 rounded to double it ends one bit
// away (0xB05E9BD4), with 1/23 rounded to float at +7.45e-9 (0x32000000).
TEST_F(Store, CorrelationKeepsTheQuotientExtendedUntilItIsAdded) {
    std::vector<std::string> pictures;
    for (char unit1 : std::string("----++++"))
        pictures.push_back(std::string("+") + unit1 + std::string(21, '+'));
    set_up(pictures);
    EXPECT_EQ(captured([] { store_patterns(true); }),
              "\nStoring patterns: Using Correlation-Recording\n........\n");
    EXPECT_EQ(hex(bits_of(network.weights[0][1])), "0xB05E9BD3");
    EXPECT_EQ(hex(bits_of(network.weights[1][22])), "0xB05E9BD3");
    EXPECT_EQ(hex(bits_of(network.weights[0][2])), "0x3EB21642");  // 8 x 1/23
    EXPECT_EQ(hex(bits_of(network.weights[21][22])), "0x3EB21642");
    for (int k = 0; k < network.units; k++)
        for (int l = 0; l < network.units; l++)
            EXPECT_EQ(bits_of(network.weights[k][l]), bits_of(network.weights[l][k]))
                << "W[" << k << "][" << l << "] differs from its mirror";
}

// Before the clear: 1/3 as a float (0x3EAAAAAB) among units 0 to 2, on their
// diagonal too, 1.0 at W[3][3], and exactly 0 in row and column 3 elsewhere.
TEST_F(Store, RecordProjectionOfTheWorkedExampleKeepsTheDiagonal) {
    set_up({"++++", "+++-", "++++"});
    zero_weights();
    EXPECT_EQ(captured([] { record_projection(); }),
              "\nStoring patterns: Using Projection-Recording\n"
              "Storing vector P1...ok\nStoring vector P2...ok\nStoring vector P3...FAILED\n");
    const uint32_t t = 0x3EAAAAAB;
    expect_weights({{t, t, t, 0}, {t, t, t, 0}, {t, t, t, 0}, {0, 0, 0, 0x3F800000}});
    EXPECT_EQ(hex(bits_of(pattern_table.records[0].squared_norm)), hex(bits_of(4.0f)));
    EXPECT_EQ(hex(bits_of(pattern_table.records[1].squared_norm)), hex(bits_of(3.0f)));
    EXPECT_EQ(hex(bits_of(pattern_table.records[2].squared_norm)), "0x00000000");
}

TEST_F(Store, StorePatternsOfTheWorkedExampleClearsTheDiagonal) {
    set_up({"++++", "+++-", "++++"});
    captured([] { store_patterns(false); });
    const uint32_t t = 0x3EAAAAAB;
    expect_weights({{0, t, t, 0}, {t, 0, t, 0}, {t, t, 0, 0}, {0, 0, 0, 0}});
}

// Every diagonal weight is +0.0 afterwards, the bias unit's included, though
// both rules leave all of them non-zero.
TEST_F(Store, DiagonalIsClearedForEveryUnit) {
    for (bool correlation : {false, true}) {
        SCOPED_TRACE(correlation ? "correlation" : "projection");
        for (int pass = 0; pass < 2; pass++) {
            set_up({"++-+", "+-+-", "-++-"}, true);
            if (pass == 0) {
                zero_weights();
                captured([correlation] { correlation ? record_correlation() : record_projection(); });
                for (int k = 0; k < network.units; k++)
                    EXPECT_NE(network.weights[k][k], 0.0f) << "unit " << k << " before the clear";
            } else {
                captured([correlation] { store_patterns(correlation); });
                for (int k = 0; k < network.units; k++)
                    EXPECT_EQ(hex(bits_of(network.weights[k][k])), "0x00000000") << "unit " << k;
            }
            TearDown();
        }
    }
}

// A pattern that fails adds nothing, and the patterns after it skip it: the
// worked example's table with its failing copy of the first pattern gives the
// bits of the table without it. (A copy after patterns not orthogonal to it
// seldom fails: its residual rarely comes out exactly 0.)
TEST_F(Store, FailedPatternLeavesTheMatrixUnchanged) {
    const std::vector<std::vector<std::string>> tables = {
        {"++++", "+++-", "+-+-"},
        {"++++", "+++-", "++++", "+-+-"},
    };
    std::vector<std::vector<std::vector<uint32_t>>> results;
    for (const auto& table : tables) {
        set_up(table);
        zero_weights();
        const std::string report = captured([] { record_projection(); });
        if (table.size() == 4) {
            EXPECT_EQ(report,
                      "\nStoring patterns: Using Projection-Recording\n"
                      "Storing vector P1...ok\nStoring vector P2...ok\n"
                      "Storing vector P3...FAILED\nStoring vector P4...ok\n");
            EXPECT_EQ(hex(bits_of(pattern_table.records[2].squared_norm)), "0x00000000");
        }
        results.push_back(weight_bits());
        TearDown();
    }
    EXPECT_EQ(results[0], results[1]);
}

TEST_F(Store, NoPatternsLeaveTheMatrixZero) {
    for (bool correlation : {false, true}) {
        set_up({});
        network.units = network.width = 3;
        const std::string report = captured([correlation] { store_patterns(correlation); });
        EXPECT_EQ(report, correlation ? "\nStoring patterns: Using Correlation-Recording\n\n"
                                      : "\nStoring patterns: Using Projection-Recording\n");
        expect_weights({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
        TearDown();
    }
}

}  // namespace
