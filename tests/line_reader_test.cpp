// The data line reader on real files: comment and blank lines, trimming,
// carriage returns, NUL and SUB bytes, pieces of 2,047 bytes, the line counter
// and the end of the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "files.h"

namespace {

using ::testing::Eq;
using ::testing::ExitedWithCode;

using Lines = std::vector<std::pair<std::string, long>>;  // text, line_number after it

class LineReader : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/engram-line-reader-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        path_ = directory_ + "/data.txt";
        options = {};
        network = {};
        set_program_name("engram");
        line_number = 0;
    }
    void TearDown() override {
        if (file_)
            fclose(file_);
        remove(path_.c_str());
        rmdir(directory_.c_str());
    }

    // Writes bytes to the data file and opens it for reading, as a reader does.
    FILE* open(const std::string& bytes) {
        if (file_)
            fclose(file_);
        FILE* out = fopen(path_.c_str(), "wb");
        EXPECT_NE(out, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), out);
        fclose(out);
        file_ = fopen(path_.c_str(), "r");
        EXPECT_NE(file_, nullptr);
        line_number = 0;
        return file_;
    }

    // Every data line of bytes, each with the line number after its delivery.
    Lines read_all(const std::string& bytes) {
        FILE* file = open(bytes);
        Lines lines;
        while (const char* line = next_data_line(file, false, nullptr))
            lines.emplace_back(line, line_number);
        return lines;
    }

    std::string directory_;
    std::string path_;
    FILE* file_ = nullptr;
};

TEST_F(LineReader, SkipsCommentAndBlankLinesAndCountsThem) {
    Lines lines = read_all("# comment\n\n   # indented\n\t#tab\nA\n  \nB # not a comment\n# end\n");
    EXPECT_EQ(lines, (Lines{{"A", 5}, {"B # not a comment", 7}}));
    EXPECT_EQ(line_number, 8);  // the comment read before the end counts
}

TEST_F(LineReader, TrimsTheSixBlankCharactersAtBothEnds) {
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

TEST_F(LineReader, KeepsBytesThatAreNoBlanks) {
    Lines lines = read_all("\xa0" "A\xa0\n\x85\n\xa0\n\x1b[0m\n\x01\n\xff\xfe\n");
    EXPECT_EQ(lines, (Lines{{"\xa0" "A\xa0", 1}, {"\x85", 2}, {"\xa0", 3}, {"\x1b[0m", 4},
                            {"\x01", 5}, {"\xff\xfe", 6}}));
}

TEST_F(LineReader, DropsCarriageReturnsAnywhere) {
    Lines lines = read_all("A\rB\r\n\r\n\r \r\n+\r-\r\r\nC");
    EXPECT_EQ(lines, (Lines{{"AB", 1}, {"+-", 4}, {"C", 5}}));
}

TEST_F(LineReader, SplitsALongLineIntoPiecesOf2047Bytes) {
    Lines lines = read_all(std::string(3000, 'a') + "\nB\n");
    EXPECT_EQ(lines, (Lines{{std::string(2047, 'a'), 1}, {std::string(953, 'a'), 2}, {"B", 3}}));
}

TEST_F(LineReader, LineOf2047BytesLeavesItsLineFeedAsABlankPiece) {
    Lines lines = read_all(std::string(2047, 'a') + "\nB\n");
    EXPECT_EQ(lines, (Lines{{std::string(2047, 'a'), 1}, {"B", 3}}));
}

TEST_F(LineReader, LineOf2046BytesIsOnePiece) {
    Lines lines = read_all(std::string(2046, 'a') + "\nB\n");
    EXPECT_EQ(lines, (Lines{{std::string(2046, 'a'), 1}, {"B", 2}}));
}

TEST_F(LineReader, CarriageReturnsDoNotCountTowardAPiece) {
    Lines lines = read_all(std::string(2046, 'a') + "\r\nB\n" + std::string(1000, 'c') +
                           std::string(2000, '\r') + std::string(1000, 'c') + "\n");
    EXPECT_EQ(lines, (Lines{{std::string(2046, 'a'), 1}, {"B", 2}, {std::string(2000, 'c'), 3}}));
}

TEST_F(LineReader, TrimsEachPieceOnItsOwn) {
    Lines lines = read_all(std::string(2000, 'a') + std::string(100, ' ') + "b\n");
    EXPECT_EQ(lines, (Lines{{std::string(2000, 'a'), 1}, {"b", 2}}));
    // A piece that starts with '#' is a comment, wherever its line began.
    lines = read_all(std::string(2047, 'x') + "  # tail\nC\n");
    EXPECT_EQ(lines, (Lines{{std::string(2047, 'x'), 1}, {"C", 3}}));
}

TEST_F(LineReader, NulEndsTheTextOfALine) {
    using namespace std::string_literals;
    Lines lines = read_all("AB\0CD\n\0EF\n  \0 x\nG\n"s);
    EXPECT_EQ(lines, (Lines{{"AB", 1}, {"G", 4}}));
}

TEST_F(LineReader, SubEndsTheFile) {
    const std::pair<std::string, Lines> cases[] = {
        {"A\n\x1a" "B\nC\n", {{"A", 1}}},
        {"A\x1a" "B\nC\n", {{"A", 1}}},
        {"A\r\x1a\n", {{"A", 1}}},
        {"\x1a" "A\n", {}},
        {"# c\n\x1a", {}},
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(read_all(bytes), expected) << "file \"" << bytes << '"';
}

TEST_F(LineReader, DeliversALastLineWithoutLineFeed) {
    EXPECT_EQ(read_all("A\nB"), (Lines{{"A", 1}, {"B", 2}}));
    EXPECT_EQ(read_all("A\n  B \t"), (Lines{{"A", 1}, {"B", 2}}));
}

TEST_F(LineReader, DeliversTheTextInLineBuffer) {
    FILE* file = open("  A  \n");
    EXPECT_EQ(next_data_line(file, true, "data.txt"), line_buffer);
    EXPECT_STREQ(line_buffer, "A");
}

TEST_F(LineReader, GivesNoLineAtTheEndWhenNotRequired) {
    FILE* file = open("A\n\n");
    ASSERT_STREQ(next_data_line(file, false, nullptr), "A");
    EXPECT_EQ(next_data_line(file, false, nullptr), nullptr);
    EXPECT_EQ(line_number, 2);
    EXPECT_EQ(next_data_line(file, false, nullptr), nullptr);
    EXPECT_EQ(line_number, 2);
}

TEST_F(LineReader, EndOfFileIsFatalWhenRequired) {
    const std::string message = "\nError engram: Unexpected end of file in \"data.txt\"\n\n";
    FILE* file = open("# only comments\n\n \t\n");
    EXPECT_EXIT(next_data_line(file, true, "data.txt"), ExitedWithCode(1), Eq(message));
    file = open("");
    EXPECT_EXIT(next_data_line(file, true, "data.txt"), ExitedWithCode(1), Eq(message));
    file = open("A\n# c\n");
    ASSERT_STREQ(next_data_line(file, true, "data.txt"), "A");
    EXPECT_EXIT(next_data_line(file, true, "data.txt"), ExitedWithCode(1), Eq(message));
}

TEST_F(LineReader, ReadErrorCountsAsTheEnd) {
    FILE* directory = fopen(directory_.c_str(), "r");
    if (!directory)
        GTEST_SKIP() << "a directory cannot be opened as a file here";
    EXPECT_EQ(next_data_line(directory, false, nullptr), nullptr);
    EXPECT_EQ(line_number, 0);
    fclose(directory);
}

// The counter is wide: 16 bits would wrap at line 32,768 (signed) or 65,536.
TEST_F(LineReader, CountsLinesBeyond16Bits) {
    std::string comments;
    for (int i = 0; i < 70000; i++)
        comments += "# comment\n";
    EXPECT_EQ(read_all(comments + "x\n"), (Lines{{"x", 70001}}));

    FILE* out = fopen(path_.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fputs((comments + "2 1\nA\n+x\n").c_str(), out);
    fclose(out);
    options.pattern_file = copy_string(path_.c_str());
    EXPECT_EXIT(load_patterns(), ExitedWithCode(1),
                Eq("\nError engram: File \"" + path_ + "\", line 70003\n\n"));
}

}  // namespace
