// The fast weight text against printf's "%f\r\n", the defining form, and the
// fast weight parser against scan_decimal, bit for bit, on random floats and
// on the cases where a shortcut would show: exact ties at the sixth decimal,
// values next to half a millionth, huge and non-finite weights.
#include "kernels/weight_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "awkward_float.h"
#include "kernels/reference.h"
#include "text.h"

namespace {

// 512 characters hold the longest "%f" text of a float: -FLT_MAX takes a sign, 39 digits, the
// point, six decimals and "\r\n", 49 in all.
std::string printf_weight(float weight) {
    char text[512];
    snprintf(text, sizeof text, "%f\r\n", static_cast<double>(weight));
    return text;
}

// The string is built from the returned length, so the formatter need not end its text with a
// null.
std::string fast_weight(float weight) {
    char text[fast::weight_text_size];
    return std::string(text, fast::format_weight(weight, text));
}

std::string reference_weight(float weight) {
    char text[reference::weight_text_size];
    return std::string(text, reference::format_weight(weight, text));
}

TEST(FastFormatWeight, EqualsPrintfOnHardCases) {
    // 1/128 is exactly 0.0078125, halfway between two six-place texts: rounding ties to even gives
    // 0.007812, while 3/128 = 0.0234375 goes up to 0.023438. Always rounding halves up would fail
    // on the first.
    const float cases[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.25f, -0.0625f, 1.0f / 3, -1.0f / 3,
                           1.0f / 128, 3.0f / 128, 5.0f / 128, -7.0f / 128,  // exact ties at the sixth place
                           4.9999997e-7f, 5e-7f, 5.0000004e-7f, -5e-7f, 1.5e-6f, 2.5e-6f,
                           FLT_MIN, -FLT_MIN, FLT_TRUE_MIN, 1e7f, 4.5e9f, 4.5035996e9f, 9e9f, 1e10f,
                           FLT_MAX, -FLT_MAX, INFINITY, -INFINITY, NAN, 0.9999995f, 0.99999946f,
                           999999.94f, 16777215.0f};
    for (float weight : cases) {
        SCOPED_TRACE(::testing::Message() << "weight bits " << std::hex << std::bit_cast<uint32_t>(weight));
        EXPECT_EQ(fast_weight(weight), printf_weight(weight));
        EXPECT_EQ(reference_weight(weight), printf_weight(weight));
        // The callers' buffers hold just weight_text_size characters, so the longest text, line
        // end included, must fit.
        EXPECT_LE(printf_weight(weight).size(), fast::weight_text_size);
    }
}

TEST(FastFormatWeight, EqualsPrintfOnRandomFloats) {
    std::mt19937_64 random(1);
    for (int i = 0; i < 400000; i++) {
        float weight = awkward_float(random);
        ASSERT_EQ(fast_weight(weight), printf_weight(weight))
            << "weight bits " << std::hex << std::bit_cast<uint32_t>(weight);
    }
}

// Comparing bits tells -0.0 from 0.0, which == takes as equal, and lets identical NaNs match.
uint64_t double_bits(double x) {
    return std::bit_cast<uint64_t>(x);
}

TEST(FastParseWeight, EqualsScanDecimal) {
    // 16777217 is 2^24 + 1, which a detour through float would turn into 16777216; 1e39 is beyond
    // float's range but not double's.
    const char* cases[] = {"0.333333", "-0.333333", "0.000000", "-0.000000", "1", "-1", "+2.5",
                           ".5", "5.", "-.5", ".", "-", "+", "", "abc", "1e3", "1E-3", "1e", "1e+",
                           "2.5e-3x", "0x10", "inf", "-nan", "123456789012345", "1234567890123456",
                           "0.00000000000001", "000000000000000001.5", "9999999999.999999",
                           "12345678.901234", "0.1 text", "7,5", "16777217", "3.4028235e38", "1e39",
                           "0.1234567890123456789"};
    for (const char* text : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << text << '"');
        EXPECT_EQ(double_bits(fast::parse_weight(text)), double_bits(scan_decimal(text)));
        EXPECT_EQ(double_bits(reference::parse_weight(text)), double_bits(scan_decimal(text)));
    }
}

TEST(FastParseWeight, EqualsScanDecimalOnWrittenWeights) {
    std::mt19937_64 random(2);
    for (int i = 0; i < 200000; i++) {
        // One more than the formatter's size, for the null the parsers need.
        char text[fast::weight_text_size + 1];
        const float weight = awkward_float(random);
        if (!std::isfinite(weight))
            continue;
        // The call writes the text first and its length then places the null: 0.25 gives
        // "0.250000\r\n", so the null lands at index 10.
        text[fast::format_weight(weight, text)] = '\0';
        // The weight itself is no yardstick, since six decimals lose digits: 1e-7 is written as
        // 0.000000.
        ASSERT_EQ(double_bits(fast::parse_weight(text)), double_bits(scan_decimal(text))) << text;
    }
}

}  // namespace
