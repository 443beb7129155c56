// The weight file: save_weights writes the upper triangle with "%f" and
// CR LF, load_weights reads it back into both triangles as the float nearest
// each printed value, and rejects headers no block could be sized from.
#include "weight_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fatal.h"
#include "float_bits.h"
#include "network.h"
#include "temp_dir.h"

namespace {

std::string hex_of(float value) {
    return hex(bits_of(value));
}

std::string percent_f(float value) {
    char text[64];
    snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return text;
}

// n x n weights, NaN throughout, and the shape of one row of n units.
WeightMatrix nan_matrix(int n) {
    return WeightMatrix{n, std::vector<float>(static_cast<size_t>(n) * static_cast<size_t>(n), std::nanf(""))};
}

Shape one_row(int n) {
    return Shape{static_cast<int16_t>(n), static_cast<int16_t>(n), 1, false};
}

// What save_weights reports on its output stream.
std::string save(const WeightMatrix& weights, const Shape& shape) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    save_weights(weights, shape, 1, out);
    fclose(out);
    std::string report(buffer, size);
    free(buffer);
    return report;
}

// Each test runs in a fresh temporary directory, where save_weights puts
// "_weights.hop".
class WeightFile : public ::testing::Test {
protected:
    TempDir directory;
    char* previous = nullptr;

    void SetUp() override {
        previous = getcwd(nullptr, 0);
        ASSERT_NE(previous, nullptr);
        directory = make_temp_dir();
        ASSERT_EQ(chdir(directory.path.c_str()), 0);
        set_program_name("engram");
    }

    void TearDown() override {
        EXPECT_EQ(chdir(previous), 0);
        free(previous);
        remove_temp_dir(directory);
    }

    static void write(const char* name, const std::string& text) {
        FILE* file = fopen(name, "wb");
        ASSERT_NE(file, nullptr);
        fwrite(text.data(), 1, text.size(), file);
        fclose(file);
    }
};

// The weights of the round trip: special values first, then random ones.
std::vector<float> test_weights(size_t count) {
    std::vector<float> w = {
        0.0f, -0.0f, 1.0f, -1.0f, 0.25f, -0.0625f, 1.0f / 3.0f, -1.0f / 3.0f,
        // below half a millionth: printed as 0 with the sign kept
        4.9e-7f, -4.9e-7f, 1e-30f, -1e-30f, FLT_MIN, -FLT_TRUE_MIN,
        // odd multiples of 1/128 are exact ties at the sixth decimal: to even
        1.0f / 128, 3.0f / 128, -5.0f / 128, 1001.0f / 128,
        std::nextafter(1.0f / 128, 1.0f), std::nextafter(3.0f / 128, 0.0f),
        // about half a millionth from a printed value
        0.0000005f, 0.1234565f, -2.5000005f,
        // large: more digits than a double holds exactly, and the float range
        1e7f, -1e7f, 16777215.0f, 123456792.0f, 3e38f, -3e38f, FLT_MAX, -FLT_MAX,
    };
    std::mt19937 generator(12345);
    std::uniform_int_distribution<int> exponent(-30, 40);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<uint32_t> any_bits;
    while (w.size() < count) {
        if (w.size() % 3 == 0) {
            // any finite float
            uint32_t bits = any_bits(generator);
            float value;
            memcpy(&value, &bits, sizeof value);
            if (std::isfinite(value))
                w.push_back(value);
        } else {
            w.push_back(std::ldexp(unit(generator), exponent(generator)));
        }
    }
    return w;
}

TEST_F(WeightFile, RoundTripGivesTheFloatNearestThePrintedText) {
    const int n = 150;  // 11325 weights, more than one block of rows and columns
    WeightMatrix saved = nan_matrix(n);
    const std::vector<float> weights = test_weights(static_cast<size_t>(n * (n + 1) / 2));
    size_t next = 0;
    for (int i = 0; i < n; i++)
        for (int j = i; j < n; j++)
            weight_row(saved, i)[j] = weights[next++];  // the lower triangle stays NaN

    EXPECT_EQ(save(saved, one_row(n)), "\nWeights saved in file \"_weights.hop\"\n");

    // The header, then one "%f" line per weight of the upper triangle, row by
    // row, every line ending in CR LF.
    const std::string text = read_file(weight_file_name);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "a line without CR LF at byte " << start;
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    ASSERT_EQ(lines.size(), static_cast<size_t>(n * (n + 1) / 2 + 1));
    EXPECT_EQ(lines[0], "150 150 1 0");
    for (size_t k = 1; k < lines.size(); k++)
        ASSERT_EQ(lines[k], percent_f(weights[k - 1])) << "line " << k + 1;
    EXPECT_EQ(lines[2], "-0.000000");  // -0.0
    EXPECT_EQ(lines[10], "-0.000000");  // -4.9e-7
    EXPECT_EQ(lines[15], "0.007812");  // 1/128
    EXPECT_EQ(lines[16], "0.023438");  // 3/128

    Shape shape{};
    const WeightMatrix loaded = load_weights(weight_file_name, shape, 1);
    EXPECT_EQ(shape.units, n);
    EXPECT_EQ(shape.width, n);
    EXPECT_EQ(shape.height, 1);
    EXPECT_FALSE(shape.no_mirror);
    ASSERT_EQ(loaded.units, n);
    ASSERT_EQ(loaded.values.size(), static_cast<size_t>(n) * static_cast<size_t>(n));
    next = 1;
    for (int i = 0; i < n; i++)
        for (int j = i; j < n; j++) {
            const float expected = static_cast<float>(strtod(lines[next++].c_str(), nullptr));
            ASSERT_EQ(hex_of(weight_row(loaded, i)[j]), hex_of(expected)) << "W[" << i << "][" << j << "]";
            ASSERT_EQ(hex_of(weight_row(loaded, j)[i]), hex_of(expected)) << "W[" << j << "][" << i << "]";
        }
    EXPECT_EQ(hex_of(weight_row(loaded, 0)[0]), "0x00000000");
    EXPECT_EQ(hex_of(weight_row(loaded, 0)[1]), "0x80000000");  // -0.0 keeps its sign
    EXPECT_NE(hex_of(weight_row(loaded, 0)[6]), hex_of(1.0f / 3.0f));  // 0.333333 is not 1/3
}

TEST_F(WeightFile, SaveWritesTheBiasFlagAndTheUpperTriangleOnly) {
    WeightMatrix weights = nan_matrix(3);
    const float w[3][3] = {{0.0f, 0.5f, -0.25f}, {7.0f, 0.0f, 1.0f / 3.0f}, {8.0f, 9.0f, 0.0f}};
    for (int k = 0; k < 3; k++)
        for (int l = 0; l < 3; l++)
            weight_row(weights, k)[l] = w[k][l];
    save(weights, Shape{3, 2, 1, true});
    EXPECT_EQ(read_file(weight_file_name),
              "3 2 1 1\r\n0.000000\r\n0.500000\r\n-0.250000\r\n0.000000\r\n0.333333\r\n0.000000\r\n");
}

TEST_F(WeightFile, SaveReplacesAnExistingFile) {
    write(weight_file_name, std::string(5000, 'x'));
    WeightMatrix weights = nan_matrix(1);
    weight_row(weights, 0)[0] = 0.0f;
    save(weights, one_row(1));
    EXPECT_EQ(read_file(weight_file_name), "1 1 1 0\r\n0.000000\r\n");
}

// The flag sets no-mirror mode when it is not 0, replacing what -m set.
TEST_F(WeightFile, HeaderFlagSetsNoMirrorMode) {
    const struct {
        const char* header;
        bool no_mirror;
    } cases[] = {
        {"4 2 2 0", false}, {"5 2 2 1", true}, {"5 2 2 2", true}, {"5 2 2 -1", true}, {"5 2 2 65536", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const int n = c.no_mirror ? 5 : 4;
        std::string text = std::string(c.header) + "\n";
        for (int k = 0; k < n * (n + 1) / 2; k++)
            text += std::to_string(k) + "\n";
        write("w.hop", text);
        Shape shape{};
        shape.no_mirror = !c.no_mirror;
        const WeightMatrix weights = load_weights("w.hop", shape, 1);
        EXPECT_EQ(shape.units, n);
        EXPECT_EQ(shape.width, 2);
        EXPECT_EQ(shape.height, 2);
        EXPECT_EQ(shape.no_mirror, c.no_mirror);
        ASSERT_EQ(weights.units, n);
        EXPECT_EQ(weight_row(weights, n - 1)[n - 1], static_cast<float>(n * (n + 1) / 2 - 1));
        EXPECT_EQ(weight_row(weights, n - 1)[0], static_cast<float>(n - 1));
    }
}

// Every header the other phases could not size their blocks from ends the
// run before a block is taken, naming the file and the header's line.
TEST_F(WeightFile, RejectsHeadersThatBreakTheNetworkInvariants) {
    const struct {
        const char* file;
        const char* message;
    } cases[] = {
        {"16384 128 128 0\n", "File \"w.hop\", line 1: units 16384 exceed the limit of 16383"},
        {"# units\n\n65537 1 1 0\n", "File \"w.hop\", line 3: units 65537 exceed the limit of 16383"},
        {"99999999999999999999 1 1 0\n",
         "File \"w.hop\", line 1: units 9223372036854775807 exceed the limit of 16383"},
        {"16383 1 1 0\n", "File \"w.hop\", line 1: units 16383 do not match width 1 and height 1"},
        {"5 2 2 0\n", "File \"w.hop\", line 1: units 5 do not match width 2 and height 2"},
        {"4 2 2 1\n",
         "File \"w.hop\", line 1: units 4 do not match width 2 and height 2 with the bias unit"},
        {"4 2 2 65536\n",
         "File \"w.hop\", line 1: units 4 do not match width 2 and height 2 with the bias unit"},
        {"0 0 5 0\n", "File \"w.hop\", line 1: units 0 do not match width 0 and height 5"},
        {"0 1 0 0\n", "File \"w.hop\", line 1: units 0 do not match width 1 and height 0"},
        {"4 -2 -2 0\n", "File \"w.hop\", line 1: units 4 do not match width -2 and height -2"},
        {"-1 -1 1 0\n", "File \"w.hop\", line 1: units -1 do not match width -1 and height 1"},
        {"1 65537 1 0\n", "File \"w.hop\", line 1: units 1 do not match width 65537 and height 1"},
        {"1 1 65537 0\n", "File \"w.hop\", line 1: units 1 do not match width 1 and height 65537"},
        {"0 65536 65536 0\n",
         "File \"w.hop\", line 1: units 0 do not match width 65536 and height 65536"},
        // the header must hold four integers
        {"# units width height flag\n\n4 2 2\n0\n", "File \"w.hop\", line 3"},
        {"4,2,2,0\n", "File \"w.hop\", line 1"},
        {"", "Unexpected end of file in \"w.hop\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write("w.hop", c.file);
        EXPECT_EXIT(
            {
                Shape shape{};
                load_weights("w.hop", shape, 1);
            },
            ::testing::ExitedWithCode(1), ::testing::Eq(std::string("\nError engram: ") + c.message + "\n\n"));
    }
}

// A weight beyond the float range ends the run with its line; the largest
// float itself, and what rounds to it, is a weight like any other.
TEST_F(WeightFile, RejectsWeightsBeyondTheFloatRange) {
    const struct {
        const char* text;
        const char* message;  // null: accepted
        uint32_t bits;
    } cases[] = {
        {"1e39", "File \"w.hop\", line 4", 0},
        {"-1e39", "File \"w.hop\", line 4", 0},
        {"3.4028236e38", "File \"w.hop\", line 4", 0},
        {"1e400", "File \"w.hop\", line 4", 0},
        {"3.4028235e38", nullptr, 0x7F7FFFFF},
        {"-3.4028235e38", nullptr, 0xFF7FFFFF},
        {"1e-50", nullptr, 0x00000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write("w.hop", std::string("2 2 1 0\n0\n# W[0][1]\n") + c.text + "\n0\n");
        if (c.message) {
            EXPECT_EXIT(
                {
                    Shape shape{};
                    load_weights("w.hop", shape, 1);
                },
                ::testing::ExitedWithCode(1), ::testing::Eq(std::string("\nError engram: ") + c.message + "\n\n"));
        } else {
            Shape shape{};
            const WeightMatrix weights = load_weights("w.hop", shape, 1);
            EXPECT_EQ(bits_of(weight_row(weights, 0)[1]), c.bits);
            EXPECT_EQ(bits_of(weight_row(weights, 1)[0]), c.bits);
        }
    }
}

}  // namespace
