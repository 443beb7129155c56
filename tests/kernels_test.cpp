// The fast kernels against the plain forms they replace, bit for bit, on
// random inputs and on the cases where a shortcut would show: rounding ties,
// cancellation to zero, signed zeros, tiny and huge magnitudes.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "files.h"
#include "kernels/kernels.h"
#include "network.h"
#include "test_network.h"

namespace {

uint32_t bits(float x) {
    return std::bit_cast<uint32_t>(x);
}

// The one NaN that storing can make (infinity minus infinity); NaNs with
// other payloads never arise, and x87 and SSE pass those on differently.
const float default_nan = std::bit_cast<float>(0xFFC00000u);

// Floats of every kind: random bit patterns, small integers and their
// fractions, values next to powers of two, subnormals and zeros.
float awkward_float(std::mt19937_64& random) {
    switch (random() % 8) {
    case 0: {
        const float x = std::bit_cast<float>(static_cast<uint32_t>(random()));
        return std::isnan(x) ? default_nan : x;
    }
    case 1:
        return static_cast<float>(static_cast<int>(random() % 2001) - 1000) / 128.0f;
    case 2:
        return std::ldexp(1.0f, static_cast<int>(random() % 60) - 30) * ((random() & 1) ? 1.0f : -1.0f);
    case 3:
        return std::nextafter(std::ldexp(1.0f, static_cast<int>(random() % 40) - 20), 0.0f);
    case 4:
        return std::bit_cast<float>(static_cast<uint32_t>(random() % 0x800000 | (random() & 1) << 31));
    case 5:
        return (random() & 1) ? 0.0f : -0.0f;
    default:
        return std::uniform_real_distribution<float>(-2.0f, 2.0f)(random);
    }
}

std::string printf_weight(float weight) {
    char text[512];
    snprintf(text, sizeof text, "%f\r\n", static_cast<double>(weight));
    return text;
}

std::string fast_weight(float weight) {
    char text[weight_text_size];
    return std::string(text, format_weight(weight, text));
}

TEST(FormatWeight, EqualsPrintfOnHardCases) {
    const float cases[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.25f, -0.0625f, 1.0f / 3, -1.0f / 3,
                           1.0f / 128, 3.0f / 128, 5.0f / 128, -7.0f / 128,  // exact ties at the sixth place
                           4.9999997e-7f, 5e-7f, 5.0000004e-7f, -5e-7f, 1.5e-6f, 2.5e-6f,
                           FLT_MIN, -FLT_MIN, FLT_TRUE_MIN, 1e7f, 4.5e9f, 4.5035996e9f, 9e9f, 1e10f,
                           FLT_MAX, -FLT_MAX, INFINITY, -INFINITY, NAN, 0.9999995f, 0.99999946f,
                           999999.94f, 16777215.0f};
    for (float weight : cases)
        EXPECT_EQ(fast_weight(weight), printf_weight(weight)) << "weight bits " << std::hex << bits(weight);
}

TEST(FormatWeight, EqualsPrintfOnRandomFloats) {
    std::mt19937_64 random(1);
    for (int i = 0; i < 400000; i++) {
        float weight = awkward_float(random);
        ASSERT_EQ(fast_weight(weight), printf_weight(weight)) << "weight bits " << std::hex << bits(weight);
    }
}

TEST(ScanDecimalFast, EqualsScanDecimal) {
    const char* cases[] = {"0.333333", "-0.333333", "0.000000", "-0.000000", "1", "-1", "+2.5",
                           ".5", "5.", "-.5", ".", "-", "+", "", "abc", "1e3", "1E-3", "1e", "1e+",
                           "2.5e-3x", "0x10", "inf", "-nan", "123456789012345", "1234567890123456",
                           "0.00000000000001", "000000000000000001.5", "9999999999.999999",
                           "12345678.901234", "0.1 text", "7,5", "16777217", "3.4028235e38", "1e39",
                           "0.1234567890123456789"};
    for (const char* text : cases) {
        double fast = scan_decimal_fast(text), plain = scan_decimal(text);
        EXPECT_EQ(std::bit_cast<uint64_t>(fast), std::bit_cast<uint64_t>(plain)) << '"' << text << '"';
    }
}

TEST(ScanDecimalFast, EqualsScanDecimalOnWrittenWeights) {
    std::mt19937_64 random(2);
    for (int i = 0; i < 200000; i++) {
        char text[64];
        const float weight = awkward_float(random);
        if (!std::isfinite(weight))
            continue;
        format_weight(weight, text);
        ASSERT_EQ(std::bit_cast<uint64_t>(scan_decimal_fast(text)), std::bit_cast<uint64_t>(scan_decimal(text)))
            << text;
    }
}

using MatrixFixture = TestNetwork;

std::vector<float> random_signs(std::mt19937_64& random, int n) {
    std::vector<float> p(static_cast<size_t>(n));
    for (float& x : p)
        x = (random() & 1) ? 1.0f : -1.0f;
    return p;
}

// Correlation adds +-1/units again and again: the running values walk
// through every rounding of the extended sum, ties and exact zeros included.
TEST(SignedConstantRow, EqualsOuterRowOverManyPatterns) {
    std::mt19937_64 random(3);
    for (int n : {1, 3, 4, 25, 64, 100, 4096, 16383}) {
        std::vector<float> fast(static_cast<size_t>(n), 0.0f), plain(fast);
        const Extended t = Extended(1) / Extended(n);
        const int patterns = n > 1000 ? 40 : 300;
        for (int i = 0; i < patterns; i++) {
            const std::vector<float> p = random_signs(random, n);
            const float sign = p[static_cast<size_t>(random() % static_cast<uint64_t>(n))];
            add_signed_constant_row(fast.data(), p.data(), sign, t, n);
            add_outer_row(plain.data(), p.data(), sign, static_cast<float>(n), n);
        }
        for (int k = 0; k < n; k++)
            ASSERT_EQ(bits(fast[static_cast<size_t>(k)]), bits(plain[static_cast<size_t>(k)])) << n << " units";
    }
}

TEST(SignedConstantRow, EqualsOuterRowOnAwkwardWeights) {
    std::mt19937_64 random(4);
    const int n = 1000;
    for (int round = 0; round < 200; round++) {
        std::vector<float> fast(static_cast<size_t>(n));
        for (float& w : fast)
            w = awkward_float(random);
        std::vector<float> plain(fast);
        const std::vector<float> p = random_signs(random, n);
        const int units = static_cast<int>(random() % 16383) + 1;
        add_signed_constant_row(fast.data(), p.data(), -1.0f, Extended(1) / Extended(units), n);
        add_outer_row(plain.data(), p.data(), -1.0f, static_cast<float>(units), n);
        for (int k = 0; k < n; k++)
            ASSERT_EQ(bits(fast[static_cast<size_t>(k)]), bits(plain[static_cast<size_t>(k)]))
                << "weight " << k << " with " << units << " units";
    }
}

TEST_F(MatrixFixture, SignedRowSumsEqualPlainSums) {
    std::mt19937_64 random(5);
    for (int n : {1, 7, 8, 9, 33, 200}) {
        set_network(n);
        for (int round = 0; round < 50; round++) {
            for (auto& row : rows)
                for (float& w : row)
                    w = awkward_float(random);
            // A row that cancels to exactly zero, and one that overflows.
            if (n >= 2) {
                rows[0][0] = 0.5f, rows[0][1] = 0.5f;
                for (int l = 2; l < n; l++)
                    rows[0][static_cast<size_t>(l)] = 0.0f;
                rows[static_cast<size_t>(n - 1)][0] = FLT_MAX;
                rows[static_cast<size_t>(n - 1)][1] = -FLT_MAX;
            }
            std::vector<float> p = random_signs(random, n);
            if (n >= 2)
                p[0] = 1.0f, p[1] = -1.0f;
            std::vector<float> sums(static_cast<size_t>(n));
            signed_row_sums(row_pointers.data(), p.data(), n, n, sums.data());
            for (int k = 0; k < n; k++) {
                const float plain = signed_row_sum_plain(row_pointers[static_cast<size_t>(k)], p.data(), n);
                ASSERT_EQ(bits(sums[static_cast<size_t>(k)]), bits(plain)) << "row " << k << " of " << n;
            }
        }
    }
}

TEST_F(MatrixFixture, EnergySumAndColumnFieldEqualPlainForms) {
    std::mt19937_64 random(6);
    for (int n : {1, 2, 5, 40}) {
        set_network(n);
        for (int round = 0; round < 100; round++) {
            for (auto& row : rows)
                for (float& w : row)
                    w = awkward_float(random);
            for (int16_t& s : states)
                s = (random() & 1) ? 1 : -1;
            for (int m : {n, n - 1}) {
                const float fast = energy_sum(m), plain = energy_sum_plain(m);
                ASSERT_EQ(bits(fast), bits(plain)) << n << " units, " << m << " in the sum";
            }
            for (int u = 0; u < n; u++) {
                const float fast = column_field(u), plain = local_field(u);
                ASSERT_EQ(bits(fast), bits(plain)) << "unit " << u;
            }
        }
    }
}

int16_t plain_next_state(int u) {
    const float h = local_field(u);
    return h > 0.0f ? 1 : h < 0.0f ? -1 : network.state[u];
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
        return std::ldexp(static_cast<float>(static_cast<int>(random() % 3) - 1), static_cast<int>(random() % 48) - 24);
    case 3:  // +-1 and terms just below a float's resolution: fields that
             // float arithmetic rounds to zero or to the wrong sign
        return (random() & 1) ? ((random() & 1) ? 1.0f : -1.0f)
                              : std::ldexp((random() & 1) ? 1.0f : -1.0f, -24 - static_cast<int>(random() % 3));
    default:  // anything, huge and subnormal included
        return awkward_float(random);
    }
}

TEST_F(MatrixFixture, TrackedStatesFollowTheExactFields) {
    std::mt19937_64 random(7);
    for (int n : {1, 2, 3, 17, 64}) {
        set_network(n);
        for (int kind = 0; kind < 5; kind++)
            for (int round = 0; round < 40; round++) {
                for (auto& row : rows)
                    for (float& w : row)
                        w = field_weight(random, kind);
                for (int16_t& s : states)
                    s = (random() & 1) ? 1 : -1;
                start_field_tracker();
                for (int step = 0; step < 3 * n; step++) {
                    for (int u = 0; u < n; u++)
                        ASSERT_EQ(tracked_next_state(u), plain_next_state(u))
                            << "unit " << u << ", kind " << kind << ", step " << step;
                    if (random() % 8 == 0) {
                        for (int16_t& s : states)
                            s = static_cast<int16_t>(-s);
                        track_inversion();
                    } else {
                        const int v = static_cast<int>(random() % static_cast<uint64_t>(n));
                        states[static_cast<size_t>(v)] = static_cast<int16_t>(-states[static_cast<size_t>(v)]);
                        track_unit_change(v);
                    }
                }
            }
    }
}

// A field that is exactly zero in float arithmetic but not in exact
// arithmetic: 1 + 2^-30 rounds to 1, and the -1 that follows cancels it. The
// unit keeps its state, as the plain sum says, whichever state it has.
TEST_F(MatrixFixture, TrackerDefersToTheFloatSumNearZero) {
    set_network(4);
    rows[0][3] = 1.0f;
    rows[1][3] = std::ldexp(1.0f, -30);
    rows[2][3] = -1.0f;
    states = {1, 1, 1, -1};
    network.state = states.data();
    ASSERT_EQ(bits(local_field(3)), bits(0.0f));
    start_field_tracker();
    EXPECT_EQ(tracked_next_state(3), -1);
    states[3] = 1;
    track_unit_change(3);
    EXPECT_EQ(tracked_next_state(3), 1);
}

}  // namespace
