// Storing patterns, bit for bit. The expected bits were worked out with exact
// rational arithmetic rounded at the points where storing rounds: every
// expression in the extended type, every stored value and every term of a
// running sum in float, sums in ascending index order. Each case below was
// chosen because a plausible wrong evaluation changes at least one of its
// weights; the comment above it names those evaluations.
#include "store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "captured_output.h"
#include "float_bits.h"
#include "matrix.h"
#include "network.h"
#include "pattern_file.h"

namespace {

// A one-row picture per pattern, written with '+' and '-', labelled P1, P2,
// ..., with the bias element after the picture elements when bias.
PatternTable table_of(const std::vector<std::string>& pictures, bool bias = false) {
    PatternTable table;
    table.capacity = 64;
    for (const std::string& picture : pictures) {
        Pattern pattern;
        for (char cell : picture)
            pattern.vector.push_back(cell == '+' ? 1.0f : -1.0f);
        if (bias)
            pattern.vector.push_back(1.0f);
        pattern.label = "P" + std::to_string(table.records.size() + 1);
        table.records.push_back(pattern);
    }
    return table;
}

Shape shape_of(const std::vector<std::string>& pictures, bool bias = false) {
    return row_shape(pictures.empty() ? 1 : static_cast<int>(pictures[0].size()), bias);
}

std::vector<std::vector<uint32_t>> weight_bits(const WeightMatrix& weights) {
    std::vector<std::vector<uint32_t>> rows;
    for (int k = 0; k < weights.units; k++) {
        rows.emplace_back();
        for (int l = 0; l < weights.units; l++)
            rows.back().push_back(bits_of(weight_row(weights, k)[l]));
    }
    return rows;
}

void expect_weights(const WeightMatrix& weights, const std::vector<std::vector<uint32_t>>& expected) {
    ASSERT_EQ(static_cast<size_t>(weights.units), expected.size());
    ASSERT_EQ(weights.values.size(), expected.size() * expected.size());
    for (int k = 0; k < weights.units; k++)
        for (int l = 0; l < weights.units; l++)
            EXPECT_EQ(hex(bits_of(weight_row(weights, k)[l])), hex(expected[k][l]))
                << "W[" << k << "][" << l << "]";
}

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

// The rows are shared among threads; their number changes no bit.
TEST(Store, ProjectionGivesTheExactBits) {
    for (const ProjectionCase& c : projection_cases)
        for (int workers : {1, 2, 7}) {
            SCOPED_TRACE(std::string("catches ") + c.catches + "; workers " + std::to_string(workers));
            const PatternTable table = table_of(c.pictures);
            std::string expected = "\nStoring patterns: Using Projection-Recording\n";
            for (size_t i = 0; i < c.pictures.size(); i++)
                expected += "Storing vector P" + std::to_string(i + 1) + "...ok\n";
            WeightMatrix weights;
            EXPECT_EQ(written([&](FILE* out) {
                          weights = store_patterns(table, shape_of(c.pictures), false, workers, out);
                      }),
                      expected);
            expect_weights(weights, c.weights);
        }
}

// 23 units, 8 patterns: unit 0 always active, unit 1 inactive in the first
// four and active in the last four, the rest active. W[0][1] adds -1/23 four
// times and +1/23 four times; in the extended type the sum ends at
// -8.0984569e-10 (0xB05E9BD3). With 1/23 rounded to double it ends one bit
// away (0xB05E9BD4), with 1/23 rounded to float at +7.45e-9 (0x32000000).
TEST(Store, CorrelationKeepsTheQuotientExtendedUntilItIsAdded) {
    std::vector<std::string> pictures;
    for (char unit1 : std::string("----++++"))
        pictures.push_back(std::string("+") + unit1 + std::string(21, '+'));
    const PatternTable table = table_of(pictures);
    WeightMatrix weights;
    EXPECT_EQ(written([&](FILE* out) { weights = store_patterns(table, shape_of(pictures), true, 1, out); }),
              "\nStoring patterns: Using Correlation-Recording\n........\n");
    ASSERT_EQ(weights.units, 23);
    EXPECT_EQ(hex(bits_of(weight_row(weights, 0)[1])), "0xB05E9BD3");
    EXPECT_EQ(hex(bits_of(weight_row(weights, 1)[22])), "0xB05E9BD3");
    EXPECT_EQ(hex(bits_of(weight_row(weights, 0)[2])), "0x3EB21642");  // 8 x 1/23
    EXPECT_EQ(hex(bits_of(weight_row(weights, 21)[22])), "0x3EB21642");
    for (int k = 0; k < weights.units; k++)
        for (int l = 0; l < weights.units; l++)
            EXPECT_EQ(bits_of(weight_row(weights, k)[l]), bits_of(weight_row(weights, l)[k]))
                << "W[" << k << "][" << l << "] differs from its mirror";
}

// Before the clear: 1/3 as a float (0x3EAAAAAB) among units 0 to 2, on their
// diagonal too, 1.0 at W[3][3], and exactly 0 in row and column 3 elsewhere.
TEST(Store, RecordProjectionOfTheWorkedExampleKeepsTheDiagonal) {
    const PatternTable table = table_of({"++++", "+++-", "++++"});
    WeightMatrix weights = zero_matrix(4);
    std::vector<float> norms;
    EXPECT_EQ(written([&](FILE* out) { norms = record_projection(weights, table, 1, out); }),
              "\nStoring patterns: Using Projection-Recording\n"
              "Storing vector P1...ok\nStoring vector P2...ok\nStoring vector P3...FAILED\n");
    const uint32_t t = 0x3EAAAAAB;
    expect_weights(weights, {{t, t, t, 0}, {t, t, t, 0}, {t, t, t, 0}, {0, 0, 0, 0x3F800000}});
    ASSERT_EQ(norms.size(), 3u);
    EXPECT_EQ(hex(bits_of(norms[0])), hex(bits_of(4.0f)));
    EXPECT_EQ(hex(bits_of(norms[1])), hex(bits_of(3.0f)));
    EXPECT_EQ(hex(bits_of(norms[2])), "0x00000000");
}

TEST(Store, StorePatternsOfTheWorkedExampleClearsTheDiagonal) {
    const std::vector<std::string> pictures = {"++++", "+++-", "++++"};
    const PatternTable table = table_of(pictures);
    WeightMatrix weights;
    written([&](FILE* out) { weights = store_patterns(table, shape_of(pictures), false, 1, out); });
    const uint32_t t = 0x3EAAAAAB;
    expect_weights(weights, {{0, t, t, 0}, {t, 0, t, 0}, {t, t, 0, 0}, {0, 0, 0, 0}});
}

// Every diagonal weight is +0.0 afterwards, the bias unit's included, though
// both rules leave all of them non-zero.
TEST(Store, DiagonalIsClearedForEveryUnit) {
    const std::vector<std::string> pictures = {"++-+", "+-+-", "-++-"};
    const PatternTable table = table_of(pictures, true);
    const Shape shape = shape_of(pictures, true);
    for (bool correlation : {false, true}) {
        SCOPED_TRACE(correlation ? "correlation" : "projection");
        WeightMatrix recorded = zero_matrix(shape.units);
        written([&](FILE* out) {
            if (correlation)
                record_correlation(recorded, table, 1, out);
            else
                record_projection(recorded, table, 1, out);
        });
        for (int k = 0; k < shape.units; k++)
            EXPECT_NE(weight_row(recorded, k)[k], 0.0f) << "unit " << k << " before the clear";
        WeightMatrix stored;
        written([&](FILE* out) { stored = store_patterns(table, shape, correlation, 1, out); });
        ASSERT_EQ(stored.units, shape.units);
        for (int k = 0; k < shape.units; k++)
            EXPECT_EQ(hex(bits_of(weight_row(stored, k)[k])), "0x00000000") << "unit " << k;
    }
}

// A pattern that fails adds nothing, and the patterns after it skip it: the
// worked example's table with its failing copy of the first pattern gives the
// bits of the table without it. (A copy after patterns not orthogonal to it
// seldom fails: its residual rarely comes out exactly 0.)
TEST(Store, FailedPatternLeavesTheMatrixUnchanged) {
    const std::vector<std::vector<std::string>> tables = {
        {"++++", "+++-", "+-+-"},
        {"++++", "+++-", "++++", "+-+-"},
    };
    std::vector<std::vector<std::vector<uint32_t>>> results;
    for (const auto& pictures : tables) {
        const PatternTable table = table_of(pictures);
        WeightMatrix weights = zero_matrix(4);
        std::vector<float> norms;
        const std::string report =
            written([&](FILE* out) { norms = record_projection(weights, table, 1, out); });
        if (pictures.size() == 4) {
            EXPECT_EQ(report,
                      "\nStoring patterns: Using Projection-Recording\n"
                      "Storing vector P1...ok\nStoring vector P2...ok\n"
                      "Storing vector P3...FAILED\nStoring vector P4...ok\n");
            ASSERT_EQ(norms.size(), 4u);
            EXPECT_EQ(hex(bits_of(norms[2])), "0x00000000");
        }
        results.push_back(weight_bits(weights));
    }
    EXPECT_EQ(results[0], results[1]);
}

TEST(Store, NoPatternsLeaveTheMatrixZero) {
    for (bool correlation : {false, true}) {
        const PatternTable table = table_of({});
        WeightMatrix weights;
        const std::string report =
            written([&](FILE* out) { weights = store_patterns(table, row_shape(3), correlation, 1, out); });
        EXPECT_EQ(report, correlation ? "\nStoring patterns: Using Correlation-Recording\n\n"
                                      : "\nStoring patterns: Using Projection-Recording\n");
        expect_weights(weights, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    }
}

}  // namespace

namespace {

// Random pictures of n cells, with copies, near copies and negations of
// earlier ones among them: residuals near zero, norms far apart.
std::vector<std::string> nearly_dependent_pictures(int n, int count, uint32_t seed) {
    uint32_t state = seed;
    auto next = [&state] { return state = state * 1664525u + 1013904223u; };
    std::vector<std::string> pictures;
    for (int i = 0; i < count; i++) {
        const uint32_t kind = i == 0 ? 0 : next() % 4;
        std::string picture;
        if (kind == 0) {
            for (int l = 0; l < n; l++)
                picture += (next() >> 16) & 1 ? '+' : '-';
        } else {
            picture = pictures[next() % pictures.size()];
            if (kind == 1)
                for (int flips = 0; flips < 3; flips++) {
                    char& cell = picture[next() % static_cast<uint32_t>(n)];
                    cell = cell == '+' ? '-' : '+';
                }
            if (kind == 3)
                for (char& cell : picture)
                    cell = cell == '+' ? '-' : '+';
        }
        pictures.push_back(picture);
    }
    return pictures;
}

// Large enough that the threads share the rows: the report, the squared
// norms and every weight are what one thread gives.
TEST(Store, ThreadsChangeNoBitOfProjection) {
    const std::vector<std::string> pictures = nearly_dependent_pictures(2000, 64, 7);
    const PatternTable table = table_of(pictures);
    std::string first_report;
    std::vector<float> first_norms;
    std::vector<std::vector<uint32_t>> first_bits;
    for (int workers : {1, 3, 7}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        WeightMatrix weights = zero_matrix(2000);
        std::vector<float> norms;
        const std::string report =
            written([&](FILE* out) { norms = record_projection(weights, table, workers, out); });
        if (workers == 1) {
            first_report = report;
            first_norms = norms;
            first_bits = weight_bits(weights);
            EXPECT_NE(report.find("FAILED"), std::string::npos);  // the copies and negations
            continue;
        }
        EXPECT_EQ(report, first_report);
        ASSERT_EQ(norms.size(), first_norms.size());
        for (size_t i = 0; i < norms.size(); i++)
            EXPECT_EQ(bits_of(norms[i]), bits_of(first_norms[i])) << "pattern " << i;
        EXPECT_TRUE(weight_bits(weights) == first_bits);
    }
}

}  // namespace
