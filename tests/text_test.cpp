// The blanks and number scanners of the data files: is_blank, scan_integers
// that reads header integers like "%i", scan_decimal the weight values.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "text.h"

namespace {

// The six blanks of the C locale, and no other byte of the 256.
TEST(IsBlank, KnowsTheSixBlanksAndNoOtherByte) {
    for (int byte = 0; byte < 256; byte++) {
        const char c = static_cast<char>(byte);
        const bool blank = byte == ' ' || (byte >= '\t' && byte <= '\r');
        EXPECT_EQ(is_blank(c), blank) << "byte " << byte;
    }
}

struct IntegerCase {
    const char* text;
    int count;                      // integers asked for
    std::vector<long long> values;  // those converted, in order
};

const IntegerCase integer_cases[] = {
    {"5 3", 2, {5, 3}},
    {"5 3 word", 2, {5, 3}},
    {"5 3 7", 2, {5, 3}},
    {"5", 2, {5}},
    {"5,3", 2, {5}},
    {"", 2, {}},
    {"   ", 2, {}},
    {"word 5", 2, {}},
    // signs
    {"+5 -3", 2, {5, -3}},
    {"-0 +0", 2, {0, 0}},
    {"- 5", 1, {}},
    {"+ 5", 1, {}},
    {"+-5", 1, {}},
    {"--5", 1, {}},
    {"-x", 1, {}},
    // hexadecimal after 0x or 0X, either case of digit
    {"0x10 0X1f", 2, {16, 31}},
    {"0xAbC -0x10", 2, {0xABC, -16}},
    {"0x1g 2", 2, {1}},
    // "0x" without a hex digit is the octal 0, ending before the x
    {"0x", 1, {0}},
    {"0xg", 1, {0}},
    {"0x 5", 2, {0}},
    // octal after a leading 0, ending at the digits 8 and 9
    {"010 017", 2, {8, 15}},
    {"08", 2, {0, 8}},
    {"1 09", 3, {1, 0, 9}},
    {"0", 1, {0}},
    {"00", 1, {0}},
    // blank runs between the numbers: any of the six blanks, or none at all
    {" \t\v\f\r\n7 \t\v\f\r\n8", 2, {7, 8}},
    {"2+1", 2, {2, 1}},
    {"1-1", 2, {1, -1}},
    {"0x10x2", 2, {0x10}},
    // values beyond 16 and 32 bits are kept, not wrapped
    {"65537 -65537", 2, {65537, -65537}},
    {"4294967296", 1, {4294967296LL}},
    {"9223372036854775807", 1, {LLONG_MAX}},
    // magnitudes beyond 64 bits saturate
    {"9223372036854775808", 1, {LLONG_MAX}},
    {"99999999999999999999999999 3", 2, {LLONG_MAX, 3}},
    {"0xFFFFFFFFFFFFFFFFFFFF", 1, {LLONG_MAX}},
    {"0777777777777777777777777", 1, {LLONG_MAX}},
};

TEST(ScanIntegers, ConvertsLikePercentI) {
    for (const IntegerCase& c : integer_cases) {
        long long values[4] = {-111, -111, -111, -111};
        int converted = scan_integers(c.text, c.count, values);
        ASSERT_EQ(converted, static_cast<int>(c.values.size())) << "text \"" << c.text << '"';
        for (size_t i = 0; i < c.values.size(); i++)
            EXPECT_EQ(values[i], c.values[i]) << "text \"" << c.text << "\", integer " << i;
    }
}

TEST(ScanIntegers, LeavesUnconvertedValuesAlone) {
    long long values[2] = {-111, -111};
    EXPECT_EQ(scan_integers("5 x", 2, values), 1);
    EXPECT_EQ(values[0], 5);
    EXPECT_EQ(values[1], -111);
}

// A negative number saturates at the lowest long long; the lowest value itself
// is exactly representable and must come back unchanged.
TEST(ScanIntegers, SaturatesNegativeNumbersAtTheLowestValue) {
    long long values[1];
    ASSERT_EQ(scan_integers("-9223372036854775808", 1, values), 1);
    EXPECT_EQ(values[0], LLONG_MIN);
    ASSERT_EQ(scan_integers("-99999999999999999999", 1, values), 1);
    EXPECT_EQ(values[0], LLONG_MIN);
    ASSERT_EQ(scan_integers("-9223372036854775807", 1, values), 1);
    EXPECT_EQ(values[0], -LLONG_MAX);
}

struct DecimalCase {
    const char* text;
    double value;
};

const double infinity = std::numeric_limits<double>::infinity();

const DecimalCase decimal_cases[] = {
    {"0", 0.0},
    {"1.5", 1.5},
    {"-2", -2.0},
    {"+3", 3.0},
    {".5", 0.5},
    {"5.", 5.0},
    {"-.5e-3", -.5e-3},
    {"2E3", 2000.0},
    {"2e+3", 2000.0},
    {"0.333333", 0.333333},
    {"-0.500000", -0.5},
    // the longest decimal prefix: the rest of the text is ignored
    {"12abc", 12.0},
    {"1.5.5", 1.5},
    {"1e5x", 1e5},
    {"1.25 2", 1.25},
    // an exponent without digits is no exponent: only the mantissa counts
    {"1e", 1.0},
    {"1e+", 1.0},
    {"1e-", 1.0},
    {"1.5E-x", 1.5},
    // no infinities, NaNs or hexadecimal forms
    {"inf", 0.0},
    {"-inf", 0.0},
    {"infinity", 0.0},
    {"nan", 0.0},
    {"NAN(1)", 0.0},
    {"0x10", 0.0},
    {"0x1p3", 0.0},
    {"-0x1.8p1", 0.0},
    // no number at all
    {"", 0.0},
    {"abc", 0.0},
    {".", 0.0},
    {"-", 0.0},
    {"+.", 0.0},
    {"-.e5", 0.0},
    {"e5", 0.0},
    // correctly rounded, also with many digits
    {"0.1000000000000000055511151231257827", 0.1},
    {"3.40282346638528859811704183484516925440e+38", 3.40282346638528859811704183484516925440e+38},
    // huge and tiny values
    {"1e400", infinity},
    {"-1e400", -infinity},
    {"1e-400", 0.0},
    {"1e-320", 1e-320},
    {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
    {"1.7976931348623157e308", std::numeric_limits<double>::max()},
};

TEST(ScanDecimal, ConvertsTheLongestDecimalPrefix) {
    for (const DecimalCase& c : decimal_cases)
        EXPECT_EQ(scan_decimal(c.text), c.value) << "text \"" << c.text << '"';
}

TEST(ScanDecimal, ConvertsALongLineOfDigits) {
    std::string digits = "1." + std::string(2000, '0') + "1";
    EXPECT_EQ(scan_decimal(digits.c_str()), 1.0);
    std::string big = std::string(400, '9');
    EXPECT_EQ(scan_decimal(big.c_str()), infinity);
}

}  // namespace
