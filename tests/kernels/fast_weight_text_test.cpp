// The fast weight text against printf's "%f\r\n", the defining form, and the
// fast weight parser against scan_decimal, bit for bit, on random floats and
// on the cases where a shortcut would show: exact ties at the sixth decimal,
// values next to half a millionth, huge and non-finite weights. The fast
// scanner of weight lines against the defining piece-by-piece form on byte
// soups that hold every kind of line the data line rules know.
#include "kernels/fast_weight_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "awkward_float.h"
#include "kernels/reference.h"
#include "text.h"

namespace {

// What "%f\r\n" writes, every NaN written as the negative one x86 makes:
// "-nan" on every machine.
std::string printf_weight(float weight) {
    char text[512];
    snprintf(text, sizeof text, "%f\r\n", std::isnan(weight) ? -std::fabs(double(weight)) : double(weight));
    return text;
}

std::string fast_weight(float weight) {
    char text[fast::weight_text_size];
    return std::string(text, fast::format_weight(weight, text));
}

std::string reference_weight(float weight) {
    char text[reference::weight_text_size];
    return std::string(text, reference::format_weight(weight, text));
}

TEST(FastFormatWeight, EqualsPrintfOnHardCases) {
    const float cases[] = {
        0.0f,          -0.0f,        1.0f,          -1.0f,      0.25f,        -0.0625f, 1.0f / 3,
        -1.0f / 3,     1.0f / 128,   3.0f / 128,    5.0f / 128, -7.0f / 128,  // exact ties at the sixth place
        4.9999997e-7f, 5e-7f,        5.0000004e-7f, -5e-7f,     1.5e-6f,      2.5e-6f,  FLT_MIN,
        -FLT_MIN,      FLT_TRUE_MIN, 1e7f,          4.5e9f,     4.5035996e9f, 9e9f,     1e10f,
        FLT_MAX,       -FLT_MAX,     INFINITY,      -INFINITY,  NAN,          -NAN,     0.9999995f,
        0.99999946f,   999999.94f,   16777215.0f};
    for (float weight : cases) {
        SCOPED_TRACE(::testing::Message() << "weight bits " << std::hex << std::bit_cast<uint32_t>(weight));
        EXPECT_EQ(fast_weight(weight), printf_weight(weight));
        EXPECT_EQ(reference_weight(weight), printf_weight(weight));
        EXPECT_LE(printf_weight(weight).size(), fast::weight_text_size);
    }
    EXPECT_EQ(fast_weight(NAN), "-nan\r\n");
    EXPECT_EQ(reference_weight(NAN), "-nan\r\n");
}

TEST(FastFormatWeight, EqualsPrintfOnRandomFloats) {
    std::mt19937_64 random(1);
    for (int i = 0; i < 400000; i++) {
        float weight = awkward_float(random);
        ASSERT_EQ(fast_weight(weight), printf_weight(weight))
            << "weight bits " << std::hex << std::bit_cast<uint32_t>(weight);
    }
}

uint64_t double_bits(double x) {
    return std::bit_cast<uint64_t>(x);
}

TEST(FastParseWeight, EqualsScanDecimal) {
    const char* cases[] = {"0.333333",
                           "-0.333333",
                           "0.000000",
                           "-0.000000",
                           "1",
                           "-1",
                           "+2.5",
                           ".5",
                           "5.",
                           "-.5",
                           ".",
                           "-",
                           "+",
                           "",
                           "abc",
                           "1e3",
                           "1E-3",
                           "1e",
                           "1e+",
                           "2.5e-3x",
                           "0x10",
                           "inf",
                           "-nan",
                           "123456789012345",
                           "1234567890123456",
                           "0.00000000000001",
                           "000000000000000001.5",
                           "9999999999.999999",
                           "12345678.901234",
                           "0.1 text",
                           "7,5",
                           "16777217",
                           "3.4028235e38",
                           "1e39",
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
        char text[fast::weight_text_size + 1];
        const float weight = awkward_float(random);
        if (!std::isfinite(weight))
            continue;
        text[fast::format_weight(weight, text)] = '\0';
        ASSERT_EQ(double_bits(fast::parse_weight(text)), double_bits(scan_decimal(text))) << text;
    }
}

TEST(FastFormatWeights, EqualsOneLineAtATime) {
    std::mt19937_64 random(3);
    std::vector<float> weights(5000);
    for (float& weight : weights)
        weight = awkward_float(random);
    std::string lines;
    for (float weight : weights)
        lines += printf_weight(weight);
    for (size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{77}, weights.size()}) {
        std::vector<char> text(count * fast::weight_text_size);
        const size_t length = fast::format_weights(weights.data(), count, text.data());
        std::string expected;
        for (size_t k = 0; k < count; k++)
            expected += printf_weight(weights[k]);
        ASSERT_EQ(std::string(text.data(), length), expected) << count << " weights";
        ASSERT_EQ(reference::format_weights(weights.data(), count, text.data()), length);
        ASSERT_EQ(std::string(text.data(), length), expected) << count << " weights";
    }
}

// A line of a weight file of any kind the data line rules tell apart.
std::string soup_line(std::mt19937_64& random) {
    // clang-format off
    static const char* const forms[] = {
        "0.250000", "-0.062500", "+.5e-3", "1e", "1E+", "00012", "0x10", "1234567890123456789",
        ".000001", "-", ".", "e5", "abc", "0.5 hello", "3e2x", "1e39", "-1e400", "3.4028235e38",
        "3.4028236e38", "1e-50", "#", "# comment 1.5", "", "7,5", ("\xA0" "1"), "9999999999.999999",
        "123456789012345", "0.1234567890123456789", "-0.000000", "0.000000", "999999999.999999",
        "123456789.123456", "1234567890.123456", "0.12345", "0.1234567", "-7.000001", "1.00000x",
        "1./23456", "1.:23456", "-.123456", "00.000001",
        // just above a float midpoint, where a sum of 16 digits in double would round to it
        "9007200768.000001", "-9007200768.000001", "16777217.000001", "4294967424.000001",
        "999999999.000000", "0999999999.000000", "-0.0000005", "0.0000005", "1.000000\xA0"};
    // clang-format on
    static const char* const blanks[] = {"", " ", "\t", "  \t ", "\v", "\f", "\r", "\r\r"};
    std::string line;
    switch (random() % 12) {
    case 10: {  // a written weight with blanks that bring the line to a piece's length
        char text[64];
        snprintf(text, sizeof text, "%f", static_cast<double>(awkward_float(random)));
        const size_t length = 2044 + random() % 6 + (random() % 4 == 0 ? 2047 : 0);
        const std::string number = text;
        const size_t pad = length > number.size() ? length - number.size() : 0;
        line = random() % 2 ? std::string(pad, ' ') + number : number + std::string(pad, '\t');
        if (random() % 3 == 0)
            line.insert(random() % (line.size() + 1), "\r");
        break;
    }
    case 11: {  // bytes of the data line rules right after a written weight
        static const std::string after[] = {std::string("\0", 1), "\x1A", "\r", "\r\r", " #", "#", "\x1A\n"};
        char text[64];
        snprintf(text, sizeof text, "%f", static_cast<double>(awkward_float(random)));
        line = text + after[random() % 7];
        break;
    }
    case 0: {  // long: pieces of 2,047 bytes around the number
        const size_t pad = 2040 + random() % 16 + (random() % 3) * 2047;
        line =
            random() % 2 ? std::string(pad, ' ') + "0.5" : "0.5" + std::string(pad, random() % 2 ? ' ' : '7');
        break;
    }
    case 1: {  // bytes that end the text or the file, carriage returns inside
        // clang-format off
        static const std::string odd[] = {std::string("0.2\0" "5", 5), std::string("\0" "0.5", 4),
                                          "0.5\r7", "1\x1A" "2", "\x1A", "\r0.5\r"};
        // clang-format on
        line = odd[random() % 6];
        break;
    }
    default: {
        char text[64];
        if (random() % 3 == 0) {
            snprintf(text, sizeof text, "%f", static_cast<double>(awkward_float(random)));
            line = text;
        } else {
            line = forms[random() % (sizeof forms / sizeof *forms)];
        }
        if (random() % 2)  // else exactly as the writer writes it
            line = blanks[random() % 8] + line + blanks[random() % 8];
    }
    }
    return line + (random() % 4 ? "\r\n" : "\n");
}

// text[length] is read, and may be any byte but a digit, a sign or a point
// (within a chunk it is the first byte of the next part).
void expect_same_lines(const std::string& text, char after = '\0') {
    const size_t room = text.size() / 2 + 1;
    std::vector<float> fast_weights(room, -7.0f), reference_weights(room, -7.0f);
    const std::string bytes = text + after;
    const reference::WeightLines fast_found =
        fast::scan_weight_lines(bytes.data(), text.size(), fast_weights.data());
    const reference::WeightLines reference_found =
        reference::scan_weight_lines(bytes.data(), text.size(), reference_weights.data());
    ASSERT_EQ(fast_found.weights, reference_found.weights);
    ASSERT_EQ(fast_found.lines, reference_found.lines);
    ASSERT_EQ(fast_found.beyond_range, reference_found.beyond_range);
    ASSERT_EQ(fast_found.beyond_range_line, reference_found.beyond_range_line);
    ASSERT_EQ(fast_found.ended, reference_found.ended);
    ASSERT_LE(reference_found.weights, room);
    for (size_t k = 0; k < reference_found.weights; k++)
        ASSERT_EQ(std::bit_cast<uint32_t>(fast_weights[k]), std::bit_cast<uint32_t>(reference_weights[k]))
            << "weight " << k;
}

TEST(FastScanWeightLines, EqualsThePieceByPieceForm) {
    // Hand-made stretches: what each rule gives, then the same through the fast form.
    const struct {
        std::string text;
        size_t weights;
        long lines;
    } cases[] = {
        {"0.5\r\n-1\r\n", 2, 2},
        {"# c\n\n  \t\r\n1\n", 1, 4},
        {"0.5", 1, 1},       // the last line without a line feed
        {"0.5\r7\n", 1, 1},  // 0.57: the carriage return is dropped
        // clang-format off
        {std::string("0.2\0" "5\n", 6), 1, 1},               // the text ends at the NUL
        {"1\n\x1A" "2\n3\n", 1, 1},                          // SUB ends the file
        // clang-format on
        {std::string(2046, ' ') + "1\n", 1, 2},  // 2,047 bytes: a second piece holds the line feed
        {std::string(2045, ' ') + "1\n", 1, 1},
        {std::string(2045, ' ') + "1\r\n", 1, 1},  // the carriage return is not counted
        {"1" + std::string(2046, ' ') + "2\n", 2, 2},
        {std::string(3000, '\r') + "1\n", 1, 1},
        {std::string(2038, ' ') + "0.500000\r\n", 1, 1},  // a written line that fills a piece
        {std::string(2039, ' ') + "0.500000\r\n", 1, 2},  // the line feed in a piece of its own
        {std::string(2040, ' ') + "0.500000\r\n", 2, 2},  // 0.50000, then 0
        {std::string(2038, ' ') + "0.50\r0000\n", 1, 1},
        {"0.500000\r", 1, 1},  // the file ends behind a carriage return
        {"0.500000\x1A", 1, 1},
        {"0.500000\r\r\n0.25\n", 2, 2},
        {"9007200768.000001\n", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.text.size() << " bytes");
        std::vector<float> weights(c.text.size() / 2 + 1);
        const std::string bytes = c.text + '\0';
        const reference::WeightLines found =
            reference::scan_weight_lines(bytes.data(), c.text.size(), weights.data());
        EXPECT_EQ(found.weights, c.weights);
        EXPECT_EQ(found.lines, c.lines);
        expect_same_lines(c.text);
    }
    // Random stretches of every kind of line.
    std::mt19937_64 random(4);
    for (int i = 0; i < 3000; i++) {
        std::string text;
        for (int lines = static_cast<int>(random() % 40); lines > 0; lines--)
            text += soup_line(random);
        if (random() % 3 == 0 && !text.empty())
            text.resize(random() % text.size());  // ends anywhere, as a file may
        SCOPED_TRACE(::testing::Message() << "stretch " << i);
        static const char after[] = {'\0', '\n', '\r', ' ', '#', 'x', '\x1A'};
        expect_same_lines(text, after[random() % sizeof after]);
        if (HasFatalFailure())
            return;
    }
}

}  // namespace
