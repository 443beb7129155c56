// Gram-Schmidt over threads against the serial defining form, bit for bit,
// at 1, 2, 3 and 7 threads: random patterns, and nearly dependent ones
// (copies with a few cells flipped, repeats, negations), where the residuals
// are small and every rounding shows in the next coefficient.
#include "gram_schmidt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "float_bits.h"
#include "kernels/reference.h"
#include "numeric.h"

namespace {

using Vectors = std::vector<std::vector<float>>;

// The defining loops: each pattern in turn against every earlier one.
void serial_residuals(const Vectors& patterns, Vectors& residuals, std::vector<float>& norms) {
    const int n = static_cast<int>(patterns.empty() ? 0 : patterns[0].size());
    residuals.assign(patterns.size(), std::vector<float>(static_cast<size_t>(n)));
    norms.assign(patterns.size(), 0.0f);
    for (size_t i = 0; i < patterns.size(); i++) {
        residuals[i] = patterns[i];
        for (size_t j = 0; j < i; j++) {
            if (norms[j] == 0.0f)
                continue;
            const float dot = reference::signed_dot(patterns[i].data(), residuals[j].data(), n);
            const float c = extended_quotient(dot, norms[j]);
            reference::subtract_multiple(residuals[i].data(), residuals[j].data(), c, n);
        }
        norms[i] = reference::sum_of_squares(residuals[i].data(), n);
    }
}

// Patterns of n cells: random ones, and (unless random_only) the second the
// negation of the first, which is not stored, and from the fourth on often
// an earlier pattern with a few cells flipped, an exact repeat or a negation.
Vectors nearly_dependent(std::mt19937& random, int n, int count, bool random_only) {
    Vectors patterns;
    for (int i = 0; i < count; i++) {
        std::vector<float> p(static_cast<size_t>(n));
        for (float& cell : p)
            cell = random() & 1 ? 1.0f : -1.0f;
        const unsigned kind = random() % 6;
        if (!random_only && i >= 3 && kind < 4) {
            p = patterns[random() % patterns.size()];
            if (kind == 1)
                for (float& cell : p)
                    cell = -cell;
            for (unsigned flips = kind >= 2 ? 1 + random() % 3 : 0; flips > 0; flips--)
                p[random() % p.size()] *= -1.0f;
        }
        if (!random_only && i == 1)
            for (size_t l = 0; l < p.size(); l++)
                p[l] = -patterns[0][l];
        patterns.push_back(p);
    }
    return patterns;
}

struct Case {
    int n, count;
    bool random_only;
};

const Case cases[] = {
    {1, 5, false},    {7, 12, false},   {16, 20, false},  {33, 40, false},   {100, 60, true},
    {100, 60, false}, {257, 70, false}, {1000, 48, true}, {1000, 48, false}, {2050, 20, false},
};

TEST(GramSchmidt, ThreadsGiveTheSerialBits) {
    std::mt19937 random(7);
    for (const Case& c : cases) {
        const Vectors patterns = nearly_dependent(random, c.n, c.count, c.random_only);
        Vectors expected;
        std::vector<float> expected_norms;
        serial_residuals(patterns, expected, expected_norms);
        int failed = 0;
        for (float norm : expected_norms)
            failed += norm == 0.0f;
        EXPECT_EQ(failed > 0, !c.random_only) << "patterns not stored: " << failed;
        // all patterns at once, and the last two thirds continuing from the
        // first third's residuals (as a later store adds patterns)
        for (int threads : {1, 2, 3, 7})
            for (int first : {0, c.count / 3}) {
                SCOPED_TRACE(::testing::Message() << c.n << " units, " << c.count << " patterns from "
                                                  << first << ", " << threads << " threads");
                Vectors residuals(patterns.size(), std::vector<float>(static_cast<size_t>(c.n), -7.0f));
                std::vector<float> norms(patterns.size(), -1.0f);
                std::vector<const float*> vectors;
                std::vector<float*> rows;
                for (size_t i = 0; i < patterns.size(); i++) {
                    if (static_cast<int>(i) < first) {
                        residuals[i] = expected[i];
                        norms[i] = expected_norms[i];
                    } else {
                        vectors.push_back(patterns[i].data());
                    }
                    rows.push_back(residuals[i].data());
                }
                std::string events, expected_events;
                reduce_residuals(
                    vectors.data(), rows.data(), norms.data(), first, c.count, c.n, threads,
                    [&](int i) { events += "b" + std::to_string(i); },
                    [&](int i) {
                        events +=
                            "a" + std::to_string(i) + (norms[static_cast<size_t>(i)] == 0.0f ? "F" : "");
                    });
                for (int i = first; i < c.count; i++)
                    expected_events += "b" + std::to_string(i) + "a" + std::to_string(i) +
                                       (expected_norms[static_cast<size_t>(i)] == 0.0f ? "F" : "");
                EXPECT_EQ(events, expected_events);
                for (size_t i = 0; i < patterns.size(); i++) {
                    ASSERT_EQ(bits_of(norms[i]), bits_of(expected_norms[i])) << "pattern " << i;
                    for (size_t l = 0; l < residuals[i].size(); l++)
                        ASSERT_EQ(bits_of(residuals[i][l]), bits_of(expected[i][l]))
                            << "pattern " << i << ", element " << l;
                }
            }
    }
}

TEST(GramSchmidt, NoPatterns) {
    int calls = 0;
    reduce_residuals(
        nullptr, nullptr, nullptr, 0, 0, 10, 3, [&](int) { calls++; }, [&](int) { calls++; });
    EXPECT_EQ(calls, 0);
}

// A report that raises (a failed write, say) stops the work: the threads go
// home and the failure reaches the caller, at every thread count.
TEST(GramSchmidt, AFailingReportEndsTheTeam) {
    std::mt19937 random(9);
    const Vectors patterns = nearly_dependent(random, 300, 40, true);
    for (int threads : {1, 3, 7}) {
        Vectors residuals(patterns.size(), std::vector<float>(300));
        std::vector<const float*> vectors;
        std::vector<float*> rows;
        for (size_t i = 0; i < patterns.size(); i++) {
            vectors.push_back(patterns[i].data());
            rows.push_back(residuals[i].data());
        }
        std::vector<float> norms(patterns.size());
        int last = -1;
        EXPECT_THROW(reduce_residuals(
                         vectors.data(), rows.data(), norms.data(), 0, 40, 300, threads,
                         [&](int i) {
                             if (i == 21)
                                 throw std::runtime_error("report failed");
                         },
                         [&](int i) { last = i; }),
                     std::runtime_error);
        EXPECT_EQ(last, 20) << threads << " threads";
    }
}

}  // namespace
