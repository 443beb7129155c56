// The weight file: save_weights writes the upper triangle with "%f" and
// CR LF, load_weights reads it back into both triangles as the float nearest
// each printed value, and rejects headers no block could be sized from.
// Threads, blocks and parts change nothing: the bytes saved are those of the
// plain loop, the bits loaded those of the line reader's loop.
#include "as_program.h"
#include "weight_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "captured_output.h"
#include "fatal.h"
#include "kernels/reference.h"
#include "line_reader.h"
#include "float_bits.h"
#include "network.h"
#include "parallel.h"
#include "temp_dir.h"
#include "weight_reading.h"
#include "text.h"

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
    return WeightMatrix{n, WeightValues(static_cast<size_t>(n) * static_cast<size_t>(n), std::nanf(""))};
}

Shape one_row(int n) {
    return Shape{static_cast<int16_t>(n), static_cast<int16_t>(n), 1, false};
}

// What save_weights reports on its output stream.
std::string save(const WeightMatrix& weights, const Shape& shape, int workers = 1,
                 size_t block_lines = weight_block_lines) {
    return written([&](FILE* out) { save_weights(weights, shape, workers, out, {}, block_lines); });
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
        0.0f,
        -0.0f,
        1.0f,
        -1.0f,
        0.25f,
        -0.0625f,
        1.0f / 3.0f,
        -1.0f / 3.0f,
        // below half a millionth: printed as 0 with the sign kept
        4.9e-7f,
        -4.9e-7f,
        1e-30f,
        -1e-30f,
        FLT_MIN,
        -FLT_TRUE_MIN,
        // odd multiples of 1/128 are exact ties at the sixth decimal: to even
        1.0f / 128,
        3.0f / 128,
        -5.0f / 128,
        1001.0f / 128,
        std::nextafter(1.0f / 128, 1.0f),
        std::nextafter(3.0f / 128, 0.0f),
        // about half a millionth from a printed value
        0.0000005f,
        0.1234565f,
        -2.5000005f,
        // large: more digits than a double holds exactly, and the float range
        1e7f,
        -1e7f,
        16777215.0f,
        123456792.0f,
        3e38f,
        -3e38f,
        FLT_MAX,
        -FLT_MAX,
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
    EXPECT_EQ(lines[2], "-0.000000");   // -0.0
    EXPECT_EQ(lines[10], "-0.000000");  // -4.9e-7
    EXPECT_EQ(lines[15], "0.007812");   // 1/128
    EXPECT_EQ(lines[16], "0.023438");   // 3/128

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
    EXPECT_EQ(hex_of(weight_row(loaded, 0)[1]), "0x80000000");         // -0.0 keeps its sign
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
        {"4 2 2 1\n", "File \"w.hop\", line 1: units 4 do not match width 2 and height 2 with the bias unit"},
        {"4 2 2 65536\n",
         "File \"w.hop\", line 1: units 4 do not match width 2 and height 2 with the bias unit"},
        {"0 0 5 0\n", "File \"w.hop\", line 1: units 0 do not match width 0 and height 5"},
        {"0 1 0 0\n", "File \"w.hop\", line 1: units 0 do not match width 1 and height 0"},
        {"4 -2 -2 0\n", "File \"w.hop\", line 1: units 4 do not match width -2 and height -2"},
        {"-1 -1 1 0\n", "File \"w.hop\", line 1: units -1 do not match width -1 and height 1"},
        {"1 65537 1 0\n", "File \"w.hop\", line 1: units 1 do not match width 65537 and height 1"},
        {"1 1 65537 0\n", "File \"w.hop\", line 1: units 1 do not match width 1 and height 65537"},
        {"0 65536 65536 0\n", "File \"w.hop\", line 1: units 0 do not match width 65536 and height 65536"},
        // the header must hold four integers
        {"# units width height flag\n\n4 2 2\n0\n", "File \"w.hop\", line 3"},
        {"4,2,2,0\n", "File \"w.hop\", line 1"},
        {"", "Unexpected end of file in \"w.hop\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write("w.hop", c.file);
        EXPECT_EXIT(as_program([&] {
                        {
                            Shape shape{};
                            load_weights("w.hop", shape, 1);
                        }
                    }),
                    ::testing::ExitedWithCode(1),
                    ::testing::Eq(std::string("\nError engram: ") + c.message + "\n\n"));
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
        {"1e39", "File \"w.hop\", line 4: weight 1e39 is beyond the float range", 0},
        {"-1e39", "File \"w.hop\", line 4: weight -1e39 is beyond the float range", 0},
        {"3.4028236e38", "File \"w.hop\", line 4: weight 3.4028236e38 is beyond the float range", 0},
        {"1e400", "File \"w.hop\", line 4: weight 1e400 is beyond the float range", 0},
        {"3.4028235e38", nullptr, 0x7F7FFFFF},
        {"-3.4028235e38", nullptr, 0xFF7FFFFF},
        {"1e-50", nullptr, 0x00000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write("w.hop", std::string("2 2 1 0\n0\n# W[0][1]\n") + c.text + "\n0\n");
        if (c.message) {
            EXPECT_EXIT(as_program([&] {
                            {
                                Shape shape{};
                                load_weights("w.hop", shape, 1);
                            }
                        }),
                        ::testing::ExitedWithCode(1),
                        ::testing::Eq(std::string("\nError engram: ") + c.message + "\n\n"));
        } else {
            Shape shape{};
            const WeightMatrix weights = load_weights("w.hop", shape, 1);
            EXPECT_EQ(bits_of(weight_row(weights, 0)[1]), c.bits);
            EXPECT_EQ(bits_of(weight_row(weights, 1)[0]), c.bits);
        }
    }
}

// The file the plain loop writes: the header, then every weight of the
// upper triangle by the defining form, one line at a time.
std::string plain_weight_file(const WeightMatrix& weights, const Shape& shape) {
    char line[reference::weight_text_size];
    std::string text = std::to_string(shape.units) + " " + std::to_string(shape.width) + " " +
                       std::to_string(shape.height) + (shape.no_mirror ? " 1\r\n" : " 0\r\n");
    for (int i = 0; i < weights.units; i++)
        for (int j = i; j < weights.units; j++)
            text.append(line, reference::format_weight(weight_row(weights, i)[j], line));
    return text;
}

// n x n weights of awkward values: ties at the sixth decimal, tiny, huge, any bits.
WeightMatrix awkward_matrix(int n, std::mt19937_64& random) {
    WeightMatrix weights = nan_matrix(n);
    for (float& weight : weights.values) {
        switch (random() % 4) {
        case 0: weight = static_cast<float>(static_cast<int>(random() % 2001) - 1000) / 128.0f; break;
        case 1:
            weight = std::ldexp(1.0f, static_cast<int>(random() % 200) - 100) * (random() % 2 ? 1.0f : -1.0f);
            break;
        case 2: {
            const float any = std::bit_cast<float>(static_cast<uint32_t>(random()));
            weight = std::isfinite(any) ? any : FLT_MAX;
            break;
        }
        default:
            weight = std::ldexp(static_cast<float>(random() % 2000000) / 1e6f - 1.0f,
                                static_cast<int>(random() % 8));
        }
    }
    return weights;
}

TEST_F(WeightFile, SaveWritesThePlainLoopsBytesWithAnyThreadsAndBlocks) {
    std::mt19937_64 random(7);
    for (int n : {1, 2, 3, 37, 200}) {
        const WeightMatrix weights = awkward_matrix(n, random);
        const Shape shape = one_row(n);
        const std::string expected = plain_weight_file(weights, shape);
        for (int workers : {1, 2, 3, 7})
            for (size_t block_lines : {size_t{1}, size_t{5}, size_t{64}, weight_block_lines}) {
                SCOPED_TRACE(::testing::Message() << n << " units, " << workers << " threads, blocks of "
                                                  << block_lines << " lines");
                EXPECT_EQ(save(weights, shape, workers, block_lines),
                          "\nWeights saved in file \"_weights.hop\"\n");
                ASSERT_EQ(read_file(weight_file_name), expected);
            }
    }
}

// A matrix whose rows are still being filled, slowly, beside the save: each
// block of text waits for its rows, so the file is that of the whole matrix
// (a block formatted early would hold the NaNs the rows start as).
TEST_F(WeightFile, SaveWaitsForTheRowsOfEachBlock) {
    std::mt19937_64 random(11);
    for (int n : {1, 37, 200}) {
        const WeightMatrix final_weights = awkward_matrix(n, random);
        const Shape shape = one_row(n);
        const std::string expected = plain_weight_file(final_weights, shape);
        for (int workers : {2, 3, 7})
            for (size_t block_lines : {size_t{1}, size_t{5}, size_t{64}, weight_block_lines}) {
                SCOPED_TRACE(::testing::Message() << n << " units, " << workers << " threads, blocks of "
                                                  << block_lines << " lines");
                WeightMatrix weights = nan_matrix(n);
                RowsBeside rows;
                start_rows_beside(rows, workers, n, 3, [&](int k0, int k1, int) {
                    std::this_thread::sleep_for(std::chrono::microseconds(40));
                    std::copy(weight_row(final_weights, k0),
                              weight_row(final_weights, k0) + size_t(k1 - k0) * size_t(n),
                              weight_row(weights, k0));
                });
                const RowsReady ready = [&](int count) { wait_for_rows(rows, count); };
                const std::string report = written(
                    [&](FILE* out) { save_weights(weights, shape, workers, out, {}, block_lines, &ready); });
                finish_rows_beside(rows);
                EXPECT_EQ(report, "\nWeights saved in file \"_weights.hop\"\n");
                ASSERT_EQ(read_file(weight_file_name), expected);
            }
    }
}

// A weight line of any kind the data line rules tell apart, mostly ordinary.
// Digits running on past a piece of 2,047 bytes make a next piece beyond the
// float range; only when huge is set.
std::string any_weight_line(std::mt19937_64& random, bool huge) {
    static const char* const forms[] = {"0.250000",
                                        "-0.062500",
                                        "+.5e-3",
                                        "1e",
                                        "1E+",
                                        "00012",
                                        "0x10",
                                        "1234567890123456789",
                                        ".000001",
                                        "-",
                                        ".",
                                        "e5",
                                        "abc",
                                        "0.5 hello",
                                        "3e2x",
                                        "1e39",
                                        "-1e400",
                                        "3.4028235e38",
                                        "3.4028236e38",
                                        "1e-50",
                                        "# comment 1.5",
                                        "#",
                                        "",
                                        "  ",
                                        "7,5",
                                        "9999999999.999999",
                                        "0.1234567890123456789",
                                        "-0.000000"};
    // clang-format off
    static const std::string odd[] = {std::string("0.2\0" "5", 5), std::string("\0" "0.5", 4),
                                      "0.5\r7", "\r\r0.5", "0.5\r\r", "\r"};
    // clang-format on
    static const char* const blanks[] = {"", " ", "\t", "  \t ", "\v", "\f"};
    std::string line;
    const unsigned kind = static_cast<unsigned>(random() % 100);
    if (kind < 60) {
        char text[64];
        snprintf(text, sizeof text, "%f",
                 static_cast<double>(std::ldexp(static_cast<float>(random() % 2000001) / 1e6f - 1.0f,
                                                static_cast<int>(random() % 4))));
        line = text;
    } else if (kind < 85) {
        line = blanks[random() % 6] + std::string(forms[random() % (sizeof forms / sizeof *forms)]) +
               blanks[random() % 6];
    } else if (kind < 92) {
        line = odd[random() % 6];
    } else if (kind < 97) {
        // a long line of one or more pieces of 2,047 bytes around a number
        const size_t pad = 2040 + random() % 16 + (random() % 3) * 2047;
        const std::string pads = huge ? " x7" : " x";
        line = random() % 2 ? std::string(pad, ' ') + "0.5"
                            : "-1.5" + std::string(pad, pads[random() % pads.size()]);
    } else {
        // runs of one or two bytes, carriage returns among them, past a chunk
        static const char* const runs[] = {"\r", " ", "#", "x", "x\r", " \r\r", "7", "7\r"};
        const std::string run = runs[random() % (huge ? 8 : 6)];
        for (size_t length = random() % 9000; line.size() < length;)
            line += run;
    }
    return line + (random() % 3 ? "\r\n" : "\n");
}

// Random files of every kind: comments, blanks, CR LF, long lines, NULs,
// SUB, missing numbers, odd number forms, extra text, huge values, files cut
// short or running on; loaded at 1, 2, 3 and 7 threads in parts from a few
// bytes up, they give the bits of the line reader's loop or its message.
// A short sweep, four of the sixteen pairings a file (it still catches a
// long line whose carriage returns stay, or one cut off its pieces); the
// fuzz target weight_readers ("make fuzz") goes on with far more files.
TEST_F(WeightFile, LoadGivesWhatTheLineReaderGives) {
    std::mt19937_64 random(8);
    int errors = 0, loads = 0;
    for (int file = 0; file < 160; file++) {
        const int n = 1 + static_cast<int>(random() % 40);
        const int total = n * (n + 1) / 2;
        std::string text = "# weights\r\n" + std::to_string(n) + " " + std::to_string(n) + " 1 0\r\n";
        const size_t header = text.size();
        // Enough lines for every weight mostly; about as many lines as weights
        // otherwise, so that comments, blanks and pieces decide.
        const int lines = random() % 4 ? total * 3 / 2 + 10 : total + static_cast<int>(random() % 8) - 3;
        const bool careful = random() % 4 != 0;  // no line beyond the float range but the one appended
        for (int k = 0; k < lines; k++) {
            std::string line = any_weight_line(random, !careful);
            if (careful && (line.find("e39") != std::string::npos || line.find("e400") != std::string::npos ||
                            line.find("8236") != std::string::npos))
                line = "2.5\n";
            text += line;
        }
        if (random() % 10 == 0)  // SUB ends the file, wherever it stands
            // clang-format off
            text.insert(header + random() % (text.size() - header + 1), random() % 2 ? "\x1A" : "\x1A" "1\n2\n");
        // clang-format on
        if (random() % 5 == 0)
            text += random() % 2 ? "1e39\n" : "1.5";  // after the last weight, or the last weight itself
        if (random() % 6 == 0)
            text.resize(text.size() -
                        random() % std::min<size_t>(text.size() - header + 1, 50));  // cut anywhere
        write("w.hop", text);
        const Reading expected = read_line_by_line("w.hop", n);
        // Four of the sixteen pairs of threads and part sizes a file, in turn,
        // and one of them for a file that ends the run (each costs a process).
        const int thread_counts[] = {1, 2, 3, 7};
        const size_t part_sizes[] = {1, 16, 300, weight_part_bytes};
        for (int pair = file % 4; pair < 16; pair += 4) {
            const int workers = thread_counts[(pair + file / 4) % 4];
            const size_t part_bytes = part_sizes[pair / 4];
            SCOPED_TRACE(::testing::Message() << "file " << file << ", " << text.size() << " bytes, "
                                              << workers << " threads, parts of " << part_bytes);
            if (!expected.error.empty()) {
                if (pair / 4 != file / 4 % 4)
                    continue;
                errors++;
                EXPECT_EXIT(as_program([&] {
                                {
                                    Shape shape{};
                                    load_weights("w.hop", shape, workers, part_bytes);
                                }
                            }),
                            ::testing::ExitedWithCode(1),
                            ::testing::Eq("\nError engram: " + expected.error + "\n\n"));
                continue;
            }
            loads++;
            Shape shape{};
            const WeightMatrix loaded = load_weights("w.hop", shape, workers, part_bytes);
            ASSERT_EQ(loaded.units, n);
            size_t next = 0;
            for (int i = 0; i < n; i++)
                for (int j = i; j < n; j++, next++) {
                    ASSERT_EQ(hex_of(weight_row(loaded, i)[j]), hex_of(expected.upper[next]))
                        << "W[" << i << "][" << j << "]";
                    ASSERT_EQ(hex_of(weight_row(loaded, j)[i]), hex_of(expected.upper[next]))
                        << "W[" << j << "][" << i << "]";
                }
        }
    }
    // both outcomes are well represented
    EXPECT_GT(errors, 50);
    EXPECT_GT(loads, 250);
}

// A file that is no regular file (a pipe) is read line by line, and gives
// what the same bytes in a regular file give.
TEST_F(WeightFile, LoadFromAPipeEqualsLoadFromAFile) {
    std::mt19937_64 random(9);
    const int n = 30;
    std::string text = "30 30 1 0\r\n";
    for (int k = 0; k < n * (n + 1) / 2 + 20; k++) {
        const std::string line = any_weight_line(random, false);
        if (line.find("e39") == std::string::npos && line.find("e400") == std::string::npos &&
            line.find("8236") == std::string::npos)
            text += line;
    }
    write("w.hop", text);
    Shape file_shape{};
    const WeightMatrix from_file = load_weights("w.hop", file_shape, 3, 16);
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    std::thread writer([&] {
        FILE* pipe = fopen("pipe", "w");
        if (pipe) {
            fwrite(text.data(), 1, text.size(), pipe);
            fclose(pipe);
        }
    });
    Shape pipe_shape{};
    const WeightMatrix from_pipe = load_weights("pipe", pipe_shape, 3, 16);
    writer.join();
    ASSERT_EQ(from_pipe.units, n);
    for (size_t k = 0; k < from_file.values.size(); k++)
        ASSERT_EQ(hex_of(from_pipe.values[k]), hex_of(from_file.values[k])) << "weight " << k;
}

}  // namespace
