// The data line reader on real files: comment and blank lines, trimming,
// carriage returns, NUL and SUB bytes, pieces of 2,047 bytes, the line counter
// and the end of the file; and the picture cell syntax of read_picture_row.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "as_program.h"
#include "fatal.h"
#include "line_reader.h"
#include "network.h"
#include "pattern_file.h"
#include "temp_dir.h"

namespace {

using ::testing::Eq;
using ::testing::ExitedWithCode;

using Lines = std::vector<std::pair<std::string, long>>;  // text, line_number after it

class DataLines : public ::testing::Test {
protected:
    void SetUp() override {
        set_program_name("engram");
        dir_ = make_temp_dir();
    }
    void TearDown() override {
        if (reader_.file)
            close_data_file(reader_);
        remove_temp_dir(dir_);
    }

    // Writes bytes to the data file and opens it with a fresh reader.
    LineReader& open(const std::string& bytes) {
        if (reader_.file)
            close_data_file(reader_);
        path_ = write_file(dir_, "data.txt", bytes);
        open_data_file(reader_, path_.c_str());
        return reader_;
    }

    // Every data line of bytes, each with the line number after its delivery.
    Lines read_all(const std::string& bytes) {
        LineReader& reader = open(bytes);
        Lines lines;
        while (const char* line = next_data_line(reader, false))
            lines.emplace_back(line, reader.line_number);
        return lines;
    }

    TempDir dir_;
    std::string path_;
    LineReader reader_{};
};

TEST_F(DataLines, SkipsCommentAndBlankLinesAndCountsThem) {
    Lines lines = read_all("# comment\n\n   # indented\n\t#tab\nA\n  \nB # not a comment\n# end\n");
    EXPECT_EQ(lines, (Lines{{"A", 5}, {"B # not a comment", 7}}));
    EXPECT_EQ(reader_.line_number, 8);  // the comment read before the end counts
}

TEST_F(DataLines, TrimsTheSixBlankCharactersAtBothEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {" \t\v\f\rA B\r\f\v\t \n", "A B"},
        {"\v+\f\n", "+"},
        {"  + - +  \r\n", "+ - +"},
        {"\f\f#\n", ""},  // a comment after form feeds
        {"A\t\tB\n", "A\t\tB"},
    };
    for (const auto& [bytes, text] : cases) {
        Lines lines = read_all(bytes);
        EXPECT_EQ(lines, text.empty() ? Lines{} : (Lines{{text, 1}})) << "line \"" << bytes << '"';
    }
}

TEST_F(DataLines, KeepsBytesThatAreNoBlanks) {
    // clang-format off
    Lines lines = read_all("\xa0" "A\xa0\n\x85\n\xa0\n\x1b[0m\n\x01\n\xff\xfe\n");
    EXPECT_EQ(lines, (Lines{{"\xa0" "A\xa0", 1}, {"\x85", 2}, {"\xa0", 3}, {"\x1b[0m", 4},
                            {"\x01", 5}, {"\xff\xfe", 6}}));
    // clang-format on
}

TEST_F(DataLines, DropsCarriageReturnsAnywhere) {
    Lines lines = read_all("A\rB\r\n\r\n\r \r\n+\r-\r\r\nC");
    EXPECT_EQ(lines, (Lines{{"AB", 1}, {"+-", 4}, {"C", 5}}));
}

struct PieceCase {
    const char* what;
    std::string bytes;
    Lines lines;
};

// A line is read in pieces of at most 2,047 bytes (carriage returns dropped
// before they count), each piece trimmed, counted and judged on its own.
TEST_F(DataLines, SplitsLongLinesIntoPiecesOf2047Bytes) {
    const PieceCase cases[] = {
        {"a line of 3000 bytes",
         std::string(3000, 'a') + "\nB\n",
         {{std::string(2047, 'a'), 1}, {std::string(953, 'a'), 2}, {"B", 3}}},
        {"a line of 2047 bytes leaves its line feed as a blank piece",
         std::string(2047, 'a') + "\nB\n",
         {{std::string(2047, 'a'), 1}, {"B", 3}}},
        {"a line of 2046 bytes is one piece",
         std::string(2046, 'a') + "\nB\n",
         {{std::string(2046, 'a'), 1}, {"B", 2}}},
        {"carriage returns do not count toward a piece",
         std::string(2046, 'a') + "\r\nB\n" + std::string(1000, 'c') + std::string(2000, '\r') +
             std::string(1000, 'c') + "\n",
         {{std::string(2046, 'a'), 1}, {"B", 2}, {std::string(2000, 'c'), 3}}},
        {"each piece is trimmed on its own",
         std::string(2000, 'a') + std::string(100, ' ') + "b\n",
         {{std::string(2000, 'a'), 1}, {"b", 2}}},
        {"a piece that starts with '#' is a comment, wherever its line began",
         std::string(2047, 'x') + "  # tail\nC\n",
         {{std::string(2047, 'x'), 1}, {"C", 3}}},
    };
    for (const PieceCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_all(c.bytes), c.lines);
    }
}

TEST_F(DataLines, NulEndsTheTextOfALine) {
    using namespace std::string_literals;
    Lines lines = read_all("AB\0CD\n\0EF\n  \0 x\nG\n"s);
    EXPECT_EQ(lines, (Lines{{"AB", 1}, {"G", 4}}));
}

TEST_F(DataLines, SubEndsTheFile) {
    // clang-format off
    const std::pair<std::string, Lines> cases[] = {
        {"A\n\x1a" "B\nC\n", {{"A", 1}}},
        {"A\x1a" "B\nC\n", {{"A", 1}}},
        {"A\r\x1a\n", {{"A", 1}}},
        {"\x1a" "A\n", {}},
        {"# c\n\x1a", {}},
    };
    // clang-format on
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(read_all(bytes), expected) << "file \"" << bytes << '"';
}

// The rest of a file by position: from where the data lines stopped, short
// only at the end, always of the file opened even when another takes its
// name; a read that fails says so.
TEST_F(DataLines, ReadsTheRestByPosition) {
    // clang-format off
    LineReader& reader = open("# header\n3 2\n0.5\r\n-1\n\x1A" "7\n");
    // clang-format on
    ASSERT_STREQ(next_data_line(reader, true), "3 2");
    const long offset = data_offset(reader);
    EXPECT_EQ(offset, 13);  // the line reader's own reading ahead does not count
    // Another file takes the name: the reads stay with the file opened.
    ASSERT_EQ(rename(write_file(dir_, "other.txt", "9 9 9 9\n").c_str(), path_.c_str()), 0);
    EXPECT_EQ(regular_file_size(reader), 24);
    char bytes[16] = {};
    bool failed = false;
    EXPECT_EQ(read_data_at(reader, offset + 5, bytes, 3, failed), 3u);
    EXPECT_EQ(std::string(bytes, 3), "-1\n");
    EXPECT_EQ(read_data_at(reader, offset, bytes, sizeof bytes, failed), 11u);  // raw: CR and SUB kept
    // clang-format off
    EXPECT_EQ(std::string(bytes, 11), "0.5\r\n-1\n\x1A" "7\n");
    // clang-format on
    EXPECT_EQ(read_data_at(reader, offset + 11, bytes, 4, failed), 0u);
    EXPECT_FALSE(failed);

    LineReader directory;
    directory.file = fopen(dir_.path.c_str(), "r");
    directory.name = "d";
    ASSERT_NE(directory.file, nullptr);
    EXPECT_EQ(regular_file_size(directory), -1);
    EXPECT_EQ(read_data_at(directory, 0, bytes, sizeof bytes, failed), 0u);
    EXPECT_TRUE(failed);
    fclose(directory.file);
    directory.file = nullptr;
    EXPECT_EXIT(as_program([&] { fatal_read_error(reader); }), ExitedWithCode(1),
                Eq("\nError engram: Unable to read file \"" + path_ + "\"\n\n"));
}

TEST_F(DataLines, DeliversALastLineWithoutLineFeed) {
    EXPECT_EQ(read_all("A\nB"), (Lines{{"A", 1}, {"B", 2}}));
    EXPECT_EQ(read_all("A\n  B \t"), (Lines{{"A", 1}, {"B", 2}}));
}

TEST_F(DataLines, DeliversTheTextInTheReadersBuffer) {
    LineReader& reader = open("  A  \n");
    EXPECT_EQ(next_data_line(reader, true), reader.buffer);
    EXPECT_STREQ(reader.buffer, "A");
}

// Each reader keeps its own file, line number and buffer.
TEST_F(DataLines, ReadersAreIndependent) {
    LineReader& first = open("A\n\nB\n");
    const std::string other_path = write_file(dir_, "other.txt", "# c\nX\nY\n");
    LineReader second{};
    open_data_file(second, other_path.c_str());
    ASSERT_STREQ(next_data_line(first, true), "A");
    ASSERT_STREQ(next_data_line(second, true), "X");
    EXPECT_STREQ(first.buffer, "A");
    EXPECT_EQ(first.line_number, 1);
    EXPECT_EQ(second.line_number, 2);
    ASSERT_STREQ(next_data_line(first, true), "B");
    EXPECT_EQ(first.line_number, 3);
    EXPECT_STREQ(second.buffer, "X");
    close_data_file(second);
    EXPECT_EQ(second.file, nullptr);
}

TEST_F(DataLines, GivesNoLineAtTheEndWhenNotRequired) {
    LineReader& reader = open("A\n\n");
    ASSERT_STREQ(next_data_line(reader, false), "A");
    EXPECT_EQ(next_data_line(reader, false), nullptr);
    EXPECT_EQ(reader.line_number, 2);
    EXPECT_EQ(next_data_line(reader, false), nullptr);
    EXPECT_EQ(reader.line_number, 2);
}

// The message names the file as the user gave it: the reader's name.
TEST_F(DataLines, EndOfFileIsFatalWhenRequired) {
    const std::string message = "\nError engram: Unexpected end of file in \"data.txt\"\n\n";
    for (const char* bytes : {"# only comments\n\n \t\n", ""}) {
        SCOPED_TRACE(bytes);
        LineReader& reader = open(bytes);
        reader.name = "data.txt";
        EXPECT_EXIT(as_program([&] { next_data_line(reader, true); }), ExitedWithCode(1), Eq(message));
    }
    LineReader& reader = open("A\n# c\n");
    reader.name = "data.txt";
    ASSERT_STREQ(next_data_line(reader, true), "A");
    EXPECT_EXIT(as_program([&] { next_data_line(reader, true); }), ExitedWithCode(1), Eq(message));
}

TEST_F(DataLines, AMissingFileIsNotFound) {
    const std::string missing = dir_.path + "/missing.txt";
    LineReader reader{};
    EXPECT_EXIT(as_program([&] { open_data_file(reader, missing.c_str()); }), ExitedWithCode(1),
                Eq("\nError engram: File \"" + missing + "\" not found\n\n"));
}

TEST_F(DataLines, TheLineErrorNamesTheFileAndTheLine) {
    LineReader& reader = open("# c\n\nA\n");
    ASSERT_STREQ(next_data_line(reader, true), "A");
    EXPECT_EXIT(as_program([&] { fatal_line_error(reader); }), ExitedWithCode(1),
                Eq("\nError engram: File \"" + path_ + "\", line 3\n\n"));
}

// A read that fails is no end of the file: a directory opened as a file
// fails at its first read.
TEST_F(DataLines, AReadErrorIsFatal) {
    FILE* probe = fopen(dir_.path.c_str(), "r");
    if (!probe)
        GTEST_SKIP() << "a directory cannot be opened as a file here";
    fclose(probe);
    open_data_file(reader_, dir_.path.c_str());
    EXPECT_EXIT(as_program([&] { next_data_line(reader_, false); }), ::testing::ExitedWithCode(1),
                ::testing::Eq("\nError engram: Unable to read file \"" + dir_.path + "\"\n\n"));
}

struct RowCase {
    const char* line;
    int width;
    std::vector<int> cells;  // the values given to set_cell, in column order
};

// '+' and '1' are active, '-' and '0' inactive; blanks and tabs between cells
// are skipped, and whatever follows the last cell is not looked at.
TEST_F(DataLines, ReadsPictureCells) {
    const RowCase cases[] = {
        {"+-10", 4, {1, -1, 1, -1}},
        {"+ - \t 1\t0", 4, {1, -1, 1, -1}},
        {"+-", 1, {1}},
        {"-+x", 2, {-1, 1}},
        {"1", 1, {1}},
    };
    LineReader& reader = open("");
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<int> cells(static_cast<size_t>(c.width), 0);
        read_picture_row(c.line, c.width, reader,
                         [&cells](int column, int value) { cells.at(static_cast<size_t>(column)) = value; });
        EXPECT_EQ(cells, c.cells);
    }
}

TEST_F(DataLines, ABadCellOrAShortRowNamesTheLine) {
    LineReader& reader = open("# c\n+x\n");
    reader.name = "pat.txt";
    ASSERT_STREQ(next_data_line(reader, true), "+x");
    const std::string message = "\nError engram: File \"pat.txt\", line 2\n\n";
    for (const char* line : {"+x", "+-", "+\v-", "2+-", "+*-", ""}) {
        SCOPED_TRACE(line);
        EXPECT_EXIT(as_program([&] { read_picture_row(line, 3, reader, [](int, int) {}); }),
                    ExitedWithCode(1), Eq(message));
    }
}

// The counter is wide: 16 bits would wrap at line 32,768 (signed) or 65,536.
TEST_F(DataLines, CountsLinesBeyond16Bits) {
    std::string comments;
    for (int i = 0; i < 70000; i++)
        comments += "# comment\n";
    EXPECT_EQ(read_all(comments + "x\n"), (Lines{{"x", 70001}}));

    const std::string path = write_file(dir_, "patterns.txt", comments + "2 1\nA\n+x\n");
    Shape shape{};
    EXPECT_EXIT(as_program([&] { load_patterns(path.c_str(), shape, false); }), ExitedWithCode(1),
                Eq("\nError engram: File \"" + path + "\", line 70003\n\n"));
}

}  // namespace
