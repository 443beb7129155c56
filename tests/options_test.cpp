// The run driver's helpers and the command line: the program name, the random
// source, parse_options and option_argument, and copy_string.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "driver.h"

namespace {

using ::testing::Eq;
using ::testing::ExitedWithCode;

// A command line as parse_options receives it: mutable words, the program's
// path first.
class Words {
public:
    Words(std::initializer_list<const char*> words) : text_(words.begin(), words.end()) {
        for (std::string& word : text_)
            pointers_.push_back(word.data());
        pointers_.push_back(nullptr);
    }
    int count() const { return static_cast<int>(text_.size()); }
    char** data() { return pointers_.data(); }
    char* operator[](int index) { return pointers_[static_cast<size_t>(index)]; }

private:
    std::vector<std::string> text_;
    std::vector<char*> pointers_;
};

std::string error_text(const std::string& message) {
    return "\nError engram: " + message + "\n\n";
}

// The records are process-wide: every test starts from the state of a fresh run.
class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        options = {};
        network = {};
        set_program_name("engram");
    }
    void parse(Words words) { parse_options(words.count(), words.data()); }
};

struct NameCase {
    const char* path;
    const char* name;
};

const NameCase name_cases[] = {
    {"engram", "engram"},
    {"C:\\BIN\\PROG.EXE", "PROG"},
    {"..\\a.b.c", "a.b"},
    {"/usr/local/bin/engram", "engram"},
    {"a\\b/c\\d.e", "d"},
    {"x.y/prog", "prog"},       // a dot in a directory is no extension
    {"x.y\\prog", "prog"},
    {"C:PROG.EXE", "PROG"},     // drive prefix
    {"c:prog", "prog"},
    {"C:dir\\p.exe", "p"},      // the backslash wins over the drive prefix
    {"1:prog", "1:prog"},       // only a letter makes a drive prefix
    {":prog", ":prog"},
    {"C:", ""},
    {"verylongname.exe", "verylong"},
    {"123456789", "12345678"},
    {"12345678.9", "12345678"},
    {"abcdefg.x.y", "abcdefg."},  // the extension goes before the cut to 8
    {"HopField.Exe", "HopField"},
    {"   C:PROG.EXE", "PROG"},  // leading spaces skipped
    {"  prog", "prog"},
    {"\tprog", "\tprog"},       // only spaces are skipped
    {"a b.c", "a b"},
    {"name.", "name"},
    {"", ""},
    {"bin/", ""},
    {"/opt/.hidden", ""},
};

TEST(ProgramName, TakesTheFileNameWithoutExtensionCutTo8) {
    for (const NameCase& c : name_cases) {
        set_program_name("XXXXXXXX");
        set_program_name(c.path);
        EXPECT_STREQ(program_name, c.name) << "path \"" << c.path << '"';
    }
}

struct RandomCase {
    uint16_t seed;
    int16_t draws[8];
};

// Worked out from state = state * 22695477 + 1 (mod 2^32), draw = (state >> 16)
// & 0x7FFF. From seed 0 the third state is 0x8082A52F: bit 31 is masked off,
// giving 130 and not 32898. Seed 0 leads to state 1, so seed 1 continues it.
const RandomCase random_cases[] = {
    {0, {0, 346, 130, 10982, 1090, 11656, 7117, 17595}},
    {1, {346, 130, 10982, 1090, 11656, 7117, 17595, 6415}},
    {65535, {19674, 22826, 13739, 4027, 10529, 13036, 25308, 13768}},
    {12345, {15301, 24996, 10921, 23577, 19316, 10386, 21959, 16484}},
};

TEST(RandomSource, DrawsTheLinearCongruentialSequence) {
    for (const RandomCase& c : random_cases) {
        seed_random(c.seed);
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(random_int(), c.draws[i]) << "seed " << c.seed << ", draw " << i;
    }
}

TEST(RandomSource, SeedingAgainRestartsTheSequence) {
    seed_random(7);
    int16_t first = random_int();
    random_int();
    seed_random(7);
    EXPECT_EQ(random_int(), first);
}

TEST(RandomSource, DrawsStayIn15Bits) {
    seed_random(0);
    for (int i = 0; i < 100000; i++) {
        int16_t draw = random_int();
        ASSERT_GE(draw, 0);
        ASSERT_LE(draw, 32767);
    }
}

const char usage_text[] =
    "\n"
    "Discrete Hopfield Network\n"
    "\n"
    "Syntax: PROG -p string | -w string [-s string | -t string]\n"
    "\t\t[-n int] [-c] [-m]\n"
    "\n"
    "-p : patternfile\n"
    "-w : weightfile\n"
    "-s : seedfile\n"
    "-t : label of testpattern\n"
    "-n : random noise percentage: 0 - 100\n"
    "-c : use correlation-recording\n"
    "-m : no mirror images\n"
    "\n";

TEST_F(CommandLine, PrintsTheUsageWhenNoWordFollowsThePath) {
    set_program_name("C:\\BIN\\PROG.EXE");
    EXPECT_EXIT(parse({"engram"}), ExitedWithCode(1), Eq(std::string(usage_text)));
}

// Separate and attached values, '-' and '/', all set the same fields.
TEST_F(CommandLine, SetsEveryFieldInEveryWordForm) {
    auto sets_every_field = [this](Words words) {
        SetUp();
        parse_options(words.count(), words.data());
        EXPECT_STREQ(options.pattern_file, "pat");
        EXPECT_STREQ(options.weight_file, "wt");
        EXPECT_STREQ(options.seed_file, "seed");
        EXPECT_STREQ(options.test_label, "label");
        EXPECT_EQ(options.noise, 42);
        EXPECT_TRUE(options.correlation);
        EXPECT_EQ(network.no_mirror, 1);
    };
    sets_every_field({"engram", "-p", "pat", "-w", "wt", "-s", "seed", "-t", "label", "-n", "42", "-c", "-m"});
    sets_every_field({"engram", "/ppat", "/wwt", "-sseed", "/tlabel", "/n42", "/c", "/m"});
}

TEST_F(CommandLine, LeavesDefaultsWithoutOptions) {
    parse({"engram", "-t", "A"});  // incomplete, but that is the driver's check
    EXPECT_EQ(options.pattern_file, nullptr);
    EXPECT_EQ(options.weight_file, nullptr);
    EXPECT_EQ(options.seed_file, nullptr);
    EXPECT_STREQ(options.test_label, "A");
    EXPECT_EQ(options.noise, 0);
    EXPECT_FALSE(options.correlation);
    EXPECT_EQ(network.no_mirror, 0);
}

TEST_F(CommandLine, StoresHeapCopiesOfTheValues) {
    Words words{"engram", "-p", "pat", "-tlabel"};
    parse_options(words.count(), words.data());
    EXPECT_NE(options.pattern_file, words[2]);
    EXPECT_NE(options.test_label, words[3] + 2);
    words[2][0] = 'X';
    EXPECT_STREQ(options.pattern_file, "pat");
}

TEST_F(CommandLine, TakesTheNextWordWhateverItHolds) {
    parse({"engram", "-p", "-w", "-t", "/x", "-s", ""});
    EXPECT_STREQ(options.pattern_file, "-w");
    EXPECT_EQ(options.weight_file, nullptr);
    EXPECT_STREQ(options.test_label, "/x");
    EXPECT_STREQ(options.seed_file, "");
}

TEST_F(CommandLine, FlagsIgnoreTheRestOfTheirWord) {
    parse({"engram", "-correlation"});
    EXPECT_TRUE(options.correlation);
    EXPECT_EQ(network.no_mirror, 0);

    SetUp();
    parse({"engram", "-cm"});
    EXPECT_TRUE(options.correlation);
    EXPECT_EQ(network.no_mirror, 0);

    SetUp();
    parse({"engram", "-mc"});
    EXPECT_FALSE(options.correlation);
    EXPECT_EQ(network.no_mirror, 1);
}

TEST_F(CommandLine, LastValueCounts) {
    parse({"engram", "-p", "a", "-p", "b", "-n", "5", "-n0", "-t", "x", "/ty"});
    EXPECT_STREQ(options.pattern_file, "b");
    EXPECT_EQ(options.noise, 0);
    EXPECT_STREQ(options.test_label, "y");
}

struct NoiseCase {
    const char* value;
    int16_t noise;
};

const NoiseCase accepted_noise[] = {
    {"100", 100},
    {"0", 0},
    {"+7", 7},
    {"-0", 0},
    {"50%", 50},
    {"abc", 0},
    {"", 0},
    {"010", 10},  // decimal, not octal
    {"0x50", 0},  // not hexadecimal
    {"1e2", 1},
    {"- 5", 0},   // a sign without a digit
    {" \t\n\v\f\r9", 9},
    {"0000000000000000000000100", 100},
};

TEST_F(CommandLine, ReadsNoiseValues) {
    for (const NoiseCase& c : accepted_noise) {
        SetUp();
        parse({"engram", "-n", c.value});
        EXPECT_EQ(options.noise, c.noise) << "value \"" << c.value << '"';
    }
}

TEST_F(CommandLine, RejectsNoiseOutside0To100) {
    // 65636 is 100 in 16 bits and 4294967297 is 1 in 32 bits: none may wrap.
    for (const char* value : {"101", "-1", "1000", "1000000", "65636", "4294967297",
                              "99999999999999999999", "-99999999999999999999", " -1", "\t101"})
        EXPECT_EXIT(parse({"engram", "-n", value}), ExitedWithCode(1),
                    Eq(error_text("Illegal value for noise")))
            << "value \"" << value << '"';
}

TEST_F(CommandLine, RejectsAWordWithoutDashOrSlash) {
    EXPECT_EXIT(parse({"engram", "-p", "p", "name.txt"}), ExitedWithCode(1),
                Eq(error_text("Illegal argument \"name.txt\"")));
    EXPECT_EXIT(parse({"engram", ""}), ExitedWithCode(1), Eq(error_text("Illegal argument \"\"")));
}

TEST_F(CommandLine, RejectsUnknownOptionLetters) {
    for (const char* word : {"-", "/", "-P", "-C", "/x", "-1", "--p", "-?"})
        EXPECT_EXIT(parse({"engram", word, "value"}), ExitedWithCode(1),
                    Eq(error_text(std::string("Illegal option '") + word + "'")))
            << "word \"" << word << '"';
}

TEST_F(CommandLine, RejectsAValueOptionAsTheLastWord) {
    for (const char* word : {"-p", "/w", "-s", "-t", "-n"})
        EXPECT_EXIT(parse({"engram", "-c", word}), ExitedWithCode(1),
                    Eq(error_text(std::string("Argument missing for '") + word + "'")))
            << "word \"" << word << '"';
}

TEST_F(CommandLine, ReportsTheFirstMalformedWord) {
    EXPECT_EXIT(parse({"engram", "-n", "101", "-X"}), ExitedWithCode(1),
                Eq(error_text("Illegal value for noise")));
    EXPECT_EXIT(parse({"engram", "-n", "200", "-p"}), ExitedWithCode(1),
                Eq(error_text("Illegal value for noise")));
    EXPECT_EXIT(parse({"engram", "-X", "-n", "101"}), ExitedWithCode(1),
                Eq(error_text("Illegal option '-X'")));
    EXPECT_EXIT(parse({"engram", "word", "-X"}), ExitedWithCode(1),
                Eq(error_text("Illegal argument \"word\"")));
}

TEST_F(CommandLine, OptionArgumentTakesTheRestOfTheWordOrTheNextWord) {
    Words words{"engram", "-pname", "-p", "next", "-p"};
    int index = 1;
    EXPECT_EQ(option_argument(words.count(), words.data(), index), words[1] + 2);
    EXPECT_EQ(index, 1);
    index = 2;
    EXPECT_EQ(option_argument(words.count(), words.data(), index), words[3]);
    EXPECT_EQ(index, 3);
    index = 4;
    EXPECT_EXIT(option_argument(words.count(), words.data(), index), ExitedWithCode(1),
                Eq(error_text("Argument missing for '-p'")));
}

TEST(CopyString, CopiesTextIntoANewBlock) {
    const char text[] = "label";
    char* copy = copy_string(text);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, "label");
}

TEST(CopyString, GivesTheEmptyTextForEmptyAndNullText) {
    const char empty[] = "";
    char* copy = copy_string(empty);
    EXPECT_NE(copy, empty);
    EXPECT_STREQ(copy, "");
    char* absent = copy_string(nullptr);
    ASSERT_NE(absent, nullptr);
    EXPECT_STREQ(absent, "");
}

}  // namespace
