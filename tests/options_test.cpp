// The command line: parse_options, option_argument and the usage text.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "as_program.h"
#include "fatal.h"
#include "options.h"

namespace {

using ::testing::Eq;
using ::testing::ExitedWithCode;

// A command line as parse_options receives it: mutable words, the program's
// path first.
class Words {
public:
    // Not explicit, so a test can pass a bare braced list to parse(); the vector constructor has
    // to be named.
    Words(std::initializer_list<const char*> words) : Words(std::vector<const char*>(words)) {}
    // The texts are copied first and in full, because pointers_ aims into them: adding a string
    // later could move the others and leave those pointers dangling. For the same reason a copied
    // Words would still point into its source.
    explicit Words(const std::vector<const char*>& words) : text_(words.begin(), words.end()) {
        for (std::string& word : text_)
            pointers_.push_back(word.data());
        // A program's argument vector ends with a null pointer, so this one does too. count()
        // leaves it out: two words give a count of 2 and three pointers.
        pointers_.push_back(nullptr);
    }
    int count() const { return static_cast<int>(text_.size()); }
    char** data() { return pointers_.data(); }
    // Returns the very pointer parse_options was given, so tests can compare addresses and
    // overwrite characters.
    char* operator[](int index) { return pointers_[static_cast<size_t>(index)]; }

private:
    std::vector<std::string> text_;
    std::vector<char*> pointers_;
};

// Frames a message the way the program prints it. Eq compares the whole error output, so any extra
// text before or after it fails the test.
std::string error_text(const std::string& message) {
    return "\nError engram: " + message + "\n\n";
}

// The words are destroyed on return; the Options stay usable because they hold strings of their
// own.
Options parse(Words words) {
    return parse_options(words.count(), words.data());
}

class CommandLine : public ::testing::Test {
protected:
    // Error messages contain the program name, so it is set anew before each test, including after
    // the usage test has changed it.
    void SetUp() override { set_program_name("engram"); }
};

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
    // The usage text shows only PROG: the directory and the extension are taken off the path.
    set_program_name("C:\\BIN\\PROG.EXE");
    EXPECT_EXIT(as_program([&] { parse({"engram"}); }), ExitedWithCode(1), Eq(std::string(usage_text)));
}

// Separate and attached values, '-' and '/', all set the same fields.
TEST_F(CommandLine, SetsEveryFieldInEveryWordForm) {
    const std::vector<std::vector<const char*>> forms = {
        {"engram", "-p", "pat", "-w", "wt", "-s", "seed", "-t", "label", "-n", "42", "-c", "-m"},
        {"engram", "/ppat", "/wwt", "-sseed", "/tlabel", "/n42", "/c", "/m"},
    };
    for (const std::vector<const char*>& form : forms) {
        // The first option word is enough to tell the forms apart in a failure: "-p" or "/ppat".
        SCOPED_TRACE(form[1]);
        Words words(form);
        const Options options = parse_options(words.count(), words.data());
        EXPECT_EQ(options.pattern_file, "pat");
        EXPECT_EQ(options.weight_file, "wt");
        EXPECT_EQ(options.seed_file, "seed");
        EXPECT_EQ(options.test_label, "label");
        EXPECT_EQ(options.noise, 42);
        EXPECT_TRUE(options.correlation);
        EXPECT_TRUE(options.no_mirror);
    }
}

TEST_F(CommandLine, LeavesDefaultsWithoutOptions) {
    const Options options = parse({"engram", "-t", "A"});  // incomplete, but that is the run's check
    EXPECT_EQ(options.pattern_file, std::nullopt);
    EXPECT_EQ(options.weight_file, std::nullopt);
    EXPECT_EQ(options.seed_file, std::nullopt);
    EXPECT_EQ(options.test_label, "A");
    EXPECT_EQ(options.noise, 0);
    EXPECT_FALSE(options.correlation);
    EXPECT_FALSE(options.no_mirror);
}

TEST_F(CommandLine, StoresHeapCopiesOfTheValues) {
    Words words{"engram", "-p", "pat", "-tlabel"};
    const Options options = parse_options(words.count(), words.data());
    // The lines below dereference both values, so the test has to stop here if one is absent.
    ASSERT_TRUE(options.pattern_file && options.test_label);
    // Compares addresses, not texts. The + 2 skips "-t", the place where an attached value starts
    // in its word.
    EXPECT_NE(options.pattern_file->c_str(), words[2]);
    EXPECT_NE(options.test_label->c_str(), words[3] + 2);
    // Overwriting the words after parsing turns them into "Xat" and "-tXabel"; the options must
    // still read "pat" and "label".
    words[2][0] = 'X';
    words[3][2] = 'X';
    EXPECT_EQ(options.pattern_file, "pat");
    EXPECT_EQ(options.test_label, "label");
}

// Pairs an option word with a pointer to the member it fills, so one loop can check all four value
// options.
struct ValueCase {
    const char* word;
    std::optional<std::string> Options::*field;
};

const ValueCase value_cases[] = {
    {"-p", &Options::pattern_file},
    {"-w", &Options::weight_file},
    {"-s", &Options::seed_file},
    {"/t", &Options::test_label},
};

// An empty value word is a value: present, and empty.
TEST_F(CommandLine, AnEmptyValueWordGivesAPresentEmptyValue) {
    for (const ValueCase& c : value_cases) {
        SCOPED_TRACE(c.word);
        const Options options = parse({"engram", c.word, ""});
        // The dot binds tighter than .*, so c.field is looked up first and then applied to
        // options.
        const std::optional<std::string>& value = options.*c.field;
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(*value, "");
    }
}

TEST_F(CommandLine, TakesTheNextWordWhateverItHolds) {
    // "-p" consumes "-w" as its value, so parsing goes on at "-t", which in turn consumes "/x".
    // That is why no weight file is set.
    const Options options = parse({"engram", "-p", "-w", "-t", "/x", "-s", ""});
    EXPECT_EQ(options.pattern_file, "-w");
    EXPECT_EQ(options.weight_file, std::nullopt);
    EXPECT_EQ(options.test_label, "/x");
    EXPECT_EQ(options.seed_file, "");
}

struct FlagCase {
    const char* word;
    bool correlation;
    bool no_mirror;
};

// Only the letter right after the dash decides: "-cm" sets correlation alone, and the 'm' is
// neither a second flag nor an error.
const FlagCase flag_cases[] = {
    {"-correlation", true, false},
    {"-cm", true, false},
    {"-mc", false, true},
};

TEST_F(CommandLine, FlagsIgnoreTheRestOfTheirWord) {
    for (const FlagCase& c : flag_cases) {
        SCOPED_TRACE(c.word);
        const Options options = parse({"engram", c.word});
        EXPECT_EQ(options.correlation, c.correlation);
        EXPECT_EQ(options.no_mirror, c.no_mirror);
    }
}

TEST_F(CommandLine, LastValueCounts) {
    // Separate and attached forms override each other alike: "-n 5" followed by "-n0" leaves 0.
    const Options options = parse({"engram", "-p", "a", "-p", "b", "-n", "5", "-n0", "-t", "x", "/ty"});
    EXPECT_EQ(options.pattern_file, "b");
    EXPECT_EQ(options.noise, 0);
    EXPECT_EQ(options.test_label, "y");
}

struct NoiseCase {
    const char* value;
    int16_t noise;
};

// Leading blanks and one sign are skipped, then digits are read up to the first other character:
// "50%" gives 50 and "1e2" gives 1. Without a digit the value is 0, which is in range and
// accepted.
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
    {"- 5", 0},  // a sign without a digit
    {" \t\n\v\f\r9", 9},
    {"0000000000000000000000100", 100},
};

TEST_F(CommandLine, ReadsNoiseValues) {
    for (const NoiseCase& c : accepted_noise)
        EXPECT_EQ(parse({"engram", "-n", c.value}).noise, c.noise) << "value \"" << c.value << '"';
}

// The twenty-digit values exceed even 64 bits. " -1" and "\t101" show that the range check applies
// after blanks are skipped.
TEST_F(CommandLine, RejectsNoiseOutside0To100) {
    // 65636 is 100 in 16 bits and 4294967297 is 1 in 32 bits: none may wrap.
    for (const char* value : {"101", "-1", "1000", "1000000", "65636", "4294967297", "99999999999999999999",
                              "-99999999999999999999", " -1", "\t101"})
        EXPECT_EXIT(as_program([&] {
                        parse({"engram", "-n", value});
                    }),
                    ExitedWithCode(1), Eq(error_text("Illegal value for noise")))
            << "value \"" << value << '"';
}

TEST_F(CommandLine, RejectsAWordWithoutDashOrSlash) {
    EXPECT_EXIT(as_program([&] {
                    parse({"engram", "-p", "p", "name.txt"});
                }),
                ExitedWithCode(1), Eq(error_text("Illegal argument \"name.txt\"")));
    EXPECT_EXIT(as_program([&] {
                    // An empty word has no first character to match '-' or '/', so it is refused
                    // like any other plain word.
                    parse({"engram", ""});
                }),
                ExitedWithCode(1), Eq(error_text("Illegal argument \"\"")));
}

TEST_F(CommandLine, RejectsUnknownOptionLetters) {
    for (const char* word : {"-", "/", "-P", "-C", "/x", "-1", "--p", "-?"})
        EXPECT_EXIT(as_program([&] {
                        // The extra word "value" rules out a missing argument as the reason for
                        // the exit. Letters are case-sensitive, and in "--p" the second dash is
                        // taken as the letter.
                        parse({"engram", word, "value"});
                    }),
                    ExitedWithCode(1), Eq(error_text(std::string("Illegal option '") + word + "'")))
            << "word \"" << word << '"';
}

TEST_F(CommandLine, RejectsAValueOptionAsTheLastWord) {
    for (const char* word : {"-p", "/w", "-s", "-t", "-n"})
        EXPECT_EXIT(as_program([&] {
                        // The word comes last with nothing attached. For "-n" this differs from an
                        // empty value word, which counts as 0.
                        parse({"engram", "-c", word});
                    }),
                    ExitedWithCode(1), Eq(error_text(std::string("Argument missing for '") + word + "'")))
            << "word \"" << word << '"';
}

// Words are judged in order, and a noise value is range-checked as soon as it is read. So 200 is
// reported before the "-p" that lacks its argument, while an earlier "-X" hides the bad 101.
TEST_F(CommandLine, ReportsTheFirstMalformedWord) {
    EXPECT_EXIT(as_program([&] {
                    parse({"engram", "-n", "101", "-X"});
                }),
                ExitedWithCode(1), Eq(error_text("Illegal value for noise")));
    EXPECT_EXIT(as_program([&] {
                    parse({"engram", "-n", "200", "-p"});
                }),
                ExitedWithCode(1), Eq(error_text("Illegal value for noise")));
    EXPECT_EXIT(as_program([&] {
                    parse({"engram", "-X", "-n", "101"});
                }),
                ExitedWithCode(1), Eq(error_text("Illegal option '-X'")));
    EXPECT_EXIT(as_program([&] {
                    parse({"engram", "word", "-X"});
                }),
                ExitedWithCode(1), Eq(error_text("Illegal argument \"word\"")));
}

TEST_F(CommandLine, OptionArgumentTakesTheRestOfTheWordOrTheNextWord) {
    Words words{"engram", "-pname", "-p", "next", "-p"};
    int index = 1;
    // Comparing char pointers checks the address: the result points into the word itself, just
    // past "-p", and the index stays put.
    EXPECT_EQ(option_argument(words.count(), words.data(), index), words[1] + 2);
    EXPECT_EQ(index, 1);
    index = 2;
    EXPECT_EQ(option_argument(words.count(), words.data(), index), words[3]);
    // Taking the next word moves the index from 2 to 3, onto the consumed value, so it is not read
    // again as an option.
    EXPECT_EQ(index, 3);
    // Index 4 is the last of five words, so no value can follow.
    index = 4;
    EXPECT_EXIT(as_program([&] { option_argument(words.count(), words.data(), index); }), ExitedWithCode(1),
                Eq(error_text("Argument missing for '-p'")));
}

// ENGRAM_THREADS and ENGRAM_SEED: unset or empty is the default; only
// digits within the range are taken, and the message names the text as given.
TEST(SettingValue, TakesOnlyDigitsWithinTheRange) {
    // This test has no fixture, so it sets the name used in the messages itself.
    set_program_name("engram");
    const struct {
        const char* text;  // nullptr: unset
        int expected;
    } taken[] = {{nullptr, 0}, {"", 0}, {"1", 1}, {"7", 7}, {"64", 64}, {"0064", 64}};
    for (const auto& c : taken)
        EXPECT_EQ(setting_value("ENGRAM_THREADS", c.text, 1, 64, 0), c.expected)
            << (c.text ? c.text : "(unset)");
    // Here 0 is a legal value, so the default is -1, outside the range, which keeps unset distinct
    // from a given 0.
    EXPECT_EQ(setting_value("ENGRAM_SEED", "0", 0, 65535, -1), 0);
    EXPECT_EQ(setting_value("ENGRAM_SEED", "65535", 0, 65535, -1), 65535);
    EXPECT_EQ(setting_value("ENGRAM_SEED", nullptr, 0, 65535, -1), -1);

    // Stricter than the noise option: blanks, a plus sign and trailing characters are refused, not
    // skipped. "0" and "65" lie just outside the range of 1 to 64.
    for (const char* text : {"0", "-1", "abc", "2x", "99999999999", "65", " 4", "4 ", "+4", "1e1", "\t4",
                             "99999999999999999999999999999", "6\n"}) {
        EXPECT_EXIT(as_program([&] { setting_value("ENGRAM_THREADS", text, 1, 64, 0); }), ExitedWithCode(1),
                    Eq(error_text(std::string("Illegal value for ENGRAM_THREADS: \"") + text +
                                  "\" (a whole number from 1 to 64)")))
            << "text \"" << text << '"';
    }
    // One past the upper limit; the bounds named in the message are those passed in the call.
    EXPECT_EXIT(as_program([&] { setting_value("ENGRAM_SEED", "65536", 0, 65535, -1); }), ExitedWithCode(1),
                Eq(error_text("Illegal value for ENGRAM_SEED: \"65536\" (a whole number from 0 to 65535)")));
}

}  // namespace
